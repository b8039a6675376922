// GOST keys, signatures, digests and requests of the module over OpenSSL's
// GOST engine, GOST R 34.11-94 from the system's own hash, and the sealing
// of the token key and of private objects.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "DerHeader.h"
#include "GostEngine.h"
#include "GostHash.h"
#include "NoPassPhrase.h"
#include "Pbkdf2.h"
#include "gostp11_core.h"

namespace gostp11 {

namespace {

// Whatever OpenSSL leaves in the error queue during one call is dropped, so
// a host's own queue stays as it was.
struct TErrorScope {
  // The mark is set on construction and popped on destruction, also when a Require throws. Scopes
  // therefore nest: an inner scope drops only the entries pushed after its own mark.
  TErrorScope() { ERR_set_mark(); }
  ~TErrorScope() { ERR_pop_to_mark(); }
};

using TPkey = std::unique_ptr<EVP_PKEY, cx::TOsslFree<EVP_PKEY_free>>;
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, cx::TOsslFree<EVP_PKEY_CTX_free>>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, cx::TOsslFree<EVP_MD_CTX_free>>;
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cx::TOsslFree<EVP_CIPHER_CTX_free>>;
using TReq = std::unique_ptr<X509_REQ, cx::TOsslFree<X509_REQ_free>>;
using TName = std::unique_ptr<X509_NAME, cx::TOsslFree<X509_NAME_free>>;
using TObj = std::unique_ptr<ASN1_OBJECT, cx::TOsslFree<ASN1_OBJECT_free>>;
using TBio = std::unique_ptr<BIO, cx::TOsslFree<BIO_free>>;
using TX509 = std::unique_ptr<X509, cx::TOsslFree<X509_free>>;
using TStore = std::unique_ptr<X509_STORE, cx::TOsslFree<X509_STORE_free>>;
using TCms = std::unique_ptr<CMS_ContentInfo, cx::TOsslFree<CMS_ContentInfo_free>>;

// A missing engine becomes CKR_GENERAL_ERROR. PrivateKey, PublicKey, OpenProvider and the CMS
// functions call this only so they fail before any other OpenSSL work.
ENGINE* Engine() {
  ENGINE* e = cx::GostEngine();
  Require(e != nullptr, CKR_GENERAL_ERROR);
  return e;
}

// ---- DER pieces ----

// The DER encoding of an OpenSSL object by its i2d function.
template <class T, class F>
TBytes ToDer(T* object, F encode) {
  // Handed a null output pointer, the i2d function allocates the buffer itself. The bytes are
  // copied out and that buffer is freed; a length of zero or below throws CKR_GENERAL_ERROR.
  unsigned char* der = nullptr;
  int n = encode(object, &der);
  Require(n > 0, CKR_GENERAL_ERROR);
  TBytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

template <class B>
TBytes Der(std::uint8_t tag, const B& content) {
  return cx::DerTlv<TBytes>(tag, content);
}

// Plain concatenation in argument order. Together with Der it builds nested DER from the inside
// out.
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const TBytes kOid2001 = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13};
const TBytes kOid2012_256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
const TBytes kOid2012_512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};

// Gost2001 and Gost2012_256 are matched by name, and any other kind falls to the last table.
// AlgorithmNid below follows the same mapping and must stay in step with it.
const TBytes& AlgorithmOid(TKeyKind kind) {
  switch (kind) {
    case TKeyKind::Gost2001:
      return kOid2001;
    case TKeyKind::Gost2012_256:
      return kOid2012_256;
    default:
      return kOid2012_512;
  }
}

int AlgorithmNid(TKeyKind kind) {
  switch (kind) {
    case TKeyKind::Gost2001:
      return NID_id_GostR3410_2001;
    case TKeyKind::Gost2012_256:
      return NID_id_GostR3410_2012_256;
    default:
      return NID_id_GostR3410_2012_512;
  }
}

// The AlgorithmIdentifier of a key: its algorithm with the curve and hash
// parameters.
TBytes KeyAlgorithm(const TKeyParams& p) {
  // Curve and Hash are appended as they are, so they must already be complete DER encodings. An
  // empty Hash leaves a parameter SEQUENCE that holds the curve alone.
  return Der(0x30, Cat({AlgorithmOid(p.Kind), Der(0x30, Cat({p.Curve, p.Hash}))}));
}

// The dotted text of a DER OBJECT IDENTIFIER.
std::string OidText(const TBytes& der) {
  // The check on q rejects bytes after the OID. OBJ_obj2txt returns the full text length even when
  // it truncates, so a result that would fill the 128-byte buffer is refused rather than cut.
  const unsigned char* q = der.data();
  TObj obj(d2i_ASN1_OBJECT(nullptr, &q, long(der.size())));
  Require(obj != nullptr && q == der.data() + der.size(), CKR_ATTRIBUTE_VALUE_INVALID);
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  Require(n > 0 && n < int(sizeof text), CKR_ATTRIBUTE_VALUE_INVALID);
  return text;
}

// The key goes through PKCS#8 DER, the form the engine's decoder reads. That DER is a TSecret, so
// it is wiped when it goes. A value of the wrong size has already thrown CKR_KEY_HANDLE_INVALID in
// PrivateKeyInfo.
TPkey PrivateKey(const TKeyParams& p, const TSecret& value) {
  Engine();
  TSecret der = PrivateKeyInfo(p, value);
  const unsigned char* q = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, long(der.size()));
  Require(p8 != nullptr, CKR_GENERAL_ERROR);
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  Require(key != nullptr, CKR_KEY_HANDLE_INVALID);
  return TPkey(key);
}

// The value is wrapped as an OCTET STRING inside a BIT STRING, and the BIT STRING's first byte
// 0x00 counts its unused bits. A 64-byte value gives an OCTET STRING of 2+64=66 bytes and BIT
// STRING content of 67.
TPkey PublicKey(const TKeyParams& p, const TBytes& value) {
  Engine();
  Require(value.size() == PublicSize(p.Kind), CKR_KEY_HANDLE_INVALID);
  TBytes bits{0x00};
  TBytes octets = Der(0x04, value);
  bits.insert(bits.end(), octets.begin(), octets.end());
  TBytes der = Der(0x30, Cat({KeyAlgorithm(p), Der(0x03, bits)}));
  const unsigned char* q = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &q, long(der.size()));
  Require(key != nullptr, CKR_KEY_HANDLE_INVALID);
  return TPkey(key);
}

// The key value inside the SubjectPublicKeyInfo of a key.
TBytes PublicValue(EVP_PKEY* key, std::size_t size) {
  // This reverses PublicKey. The key is encoded as SubjectPublicKeyInfo and parsed back only to
  // reach the BIT STRING, whose OCTET STRING is unwrapped. A length other than size is treated as
  // an internal failure.
  TBytes spki = ToDer(key, i2d_PUBKEY);
  const unsigned char* q = spki.data();
  X509_PUBKEY* xp = d2i_X509_PUBKEY(nullptr, &q, long(spki.size()));
  Require(xp != nullptr, CKR_GENERAL_ERROR);
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, xp);
  ASN1_OCTET_STRING* os = bits ? d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLen) : nullptr;
  X509_PUBKEY_free(xp);
  Require(os != nullptr, CKR_GENERAL_ERROR);
  TBytes out(ASN1_STRING_get0_data(os), ASN1_STRING_get0_data(os) + ASN1_STRING_length(os));
  ASN1_OCTET_STRING_free(os);
  Require(out.size() == size, CKR_GENERAL_ERROR);
  return out;
}

// The private value (little-endian) of a key, as the engine writes it into
// PKCS#8: the raw bytes, or an OCTET STRING of them.
TSecret PrivateValue(EVP_PKEY* key, std::size_t size) {
  // Both layouts the engine may write are accepted. The second needs a one-byte DER length: size
  // 32 matches 0x04 0x20 followed by 32 bytes, size 64 matches 0x04 0x40 followed by 64.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  Require(p8 != nullptr, CKR_GENERAL_ERROR);
  const unsigned char* pk = nullptr;
  int pkLen = 0;
  PKCS8_pkey_get0(nullptr, &pk, &pkLen, nullptr, p8);
  TSecret out;
  if (pk && std::size_t(pkLen) == size) {
    out.assign(pk, pk + pkLen);
  } else if (pk && std::size_t(pkLen) == size + 2 && pk[0] == 0x04 && pk[1] == size) {
    out.assign(pk + 2, pk + pkLen);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  Require(out.size() == size, CKR_GENERAL_ERROR);
  return out;
}

// The request is signed with the hash that matches the key kind: 34.11-94 for 2001 keys, and the
// 2012 hash of the key's size otherwise. The engine must provide that digest.
const EVP_MD* RequestDigest(TKeyKind kind) {
  int nid = kind == TKeyKind::Gost2001       ? NID_id_GostR3411_94
            : kind == TKeyKind::Gost2012_256 ? NID_id_GostR3411_2012_256
                                             : NID_id_GostR3411_2012_512;
  const EVP_MD* md = ENGINE_get_digest(Engine(), nid);
  Require(md != nullptr, CKR_GENERAL_ERROR);
  return md;
}

// ---- Digests ----

class TGost94Digest final : public TDigest {
 public:
  void Update(const std::uint8_t* data, std::size_t size) override { FHash.Update(data, size); }
  // Re-initialising after Final lets the same object hash a new message; TEvpDigest::Final does
  // not do this.
  TBytes Final() override {
    TBytes out(32);
    FHash.Final(out.data());
    FHash.Init();
    return out;
  }
  std::size_t Size() const override { return 32; }

 private:
  cx::TGOSTHash FHash;
};

class TEvpDigest final : public TDigest {
 public:
  // e is null for SHA-1, which is OpenSSL's own, and the GOST engine for the 2012 hashes. A failed
  // init throws from the constructor, so a built object always has a working context.
  explicit TEvpDigest(const EVP_MD* md, ENGINE* e)
      : FCtx(EVP_MD_CTX_new()), FSize(EVP_MD_size(md)) {
    TErrorScope scope;
    Require(FCtx && EVP_DigestInit_ex(FCtx.get(), md, e) > 0, CKR_GENERAL_ERROR);
  }
  void Update(const std::uint8_t* data, std::size_t size) override {
    TErrorScope scope;
    // An empty update skips OpenSSL, so a null data pointer with size zero is accepted.
    Require(size == 0 || EVP_DigestUpdate(FCtx.get(), data, size) > 0, CKR_GENERAL_ERROR);
  }
  TBytes Final() override {
    TErrorScope scope;
    // The buffer is sized to the largest digest OpenSSL knows and then cut to the length it wrote.
    TBytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    Require(EVP_DigestFinal_ex(FCtx.get(), out.data(), &n) > 0, CKR_GENERAL_ERROR);
    out.resize(n);
    return out;
  }
  std::size_t Size() const override { return FSize; }

 private:
  TMdCtx FCtx;
  std::size_t FSize;
};

// ---- Sealing ----

constexpr int kPbkdf2Iterations = 100000;
// Each sealed blob is nonce, ciphertext, tag. Only a sealed token key adds the salt in front: a
// 32-byte token key seals to 16+12+32+16 = 76 bytes.
constexpr std::size_t kSaltSize = 16, kNonceSize = 12, kTagSize = 16;

// AES-256-GCM of plain under key with the associated text; nonce first,
// tag last.
template <class P>
TBytes Seal(const std::uint8_t* key, const P& plain, const std::string& aad) {
  // The nonce is drawn into the output's first bytes and used from there. The associated text is
  // authenticated but not stored, so Open needs the same text. GCM's final step writes no bytes,
  // so the tag goes right after the ciphertext.
  TErrorScope scope;
  TBytes out(kNonceSize + plain.size() + kTagSize);
  RandomBytes(out.data(), kNonceSize);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  Require(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) > 0 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                                reinterpret_cast<const unsigned char*>(aad.data()),
                                int(aad.size())) > 0 &&
              EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, plain.data(),
                                int(plain.size())) > 0 &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &m) > 0 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                                  out.data() + kNonceSize + plain.size()) > 0,
          CKR_GENERAL_ERROR);
  return out;
}

template <class P>
bool Open(const std::uint8_t* key, const TBytes& sealed, const std::string& aad, P& plain) {
  // A blob shorter than nonce plus tag fails without calling OpenSSL. A wrong key, wrong text or
  // changed byte shows only at DecryptFinal, after the tag is set. The result goes into a local
  // buffer and is swapped into plain only on success, so plain is untouched on failure.
  if (sealed.size() < kNonceSize + kTagSize) return false;
  TErrorScope scope;
  std::size_t size = sealed.size() - kNonceSize - kTagSize;
  P out(size);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  TBytes tag(sealed.end() - kTagSize, sealed.end());
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed.data()) > 0 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        int(aad.size())) > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + kNonceSize, int(size)) > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) > 0 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) > 0;
  if (ok) plain.swap(out);
  return ok;
}

// PBKDF2-HMAC-SHA256 turns the PIN and the 16-byte salt into the 32-byte AES-256 key. The same PIN
// and salt always give the same key, which is how OpenTokenKey finds it again.
void PinKey(const std::string& pin, const std::uint8_t* salt, std::uint8_t key[32]) {
  Require(cx::Pbkdf2HmacSha256(pin.data(), pin.size(), salt, kSaltSize, kPbkdf2Iterations, key, 32),
          CKR_GENERAL_ERROR);
}

// A read-only memory BIO over caller bytes.
TBio MemoryBio(const std::uint8_t* data, std::size_t size) {
  // The size check comes before the int cast. For empty input the BIO points at a static byte with
  // length 0, so OpenSSL never gets a null pointer.
  Require(size <= std::size_t(INT32_MAX), CKR_DATA_LEN_RANGE);
  static const std::uint8_t kNothing = 0;
  TBio bio(BIO_new_mem_buf(size ? data : &kNothing, int(size)));
  Require(bio != nullptr, CKR_HOST_MEMORY);
  return bio;
}

// Adds the certificates of one trusted file: every certificate of a PEM
// text, else the file as one DER certificate. Files that hold neither are
// passed over.
void AddTrusted(X509_STORE* store, const TBytes& file) {
  // PEM is tried first. Only when it yields no certificate at all is the whole file read as one
  // DER certificate. The store takes its own reference, so each certificate parsed here is freed.
  bool any = false;
  if (!file.empty()) {
    TBio bio = MemoryBio(file.data(), file.size());
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, cx::NoPassPhrase, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      any = true;
    }
  }
  if (any) return;
  const unsigned char* q = file.data();
  TX509 x(d2i_X509(nullptr, &q, long(file.size())));
  if (x) X509_STORE_add_cert(store, x.get());
}

}  // namespace

// ---- Key kinds ----

std::size_t PublicSize(TKeyKind kind) { return kind == TKeyKind::Gost2012_512 ? 128 : 64; }
// DigestSizeForSign also serves as the length of the private value, in PrivateKeyInfo and
// GenerateKeyPair.
std::size_t SignatureSize(TKeyKind kind) { return kind == TKeyKind::Gost2012_512 ? 128 : 64; }
std::size_t DigestSizeForSign(TKeyKind kind) { return kind == TKeyKind::Gost2012_512 ? 64 : 32; }

// The exact size is checked before der[7] to der[10] are read, so they are always in range.
// 512-bit keys take only the 11-byte TC26 form with der[9] 0x02; the other kinds take the 9-byte
// form, and Gost2012_256 alone also takes the 11-byte form with der[9] 0x01.
bool CurveKnown(TKeyKind kind, const TBytes& der) {
  // 1.2.643.2.2.35.1-3 (CryptoPro A, B, C), 1.2.643.2.2.36.0-1 (XchA, XchB),
  // 1.2.643.7.1.2.1.1.1-4 (TC26 256 A-D, 2012 keys only),
  // 1.2.643.7.1.2.1.2.1-3 (TC26 512 A-C).
  static const TBytes cp = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02};
  static const TBytes tc = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01};
  auto starts = [&](const TBytes& prefix, std::size_t size) {
    return der.size() == size && std::equal(prefix.begin(), prefix.end(), der.begin());
  };
  if (kind == TKeyKind::Gost2012_512)
    return starts(tc, 11) && der[9] == 0x02 && der[10] >= 1 && der[10] <= 3;
  if (starts(cp, 9) &&
      ((der[7] == 0x23 && der[8] >= 1 && der[8] <= 3) || (der[7] == 0x24 && der[8] <= 1)))
    return true;
  return kind == TKeyKind::Gost2012_256 && starts(tc, 11) && der[9] == 0x01 && der[10] >= 1 &&
         der[10] <= 4;
}

// The choice follows the kind with the same fallthrough as AlgorithmOid: any kind other than the
// two 256-bit ones gets the 512-bit parameters.
TBytes DefaultHashParams(TKeyKind kind) {
  switch (kind) {
    case TKeyKind::Gost2001:
      return TBytes GOSTP11_OID_GOSTR3411_94_DER;
    case TKeyKind::Gost2012_256:
      return TBytes GOSTP11_OID_GOSTR3411_12_256_DER;
    default:
      return TBytes GOSTP11_OID_GOSTR3411_12_512_DER;
  }
}

// The DER is written straight into a TSecret: version 0, the AlgorithmIdentifier, then the value
// as an OCTET STRING. total is computed first so the outer header is right and the reserve is
// exact. A 32-byte value becomes a 34-byte OCTET STRING.
TSecret PrivateKeyInfo(const TKeyParams& p, const TSecret& value) {
  Require(value.size() == DigestSizeForSign(p.Kind), CKR_KEY_HANDLE_INVALID);
  const TBytes head = Cat({TBytes{0x02, 0x01, 0x00}, KeyAlgorithm(p)});
  const std::size_t total = head.size() + cx::DerHeaderSize(value.size()) + value.size();
  TSecret der;
  der.reserve(cx::DerHeaderSize(total) + total);
  cx::AppendDerHeader(der, 0x30, total);
  der.insert(der.end(), head.begin(), head.end());
  cx::AppendDerHeader(der, 0x04, value.size());
  der.insert(der.end(), value.begin(), value.end());
  return der;
}

// Errors the engine leaves while loading are dropped by the scope; a missing engine still throws
// CKR_GENERAL_ERROR.
void OpenProvider() {
  TErrorScope scope;
  Engine();
}

// A zero size returns before OpenSSL, so a null p is accepted then. RAND_priv_bytes draws from
// OpenSSL's generator for private values.
void RandomBytes(void* p, std::size_t size) {
  if (size == 0) return;
  Require(RAND_priv_bytes(static_cast<unsigned char*>(p), int(size)) == 1, CKR_GENERAL_ERROR);
}

// The curve is checked against the kind before the engine is asked. It is then passed as dotted
// text through the "paramset" control. Both outputs are read back through DER, in the layouts
// PrivateKeyInfo and PublicKey take.
void GenerateKeyPair(const TKeyParams& params, TSecret& privateValue, TBytes& publicValue) {
  TErrorScope scope;
  Require(CurveKnown(params.Kind, params.Curve), CKR_ATTRIBUTE_VALUE_INVALID);
  TPkeyCtx ctx(EVP_PKEY_CTX_new_id(AlgorithmNid(params.Kind), Engine()));
  EVP_PKEY* raw = nullptr;
  const std::string curve = OidText(params.Curve);
  Require(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
              EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", curve.c_str()) > 0 &&
              EVP_PKEY_keygen(ctx.get(), &raw) > 0,
          CKR_GENERAL_ERROR);
  TPkey key(raw);
  privateValue = PrivateValue(key.get(), DigestSizeForSign(params.Kind));
  publicValue = PublicValue(key.get(), PublicSize(params.Kind));
}

// The engine computes the public point from the private value, and the result is read back as
// CKA_VALUE bytes.
TBytes PublicOfPrivate(const TKeyParams& params, const TSecret& privateValue) {
  TErrorScope scope;
  TPkey key = PrivateKey(params, privateValue);
  return PublicValue(key.get(), PublicSize(params.Kind));
}

// The engine signs the digest as given. Any signature length other than SignatureSize is treated
// as CKR_FUNCTION_FAILED.
TBytes SignDigest(const TKeyParams& params, const TSecret& privateValue, const TBytes& digest) {
  TErrorScope scope;
  TPkey key = PrivateKey(params, privateValue);
  TPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), Engine()));
  TBytes sig(SignatureSize(params.Kind));
  std::size_t n = sig.size();
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
              EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) > 0 &&
              n == sig.size(),
          CKR_FUNCTION_FAILED);
  return sig;
}

// A malformed public value throws CKR_KEY_HANDLE_INVALID from PublicKey, while a mismatch returns
// false. Only a result of exactly 1 counts, since EVP_PKEY_verify returns 0 for a mismatch and a
// negative value for an error.
bool VerifyDigest(const TKeyParams& params, const TBytes& publicValue, const TBytes& digest,
                  const TBytes& signature) {
  TErrorScope scope;
  TPkey key = PublicKey(params, publicValue);
  TPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), Engine()));
  Require(ctx && EVP_PKEY_verify_init(ctx.get()) > 0, CKR_GENERAL_ERROR);
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

TBytes CreateRequest(const TKeyParams& params, const TSecret& privateValue,
                     const std::vector<std::pair<std::string, std::string>>& subject,
                     const std::vector<std::pair<std::string, std::string>>& extensions) {
  TErrorScope scope;
  TPkey key = PrivateKey(params, privateValue);
  TReq req(X509_REQ_new());
  TName name(X509_NAME_new());
  // Version 0 is the only version PKCS#10 defines.
  Require(req && name && X509_REQ_set_version(req.get(), 0) == 1, CKR_HOST_MEMORY);
  for (const auto& [type, value] : subject) {
    // OBJ_txt2obj with 0 accepts both dotted OIDs and short or long names. The -1 below appends
    // each entry in the caller's order.
    TObj obj(OBJ_txt2obj(type.c_str(), 0));
    Require(obj != nullptr, CKR_ATTRIBUTE_VALUE_INVALID);
    Require(X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       int(value.size()), -1, 0) == 1,
            CKR_ATTRIBUTE_VALUE_INVALID);
  }
  Require(X509_REQ_set_subject_name(req.get(), name.get()) == 1 &&
              X509_REQ_set_pubkey(req.get(), key.get()) == 1,
          CKR_GENERAL_ERROR);
  // The first extension that fails to build stops the loop. It is freed there, and those already
  // pushed go with the stack, so nothing is left allocated when Require throws.
  if (!extensions.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    Require(exts != nullptr, CKR_HOST_MEMORY);
    bool ok = true;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
    for (const auto& [extName, extValue] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, extName.c_str(), extValue.c_str());
      if (!ext || !sk_X509_EXTENSION_push(exts, ext)) {
        X509_EXTENSION_free(ext);
        ok = false;
        break;
      }
    }
    ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    Require(ok, CKR_ATTRIBUTE_VALUE_INVALID);
  }
  // Signing comes after subject, key and extensions are set, because the signature covers all of
  // them.
  Require(X509_REQ_sign(req.get(), key.get(), RequestDigest(params.Kind)) > 0, CKR_FUNCTION_FAILED);
  return ToDer(req.get(), i2d_X509_REQ);
}

namespace {

// Bytes in a page of their own, locked in memory (as far as the process's
// limit allows) and kept out of core dumps; wiped before the page goes.
class TLockedBytes {
 public:
  // The mapping is rounded up to whole pages, and is at least one page even for empty input: with
  // 4096-byte pages, 32 bytes map 4096 and 4097 bytes map 8192. mlock can fail under the process's
  // limit, and FLocked records whether it worked so the destructor unlocks only what was locked.
  explicit TLockedBytes(const TSecret& bytes) : FSize(bytes.size()) {
    const long page = ::sysconf(_SC_PAGESIZE);
    FMapped = (FSize + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page);
    if (FMapped == 0) FMapped = std::size_t(page);
    void* p = ::mmap(nullptr, FMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Require(p != MAP_FAILED, CKR_HOST_MEMORY);
    FData = static_cast<std::uint8_t*>(p);
    FLocked = ::mlock(FData, FMapped) == 0;
    ::madvise(FData, FMapped, MADV_DONTDUMP);
    std::memcpy(FData, bytes.data(), FSize);
  }
  ~TLockedBytes() {
    // The whole mapping is zeroed, not only FSize bytes, before it is unlocked and unmapped.
    SecureZero(FData, FMapped);
    if (FLocked) ::munlock(FData, FMapped);
    ::munmap(FData, FMapped);
  }
  // A copy would share FData and unmap the same pages twice.
  TLockedBytes(const TLockedBytes&) = delete;
  TLockedBytes& operator=(const TLockedBytes&) = delete;
  const std::uint8_t* Data() const { return FData; }
  std::size_t Size() const { return FSize; }

 private:
  std::uint8_t* FData = nullptr;
  std::size_t FSize = 0, FMapped = 0;
  bool FLocked = false;
};

struct TX509CmsSigner final : TCmsSigner {
  // Value copies the caller's bytes into its own locked pages; the caller's TSecret stays with the
  // caller.
  TX509CmsSigner(const TSecret& value, TX509 cert) : Value(value), Cert(std::move(cert)) {}
  TLockedBytes Value;  // the private value, little-endian
  TX509 Cert;
};

// The key of one signature: the certificate's public key with the private
// value set, so the public point is not computed again from the private
// one (the pair was checked when the signer was made). It lives for the
// one call; OpenSSL clears the private value when the key is freed.
TPkey SigningKey(const TX509CmsSigner& signer) {
  // The certificate's EC_KEY is duplicated, so the shared certificate is never changed. The
  // private scalar is read little-endian into a secure-heap BIGNUM. EVP_PKEY_assign takes
  // ownership of ec only when it succeeds, which is why release comes after the check.
  EVP_PKEY* pub = X509_get0_pubkey(signer.Cert.get());
  Require(pub != nullptr, CKR_GENERAL_ERROR);
  const EC_KEY* pubEc = static_cast<const EC_KEY*>(EVP_PKEY_get0(pub));
  Require(pubEc != nullptr, CKR_GENERAL_ERROR);
  std::unique_ptr<EC_KEY, cx::TOsslFree<EC_KEY_free>> ec(EC_KEY_dup(pubEc));
  std::unique_ptr<BIGNUM, cx::TOsslFree<BN_clear_free>> d(BN_secure_new());
  Require(ec && d &&
              BN_lebin2bn(signer.Value.Data(), int(signer.Value.Size()), d.get()) != nullptr &&
              EC_KEY_set_private_key(ec.get(), d.get()) == 1,
          CKR_GENERAL_ERROR);
  TPkey key(EVP_PKEY_new());
  Require(key && EVP_PKEY_assign(key.get(), EVP_PKEY_base_id(pub), ec.get()) == 1,
          CKR_GENERAL_ERROR);
  ec.release();
  return key;
}

}  // namespace

std::shared_ptr<const TCmsSigner> MakeCmsSigner(const TKeyParams& params,
                                                const TSecret& privateValue,
                                                const TBytes& certificate) {
  TErrorScope scope;
  // The private value is decoded and matched against the certificate's key once, here; SignCms
  // relies on this check. Trailing bytes after the certificate make it invalid.
  TPkey key = PrivateKey(params, privateValue);
  const unsigned char* q = certificate.data();
  TX509 cert(d2i_X509(nullptr, &q, long(certificate.size())));
  Require(cert != nullptr && q == certificate.data() + certificate.size(),
          CKR_ATTRIBUTE_VALUE_INVALID);
  Require(X509_check_private_key(cert.get(), key.get()) == 1, CKR_KEY_HANDLE_INVALID);
  return std::make_shared<TX509CmsSigner>(privateValue, std::move(cert));
}

TBytes SignCms(const TCmsSigner& signer, const std::uint8_t* data, std::size_t size) {
  TErrorScope scope;
  Engine();
  // The cast expects a signer made by MakeCmsSigner. CMS_BINARY signs the bytes exactly as given,
  // and CMS_NOSMIMECAP leaves the S/MIME capabilities attribute out of the signed attributes.
  const auto& s = static_cast<const TX509CmsSigner&>(signer);
  TPkey key = SigningKey(s);
  TBio in = MemoryBio(data, size);
  TCms cms(CMS_sign(s.Cert.get(), key.get(), nullptr, in.get(),
                    CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  Require(cms != nullptr, CKR_FUNCTION_FAILED);
  return ToDer(cms.get(), i2d_CMS_ContentInfo);
}

namespace {

struct TX509TrustStore final : TTrustStore {
  TStore Store;
};

// The detached content, which CMS_verify must not copy (it leaks the copy
// of content it cannot digest).
cx::TBioChain ContentBio(const std::uint8_t* data, std::size_t size) {
  // Each verification needs a content BIO of its own, so VerifyCms builds a second one before its
  // second pass.
  cx::TBioChain chain = cx::DetachedContentBio(data, size);
  Require(chain != nullptr, CKR_HOST_MEMORY);
  return chain;
}

}  // namespace

// The engine is required before any file is read. An empty list gives an empty store, and no chain
// can be built against it.
std::shared_ptr<const TTrustStore> MakeTrustStore(const std::vector<TBytes>& files) {
  TErrorScope scope;
  Engine();
  auto trusted = std::make_shared<TX509TrustStore>();
  trusted->Store.reset(X509_STORE_new());
  Require(trusted->Store != nullptr, CKR_HOST_MEMORY);
  for (const TBytes& file : files) AddTrusted(trusted->Store.get(), file);
  return trusted;
}

CK_RV VerifyCms(const std::uint8_t* signature, std::size_t signatureSize, const std::uint8_t* data,
                std::size_t size, const TTrustStore& trusted) {
  TErrorScope scope;
  Engine();
  // Sizes above INT32_MAX are refused before the long cast.
  Require(signatureSize <= std::size_t(INT32_MAX), CKR_DATA_LEN_RANGE);
  X509_STORE* store = static_cast<const TX509TrustStore&>(trusted).Store.get();
  const unsigned char* q = signature;
  TCms cms(d2i_CMS_ContentInfo(nullptr, &q, long(signatureSize)));
  // Bytes after the CMS structure count as an invalid signature, like a structure that does not
  // decode.
  if (!cms || q != signature + signatureSize) return CKR_SIGNATURE_INVALID;
  // The signature and the signer's chain up to a trusted certificate in one
  // pass, the data hashed once.
  cx::TBioChain content = ContentBio(data, size);
  if (CMS_verify(cms.get(), nullptr, store, content.get(), nullptr, CMS_BINARY) == 1) return CKR_OK;
  // A failure says which of the two failed once the signature value is
  // checked alone: a wrong signature is reported as such whatever its
  // certificates.
  content = ContentBio(data, size);
  // CMS_NO_SIGNER_CERT_VERIFY skips the chain, so success here means the first pass failed only on
  // the chain. A valid signature from an untrusted signer therefore gives CKR_GENERAL_ERROR; one
  // changed data byte gives CKR_SIGNATURE_INVALID.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return CKR_SIGNATURE_INVALID;
  return CKR_GENERAL_ERROR;
}

std::unique_ptr<TDigest> TDigest::Make(CK_MECHANISM_TYPE mechanism) {
  // An unknown mechanism gives nullptr rather than a throw, so callers must check. The 2012
  // digests are taken from the engine and run in it, and SHA-1 is OpenSSL's own.
  switch (mechanism) {
    case CKM_GOSTR3411:
      return std::make_unique<TGost94Digest>();
    case CKM_SHA_1:
      return std::make_unique<TEvpDigest>(EVP_sha1(), nullptr);
    case CKM_GOSTR3411_12_256:
    case CKM_GOSTR3411_12_512: {
      int nid =
          mechanism == CKM_GOSTR3411_12_256 ? NID_id_GostR3411_2012_256 : NID_id_GostR3411_2012_512;
      const EVP_MD* md = ENGINE_get_digest(Engine(), nid);
      Require(md != nullptr, CKR_GENERAL_ERROR);
      return std::make_unique<TEvpDigest>(md, Engine());
    }
    default:
      return nullptr;
  }
}

// The salt comes first, then what Seal returns. The role text is part of the associated data, so a
// blob sealed for one role does not open under another, even with the same PIN.
TBytes SealTokenKey(const std::string& pin, const TSecret& tokenKey, const char* role) {
  TBytes out(kSaltSize);
  RandomBytes(out.data(), kSaltSize);
  TSecret key(32);
  PinKey(pin, out.data(), key.data());
  TBytes sealed = Seal(key.data(), tokenKey, std::string("gostp11 token key ") + role);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

bool OpenTokenKey(const std::string& pin, const TBytes& sealed, const char* role,
                  TSecret& tokenKey) {
  // A wrong PIN gives a different key, so Open's tag check fails and the function returns false,
  // just as for a short or altered blob. A result that is not 32 bytes is refused too. tokenKey
  // changes only on success.
  if (sealed.size() < kSaltSize) return false;
  TSecret key(32);
  PinKey(pin, sealed.data(), key.data());
  TBytes rest(sealed.begin() + kSaltSize, sealed.end());
  TSecret out;
  if (!Open(key.data(), rest, std::string("gostp11 token key ") + role, out) || out.size() != 32)
    return false;
  tokenKey.swap(out);
  return true;
}

TBytes EncryptObject(const TSecret& tokenKey, const TSecret& plain) {
  // Every object uses the same associated text. The fresh nonce in Seal makes two encryptions of
  // equal bytes differ.
  return Seal(tokenKey.data(), plain, "gostp11 object");
}

bool DecryptObject(const TSecret& tokenKey, const TBytes& sealed, TSecret& plain) {
  return Open(tokenKey.data(), sealed, "gostp11 object", plain);
}

}  // namespace gostp11
