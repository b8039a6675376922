// The token context's signatures: the detached CMS with the sign-device
// attribute and the raw "KxSIGN:1;" form, made and verified (altok_h.h).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "KxText.h"
#include "RGenUtil.h"
#include "altok_h.h"
#include "cx_results_token.h"
#include "tok_text.h"

namespace token {

namespace {

constexpr char kKxSignMagic[] = "KxSIGN:1;";
// Length without the terminating zero: 9 bytes.
constexpr size_t kKxSignMagicLen = sizeof kKxSignMagic - 1;
// The object identifier of the unsigned signer attribute that carries the reader name.
constexpr char kSignDeviceOID[] = "2.5.4.5";

struct TAlgName {
  const char* Name;
  CK_MECHANISM_TYPE Mechanism;
};
// Names are matched without regard to case. A text that matches no name is read as a mechanism
// number by MechanismOf.
constexpr TAlgName kHashAlgs[] = {{"SHA1", CKM_SHA_1},
                                  {"GOST", CKM_GOSTR3411},
                                  {"GOST2012(256)", CKM_GOSTR3411_12_256},
                                  {"GOST2012(512)", CKM_GOSTR3411_12_512}};
constexpr TAlgName kSignAlgs[] = {{"RSA", CKM_RSA_PKCS},
                                  {"GOST2001", CKM_GOSTR3410},
                                  {"GOST2012(512)", CKM_GOSTR3410_512}};

// Both sides are widened so cx::SameText can compare them case-insensitively.
bool SameAnsi(const std::string& a, const char* b) { return cx::SameText(Wide(a), Wide(b)); }

// Decimal, or hexadecimal after "$"; the whole text must be the number.
bool ParseNumber(const std::string& aText, unsigned long long& aValue) {
  // Copied so a leading "$" can be stripped.
  std::string t = aText;
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    t.erase(0, 1);
    base = 16;
  }
  // Rejects "" and a bare "$".
  if (t.empty()) return false;
  // Every character is checked first because strtoull would accept leading spaces, a sign or a
  // "0x" prefix, and would stop silently at a bad character. For example, "12a" fails and "$1F"
  // gives 31.
  for (char c : t)
    if (!(base == 16 ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c))))
      return false;
  // Reset so that only an overflow (ERANGE) from this call is caught. For example, "$" followed by
  // 17 hex digits fails.
  errno = 0;
  aValue = std::strtoull(t.c_str(), nullptr, base);
  return errno == 0;
}

template <size_t N>
bool MechanismOf(const std::string& aText, const TAlgName (&aTable)[N], CK_MECHANISM_TYPE& aMech) {
  // Table names win, so "GOST" gives CKM_GOSTR3411 and is never parsed as a number.
  for (const TAlgName& a : aTable)
    if (SameAnsi(aText, a.Name)) {
      aMech = a.Mechanism;
      return true;
    }
  unsigned long long v = 0;
  // Accepts numbers up to 32 bits only. For example, "$FFFFFFFF" passes and "$100000000" fails.
  if (!ParseNumber(aText, v) || v > 0xFFFFFFFFull) return false;
  aMech = CK_MECHANISM_TYPE(v);
  return true;
}

// Releases the context's read lock on every way out (and logs it: a thread
// the host's callback ends unwinds out of here).
struct TCryptoUnlock {
  TARDToken_DLL& Owner;
  ~TCryptoUnlock() noexcept(false) { Owner.UnLockCryptoOperations(); }
};

}  // namespace

int32_t TARDToken_DLL::AlgorithmMechanisms(const std::string& aHash, const std::string& aSign,
                                           CK_MECHANISM_TYPE& aHashMech, CK_MECHANISM_TYPE& aSignMech) {
  // The hash is checked first, so when both texts are bad the hash error is returned.
  if (!MechanismOf(aHash, kHashAlgs, aHashMech)) return CX_TOKEN_BAD_HASH_ALGORITHM;
  if (!MechanismOf(aSign, kSignAlgs, aSignMech)) return CX_TOKEN_BAD_SIGN_ALGORITHM;
  return 0;
}

bool TARDToken_DLL::IsKxSign(const uint8_t* aSign, int32_t aSignSize) {
  // At least one byte must follow the magic. A buffer holding only "KxSIGN:1;" counts as CMS.
  return aSign && aSignSize >= int32_t(kKxSignMagicLen) + 1 &&
         std::memcmp(aSign, kKxSignMagic, kKxSignMagicLen) == 0;
}

int32_t TARDToken_DLL::SignData(const TCallSettings& aCall, const uint8_t* aData, int32_t aSize,
                                uint8_t* aSignData, int32_t& aSignSize) {
  int32_t r = 0;
  // On failure r holds the code. No unlock follows, because the guard does not exist yet.
  if (!LockCryptoOperations(aCall, true, true, false, r)) return r;
  TCryptoUnlock unlock{*this};
  // SignMode 1 selects the raw form; any other value selects the CMS form.
  return aCall.SignMode == 1 ? ISignDataKx1(aCall, aData, aSize, aSignData, aSignSize)
                             : ISignDataPkcs7(aCall, aData, aSize, aSignData, aSignSize);
}

int32_t TARDToken_DLL::SignData(const uint8_t* aData, int32_t aSize, uint8_t* aSignData,
                                int32_t& aSignSize) {
  return SignData(OwnSettings(), aData, aSize, aSignData, aSignSize);
}

int32_t TARDToken_DLL::CheckSelfPrivKeyExist(const TCallSettings& aCall) {
  int32_t r = 0;
  // The lock itself is the check; on success it is released at once and 0 is returned.
  if (!LockCryptoOperations(aCall, true, true, false, r)) return r;
  UnLockCryptoOperations();
  return 0;
}

int32_t TARDToken_DLL::CheckSelfPrivKeyExist() { return CheckSelfPrivKeyExist(OwnSettings()); }

int32_t TARDToken_DLL::VerifyData(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                  int32_t aSignSize, std::string& aUID) {
  aUID.clear();
  // Rejected before the lock is taken.
  if (!aSignData || aSignSize <= 0) return CX_TOKEN_BAD_ARGUMENT;
  // The format is chosen by the prefix alone and is also passed to the lock.
  const bool raw = IsKxSign(aSignData, aSignSize);
  int32_t r = 0;
  // No login: the settings of a call play no part.
  if (!LockCryptoOperations(TCallSettings{}, false, true, raw, r)) return r;
  TCryptoUnlock unlock{*this};
  return raw ? IVerifyDataKx1(aData, aSize, aSignData, aSignSize, aUID)
             : IVerifyDataPkcs7(aData, aSize, aSignData, aSignSize, aUID);
}

std::string TARDToken_DLL::SignDeviceText() const {
  // "[reader]:" with a terminating zero that counts in the value's length,
  // as every writer of this attribute stores it.
  if (FReaderName.empty()) return {};
  std::string text = MakeBracketPair(FReaderName, std::string());
  text.push_back('\0');
  return text;
}

int32_t TARDToken_DLL::ISignDataPkcs7(const TCallSettings& aCall, const uint8_t* aData,
                                      int32_t aSize, uint8_t* aSignData, int32_t& aSignSize) {
  const std::string step = "ISignDataPkcs7";
  // A call that demands a safe device fails on a reader without FSafeTouch.
  if (aCall.SafeDevice == 1 && !FSafeTouch) return CX_TOKEN_READER_NOT_SAFE;
  // The pointers are null when the library lacks these extensions.
  if (!dll->C_EX_PKCS7Sign || !dll->C_EX_FreeBuffer) return CX_TOKEN_NOT_SUPPORTED;
  // Flags are 3 only for a safe-touch reader on the Rutoken library, otherwise 1.
  const CK_ULONG flags = (FSafeTouch && dll->IsRutoken()) ? 3 : 1;
  StepLog(step, Fmt("ISignData -  C_EX_PKCS7Sign aFlags=%lu", static_cast<unsigned long>(flags)));
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG signLen = 0;
  const TSessionLease lease(*this, FSession, CKF_RW_SESSION | CKF_SERIAL_SESSION, step);
  if (FSession != 0 && lease.Session() == 0) return lease.Result();
  int32_t r = 0;
  // A failed call returns before the release guard exists, so C_EX_FreeBuffer runs only after a
  // successful sign.
  if (!Exec(step, "C_EX_PKCS7Sign",
            dll->C_EX_PKCS7Sign(lease.Session(), const_cast<CK_BYTE_PTR>(aData), CK_ULONG(aSize), FhSelfCrt,
                                &sign, &signLen, FPrivateKey, nullptr, 0, flags),
            r))
    return r;
  // Frees the library's buffer on each later return, including after the copy below, since
  // destructors run after the return value is formed.
  struct TFree {
    TDllPKCS11* Dll;
    CK_BYTE_PTR Buf;
    ~TFree() { Dll->C_EX_FreeBuffer(Buf); }
  } release{dll, sign};
  // Saved because IntelAddSignerUnauthAttr takes aSignSize by reference; it is restored before the
  // fallback.
  const int32_t capacity = aSignSize;
  r = IntelAddSignerUnauthAttr(kSignDeviceOID, sign, int32_t(signLen), aSignSize, aSignData,
                               SignDeviceText());
  if (r == 0) return 0;
  // The attribute never fails the signature: the plain one when it fits.
  StepLog(step, Fmt("Error %d IntelAddSignerUnauthAttr.", r));
  aSignSize = capacity;
  // For example, a capacity of 100 and a signLen of 120 give the too-small error.
  if (capacity < 0 || CK_ULONG(capacity) < signLen) return CX_TOKEN_BUFFER_TOO_SMALL;
  std::memcpy(aSignData, sign, signLen);
  aSignSize = int32_t(signLen);
  return 0;
}

int32_t TARDToken_DLL::ISignDataKx1(const TCallSettings& aCall, const uint8_t* aData,
                                    int32_t aSize, uint8_t* aSignData, int32_t& aSignSize) {
  const std::string step = "ISignDataKx1";
  if (aCall.SafeDevice == 1 && !FSafeTouch) return CX_TOKEN_READER_NOT_SAFE;
  // The texts are kept as given and go into the header unchanged, so "$1210" stays "$1210" there.
  const std::string hashText = Ansi(aCall.HashAlg), signText = Ansi(aCall.SignAlg);
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  int32_t r = AlgorithmMechanisms(hashText, signText, hashMech, signMech);
  if (r != 0) return r;
  StepLog(step, Fmt("Read HashAlg=%s($%lx)", hashText.c_str(), static_cast<unsigned long>(hashMech)));
  StepLog(step, Fmt("Read SignAlg=%s($%lx)", signText.c_str(), static_cast<unsigned long>(signMech)));

  const TSessionLease lease(*this, FSession, CKF_RW_SESSION | CKF_SERIAL_SESSION, step);
  if (FSession != 0 && lease.Session() == 0) return lease.Result();
  const CK_SESSION_HANDLE session = lease.Session();
  std::vector<uint8_t> digest;
  // The token hashes the data, and C_Sign then signs the digest, not the data.
  r = DigestData(step, session, hashMech, aData, aSize, digest);
  if (r != 0) return r;

  CK_MECHANISM sm{signMech, nullptr, 0};
  if (!Exec(step, "C_SignInit", dll->P.FC_SignInit(session, &sm, FPrivateKey), r)) return r;
  CK_ULONG sigLen = 0;
  // The first call passes a null buffer and only learns the length.
  if (!Exec(step, "C_Sign", dll->P.FC_Sign(session, digest.data(), CK_ULONG(digest.size()), nullptr, &sigLen), r))
    return r;
  // For example, "KxSIGN:1;HA:GOST;SA:GOST2001;KT:$30;UID:ab\r\n", with KT in upper-case hex,
  // followed by the raw signature bytes.
  const std::string header =
      kKxSignMagic +
      Fmt("HA:%s;SA:%s;KT:$%lX;UID:%s", hashText.c_str(), signText.c_str(),
          static_cast<unsigned long>(FPublicKeyType), SelfPubData.Info.UID.c_str()) +
      "\r\n";
  // The signature is made even when it will not fit: a started operation
  // left open would refuse the next C_SignInit of the session.
  std::vector<uint8_t> sig(sigLen ? sigLen : 1);
  const CK_RV rv = dll->P.FC_Sign(session, digest.data(), CK_ULONG(digest.size()), sig.data(), &sigLen);
  // Uses sigLen as updated by the second call.
  const bool tooSmall = aSignSize < 0 || size_t(aSignSize) < header.size() + sigLen;
  // A digest length the sign mechanism refuses is logged directly. It is reported as too small
  // when the output would not fit anyway, and as incompatible algorithms otherwise.
  if (rv == CKR_DATA_LEN_RANGE) {
    dll->CheckExec(step, r, "C_Sign", rv);
    return tooSmall ? CX_TOKEN_BUFFER_TOO_SMALL : CX_TOKEN_ALGORITHMS_INCOMPATIBLE;
  }
  // Checked before the C_Sign result, and nothing is written to aSignData.
  if (tooSmall) return CX_TOKEN_BUFFER_TOO_SMALL;
  if (!Exec(step, "C_Sign", rv, r)) return r;
  std::memcpy(aSignData, header.data(), header.size());
  std::memcpy(aSignData + header.size(), sig.data(), sigLen);
  aSignSize = int32_t(header.size() + sigLen);
  return 0;
}

int32_t TARDToken_DLL::DigestData(const std::string& aStep, CK_SESSION_HANDLE aSession,
                                  CK_MECHANISM_TYPE aMech, const uint8_t* aData, int32_t aSize,
                                  std::vector<uint8_t>& aDigest) {
  int32_t r = 0;
  CK_MECHANISM hm{aMech, nullptr, 0};
  const CK_RV rv = dll->P.FC_DigestInit(aSession, &hm);
  // An unknown hash mechanism gets its own code instead of the raw CKR value.
  if (rv == CKR_MECHANISM_INVALID) {
    dll->CheckExec(aStep, r, "C_DigestInit", rv);
    return CX_TOKEN_HASH_NOT_SUPPORTED;
  }
  if (!Exec(aStep, "C_DigestInit", rv, r)) return r;
  CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(aData);
  CK_ULONG len = 0;
  // Length query first, then the real call into a buffer of that size.
  if (!Exec(aStep, "C_Digest", dll->P.FC_Digest(aSession, data, CK_ULONG(aSize), nullptr, &len), r)) return r;
  // At least one byte, so data() is not null. The resize then keeps the actual length.
  aDigest.assign(len ? len : 1, 0);
  if (!Exec(aStep, "C_Digest", dll->P.FC_Digest(aSession, data, CK_ULONG(aSize), aDigest.data(), &len), r))
    return r;
  aDigest.resize(len);
  return 0;
}

int32_t TARDToken_DLL::IVerifyDataPkcs7(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                        int32_t aSignSize, std::string& aUID) {
  const std::string step = "IVerifyDataPkcs7";
  TCertInfo info;
  // The signer UID comes from the CMS itself, and aUID is filled even when verification later
  // fails.
  int32_t r = IntelGetSignInfo(aSignData, aSignSize, info);
  if (r != 0) return r;
  aUID = info.UID;
  // The Rutoken library has no verification: the JaCarta-2 library, then
  // the eToken/JaCarta one.
  TDllPKCS11* lib = dll;
  // Null for the Rutoken library, where LoadDLL binds no verify function.
  if (!lib->C_pkcs7Verify) {
    int32_t loadError = 0;
    lib = LoadDLLForDevice(kDeviceJaCarta2, loadError);
    // A cached object is returned even after a failed load, so AllFunctionInited tells whether it
    // is usable.
    if (!lib || !lib->AllFunctionInited) lib = LoadDLLForDevice(kDeviceJaCarta, loadError);
    if (!lib || !lib->AllFunctionInited || !lib->C_pkcs7Verify) return CX_TOKEN_NOT_SUPPORTED;
  }
  const CK_RV rv = lib->C_pkcs7Verify(const_cast<CK_BYTE_PTR>(aSignData), CK_ULONG(aSignSize),
                                      const_cast<CK_BYTE_PTR>(aData), CK_ULONG(aSize));
  lib->CheckExec(step, r, "pkcs7Verify", rv);
  // The raw CK_RV is returned as the code; 0 means the signature verified.
  return int32_t(rv);
}

int32_t TARDToken_DLL::ParseSignKx1(const uint8_t* aSign, int32_t aSignSize, TKxSignHeader& aHeader) {
  aHeader = {};
  const std::string_view all(reinterpret_cast<const char*>(aSign), size_t(aSignSize));
  const size_t end = all.find("\r\n");
  // A missing CR LF, or one at offset 0 (an empty header), is rejected.
  if (end == std::string_view::npos || end == 0) {
    Log("ParseSignKx1 - no end of header");
    return CX_TOKEN_BAD_SIGNATURE_FORMAT;
  }
  const std::string header(all.substr(0, end));
  Log("ParseSignKx1 - header: " + header);
  // Everything after the first CR LF is signature, even if it holds further CR LF bytes.
  aHeader.Signature.assign(aSign + end + 2, aSign + aSignSize);
  size_t pos = 0;
  // The `<=` also processes the piece after the last ';'. For
  // "KxSIGN:1;HA:SHA1;SA:RSA;KT:$0;UID:7" the pieces are the magic (name "KxSIGN", ignored), HA,
  // SA, KT and UID.
  while (pos <= header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string::npos) semi = header.size();
    const std::string piece = header.substr(pos, semi - pos);
    pos = semi + 1;
    const size_t colon = piece.find(':');
    // A piece without a colon gets an empty name and is ignored. A repeated name keeps its last
    // value.
    const std::string name = colon == std::string::npos ? std::string() : piece.substr(0, colon);
    const std::string value = colon == std::string::npos ? piece : piece.substr(colon + 1);
    if (SameAnsi(name, "HA")) {
      aHeader.HashAlg = value;
    } else if (SameAnsi(name, "SA")) {
      aHeader.SignAlg = value;
    } else if (SameAnsi(name, "KT")) {
      unsigned long long v = 0;
      if (!ParseNumber(value, v)) {
        Log("ParseSignKx1 - bad value of keyType: " + value);
        return CX_TOKEN_BAD_SIGNATURE_FORMAT;
      }
      aHeader.KeyType = CK_KEY_TYPE(v);
    } else if (SameAnsi(name, "UID")) {
      aHeader.UID = value;
    }
  }
  // KT is not required here.
  if (aHeader.HashAlg.empty() || aHeader.SignAlg.empty() || aHeader.UID.empty()) {
    Log("ParseSignKx1 - not all sign params read");
    return CX_TOKEN_BAD_SIGNATURE_FORMAT;
  }
  return 0;
}

int32_t TARDToken_DLL::CreatePubKeyByUID(CK_SESSION_HANDLE aSession, const std::string& aUID,
                                         CK_KEY_TYPE aKeyType, CK_OBJECT_HANDLE& aObject) {
  const std::string step = "CreatePubKeyByUID";
  aObject = 0;
  TCertInfo info;
  // The public key comes from the stored certificate of the UID named in the signature, not from
  // the token.
  if (!PubStore.GetCertificateInfo(StoreKey(aUID), info)) return CX_TOKEN_SIGNER_CERT_NOT_FOUND;
  TAttrTemplate t;
  t.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  // A session object that is not private, created only for this verification.
  t.SetBool(CKA_TOKEN, false);
  t.SetBool(CKA_PRIVATE, false);
  t.SetUlong(CKA_KEY_TYPE, aKeyType);
  t.SetBytes(CKA_VALUE, info.PubData);
  int32_t r = 0;
  if (!Exec(step, "C_CreateObject", dll->P.FC_CreateObject(aSession, t.Data(), t.Count(), &aObject), r)) {
    aObject = 0;
    return r;
  }
  return 0;
}

int32_t TARDToken_DLL::IVerifyDataKx1(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                                      int32_t aSignSize, std::string& aUID) {
  const std::string step = "IVerifyDataKx1";
  TKxSignHeader h;
  int32_t r = ParseSignKx1(aSignData, aSignSize, h);
  if (r != 0) return r;
  aUID = h.UID;
  CK_MECHANISM_TYPE hashMech = 0, signMech = 0;
  r = AlgorithmMechanisms(h.HashAlg, h.SignAlg, hashMech, signMech);
  if (r != 0) return r;
  // Opened without CKF_RW_SESSION, on the context's verify session.
  const TSessionLease lease(*this, FVerifySession, CKF_SERIAL_SESSION, step);
  if (FVerifySession != 0 && lease.Session() == 0) return lease.Result();
  const CK_SESSION_HANDLE session = lease.Session();
  std::vector<uint8_t> digest;
  // The digest is made the same way as when signing, so C_Verify compares over the digest.
  r = DigestData(step, session, hashMech, aData, aSize, digest);
  if (r != 0) return r;
  CK_OBJECT_HANDLE key = 0;
  r = CreatePubKeyByUID(session, h.UID, h.KeyType, key);
  if (r != 0) return r;
  // The session key object goes whatever the outcome.
  struct TDestroy {
    TARDToken_DLL& Owner;
    CK_SESSION_HANDLE Session;
    CK_OBJECT_HANDLE Key;
    ~TDestroy() {
      int32_t e = 0;
      Owner.Exec("IVerifyDataKx1", "C_DestroyObject", Owner.dll->P.FC_DestroyObject(Session, Key), e, true);
    }
  } destroy{*this, session, key};
  CK_MECHANISM sm{signMech, nullptr, 0};
  if (!Exec(step, "C_VerifyInit", dll->P.FC_VerifyInit(session, &sm, key), r)) return r;
  // Copied because C_Verify takes a non-const pointer.
  std::vector<uint8_t> sig = h.Signature;
  // r receives C_Verify's result and is returned as is, so a bad signature yields its CKR code.
  Exec(step, "C_Verify",
       dll->P.FC_Verify(session, digest.data(), CK_ULONG(digest.size()), sig.data(), CK_ULONG(sig.size())),
       r);
  return r;
}

}  // namespace token
