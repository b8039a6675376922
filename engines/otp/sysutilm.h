// Compact calendar types of the one-time-password engines and their text
// forms: TSysDate, a day number of the proleptic Gregorian calendar (day 1
// is 01.01.0001), and TSysTime, a time of day in units of 1/10000 second;
// plus a strict parser of unsigned 64-bit integer text.
#pragma once

#include <cstdint>
#include <string>

#include "OtpExcept.h"

namespace otp {

using TSysDate = std::int32_t;
using TSysTime = std::int32_t;
// Days since 30.12.1899 00:00; the fraction is the time of day.
using TDateTime = double;

inline constexpr TSysDate kSysDateOfDateTimeZero = 693594;  // 30.12.1899
inline constexpr TSysDate kSysDateOfUnixEpoch = 719163;     // 01.01.1970
inline constexpr std::int32_t kSysTimeUnitsPerDay = 864000000;

// Value taken as an unsigned 16-bit number, "0" put in front up to Width
// characters; a longer text is not cut.
std::u16string IntToZeroPaddedStr(std::int32_t Value, std::uint8_t Width);
// 693594 + DateTime truncated toward zero; EConvertError when the result
// is no 32-bit day number.
TSysDate DateTimeToSysDate(TDateTime DateTime);
// Date - 693594; EConvertError for a day number below 1.
TDateTime SysDateToDateTime(TSysDate Date);
double SysTimeToDayFraction(TSysTime Time);
// DD.MM.YYYY; EConvertError for a day number below 1.
std::u16string SysDateToStr(TSysDate Date);
// HH:MM:SS.ZZZZ, hours not reduced modulo 24; a negative time is written
// as "-" followed by the text of its magnitude.
std::u16string SysTimeToStr(TSysTime Time);
// DD.MM.YYYY (plain decimal digits, a valid date in years 1..9999) to its
// day number, or -1.
TSysDate StrToSysDate(const std::u16string& Text);
// Code 0 on success, else the 1-based position where the parse stopped.
std::uint64_t ValUInt64(const std::u16string& Text, std::int32_t& Code);

// Calendar helpers shared with the engine: day number of a valid date and
// back (Date >= 1).
bool IsValidCalendarDate(std::int32_t Year, std::int32_t Month, std::int32_t Day);
TSysDate EncodeSysDate(std::int32_t Year, std::int32_t Month, std::int32_t Day);
void DecodeSysDate(TSysDate Date, std::int32_t& Year, std::int32_t& Month, std::int32_t& Day);

}  // namespace otp
