// A CA that changed its key many times, made with libcrypto and the GOST
// engine in the benchmark's own folder: kKeys certificates of one CA name,
// each with its own GOST R 34.10-2001 key (ca/caNN.cer), a CRL of each key
// (crl/crlNN.crl; the current key's lists kRevoked serials, the older
// keys' a few), and a user issued by the current key (user.pem, user.key
// in PEM, keys/user.key in the Message-PRO key file form: PUBLIC KEY then
// PRIVATE KEY) with a detached CMS signature of Data() made with it
// (signature.p7s, the user's certificate included). None of the CRLs lists
// the user: every engine answers 0 for the signature.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cxbench {

class TKeyChangeSet {
 public:
  static constexpr int kKeys = 50;
  static constexpr int kRevoked = 100000;

  // Makes the set in aDir (which exists); Error() is empty when it was made.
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
    const time_t now = time(nullptr);
    for (int k = 1; k <= kKeys; ++k) {
      EVP_PKEY* key = NewKey();
      if (!key) return "a GOST key not made";
      // Each key's certificate from the day of its change on, all still
      // valid (the older keys' CRLs still count for what they issued).
      X509* ca = MakeCert(key, key, nullptr, "Key Change CA", uint64_t(k), now - int64_t(kKeys - k + 1) * 86400, true);
      const bool last = k == kKeys;
      char name[32];
      std::snprintf(name, sizeof name, "ca%02d.cer", k);
      bool ok = ca && WritePem(FDir / "ca" / name, ca);
      std::snprintf(name, sizeof name, "crl%02d.crl", k);
      ok = ok && MakeCrl(ca, key, last ? kRevoked : 3, FDir / "crl" / name, now);
      if (!ok || !last) {
        X509_free(ca);
        EVP_PKEY_free(key);
        if (!ok) return "a CA certificate or CRL not made";
        continue;
      }
      FCurrent = ca;
      FCurrentKey = key;
    }
    EVP_PKEY* userKey = NewKey();
    X509* user = userKey ? MakeCert(userKey, FCurrentKey, FCurrent, "Key Change User", 0x77, now - 3600, false) : nullptr;
    bool ok = user && WritePem(FDir / "user.pem", user) && WriteKeyFiles(userKey) && Sign(user, userKey);
    X509_free(user);
    EVP_PKEY_free(userKey);
    X509_free(FCurrent);
    EVP_PKEY_free(FCurrentKey);
    FCurrent = nullptr;
    FCurrentKey = nullptr;
    return ok ? "" : "the user's key, certificate or signature not made";
  }

  EVP_PKEY* NewKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx, &key) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
  }

  bool AddExt(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    const bool ok = ext && X509_add_ext(aCert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  }

  // A certificate of aKey signed by aIssuerKey (aIssuer null: self-signed).
  X509* MakeCert(EVP_PKEY* aKey, EVP_PKEY* aIssuerKey, X509* aIssuer, const char* aCn, uint64_t aSerial,
                 int64_t aFrom, bool aCa) {
    X509* c = X509_new();
    X509_NAME* name = X509_NAME_new();
    bool ok = c && name && X509_set_version(c, 2) &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), aSerial) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(aCn), -1,
                                         -1, 0) &&
              X509_set_subject_name(c, name) &&
              X509_set_issuer_name(c, aIssuer ? X509_get_subject_name(aIssuer) : name) &&
              X509_time_adj_ex(X509_getm_notBefore(c), 0, long(aFrom - time(nullptr)), nullptr) &&
              X509_time_adj_ex(X509_getm_notAfter(c), 365, 0, nullptr) && X509_set_pubkey(c, aKey) == 1;
    X509* issuer = aIssuer ? aIssuer : c;
    ok = ok && AddExt(c, issuer, NID_subject_key_identifier, "hash") &&
         AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
    if (aCa)
      ok = ok && AddExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
      ok = ok && AddExt(c, issuer, NID_basic_constraints, "CA:FALSE") &&
           AddExt(c, issuer, NID_key_usage, "digitalSignature,keyEncipherment");
    ok = ok && X509_sign(c, aIssuerKey, FMd) > 0;
    X509_NAME_free(name);
    if (!ok) {
      X509_free(c);
      return nullptr;
    }
    return c;
  }

  // The key's CRL (number 1, current, with the key's identifier) listing
  // aCount serials, none of them the user's, in DER.
  bool MakeCrl(X509* aCa, EVP_PKEY* aKey, int aCount, const std::filesystem::path& aOut, time_t aNow) {
    X509_CRL* crl = X509_CRL_new();
    ASN1_TIME* last = ASN1_TIME_set(nullptr, aNow - 3600);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, aNow + 30 * 86400);
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    bool ok = crl && last && next && number && X509_CRL_set_version(crl, 1) &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(aCa)) && X509_CRL_set1_lastUpdate(crl, last) &&
              X509_CRL_set1_nextUpdate(crl, next) && ASN1_INTEGER_set(number, 1) &&
              X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0) == 1;
    for (int i = 0; ok && i < aCount; ++i) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      ok = r && serial && ASN1_INTEGER_set_uint64(serial, 0x100000 + uint64_t(i)) &&
           X509_REVOKED_set_serialNumber(r, serial) && X509_REVOKED_set_revocationDate(r, last) &&
           X509_CRL_add0_revoked(crl, r);
      ASN1_INTEGER_free(serial);
      if (!ok) X509_REVOKED_free(r);
    }
    if (ok) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, aCa, nullptr, nullptr, crl, 0);
      X509_EXTENSION* akid = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
      ok = akid && X509_CRL_add_ext(crl, akid, -1) == 1;
      X509_EXTENSION_free(akid);
    }
    ok = ok && X509_CRL_sort(crl) && X509_CRL_sign(crl, aKey, FMd) > 0;
    unsigned char* der = nullptr;
    const int n = ok ? i2d_X509_CRL(crl, &der) : 0;
    if (n > 0) std::ofstream(aOut, std::ios::binary).write(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    ASN1_INTEGER_free(number);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return n > 0 && std::filesystem::file_size(aOut) == uintmax_t(n);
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
  X509* FCurrent = nullptr;
  EVP_PKEY* FCurrentKey = nullptr;
  std::vector<uint8_t> FData, FSignature;
};

}  // namespace cxbench
