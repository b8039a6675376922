// What decides whether a CRL counts, and whether it takes the place of
// another, in every engine: read from the CRL's own DER with the framework's
// DER reader (no libcrypto: an engine that binds its library by name uses it
// as the stand-ins do). Whose signature a CRL carries is checked by each
// engine with its own library; everything else is judged here, once.
//
// A CRL counts as the complete CRL of the key that signed it only when it
// is current (thisUpdate passed, nextUpdate not yet), has no
// issuingDistributionPoint narrowing its scope, is no delta CRL and carries
// no critical extension, of the CRL or of an entry, that this system does
// not process (RFC 5280, 5.2, 5.2.4, 5.2.5, 5.3, 6.3.3). Among the complete
// CRLs of one key the newer takes the place of the older; two of one CRL
// number (or of one thisUpdate without numbers) add their revocations
// together. Any other CRL never lifts a revocation and never replaces,
// retires or deletes a CRL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "CrlAge.h"

namespace cx {

// What a CRL says of itself, beside its entries and its signature.
struct TCrlFacts {
  TCrlAge Age;
  // deltaCRLIndicator (2.5.29.27): it lists only what changed since its base.
  bool Delta = false;
  // issuingDistributionPoint (2.5.29.28): it covers only a part of its
  // issuer's certificates (only CA or only end-entity certificates, only some
  // reasons, one distribution point) or other issuers' too (indirectCRL).
  bool Scoped = false;
  // A critical extension of the CRL or of one of its entries that this
  // system does not process (a certificateIssuer entry among them: it makes
  // the CRL indirect).
  bool UnknownCritical = false;
};

// The facts of the CRL whose DER is the whole of aDer..aDer+aSize: exactly
// one CertificateList (RFC 5280, 5.1), no byte after it. Times are read in
// the forms a CA writes (UTCTime YYMMDDHHMMSSZ, GeneralizedTime
// YYYYMMDDHHMMSS[.fraction]Z). A CRL number that is not one non-negative
// INTEGER (absent, given twice, negative, padded) counts as none. False when
// the bytes hold no CRL whose structure, times and extensions read here.
bool ReadCrlFacts(const uint8_t* aDer, size_t aSize, TCrlFacts& aOut);

// The DER of the one CRL a file holds: either the whole file is one DER
// CRL, or it is text holding exactly one PEM block "X509 CRL" (without
// headers; other text and blocks of other kinds around it are passed over).
// False for anything else: a file of two CRLs, a DER CRL with bytes after
// it, a block whose body is no base64. Whoever verifies the CRL's signature
// and whoever reads its age and scope read these very bytes.
bool ReadOneCrl(std::string_view aFile, std::vector<uint8_t>& aDer);

// Both of the above: the DER of a file's one CRL and that CRL's facts.
// False when either fails.
bool ReadOneCrlFacts(std::string_view aFile, std::vector<uint8_t>& aDer, TCrlFacts& aFacts);

// How a CRL stands at aNow (seconds since 1970), the first that applies.
enum class TCrlStanding {
  Delta,              // a delta CRL
  Scoped,             // an issuingDistributionPoint narrows its scope
  CriticalExtension,  // a critical extension not processed here
  NotYetValid,        // thisUpdate still to come
  Expired,            // nextUpdate passed
  Complete            // current, complete, full scope
};
TCrlStanding JudgeCrl(const TCrlFacts& aCrl, int64_t aNow);

// Whether the CRL can stand for every certificate of its key at some time:
// full scope, no delta, no unknown critical extension (current or not).
inline bool CrlOfFullScope(const TCrlFacts& aCrl) {
  return !aCrl.Delta && !aCrl.Scoped && !aCrl.UnknownCritical;
}

// Whether aNewer, of full scope, takes the place of aOlder, of full scope,
// both of one key: it is newer (CrlAge.h) and is not of the same CRL
// number; two CRLs of one number add their revocations together.
bool CrlSupersedes(const TCrlAge& aNewer, const TCrlAge& aOlder);

// Which CRLs of one key decide on its certificates at aNow: Counting holds
// the indexes (into aCrls, the CRLs that key verified) of the CRLs whose
// entries revoke; a certificate none of them lists is not revoked when
// Current, and of unknown standing when not. The complete CRLs decide: the
// newest of them and those of its age. Without a complete CRL, the newest
// CRLs of full scope that are not current decide (they revoke; their
// currency is the engine's answer for the rest). Without either, none.
struct TCrlChoice {
  std::vector<size_t> Counting;
  bool Current = false;
};
TCrlChoice ChooseCrls(const std::vector<const TCrlFacts*>& aCrls, int64_t aNow);

// What becomes of a CRL delivered beside the CRLs aHeld of the same key:
// Refuse (a delta, a scoped CRL, one with an unknown critical extension),
// Older (a complete CRL that another CRL of full scope supersedes: it would
// count for nothing), or Take: taken in; Replaced then lists the held CRLs
// it supersedes (only a complete CRL supersedes; one that is not current is
// taken in beside the others and replaces nothing).
enum class TCrlIntakeVerdict { Refuse, Older, Take };
struct TCrlIntake {
  TCrlIntakeVerdict Verdict = TCrlIntakeVerdict::Refuse;
  TCrlStanding Standing = TCrlStanding::Complete;
  std::vector<size_t> Replaced;
};
TCrlIntake JudgeCrlIntake(const TCrlFacts& aNew, const std::vector<const TCrlFacts*>& aHeld, int64_t aNow);

// Whether the certificate whose DER is aCert may sign CRLs: its keyUsage,
// when it has one, allows cRLSign; without keyUsage, it is a CA certificate
// (basicConstraints cA TRUE) or a version 1 certificate (no extensions, as
// old root certificates are). False for bytes that are no certificate.
bool CertMayIssueCrls(const uint8_t* aCert, size_t aSize);

}  // namespace cx
