#include "CrlFacts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "DerReader.h"
#include "MIMECODE.h"

namespace cx {

namespace {

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kBoolean = 0x01, kBitString = 0x03, kOctets = 0x04,
                  kOid = 0x06, kUtcTime = 0x17, kGeneralizedTime = 0x18, kExplicit0 = 0xA0, kExplicit3 = 0xA3;

// Object identifiers of the extensions read here (their content octets).
constexpr uint8_t kCrlNumber[] = {0x55, 0x1D, 0x14};             // 2.5.29.20
constexpr uint8_t kDeltaIndicator[] = {0x55, 0x1D, 0x1B};        // 2.5.29.27
constexpr uint8_t kIssuingPoint[] = {0x55, 0x1D, 0x1C};          // 2.5.29.28
constexpr uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};        // 2.5.29.35
constexpr uint8_t kIssuerAltName[] = {0x55, 0x1D, 0x12};         // 2.5.29.18
constexpr uint8_t kFreshestCrl[] = {0x55, 0x1D, 0x2E};           // 2.5.29.46
constexpr uint8_t kAuthorityInfo[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};  // 1.3.6.1.5.5.7.1.1
constexpr uint8_t kReasonCode[] = {0x55, 0x1D, 0x15};            // 2.5.29.21
constexpr uint8_t kHoldInstruction[] = {0x55, 0x1D, 0x17};       // 2.5.29.23
constexpr uint8_t kInvalidityDate[] = {0x55, 0x1D, 0x18};        // 2.5.29.24
constexpr uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};              // 2.5.29.15
constexpr uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};      // 2.5.29.19

template <size_t N>
bool Is(const TDerCursor& aOid, const uint8_t (&aWant)[N]) {
  return aOid.Size() == N && std::equal(aOid.Data(), aOid.Data() + N, aWant);
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t aYear, int aMonth, int aDay) {
  aYear -= aMonth <= 2;
  const int64_t era = (aYear >= 0 ? aYear : aYear - 399) / 400;
  const int64_t yearOfEra = aYear - era * 400;
  const int64_t dayOfYear = (153 * (aMonth + (aMonth > 2 ? -3 : 9)) + 2) / 5 + aDay - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int64_t aYear, int aMonth) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0;
  return aMonth == 2 && leap ? 29 : kDays[aMonth - 1];
}

// The decimal number of aCount digits at aText; false for anything else.
bool ReadDigits(const uint8_t* aText, int aCount, int& aOut) {
  aOut = 0;
  for (int i = 0; i < aCount; ++i) {
    if (aText[i] < '0' || aText[i] > '9') return false;
    aOut = aOut * 10 + (aText[i] - '0');
  }
  return true;
}

// A time: the content of a UTCTime (aTag kUtcTime) or a GeneralizedTime,
// in seconds since 1970.
bool ReadTime(uint8_t aTag, const TDerCursor& aContent, int64_t& aOut) {
  const uint8_t* t = aContent.Data();
  const size_t n = aContent.Size();
  int year = 0;
  size_t at = 0;
  if (aTag == kUtcTime) {
    // YYMMDDHHMMSSZ; the years 50 to 99 are those of the 1900s.
    if (n != 13 || !ReadDigits(t, 2, year)) return false;
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else {
    // YYYYMMDDHHMMSS, a fraction of a second, Z.
    if (n < 15 || !ReadDigits(t, 4, year)) return false;
    at = 4;
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (n - at < 11 || !ReadDigits(t + at, 2, month) || !ReadDigits(t + at + 2, 2, day) ||
      !ReadDigits(t + at + 4, 2, hour) || !ReadDigits(t + at + 6, 2, minute) || !ReadDigits(t + at + 8, 2, second))
    return false;
  at += 10;
  if (aTag == kGeneralizedTime && t[at] == '.') {
    size_t digits = 0;
    for (++at; at < n && t[at] >= '0' && t[at] <= '9'; ++at) ++digits;
    if (digits == 0) return false;
  }
  if (at + 1 != n || t[at] != 'Z') return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  aOut = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool TakeTime(TDerCursor& aFrom, int64_t& aOut) {
  const uint8_t tag = aFrom.Next(kUtcTime) ? kUtcTime : kGeneralizedTime;
  TDerCursor content;
  return aFrom.Take(tag, content) && ReadTime(tag, content, aOut);
}

// The CRL number held in an extension's value: one INTEGER filling it, not
// negative, without padding; its magnitude without leading zero bytes.
bool ReadNumber(TDerCursor aValue, std::string& aOut) {
  TDerCursor integer;
  if (!aValue.Take(kInteger, integer) || !aValue.Empty() || integer.Empty()) return false;
  const uint8_t* p = integer.Data();
  size_t n = integer.Size();
  if (p[0] & 0x80) return false;
  if (n > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  aOut.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

// One extension: Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT
// FALSE, extnValue OCTET STRING }.
struct TExtension {
  TDerCursor Oid, Value;
  bool Critical = false;
};
bool TakeExtension(TDerCursor& aFrom, TExtension& aOut) {
  TDerCursor extension, critical;
  if (!aFrom.Take(kSequence, extension) || !extension.Take(kOid, aOut.Oid)) return false;
  aOut.Critical = false;
  if (extension.Next(kBoolean)) {
    if (!extension.Take(kBoolean, critical) || critical.Size() != 1) return false;
    aOut.Critical = critical.Data()[0] != 0;
  }
  return extension.Take(kOctets, aOut.Value) && extension.Empty();
}

// Whether an issuingDistributionPoint narrows the CRL's scope:
// IssuingDistributionPoint ::= SEQUENCE { distributionPoint [0],
// onlyContainsUserCerts [1], onlyContainsCACerts [2], onlySomeReasons [3],
// indirectCRL [4], onlyContainsAttributeCerts [5] }. A distribution point
// name alone names where the CRL is published (as CAs write into their
// full CRL) and narrows nothing; any other field set does. Unreadable: it
// narrows.
bool IssuingPointNarrows(TDerCursor aValue) {
  TDerCursor point, field;
  if (!aValue.Take(kSequence, point) || !aValue.Empty()) return true;
  while (!point.Empty()) {
    const uint8_t tag = point.Data()[0];
    if (!point.TakeAny(field)) return true;
    if (tag == 0xA0) continue;  // distributionPoint
    // A Boolean field at its default (FALSE) should be absent; present, it
    // narrows only when TRUE.
    if ((tag == 0x81 || tag == 0x82 || tag == 0x84 || tag == 0x85) && field.Size() == 1 && field.Data()[0] == 0)
      continue;
    return true;
  }
  return false;
}

// The CRL extensions ([0] EXPLICIT Extensions).
bool ReadCrlExtensions(TDerCursor aWrapped, TCrlFacts& aFacts) {
  TDerCursor extensions;
  if (!aWrapped.Take(kSequence, extensions) || !aWrapped.Empty()) return false;
  int numbers = 0;
  bool numberRead = false;
  while (!extensions.Empty()) {
    TExtension e;
    if (!TakeExtension(extensions, e)) return false;
    if (Is(e.Oid, kCrlNumber)) {
      ++numbers;
      numberRead = ReadNumber(e.Value, aFacts.Age.Number);
    } else if (Is(e.Oid, kDeltaIndicator)) {
      aFacts.Delta = true;
    } else if (Is(e.Oid, kIssuingPoint)) {
      aFacts.Scoped = aFacts.Scoped || IssuingPointNarrows(e.Value);
    } else if (!Is(e.Oid, kAuthorityKeyId) && !Is(e.Oid, kIssuerAltName) && !Is(e.Oid, kFreshestCrl) &&
               !Is(e.Oid, kAuthorityInfo) && e.Critical) {
      aFacts.UnknownCritical = true;
    }
  }
  aFacts.Age.HasNumber = numbers == 1 && numberRead;
  if (!aFacts.Age.HasNumber) aFacts.Age.Number.clear();
  return true;
}

// revokedCertificates: SEQUENCE OF SEQUENCE { userCertificate,
// revocationDate, crlEntryExtensions OPTIONAL }: only the entries'
// critical extensions matter here.
bool ReadEntries(TDerCursor aEntries, TCrlFacts& aFacts) {
  while (!aEntries.Empty()) {
    TDerCursor entry, serial;
    int64_t when = 0;
    if (!aEntries.Take(kSequence, entry) || !entry.Take(kInteger, serial) || !TakeTime(entry, when)) return false;
    if (entry.Empty()) continue;
    TDerCursor extensions;
    if (!entry.Take(kSequence, extensions) || !entry.Empty()) return false;
    while (!extensions.Empty()) {
      TExtension e;
      if (!TakeExtension(extensions, e)) return false;
      if (e.Critical && !Is(e.Oid, kReasonCode) && !Is(e.Oid, kHoldInstruction) && !Is(e.Oid, kInvalidityDate))
        aFacts.UnknownCritical = true;
    }
  }
  return true;
}

// The body of the one "X509 CRL" block of PEM text, decoded; false when
// there is none, more than one, one with headers or a body that is no
// base64.
bool PemCrl(std::string_view aText, std::vector<uint8_t>& aDer) {
  static constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
  const size_t begin = aText.find(kBegin);
  if (begin == std::string_view::npos || aText.find(kBegin, begin + 1) != std::string_view::npos) return false;
  const size_t bodyAt = begin + kBegin.size();
  const size_t end = aText.find(kEnd, bodyAt);
  if (end == std::string_view::npos) return false;
  const std::string_view body = aText.substr(bodyAt, end - bodyAt);
  // Headers (Proc-Type, DEK-Info) mark an encrypted block: no CRL.
  if (body.find(':') != std::string_view::npos) return false;
  std::string base64;
  for (const char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
  try {
    aDer = DecodeBase64ToBytes(base64);
  } catch (const EMimeException&) {
    return false;
  }
  return !aDer.empty();
}

}  // namespace

bool ReadCrlFacts(const uint8_t* aDer, size_t aSize, TCrlFacts& aOut) {
  TDerCursor all(aDer, aSize, TDerLengths::Definite), crl, tbs, item;
  if (!all.Take(kSequence, crl) || !all.Empty() || !crl.Take(kSequence, tbs)) return false;
  if (tbs.Next(kInteger) && !tbs.Take(kInteger, item)) return false;
  if (!tbs.Take(kSequence, item) || !tbs.Take(kSequence, item)) return false;
  TCrlFacts facts;
  if (!TakeTime(tbs, facts.Age.ThisUpdate)) return false;
  if (tbs.Next(kUtcTime) || tbs.Next(kGeneralizedTime)) {
    if (!TakeTime(tbs, facts.Age.NextUpdate)) return false;
    facts.Age.HasNextUpdate = true;
  }
  if (tbs.Next(kSequence)) {
    if (!tbs.Take(kSequence, item) || !ReadEntries(item, facts)) return false;
  }
  if (tbs.Next(kExplicit0)) {
    if (!tbs.Take(kExplicit0, item) || !ReadCrlExtensions(item, facts)) return false;
  }
  if (!tbs.Empty()) return false;
  aOut = std::move(facts);
  return true;
}

bool ReadOneCrl(std::string_view aFile, std::vector<uint8_t>& aDer) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(aFile.data());
  TDerElement whole;
  // A file that begins as a DER SEQUENCE is read as DER alone: its whole
  // length must be the one element.
  if (!aFile.empty() && bytes[0] == kSequence) {
    if (!ReadDerElement(bytes, 0, aFile.size(), whole, TDerLengths::Definite) || whole.End() != aFile.size())
      return false;
    aDer.assign(bytes, bytes + aFile.size());
    return true;
  }
  return PemCrl(aFile, aDer);
}

bool ReadOneCrlFacts(std::string_view aFile, std::vector<uint8_t>& aDer, TCrlFacts& aFacts) {
  return ReadOneCrl(aFile, aDer) && ReadCrlFacts(aDer.data(), aDer.size(), aFacts);
}

TCrlStanding JudgeCrl(const TCrlFacts& aCrl, int64_t aNow) {
  if (aCrl.Delta) return TCrlStanding::Delta;
  if (aCrl.Scoped) return TCrlStanding::Scoped;
  if (aCrl.UnknownCritical) return TCrlStanding::CriticalExtension;
  if (aCrl.Age.ThisUpdate > aNow) return TCrlStanding::NotYetValid;
  if (!aCrl.Age.CurrentAt(aNow)) return TCrlStanding::Expired;
  return TCrlStanding::Complete;
}

bool CrlSupersedes(const TCrlAge& aNewer, const TCrlAge& aOlder) {
  if (aNewer.HasNumber && aOlder.HasNumber && aNewer.Number == aOlder.Number) return false;
  return CrlNewer(aNewer, aOlder);
}

TCrlChoice ChooseCrls(const std::vector<const TCrlFacts*>& aCrls, int64_t aNow) {
  TCrlChoice choice;
  // The complete CRLs when there is one, else those of full scope.
  std::vector<bool> complete(aCrls.size()), candidate(aCrls.size());
  bool anyComplete = false;
  for (size_t i = 0; i < aCrls.size(); ++i) {
    complete[i] = aCrls[i] && JudgeCrl(*aCrls[i], aNow) == TCrlStanding::Complete;
    anyComplete = anyComplete || complete[i];
  }
  for (size_t i = 0; i < aCrls.size(); ++i)
    candidate[i] = anyComplete ? complete[i] : aCrls[i] && CrlOfFullScope(*aCrls[i]);
  // The candidates no other candidate supersedes; of those, the ones of
  // the newest age (a later thisUpdate without a shared number) decide.
  std::vector<size_t> standing;
  for (size_t i = 0; i < aCrls.size(); ++i) {
    if (!candidate[i]) continue;
    bool superseded = false;
    for (size_t j = 0; j < aCrls.size() && !superseded; ++j)
      superseded = j != i && candidate[j] && CrlSupersedes(aCrls[j]->Age, aCrls[i]->Age);
    if (!superseded) standing.push_back(i);
  }
  choice.Counting = std::move(standing);
  choice.Current = anyComplete;
  return choice;
}

TCrlIntake JudgeCrlIntake(const TCrlFacts& aNew, const std::vector<const TCrlFacts*>& aHeld, int64_t aNow) {
  TCrlIntake intake;
  intake.Standing = JudgeCrl(aNew, aNow);
  switch (intake.Standing) {
    case TCrlStanding::Delta:
    case TCrlStanding::Scoped:
    case TCrlStanding::CriticalExtension:
      intake.Verdict = TCrlIntakeVerdict::Refuse;
      return intake;
    case TCrlStanding::NotYetValid:
    case TCrlStanding::Expired:
      // Taken in beside the others: it replaces nothing, and counts once it
      // is the newest complete CRL of its key.
      intake.Verdict = TCrlIntakeVerdict::Take;
      return intake;
    case TCrlStanding::Complete:
      break;
  }
  for (const TCrlFacts* held : aHeld)
    if (held && JudgeCrl(*held, aNow) == TCrlStanding::Complete && CrlSupersedes(held->Age, aNew.Age)) {
      intake.Verdict = TCrlIntakeVerdict::Older;
      return intake;
    }
  intake.Verdict = TCrlIntakeVerdict::Take;
  for (size_t i = 0; i < aHeld.size(); ++i)
    if (aHeld[i] && CrlOfFullScope(*aHeld[i]) && CrlSupersedes(aNew.Age, aHeld[i]->Age)) intake.Replaced.push_back(i);
  return intake;
}

bool CertMayIssueCrls(const uint8_t* aCert, size_t aSize) {
  TDerCursor all(aCert, aSize, TDerLengths::Definite), cert, tbs, item;
  if (!all.Take(kSequence, cert) || !cert.Take(kSequence, tbs)) return false;
  bool version1 = true;
  if (tbs.Next(kExplicit0)) {
    TDerCursor version, number;
    if (!tbs.Take(kExplicit0, version) || !version.Take(kInteger, number)) return false;
    version1 = number.Size() == 1 && number.Data()[0] == 0;
  }
  // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
  if (!tbs.Take(kInteger, item)) return false;
  for (int i = 0; i < 5; ++i)
    if (!tbs.Take(kSequence, item)) return false;
  while (!tbs.Empty() && !tbs.Next(kExplicit3))
    if (!tbs.TakeAny(item)) return false;  // issuerUniqueID, subjectUniqueID
  if (tbs.Empty()) return version1;
  TDerCursor wrapped, extensions;
  if (!tbs.Take(kExplicit3, wrapped) || !wrapped.Take(kSequence, extensions)) return false;
  bool hasKeyUsage = false, crlSign = false, ca = false;
  while (!extensions.Empty()) {
    TExtension e;
    if (!TakeExtension(extensions, e)) return false;
    if (Is(e.Oid, kKeyUsage)) {
      // KeyUsage ::= BIT STRING; cRLSign is bit 6 (the second lowest bit of
      // the first byte after the count of unused bits).
      TDerCursor bits;
      if (!e.Value.Take(kBitString, bits) || bits.Size() < 1) return false;
      hasKeyUsage = true;
      crlSign = bits.Size() >= 2 && (bits.Data()[1] & 0x02) != 0;
    } else if (Is(e.Oid, kBasicConstraints)) {
      // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, ... }.
      TDerCursor constraints, flag;
      if (!e.Value.Take(kSequence, constraints)) return false;
      ca = constraints.Next(kBoolean) && constraints.Take(kBoolean, flag) && flag.Size() == 1 && flag.Data()[0] != 0;
    }
  }
  return hasKeyUsage ? crlSign : ca;
}

}  // namespace cx
