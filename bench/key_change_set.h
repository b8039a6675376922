// A CA that changed its key many times, made with libcrypto and the GOST
// engine (examples/mini_ca.h) in the benchmark's own folder: kKeys
// certificates of one CA name, each with its own GOST R 34.10-2001 key
// (ca/caNN.cer, the current key's last), a CRL of each key (crl/crlNN.crl;
// the current key's lists kRevoked serials, the older keys' a few), and a
// user issued by the current key (user.pem; user.key in PEM, keys/user.key
// in the Message-PRO key file form: PUBLIC KEY then PRIVATE KEY) with a
// detached CMS signature of Data() (Signature(), the user's certificate
// included). None of the CRLs lists the user: every engine answers 0.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mini_ca.h"

namespace cxbench {

class TKeyChangeSet {
 public:
  static constexpr int kKeys = 50;
  static constexpr int kRevoked = 100000;

  // Makes the set in aDir; Error() is empty when it was made.
  explicit TKeyChangeSet(const std::filesystem::path& aDir) : FDir(aDir) { FError = Make(); }
  const std::string& Error() const { return FError; }
  const std::filesystem::path& Dir() const { return FDir; }
  const std::vector<uint8_t>& Data() const { return FData; }
  const std::vector<uint8_t>& Signature() const { return FSignature; }

 private:
  std::string Make() {
    namespace fs = std::filesystem;
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE* gost = ENGINE_by_id("gost");
    if (!gost || !ENGINE_init(gost)) {
      ENGINE_free(gost);
      return "the GOST engine is not available";
    }
    ENGINE_register_pkey_asn1_meths(gost);
    ENGINE_register_pkey_meths(gost);
    ENGINE_register_digests(gost);
    FMd = ENGINE_get_digest(gost, NID_id_GostR3411_94);
    std::string error = FMd ? MakeFiles() : "no GOST R 34.11-94";
    ENGINE_finish(gost);
    ENGINE_free(gost);
    ERR_clear_error();
    return error;
  }

  std::string MakeFiles() {
    namespace fs = std::filesystem;
    for (const char* d : {"ca", "crl", "keys", "certs"}) fs::create_directories(FDir / d);
    FData.resize(1024);
    for (size_t i = 0; i < FData.size(); ++i) FData[i] = uint8_t(i * 7 + 3);
    std::unique_ptr<cxdemo::TMiniCa> current;
    for (int k = 1; k <= kKeys; ++k) {
      auto ca = std::make_unique<cxdemo::TMiniCa>("Key Change CA", NewKey(), FMd);
      const bool last = k == kKeys;
      char name[32];
      std::snprintf(name, sizeof name, "ca%02d.cer", k);
      bool ok = ca->Ok() && WritePem(FDir / "ca" / name, ca->Certificate());
      std::snprintf(name, sizeof name, "crl%02d.crl", k);
      const std::string crl = ok ? ca->Crl(0x100000, last ? kRevoked : 3, 30) : "";
      ok = !crl.empty() && std::ofstream(FDir / "crl" / name, std::ios::binary).write(crl.data(), std::streamsize(crl.size()));
      if (!ok) return "a CA certificate or CRL not made";
      if (last) current = std::move(ca);
    }
    EVP_PKEY* userKey = NewKey();
    X509* user = userKey ? current->Issue(Request(userKey), 0x77, 30) : nullptr;
    const bool ok = user && WritePem(FDir / "user.pem", user) && WriteKeyFiles(userKey) && Sign(user, userKey);
    X509_free(user);
    EVP_PKEY_free(userKey);
    return ok ? "" : "the user's key, certificate or signature not made";
  }

  static EVP_PKEY* NewKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx, &key) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
  }

  // The user's certificate request (PEM) for TMiniCa::Issue.
  std::string Request(EVP_PKEY* aKey) const {
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_NAME_new();
    BIO* out = BIO_new(BIO_s_mem());
    std::string pem;
    if (req && name && out &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Key Change User"),
                                   -1, -1, 0) == 1 &&
        X509_REQ_set_subject_name(req, name) == 1 && X509_REQ_set_pubkey(req, aKey) == 1 &&
        X509_REQ_sign(req, aKey, FMd) > 0 && PEM_write_bio_X509_REQ(out, req) == 1) {
      char* p = nullptr;
      const long n = BIO_get_mem_data(out, &p);
      pem.assign(p, size_t(n));
    }
    BIO_free(out);
    X509_NAME_free(name);
    X509_REQ_free(req);
    return pem;
  }

  static bool WritePem(const std::filesystem::path& aOut, X509* aCert) {
    FILE* f = fopen(aOut.c_str(), "w");
    const bool ok = f && PEM_write_X509(f, aCert) == 1;
    return f && fclose(f) == 0 && ok;
  }

  bool WriteKeyFiles(EVP_PKEY* aKey) {
    FILE* pem = fopen((FDir / "user.key").c_str(), "w");
    bool ok = pem && PEM_write_PKCS8PrivateKey(pem, aKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = pem && fclose(pem) == 0 && ok;
    FILE* pse = fopen((FDir / "keys" / "user.key").c_str(), "w");
    ok = ok && pse && PEM_write_PUBKEY(pse, aKey) == 1 &&
         PEM_write_PKCS8PrivateKey(pse, aKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return pse && fclose(pse) == 0 && ok;
  }

  bool Sign(X509* aUser, EVP_PKEY* aKey) {
    BIO* in = BIO_new_mem_buf(FData.data(), int(FData.size()));
    CMS_ContentInfo* cms = in ? CMS_sign(aUser, aKey, nullptr, in, CMS_BINARY | CMS_DETACHED) : nullptr;
    unsigned char* der = nullptr;
    const int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    if (n > 0) FSignature.assign(der, der + n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return n > 0;
  }

  std::filesystem::path FDir;
  std::string FError;
  const EVP_MD* FMd = nullptr;
  std::vector<uint8_t> FData, FSignature;
};

}  // namespace cxbench
