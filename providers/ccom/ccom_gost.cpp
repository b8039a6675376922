// GOST R 34.10-2001 signatures and key agreement, GOST 28147-89 encryption
// and MAC, over OpenSSL's GOST engine, which the library loads and
// registers itself (no configuration file needed).
// This unit uses OpenSSL: the library's own RAND_bytes stays undeclared here.
#define CCOM_API_NO_PROTOTYPES
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "GostEngine.h"
#include "GostHash.h"
#include "ccom_core.h"
#include "ccom_error.h"

namespace ccom {

namespace {

constexpr const char* kCipherParamSet = "id-Gost28147-89-CryptoPro-A-ParamSet";
// The engine's control that sets a GOST MAC key of 32 bytes.
constexpr int kMdCtrlSetKey = EVP_MD_CTRL_ALG_CTRL + 4;

// SubjectPublicKeyInfo of a GOST R 34.10-2001 key with the CryptoPro-A
// curve and the GOST R 34.11-94 CryptoPro hash, up to the 64 key bytes.
constexpr unsigned char kSpkiPrefix[] = {
    0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30,
    0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01, 0x06, 0x07, 0x2a,
    0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
// PrivateKeyInfo of such a key, up to the 32 scalar bytes (little-endian).
constexpr unsigned char kPkcs8Prefix[] = {
    0x30, 0x43, 0x02, 0x01, 0x00, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
    0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01,
    0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x04, 0x20};
static_assert(sizeof kSpkiPrefix == 37 && sizeof kPkcs8Prefix == 37);

std::mutex gProviderMutex;
// Whether this library has taken the GOST engine (until it is closed).
std::atomic<bool> gEngineTaken{false};
// The curve of the keys (CryptoPro-A) as the engine builds it, taken from a
// key it made; signing keys are put together on it (see SigningPkey).
EC_GROUP* gCurve = nullptr;

// Keeps the caller's OpenSSL error queue as it was: whatever the engine
// leaves there during one call is dropped.
struct OsslErrorScope {
  OsslErrorScope() { ERR_set_mark(); }
  ~OsslErrorScope() { ERR_pop_to_mark(); }
};

// The cipher parameters are set on every cipher context (the engine's own
// default for CFB is another S-box); the engine's process-wide default is
// left alone, since the host may use the engine too.
ENGINE* Engine() {
  ENGINE* e = cx::GostEngine();
  if (!e) Fail(kInternal);
  gEngineTaken.store(true);
  return e;
}

// Owners of OpenSSL objects, each released by its own free function.
template <auto Free>
using OsslFree = cx::TOsslFree<Free>;
using Pkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;

const EVP_MD* Gost94() {
  const EVP_MD* md = ENGINE_get_digest(Engine(), NID_id_GostR3411_94);
  Require(md != nullptr, kInternal);
  return md;
}

Pkey NewKeyPair() {
  PkeyCtx kc(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, Engine()));
  Require(kc != nullptr, kInternal);
  EVP_PKEY* raw = nullptr;
  Require(EVP_PKEY_keygen_init(kc.get()) > 0 &&
              EVP_PKEY_CTX_ctrl_str(kc.get(), "paramset", "A") > 0 &&
              EVP_PKEY_keygen(kc.get(), &raw) > 0,
          kInternal);
  return Pkey(raw);
}

// A key for signing from its scalar, put together on the engine's curve.
// Decoding a private key through OpenSSL 3's decoders costs several times
// the signature itself, and every signature starts from the scalar, so the
// decoders are used once per process (for the curve) instead of once per
// signature. Signing needs no public point.
Pkey SigningPkey(const Scalar& s) {
  const EC_GROUP* curve = nullptr;
  {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    curve = gCurve;
  }
  if (!curve) {
    Pkey made = NewKeyPair();
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(made.get()));
    Require(ec != nullptr && EC_KEY_get0_group(ec) != nullptr, kInternal);
    EC_GROUP* copy = EC_GROUP_dup(EC_KEY_get0_group(ec));
    Require(copy != nullptr, kInternal);
    std::lock_guard<std::mutex> lock(gProviderMutex);
    if (gCurve)
      EC_GROUP_free(copy);
    else
      gCurve = copy;
    curve = gCurve;
  }
  std::unique_ptr<EC_KEY, OsslFree<EC_KEY_free>> ec(EC_KEY_new());
  std::unique_ptr<BIGNUM, OsslFree<BN_clear_free>> d(BN_bin2bn(s.d, sizeof s.d, nullptr));
  Require(ec && d && EC_KEY_set_group(ec.get(), curve) == 1 &&
              EC_KEY_set_private_key(ec.get(), d.get()) == 1,
          kInternal);
  Pkey key(EVP_PKEY_new());
  Require(key && EVP_PKEY_assign(key.get(), NID_id_GostR3410_2001, ec.get()) == 1, kInternal);
  ec.release();  // now owned by the key
  return key;
}

Pkey PkeyOfScalar(const Scalar& s) {
  unsigned char der[sizeof kPkcs8Prefix + 32];
  std::memcpy(der, kPkcs8Prefix, sizeof kPkcs8Prefix);
  for (int i = 0; i < 32; ++i) der[sizeof kPkcs8Prefix + i] = s.d[31 - i];
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, sizeof der);
  WipeSecret(der, sizeof der);
  Require(p8 != nullptr, kInternal);
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  Require(key != nullptr, kKeyMismatch);
  return Pkey(key);
}

void ScalarOfPkey(EVP_PKEY* key, Scalar& s) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  Require(p8 != nullptr, kInternal);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  bool ok = n == int(sizeof kPkcs8Prefix + 32) && std::memcmp(der, kPkcs8Prefix, sizeof kPkcs8Prefix) == 0;
  if (ok)
    for (int i = 0; i < 32; ++i) s.d[i] = der[sizeof kPkcs8Prefix + 31 - i];
  if (der) OPENSSL_clear_free(der, n > 0 ? size_t(n) : 0);
  Require(ok, kInternal);
}

void PublicOfPkey(EVP_PKEY* key, unsigned char pub65[65]) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  bool ok = n == int(sizeof kSpkiPrefix + 64) && std::memcmp(der, kSpkiPrefix, sizeof kSpkiPrefix) == 0;
  if (ok) {
    pub65[0] = 0x04;
    std::memcpy(pub65 + 1, der + sizeof kSpkiPrefix, 64);
  }
  OPENSSL_free(der);
  Require(ok, kInternal);
}

Pkey PkeyOfPublic(const unsigned char* pub65) {
  Require(pub65 != nullptr, kBadArgument);
  Require(pub65[0] == 0x04, kPublicKey);
  unsigned char der[sizeof kSpkiPrefix + 64];
  std::memcpy(der, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(der + sizeof kSpkiPrefix, pub65 + 1, 64);
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, sizeof der);
  Require(key != nullptr, kPublicKey);
  return Pkey(key);
}

// Public keys decoded for verification, by their 64 key bytes: a verifier
// checks the signatures of a few correspondents again and again, and
// decoding a key costs about as much as the check itself. Bounded; a full
// cache starts again. Freed before the engine is (ProviderClose).
constexpr std::size_t kVerifyKeysMax = 256;
std::mutex gVerifyKeysMutex;
using TVerifyKeys = std::map<std::array<unsigned char, 64>, EVP_PKEY*>;
// On the heap and never destroyed among the static objects: a process that
// ends without closing the library keeps its cached keys reachable to the
// end (freeing them then could come after OpenSSL's own exit handler).
// Closing the library frees the keys and the map.
TVerifyKeys* gVerifyKeys = nullptr;
// Keys cached when OpenSSL had already ended: kept, never used again.
TVerifyKeys* gForgottenKeys = nullptr;

void FreeKeys(TVerifyKeys& aKeys) noexcept {
  for (auto& entry : aKeys) EVP_PKEY_free(entry.second);
  aKeys.clear();
}

void DropVerifyKeys(bool free) noexcept {
  std::lock_guard<std::mutex> lock(gVerifyKeysMutex);
  if (!gVerifyKeys) return;
  if (free) {
    FreeKeys(*gVerifyKeys);
    delete gVerifyKeys;
  } else if (!gForgottenKeys) {
    gForgottenKeys = gVerifyKeys;
  } else {
    gForgottenKeys->merge(*gVerifyKeys);
    delete gVerifyKeys;
  }
  gVerifyKeys = nullptr;
}

// A key for verification, shared with the cache (a reference of its own).
Pkey VerifyPkey(const unsigned char* pub65) {
  Require(pub65 != nullptr, kBadArgument);
  Require(pub65[0] == 0x04, kPublicKey);
  std::array<unsigned char, 64> id;
  std::memcpy(id.data(), pub65 + 1, 64);
  {
    std::lock_guard<std::mutex> lock(gVerifyKeysMutex);
    if (gVerifyKeys) {
      auto it = gVerifyKeys->find(id);
      if (it != gVerifyKeys->end() && EVP_PKEY_up_ref(it->second) == 1) return Pkey(it->second);
    }
  }
  Pkey key = PkeyOfPublic(pub65);
  std::lock_guard<std::mutex> lock(gVerifyKeysMutex);
  if (!gVerifyKeys) gVerifyKeys = new TVerifyKeys();
  if (gVerifyKeys->size() >= kVerifyKeysMax) FreeKeys(*gVerifyKeys);
  if (!gVerifyKeys->count(id) && EVP_PKEY_up_ref(key.get()) == 1) gVerifyKeys->emplace(id, key.get());
  return key;
}

// The GOST R 34.11-94 digest a signature covers. Non-empty messages are
// hashed with the system's own hash, which gives the engine's md_gost94
// value several times faster; for the empty message the engine's own value
// stays (it differs from the published one, and signatures made before
// were made over it).
void SignedDigest(cx::TGOSTHash& hash, std::uint64_t size, unsigned char out[32]) {
  if (size > 0) {
    hash.Final(out);
    return;
  }
  unsigned int n = 0;
  Require(EVP_Digest(nullptr, 0, out, &n, Gost94(), Engine()) > 0 && n == 32, kInternal);
}

void CheckAlg(int alg) { Require(alg == CCOM_ALG_GOST2001, kUnknownParams); }
void CheckHash(int hash, const void* sbox) {
  Require(hash == CCOM_HASH_GOST94 && sbox == nullptr, kUnknownParams);
}

const opaque_priv_key_t& OpaqueKey(const void* priv36) {
  Require(priv36 != nullptr, kBadArgument);
  return *static_cast<const opaque_priv_key_t*>(priv36);
}

void CheckOutput(const void* out, int* len, int size) {
  Require(out != nullptr && len != nullptr, kBadArgument);
  if (*len < size) {
    *len = size;
    Fail(kBadArgument);
  }
}

void CheckData(const void* data, int n) {
  Require(n >= 0 && (data != nullptr || n == 0), kBadArgument);
}

std::atomic<bool> gRandInited{false};

}  // namespace

void ProviderOpen() {
  OsslErrorScope scope;
  Engine();
}

void ProviderClose() noexcept {
  std::lock_guard<std::mutex> lock(gProviderMutex);
  if (!gEngineTaken.exchange(false)) return;
  // A host that ends without unloading its libraries closes after OpenSSL's
  // own exit handler has freed the engine: OpenSSL then refuses to start
  // again, and the keys and the engine reference are simply forgotten.
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    DropVerifyKeys(false);
    gCurve = nullptr;
    cx::ReleaseGostEngine();
    return;
  }
  OsslErrorScope scope;
  DropVerifyKeys(true);
  EC_GROUP_free(gCurve);
  gCurve = nullptr;
  cx::ReleaseGostEngine();
}

// ---- Random numbers ----

void RandomBytes(void* p, std::size_t size) {
  if (size == 0) return;
  Require(size <= 0x7fffffff, kBadArgument);
  Require(RAND_priv_bytes(static_cast<unsigned char*>(p), int(size)) == 1, kInternal);
}

void MixIntoRandom(const void* p, std::size_t size) noexcept { RAND_add(p, int(size), 0.0); }

bool RandInited() noexcept { return gRandInited.load(); }
void SetRandInited() noexcept { gRandInited.store(true); }

int RandBytesExport(void* buf, int n) {
  Require(RandInited(), kRandNotInited);
  CheckData(buf, n);
  RandomBytes(buf, size_t(n));
  return n;
}

// ---- Scalars ----

void NewScalar(Scalar& s) {
  OsslErrorScope scope;
  Pkey key = NewKeyPair();
  ScalarOfPkey(key.get(), s);
}

void PublicOfScalar(const Scalar& s, unsigned char pub65[65]) {
  OsslErrorScope scope;
  Pkey key = PkeyOfScalar(s);
  PublicOfPkey(key.get(), pub65);
}

// ---- GOST 28147-89 pieces ----

void MacGost89(const unsigned char key[32], const void* data, std::size_t size,
               unsigned char mac[4]) {
  OsslErrorScope scope;
  const EVP_MD* md = ENGINE_get_digest(Engine(), NID_id_Gost28147_89_MAC);
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  Require(md && ctx && EVP_DigestInit_ex(ctx.get(), md, Engine()) > 0 &&
              EVP_MD_CTX_ctrl(ctx.get(), kMdCtrlSetKey, 32, const_cast<unsigned char*>(key)) > 0 &&
              EVP_DigestUpdate(ctx.get(), data, size) > 0 &&
              EVP_DigestFinal_ex(ctx.get(), out, &outLen) > 0 && outLen == 4,
          kInternal);
  std::memcpy(mac, out, 4);
}

namespace {

CipherCtx NewCipher(int nid, bool encrypt, const unsigned char key[32], const unsigned char iv[8]) {
  const EVP_CIPHER* cipher = ENGINE_get_cipher(Engine(), nid);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Require(cipher && ctx, kInternal);
  Require(EVP_CipherInit_ex(ctx.get(), cipher, Engine(), nullptr, nullptr, encrypt) > 0 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_SBOX, 0,
                                  const_cast<char*>(kCipherParamSet)) > 0 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, encrypt) > 0,
          kInternal);
  return ctx;
}

void CipherRun(EVP_CIPHER_CTX* ctx, const void* in, void* out, std::size_t size) {
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  while (size > 0) {
    int chunk = size > (1u << 30) ? (1 << 30) : int(size);
    int outLen = 0;
    Require(EVP_CipherUpdate(ctx, dst, &outLen, src, chunk) > 0 && outLen == chunk, kInternal);
    src += chunk;
    dst += chunk;
    size -= size_t(chunk);
  }
}

}  // namespace

void CfbGost89(bool encrypt, const unsigned char key[32], const unsigned char iv[8],
               const void* in, void* out, std::size_t size) {
  OsslErrorScope scope;
  CipherCtx ctx = NewCipher(NID_id_Gost28147_89, encrypt, key, iv);
  CipherRun(ctx.get(), in, out, size);
}

void Sha256(const void* data, std::size_t size, unsigned char out[32]) {
  OsslErrorScope scope;
  unsigned int n = 0;
  Require(EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) > 0 && n == 32, kInternal);
}

// ---- GOST R 34.10-2001 entry points ----

void EcgostGenerateKey(PSE* pse, int alg, void* priv36, unsigned char* pub, int* len) {
  CheckAlg(alg);
  Require(pse != nullptr && priv36 != nullptr, kBadArgument);
  CheckOutput(pub, len, CCOM_PUBLIC_KEY_SIZE);
  Scalar s;
  NewScalar(s);
  unsigned char pubKey[65];
  PublicOfScalar(s, pubKey);
  opaque_priv_key_t wrapped;
  PseWrapKey(pse, s, wrapped);
  std::memcpy(priv36, &wrapped, sizeof wrapped);
  WipeSecret(&wrapped, sizeof wrapped);
  std::memcpy(pub, pubKey, 65);
  *len = CCOM_PUBLIC_KEY_SIZE;
}

void EcgostGeneratePublicKey(PSE* pse, int alg, const void* priv36, unsigned char* pub,
                             int* len) {
  CheckAlg(alg);
  Require(pse != nullptr, kBadArgument);
  const opaque_priv_key_t& key = OpaqueKey(priv36);
  CheckOutput(pub, len, CCOM_PUBLIC_KEY_SIZE);
  Scalar s;
  PseUnwrapKey(pse, key, s);
  unsigned char pubKey[65];
  PublicOfScalar(s, pubKey);
  std::memcpy(pub, pubKey, 65);
  *len = CCOM_PUBLIC_KEY_SIZE;
}

}  // namespace ccom

struct ccom_ecgost_sign_st {
  enum class Mode { kNone, kSign, kVerify } mode = Mode::kNone;
  cx::TGOSTHash hash;
  std::uint64_t size = 0;  // bytes hashed so far
  ccom::Pkey key;
  void Reset() {
    mode = Mode::kNone;
    hash.Init();
    size = 0;
    key.reset();
  }
};

struct ccom_ecgost_dh_st {
  ccom::Pkey key;  // the own key pair, nil until generated or given
};

struct ccom_goste_st {
  int mode = 0;  // 0 until initialised
  ccom::CipherCtx cipher;
  ccom::MdCtx mac;
  // The first bytes of a MAC are held back until more than one block has
  // come: the engine pads a message of one block with a zero block only
  // when that block reaches it together with the end, so a one-block
  // message given in parts would get another MAC.
  unsigned char head[8];
  std::size_t headLen = 0;
  bool headSent = false;

  // The MAC may cover a key: the held bytes are wiped.
  void ResetHead() {
    ccom::WipeSecret(head, sizeof head);
    headLen = 0;
    headSent = false;
  }
  ~ccom_goste_st() { ResetHead(); }
};

namespace ccom {

ECGOST_SIGN* EcgostSignNew() { return new ECGOST_SIGN; }
void EcgostSignFree(ECGOST_SIGN* s) noexcept {
  OsslErrorScope scope;
  delete s;
}

void EcgostSignInit(ECGOST_SIGN* s, PSE* pse, int alg, const void* priv36, int hash,
                    const void* sbox) {
  Require(s != nullptr && pse != nullptr, kBadArgument);
  s->Reset();
  CheckAlg(alg);
  CheckHash(hash, sbox);
  const opaque_priv_key_t& wrapped = OpaqueKey(priv36);
  OsslErrorScope scope;
  Scalar sc;
  PseUnwrapKey(pse, wrapped, sc);
  s->key = SigningPkey(sc);
  s->mode = ECGOST_SIGN::Mode::kSign;
}

void EcgostVerifyInit(ECGOST_SIGN* s, int alg, const unsigned char* pub65, int hash,
                      const void* sbox) {
  Require(s != nullptr, kBadArgument);
  s->Reset();
  CheckAlg(alg);
  CheckHash(hash, sbox);
  OsslErrorScope scope;
  s->key = VerifyPkey(pub65);
  s->mode = ECGOST_SIGN::Mode::kVerify;
}

void EcgostUpdate(ECGOST_SIGN* s, const void* data, int n) {
  Require(s != nullptr && s->mode != ECGOST_SIGN::Mode::kNone, kBadArgument);
  CheckData(data, n);
  if (n == 0) return;
  s->hash.Update(static_cast<const std::uint8_t*>(data), std::size_t(n));
  s->size += std::uint64_t(n);
}

void EcgostSignFinal(ECGOST_SIGN* s, unsigned char* sig, int* len) {
  Require(s != nullptr && s->mode == ECGOST_SIGN::Mode::kSign, kBadArgument);
  CheckOutput(sig, len, CCOM_SIGNATURE_SIZE);
  OsslErrorScope scope;
  unsigned char digest[32];
  unsigned char out[64];
  size_t outLen = sizeof out;
  bool ok = false;
  try {
    SignedDigest(s->hash, s->size, digest);
    PkeyCtx ctx(EVP_PKEY_CTX_new(s->key.get(), Engine()));
    ok = ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
         EVP_PKEY_sign(ctx.get(), out, &outLen, digest, sizeof digest) > 0 && outLen == 64;
  } catch (...) {
    s->Reset();
    throw;
  }
  s->Reset();
  Require(ok, kInternal);
  std::memcpy(sig, out, 64);
  *len = CCOM_SIGNATURE_SIZE;
}

void EcgostVerifyFinal(ECGOST_SIGN* s, const unsigned char* sig, int len) {
  Require(s != nullptr && s->mode == ECGOST_SIGN::Mode::kVerify, kBadArgument);
  Require(sig != nullptr || len == 0, kBadArgument);
  OsslErrorScope scope;
  bool ok = false;
  try {
    unsigned char digest[32];
    SignedDigest(s->hash, s->size, digest);
    PkeyCtx ctx(EVP_PKEY_CTX_new(s->key.get(), Engine()));
    ok = len == CCOM_SIGNATURE_SIZE && ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_verify(ctx.get(), sig, size_t(len), digest, sizeof digest) == 1;
  } catch (...) {
    s->Reset();
    throw;
  }
  s->Reset();
  Require(ok, kBadSignature);
}

ECGOST_DH* EcgostDhNew(int alg) {
  CheckAlg(alg);
  return new ECGOST_DH;
}

void EcgostDhFree(ECGOST_DH* dh) noexcept {
  OsslErrorScope scope;
  delete dh;
}

void EcgostDhGenerateKey(ECGOST_DH* dh, PSE* pse, const void* priv36, const unsigned char* pub65,
                         unsigned char* out, int* len) {
  Require(dh != nullptr, kBadArgument);
  CheckOutput(out, len, CCOM_PUBLIC_KEY_SIZE);
  OsslErrorScope scope;
  unsigned char pub[65];
  Pkey key;
  if (!pse && !priv36 && !pub65) {
    key = NewKeyPair();
    PublicOfPkey(key.get(), pub);
  } else {
    Require(pse && priv36 && pub65, kBadArgument);
    Scalar s;
    PseUnwrapKey(pse, OpaqueKey(priv36), s);
    key = PkeyOfScalar(s);
    PublicOfPkey(key.get(), pub);
    Require(std::memcmp(pub, pub65, 65) == 0, kKeyMismatch);
  }
  dh->key = std::move(key);
  std::memcpy(out, pub, 65);
  *len = CCOM_PUBLIC_KEY_SIZE;
}

void EcgostDhComputeKey(ECGOST_DH* dh, const unsigned char* peer65, unsigned char* key, int* len) {
  Require(dh != nullptr && dh->key != nullptr, kBadArgument);
  CheckOutput(key, len, CCOM_SHARED_KEY_SIZE);
  OsslErrorScope scope;
  Pkey peer = PkeyOfPublic(peer65);
  PkeyCtx ctx(EVP_PKEY_CTX_new(dh->key.get(), Engine()));
  unsigned char ukm[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  unsigned char z[32];
  size_t zLen = sizeof z;
  Require(ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
              EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
              EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, 8, ukm) > 0,
          kPublicKey);
  bool ok = EVP_PKEY_derive(ctx.get(), z, &zLen) > 0 && zLen == 32;
  if (ok) {
    std::memcpy(key, z, 32);
    *len = CCOM_SHARED_KEY_SIZE;
  }
  WipeSecret(z, sizeof z);
  Require(ok, kInternal);
}

// ---- GOST 28147-89 entry points ----

GOSTE_CTX* GosteNew() { return new GOSTE_CTX; }
void GosteFree(GOSTE_CTX* e) noexcept {
  OsslErrorScope scope;
  delete e;
}

void GosteInit(GOSTE_CTX* e, int mode, int enc, const unsigned char* key32,
               const unsigned char* iv8, int sbox) {
  Require(e != nullptr, kBadArgument);
  e->mode = 0;
  e->cipher.reset();
  e->mac.reset();
  e->ResetHead();
  Require(sbox == CCOM_SBOX_GOST89, kUnknownParams);
  Require(mode == CCOM_GOSTE_MODE_GAMMA || mode == CCOM_GOSTE_MODE_GAMMA_FB ||
              mode == CCOM_GOSTE_MODE_MAC,
          kUnknownMode);
  Require(key32 != nullptr, kBadArgument);
  OsslErrorScope scope;
  if (mode == CCOM_GOSTE_MODE_MAC) {
    const EVP_MD* md = ENGINE_get_digest(Engine(), NID_id_Gost28147_89_MAC);
    MdCtx ctx(EVP_MD_CTX_new());
    Require(md && ctx && EVP_DigestInit_ex(ctx.get(), md, Engine()) > 0 &&
                EVP_MD_CTX_ctrl(ctx.get(), kMdCtrlSetKey, 32, const_cast<unsigned char*>(key32)) > 0,
            kInternal);
    e->mac = std::move(ctx);
  } else {
    const unsigned char zero[8] = {};
    e->cipher = NewCipher(mode == CCOM_GOSTE_MODE_GAMMA ? NID_gost89_cnt : NID_id_Gost28147_89,
                          enc != 0, key32, iv8 ? iv8 : zero);
  }
  e->mode = mode;
}

int GosteUpdate(GOSTE_CTX* e, const void* in, void* out, int n) {
  Require(e != nullptr && e->mode != 0, kBadArgument);
  Require(e->mode != CCOM_GOSTE_MODE_MAC, kUnknownMode);
  CheckData(in, n);
  CheckData(out, n);
  OsslErrorScope scope;
  CipherRun(e->cipher.get(), in, out, size_t(n));
  return n;
}

int GosteMacUpdate(GOSTE_CTX* e, const void* data, int n) {
  Require(e != nullptr && e->mode != 0, kBadArgument);
  Require(e->mode == CCOM_GOSTE_MODE_MAC, kUnknownMode);
  CheckData(data, n);
  OsslErrorScope scope;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::size_t size = std::size_t(n);
  if (!e->headSent) {
    if (e->headLen + size <= sizeof e->head) {
      if (size > 0) std::memcpy(e->head + e->headLen, p, size);
      e->headLen += size;
      return n;
    }
    // More than one block: the held bytes and the new ones go on together.
    std::size_t take = sizeof e->head - e->headLen;
    unsigned char first[16];
    std::memcpy(first, e->head, e->headLen);
    std::memcpy(first + e->headLen, p, take);
    std::size_t firstLen = e->headLen + take;
    p += take;
    size -= take;
    // The engine meshes a block only when bytes follow it, so one more byte
    // joins the first block.
    first[firstLen++] = *p++;
    --size;
    bool ok = EVP_DigestUpdate(e->mac.get(), first, firstLen) > 0;
    WipeSecret(first, sizeof first);
    WipeSecret(e->head, sizeof e->head);
    Require(ok, kInternal);
    e->headSent = true;
  }
  if (size > 0) Require(EVP_DigestUpdate(e->mac.get(), p, size) > 0, kInternal);
  return n;
}

int GosteMacFinal(GOSTE_CTX* e, unsigned char* mac, int size) {
  Require(e != nullptr && e->mode != 0, kBadArgument);
  Require(e->mode == CCOM_GOSTE_MODE_MAC, kUnknownMode);
  Require(mac != nullptr && size >= CCOM_MAC_SIZE, kBadArgument);
  OsslErrorScope scope;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  bool ok = (e->headSent || e->headLen == 0 ||
             EVP_DigestUpdate(e->mac.get(), e->head, e->headLen) > 0) &&
            EVP_DigestFinal_ex(e->mac.get(), out, &outLen) > 0 && outLen == CCOM_MAC_SIZE;
  e->mode = 0;
  e->ResetHead();
  e->mac.reset();
  Require(ok, kInternal);
  std::memcpy(mac, out, CCOM_MAC_SIZE);
  return CCOM_MAC_SIZE;
}

}  // namespace ccom
