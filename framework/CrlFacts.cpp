#include "CrlFacts.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "DerReader.h"
#include "MIMECODE.h"

namespace cx {

namespace {

constexpr uint8_t kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kBoolean = 0x01, kBitString = 0x03,
                  kOctets = 0x04, kOid = 0x06, kUtcTime = 0x17, kGeneralizedTime = 0x18, kExplicit0 = 0xA0,
                  kExplicit3 = 0xA3, kEnumerated = 0x0A;
// CRLReason removeFromCRL.
constexpr uint8_t kRemoveFromCrl = 8;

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
constexpr uint8_t kSubjectKeyId[] = {0x55, 0x1D, 0x0E};          // 2.5.29.14
constexpr uint8_t kCrlPoints[] = {0x55, 0x1D, 0x1F};             // 2.5.29.31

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

// The names of a DistributionPointName: each GeneralName of a fullName
// ([0]); a nameRelativeToCRLIssuer ([1]) as one name. False when it does
// not read.
bool ReadPointNames(TDerCursor aName, std::vector<std::string>& aOut) {
  TDerCursor content, whole;
  const uint8_t tag = aName.Empty() ? 0 : aName.Data()[0];
  if (!aName.TakeAny(content, &whole) || !aName.Empty()) return false;
  if (tag == 0xA1) {
    aOut.emplace_back(reinterpret_cast<const char*>(whole.Data()), whole.Size());
    return true;
  }
  if (tag != 0xA0 || content.Empty()) return false;
  while (!content.Empty()) {
    TDerCursor name, nameWhole;
    if (!content.TakeAny(name, &nameWhole)) return false;
    aOut.emplace_back(reinterpret_cast<const char*>(nameWhole.Data()), nameWhole.Size());
  }
  return true;
}

// The scope an issuingDistributionPoint gives: IssuingDistributionPoint ::=
// SEQUENCE { distributionPoint [0], onlyContainsUserCerts [1],
// onlyContainsCACerts [2], onlySomeReasons [3], indirectCRL [4],
// onlyContainsAttributeCerts [5] }, each field at most once and in that
// order. A Boolean field at its default (FALSE) should be absent; present,
// it says nothing. False when it does not read.
bool ReadIssuingPoint(TDerCursor aValue, TCrlScope& aScope) {
  TDerCursor point, field, whole;
  if (!aValue.Take(kSequence, point) || !aValue.Empty()) return false;
  int last = -1;
  while (!point.Empty()) {
    const uint8_t tag = point.Data()[0];
    if (!point.TakeAny(field, &whole)) return false;
    const int number = tag & 0x1F;
    if ((tag & 0xC0) != 0x80 || number > 5 || number <= last) return false;
    last = number;
    if (number == 0) {
      if (tag != 0xA0) return false;
      aScope.Point.assign(reinterpret_cast<const char*>(whole.Data()), whole.Size());
      if (!ReadPointNames(field, aScope.PointNames)) return false;
    } else if (number == 3) {
      if (tag != 0x83 || field.Empty() || field.Data()[0] > 7) return false;
      aScope.Reasons.assign(reinterpret_cast<const char*>(field.Data()), field.Size());
    } else {
      if (tag != (0x80 | number) || field.Size() != 1) return false;
      const bool set = field.Data()[0] != 0;
      if (number == 1) aScope.UserCerts = set;
      if (number == 2) aScope.CaCerts = set;
      if (number == 4) aScope.Indirect = set;
      if (number == 5) aScope.AttributeCerts = set;
    }
  }
  return true;
}

// The CRL extensions ([0] EXPLICIT Extensions).
bool ReadCrlExtensions(TDerCursor aWrapped, TCrlFacts& aFacts) {
  TDerCursor extensions;
  if (!aWrapped.Take(kSequence, extensions) || !aWrapped.Empty()) return false;
  int numbers = 0, points = 0;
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
      // Given twice, or unreadable, its scope is unknown: like a critical
      // extension not processed here (RFC 5280 makes it critical).
      if (++points > 1 || !ReadIssuingPoint(e.Value, aFacts.Scope)) aFacts.UnknownCritical = true;
    } else if (Is(e.Oid, kAuthorityKeyId)) {
      // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] OPTIONAL, ... }
      TDerCursor akid, id;
      if (e.Value.Take(kSequence, akid) && akid.Next(0x80) && akid.Take(0x80, id))
        aFacts.AuthorityKeyId.assign(reinterpret_cast<const char*>(id.Data()), id.Size());
    } else if (!Is(e.Oid, kIssuerAltName) && !Is(e.Oid, kFreshestCrl) && !Is(e.Oid, kAuthorityInfo) &&
               e.Critical) {
      aFacts.UnknownCritical = true;
    }
  }
  aFacts.Age.HasNumber = numbers == 1 && numberRead;
  if (!aFacts.Age.HasNumber) aFacts.Age.Number.clear();
  return true;
}

// The magnitude of a non-negative serial (its leading zero bytes passed
// over); false for a negative one.
bool SerialMagnitude(const TDerCursor& aSerial, std::string_view& aOut) {
  const uint8_t* p = aSerial.Data();
  size_t n = aSerial.Size();
  if (n > 0 && (p[0] & 0x80)) return false;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  aOut = std::string_view(reinterpret_cast<const char*>(p), n);
  return true;
}

// Whether an entry's reasonCode extension (CRLReason ::= ENUMERATED) is
// removeFromCRL (8).
bool RemovesFromCrl(const TExtension& aReason) {
  TDerCursor reason, value = aReason.Value;
  return value.Take(kEnumerated, reason) && value.Empty() && reason.Size() == 1 && reason.Data()[0] == kRemoveFromCrl;
}

// revokedCertificates: SEQUENCE OF SEQUENCE { userCertificate,
// revocationDate, crlEntryExtensions OPTIONAL }: what matters here is the
// entries' critical extensions and their reason removeFromCRL.
bool ReadEntries(TDerCursor aEntries, TCrlFacts& aFacts) {
  // Two passes: the entries, their critical extensions and the serials
  // listed with removeFromCRL; then, only when there are such serials,
  // those of them listed otherwise too (they stay revoked).
  std::vector<std::string> removed;
  const TDerCursor all = aEntries;
  while (!aEntries.Empty()) {
    TDerCursor entry, serial;
    int64_t when = 0;
    if (!aEntries.Take(kSequence, entry) || !entry.Take(kInteger, serial) || !TakeTime(entry, when)) return false;
    bool removes = false;
    if (!entry.Empty()) {
      TDerCursor extensions;
      if (!entry.Take(kSequence, extensions) || !entry.Empty()) return false;
      while (!extensions.Empty()) {
        TExtension e;
        if (!TakeExtension(extensions, e)) return false;
        if (Is(e.Oid, kReasonCode)) removes = RemovesFromCrl(e);
        if (e.Critical && !Is(e.Oid, kReasonCode) && !Is(e.Oid, kHoldInstruction) && !Is(e.Oid, kInvalidityDate))
          aFacts.UnknownCritical = true;
      }
    }
    std::string_view magnitude;
    if (removes && SerialMagnitude(serial, magnitude)) removed.emplace_back(magnitude);
  }
  aFacts.Removed.clear();
  if (removed.empty()) return true;
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  std::vector<bool> stays(removed.size(), false);
  for (TDerCursor entries = all; !entries.Empty();) {
    TDerCursor entry, serial, extensions;
    int64_t when = 0;
    entries.Take(kSequence, entry);
    entry.Take(kInteger, serial);
    TakeTime(entry, when);
    bool removes = false;
    if (entry.Take(kSequence, extensions))
      while (!extensions.Empty()) {
        TExtension e;
        if (!TakeExtension(extensions, e)) break;
        if (Is(e.Oid, kReasonCode)) removes = RemovesFromCrl(e);
      }
    std::string_view magnitude;
    if (removes || !SerialMagnitude(serial, magnitude)) continue;
    const auto at = std::lower_bound(removed.begin(), removed.end(), magnitude);
    if (at != removed.end() && *at == magnitude) stays[size_t(at - removed.begin())] = true;
  }
  for (size_t i = 0; i < removed.size(); ++i)
    if (!stays[i]) aFacts.Removed.push_back(std::move(removed[i]));
  return true;
}

// The "X509 CRL" blocks of PEM text, each decoded, appended to aDers;
// other text and blocks of other kinds are passed over. False when there
// is none, or one has headers, no end or a body that is no base64.
bool PemCrls(std::string_view aText, std::vector<std::vector<uint8_t>>& aDers) {
  static constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
  bool any = false;
  for (size_t begin = aText.find(kBegin); begin != std::string_view::npos; begin = aText.find(kBegin, begin)) {
    const size_t bodyAt = begin + kBegin.size();
    const size_t end = aText.find(kEnd, bodyAt);
    if (end == std::string_view::npos) return false;
    const std::string_view body = aText.substr(bodyAt, end - bodyAt);
    // Headers (Proc-Type, DEK-Info) mark an encrypted block: no CRL; a
    // begin line inside marks a block cut short.
    if (body.find(':') != std::string_view::npos || body.find("-----") != std::string_view::npos) return false;
    std::string base64;
    for (const char c : body)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
    try {
      aDers.push_back(DecodeBase64ToBytes(base64));
    } catch (const EMimeException&) {
      return false;
    }
    if (aDers.back().empty()) return false;
    any = true;
    begin = end + kEnd.size();
  }
  return any;
}

bool IsWhiteSpace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\n' || aChar == '\v' || aChar == '\f';
}

// Directory string types whose values are compared as Unicode text.
constexpr uint8_t kUtf8String = 0x0C, kPrintableString = 0x13, kTeletexString = 0x14, kIa5String = 0x16,
                  kVisibleString = 0x1A, kUniversalString = 0x1C, kBmpString = 0x1E;

void AppendUtf8(uint32_t aCode, std::string& aOut) {
  if (aCode < 0x80) {
    aOut += char(aCode);
  } else if (aCode < 0x800) {
    aOut += char(0xC0 | (aCode >> 6));
    aOut += char(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += char(0xE0 | (aCode >> 12));
    aOut += char(0x80 | ((aCode >> 6) & 0x3F));
    aOut += char(0x80 | (aCode & 0x3F));
  } else {
    aOut += char(0xF0 | (aCode >> 18));
    aOut += char(0x80 | ((aCode >> 12) & 0x3F));
    aOut += char(0x80 | ((aCode >> 6) & 0x3F));
    aOut += char(0x80 | (aCode & 0x3F));
  }
}

// A directory string's value as UTF-8; false when it does not read as its
// type says (a UTF8String that is no UTF-8 is compared by its bytes).
bool DirectoryStringUtf8(uint8_t aTag, const TDerCursor& aValue, std::string& aOut) {
  const uint8_t* p = aValue.Data();
  const size_t n = aValue.Size();
  aOut.clear();
  switch (aTag) {
    case kUtf8String:
      aOut.assign(reinterpret_cast<const char*>(p), n);
      return true;
    case kPrintableString:
    case kIa5String:
    case kVisibleString:
      for (size_t i = 0; i < n; ++i) {
        if (p[i] & 0x80) return false;
        aOut += char(p[i]);
      }
      return true;
    case kTeletexString:  // read as Latin-1, as libcrypto reads it
      for (size_t i = 0; i < n; ++i) AppendUtf8(p[i], aOut);
      return true;
    case kBmpString:
      if (n % 2) return false;
      for (size_t i = 0; i < n; i += 2) AppendUtf8(uint32_t(p[i]) << 8 | p[i + 1], aOut);
      return true;
    case kUniversalString:
      if (n % 4) return false;
      for (size_t i = 0; i < n; i += 4) {
        const uint32_t code = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (code > 0x10FFFF) return false;
        AppendUtf8(code, aOut);
      }
      return true;
    default:
      return false;
  }
}

// The canonical form of one attribute value: a directory string as UTF-8
// without white space at its ends, each run inside as one space, ASCII
// letters in lower case (tagged as a UTF8String); any other value as it
// stands, tag and all.
std::string CanonicalValue(uint8_t aTag, const TDerCursor& aValue) {
  std::string text;
  if (!DirectoryStringUtf8(aTag, aValue, text)) {
    std::string raw(1, char(aTag));
    raw.append(reinterpret_cast<const char*>(aValue.Data()), aValue.Size());
    return raw;
  }
  std::string out(1, char(kUtf8String));
  size_t at = 0, end = text.size();
  while (at < end && IsWhiteSpace(text[at])) ++at;
  while (end > at && IsWhiteSpace(text[end - 1])) --end;
  bool space = false;
  for (; at < end; ++at) {
    const char c = text[at];
    if (IsWhiteSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

// A Name in canonical form: per RDN its attributes (type and canonical
// value, each length-prefixed) in sorted order. False when it does not read
// as a Name.
bool CanonicalName(std::string_view aDer, std::vector<std::vector<std::string>>& aOut) {
  TDerCursor all(reinterpret_cast<const uint8_t*>(aDer.data()), aDer.size(), TDerLengths::Definite), name;
  if (!all.Take(kSequence, name) || !all.Empty()) return false;
  aOut.clear();
  while (!name.Empty()) {
    TDerCursor rdn;
    if (!name.Take(kSet, rdn) || rdn.Empty()) return false;
    std::vector<std::string>& attributes = aOut.emplace_back();
    while (!rdn.Empty()) {
      TDerCursor attribute, type, value;
      if (!rdn.Take(kSequence, attribute) || !attribute.Take(kOid, type) || attribute.Empty()) return false;
      const uint8_t tag = attribute.Data()[0];
      if (!attribute.TakeAny(value) || !attribute.Empty()) return false;
      std::string one = std::to_string(type.Size()) + ':';
      one.append(reinterpret_cast<const char*>(type.Data()), type.Size());
      one += CanonicalValue(tag, value);
      attributes.push_back(std::move(one));
    }
    std::sort(attributes.begin(), attributes.end());
  }
  return true;
}

// A certificate's extensions that matter to CRLs, read into aOut.
bool ReadCertExtensions(TDerCursor aExtensions, TCertFacts& aOut, bool& aHasKeyUsage, bool& aKeyCertSign,
                        bool& aCrlSign, bool& aHasConstraints) {
  while (!aExtensions.Empty()) {
    TExtension e;
    if (!TakeExtension(aExtensions, e)) return false;
    if (Is(e.Oid, kKeyUsage)) {
      // KeyUsage ::= BIT STRING; keyCertSign is bit 5, cRLSign bit 6 (in
      // the first byte after the count of unused bits: 0x04 and 0x02).
      TDerCursor bits;
      if (!e.Value.Take(kBitString, bits) || bits.Size() < 1) return false;
      aHasKeyUsage = true;
      aKeyCertSign = bits.Size() >= 2 && (bits.Data()[1] & 0x04) != 0;
      aCrlSign = bits.Size() >= 2 && (bits.Data()[1] & 0x02) != 0;
    } else if (Is(e.Oid, kBasicConstraints)) {
      // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, ... }.
      TDerCursor constraints, flag;
      if (!e.Value.Take(kSequence, constraints)) return false;
      aHasConstraints = true;
      aOut.Ca = constraints.Next(kBoolean) && constraints.Take(kBoolean, flag) && flag.Size() == 1 &&
                flag.Data()[0] != 0;
    } else if (Is(e.Oid, kSubjectKeyId)) {
      TDerCursor id;
      if (e.Value.Take(kOctets, id)) aOut.SubjectKeyId.assign(reinterpret_cast<const char*>(id.Data()), id.Size());
    } else if (Is(e.Oid, kCrlPoints)) {
      // CRLDistributionPoints ::= SEQUENCE OF DistributionPoint ::= SEQUENCE
      // { distributionPoint [0], reasons [1], cRLIssuer [2] }: the names of
      // the points of every reason that their issuer publishes. A point
      // that does not read names nothing.
      TDerCursor points;
      if (!e.Value.Take(kSequence, points)) continue;
      while (!points.Empty()) {
        TDerCursor point, name;
        if (!points.Take(kSequence, point)) break;
        if (!point.Next(0xA0) || !point.Take(0xA0, name) || !point.Empty()) continue;
        std::vector<std::string> names;
        if (ReadPointNames(name, names))
          aOut.PointNames.insert(aOut.PointNames.end(), names.begin(), names.end());
      }
    }
  }
  return true;
}

bool SharesName(const std::vector<std::string>& aOne, const std::vector<std::string>& aOther) {
  for (const std::string& one : aOne)
    if (std::find(aOther.begin(), aOther.end(), one) != aOther.end()) return true;
  return false;
}

// Whether the CRL's scope is complete for the certificate: every reason,
// no indirect CRL, of the certificate's kind, and of the partition the
// certificate names when it is one.
bool CompleteFor(const TCrlScope& aScope, const TCertFacts& aCert) {
  if (!aScope.Reasons.empty() || aScope.Indirect) return false;
  if (!aScope.PointNames.empty() && !SharesName(aScope.PointNames, aCert.PointNames)) return false;
  return true;
}

}  // namespace

bool ReadCrlFacts(const uint8_t* aDer, size_t aSize, TCrlFacts& aOut) {
  TDerCursor all(aDer, aSize, TDerLengths::Definite), crl, tbs, item, issuer;
  if (!all.Take(kSequence, crl) || !all.Empty() || !crl.Take(kSequence, tbs)) return false;
  if (tbs.Next(kInteger) && !tbs.Take(kInteger, item)) return false;
  if (!tbs.Take(kSequence, item) || !tbs.Take(kSequence, item, &issuer)) return false;
  TCrlFacts facts;
  facts.Issuer.assign(reinterpret_cast<const char*>(issuer.Data()), issuer.Size());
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

bool ReadCrls(std::string_view aFile, std::vector<std::vector<uint8_t>>& aDers) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(aFile.data());
  std::vector<std::vector<uint8_t>> read;
  size_t at = 0;
  // DER CRLs, each followed by white space or nothing, for as long as the
  // file goes on with a SEQUENCE; what follows them is PEM text.
  while (at < aFile.size() && bytes[at] == kSequence) {
    TDerElement element;
    if (!ReadDerElement(bytes, at, aFile.size(), element, TDerLengths::Definite)) return false;
    read.emplace_back(bytes + at, bytes + element.End());
    at = element.End();
    while (at < aFile.size() && IsWhiteSpace(aFile[at])) ++at;
  }
  if (at < aFile.size() && !PemCrls(aFile.substr(at), read)) return false;
  if (read.empty()) return false;
  aDers = std::move(read);
  return true;
}

bool ReadOneCrl(std::string_view aFile, std::vector<uint8_t>& aDer) {
  std::vector<std::vector<uint8_t>> crls;
  if (!ReadCrls(aFile, crls)) return false;
  for (const std::vector<uint8_t>& crl : crls)
    if (crl != crls.front()) return false;
  aDer = std::move(crls.front());
  return true;
}

bool ReadOneCrlFacts(std::string_view aFile, std::vector<uint8_t>& aDer, TCrlFacts& aFacts) {
  return ReadOneCrl(aFile, aDer) && ReadCrlFacts(aDer.data(), aDer.size(), aFacts);
}

bool ReadCertFacts(const uint8_t* aDer, size_t aSize, TCertFacts& aOut) {
  TDerCursor all(aDer, aSize, TDerLengths::Definite), cert, tbs, item, issuer, subject;
  if (!all.Take(kSequence, cert) || !all.Empty() || !cert.Take(kSequence, tbs)) return false;
  bool version1 = true;
  if (tbs.Next(kExplicit0)) {
    TDerCursor version, number;
    if (!tbs.Take(kExplicit0, version) || !version.Take(kInteger, number)) return false;
    version1 = number.Size() == 1 && number.Data()[0] == 0;
  }
  // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
  if (!tbs.Take(kInteger, item) || !tbs.Take(kSequence, item) || !tbs.Take(kSequence, item, &issuer) ||
      !tbs.Take(kSequence, item) || !tbs.Take(kSequence, item, &subject) || !tbs.Take(kSequence, item))
    return false;
  TCertFacts facts;
  facts.Issuer.assign(reinterpret_cast<const char*>(issuer.Data()), issuer.Size());
  facts.Subject.assign(reinterpret_cast<const char*>(subject.Data()), subject.Size());
  while (!tbs.Empty() && !tbs.Next(kExplicit3))
    if (!tbs.TakeAny(item)) return false;  // issuerUniqueID, subjectUniqueID
  bool hasKeyUsage = false, keyCertSign = false, crlSign = false, hasConstraints = false;
  if (!tbs.Empty()) {
    TDerCursor wrapped, extensions;
    if (!tbs.Take(kExplicit3, wrapped) || !wrapped.Take(kSequence, extensions) ||
        !ReadCertExtensions(extensions, facts, hasKeyUsage, keyCertSign, crlSign, hasConstraints))
      return false;
  }
  const bool issues = hasConstraints ? facts.Ca : version1 || (hasKeyUsage && keyCertSign);
  facts.MayIssueCrls = issues && (!hasKeyUsage || crlSign);
  aOut = std::move(facts);
  return true;
}

bool CrlEntryRemoved(const TCrlFacts& aCrl, const uint8_t* aSerial, size_t aSize) {
  if (aCrl.Removed.empty() || (!aSerial && aSize)) return false;
  while (aSize > 0 && *aSerial == 0) {
    ++aSerial;
    --aSize;
  }
  return std::binary_search(aCrl.Removed.begin(), aCrl.Removed.end(),
                            std::string(reinterpret_cast<const char*>(aSerial), aSize));
}

bool CertMayIssueCrls(const uint8_t* aCert, size_t aSize) {
  TCertFacts facts;
  return ReadCertFacts(aCert, aSize, facts) && facts.MayIssueCrls;
}

bool SameName(std::string_view aOne, std::string_view aOther) {
  if (aOne == aOther) return TDerCursor(reinterpret_cast<const uint8_t*>(aOne.data()), aOne.size()).Next(kSequence);
  std::vector<std::vector<std::string>> one, other;
  return CanonicalName(aOne, one) && CanonicalName(aOther, other) && one == other;
}

std::optional<size_t> FindCrlSigner(const TCrlFacts& aCrl, const std::vector<const TCertFacts*>& aCandidates,
                                    const std::function<bool(size_t)>& aVerifies) {
  std::vector<size_t> order;
  for (size_t i = 0; i < aCandidates.size(); ++i)
    if (aCandidates[i] && aCandidates[i]->MayIssueCrls && SameName(aCandidates[i]->Subject, aCrl.Issuer))
      order.push_back(i);
  // Those the CRL's key identifier names first.
  std::stable_partition(order.begin(), order.end(), [&](size_t i) {
    return !aCrl.AuthorityKeyId.empty() && aCandidates[i]->SubjectKeyId == aCrl.AuthorityKeyId;
  });
  for (size_t i : order)
    if (aVerifies(i)) return i;
  return std::nullopt;
}

bool CrlMayCount(const TCrlFacts& aCrl) {
  return !aCrl.Delta && !aCrl.UnknownCritical && !aCrl.Scope.AttributeCerts &&
         !(aCrl.Scope.UserCerts && aCrl.Scope.CaCerts);
}

bool CrlCovers(const TCrlFacts& aCrl, const TCertFacts& aCert) {
  if (!CrlMayCount(aCrl)) return false;
  if (aCrl.Scope.UserCerts && aCert.Ca) return false;
  if (aCrl.Scope.CaCerts && !aCert.Ca) return false;
  return true;
}

TCrlStanding JudgeCrl(const TCrlFacts& aCrl, int64_t aNow) {
  if (aCrl.Delta) return TCrlStanding::Delta;
  if (aCrl.UnknownCritical) return TCrlStanding::CriticalExtension;
  if (!CrlMayCount(aCrl)) return TCrlStanding::NoCertificates;
  if (aCrl.Age.ThisUpdate > aNow) return TCrlStanding::NotYetValid;
  if (!aCrl.Age.CurrentAt(aNow)) return TCrlStanding::Expired;
  return TCrlStanding::Complete;
}

bool CrlSupersedes(const TCrlAge& aNewer, const TCrlAge& aOlder) {
  if (aNewer.HasNumber && aOlder.HasNumber && aNewer.Number == aOlder.Number) return false;
  return CrlNewer(aNewer, aOlder);
}

TCrlChoice ChooseCrls(const std::vector<const TCrlFacts*>& aCrls, const TCertFacts& aCert, int64_t aNow) {
  TCrlChoice choice;
  const size_t n = aCrls.size();
  std::vector<bool> current(n);
  for (size_t i = 0; i < n; ++i)
    current[i] = aCrls[i] && JudgeCrl(*aCrls[i], aNow) == TCrlStanding::Complete;
  // The CRLs that cover the certificate and that no current CRL of their
  // scope supersedes.
  const TCrlFacts* newestStale = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (!aCrls[i] || !CrlCovers(*aCrls[i], aCert)) continue;
    bool superseded = false;
    for (size_t j = 0; j < n && !superseded; ++j)
      superseded = j != i && current[j] && aCrls[j]->Scope == aCrls[i]->Scope &&
                   CrlSupersedes(aCrls[j]->Age, aCrls[i]->Age);
    if (superseded) continue;
    choice.Counting.push_back(i);
    if (!CompleteFor(aCrls[i]->Scope, aCert)) continue;
    if (current[i]) {
      choice.Standing = TCrlChoice::TStanding::Current;
    } else if (!newestStale || CrlNewer(aCrls[i]->Age, newestStale->Age)) {
      newestStale = aCrls[i];
    }
  }
  if (!choice.Current() && newestStale)
    choice.Standing = newestStale->Age.ThisUpdate > aNow ? TCrlChoice::TStanding::NotYetValid
                                                          : TCrlChoice::TStanding::Expired;
  return choice;
}

TCrlIntake JudgeCrlIntake(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                          int64_t aNow) {
  TCrlIntake intake;
  intake.Standing = JudgeCrl(aNew, aNow);
  if (!CrlMayCount(aNew)) {
    intake.Verdict = TCrlIntakeVerdict::Refuse;
    return intake;
  }
  for (const THeldCrl& held : aHeld)
    if (held.Facts && !aNewDer.empty() && held.Der == aNewDer) {
      intake.Verdict = TCrlIntakeVerdict::Held;
      return intake;
    }
  for (const THeldCrl& held : aHeld)
    if (held.Facts && CrlMayCount(*held.Facts) && held.Facts->Scope == aNew.Scope &&
        JudgeCrl(*held.Facts, aNow) == TCrlStanding::Complete && CrlSupersedes(held.Facts->Age, aNew.Age)) {
      intake.Verdict = TCrlIntakeVerdict::Older;
      return intake;
    }
  intake.Verdict = TCrlIntakeVerdict::Take;
  const bool current = intake.Standing == TCrlStanding::Complete;
  for (size_t i = 0; i < aHeld.size(); ++i) {
    const TCrlFacts* held = aHeld[i].Facts;
    // A held CRL that may never count is left as it is: it is nobody's to
    // replace.
    if (!held || !CrlMayCount(*held) || !(held->Scope == aNew.Scope)) continue;
    if (held->Age.HasNumber && aNew.Age.HasNumber && held->Age.Number == aNew.Age.Number) intake.SameNumber = true;
    if (current && CrlSupersedes(aNew.Age, held->Age)) intake.Replaced.push_back(i);
  }
  return intake;
}

std::vector<size_t> HeldCrlsOfKey(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                                  const std::function<bool(size_t)>& aVerifies) {
  std::vector<size_t> ofKey;
  for (size_t i = 0; i < aHeld.size(); ++i) {
    if (!aHeld[i].Facts) continue;
    if ((!aNewDer.empty() && aHeld[i].Der == aNewDer) ||
        (SameName(aHeld[i].Facts->Issuer, aNew.Issuer) && aVerifies && aVerifies(i)))
      ofKey.push_back(i);
  }
  return ofKey;
}

TCrlIntake JudgeCrlIntakeOfKey(const TCrlFacts& aNew, std::string_view aNewDer, const std::vector<THeldCrl>& aHeld,
                               const std::function<bool(size_t)>& aVerifies, int64_t aNow) {
  const std::vector<size_t> ofKey = HeldCrlsOfKey(aNew, aNewDer, aHeld, aVerifies);
  std::vector<THeldCrl> held;
  held.reserve(ofKey.size());
  for (size_t i : ofKey) held.push_back(aHeld[i]);
  TCrlIntake intake = JudgeCrlIntake(aNew, aNewDer, held, aNow);
  for (size_t& i : intake.Replaced) i = ofKey[i];
  return intake;
}

}  // namespace cx
