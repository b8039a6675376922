// A small certificate authority made with libcrypto, for the example host
// and the benchmarks: a self-signed CA certificate (basicConstraints
// CA:TRUE) and the certificates it issues for the PKCS#10 requests the
// engines write (PEM, DER, or the base64 lines of the DER form without
// marker lines). Its key is RSA-2048 signing with SHA-256, or a key and
// digest the caller gives (a GOST key of OpenSSL's GOST engine).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cxdemo {

// The DER bytes of a certificate.
inline std::string Der(X509* aCert) {
  unsigned char* p = nullptr;
  const int n = aCert ? i2d_X509(aCert, &p) : 0;
  std::string out(n > 0 ? reinterpret_cast<const char*>(p) : "", size_t(n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

// The PEM text of a certificate.
inline std::string Pem(X509* aCert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && aCert && PEM_write_bio_X509(bio, aCert) == 1) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    out.assign(p, size_t(n));
  }
  BIO_free(bio);
  return out;
}

// Bytes of base64 text; line ends anywhere are skipped. Empty when the text
// is no base64.
inline std::vector<unsigned char> Base64Decode(const std::string& aText) {
  std::string body;
  for (char c : aText)
    if (c != '\r' && c != '\n') body += c;
  if (body.empty() || body.size() % 4 != 0) return {};
  std::vector<unsigned char> out(body.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                int(body.size()));
  if (n < 0) return {};
  size_t len = size_t(n);
  // EVP_DecodeBlock counts the padding characters as zero bytes.
  for (size_t i = body.size(); i > 0 && body[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// A PKCS#10 request as PEM, DER or base64 lines of its DER form; nullptr
// when it is none of them.
inline X509_REQ* ReadRequest(const std::string& aText) {
  BIO* bio = BIO_new_mem_buf(aText.data(), int(aText.size()));
  X509_REQ* req = bio ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (req) return req;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aText.data());
  if ((req = d2i_X509_REQ(nullptr, &p, long(aText.size())))) return req;
  const std::vector<unsigned char> der = Base64Decode(aText);
  p = der.data();
  return der.empty() ? nullptr : d2i_X509_REQ(nullptr, &p, long(der.size()));
}

class TMiniCa {
 public:
  // A new RSA-2048 CA key and its self-signed certificate, valid for ten
  // years.
  explicit TMiniCa(const char* aCommonName) : TMiniCa(aCommonName, EVP_RSA_gen(2048), EVP_sha256()) {}
  // A CA of the key (owned from here on; nullptr: no CA) that signs with
  // the digest.
  TMiniCa(const char* aCommonName, EVP_PKEY* aKey, const EVP_MD* aDigest) : Key(aKey), Md(aDigest) {
    Cert = X509_new();
    if (!Key || !Md || !Cert) {
      X509_free(Cert);
      Cert = nullptr;
      return;
    }
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(aCommonName), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    const bool ok = Fill(Cert, 1, name, Key, 3650) &&
                    AddExtension(Cert, Cert, NID_basic_constraints, "critical,CA:TRUE") &&
                    AddExtension(Cert, Cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                    AddExtension(Cert, Cert, NID_subject_key_identifier, "hash") &&
                    X509_sign(Cert, Key, Md) > 0;
    X509_NAME_free(name);
    if (!ok) {
      X509_free(Cert);
      Cert = nullptr;
    }
  }
  ~TMiniCa() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
  TMiniCa(const TMiniCa&) = delete;
  TMiniCa& operator=(const TMiniCa&) = delete;

  bool Ok() const { return Key && Md && Cert; }
  X509* Certificate() const { return Cert; }

  // A certificate for the subject and key of a request whose signature
  // holds, valid from a day ago for aDays days; nullptr otherwise. The
  // caller frees it.
  X509* Issue(const std::string& aRequest, long aSerial, int aDays) const {
    if (!Ok()) return nullptr;
    X509_REQ* req = ReadRequest(aRequest);
    EVP_PKEY* key = req ? X509_REQ_get_pubkey(req) : nullptr;
    X509* cert = nullptr;
    if (key && X509_REQ_verify(req, key) == 1) {
      cert = X509_new();
      const bool ok =
          cert && Fill(cert, aSerial, X509_REQ_get_subject_name(req), key, aDays) &&
          AddExtension(cert, Cert, NID_basic_constraints, "critical,CA:FALSE") &&
          AddExtension(cert, Cert, NID_key_usage,
                       "critical,digitalSignature,nonRepudiation,keyEncipherment") &&
          AddExtension(cert, Cert, NID_authority_key_identifier, "keyid") &&
          X509_sign(cert, Key, Md) > 0;
      if (!ok) {
        X509_free(cert);
        cert = nullptr;
      }
    }
    EVP_PKEY_free(key);
    X509_REQ_free(req);
    return cert;
  }

  // A version 2 CRL of this CA, issued a day ago and due in aDays days,
  // revoking aCount serials from aFirstSerial on, in DER; empty on failure.
  std::string Crl(long aFirstSerial, long aCount, int aDays) const {
    if (!Ok()) return {};
    X509_CRL* crl = X509_CRL_new();
    ASN1_TIME* when = X509_gmtime_adj(nullptr, -24L * 3600);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, long(aDays) * 24 * 3600);
    bool ok = crl && when && next && X509_CRL_set_version(crl, 1) == 1 &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(Cert)) == 1 &&
              X509_CRL_set1_lastUpdate(crl, when) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1;
    for (long i = 0; ok && i < aCount; ++i) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      ok = entry && serial && ASN1_INTEGER_set(serial, aFirstSerial + i) == 1 &&
           X509_REVOKED_set_serialNumber(entry, serial) == 1 &&
           X509_REVOKED_set_revocationDate(entry, when) == 1 && X509_CRL_add0_revoked(crl, entry) == 1;
      ASN1_INTEGER_free(serial);
      if (!ok) X509_REVOKED_free(entry);
    }
    ok = ok && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, Key, Md) > 0;
    std::string der;
    const int len = ok ? i2d_X509_CRL(crl, nullptr) : 0;
    if (len > 0) {
      der.resize(size_t(len));
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509_CRL(crl, &p);
    }
    ASN1_TIME_free(next);
    ASN1_TIME_free(when);
    X509_CRL_free(crl);
    return der;
  }

 private:
  // Version 3, serial, issuer (this CA, or the subject for the CA itself),
  // subject, key and validity.
  bool Fill(X509* aCert, long aSerial, X509_NAME* aSubject, EVP_PKEY* aKey, int aDays) const {
    return X509_set_version(aCert, 2) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(aCert), aSerial) == 1 &&
           X509_set_subject_name(aCert, aSubject) == 1 &&
           X509_set_issuer_name(aCert, aCert == Cert ? aSubject : X509_get_subject_name(Cert)) ==
               1 &&
           X509_gmtime_adj(X509_getm_notBefore(aCert), -24L * 3600) &&
           X509_gmtime_adj(X509_getm_notAfter(aCert), long(aDays) * 24 * 3600) &&
           X509_set_pubkey(aCert, aKey) == 1;
  }
  static bool AddExtension(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    const bool ok = ext && X509_add_ext(aCert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  }

  EVP_PKEY* Key = nullptr;
  const EVP_MD* Md = nullptr;
  X509* Cert = nullptr;
};

}  // namespace cxdemo
