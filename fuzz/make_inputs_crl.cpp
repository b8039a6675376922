// CRLs of the fixture CA for the CRL targets' seeds, signed with libcrypto
// and the GOST engine.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "GostEngine.h"
#include "MakeInputs.h"

namespace inputs {

// Builds a version-2 CRL issued by the fixture CA, revoking serial 0x0999 and, when asked, the
// user's 0x1A2B, optionally with one critical extension, signed with the engine's GOST R 34.11-94
// digest, and returns its DER; any failed step leaves n at 0 and fails the Check.
Bytes GostCrl(bool aRevokeUser, const Bytes& aCriticalExtension) {
  ENGINE* engine = cx::GostEngine();
  Check(engine != nullptr, "the GOST engine");
  const Bytes caDer = ReadBytes(kSource + "/fixtures/gost/ca.cer");
  const unsigned char* p = caDer.data();
  X509* ca = d2i_X509(nullptr, &p, long(caDer.size()));
  BIO* keyFile = BIO_new_file((kSource + "/fixtures/gost/ca.key").c_str(), "r");
  EVP_PKEY* key = keyFile ? PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyFile);
  Check(ca != nullptr && key != nullptr, "the fixture CA and its key");
  X509_CRL* crl = X509_CRL_new();
  const time_t now = std::time(nullptr);
  // lastUpdate is one day back and nextUpdate 36500 days ahead, so the CRL stays current.
  ASN1_TIME* last = ASN1_TIME_adj(nullptr, now, -1, 0);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, now, 36500, 0);
  bool ok = crl && last && next && X509_CRL_set_version(crl, 1) == 1 &&
            X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) == 1 && X509_CRL_set1_lastUpdate(crl, last) == 1 &&
            X509_CRL_set1_nextUpdate(crl, next) == 1;
  // A zero serial is skipped, so the second entry exists only with aRevokeUser.
  for (const long serial : {0x0999L, aRevokeUser ? 0x1A2BL : 0L}) {
    if (!ok || serial == 0) continue;
    X509_REVOKED* revoked = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    // add0 takes the entry only on success, hence the free on failure; the serial integer is
    // copied into the entry, so it is freed either way.
    ok = revoked && number && ASN1_INTEGER_set(number, serial) == 1 &&
         X509_REVOKED_set_serialNumber(revoked, number) == 1 && X509_REVOKED_set_revocationDate(revoked, last) == 1 &&
         X509_CRL_add0_revoked(crl, revoked) == 1;
    ASN1_INTEGER_free(number);
    if (!ok) X509_REVOKED_free(revoked);
  }
  // A critical CRL extension, given as the DER of its value (an
  // issuingDistributionPoint, say), under its object identifier's text.
  if (ok && !aCriticalExtension.empty()) {
    const unsigned char* at = aCriticalExtension.data();
    ASN1_OBJECT* oid = nullptr;
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The input starts with the OID's tag and one-byte length, e.g. 06 03 55 1D 1C gives oidSize
    // 3, an OID element of 5 bytes, and d2i moves at past it to the value.
    const long oidSize = at[1];
    oid = d2i_ASN1_OBJECT(nullptr, &at, 2 + oidSize);
    X509_EXTENSION* extension = nullptr;
    ok = oid && value &&
         ASN1_OCTET_STRING_set(value, at, int(aCriticalExtension.size() - size_t(2 + oidSize))) == 1 &&
         (extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value)) != nullptr &&
         X509_CRL_add_ext(crl, extension, -1) == 1;
    // The extension copies oid and value and the CRL copies the extension, so all three are freed
    // here.
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  const EVP_MD* md = ENGINE_get_digest(engine, NID_id_GostR3411_94);
  // Sorting puts the revoked entries in serial order before the signature covers them.
  ok = ok && md && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, key, md) > 0;
  unsigned char* der = nullptr;
  const int n = ok ? i2d_X509_CRL(crl, &der) : 0;
  Check(n > 0, "signing a CRL");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  X509_free(ca);
  return out;
}

}  // namespace inputs
