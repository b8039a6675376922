#include "CrlOrder.h"

#include <openssl/x509.h>

namespace cx {

bool CrlIssuedBy(const X509_CRL* aCrl, const X509* aIssuer) {
  if (!aCrl || !aIssuer) return false;
  if (X509_NAME_cmp(X509_CRL_get_issuer(aCrl), X509_get_subject_name(aIssuer)) != 0) return false;
  // X509_CRL_verify takes non-const objects but changes neither.
  EVP_PKEY* key = X509_get0_pubkey(aIssuer);
  return key && X509_CRL_verify(const_cast<X509_CRL*>(aCrl), key) == 1;
}

}  // namespace cx
