/*
 * Converts between day numbers (TSysDate), calendar dates, TDateTime day counts and their texts,
 * and parses unsigned 64-bit integer text. EncodeSysDate and DecodeSysDate go through
 * DaysFromCivil and CivilFromDays, which count days from 01.01.1970, and shift the result by
 * kSysDateOfUnixEpoch. StrToSysDate validates the date itself and returns -1 on bad text. The
 * other conversions raise EConvertError. The text writers build their digits with Num and Padded.
 */
#include "sysutilm.h"

#include <cmath>
#include <limits>

namespace otp {

namespace {

// Days from 01.01.1970 of a proleptic Gregorian date (era arithmetic over
// 400-year cycles of 146097 days).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Starts the year in March so that a leap day falls last in its year. For 01.01.1970: y = 1969,
  // era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division, so that negative years fall in the era below zero rather than in era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day within the March-based year: March gives 0, and January and February come after December
  // (month index 10 and 11).
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z is days from 01.01.1970 and comes back as a proleptic Gregorian
// date.
void CivilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  // Moves the origin to 01.03.0000, the start of an era.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Year of the era, 0..399, after taking out the leap days counted before doe.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1..12. The year below then moves up by one for January
  // and February.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Decimal digits of v; callers pass only non-negative values (a magnitude or a number cast to 16
// bits unsigned).
std::u16string Num(std::int64_t v) {
  std::u16string s;
  if (v == 0) return u"0";
  while (v > 0) {
    s.insert(s.begin(), char16_t(u'0' + v % 10));
    v /= 10;
  }
  return s;
}

std::u16string Padded(std::int64_t v, std::size_t width) {
  std::u16string s = Num(v);
  if (s.size() < width) s.insert(0, width - s.size(), u'0');
  return s;
}

// Day numbers start at 1 (01.01.0001); zero and negatives are refused before any arithmetic.
void RequireValidDay(TSysDate Date) {
  if (Date < 1) throw EConvertError(u"Invalid argument to time encode");
}

// Callers check the text's length first, so every index read here exists; at most four digits, so
// v cannot overflow.
bool ParseDigits(const std::u16string& s, std::size_t pos, std::size_t len, std::int32_t& out) {
  std::int32_t v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    char16_t c = s[i];
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  out = v;
  return true;
}

}  // namespace

// For example, 29.02.1900 is refused (divisible by 100, not by 400) and 29.02.2000 is accepted.
bool IsValidCalendarDate(std::int32_t Year, std::int32_t Month, std::int32_t Day) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  int limit = kDays[Month - 1];
  bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  if (Month == 2 && leap) limit = 29;
  return Day <= limit;
}

// For example, 01.01.1970 gives 0 + 719163 = 719163.
TSysDate EncodeSysDate(std::int32_t Year, std::int32_t Month, std::int32_t Day) {
  if (!IsValidCalendarDate(Year, Month, Day)) throw EConvertError(u"Invalid argument to date encode");
  return TSysDate(DaysFromCivil(Year, Month, Day) + kSysDateOfUnixEpoch);
}

void DecodeSysDate(TSysDate Date, std::int32_t& Year, std::int32_t& Month, std::int32_t& Day) {
  RequireValidDay(Date);
  std::int64_t y, m, d;
  CivilFromDays(std::int64_t(Date) - kSysDateOfUnixEpoch, y, m, d);
  Year = std::int32_t(y);
  Month = std::int32_t(m);
  Day = std::int32_t(d);
}

// The 16-bit cast makes -1 "65535" and 70000 "4464".
std::u16string IntToZeroPaddedStr(std::int32_t Value, std::uint8_t Width) {
  return Padded(static_cast<std::uint16_t>(Value), Width);
}

// Truncation toward zero: 1.75 gives 693595 (31.12.1899), and -0.5 gives 693594. The negated range
// test also rejects NaN, whose comparisons are all false.
TSysDate DateTimeToSysDate(TDateTime DateTime) {
  double days = std::trunc(DateTime);
  double r = days + kSysDateOfDateTimeZero;
  if (!(r >= double(std::numeric_limits<std::int32_t>::min()) &&
        r <= double(std::numeric_limits<std::int32_t>::max())))
    throw EConvertError(u"Invalid date and time value");
  return TSysDate(r);
}

// For example, 719163 (01.01.1970) gives 25569.
TDateTime SysDateToDateTime(TSysDate Date) {
  RequireValidDay(Date);
  return TDateTime(std::int64_t(Date) - kSysDateOfDateTimeZero);
}

// For example, 432000000 units give 0.5.
double SysTimeToDayFraction(TSysTime Time) { return double(Time) / kSysTimeUnitsPerDay; }

std::u16string SysDateToStr(TSysDate Date) {
  std::int32_t y, m, d;
  DecodeSysDate(Date, y, m, d);
  return IntToZeroPaddedStr(d, 2) + u"." + IntToZeroPaddedStr(m, 2) + u"." + IntToZeroPaddedStr(y, 4);
}

// One hour is 36000000 units, one minute 600000, one second 10000. 452961234 gives
// "12:34:56.1234".
std::u16string SysTimeToStr(TSysTime Time) {
  std::int64_t t = Time;
  std::u16string sign;
  if (t < 0) {
    sign = u"-";
    t = -t;
  }
  std::int64_t hours = t / 36000000;
  std::int64_t minutes = (t % 36000000) / 600000;
  std::int64_t seconds = (t % 600000) / 10000;
  std::int64_t fraction = t % 10000;
  return sign + Padded(hours, 2) + u":" + Padded(minutes, 2) + u":" + Padded(seconds, 2) + u"." +
         Padded(fraction, 4);
}

// The date is checked before EncodeSysDate, so bad input gives -1 and never its exception.
// "31.12.1999" is accepted, but "1.1.2000" and "31.02.2000" give -1.
TSysDate StrToSysDate(const std::u16string& Text) {
  if (Text.size() != 10 || Text[2] != u'.' || Text[5] != u'.') return -1;
  std::int32_t d, m, y;
  if (!ParseDigits(Text, 0, 2, d) || !ParseDigits(Text, 3, 2, m) || !ParseDigits(Text, 6, 4, y)) return -1;
  if (!IsValidCalendarDate(y, m, d)) return -1;
  return EncodeSysDate(y, m, d);
}

// Skips leading blanks and one '+'. Hex is chosen by "$", "x", "X" or "0x". A '-' stops the parse
// at once.
std::uint64_t ValUInt64(const std::u16string& Text, std::int32_t& Code) {
  std::uint64_t value = 0;
  if (Text.empty()) {
    Code = 1;
    return 0;
  }
  std::size_t i = 0;  // 0-based; positions reported 1-based
  const std::size_t n = Text.size();
  while (i < n && Text[i] == u' ') ++i;
  if (i < n && Text[i] == u'+') ++i;
  unsigned base = 10;
  if (i < n && (Text[i] == u'$' || Text[i] == u'x' || Text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && Text[i] == u'0' && (Text[i + 1] == u'x' || Text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  bool any = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < n; ++i) {
    char16_t c = Text[i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = unsigned(c - u'0');
    else if (base == 16 && c >= u'A' && c <= u'F')
      d = unsigned(c - u'A' + 10);
    else if (base == 16 && c >= u'a' && c <= u'f')
      d = unsigned(c - u'a' + 10);
    else
      break;
    // Same as value * base + d > kMax without overflowing. The value read so far is returned, with
    // Code at the digit that would overflow.
    if ((kMax - d) / base < value) {
      Code = std::int32_t(i + 1);
      return value;
    }
    value = value * base + d;
    any = true;
  }
  // "12a" gives 12 with Code 3. Blanks alone or a bare "0x" read no digit and give n + 1.
  Code = (any && i == n) ? 0 : std::int32_t(i + 1);
  return value;
}

}  // namespace otp
