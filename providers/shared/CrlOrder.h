// Which of one issuer's CRLs counts when a store holds several: a current
// one (its thisUpdate passed, its nextUpdate, when it has one, not yet)
// before one that is not, then the latest thisUpdate, then the highest CRL
// number (the comparison of ages is CrlAge.h's), read from CRLs libcrypto
// decoded.
#pragma once

#include <openssl/types.h>

#include "CrlAge.h"

namespace cx {

// The age of a CRL libcrypto decoded. A CRL number that is not one
// non-negative INTEGER counts as none; a time libcrypto cannot read counts
// as 1970.
TCrlAge CrlAgeOf(const X509_CRL* aCrl);

// Whether a CRL is a delta CRL (it carries the deltaCRLIndicator extension,
// 2.5.29.27, critical or not): it lists only what changed since its base and
// is never a complete CRL of its issuer (RFC 5280, 5.2.4).
bool CrlIsDelta(const X509_CRL* aCrl);

// Whether aIssuer issued aCrl: its subject is the CRL's issuer name and its
// key verifies the CRL's signature. Of two certificates of one name (a CA's
// key change) only the one whose key signed the CRL issued it; a CRL that
// no trusted certificate issued counts for nobody.
bool CrlIssuedBy(const X509_CRL* aCrl, const X509* aIssuer);

}  // namespace cx
