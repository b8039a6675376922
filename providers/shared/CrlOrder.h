// Which certificate issued a CRL, read from a CRL and a certificate
// libcrypto decoded. What a CRL says of itself (its age, scope and kind)
// and which CRLs count are read from its DER by the framework (CrlFacts.h).
#pragma once

#include <openssl/types.h>

namespace cx {

// Whether aIssuer issued aCrl: its subject is the CRL's issuer name and its
// key verifies the CRL's signature. Of two certificates of one name (a CA's
// key change) only the one whose key signed the CRL issued it; a CRL that
// no trusted certificate issued counts for nobody.
bool CrlIssuedBy(const X509_CRL* aCrl, const X509* aIssuer);

}  // namespace cx
