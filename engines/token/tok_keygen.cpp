// The token context's key generation: a key pair on the token and its
// certificate request (altok_h.h).
#include <sys/random.h>

#include <cstring>
#include <string_view>

#include "CallerBuffer.h"
#include "KxSysTools.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "altok_h.h"
#include "cx_results_token.h"
#include "tok_text.h"

namespace token {

namespace {

// DER parameter sets of the key templates.
const std::vector<uint8_t> kParamsCryptoProA = GOSTP11_OID_CRYPTOPRO_A_DER;
const std::vector<uint8_t> kHashParams94 = GOSTP11_OID_GOSTR3411_94_DER;
const std::vector<uint8_t> kHashParams2012_256 = GOSTP11_OID_GOSTR3411_12_256_DER;
const std::vector<uint8_t> kHashParams2012_512 = GOSTP11_OID_GOSTR3411_12_512_DER;
const std::vector<uint8_t> kParams512A = GOSTP11_OID_TC26_512_A_DER;

// The fixed room a request buffer must offer, checked before any key is made.
constexpr int32_t kRequestRoom = 10240;

// A new key ID: a GUID text, 38 characters, upper-case hexadecimal in braces.
std::string NewGuidText() {
  // Sixteen random bytes, set as an RFC 4122 version 4 GUID and printed as 32 hex digits, 4 dashes
  // and 2 braces.
  uint8_t b[16] = {};
  size_t got = 0;
  // Short or failed reads loop again until all 16 bytes are filled.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  // Version nibble 4 in byte 6 and variant bits 10 in byte 8.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return Fmt("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
}

}  // namespace

using cx::x509::TSubjectAttr;
// Slot i of TKeyGenParam::Subject holds the value of kSubjectOrder[i]; SetSubject fills the slots
// in this order and CreateCertReq emits them in this order.
const TSubjectAttr kSubjectOrder[kSubjectCount] = {
    TSubjectAttr::CN, TSubjectAttr::E,    TSubjectAttr::O,      TSubjectAttr::OU,    TSubjectAttr::L,
    TSubjectAttr::S,  TSubjectAttr::C,    TSubjectAttr::T,      TSubjectAttr::OGRN,  TSubjectAttr::OGRNIP,
    TSubjectAttr::SNILS, TSubjectAttr::INN, TSubjectAttr::STREET};

void TKeyGenParam::SetSubject(const std::string& aName, const std::string& aValue) {
  // A name that matches no entry leaves Subject unchanged.
  for (int i = 0; i < kSubjectCount; ++i)
    if (aName == cx::x509::NameOf(kSubjectOrder[i])) Subject[i] = aValue;
}

// ---- Key generation -------------------------------------------------------------------

int32_t TARDToken_DLL::CheckVendorVersion(const TKeyGenParam& aKGParam) {
  const std::string step = "CheckVendorVersion";
  int v[4] = {0, 0, 0, 0};
  const std::u16string path = dll->ModulePath();
  bool read;
  // An installed FVersionReader replaces reading the file version of the module.
  if (FVersionReader) {
    read = FVersionReader(path, v);
  } else {
    read = GetFileVersion(path, v[0], v[1], v[2], v[3]);
  }
  StepLog(step, Fmt("KeyAlg=%d, Version %d.%d.%d.%d: %s", aKGParam.KeyAlg, v[0], v[1], v[2], v[3],
                    Ansi(path).c_str()));
  // KeyAlg 0, or a version that could not be read, passes without any check.
  if (aKGParam.KeyAlg == 0 || !read) return 0;
  const auto cmp = [&](int a, int b, int c, int d) {
    const int w[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
      if (v[i] != w[i]) return v[i] < w[i] ? -1 : 1;
    return 0;
  };
  if (dll->IsRutoken()) {
    if (aKGParam.KeyAlg == 1) return cmp(1, 5, 1, 0) >= 0 ? 0 : CX_TOKEN_DRIVER_TOO_OLD;
    return cmp(1, 5, 1, 0) > 0 ? 0 : CX_TOKEN_DRIVER_TOO_OLD;
  }
  // The JaCarta library is refused for KeyAlg 1 and 2 whatever its version.
  if (cx::SameText(dll->DllName, kJaCartaLibrary)) return CX_TOKEN_DRIVER_TOO_OLD;
  return 0;
}

int32_t TARDToken_DLL::CheckKeyPairMechanism(CK_MECHANISM_TYPE aMechanism) {
  const std::string step = "CheckKeyPairMechanism";
  CK_MECHANISM_INFO info{};
  int32_t r = 0;
  const CK_RV rv = dll->P.FC_GetMechanismInfo(FSlotID, aMechanism, &info);
  // An unknown mechanism is still logged through Exec, then reported as the key pair mechanism
  // code and not as the raw error.
  if (rv == CKR_MECHANISM_INVALID) {
    Exec(step, "C_GetMechanismInfo", rv, r);
    return CX_TOKEN_KEY_PAIR_MECHANISM;
  }
  if (!Exec(step, "C_GetMechanismInfo", rv, r)) return r;
  // A known mechanism without the key pair generation flag is refused as well.
  return (info.flags & CKF_GENERATE_KEY_PAIR) ? 0 : CX_TOKEN_KEY_PAIR_MECHANISM;
}

int32_t TARDToken_DLL::GenerateKeyPair(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE& aPrivateKey,
                                       CK_OBJECT_HANDLE& aPublicKey, TTokenOperation* aHold) {
  std::string step = "GenerateKeyPair";
  aPrivateKey = aPublicKey = 0;
  int32_t r = CheckVendorVersion(aKGParam);
  if (r != 0) return r;
  // The key pair is made on the login just made: no other context's login
  // ends it before.
  TTokenOperation ownHold;
  // The caller's hold is used when one is given, so the login lasts through the request made
  // afterwards. SafeDevice is passed only for Rutoken.
  r = InitTokenWorkHeld(aKGParam.SerialNo, dll->IsRutoken() ? aKGParam.SafeDevice : 0,
                        aHold ? *aHold : ownHold);
  if (r != 0) return r;
  std::string id;
  bool freeId = false;
  // Tries up to DeviceScanDepth random IDs; when DeviceScanDepth is 0 or less no ID is tried and
  // the call fails with no free ID.
  for (int32_t i = 0; i < aKGParam.DeviceScanDepth && !freeId; ++i) {
    id = NewGuidText();
    bool exists = false;
    r = PrivKeyExist(id, exists);
    if (r != 0) return r;
    freeId = !exists;
  }
  if (!freeId) return CX_TOKEN_NO_FREE_KEY_ID;
  // JaCarta 2 templates also carry usage flags and the hash parameters on the public key.
  const bool jc2 = dll->IsJaCarta2();

  // The templates of this call only.
  TAttrTemplate pub, priv;
  CK_MECHANISM_TYPE mech = CKM_GOSTR3410_KEY_PAIR_GEN;
  CK_KEY_TYPE keyType = CKK_GOSTR3410;
  // KeyAlg 0 and 1 share the default GOST R 34.10 mechanism and key type; only 2 switches to 512
  // bits, and any other value is refused before a template is filled.
  if (aKGParam.KeyAlg == 2) {
    mech = kMechGost2012_512KeyPairGen;
    keyType = kKeyTypeGost2012_512;
  } else if (aKGParam.KeyAlg != 0 && aKGParam.KeyAlg != 1) {
    return CX_TOKEN_UNKNOWN_KEY_ALGORITHM;
  }
  pub.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  pub.SetText(CKA_LABEL, "Public key " + id);
  pub.SetText(CKA_ID, id);
  pub.SetUlong(CKA_KEY_TYPE, keyType);
  pub.SetBool(CKA_TOKEN, true);
  pub.SetBool(CKA_PRIVATE, false);
  priv.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  priv.SetText(CKA_LABEL, "Private key " + id);
  priv.SetText(CKA_ID, id);
  priv.SetUlong(CKA_KEY_TYPE, keyType);
  priv.SetBool(CKA_TOKEN, true);
  priv.SetBool(CKA_PRIVATE, true);
  // By this point KeyAlg is 0, 1 or 2, so default handles only 2.
  switch (aKGParam.KeyAlg) {
    case 0:
      step = "GenerateKeyPair2001";
      if (jc2) {
        pub.SetBool(CKA_VERIFY, true);
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        pub.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams94);
        priv.SetBool(CKA_SIGN, true);
      } else {
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      }
      priv.SetBool(CKA_DERIVE, true);
      priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      break;
    case 1:
      if (jc2) {
        step = "GenerateKeyPair2012_256_JC2";
        pub.SetBool(CKA_VERIFY, true);
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        pub.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_256);
        priv.SetBool(CKA_SIGN, true);
        priv.SetBool(CKA_DERIVE, true);
        priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
      } else {
        step = "GenerateKeyPair2012_256";
        pub.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        priv.SetBool(CKA_DERIVE, true);
        priv.SetBytes(CKA_GOSTR3410_PARAMS, kParamsCryptoProA);
        priv.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_256);
      }
      break;
    default:
      step = "GenerateKeyPair2012_512";
      pub.SetBytes(CKA_GOSTR3410_PARAMS, kParams512A);
      priv.SetBool(CKA_DERIVE, true);
      priv.SetBytes(CKA_GOSTR3410_PARAMS, kParams512A);
      priv.SetBytes(CKA_GOSTR3411_PARAMS, kHashParams2012_512);
      break;
  }
  // The mechanism is checked only after the ID search and template setup, just before generation.
  r = CheckKeyPairMechanism(mech);
  if (r != 0) return r;
  CK_MECHANISM m{mech, nullptr, 0};
  // Exec stores the generation result in r, which is returned as it stands.
  Exec(step, "C_GenerateKeyPair",
       dll->P.FC_GenerateKeyPair(FSession, &m, pub.Data(), pub.Count(), priv.Data(), priv.Count(),
                                 &aPublicKey, &aPrivateKey),
       r);
  return r;
}

int32_t TARDToken_DLL::CreateCertReq(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE aPublicKey,
                                     CK_OBJECT_HANDLE aPrivateKey, int32_t& aSize, char* aBuffer) {
  const std::string step = "CreateCertReq";
  std::vector<std::string> texts;
  // texts alternates OID and value for each non-empty subject slot, e.g. CN and C set give four
  // entries.
  for (int i = 0; i < kSubjectCount; ++i) {
    if (aKGParam.Subject[i].empty()) continue;
    texts.emplace_back(cx::x509::OidOf(kSubjectOrder[i]));
    texts.push_back(aKGParam.Subject[i]);
  }
  std::vector<CK_CHAR_PTR> dn;
  // dn points into the strings of texts, so texts must not change after this point.
  for (std::string& s : texts) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(s.data()));
  // One extension, passed as a name and value pair, hence the count of 2.
  std::string extName = "keyUsage", extValue = "digitalSignature,keyEncipherment";
  CK_CHAR_PTR ext[2] = {reinterpret_cast<CK_CHAR_PTR>(extName.data()),
                        reinterpret_cast<CK_CHAR_PTR>(extValue.data())};
  CK_BYTE_PTR csr = nullptr;
  CK_ULONG csrLen = 0;
  int32_t r = 0;
  const bool ok =
      Exec(step, "C_EX_CreateCSR",
           dll->C_EX_CreateCSR(FSession, aPublicKey, dn.empty() ? nullptr : dn.data(),
                               CK_ULONG(dn.size()), &csr, &csrLen, aPrivateKey, nullptr, 0, ext, 2),
           r, true);
  if (!ok) {
    // A buffer the call may have set is freed even when it failed.
    if (csr) dll->C_EX_FreeBuffer(csr);
    return r;
  }
  std::vector<uint8_t> der(csr, csr + csrLen);
  dll->C_EX_FreeBuffer(csr);
  // The DER request is sent back as PEM text with CR LF line ends.
  const std::string pem = RequestToPEM(der);
  // The caller's buffer holds at least 10240 bytes; a longer request is
  // refused rather than written past it.
  if (int64_t(pem.size()) > aSize) {
    aSize = int32_t(pem.size());
    return CX_TOKEN_BUFFER_TOO_SMALL;
  }
  std::memcpy(aBuffer, pem.data(), pem.size());
  aSize = int32_t(pem.size());
  return 0;
}

int32_t TARDToken_DLL::GenerateNewKeyBufferLocked(const TKeyGenParam& aKGParam, char* aBuffer,
                                            int32_t& aSize) {
  const std::string step = "GenerateNewKeyBuffer";
  // Returns the check's answer at once, before any login or key work.
  if (const auto answer = cx::CheckFixedRoom({.Room = kRequestRoom, .ShortCode = CX_TOKEN_BUFFER_TOO_SMALL},
                                             aBuffer, aSize))
    return *answer;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  // The login stays through the request and the clean-up after a failed one.
  TTokenOperation hold;
  int32_t r = GenerateKeyPair(aKGParam, priv, pub, &hold);
  if (r != 0) return r;
  r = CreateCertReq(aKGParam, pub, priv, aSize, aBuffer);
  // A failed request destroys both new key objects so no unused pair stays on the token. dr keeps
  // their results apart, so r still reports the request error.
  if (r != 0) {
    int32_t dr = 0;
    Exec(step, "C_DestroyObject", dll->P.FC_DestroyObject(FSession, priv), dr, true);
    Exec(step, "C_DestroyObject", dll->P.FC_DestroyObject(FSession, pub), dr, true);
  }
  return r;
}

int32_t TARDToken_DLL::GenerateNewKey(const TKeyGenParam& aKGParam) {
  const std::string step = "GenerateNewKey";
  int32_t size = 0;
  // The result of this first call is ignored; only the size it leaves is used to size the buffer,
  // which gets one extra zero byte.
  GenerateNewKeyBuffer(aKGParam, nullptr, size);
  std::vector<char> buf(size_t(size) + 1, 0);
  int32_t r;
  {
    TLoggedWriteLock lock = WriteScope(step);
    r = GenerateNewKeyBuffer(aKGParam, buf.data(), size);
  }
  if (r != 0) return r;
  const std::u16string file = aKGParam.CertReq;
  const size_t slash = file.find_last_of(u"/\\");
  // The request's directories are created first; both slash kinds count as separators.
  if (slash != std::u16string::npos) ForceDirs(file.substr(0, slash));
  // Only size bytes are written, never the trailing zero.
  if (!cx::SafeWriteFile(plat::ToNativePath(file), std::string_view(buf.data(), size_t(size))).Ok())
    return CX_TOKEN_REQUEST_NOT_SAVED;
  return 0;
}

// Fills the parameters from the context's own certificate: its serial number and every subject
// name. Names the certificate lacks become empty, and CreateCertReq skips empty names.
int32_t TARDToken_DLL::ReadRemoteKeyGenParams(TKeyGenParam& aKGParam) {
  int32_t r = EnsureSelfCertificate();
  if (r != 0) return r;
  aKGParam.SerialNo = Params.SerialNo;
  // The request goes back in the caller's buffer, so no file name is kept.
  aKGParam.CertReq.clear();
  for (const cx::x509::TSubjectAttrInfo& a : cx::x509::kSubjectAttrs)
    aKGParam.SetSubject(a.Name, SelfPubData.Info.SubjectValue(a.Name));
  return 0;
}

int32_t TARDToken_DLL::RemoteGenerateNewKey(TKeyGenParam& aKGParam, char* aBuffer, int32_t& aSize) {
  // The own certificate may be loaded on the way: all under the write lock.
  return Exclusive("RemoteGenerateNewKey", [&] {
    const int32_t r = ReadRemoteKeyGenParams(aKGParam);
    if (r != 0) return r;
    return GenerateNewKeyBufferLocked(aKGParam, aBuffer, aSize);
  });
}

// Under the context's write lock, as the operations that rebuild the token
// list: the session and the key handles belong to the context.
int32_t TARDToken_DLL::GenerateNewKeyBuffer(const TKeyGenParam& aKGParam, char* aBuffer,
                                            int32_t& aSize) {
  // Runs the same steps as RemoteGenerateNewKey without reading the parameters from the own
  // certificate.
  return Exclusive("GenerateNewKeyBuffer",
                   [&] { return GenerateNewKeyBufferLocked(aKGParam, aBuffer, aSize); });
}

}  // namespace token
