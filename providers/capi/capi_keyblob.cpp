// Key blobs of the stand-in's own format: a BLOBHEADER (type, version 2,
// two reserved bytes, the key's algorithm) followed by
//   PUBLICKEYBLOB         the SubjectPublicKeyInfo (DER);
//   PRIVATEKEYBLOB        the PKCS#8 PrivateKeyInfo (DER), or, under an
//                         export key, the wrapped form below of it;
//   SYMMETRICWRAPKEYBLOB  the wrapped form of a secret key's material.
// The wrapped form: the PBKDF2 iteration count (4 bytes, least significant
// first), a 16-byte salt, then the bytes wrapped by AES-256 key wrap with
// padding (RFC 5649) under PBKDF2-HMAC-SHA256 of the wrapping key's
// material. A wrong wrapping key fails the wrap's integrity check.
// Material that may be guessable (a key derived from a password, or one
// given by a caller or imported) is stretched by 100,000 iterations; the
// 32 random bytes of a key generated here are not guessable, so that
// stretching them would add nothing but time to every use of the blob: a
// blob wrapped under such a key takes one iteration. An import takes the
// count the blob names.
#include "capi_prelude.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "Pbkdf2.h"
#include "SecureWipe.h"
#include "capi_core.h"

namespace capi {
namespace {

constexpr BYTE kBlobVersion = 2;
constexpr size_t kHeaderSize = 8;
constexpr size_t kSaltSize = 16;
constexpr uint32_t kIterations = 100000;
constexpr uint32_t kRandomKeyIterations = 1;
// Counts above this are refused on import, so that no blob makes an import
// run for seconds.
constexpr uint32_t kMaxIterations = 1000000;

void PutDword(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

uint32_t GetDword(const BYTE* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string Header(BYTE type, ALG_ID alg) {
  std::string out;
  out += char(type);
  out += char(kBlobVersion);
  out += std::string(2, '\0');
  PutDword(out, alg);
  return out;
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TOsslFree<EVP_CIPHER_CTX_free>>;

// AES-256 key wrap with padding, set up to wrap or unwrap under the key
// that PBKDF2-HMAC-SHA256 makes of the wrapping key's material and a salt.
TCipherCtx WrapCipher(const TSecretKey& wrap, const BYTE* salt, uint32_t iterations, bool encrypt) {
  unsigned char key[32];
  Require(cx::Pbkdf2HmacSha256(wrap.Material.data(), wrap.Material.size(), salt, kSaltSize, iterations, key,
                               sizeof key),
          NTE_FAIL);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr;
  if (ok) {
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
  }
  SecureZero(key, sizeof key);
  Require(ok, NTE_FAIL);
  return ctx;
}

std::string Wrap(const TSecretKey& wrap, const BYTE* data, size_t size) {
  TOsslErrorScope scope;
  BYTE salt[kSaltSize];
  Require(RAND_bytes(salt, sizeof salt) == 1, NTE_FAIL);
  const uint32_t iterations = wrap.Random ? kRandomKeyIterations : kIterations;
  TCipherCtx ctx = WrapCipher(wrap, salt, iterations, true);
  std::string out;
  PutDword(out, iterations);
  out.append(reinterpret_cast<const char*>(salt), sizeof salt);
  const size_t at = out.size();
  out.resize(at + size + 16);
  auto* dst = reinterpret_cast<unsigned char*>(&out[at]);
  int len = 0, fin = 0;
  Require(EVP_EncryptUpdate(ctx.get(), dst, &len, data, int(size)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) == 1,
          NTE_FAIL);
  out.resize(at + size_t(len) + size_t(fin));
  return out;
}

// The wrapped bytes back; NTE_BAD_DATA for a wrong wrapping key or a
// damaged blob.
std::vector<BYTE, TWipingAllocator<BYTE>> Unwrap(const TSecretKey& wrap, const BYTE* data, size_t size) {
  Require(size >= 4 + kSaltSize + 16 && (size - 4 - kSaltSize) % 8 == 0, NTE_BAD_DATA);
  const uint32_t iterations = GetDword(data);
  Require(iterations >= 1 && iterations <= kMaxIterations, NTE_BAD_DATA);
  TOsslErrorScope scope;
  TCipherCtx ctx = WrapCipher(wrap, data + 4, iterations, false);
  const BYTE* wrapped = data + 4 + kSaltSize;
  const size_t wrappedSize = size - 4 - kSaltSize;
  std::vector<BYTE, TWipingAllocator<BYTE>> out(wrappedSize + 16);
  int len = 0, fin = 0;
  Require(EVP_DecryptUpdate(ctx.get(), out.data(), &len, wrapped, int(wrappedSize)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1,
          NTE_BAD_DATA);
  out.resize(size_t(len) + size_t(fin));
  return out;
}

std::string Pkcs8Der(const TKeyPair& key) {
  TOsslErrorScope scope;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.Pkey);
  Require(info != nullptr, NTE_BAD_KEY);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  Require(len > 0, NTE_BAD_KEY);
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_clear_free(der, size_t(len));
  return out;
}

}  // namespace

TSecretKey::~TSecretKey() { SecureZero(Material.data(), Material.size()); }

std::shared_ptr<TSecretKey> NewSecretKey(ALG_ID alg, const BYTE* material, size_t size, bool exportable) {
  auto key = std::make_shared<TSecretKey>();
  key->Alg = alg;
  key->Exportable = exportable;
  if (material) {
    key->Material.assign(material, material + size);
  } else {
    key->Material.resize(32);
    Require(RAND_bytes(key->Material.data(), int(key->Material.size())) == 1, NTE_FAIL);
    key->Random = true;
  }
  return key;
}

std::string ExportKeyPairBlob(const TKeyPair& key, DWORD blobType, const TSecretKey* wrap) {
  InitCrypto();
  if (blobType == PUBLICKEYBLOB) {
    Require(wrap == nullptr, NTE_BAD_KEY);
    TOsslErrorScope scope;
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key.Pkey, &der);
    Require(len > 0, NTE_BAD_KEY);
    std::string out = Header(PUBLICKEYBLOB, KeyAlgId(key)) + std::string(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    return out;
  }
  Require(blobType == PRIVATEKEYBLOB, NTE_BAD_TYPE);
  // In the clear only a key made or imported as exportable leaves.
  Require(wrap != nullptr || key.Exportable, NTE_BAD_KEY_STATE);
  std::string der = Pkcs8Der(key);
  std::string body;
  try {
    body = wrap ? Wrap(*wrap, reinterpret_cast<const BYTE*>(der.data()), der.size()) : der;
  } catch (...) {
    SecureClear(der);
    throw;
  }
  SecureClear(der);
  std::string out = Header(PRIVATEKEYBLOB, KeyAlgId(key)) + body;
  SecureClear(body);
  return out;
}

std::string ExportSecretKeyBlob(const TSecretKey& key, DWORD blobType, const TSecretKey* wrap) {
  Require(blobType == SYMMETRICWRAPKEYBLOB, NTE_BAD_TYPE);
  Require(wrap != nullptr, NTE_BAD_KEY);
  Require(key.Exportable, NTE_BAD_KEY_STATE);
  return Header(SYMMETRICWRAPKEYBLOB, key.Alg) + Wrap(*wrap, key.Material.data(), key.Material.size());
}

TImportedKey ImportKeyBlob(const BYTE* blob, DWORD size, const TSecretKey* wrap, bool exportable) {
  Require(blob != nullptr && size > kHeaderSize, NTE_BAD_DATA);
  Require(blob[1] == kBlobVersion, NTE_BAD_VER);
  const BYTE type = blob[0];
  const ALG_ID alg = GetDword(blob + 4);
  const BYTE* body = blob + kHeaderSize;
  const size_t bodySize = size - kHeaderSize;
  InitCrypto();
  TImportedKey out;
  switch (type) {
    case PUBLICKEYBLOB: {
      Require(wrap == nullptr, NTE_BAD_KEY);
      TOsslErrorScope scope;
      const unsigned char* p = body;
      EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(bodySize));
      Require(pub != nullptr, NTE_BAD_DATA);
      out.Pair = std::make_unique<TKeyPair>();
      out.Pair->Pkey = pub;
      const std::optional<TFamily> family = KeyFamily(pub);
      Require(family.has_value(), NTE_BAD_ALGID);
      out.Pair->Family = *family;
      out.Pair->Spec = SpecOfKeyAlg(*family, alg);
      out.PublicOnly = true;
      return out;
    }
    case PRIVATEKEYBLOB: {
      std::string der;
      if (wrap) {
        const auto plain = Unwrap(*wrap, body, bodySize);
        der.assign(plain.begin(), plain.end());
      } else {
        der.assign(reinterpret_cast<const char*>(body), bodySize);
      }
      try {
        out.Pair = KeyPairFromPkcs8(der, AT_KEYEXCHANGE);
      } catch (...) {
        SecureClear(der);
        throw;
      }
      SecureClear(der);
      out.Pair->Spec = SpecOfKeyAlg(out.Pair->Family, alg);
      out.Pair->Exportable = exportable;
      return out;
    }
    case SYMMETRICWRAPKEYBLOB: {
      Require(wrap != nullptr, NTE_BAD_KEY);
      const auto material = Unwrap(*wrap, body, bodySize);
      out.Secret = NewSecretKey(alg, material.data(), material.size(), exportable);
      return out;
    }
    default:
      Fail(NTE_BAD_TYPE);
  }
}

}  // namespace capi
