// What decides whether a CRL counts, for which certificates, and whether it
// takes the place of another, in every engine: read from the CRL's own DER
// with the framework's DER reader (no libcrypto: an engine that binds its
// library by name uses it as the stand-ins do). Whose signature a CRL
// carries is checked by each engine with its own library; everything else
// is judged here, once.
//
// The rules (RFC 5280 5.2, 5.2.3, 5.2.4, 5.2.5, 5.3, 6.3.3):
// - A CRL may count when it is no delta CRL, carries no critical extension
//   (of the CRL or of an entry) that this system does not process, and its
//   scope covers some certificate (CrlMayCount). Any other CRL is refused
//   where a CRL is delivered, and counts for nobody.
// - Its issuingDistributionPoint gives its scope (TCrlScope): a full CRL
//   covers every certificate of its key, a user-only CRL the end-entity
//   certificates, a CA-only CRL the CA certificates, a CRL of a
//   distribution point (a partition) its partition. The revocations a CRL
//   lists count for every certificate of its key that its scope does not
//   exclude by kind: a serial number is its issuer's one certificate, so a
//   partition's or a some-reasons CRL's revocation is final whatever the
//   certificate names as its distribution point.
// - Only a current CRL takes the place of another, and only of an older one
//   of the same key and the same scope (newer by thisUpdate, or by CRL
//   number within one thisUpdate); two of one CRL number add their
//   revocations. A CRL that is not current, or of another scope, replaces
//   nothing and still adds its revocations.
// - Whether a certificate's standing is known: a current CRL that counts
//   for it and whose scope is complete for it (full, the user-only or
//   CA-only one of its kind, the partition it names; never a some-reasons
//   or indirect CRL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CrlAge.h"

namespace cx {

// The certificates a CRL covers, as its issuingDistributionPoint (2.5.29.28)
// says; all fields empty or false: a full CRL. Two CRLs of one key with
// equal scopes may take each other's place; others never do.
struct TCrlScope {
  // The distributionPoint field ([0] DistributionPointName) as it stands in
  // the extension, and the names it holds (each GeneralName of a fullName;
  // a nameRelativeToCRLIssuer as one name): a partition.
  std::string Point;
  std::vector<std::string> PointNames;
  bool UserCerts = false;       // onlyContainsUserCerts
  bool CaCerts = false;         // onlyContainsCACerts
  bool AttributeCerts = false;  // onlyContainsAttributeCerts: no certificate here
  bool Indirect = false;        // indirectCRL
  std::string Reasons;          // onlySomeReasons (the BIT STRING's content); empty: every reason

  bool operator==(const TCrlScope& aOther) const {
    return Point == aOther.Point && UserCerts == aOther.UserCerts && CaCerts == aOther.CaCerts &&
           AttributeCerts == aOther.AttributeCerts && Indirect == aOther.Indirect && Reasons == aOther.Reasons;
  }
  bool Full() const { return *this == TCrlScope{}; }
};

// What a CRL says of itself, beside its entries and its signature.
struct TCrlFacts {
  TCrlAge Age;
  // deltaCRLIndicator (2.5.29.27): it lists only what changed since its base.
  bool Delta = false;
  TCrlScope Scope;
  // A critical extension of the CRL or of one of its entries that this
  // system does not process (a certificateIssuer entry among them: it makes
  // the CRL indirect for other issuers), or an issuingDistributionPoint
  // that does not read.
  bool UnknownCritical = false;
  // The issuer's Name (its DER) and the key identifier of the CRL's
  // authorityKeyIdentifier (empty without one): whom to ask for its
  // signature (FindCrlSigner).
  std::string Issuer;
  std::string AuthorityKeyId;
  // The serial numbers (non-negative, their magnitude without leading zero
  // bytes, most significant byte first) that the CRL lists only with the
  // reason removeFromCRL: such an entry revokes nothing (RFC 5280 6.3.3
  // (i)). Sorted.
  std::vector<std::string> Removed;
};

// Whether the CRL lists the non-negative serial aSerial (its magnitude,
// most significant byte first; leading zero bytes are passed over) only
// with the reason removeFromCRL: that entry does not revoke the
// certificate, whatever else the CRL lists.
bool CrlEntryRemoved(const TCrlFacts& aCrl, const uint8_t* aSerial, size_t aSize);

// The facts of the CRL whose DER is the whole of aDer..aDer+aSize: exactly
// one CertificateList (RFC 5280, 5.1), no byte after it. Times are read in
// the forms a CA writes (UTCTime YYMMDDHHMMSSZ, GeneralizedTime
// YYYYMMDDHHMMSS[.fraction]Z). A CRL number that is not one non-negative
// INTEGER (absent, given twice, negative, padded) counts as none. False when
// the bytes hold no CRL whose structure, times and extensions read here.
bool ReadCrlFacts(const uint8_t* aDer, size_t aSize, TCrlFacts& aOut);

// Every CRL a file holds, each as its own DER, in the order of the file:
// one DER CRL or several one after the other, each may be followed by white
// space; text holding one or more PEM blocks "X509 CRL" (without headers;
// other text and blocks of other kinds around them are passed over); or DER
// CRLs followed by such text. False when the file holds no CRL or anything
// in it does not read so: a DER CRL cut short or followed by other bytes
// than white space or PEM text, a block whose body is no base64. Whoever
// verifies a CRL's signature and whoever reads its dates and scope read the
// very bytes given here for it.
bool ReadCrls(std::string_view aFile, std::vector<std::vector<uint8_t>>& aDers);

// The DER of the one CRL a delivered file holds: ReadCrls finds one, or
// several copies of the same bytes. False for anything else (a file of two
// different CRLs is refused where a CRL is delivered, whichever it is).
bool ReadOneCrl(std::string_view aFile, std::vector<uint8_t>& aDer);

// Both of the above: the DER of a file's one CRL and that CRL's facts.
// False when either fails.
bool ReadOneCrlFacts(std::string_view aFile, std::vector<uint8_t>& aDer, TCrlFacts& aFacts);

// What a certificate says that decides which CRLs speak for it, and
// whether it may sign them.
struct TCertFacts {
  std::string Subject, Issuer;  // the Names' DER
  std::string SubjectKeyId;     // subjectKeyIdentifier; empty without one
  // basicConstraints with cA TRUE (RFC 5280 6.3.3 (b)(2)(ii), (iii)).
  bool Ca = false;
  // Whether it may sign CRLs for the certificates it issues: it may issue
  // certificates (basicConstraints cA TRUE; without basicConstraints, a
  // version 1 certificate or a keyUsage with keyCertSign) and its keyUsage,
  // when it has one, allows cRLSign. A certificate of cRLSign alone that
  // may not issue certificates (a separate CRL signer, an end-entity
  // certificate) signs no CRL that counts here.
  bool MayIssueCrls = false;
  // The names of its cRLDistributionPoints (each GeneralName of a
  // fullName; a nameRelativeToCRLIssuer as one name), of the points that
  // name no reasons and no cRLIssuer.
  std::vector<std::string> PointNames;
};

// The facts of the certificate whose DER is the whole of aDer..aDer+aSize.
// False for bytes that are no certificate.
bool ReadCertFacts(const uint8_t* aDer, size_t aSize, TCertFacts& aOut);

// Whether the certificate of aDer may sign CRLs (TCertFacts::MayIssueCrls);
// false for bytes that are no certificate.
bool CertMayIssueCrls(const uint8_t* aCert, size_t aSize);

// Whether two Names (their DER) are the same name as RFC 5280 7.1 compares
// them, as libcrypto's X509_NAME_cmp does: RDN by RDN, the attributes of
// an RDN in any order, a directory string's value compared after it is
// read as Unicode (UTF8String, PrintableString, IA5String, VisibleString,
// TeletexString, BMPString, UniversalString alike), with white space at its
// ends dropped, each run of white space inside as one space and ASCII
// letters of either case alike; other values byte for byte. False when
// either does not read as a Name.
bool SameName(std::string_view aOne, std::string_view aOther);

// The trusted certificate that signed a CRL: among aCandidates, the first
// whose subject is the CRL's issuer (SameName), that may sign CRLs
// (MayIssueCrls) and whose key verifies the CRL's signature (aVerifies,
// given the candidate's index: the engine's own library checks it). Those
// whose subjectKeyIdentifier is the CRL's authority key identifier are
// asked first: the order changes how many keys are tried, never the answer
// (only the key that signed a CRL verifies it). Null entries are passed
// over. No value when none signed it.
std::optional<size_t> FindCrlSigner(const TCrlFacts& aCrl, const std::vector<const TCertFacts*>& aCandidates,
                                    const std::function<bool(size_t)>& aVerifies);

// Whether the CRL may count for any certificate at some time: no delta, no
// critical extension not processed here, a scope that covers public-key
// certificates (not attribute certificates only, not both user-only and
// CA-only).
bool CrlMayCount(const TCrlFacts& aCrl);

// Whether the CRL's revocations count for a certificate of the facts given:
// it may count, and its scope does not exclude the certificate's kind.
bool CrlCovers(const TCrlFacts& aCrl, const TCertFacts& aCert);

// How a CRL stands at aNow (seconds since 1970), the first that applies.
enum class TCrlStanding {
  Delta,              // a delta CRL
  CriticalExtension,  // a critical extension not processed here
  NoCertificates,     // a scope that covers no public-key certificate
  NotYetValid,        // thisUpdate still to come
  Expired,            // nextUpdate passed
  Complete            // current: may count and take the place of an older one of its scope
};
TCrlStanding JudgeCrl(const TCrlFacts& aCrl, int64_t aNow);

// Whether aNewer takes the place of aOlder, both of one key and one scope:
// it is newer (CrlAge.h) and is not of the same CRL number; two CRLs of one
// number add their revocations together. Only a current CRL replaces (the
// callers ask JudgeCrl first).
bool CrlSupersedes(const TCrlAge& aNewer, const TCrlAge& aOlder);

// Which CRLs of one key decide on one of its certificates at aNow: Counting
// holds the indexes (into aCrls, the CRLs that key verified; null entries
// are passed over) of the CRLs whose entries revoke it: those that cover
// it (CrlCovers) and that no current CRL of the same scope supersedes.
// Standing says whether a certificate none of them lists is known not to
// be revoked: Current when a current one among them is complete for the
// certificate; NotYetValid or Expired when only CRLs that are not current
// are (as the newest of those is); Unknown when none is.
struct TCrlChoice {
  enum class TStanding { Unknown, Current, NotYetValid, Expired };
  std::vector<size_t> Counting;
  TStanding Standing = TStanding::Unknown;
  bool Current() const { return Standing == TStanding::Current; }
};
TCrlChoice ChooseCrls(const std::vector<const TCrlFacts*>& aCrls, const TCertFacts& aCert, int64_t aNow);

// What becomes of a CRL delivered beside the CRLs aHeld of the same key
// (their facts and DER):
// - Refuse: it may never count (CrlMayCount): nothing moves;
// - Older: a current CRL held of its scope supersedes it: it would count for
//   nothing; nothing moves;
// - Held: the same bytes are held already: nothing moves;
// - Take: taken in. Replaced lists the held CRLs it supersedes (only a
//   current CRL replaces, only older ones of its scope); SameNumber says
//   that a held CRL of its scope has its number, whose revocations add up
//   with its own. A CRL that is not current, or of a scope nothing held
//   has, replaces nothing.
enum class TCrlIntakeVerdict { Refuse, Older, Held, Take };
struct THeldCrl {
  const TCrlFacts* Facts = nullptr;
  std::string_view Der;
};
struct TCrlIntake {
  TCrlIntakeVerdict Verdict = TCrlIntakeVerdict::Refuse;
  TCrlStanding Standing = TCrlStanding::Complete;
  std::vector<size_t> Replaced;
  bool SameNumber = false;
};
TCrlIntake JudgeCrlIntake(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                          int64_t aNow);

// The held CRLs of the key that signed a delivered CRL aNew (its facts and
// DER), as every intake weighs them: a held CRL of the very same bytes, or
// one of aNew's issuer's name (SameName) whose signature that key verifies
// (aVerifies, given the held CRL's index: each engine checks it with its
// own library). Entries without facts are passed over. The indexes into
// aHeld, in their order.
std::vector<size_t> HeldCrlsOfKey(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                                  const std::function<bool(size_t)>& aVerifies);

// JudgeCrlIntake of aNew beside the held CRLs of its key (HeldCrlsOfKey);
// Replaced holds indexes into aHeld.
TCrlIntake JudgeCrlIntakeOfKey(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                               const std::function<bool(size_t)>& aVerifies, int64_t aNow);

}  // namespace cx
