#define OPENSSL_SUPPRESS_DEPRECATED
#include "ccom_gost_oracle.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ccomtest {
namespace {
// SubjectPublicKeyInfo of a parameter set A key up to its 64 key bytes.
const unsigned char kSpkiPrefix[] = {
    0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30,
    0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01, 0x06, 0x07, 0x2a,
    0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
}  // namespace

struct GostOracle::State {
  ENGINE* engine = nullptr;
  const EVP_MD* md = nullptr;
  EVP_PKEY* key = nullptr;
};

GostOracle::GostOracle() : state_(new State) {
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
  State& s = *state_;
  s.engine = ENGINE_by_id("gost");
  if (!s.engine) return;
  if (!ENGINE_init(s.engine)) {
    ENGINE_free(s.engine);
    s.engine = nullptr;
    return;
  }
  s.md = ENGINE_get_digest(s.engine, NID_id_GostR3411_94);
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, s.engine);
  if (kc && EVP_PKEY_keygen_init(kc) > 0 && EVP_PKEY_CTX_ctrl_str(kc, "paramset", "A") > 0)
    EVP_PKEY_keygen(kc, &s.key);
  EVP_PKEY_CTX_free(kc);
}

GostOracle::~GostOracle() {
  EVP_PKEY_free(state_->key);
  if (state_->engine) {
    ENGINE_finish(state_->engine);
    ENGINE_free(state_->engine);
  }
}

bool GostOracle::Ready() const { return state_->md && state_->key; }

GostOracle::Bytes GostOracle::OwnPublic() const {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(state_->key, &der);
  Bytes pub;
  if (n == int(sizeof kSpkiPrefix) + 64) {
    pub.push_back(0x04);
    pub.insert(pub.end(), der + n - 64, der + n);
  }
  OPENSSL_free(der);
  return pub;
}

GostOracle::Bytes GostOracle::Sign(const Bytes& data) const {
  Bytes sig(64);
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(ctx, nullptr, state_->md, state_->engine, state_->key) > 0 &&
            EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) > 0 && len == 64;
  EVP_MD_CTX_free(ctx);
  return ok ? sig : Bytes();
}

bool GostOracle::Verify(const Bytes& pub65, const Bytes& data, const Bytes& sig) const {
  if (pub65.size() != 65) return false;
  Bytes der(kSpkiPrefix, kSpkiPrefix + sizeof kSpkiPrefix);
  der.insert(der.end(), pub65.begin() + 1, pub65.end());
  const unsigned char* p = der.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pub && EVP_DigestVerifyInit(ctx, nullptr, state_->md, state_->engine, pub) > 0 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

}  // namespace ccomtest
