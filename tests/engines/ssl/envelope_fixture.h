// Users of the envelope tests over the certificates of store_certs.sh: 83
// and 0A1B hold each other's certificate (and those of the revoked 0C0D and
// the expired 0E0F) in one abonents folder, each with the users' key in a
// key folder of its own. The tests link libcrypto to open what the engine
// made with something the engine did not write.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ossl_h.h"
#include "store_fixture.h"

namespace ssltest {

// The folder of the envelope users, made once under StoreDir().
inline const std::string& EnvelopeDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const std::string s = StoreDir();
    if (s.empty()) return std::string();
    const std::string d = s + "/env";
    fs::create_directories(d + "/ab");
    fs::copy_file(s + "/ab/83.cer", d + "/ab/83.cer", fs::copy_options::overwrite_existing);
    for (const char* name : {"0A1B", "revoked", "expired"})
      fs::copy_file(s + "/" + name + ".cer", d + "/ab/" + name + ".cer",
                    fs::copy_options::overwrite_existing);
    // A certificate whose 480-byte serial makes a UID of 963 characters:
    // its recipient entry does not fit the room of one recipient.
    fs::copy_file(s + "/long.cer", d + "/ab/long.cer", fs::copy_options::overwrite_existing);
    const std::string key = UserKeyText();
    for (const char* user : {"83", "0A1B", "0E0F"}) {
      fs::create_directories(d + "/keys_" + user);
      std::ofstream(d + "/keys_" + user + "/user.key", std::ios::binary) << key;
    }
    return d;
  }();
  return dir;
}

// The UID of long.cer.
inline std::string LongUID() {
  return "7A" + std::string(508, 'A') + " \r\n" + std::string(450, 'A');
}

// The parameters of user 83, 0A1B or 0E0F (the expired one, a third party).
inline ossl::TOSSLParam EnvelopeUser(const std::string& aUID) {
  const std::string d = EnvelopeDir();
  const std::string s = StoreDir();
  ossl::TOSSLParam p;
  p.SKDir = U16(d + "/keys_" + aUID + "/");
  p.SelfCertFilename = U16(aUID == "83"     ? d + "/ab/83.cer"
                           : aUID == "0A1B" ? d + "/ab/0A1B.cer"
                                            : d + "/ab/expired.cer");
  p.AbonentsDirName = U16(d + "/ab/");
  p.CADirName = U16(s + "/ca/");
  p.CRLDirName = U16(s + "/crl/");
  p.SVMode = u"2";
  return p;
}

// The users' private key, read by libcrypto.
inline EVP_PKEY* UsersKey() {
  FILE* f = fopen((StoreDir() + "/key.pem").c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return k;
}

// The key block of an RSA block (PKCS#1 v1.5) under the users' key, opened
// by libcrypto; empty when it does not open.
inline std::vector<uint8_t> OpenKeyBlock(const uint8_t* aBlock, size_t aSize) {
  std::vector<uint8_t> out;
  EVP_PKEY* key = UsersKey();
  if (!key) return out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &n, aBlock, aSize) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, aBlock, aSize) == 1) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The key block of the first recipient entry of an envelope.
inline std::vector<uint8_t> FirstKeyBlock(const std::vector<uint8_t>& aEnv) {
  size_t z = 8;
  while (z < aEnv.size() && aEnv[z]) ++z;
  if (z + 5 > aEnv.size()) return {};
  const uint32_t l = LE32(aEnv.data() + z + 1);
  if (z + 5 + l > aEnv.size()) return {};
  return OpenKeyBlock(aEnv.data() + z + 5, l);
}

}  // namespace ssltest
