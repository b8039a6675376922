// Which of one issuer's CRLs counts when a store holds several: a current
// one (its thisUpdate passed, its nextUpdate, when it has one, not yet)
// before one that is not, then the latest thisUpdate, then the highest CRL
// number. thisUpdate has a resolution of one second: a CA that publishes
// twice within a second (its next CRL issued at once after a revocation)
// gives both the same thisUpdate, and only the CRL number, which grows
// with every CRL of the issuer (RFC 5280, 5.2.3), tells the newer.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace cx {

// What orders the CRLs of one issuer, read once from a CRL.
struct TCrlAge {
  int64_t ThisUpdate = 0;  // seconds since 1970, UTC
  int64_t NextUpdate = 0;  // the same, when HasNextUpdate
  bool HasNextUpdate = false;
  // The CRL number: its value big-endian without leading zero bytes (empty
  // for 0), when HasNumber.
  std::string Number;
  bool HasNumber = false;

  // Whether the CRL is current at aNow (seconds since 1970).
  bool CurrentAt(int64_t aNow) const noexcept {
    return ThisUpdate <= aNow && (!HasNextUpdate || aNow < NextUpdate);
  }
};

// The age of a CRL libcrypto decoded. A CRL number that is not one
// non-negative INTEGER counts as none; a time libcrypto cannot read counts
// as 1970.
TCrlAge CrlAgeOf(const X509_CRL* aCrl);

// Whether aNewer is the later of two CRLs of one issuer: a later thisUpdate,
// or the same thisUpdate and a higher CRL number. Two CRLs of the same
// thisUpdate of which one has no number are of the same age.
bool CrlNewer(const TCrlAge& aNewer, const TCrlAge& aOlder) noexcept;

// Whether the CRL aCandidate (current or not as aCandidateCurrent says)
// counts before aBest: current before not current, then the newer.
bool CrlCountsBefore(const TCrlAge& aCandidate, bool aCandidateCurrent, const TCrlAge& aBest,
                     bool aBestCurrent) noexcept;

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
