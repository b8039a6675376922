// What orders the complete CRLs of one issuer key, with no libcrypto in
// it: every engine and stand-in reads a CRL's age from its DER
// (CrlFacts.h) and compares ages here. thisUpdate has a resolution of one
// second: a CA that publishes twice within a second (its next CRL issued
// at once after a revocation) gives both the same thisUpdate, and only the
// CRL number, which grows with every CRL of the issuer (RFC 5280, 5.2.3),
// tells the newer.
#pragma once

#include <cstdint>
#include <cstring>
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

  // Whether the CRL is current at aNow (seconds since 1970): from its
  // thisUpdate until its nextUpdate has passed (RFC 5280 6.3.3 (a)(2): a CRL
  // expires after its nextUpdate, not at it).
  bool CurrentAt(int64_t aNow) const noexcept {
    return ThisUpdate <= aNow && (!HasNextUpdate || aNow <= NextUpdate);
  }
};

// Whether aNewer is the later of two CRLs of one issuer: a later thisUpdate,
// or the same thisUpdate and a higher CRL number. Two CRLs of the same
// thisUpdate of which one has no number are of the same age.
inline bool CrlNewer(const TCrlAge& aNewer, const TCrlAge& aOlder) noexcept {
  if (aNewer.ThisUpdate != aOlder.ThisUpdate) return aNewer.ThisUpdate > aOlder.ThisUpdate;
  if (!aNewer.HasNumber || !aOlder.HasNumber) return false;
  // Magnitudes without leading zero bytes: the longer is the larger.
  if (aNewer.Number.size() != aOlder.Number.size()) return aNewer.Number.size() > aOlder.Number.size();
  return std::memcmp(aNewer.Number.data(), aOlder.Number.data(), aNewer.Number.size()) > 0;
}

}  // namespace cx
