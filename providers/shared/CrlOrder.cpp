#include "CrlOrder.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace cx {

namespace {

struct TIntegerFree {
  void operator()(ASN1_INTEGER* a) const { ASN1_INTEGER_free(a); }
};

bool SecondsOf(const ASN1_TIME* aTime, int64_t& aOut) {
  struct tm tm {};
  if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1) return false;
  aOut = int64_t(timegm(&tm));
  return true;
}

}  // namespace

TCrlAge CrlAgeOf(const X509_CRL* aCrl) {
  TCrlAge age;
  if (!aCrl) return age;
  SecondsOf(X509_CRL_get0_lastUpdate(aCrl), age.ThisUpdate);
  age.HasNextUpdate = SecondsOf(X509_CRL_get0_nextUpdate(aCrl), age.NextUpdate);
  // NULL for no CRL number, for one that does not decode and for two.
  int critical = 0;
  std::unique_ptr<ASN1_INTEGER, TIntegerFree> number(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(aCrl, NID_crl_number, &critical, nullptr)));
  if (number && ASN1_STRING_type(number.get()) == V_ASN1_INTEGER) {
    // libcrypto keeps an INTEGER's magnitude big-endian, its sign in the type.
    const unsigned char* p = ASN1_STRING_get0_data(number.get());
    int n = ASN1_STRING_length(number.get());
    while (n > 0 && *p == 0) {
      ++p;
      --n;
    }
    age.Number.assign(reinterpret_cast<const char*>(p), size_t(n > 0 ? n : 0));
    age.HasNumber = true;
  }
  return age;
}

bool CrlIsDelta(const X509_CRL* aCrl) {
  return aCrl && X509_CRL_get_ext_by_NID(aCrl, NID_delta_crl, -1) >= 0;
}

bool CrlIssuedBy(const X509_CRL* aCrl, const X509* aIssuer) {
  if (!aCrl || !aIssuer) return false;
  if (X509_NAME_cmp(X509_CRL_get_issuer(aCrl), X509_get_subject_name(aIssuer)) != 0) return false;
  // X509_CRL_verify takes non-const objects but changes neither.
  EVP_PKEY* key = X509_get0_pubkey(aIssuer);
  return key && X509_CRL_verify(const_cast<X509_CRL*>(aCrl), key) == 1;
}

}  // namespace cx
