// Signed messages over OpenSSL's CMS: CryptSignMessage, the verification of
// attached and detached signatures, the certificates of a message as a
// store, and the helpers the other message calls share (capi_cms.h).
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi_certs.h"
#include "capi_cms.h"
#include "capi_codec.h"
#include "GostHash.h"
#include "SecureWipe.h"
#include "platform/platform.h"

namespace capi {

// ---- Shared helpers ----

TCmsPtr ParseCms(const BYTE* der, DWORD len) {
  Require(der != nullptr && len > 0, CRYPT_E_ASN1_BADTAG);
  InitCrypto();
  const unsigned char* p = der;
  TCmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, long(len)));
  Require(cms != nullptr, CRYPT_E_ASN1_BADTAG);
  return cms;
}

std::string CmsDer(CMS_ContentInfo* cms) { return Der(cms, i2d_CMS_ContentInfo); }

TX509Ptr CertX509(PCCERT_CONTEXT cert) {
  Require(cert != nullptr && cert->pbCertEncoded != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  InitCrypto();
  const unsigned char* p = cert->pbCertEncoded;
  TX509Ptr x(d2i_X509(nullptr, &p, long(cert->cbCertEncoded)));
  Require(x != nullptr, CRYPT_E_ASN1_BADTAG);
  return x;
}

namespace {

// The DER INTEGER of a serial number kept as the platform keeps it (content
// bytes in reverse order).
ASN1_INTEGER* SerialFromBlob(const CRYPT_INTEGER_BLOB& b) {
  Require(b.cbData > 0 && b.cbData < 128 && b.pbData != nullptr, CRYPT_E_ASN1_BADTAG);
  std::string der(1, '\x02');
  der += char(b.cbData);
  for (DWORD i = b.cbData; i > 0; --i) der += char(b.pbData[i - 1]);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, long(der.size()));
  Require(serial != nullptr, CRYPT_E_ASN1_BADTAG);
  return serial;
}

// The SubjectPublicKeyInfo of a CERT_PUBLIC_KEY_INFO as an OpenSSL key.
EVP_PKEY* InfoPublicKey(const CERT_PUBLIC_KEY_INFO& info) {
  Require(info.Algorithm.pszObjId != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  Require(oid != nullptr, CRYPT_E_UNKNOWN_ALGO);
  X509_PUBKEY* pub = X509_PUBKEY_new();
  int ptype = V_ASN1_UNDEF;
  void* pval = nullptr;
  ASN1_TYPE* params = nullptr;
  if (info.Algorithm.Parameters.cbData > 0) {
    const unsigned char* p = info.Algorithm.Parameters.pbData;
    params = d2i_ASN1_TYPE(nullptr, &p, long(info.Algorithm.Parameters.cbData));
    if (!params) {
      ASN1_OBJECT_free(oid);
      X509_PUBKEY_free(pub);
      Fail(CRYPT_E_ASN1_BADTAG);
    }
    ptype = params->type;
    if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_OBJECT) {
      pval = ptype == V_ASN1_SEQUENCE ? static_cast<void*>(ASN1_STRING_dup(params->value.sequence))
                                      : static_cast<void*>(OBJ_dup(params->value.object));
    } else if (ptype != V_ASN1_NULL) {
      ptype = V_ASN1_UNDEF;
    }
  }
  ASN1_TYPE_free(params);
  unsigned char* key = static_cast<unsigned char*>(OPENSSL_memdup(info.PublicKey.pbData, info.PublicKey.cbData));
  const bool ok = pub != nullptr && (info.PublicKey.cbData == 0 || key != nullptr) &&
                  X509_PUBKEY_set0_param(pub, oid, ptype, pval, key, int(info.PublicKey.cbData)) == 1;
  if (!ok) {
    OPENSSL_free(key);
    X509_PUBKEY_free(pub);
    Fail(NTE_BAD_PUBLIC_KEY);
  }
  // The key is decoded from the encoded SubjectPublicKeyInfo.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(pub, &der);
  X509_PUBKEY_free(pub);
  Require(len > 0, NTE_BAD_PUBLIC_KEY);
  const unsigned char* p = der;
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  Require(pkey != nullptr, NTE_BAD_PUBLIC_KEY);
  return pkey;
}

}  // namespace

TX509Ptr X509FromCertInfo(const CERT_INFO& info) {
  InitCrypto();
  TX509Ptr x(X509_new());
  Require(x != nullptr, NTE_NO_MEMORY);
  const unsigned char* p = info.Issuer.pbData;
  X509_NAME* issuer = d2i_X509_NAME(nullptr, &p, long(info.Issuer.cbData));
  Require(issuer != nullptr, CRYPT_E_ASN1_BADTAG);
  const int nameOk = X509_set_issuer_name(x.get(), issuer);
  X509_NAME_free(issuer);
  ASN1_INTEGER* serial = SerialFromBlob(info.SerialNumber);
  const int serialOk = X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);
  Require(nameOk == 1 && serialOk == 1, NTE_NO_MEMORY);
  EVP_PKEY* key = InfoPublicKey(info.SubjectPublicKeyInfo);
  const int keyOk = X509_set_pubkey(x.get(), key);
  EVP_PKEY_free(key);
  Require(keyOk == 1, NTE_BAD_PUBLIC_KEY);
  return x;
}

std::shared_ptr<TKeyPair> CertificateKey(PCCERT_CONTEXT cert) {
  CERT_KEY_CONTEXT keyContext{};
  DWORD size = sizeof keyContext;
  if (CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &keyContext, &size) &&
      size >= sizeof keyContext)
    return ProviderKey(keyContext.hCryptProv, keyContext.dwKeySpec);
  size = 0;
  Require(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size > 0,
          CRYPT_E_NO_KEY_PROPERTY);
  std::vector<BYTE> block(size);
  Require(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size),
          CRYPT_E_NO_KEY_PROPERTY);
  const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, link->pwszContainerName, link->pwszProvName, link->dwProvType, CRYPT_SILENT))
    Fail(plat::GetLastError());
  struct TRelease {
    HCRYPTPROV P;
    ~TRelease() { CryptReleaseContext(P, 0); }
  } release{prov};
  return ProviderKey(prov, link->dwKeySpec);
}

namespace {

// Whether the signer's digest is GOST R 34.11-94 of the GOST engine.
bool UsesGost94(CMS_SignerInfo* si) {
  X509_ALGOR* digestAlg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
  const ASN1_OBJECT* obj = nullptr;
  if (digestAlg) X509_ALGOR_get0(&obj, nullptr, nullptr, digestAlg);
  return obj && OBJ_obj2nid(obj) == NID_id_GostR3411_94 &&
         ENGINE_get_digest(GostEngineHandle(), NID_id_GostR3411_94) != nullptr;
}

// A signer whose digest is GOST R 34.11-94, checked against the digest
// `value` of its content: against the message digest attribute, or,
// without signed attributes, the signature over the digest itself.
void VerifyGost94Digest(CMS_SignerInfo* si, X509* cert, const unsigned char (&value)[32], bool attrs) {
  if (attrs) {
    const ASN1_OCTET_STRING* digest = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    Require(digest != nullptr && ASN1_STRING_length(digest) == int(sizeof value) &&
                std::memcmp(ASN1_STRING_get0_data(digest), value, sizeof value) == 0,
            CRYPT_E_HASH_VALUE);
    return;
  }
  const EVP_MD* md = ENGINE_get_digest(GostEngineHandle(), NID_id_GostR3411_94);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  Require(key != nullptr, NTE_BAD_PUBLIC_KEY);
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
  Require(signature != nullptr, NTE_BAD_SIGNATURE);
  std::unique_ptr<EVP_PKEY_CTX, TOsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(key, nullptr));
  Require(ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1,
          NTE_BAD_SIGNATURE);
  Require(EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(signature), size_t(ASN1_STRING_length(signature)), value,
                          sizeof value) == 1,
          NTE_BAD_SIGNATURE);
}

// A content whose digest is GOST R 34.11-94, checked with the
// project's own hash (the engine's md_gost94 value for any content but the
// empty one, several times faster). False when the signer does not use
// that hash or the content is empty.
bool VerifyGost94Content(CMS_SignerInfo* si, X509* cert, std::string_view content, bool attrs) {
  if (content.empty() || !UsesGost94(si)) return false;
  unsigned char value[32];
  cx::TGOSTHash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  hash.Final(value);
  VerifyGost94Digest(si, cert, value, attrs);
  return true;
}

// The signer's certificate set and, when it has signed attributes, their
// signature checked (NTE_BAD_SIGNATURE); whether it has them.
bool VerifySignedAttributes(CMS_SignerInfo* si, X509* cert) {
  CMS_SignerInfo_set1_signer_cert(si, cert);
  const bool attrs = CMS_signed_get_attr_count(si) >= 0;
  if (attrs) Require(CMS_SignerInfo_verify(si) == 1, NTE_BAD_SIGNATURE);
  return attrs;
}

// The digest of the content (the message's own, or `content`) checked
// against the signed attributes or the signature.
void VerifyContentDigest(CMS_ContentInfo* cms, CMS_SignerInfo* si, X509* cert, const std::string_view* content,
                         bool attrs) {
  // An attached content is hashed where it lies in the message.
  std::string_view hashed;
  if (content) {
    hashed = *content;
  } else if (ASN1_OCTET_STRING** inner = CMS_get0_content(cms); inner && *inner) {
    hashed = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*inner)),
                              size_t(ASN1_STRING_length(*inner)));
  }
  if (VerifyGost94Content(si, cert, hashed, attrs)) return;
  BIO* source = nullptr;
  if (content) {
    source = BIO_new_mem_buf(content->empty() ? "" : content->data(), int(content->size()));
    Require(source != nullptr, NTE_NO_MEMORY);
  }
  BIO* chain = CMS_dataInit(cms, source);
  if (!chain) {
    BIO_free(source);
    Fail(CRYPT_E_MSG_ERROR);
  }
  TBioPtr hold(chain);
  char buf[4096];
  while (BIO_read(chain, buf, sizeof buf) > 0) {
  }
  // With signed attributes the signature already holds: what fails then is
  // the content's digest.
  if (CMS_SignerInfo_verify_content(si, chain) == 1) return;
  Fail(attrs ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
}

}  // namespace

void VerifySignerInfo(CMS_ContentInfo* cms, CMS_SignerInfo* si, X509* cert, const std::string_view* content) {
  TOsslErrorScope scope;
  const bool attrs = VerifySignedAttributes(si, cert);
  VerifyContentDigest(cms, si, cert, content, attrs);
}

// ---- The digests of a detached content taken as it arrives ----

struct TContentDigests::TState {
  CMS_ContentInfo* Cms = nullptr;
  uint64_t Size = 0;
  // The project's GOST R 34.11-94, when a signer uses it; its value once
  // the content is complete.
  std::unique_ptr<cx::TGOSTHash> Gost;
  bool GostDone = false;
  unsigned char GostValue[32] = {};
  // The message's digest chain (CMS_dataInit) writing into a sink that
  // keeps nothing, when a signer uses another digest; nil when OpenSSL
  // could not make it.
  TBioPtr Chain;
};

TContentDigests::TContentDigests(CMS_ContentInfo* cms) : FState(std::make_unique<TState>()) {
  TOsslErrorScope scope;
  FState->Cms = cms;
  bool others = false;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers); ++i) {
    if (!UsesGost94(sk_CMS_SignerInfo_value(signers, i)))
      others = true;
    else if (!FState->Gost)
      FState->Gost = std::make_unique<cx::TGOSTHash>();
  }
  if (!others) return;
  BIO* sink = BIO_new(BIO_s_null());
  BIO* chain = sink ? CMS_dataInit(cms, sink) : nullptr;
  if (!chain) {
    BIO_free(sink);
    return;
  }
  FState->Chain.reset(chain);
}

TContentDigests::~TContentDigests() = default;

void TContentDigests::Update(const BYTE* data, size_t size) {
  if (size == 0) return;
  FState->Size += size;
  if (FState->Gost) FState->Gost->Update(data, size);
  if (!FState->Chain) return;
  TOsslErrorScope scope;
  for (size_t at = 0; at < size;) {
    const int piece = int(std::min<size_t>(size - at, size_t(1) << 30));
    Require(BIO_write(FState->Chain.get(), data + at, piece) == piece, NTE_FAIL);
    at += size_t(piece);
  }
}

void TContentDigests::Verify(CMS_SignerInfo* si, X509* cert) {
  TOsslErrorScope scope;
  const bool attrs = VerifySignedAttributes(si, cert);
  if (FState->Size == 0) {
    // The empty content is checked as it always was (the GOST engine's
    // R 34.11-94 value of the empty message is its own).
    const std::string_view empty;
    VerifyContentDigest(FState->Cms, si, cert, &empty, attrs);
    return;
  }
  if (FState->Gost && UsesGost94(si)) {
    if (!FState->GostDone) {
      FState->Gost->Final(FState->GostValue);
      FState->GostDone = true;
    }
    VerifyGost94Digest(si, cert, FState->GostValue, attrs);
    return;
  }
  Require(FState->Chain != nullptr, CRYPT_E_MSG_ERROR);
  // The check copies the chain's digest; the chain itself goes on.
  if (CMS_SignerInfo_verify_content(si, FState->Chain.get()) == 1) return;
  Fail(attrs ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
}

namespace {

constexpr DWORD kHardwareDigestFlag = 0x800;

const EVP_MD* DigestByOid(const char* oid) {
  switch (HashAlgByOid(oid)) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_GR3411: return ENGINE_get_digest(GostEngineHandle(), NID_id_GostR3411_94);
    case CALG_GR3411_2012_256: return ENGINE_get_digest(GostEngineHandle(), NID_id_GostR3411_2012_256);
    case CALG_GR3411_2012_512: return ENGINE_get_digest(GostEngineHandle(), NID_id_GostR3411_2012_512);
    default: Fail(CRYPT_E_UNKNOWN_ALGO);
  }
}

// An attribute of the platform's form (OID text, encoded values).
X509_ATTRIBUTE* MakeAttribute(const CRYPT_ATTRIBUTE& a) {
  Require(a.pszObjId != nullptr && (a.cValue == 0 || a.rgValue != nullptr), CAPI_ERROR_INVALID_PARAMETER);
  ASN1_OBJECT* obj = OBJ_txt2obj(a.pszObjId, 1);
  Require(obj != nullptr, CRYPT_E_OID_FORMAT);
  X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create_by_OBJ(nullptr, obj, 0, nullptr, -1);
  ASN1_OBJECT_free(obj);
  Require(attr != nullptr, NTE_NO_MEMORY);
  for (DWORD i = 0; i < a.cValue; ++i) {
    const unsigned char* p = a.rgValue[i].pbData;
    ASN1_TYPE* t = p ? d2i_ASN1_TYPE(nullptr, &p, long(a.rgValue[i].cbData)) : nullptr;
    const bool ok = t != nullptr && p == a.rgValue[i].pbData + a.rgValue[i].cbData &&
                    X509_ATTRIBUTE_set1_data(attr, t->type,
                                             t->type == V_ASN1_BOOLEAN ? (t->value.boolean ? t : nullptr)
                                                                       : static_cast<const void*>(t->value.ptr),
                                             -1) == 1;
    ASN1_TYPE_free(t);
    if (!ok) {
      X509_ATTRIBUTE_free(attr);
      Fail(CRYPT_E_ASN1_BADTAG);
    }
  }
  return attr;
}

void AddAttributes(CMS_SignerInfo* si, DWORD count, const CRYPT_ATTRIBUTE* attrs, bool isSigned) {
  Require(count == 0 || attrs != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < count; ++i) {
    X509_ATTRIBUTE* a = MakeAttribute(attrs[i]);
    const int ok = isSigned ? CMS_signed_add1_attr(si, a) : CMS_unsigned_add1_attr(si, a);
    X509_ATTRIBUTE_free(a);
    Require(ok == 1, NTE_NO_MEMORY);
  }
}

// The pieces of a message's content, read where they are.
class TPieces {
 public:
  TPieces(DWORD count, const BYTE* parts[], const DWORD sizes[]) : FCount(count), FParts(parts), FSizes(sizes) {
    Require(count == 0 || (parts != nullptr && sizes != nullptr), CAPI_ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < count; ++i) {
      Require(parts[i] != nullptr || sizes[i] == 0, CAPI_ERROR_INVALID_PARAMETER);
      FTotal += sizes[i];
    }
  }
  size_t Total() const { return FTotal; }
  // aFn(data, size) for each piece that is not empty, in order.
  template <class F>
  void Each(F aFn) const {
    for (DWORD i = 0; i < FCount; ++i)
      if (FSizes[i]) aFn(FParts[i], size_t(FSizes[i]));
  }
  bool Equals(const std::string& aBytes) const {
    if (aBytes.size() != FTotal) return false;
    size_t at = 0;
    bool same = true;
    Each([&](const BYTE* p, size_t n) {
      same = same && std::memcmp(aBytes.data() + at, p, n) == 0;
      at += n;
    });
    return same;
  }
  std::string Joined() const {
    std::string content;
    content.reserve(FTotal);
    Each([&](const BYTE* p, size_t n) { content.append(reinterpret_cast<const char*>(p), n); });
    return content;
  }

 private:
  DWORD FCount;
  const BYTE* const* FParts;
  const DWORD* FSizes;
  size_t FTotal = 0;
};

// The digest of a content, made outside CMS: GOST R 34.11-94 with the
// project's own hash (the GOST engine's md_gost94 value for any content
// but the empty one, several times faster), every other digest, and the
// empty content's GOST R 34.11-94, through OpenSSL. Its length.
unsigned ContentDigest(const EVP_MD* md, const TPieces& content, unsigned char out[EVP_MAX_MD_SIZE]) {
  if (EVP_MD_get_type(md) == NID_id_GostR3411_94 && content.Total() > 0) {
    cx::TGOSTHash hash;
    content.Each([&](const BYTE* p, size_t n) { hash.Update(p, n); });
    hash.Final(out);
    return 32;
  }
  std::unique_ptr<EVP_MD_CTX, TOsslFree<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  Require(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, NTE_BAD_ALGID);
  bool ok = true;
  content.Each([&](const BYTE* p, size_t n) { ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1; });
  unsigned n = 0;
  Require(ok && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1, NTE_FAIL);
  return n;
}

// Completes a signer over a content whose digest is made here: with signed
// attributes, the digest and the content type go into them and the
// signature covers them; without, the signature is made over the digest
// itself. The same as CMS_final makes from the content.
void SignDigest(CMS_ContentInfo* cms, CMS_SignerInfo* si, EVP_PKEY* key, const EVP_MD* md, bool attrs,
                const unsigned char* digest, unsigned size) {
  if (attrs) {
    Require(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest, int(size)) == 1 &&
                CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                            const_cast<ASN1_OBJECT*>(CMS_get0_eContentType(cms)), -1) == 1,
            NTE_NO_MEMORY);
    Require(CMS_SignerInfo_sign(si) == 1, NTE_BAD_SIGNATURE);
    return;
  }
  std::unique_ptr<EVP_PKEY_CTX, TOsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t length = 0;
  Require(ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, size) > 0,
          NTE_BAD_SIGNATURE);
  std::vector<unsigned char> signature(length);
  Require(EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest, size) > 0, NTE_BAD_SIGNATURE);
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  Require(value != nullptr && ASN1_STRING_set(value, signature.data(), int(length)) == 1, NTE_NO_MEMORY);
}

// Signer certificates decoded, the last few by their bytes: a signer signs
// again and again with the same certificate. An object decoded from the
// same bytes is the same certificate, so an entry is never stale; callers
// only read it. Freed with the library.
struct TSignerCerts {
  std::mutex Mutex;
  std::vector<std::pair<std::string, TX509Ptr>> Entries;  // oldest first
};
constexpr size_t kMaxSignerCerts = 4;

TSignerCerts& SignerCerts() {
  static TSignerCerts cache;
  return cache;
}

TX509Ptr SignerX509(PCCERT_CONTEXT cert) {
  Require(cert != nullptr && cert->pbCertEncoded != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  const std::string_view der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  TSignerCerts& cache = SignerCerts();
  {
    std::lock_guard<std::mutex> lock(cache.Mutex);
    for (auto& [bytes, x] : cache.Entries)
      if (bytes == der && X509_up_ref(x.get()) == 1) return TX509Ptr(x.get());
  }
  TX509Ptr decoded = CertX509(cert);
  Require(X509_up_ref(decoded.get()) == 1, NTE_NO_MEMORY);
  TX509Ptr kept(decoded.get());
  TX509Ptr dropped;
  std::lock_guard<std::mutex> lock(cache.Mutex);
  for (const auto& entry : cache.Entries)
    if (entry.first == der) return decoded;  // kept by another thread meanwhile
  if (cache.Entries.size() >= kMaxSignerCerts) {
    dropped = std::move(cache.Entries.front().second);
    cache.Entries.erase(cache.Entries.begin());
  }
  cache.Entries.emplace_back(std::string(der), std::move(kept));
  return decoded;
}

// The message of a content: its digest made here (ContentDigest), the
// content read where it is and, for an attached message, copied into it.
std::string SignMessage(const CRYPT_SIGN_MESSAGE_PARA& para, bool detached, const TPieces& content,
                        std::shared_ptr<TKeyPair>& usedKey) {
  Require(para.pSigningCert != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  Require((para.dwFlags & ~kHardwareDigestFlag) == 0, CAPI_ERROR_INVALID_PARAMETER);
  if (para.cbSize > offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType))
    Require(para.dwInnerContentType == 0 || para.dwInnerContentType == CMSG_DATA, CRYPT_E_INVALID_MSG_TYPE);
  InitCrypto();
  TOsslErrorScope scope;
  TX509Ptr signer = SignerX509(para.pSigningCert);
  std::shared_ptr<TKeyPair> key = CertificateKey(para.pSigningCert);
  EVP_PKEY* signerKey = X509_get0_pubkey(signer.get());
  Require(signerKey != nullptr && EVP_PKEY_eq(signerKey, key->Pkey) == 1, NTE_BAD_PUBLIC_KEY);
  usedKey = key;
  const EVP_MD* md = DigestByOid(para.HashAlgorithm.pszObjId);
  Require(md != nullptr, CRYPT_E_UNKNOWN_ALGO);

  const unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0u);
  TCmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  Require(cms != nullptr, NTE_NO_MEMORY);
  // Signed attributes only when the caller gives some; the message's
  // certificates are the ones listed, the signer's only when it is there.
  const unsigned signerFlags = CMS_BINARY | CMS_NOCERTS | (para.cAuthAttr ? CMS_NOSMIMECAP : CMS_NOATTR);
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer.get(), key->Pkey, md, signerFlags);
  Require(si != nullptr, NTE_BAD_ALGID);
  Require(para.cMsgCert == 0 || para.rgpMsgCert != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < para.cMsgCert; ++i) {
    // The signer's own certificate, the usual one, is decoded already.
    const PCCERT_CONTEXT c = para.rgpMsgCert[i];
    const bool isSigner = c && c->pbCertEncoded && c->cbCertEncoded == para.pSigningCert->cbCertEncoded &&
                          std::memcmp(c->pbCertEncoded, para.pSigningCert->pbCertEncoded, c->cbCertEncoded) == 0;
    Require(CMS_add1_cert(cms.get(), isSigner ? signer.get() : CertX509(c).get()) == 1, NTE_NO_MEMORY);
  }
  Require(para.cMsgCrl == 0 || para.rgpMsgCrl != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < para.cMsgCrl; ++i) {
    Require(para.rgpMsgCrl[i] != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    const unsigned char* p = para.rgpMsgCrl[i]->pbCrlEncoded;
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(para.rgpMsgCrl[i]->cbCrlEncoded));
    Require(crl != nullptr, CRYPT_E_ASN1_BADTAG);
    const int ok = CMS_add1_crl(cms.get(), crl);
    X509_CRL_free(crl);
    Require(ok == 1, NTE_NO_MEMORY);
  }
  AddAttributes(si, para.cAuthAttr, para.rgAuthAttr, true);
  AddAttributes(si, para.cUnauthAttr, para.rgUnauthAttr, false);
  if (!detached) {
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
    Require(inner != nullptr && content.Total() <= size_t(INT_MAX), CAPI_ERROR_INVALID_PARAMETER);
    ASN1_OCTET_STRING_free(*inner);
    *inner = ASN1_OCTET_STRING_new();
    Require(*inner != nullptr, NTE_NO_MEMORY);
    // An attached message holds its one piece.
    content.Each([&](const BYTE* p, size_t n) { Require(ASN1_OCTET_STRING_set(*inner, p, int(n)) == 1, NTE_NO_MEMORY); });
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned size = ContentDigest(md, content, digest);
  SignDigest(cms.get(), si, key->Pkey, md, para.cAuthAttr != 0, digest, size);
  return CmsDer(cms.get());
}

// ---- The length query of CryptSignMessage ----
// Callers ask the length first (no buffer) and then sign the same message
// into a buffer of that length. The length query signs, and its message is
// kept for the identical call that follows, so that the message is signed
// once; a message whose call differs in any input, or whose key changed
// meanwhile, is signed again.

void AppendText(std::string& out, const char* text) {
  AppendBytes(out, text ? text : "", text ? std::strlen(text) + 1 : 0);
}

// Everything of a call that goes into its message, but the content.
std::string SignCallInputs(const CRYPT_SIGN_MESSAGE_PARA& para, bool detached) {
  std::string out;
  const DWORD inner =
      para.cbSize > offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType) ? para.dwInnerContentType : 0;
  const DWORD fixed[] = {para.dwMsgEncodingType, para.dwFlags, inner, DWORD(detached), para.cMsgCert,
                         para.cMsgCrl, para.cAuthAttr, para.cUnauthAttr};
  AppendBytes(out, fixed, sizeof fixed);
  const auto cert = [&](PCCERT_CONTEXT c) {
    Require(c != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    AppendBytes(out, c->pbCertEncoded, c->cbCertEncoded);
  };
  cert(para.pSigningCert);
  AppendText(out, para.HashAlgorithm.pszObjId);
  Require(para.cMsgCert == 0 || para.rgpMsgCert != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < para.cMsgCert; ++i) cert(para.rgpMsgCert[i]);
  Require(para.cMsgCrl == 0 || para.rgpMsgCrl != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < para.cMsgCrl; ++i) {
    Require(para.rgpMsgCrl[i] != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    AppendBytes(out, para.rgpMsgCrl[i]->pbCrlEncoded, para.rgpMsgCrl[i]->cbCrlEncoded);
  }
  const auto attrs = [&](DWORD count, const CRYPT_ATTRIBUTE* list) {
    Require(count == 0 || list != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < count; ++i) {
      AppendText(out, list[i].pszObjId);
      AppendBytes(out, &list[i].cValue, sizeof list[i].cValue);
      Require(list[i].cValue == 0 || list[i].rgValue != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      for (DWORD j = 0; j < list[i].cValue; ++j) AppendBytes(out, list[i].rgValue[j].pbData, list[i].rgValue[j].cbData);
    }
  };
  attrs(para.cAuthAttr, para.rgAuthAttr);
  attrs(para.cUnauthAttr, para.rgUnauthAttr);
  return out;
}

struct TSignedForQuery {
  std::string Inputs;
  std::string Content;
  std::shared_ptr<TKeyPair> Key;  // the signing key; held, so its address is not reused
  std::string Message;
  ~TSignedForQuery() { SecureZero(Content.data(), Content.size()); }
};

// A few, for callers signing in several threads at once. Made on first
// use after OpenSSL is set up, so that it is destroyed before OpenSSL's
// exit handler runs and the keys of the messages still kept are freed
// (a key outliving OpenSSL is never freed).
constexpr size_t kMaxSignedForQuery = 4;
struct TSignedForQueries {
  TSignedForQueries() { InitCrypto(); }
  std::mutex Mutex;
  std::vector<std::unique_ptr<TSignedForQuery>> Entries;  // oldest first
};

TSignedForQueries& SignedForQueries() {
  static TSignedForQueries kept;
  return kept;
}

void KeepSignedForQuery(std::unique_ptr<TSignedForQuery> entry) {
  TSignedForQueries& kept = SignedForQueries();
  std::unique_ptr<TSignedForQuery> dropped;
  std::lock_guard<std::mutex> lock(kept.Mutex);
  if (kept.Entries.size() >= kMaxSignedForQuery) {
    dropped = std::move(kept.Entries.front());
    kept.Entries.erase(kept.Entries.begin());
  }
  kept.Entries.push_back(std::move(entry));
}

// The message a length query signed for this very call, taken out of the
// kept ones; nil when there is none.
std::unique_ptr<TSignedForQuery> TakeSignedForQuery(const std::string& inputs, const TPieces& content) {
  TSignedForQueries& kept = SignedForQueries();
  std::lock_guard<std::mutex> lock(kept.Mutex);
  for (auto it = kept.Entries.begin(); it != kept.Entries.end(); ++it) {
    if ((*it)->Inputs == inputs && content.Equals((*it)->Content)) {
      std::unique_ptr<TSignedForQuery> found = std::move(*it);
      kept.Entries.erase(it);
      return found;
    }
  }
  return nullptr;
}

CMS_SignerInfo* SignerAt(CMS_ContentInfo* cms, DWORD index) {
  Require(OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed, CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  Require(signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0, CRYPT_E_NO_SIGNER);
  Require(int(index) < sk_CMS_SignerInfo_num(signers), CRYPT_E_NO_SIGNER);
  return sk_CMS_SignerInfo_value(signers, int(index));
}

// The signer's certificate among the message's own.
TX509Ptr SignerCertificate(CMS_ContentInfo* cms, CMS_SignerInfo* si) {
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  X509* found = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs) && !found; ++i)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, i)) == 0) found = sk_X509_value(certs, i);
  if (found) X509_up_ref(found);
  sk_X509_pop_free(certs, X509_free);
  Require(found != nullptr, CRYPT_E_NOT_FOUND);
  return TX509Ptr(found);
}

// A context of a certificate the message carries, made from OpenSSL's
// decoding of it.
PCCERT_CONTEXT CertContextOf(X509* x) { return LoneCertCtx(DecodeCert(x)); }

// Verifies signer `index` of a signed message with the certificate the
// message carries for it; gives the signer's certificate when asked.
void VerifyMessage(const CRYPT_VERIFY_MESSAGE_PARA* para, CMS_ContentInfo* cms, DWORD index,
                   const std::string_view* content, PCCERT_CONTEXT* signerCert) {
  Require(para != nullptr && para->cbSize >= sizeof(CRYPT_VERIFY_MESSAGE_PARA), CAPI_ERROR_INVALID_PARAMETER);
  // Signer certificates come from the message only.
  Require(para->pfnGetSignerCertificate == nullptr, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
  CMS_SignerInfo* si = SignerAt(cms, index);
  TX509Ptr cert = SignerCertificate(cms, si);
  VerifySignerInfo(cms, si, cert.get(), content);
  if (signerCert) *signerCert = CertContextOf(cert.get());
}

}  // namespace
}  // namespace capi

using namespace capi;

// A SignedData message of the content: attached, or detached (the content
// left out). The key is the one the signing certificate points to.
CX_EXPORT BOOL CAPI_CALL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                          DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                          DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pSignPara != nullptr && pcbSignedBlob != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(pSignPara->cbSize >= offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType),
            CAPI_ERROR_INVALID_PARAMETER);
    // An attached message holds exactly one content.
    Require(fDetachedSignature || cToBeSigned == 1, CAPI_ERROR_INVALID_PARAMETER);
    const bool detached = fDetachedSignature != FALSE;
    const TPieces content(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
    std::string inputs = SignCallInputs(*pSignPara, detached);
    if (pbSignedBlob) {
      if (std::unique_ptr<TSignedForQuery> kept = TakeSignedForQuery(inputs, content)) {
        // Still the same key: the container's key was not replaced since.
        std::shared_ptr<TKeyPair> key = CertificateKey(pSignPara->pSigningCert);
        if (key->Pkey == kept->Key->Pkey) {
          const std::string message = kept->Message;
          // Too small a buffer leaves the message for the next try.
          if (*pcbSignedBlob < message.size()) KeepSignedForQuery(std::move(kept));
          ReturnBytes(message.data(), message.size(), pbSignedBlob, pcbSignedBlob);
          return TRUE;
        }
      }
    }
    std::shared_ptr<TKeyPair> key;
    std::string der = SignMessage(*pSignPara, detached, content, key);
    ReturnBytes(der.data(), der.size(), pbSignedBlob, pcbSignedBlob);
    if (!pbSignedBlob) {
      auto entry = std::make_unique<TSignedForQuery>();
      entry->Inputs = std::move(inputs);
      entry->Content = content.Joined();
      entry->Key = std::move(key);
      entry->Message = std::move(der);
      KeepSignedForQuery(std::move(entry));
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                                     const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                                     BYTE* pbDecoded, DWORD* pcbDecoded,
                                                     PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  // The caller's room, read before anything can fail.
  const DWORD room = pcbDecoded ? *pcbDecoded : 0;
  if (pcbDecoded) *pcbDecoded = 0;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    TCmsPtr cms = ParseCms(pbSignedBlob, cbSignedBlob);
    TOsslErrorScope scope;
    Require(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed, CRYPT_E_UNEXPECTED_MSG_TYPE);
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
    Require(inner != nullptr && *inner != nullptr, CRYPT_E_MSG_ERROR);
    PCCERT_CONTEXT signer = nullptr;
    VerifyMessage(pVerifyPara, cms.get(), dwSignerIndex, nullptr, ppSignerCert ? &signer : nullptr);
    struct TFreeOnFail {
      PCCERT_CONTEXT* C;
      ~TFreeOnFail() {
        if (*C) CertFreeCertificateContext(*C);
      }
    } freeSigner{&signer};
    if (pcbDecoded) {
      const DWORD size = DWORD(ASN1_STRING_length(*inner));
      *pcbDecoded = size;
      Require(!pbDecoded || room >= size, CAPI_ERROR_MORE_DATA);
      if (pbDecoded && size) std::memcpy(pbDecoded, ASN1_STRING_get0_data(*inner), size);
    }
    if (ppSignerCert) std::swap(*ppSignerCert, signer);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                                             DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
                                                             DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                                             const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                                             PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // One piece is read where it is; several are joined.
    std::string joined;
    std::string_view content;
    if (cToBeSigned == 1 && rgpbToBeSigned && rgcbToBeSigned) {
      Require(rgpbToBeSigned[0] != nullptr || rgcbToBeSigned[0] == 0, CAPI_ERROR_INVALID_PARAMETER);
      if (rgcbToBeSigned[0]) content = std::string_view(reinterpret_cast<const char*>(rgpbToBeSigned[0]), rgcbToBeSigned[0]);
    } else {
      joined = TPieces(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned).Joined();
      content = joined;
    }
    TCmsPtr cms = ParseCms(pbDetachedSignBlob, cbDetachedSignBlob);
    VerifyMessage(pVerifyPara, cms.get(), dwSignerIndex, &content, ppSignerCert);
    return TRUE;
  });
}

// The certificates of a signed message in a new memory store.
CX_EXPORT HCERTSTORE CAPI_CALL CryptGetMessageCertificates(DWORD dwMsgAndCertEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                                           DWORD dwFlags, const BYTE* pbSignedBlob,
                                                           DWORD cbSignedBlob) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    TCmsPtr cms = ParseCms(pbSignedBlob, cbSignedBlob);
    TOsslErrorScope scope;
    Require(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed, CRYPT_E_UNEXPECTED_MSG_TYPE);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, dwMsgAndCertEncodingType, hCryptProv, dwFlags, nullptr);
    if (!store) Fail(plat::GetLastError());
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    try {
      // Each certificate as OpenSSL decoded it, once; the same bytes twice
      // are one entry, as a store keeps them.
      std::shared_ptr<TStore> entries = StoreOf(store);
      std::lock_guard<std::recursive_mutex> lock(entries->Mutex);
      for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        std::shared_ptr<TCertData> d = DecodeCert(sk_X509_value(certs, i));
        auto same = std::find_if(entries->Certs.begin(), entries->Certs.end(),
                                 [&](const auto& e) { return e->Thumb == d->Thumb; });
        if (same != entries->Certs.end())
          *same = std::move(d);
        else
          entries->Certs.push_back(std::move(d));
      }
      entries->Changed();
    } catch (...) {
      sk_X509_pop_free(certs, X509_free);
      CertCloseStore(store, 0);
      throw;
    }
    sk_X509_pop_free(certs, X509_free);
    return store;
  });
}
