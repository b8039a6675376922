#include "mpro_crl_age.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DerReader.h"
#include "MIMECODE.h"

namespace mpro {

namespace {

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kBoolean = 0x01, kOctets = 0x04, kOid = 0x06,
                  kUtcTime = 0x17, kGeneralizedTime = 0x18, kExtensions = 0xA0;
// 2.5.29.20, cRLNumber.
constexpr uint8_t kCrlNumberOid[] = {0x55, 0x1D, 0x14};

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

// A time of a CRL: the content of a UTCTime (aTag kUtcTime) or a
// GeneralizedTime, in seconds since 1970.
bool ReadTime(uint8_t aTag, const cx::TDerCursor& aContent, int64_t& aOut) {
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
  if (n - at < 11 || !ReadDigits(t + at, 2, month) || !ReadDigits(t + at + 2, 2, day) || !ReadDigits(t + at + 4, 2, hour) ||
      !ReadDigits(t + at + 6, 2, minute) || !ReadDigits(t + at + 8, 2, second))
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

// Takes a time element from aFrom.
bool TakeTime(cx::TDerCursor& aFrom, int64_t& aOut) {
  const uint8_t tag = aFrom.Next(kUtcTime) ? kUtcTime : kGeneralizedTime;
  cx::TDerCursor content;
  return aFrom.Take(tag, content) && ReadTime(tag, content, aOut);
}

// The CRL number held in an extension's value: one INTEGER filling it, not
// negative, without padding; its magnitude without leading zero bytes.
bool ReadNumber(cx::TDerCursor aValue, std::string& aOut) {
  cx::TDerCursor integer;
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

// The age of a DER CRL: CertificateList ::= SEQUENCE { tbsCertList, ... },
// TBSCertList ::= SEQUENCE { version INTEGER OPTIONAL, signature, issuer,
// thisUpdate, nextUpdate OPTIONAL, revokedCertificates OPTIONAL,
// crlExtensions [0] EXPLICIT Extensions OPTIONAL } (RFC 5280, 5.1).
bool ReadDerCrlAge(const uint8_t* aData, size_t aSize, cx::TCrlAge& aAge) {
  cx::TDerCursor all(aData, aSize, cx::TDerLengths::Definite), crl, tbs, item;
  if (!all.Take(kSequence, crl) || !crl.Take(kSequence, tbs)) return false;
  if (tbs.Next(kInteger) && !tbs.Take(kInteger, item)) return false;
  if (!tbs.Take(kSequence, item) || !tbs.Take(kSequence, item)) return false;
  cx::TCrlAge age;
  if (!TakeTime(tbs, age.ThisUpdate)) return false;
  if (tbs.Next(kUtcTime) || tbs.Next(kGeneralizedTime)) {
    if (!TakeTime(tbs, age.NextUpdate)) return false;
    age.HasNextUpdate = true;
  }
  if (tbs.Next(kSequence) && !tbs.Take(kSequence, item)) return false;
  if (tbs.Next(kExtensions)) {
    cx::TDerCursor wrapped, extensions;
    if (!tbs.Take(kExtensions, wrapped) || !wrapped.Take(kSequence, extensions)) return false;
    int numbers = 0;
    bool numberRead = false;
    while (!extensions.Empty()) {
      cx::TDerCursor extension, oid, critical, value;
      if (!extensions.Take(kSequence, extension) || !extension.Take(kOid, oid)) return false;
      if (extension.Next(kBoolean) && !extension.Take(kBoolean, critical)) return false;
      if (!extension.Take(kOctets, value)) return false;
      if (oid.Size() == sizeof kCrlNumberOid &&
          std::equal(oid.Data(), oid.Data() + oid.Size(), kCrlNumberOid)) {
        ++numbers;
        numberRead = ReadNumber(value, age.Number);
      }
    }
    age.HasNumber = numbers == 1 && numberRead;
    if (!age.HasNumber) age.Number.clear();
  }
  aAge = std::move(age);
  return true;
}

// The bytes of the first "X509 CRL" block of PEM text; empty when there is
// none or its body is no base64.
std::vector<uint8_t> PemCrlBytes(std::string_view aText) {
  static constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
  const size_t begin = aText.find(kBegin);
  if (begin == std::string_view::npos) return {};
  const size_t bodyAt = begin + kBegin.size();
  const size_t end = aText.find(kEnd, bodyAt);
  if (end == std::string_view::npos) return {};
  std::string body;
  for (const char c : aText.substr(bodyAt, end - bodyAt))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  try {
    return DecodeBase64ToBytes(body);
  } catch (const EMimeException&) {
    return {};
  }
}

}  // namespace

bool ReadCrlAge(std::string_view aBytes, cx::TCrlAge& aAge) {
  if (ReadDerCrlAge(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size(), aAge)) return true;
  const std::vector<uint8_t> der = PemCrlBytes(aBytes);
  return !der.empty() && ReadDerCrlAge(der.data(), der.size(), aAge);
}

}  // namespace mpro
