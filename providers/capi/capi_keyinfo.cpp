// The public key of a container's key as the platform's
// CERT_PUBLIC_KEY_INFO, and the encodings of two small structures the
// message calls need: a bit string and the signing time.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "capi_cms.h"
#include "capi_codec.h"
#include "capi_encode.h"

namespace capi {
namespace {

// Lays a CERT_PUBLIC_KEY_INFO and what it points to into one block: the
// record, the OID text, the parameters, the key bits.
void ReturnPublicKeyInfo(const TKeyPair& key, PCERT_PUBLIC_KEY_INFO out, DWORD* outLen) {
  // The length pointer is required even for a size query, since the needed size is always written
  // back through it.
  Require(outLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  TOsslErrorScope scope;
  X509_PUBKEY* pub = nullptr;
  // X509_PUBKEY_set builds the key's SubjectPublicKeyInfo; the guard below frees it on every exit,
  // including a throw from a later Require.
  Require(X509_PUBKEY_set(&pub, key.Pkey) == 1, NTE_BAD_KEY);
  struct TFree {
    X509_PUBKEY* P;
    ~TFree() { X509_PUBKEY_free(P); }
  } freePub{pub};
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* alg = nullptr;
  // The bits and the algorithm point into pub, so they stay valid only while freePub lives, which
  // covers the copies below.
  Require(X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, &alg, pub) == 1, NTE_BAD_KEY);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  char oid[128] = {};
  Require(OBJ_obj2txt(oid, sizeof oid, obj, 1) > 0, NTE_BAD_KEY);
  std::string params;
  // V_ASN1_UNDEF means the algorithm has no parameters; otherwise they are re-encoded as a whole
  // DER value, tag included, such as 05 00 for NULL.
  if (ptype != V_ASN1_UNDEF) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    Require(t != nullptr && ASN1_TYPE_set1(t, ptype, pval) == 1, NTE_NO_MEMORY);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_TYPE(t, &der);
    ASN1_TYPE_free(t);
    Require(n > 0, NTE_FAIL);
    params.assign(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
  }
  // Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
  const auto align = [](size_t n) { return (n + 7) & ~size_t(7); };
  // For a 40-byte record, a 20-character OID and 2 parameter bytes: oidAt 40, paramsAt align(61) =
  // 64, bitsAt align(66) = 72, size 72 plus the key bits.
  const size_t oidAt = align(sizeof(CERT_PUBLIC_KEY_INFO));
  const size_t paramsAt = align(oidAt + std::strlen(oid) + 1);
  const size_t bitsAt = align(paramsAt + params.size());
  const size_t size = bitsAt + size_t(bitsLen);
  // The needed size goes out before any check, so a null buffer gets only the size, and a buffer
  // that is too small still learns it with CAPI_ERROR_MORE_DATA.
  const DWORD room = *outLen;
  *outLen = DWORD(size);
  if (!out) return;
  Require(room >= size, CAPI_ERROR_MORE_DATA);
  BYTE* base = reinterpret_cast<BYTE*>(out);
  // Zeroing first leaves the padding and any record field not set below at zero.
  std::memset(base, 0, size);
  std::memcpy(base + oidAt, oid, std::strlen(oid) + 1);
  std::memcpy(base + paramsAt, params.data(), params.size());
  std::memcpy(base + bitsAt, bits, size_t(bitsLen));
  out->Algorithm.pszObjId = reinterpret_cast<char*>(base + oidAt);
  out->Algorithm.Parameters.cbData = DWORD(params.size());
  out->Algorithm.Parameters.pbData = params.empty() ? nullptr : base + paramsAt;
  out->PublicKey.cbData = DWORD(bitsLen);
  out->PublicKey.pbData = base + bitsAt;
  // The key bits are always handed over as whole bytes.
  out->PublicKey.cUnusedBits = 0;
}

std::string EncodeBits(const void* info) {
  const auto* blob = static_cast<const CRYPT_BIT_BLOB*>(info);
  Require(blob->pbData != nullptr || blob->cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
  // An empty bit string may not claim unused bits, and a count of 8 or more would not fit one
  // byte.
  Require(blob->cUnusedBits < 8 && (blob->cbData > 0 || blob->cUnusedBits == 0), CRYPT_E_BAD_ENCODE);
  // The unused-bit count as given, the unused bits themselves zero.
  std::string content(1, char(blob->cUnusedBits));
  content.append(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  // Masks the trailing unused bits: with 3 unused, 0xFF << 3 keeps 0xF8 of the last byte. An empty
  // blob yields only the count byte, 03 01 00.
  if (!content.empty() && blob->cbData > 0) content.back() = char(BYTE(content.back()) & BYTE(0xFF << blob->cUnusedBits));
  return Tlv(0x03, content);
}

// The signing time: UTCTime for the years 1950 to 2049, else
// GeneralizedTime.
std::string EncodeTime(const void* info) {
  const auto* t = static_cast<const FILETIME*>(info);
  // FILETIME counts 100-ns ticks since 1601; dividing by 10^7 gives whole seconds and drops the
  // fraction, and 11644473600 shifts them to the 1970 epoch.
  const uint64_t ticks = (uint64_t(t->dwHighDateTime) << 32) | t->dwLowDateTime;
  const time_t seconds = time_t(int64_t(ticks / 10000000ULL) - 11644473600LL);
  std::unique_ptr<ASN1_TIME, TOsslFree<ASN1_TIME_free>> at(ASN1_TIME_set(nullptr, seconds));
  Require(at != nullptr, CRYPT_E_BAD_ENCODE);
  return Der(at.get(), i2d_ASN1_TIME);
}

using TEncodeFn = std::string (*)(const void*);

// A two's complement integer given least significant byte first, as a
// certificate's serial number is held, in its fewest bytes.
std::string EncodeMultiByteInteger(const void* info) {
  const auto* blob = static_cast<const CRYPT_INTEGER_BLOB*>(info);
  Require(blob->pbData != nullptr && blob->cbData > 0, CAPI_ERROR_INVALID_PARAMETER);
  std::string value(blob->cbData, '\0');
  // Reversed into most significant byte first: {0x01, 0x00, 0x00} becomes 00 00 01.
  for (DWORD i = 0; i < blob->cbData; ++i) value[i] = char(blob->pbData[blob->cbData - 1 - i]);
  auto redundant = [&] {
    const auto b0 = uint8_t(value[0]), b1 = uint8_t(value[1]);
    return (b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80));
  };
  while (value.size() > 1 && redundant()) value.erase(0, 1);
  return Tlv(0x02, value);
}

TEncodeFn EncoderFor(const char* type) {
  // Values below 0x10000 are predefined type numbers passed as pointers, so they are compared by
  // value; only real strings go to strcmp.
  if (reinterpret_cast<uintptr_t>(type) < 0x10000) {
    if (type == X509_BITS) return EncodeBits;
    if (type == X509_MULTI_BYTE_INTEGER) return EncodeMultiByteInteger;
    if (type == PKCS_UTC_TIME) return EncodeTime;
    return RequestObjectEncoder(type);
  }
  // The signing-time attribute's OID is encoded like PKCS_UTC_TIME.
  if (std::strcmp(type, "1.2.840.113549.1.9.5") == 0) return EncodeTime;
  return RequestObjectEncoder(type);
}

}  // namespace

std::string EncodeSmallObject(const char* type, const void* info) {
  const TEncodeFn encode = EncoderFor(type);
  // A type with no encoder gives an empty string rather than an error.
  if (!encode) return {};
  TOsslErrorScope scope;
  return encode(info);
}

}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                                    DWORD dwKeySpec, DWORD dwCertEncodingType,
                                                    char* pszPublicKeyObjId, DWORD dwFlags, void* pvAuxInfo,
                                                    PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pcbInfo != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    // No flags or auxiliary info are supported.
    Require(dwFlags == 0 && pvAuxInfo == nullptr, CAPI_ERROR_INVALID_PARAMETER);
    std::shared_ptr<TKeyPair> key = ProviderKey(hCryptProvOrNCryptKey, dwKeySpec);
    InitCrypto();
    // An OID asks for the key's own algorithm: the key's info is the answer,
    // another algorithm is refused.
    if (pszPublicKeyObjId && *pszPublicKeyObjId) {
      TOsslErrorScope scope;
      ASN1_OBJECT* wanted = OBJ_txt2obj(pszPublicKeyObjId, 1);
      Require(wanted != nullptr, CRYPT_E_OID_FORMAT);
      X509_PUBKEY* pub = nullptr;
      const ASN1_OBJECT* own = nullptr;
      // The short circuit keeps OBJ_cmp from running on a failed build; own points into pub, so
      // the comparison must come before pub is freed.
      const bool same = X509_PUBKEY_set(&pub, key->Pkey) == 1 &&
                        X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&own), nullptr, nullptr, nullptr, pub) == 1 &&
                        OBJ_cmp(own, wanted) == 0;
      X509_PUBKEY_free(pub);
      ASN1_OBJECT_free(wanted);
      Require(same, NTE_BAD_ALGID);
    }
    ReturnPublicKeyInfo(*key, pInfo, pcbInfo);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                                  DWORD dwKeySpec, DWORD dwCertEncodingType,
                                                  PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  // The same call with no OID, no flags and no auxiliary info.
  return CryptExportPublicKeyInfoEx(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, nullptr, 0, nullptr,
                                    pInfo, pcbInfo);
}
