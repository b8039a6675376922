// Signatures of the provider context: the PKCS#1 v1.5 DigestInfo built and
// checked here, the bare signature of sign mode "5", the own format (UID,
// zero byte, hash number, RSA signature) and detached PKCS#7.
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RWSyncs.h"
#include "CxExcept.h"
#include "DbugIntf.h"
#include "DerHeader.h"
#include "DerReader.h"
#include "SecureWipe.h"
#include "ossl_h.h"
#include "ossl_owned.h"

namespace ossl {

namespace {

// Room the library may write an RSA signature into.
constexpr int32_t kRsaSignRoom = 1256;
constexpr int kPkcs7SignFlags = PKCS7_DETACHED | PKCS7_BINARY;     // 0xC0
constexpr int kPkcs7VerifyFlags = PKCS7_NOVERIFY | PKCS7_BINARY;   // 0xA0

// The DER object identifier of a digest type, tag and length included.
// Type 0 is written as the one-byte identifier 0, as older libraries wrote
// a digest without a name.
bool DigestOid(int32_t aType, std::vector<uint8_t>& aOid) {
  switch (aType) {
    case 0: aOid = {0x06, 0x01, 0x00}; return true;
    case NID_md5: aOid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}; return true;
    case NID_sha: aOid = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x12}; return true;
    case NID_sha1: aOid = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}; return true;
    default: return false;
  }
}

// The library's code for a signature that does not match, as its own
// RSA_verify reports it.
constexpr int32_t kBadSignature = int32_t(ERR_PACK(ERR_LIB_RSA, 0, RSA_R_BAD_SIGNATURE));

}  // namespace

int32_t TOpenSSL_DLL::RSA_verifyTypeByHashAlg(int32_t aHashAlg) {
  switch (aHashAlg) {
    case 3: return NID_sha;
    case 4: return NID_sha1;
    case 5: return NID_md5;
    default: return 0;
  }
}

int32_t TOpenSSL_DLL::RSA_verifyTypeByVersion() {
  if (!FSSLeay) return 0;
  const unsigned long v = FSSLeay();
  const unsigned major = unsigned(v >> 28), minor = unsigned((v >> 20) & 0xFF),
                 fix = unsigned((v >> 12) & 0xFF);
  if (major == 0 && minor == 9 && fix == 7) return 404;
  if (major == 0 && minor == 9 && fix == 8) return 645;
  return 0;
}

int32_t TOpenSSL_DLL::RSA_verifyType(const uint8_t* aSig, int32_t aSigLen, RSA* aKey) {
  if (!aSig || aSigLen <= 0 || !aKey || !Fd2i_X509_SIG) return RSA_verifyTypeByVersion();
  std::vector<uint8_t> plain(static_cast<size_t>(aSigLen));
  const int n = Need(FRSA_public_decrypt)(aSigLen, aSig, plain.data(), aKey, RSA_PKCS1_PADDING);
  int32_t type = -1;
  if (n > 0) {
    const unsigned char* p = plain.data();
    TLibOwned<X509_SIG> sig{Fd2i_X509_SIG(nullptr, &p, n), FX509_SIG_free};
    if (sig.P) {
      const X509_ALGOR* alg = nullptr;
      const ASN1_OCTET_STRING* digest = nullptr;
      Need(FX509_SIG_get0)(sig.P, &alg, &digest);
      const ASN1_OBJECT* oid = nullptr;
      if (alg) Need(FX509_ALGOR_get0)(&oid, nullptr, nullptr, alg);
      if (oid) type = Need(FOBJ_obj2nid)(oid);
    }
  }
  LastOpenSSLError();
  return type >= 0 ? type : RSA_verifyTypeByVersion();
}

int32_t TOpenSSL_DLL::RsaSignDigest(int32_t aType, const uint8_t* aDigest, int32_t aDigestLen,
                                    uint8_t* aSig, int32_t& aSigLen, RSA* aKey) {
  std::vector<uint8_t> oid;
  if (!DigestOid(aType, oid) || aDigestLen <= 0 || aDigestLen > 64) return CX_SSL_BAD_HASH_ALG;
  if (!aKey) return CX_SSL_NO_RSA_KEY;
  // DigestInfo ::= SEQUENCE { SEQUENCE { algorithm, NULL }, OCTET STRING }
  const uint8_t algLen = uint8_t(oid.size() + 2);
  std::vector<uint8_t> info = {0x30, uint8_t(2 + algLen + 2 + aDigestLen), 0x30, algLen};
  info.insert(info.end(), oid.begin(), oid.end());
  info.insert(info.end(), {0x05, 0x00, 0x04, uint8_t(aDigestLen)});
  info.insert(info.end(), aDigest, aDigest + aDigestLen);
  if (Need(FRSA_size)(aKey) > aSigLen) return CX_SSL_CERT_TOO_LARGE;
  const int n = Need(FRSA_private_encrypt)(int(info.size()), info.data(), aSig, aKey,
                                           RSA_PKCS1_PADDING);
  if (n <= 0) return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);
  aSigLen = n;
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::RsaVerifyDigest(int32_t aType, const uint8_t* aDigest, int32_t aDigestLen,
                                      const uint8_t* aSig, int32_t aSigLen, RSA* aKey) {
  if (!aKey) return CX_SSL_NO_RSA_KEY;
  if (!aSig || aSigLen <= 0 || aSigLen != Need(FRSA_size)(aKey)) return LibraryFailure(kBadSignature);
  std::vector<uint8_t> plain(static_cast<size_t>(aSigLen));
  const int n = Need(FRSA_public_decrypt)(aSigLen, aSig, plain.data(), aKey, RSA_PKCS1_PADDING);
  if (n <= 0) return LibraryFailure(kBadSignature);
  const unsigned char* p = plain.data();
  TLibOwned<X509_SIG> sig{Need(Fd2i_X509_SIG)(nullptr, &p, n), FX509_SIG_free};
  // The DigestInfo must fill the whole block.
  if (!sig.P || p != plain.data() + n) return LibraryFailure(kBadSignature);
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  Need(FX509_SIG_get0)(sig.P, &alg, &digest);
  const ASN1_OBJECT* oid = nullptr;
  if (alg) Need(FX509_ALGOR_get0)(&oid, nullptr, nullptr, alg);
  if (!oid || !digest || Need(FOBJ_obj2nid)(oid) != aType ||
      Need(FASN1_STRING_length)(digest) != aDigestLen ||
      std::memcmp(Need(FASN1_STRING_get0_data)(digest), aDigest, size_t(aDigestLen)) != 0) {
    LastOpenSSLError();
    return kBadSignature;
  }
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::SignDataRSA(const std::u16string& aSKFile, int32_t aHashAlg,
                                  const void* aData, uint32_t aSize, uint8_t* aSignData,
                                  int32_t& aSignSize) {
  if (aSKFile.empty()) return CX_SSL_NO_KEY_FILE;
  int32_t code = CX_SSL_OK;
  TLibOwned<EVP_PKEY> key{LoadPrivateKeyFile(aSKFile, code), FEVP_PKEY_free};
  if (!key.P) return code;
  TLibOwned<RSA> rsa{GetRSAFromPKey(key.P, code), FRSA_free};
  if (!rsa.P) return code;
  uint8_t digest[20] = {};
  const int32_t len = CalcDigest(aData, aSize, aHashAlg, digest);
  if (len < 0) return len;
  int32_t room = std::min(aSignSize, kRsaSignRoom);
  code = RsaSignDigest(RSA_verifyTypeByHashAlg(aHashAlg), digest, len, aSignData, room, rsa.P);
  if (code == CX_SSL_OK) aSignSize = room;
  return code;
}

int32_t TOpenSSL_DLL::SignOwnFormat(const std::string& aUID, int32_t aHashAlg, EVP_PKEY* aKey,
                                    const void* aData, uint32_t aSize, uint8_t* aSignData,
                                    int32_t& aSignSize) {
  if (aUID.empty() || aUID.find('\0') != std::string::npos) return CX_SSL_BAD_UID;
  uint8_t digest[20] = {};
  const int32_t len = CalcDigest(aData, aSize, aHashAlg, digest);
  if (len < 0) return len;
  SendDebugMessage(u"SignData: HashAlg=" + plat::Utf8ToUtf16(std::to_string(aHashAlg)));
  const int32_t head = int32_t(aUID.size()) + 2;
  if (!aSignData || aSignSize < head) return CX_SSL_CERT_TOO_LARGE;
  int32_t code = CX_SSL_OK;
  TLibOwned<RSA> rsa{GetRSAFromPKey(aKey, code), FRSA_free};
  if (!rsa.P) return code;
  if (Need(FRSA_size)(rsa.P) > aSignSize - head) return CX_SSL_CERT_TOO_LARGE;
  std::memcpy(aSignData, aUID.data(), aUID.size());
  aSignData[aUID.size()] = 0;
  aSignData[aUID.size() + 1] = uint8_t(aHashAlg);
  int32_t room = aSignSize - head;
  code = RsaSignDigest(RSA_verifyTypeByHashAlg(aHashAlg), digest, len, aSignData + head, room,
                       rsa.P);
  if (code == CX_SSL_OK) aSignSize = head + room;
  return code;
}

int32_t TOpenSSL_DLL::VerifyOwnFormat(int32_t aVersion, const void* aData, uint32_t aSize,
                                      const uint8_t* aSign, int32_t aSignSize,
                                      TFindSigner aFindSigner, void* aFindCtx,
                                      std::string& aSignerUID) {
  aSignerUID.clear();
  if (!aSign || aSignSize <= 0) return CX_SSL_BAD_SIGNED_DATA;
  const auto* zero = static_cast<const uint8_t*>(std::memchr(aSign, 0, size_t(aSignSize)));
  if (!zero || zero == aSign) return CX_SSL_BAD_SIGNED_DATA;
  const std::string uid(reinterpret_cast<const char*>(aSign), size_t(zero - aSign));
  const int32_t rsaLen = aSignSize - int32_t(uid.size()) - 2;
  if (rsaLen <= 0) return CX_SSL_BAD_SIGNED_DATA;
  const int32_t hashAlg = zero[1];
  SendDebugMessage(u"VerifySign: HashAlg=" + plat::Utf8ToUtf16(std::to_string(hashAlg)));
  if (aVersion == 3 && (hashAlg == 1 || hashAlg == 2)) return CX_SSL_BAD_HASH_ALG;
  uint8_t digest[20] = {};
  const int32_t len = CalcDigest(aData, aSize, hashAlg, digest);
  if (len < 0) return len;
  int32_t code = CX_SSL_UID_NOT_IN_ABONENTS;
  X509* cert = aFindSigner ? aFindSigner(aFindCtx, uid, code) : nullptr;
  if (!cert) return code;
  TLibOwned<EVP_PKEY> key{Need(FX509_get_pubkey)(cert), FEVP_PKEY_free};
  if (!key.P) return CX_SSL_NO_RSA_PUBLIC_KEY;
  TLibOwned<RSA> rsa{GetRSAFromPKey(key.P, code), FRSA_free};
  if (!rsa.P) return code;
  const uint8_t* rsaPart = zero + 2;
  int32_t type = RSA_verifyTypeByHashAlg(hashAlg);
  if (type == 0) type = RSA_verifyType(rsaPart, rsaLen, rsa.P);
  code = RsaVerifyDigest(type, digest, len, rsaPart, rsaLen, rsa.P);
  if (code == CX_SSL_OK) aSignerUID = uid;
  return code;
}

namespace {
// Does the library know every digest a signed PKCS#7 names? A signature
// naming another digest cannot verify, and OpenSSL 3.0 leaks the digest
// BIO it began for it in PKCS7_verify, so it is refused before that call.
// Other content types are left to PKCS7_verify.
bool Pkcs7DigestsKnown(TOpenSSL_DLL& lib, PKCS7* aP7) {
  if (Need(lib.FOBJ_obj2nid)(aP7->type) != NID_pkcs7_signed) return true;
  if (!aP7->d.sign || !aP7->d.sign->md_algs) return true;
  auto* algs = reinterpret_cast<OPENSSL_STACK*>(aP7->d.sign->md_algs);
  const int count = Need(lib.Fsk_num)(algs);
  for (int i = 0; i < count; ++i) {
    const auto* alg = static_cast<const X509_ALGOR*>(Need(lib.Fsk_value)(algs, i));
    const char* name =
        alg && alg->algorithm ? Need(lib.FOBJ_nid2sn)(lib.FOBJ_obj2nid(alg->algorithm)) : nullptr;
    if (!name || !Need(lib.FEVP_get_digestbyname)(name)) return false;
  }
  return true;
}

// A memory BIO holding the data: read in place through a read-only BIO
// when the library has one, else a copy. No data is an empty BIO (a
// signature of no data holds for it); more than a BIO length can say gives
// none, as does a nil pointer with a size.
BIO* DataBio(TOpenSSL_DLL& lib, const void* aData, uint32_t aSize) {
  static const uint8_t kNoData[1] = {};
  if (aSize == 0) aData = kNoData;
  if (!aData || aSize > uint32_t(INT_MAX)) return nullptr;
  if (lib.FBIO_new_mem_buf) return lib.FBIO_new_mem_buf(aData, int(aSize));
  BIO* bio = Need(lib.FBIO_new)(Need(lib.FBIO_s_mem)());
  if (!bio || aSize == 0) return bio;
  if (Need(lib.FBIO_write)(bio, aData, int(aSize)) <= 0) {
    lib.FBIO_free(bio);
    return nullptr;
  }
  return bio;
}
}  // namespace

X509* TOpenSSL_DLL::ShareCertificate(X509* aCert) {
  if (!aCert) return nullptr;
  if (FX509_up_ref) return FX509_up_ref(aCert) == 1 ? aCert : nullptr;
  return Need(FX509_dup)(aCert);
}

int32_t TOpenSSL_DLL::SignPkcs7(X509* aCert, EVP_PKEY* aKey, const void* aData, uint32_t aSize,
                                uint8_t* aSignData, int32_t& aSignSize) {
  if (!aSignData || aSize == 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
  TLibOwned<BIO, int> bio{DataBio(*this, aData, aSize), FBIO_free};
  if (!bio.P) return LibraryFailure(CX_SSL_NO_MEMORY);
  TLibOwned<PKCS7> p7{Need(FPKCS7_sign)(aCert, aKey, nullptr, bio.P, kPkcs7SignFlags),
                      FPKCS7_free};
  if (!p7.P) return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);
  const int len = Need(Fi2d_PKCS7)(p7.P, nullptr);
  if (len <= 0) return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);
  // Never past the caller's room.
  if (len > aSignSize) return CX_SSL_CERT_TOO_LARGE;
  unsigned char* p = aSignData;
  if (Fi2d_PKCS7(p7.P, &p) != len) return LibraryFailure(CX_SSL_RSA_SIGN_FAILED);
  aSignSize = len;
  return CX_SSL_OK;
}

namespace {
// One DER element: where it begins, its tag, its contents.
struct TDerItem {
  const uint8_t* Head = nullptr;
  uint8_t Tag = 0;
  const uint8_t* Body = nullptr;
  const uint8_t* End = nullptr;
};

// Reads the element at aAt, which must end by aEnd; false for anything but a
// one-byte tag and a definite length within aEnd.
bool ReadDer(const uint8_t* aAt, const uint8_t* aEnd, TDerItem& aItem) {
  cx::TDerElement e;
  if (aEnd < aAt || !cx::ReadDerElement(aAt, 0, size_t(aEnd - aAt), e, cx::TDerLengths::Definite)) return false;
  aItem.Head = aAt;
  aItem.Tag = e.Tag;
  aItem.Body = aAt + e.ContentAt();
  aItem.End = aAt + e.End();
  return true;
}

// A signed PKCS#7 in DER as the signature gives it: the certificates it
// carries, what lies around them and the SET of its signers. Anything else
// (indefinite lengths, other content) is not read here, and is left to the
// library whole.
struct TSignedParts {
  TDerItem Info, Explicit, Signed, Certs, SignerInfos;  // Certs.Head nil: none
  std::vector<std::string_view> CertDers;
};

// ContentInfo { signedData, [0] { SignedData } }: version, digest
// algorithms, content, [0] certificates and [1] CRLs when present, the
// signers, nothing else. The ContentInfo may be followed by other bytes.
bool ReadSigned(const uint8_t* aSign, size_t aSize, TSignedParts& aParts) {
  static constexpr uint8_t kSignedOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  if (!aSign || aSize == 0) return false;
  TDerItem oid, item;
  if (!ReadDer(aSign, aSign + aSize, aParts.Info) || aParts.Info.Tag != 0x30) return false;
  if (!ReadDer(aParts.Info.Body, aParts.Info.End, oid) || oid.Tag != 0x06 ||
      size_t(oid.End - oid.Body) != sizeof kSignedOid ||
      std::memcmp(oid.Body, kSignedOid, sizeof kSignedOid) != 0)
    return false;
  // ContentInfo { type, [0] { SignedData } } with nothing else in it.
  if (!ReadDer(oid.End, aParts.Info.End, aParts.Explicit) || aParts.Explicit.Tag != 0xA0 ||
      aParts.Explicit.End != aParts.Info.End)
    return false;
  if (!ReadDer(aParts.Explicit.Body, aParts.Explicit.End, aParts.Signed) ||
      aParts.Signed.Tag != 0x30 || aParts.Signed.End != aParts.Explicit.End)
    return false;
  // version, digestAlgorithms, contentInfo, then [0] IMPLICIT certificates.
  const uint8_t* at = aParts.Signed.Body;
  for (uint8_t tag : {uint8_t(0x02), uint8_t(0x31), uint8_t(0x30)}) {
    if (!ReadDer(at, aParts.Signed.End, item) || item.Tag != tag) return false;
    at = item.End;
  }
  aParts.Certs = TDerItem{};
  aParts.CertDers.clear();
  if (at < aParts.Signed.End && *at == 0xA0) {
    if (!ReadDer(at, aParts.Signed.End, aParts.Certs)) return false;
    for (const uint8_t* c = aParts.Certs.Body; c < aParts.Certs.End; c = item.End) {
      if (!ReadDer(c, aParts.Certs.End, item) || item.Tag != 0x30) return false;
      aParts.CertDers.emplace_back(reinterpret_cast<const char*>(item.Head),
                                   size_t(item.End - item.Head));
    }
    at = aParts.Certs.End;
  }
  if (at < aParts.Signed.End && *at == 0xA1) {
    if (!ReadDer(at, aParts.Signed.End, item)) return false;
    at = item.End;
  }
  return ReadDer(at, aParts.Signed.End, aParts.SignerInfos) && aParts.SignerInfos.Tag == 0x31 &&
         aParts.SignerInfos.End == aParts.Signed.End;
}

// A signed PKCS#7 whose certificates can be taken out.
bool SplitSigned(const uint8_t* aSign, int32_t aSize, TSignedParts& aParts) {
  return aSize > 0 && ReadSigned(aSign, size_t(aSize), aParts) && !aParts.CertDers.empty();
}

// The same PKCS#7 without its certificates.
std::vector<uint8_t> WithoutCertificates(const TSignedParts& aParts) {
  const auto bytes = [](const uint8_t* aFrom, const uint8_t* aTo) { return size_t(aTo - aFrom); };
  const size_t signedLen = bytes(aParts.Signed.Body, aParts.Certs.Head) +
                           bytes(aParts.Certs.End, aParts.Signed.End);
  const size_t explicitLen = cx::DerHeaderSize(signedLen) + signedLen;
  const size_t infoLen = bytes(aParts.Info.Body, aParts.Explicit.Head) +
                         cx::DerHeaderSize(explicitLen) + explicitLen;
  std::vector<uint8_t> out;
  out.reserve(cx::DerHeaderSize(infoLen) + infoLen);
  cx::AppendDerHeader(out, 0x30, infoLen);
  out.insert(out.end(), aParts.Info.Body, aParts.Explicit.Head);
  cx::AppendDerHeader(out, 0xA0, explicitLen);
  cx::AppendDerHeader(out, 0x30, signedLen);
  out.insert(out.end(), aParts.Signed.Body, aParts.Certs.Head);
  out.insert(out.end(), aParts.Certs.End, aParts.Signed.End);
  return out;
}
}  // namespace

bool BeginsAsContentInfo(const uint8_t* aSign, size_t aSize) {
  return aSign && aSize >= 2 && aSign[0] == 0x30 && (aSign[1] >= 0x80 || (aSize > 2 && aSign[2] == 0x06));
}

PKCS7* TOpenSSL_DLL::ReadPkcs7(const uint8_t* aSign, int32_t aSize, bool aWhole) {
  if (!aSign || aSize <= 0) return nullptr;
  const unsigned char* p = aSign;
  PKCS7* p7 = Need(Fd2i_PKCS7)(nullptr, &p, long(aSize));
  if (p7 && aWhole && p != aSign + aSize) {
    FPKCS7_free(p7);
    return nullptr;
  }
  return p7;
}

int32_t TOpenSSL_DLL::Pkcs7SignatureValue(const uint8_t* aSign, int32_t aSize,
                                          std::vector<uint8_t>& aValue) {
  aValue.clear();
  TLibOwned<PKCS7> p7{ReadPkcs7(aSign, aSize, true), FPKCS7_free};
  // SignerInfo { version, issuerAndSerialNumber, digestAlgorithm, [0]
  // signed attributes OPTIONAL, signatureAlgorithm, signature OCTET STRING,
  // [1] unsigned attributes OPTIONAL }: the library has read each.
  const PKCS7_SIGNER_INFO* signer = nullptr;
  if (p7.P && p7.P->type && Need(FOBJ_obj2nid)(p7.P->type) == NID_pkcs7_signed && p7.P->d.sign &&
      p7.P->d.sign->signer_info) {
    auto* signers = reinterpret_cast<OPENSSL_STACK*>(p7.P->d.sign->signer_info);
    if (Need(Fsk_num)(signers) > 0) signer = static_cast<const PKCS7_SIGNER_INFO*>(Fsk_value(signers, 0));
  }
  const ASN1_OCTET_STRING* value = signer ? signer->enc_digest : nullptr;
  const int length = value ? Need(FASN1_STRING_length)(value) : 0;
  const unsigned char* bytes = length > 0 ? Need(FASN1_STRING_get0_data)(value) : nullptr;
  if (bytes) aValue.assign(bytes, bytes + length);
  LastOpenSSLError();
  return aValue.empty() ? CX_SSL_BAD_SIGNED_DATA : CX_SSL_OK;
}

X509* TOpenSSL_DLL::FindKnownSigner(std::string_view aDer) {
  TEngineGuard<TEngineMutex> lock(FSignerSection);
  const auto at = FKnownSigners.find(aDer);
  // The reference is counted before the lock is left: a concurrent
  // ForgetKnownSigners cannot free it meanwhile.
  return at != FKnownSigners.end() && FX509_up_ref(at->second) == 1 ? at->second : nullptr;
}

void TOpenSSL_DLL::KeepKnownSigner(std::string_view aDer, X509* aCert) {
  if (!FX509_up_ref || FX509_up_ref(aCert) != 1) return;
  TEngineGuard<TEngineMutex> lock(FSignerSection);
  if (FKnownSigners.size() >= kMaxKnownSigners) {
    for (auto& [der, cert] : FKnownSigners) FX509_free(cert);
    FKnownSigners.clear();
  }
  const auto [at, fresh] = FKnownSigners.emplace(std::string(aDer), aCert);
  if (!fresh) FX509_free(aCert);
}

void TOpenSSL_DLL::ForgetKnownSigners() {
  TEngineGuard<TEngineMutex> lock(FSignerSection);
  for (auto& [der, cert] : FKnownSigners)
    if (FX509_free) FX509_free(cert);
  FKnownSigners.clear();
}

int32_t TOpenSSL_DLL::VerifyPkcs7(const void* aData, uint32_t aSize, const uint8_t* aSign,
                                  int32_t aSignSize, std::vector<X509*>& aSigners,
                                  std::vector<std::string_view>* aSignerDers) {
  aSigners.clear();
  if (aSignerDers) aSignerDers->clear();
  TLibOwned<BIO, int> bio{DataBio(*this, aData, aSize), FBIO_free};
  if (!bio.P) return LibraryFailure(CX_SSL_NO_MEMORY);
  // The certificates the signature carries, when every one of them was
  // decoded before: the signature is decoded without them and checked with
  // the kept objects, which PKCS7_verify and PKCS7_get0_signers search
  // before the signature's own (none left).
  TSignedParts parts;
  const bool split = FX509_up_ref && SplitSigned(aSign, aSignSize, parts);
  struct TKnown {
    TOpenSSL_DLL& Lib;
    OPENSSL_STACK* Stack = nullptr;
    std::vector<X509*> Certs;
    ~TKnown() {
      if (Stack) Lib.Fsk_free(Stack);
      for (X509* c : Certs) Lib.FX509_free(c);
    }
  } known{*this, nullptr, {}};
  if (split) {
    for (std::string_view der : parts.CertDers) {
      X509* c = FindKnownSigner(der);
      if (!c) break;
      known.Certs.push_back(c);
    }
    if (known.Certs.size() == parts.CertDers.size()) {
      known.Stack = Need(Fsk_new_null)();
      for (X509* c : known.Certs)
        if (known.Stack && Need(Fsk_push)(known.Stack, c) <= 0) {
          Fsk_free(known.Stack);
          known.Stack = nullptr;
        }
    }
  }
  TLibOwned<PKCS7> p7{nullptr, FPKCS7_free};
  if (known.Stack) {
    const std::vector<uint8_t> bare = WithoutCertificates(parts);
    p7.P = ReadPkcs7(bare.data(), int32_t(bare.size()), false);
  } else {
    p7.P = ReadPkcs7(aSign, aSignSize, false);
  }
  if (!p7.P) return LibraryFailure(CX_SSL_BAD_SIGNED_DATA);
  if (!Pkcs7DigestsKnown(*this, p7.P)) return LibraryFailure(kBadSignature);
  auto* certs = reinterpret_cast<STACK_OF(X509)*>(known.Stack);
  if (Need(FPKCS7_verify)(p7.P, certs, nullptr, bio.P, nullptr, kPkcs7VerifyFlags) != 1)
    return LibraryFailure(kBadSignature);
  // Each certificate with the DER bytes it was decoded from: the kept ones,
  // or those the library decoded, in their order (kept from now on, the
  // signature having held).
  std::vector<std::pair<X509*, std::string_view>> decodedFrom;
  if (known.Stack) {
    for (size_t i = 0; i < known.Certs.size(); ++i)
      decodedFrom.emplace_back(known.Certs[i], parts.CertDers[i]);
  } else if (split && Need(FOBJ_obj2nid)(p7.P->type) == NID_pkcs7_signed && p7.P->d.sign &&
             p7.P->d.sign->cert) {
    auto* own = reinterpret_cast<OPENSSL_STACK*>(p7.P->d.sign->cert);
    if (Need(Fsk_num)(own) == int(parts.CertDers.size()))
      for (size_t i = 0; i < parts.CertDers.size(); ++i) {
        auto* c = static_cast<X509*>(Fsk_value(own, int(i)));
        KeepKnownSigner(parts.CertDers[i], c);
        decodedFrom.emplace_back(c, parts.CertDers[i]);
      }
  }
  STACK_OF(X509)* signers = Need(FPKCS7_get0_signers)(p7.P, certs, 0);
  const int count = signers ? Need(Fsk_num)(reinterpret_cast<OPENSSL_STACK*>(signers)) : 0;
  for (int i = 0; i < count; ++i) {
    X509* c = static_cast<X509*>(Fsk_value(reinterpret_cast<OPENSSL_STACK*>(signers), i));
    X509* copy = ShareCertificate(c);
    if (!copy) continue;
    aSigners.push_back(copy);
    if (!aSignerDers) continue;
    std::string_view der;
    for (const auto& [cert, bytes] : decodedFrom)
      if (cert == c) der = bytes;
    aSignerDers->push_back(der);
  }
  if (signers) Need(Fsk_free)(reinterpret_cast<OPENSSL_STACK*>(signers));
  if (aSigners.empty()) return LibraryFailure(CX_SSL_BAD_SIGNED_DATA);
  return CX_SSL_OK;
}

}  // namespace ossl

namespace ossl {

int32_t TOpenSSL_DLL::SignData(const TOSSLParam& aParam, int32_t aHashAlg, int32_t aLastLoad,
                               int32_t aLastReq, const void* aData, uint32_t aSize,
                               uint8_t* aSignData, int32_t& aSignSize) {
  if (aParam.SVMode == u"5")
    return SignDataRSA(aParam.SKFile, aHashAlg, aData, aSize, aSignData, aSignSize);
  if (aParam.SVMode == u"4") {
    int32_t code = CX_SSL_OK;
    TLibOwned<X509> self{GetCertificateByUID(aParam, "SELF_USER_UID", false, code), FX509_free};
    if (!self.P) return code;
    TLibOwned<EVP_PKEY> key{GetCachedPrivateKey(aParam, aLastLoad, aLastReq, code),
                            FEVP_PKEY_free};
    if (!key.P) return code;
    return SignPkcs7(self.P, key.P, aData, aSize, aSignData, aSignSize);
  }
  std::string uid;
  if (int32_t code = GetSelfSN(aParam, uid); code != CX_SSL_OK) return code;
  uint8_t digest[20];
  if (int32_t len = CalcDigest(aData, aSize, aHashAlg, digest); len < 0) return len;
  int32_t code = CX_SSL_OK;
  TLibOwned<EVP_PKEY> key{GetCachedPrivateKey(aParam, aLastLoad, aLastReq, code),
                          FEVP_PKEY_free};
  if (!key.P) return code;
  return SignOwnFormat(uid, aHashAlg, key.P, aData, aSize, aSignData, aSignSize);
}

namespace {
// The signer lookup of VerifySign: a copy from the stores, kept until the
// check is done.
struct TStoreLookup {
  TOpenSSL_DLL* Lib;
  const TOSSLParam* Param;
  bool Check;
  X509* Found = nullptr;
  ~TStoreLookup() {
    if (Found) Lib->FX509_free(Found);
  }
  static X509* Find(void* aCtx, const std::string& aUID, int32_t& aCode) {
    auto* self = static_cast<TStoreLookup*>(aCtx);
    self->Found = self->Lib->GetCertificateByUID(*self->Param, aUID, self->Check, aCode);
    return self->Found;
  }
};
}  // namespace

int32_t TOpenSSL_DLL::VerifySign(const TOSSLParam& aParam, int32_t aVersion, bool aValChk,
                                 const void* aData, uint32_t aSize, const uint8_t* aSign,
                                 int32_t aSignSize, std::string& aSignerUID) {
  aSignerUID.clear();
  if (aVersion != 4) {
    TStoreLookup lookup{this, &aParam, aValChk};
    return VerifyOwnFormat(aVersion, aData, aSize, aSign, aSignSize, &TStoreLookup::Find,
                           &lookup, aSignerUID);
  }
  // The signer is checked against the CA certificates and CRLs of the
  // parameters, read now if no operation has read them yet, and taken in the
  // same step: a change of the stores meanwhile never mixes into the answer.
  std::shared_ptr<const TVerifyState> state;
  if (aValChk) {
    int32_t code = CX_SSL_OK;
    if (!(state = SyncedVerifyState(aParam, code))) return code;
  }
  std::vector<X509*> signers;
  std::vector<std::string_view> ders;
  int32_t code = VerifyPkcs7(aData, aSize, aSign, aSignSize, signers, &ders);
  std::string uid;
  for (size_t i = 0; i < signers.size(); ++i) {
    X509* s = signers[i];
    if (code == CX_SSL_OK && aValChk) code = VerifyCertificateWith(*state, s, ders[i]);
    if (code == CX_SSL_OK) code = GetCertUID(s, uid);
    FX509_free(s);
  }
  if (code == CX_SSL_OK) aSignerUID = uid;
  return code;
}

}  // namespace ossl
