/*
 * Implements a tagged value, TKxVariant, whose varType selects which payload is live: one scalar
 * in the 8-byte value area, a UTF-16 or 8-bit string, a byte array shared between copies, or an
 * interface pointer that each holder keeps a reference on. Constructors and FromPlatformVariant
 * set the tag and payload. The As* methods accept a fixed set of kinds and raise ELVarConvertError
 * naming the kind for any other. The binary operators take their result kind from letter tables
 * and then compute in exact 128-bit integers, in long double, or on currency amounts scaled by
 * 10000. Comparisons first check the pair against an acceptance rule and then order both values
 * through one shared Compare.
 */
#include "VarTypes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "OtpExcept.h"
#include "platform/platform.h"

namespace otp {

// Entry i names kind value i in error messages, and KindName reads it only for values below 27, so
// a kind added to the enumeration needs its name at the matching index and a larger count.
const char16_t* const VrtTypeNames[27] = {
    u"None",    u"COMObj",  u"Byte",     u"Smallint", u"Word",       u"Int32",      u"UInt32",
    u"Double",  u"Extended", u"Char",    u"String",   u"Boolean",    u"WordBool",   u"Pointer",
    u"SysDate", u"SysTime", u"DateTime", u"Variant",  u"Int64",      u"UInt64",     u"Currency",
    u"ANSIChar", u"ANSIString", u"Bytes", u"Obj",     u"Array",      u"Record"};

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Widens each byte to one UTF-16 unit, which gives the right text only for ASCII input such as the
// digits and letters FloatToText produces.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes the magnitude in unsigned arithmetic so the most negative value negates without overflow,
// then prepends digits from the least significant: -120 gives m = 120, inserts "0", "2", "1" to
// make "120", then "-120".
std::u16string Dec(i128 v) {
  if (v == 0) return u"0";
  const bool neg = v < 0;
  u128 m = neg ? u128(0) - u128(v) : u128(v);
  std::u16string s;
  while (m > 0) {
    s.insert(s.begin(), char16_t(u'0' + unsigned(m % 10)));
    m /= 10;
  }
  if (neg) s.insert(s.begin(), u'-');
  return s;
}

// A value outside the name table is shown as its decimal number, so a message never indexes past
// the table.
std::u16string KindName(TVrtSimpleType k) {
  if (unsigned(k) < 27) return VrtTypeNames[k];
  return Dec(unsigned(k));
}

// Marked noreturn so callers that must return a value can end a branch with a Raise call.
[[noreturn]] void Raise(const char16_t* prefix, TVrtSimpleType k) {
  throw ELVarConvertError(prefix + KindName(k));
}

// Message for a binary operator: prefix, left kind name, separator, right kind name.
[[noreturn]] void Raise2(const char16_t* prefix, TVrtSimpleType l, const char16_t* sep, TVrtSimpleType r) {
  throw ELVarConvertError(prefix + KindName(l) + sep + KindName(r));
}

// The seven integer kinds only; day number, time of day and currency are not in this set.
bool IsIntKind(TVrtSimpleType k) {
  switch (k) {
    case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtUInt32: case vtInt64: case vtUInt64:
      return true;
    default:
      return false;
  }
}
bool IsFloatKind(TVrtSimpleType k) { return k == vtDouble || k == vtExtended; }
// Numeric means integer, floating or currency; dates and times are not numeric here, so division
// and unary plus reject them.
bool IsNumericKind(TVrtSimpleType k) { return IsIntKind(k) || IsFloatKind(k) || k == vtCurrency; }
bool IsTextKind(TVrtSimpleType k) {
  return k == vtChar || k == vtString || k == vtANSIChar || k == vtANSIString;
}
bool IsAnsiTextKind(TVrtSimpleType k) { return k == vtANSIChar || k == vtANSIString; }
bool IsBoolKind(TVrtSimpleType k) { return k == vtBoolean || k == vtWordBool; }
// Integer kinds with the day number and the time of day, which count as
// integers in arithmetic and comparisons.
bool IsIntLike(TVrtSimpleType k) { return IsIntKind(k) || k == vtSysDate || k == vtSysTime; }

// Exact value of an integer-like payload.
i128 IntOf(const TKxVariant& v) {
  // Every case widens exactly, since 128 bits hold both the Int64 and the UInt64 range. Any other
  // kind reads as 0, so callers check the kind first (IsIntLike).
  switch (v.varType) {
    case vtByte: return v.vByte;
    case vtSmallint: return v.vSmallint;
    case vtWord: return v.vWord;
    case vtInt32: return v.vInt32;
    case vtUInt32: return v.vUInt32;
    case vtInt64: return v.vInt64;
    case vtUInt64: return v.vUInt64;
    case vtSysDate: return v.vSysDate;
    case vtSysTime: return v.vSysTime;
    default: return 0;
  }
}

// Value of a numeric or date payload in extended precision; currency by its
// amount, a date-time by its number of days.
long double FloatOf(const TKxVariant& v) {
  // Currency is its stored integer over 10000, so raw 12345 gives 1.2345. UInt64 has its own case
  // because the default path casts through int64, which would turn values above 2^63-1 negative.
  // Kinds that are not int-like reach the default with IntOf giving 0.
  switch (v.varType) {
    case vtDouble: return v.vDouble;
    case vtExtended: return v.vExtended;
    case vtDateTime: return v.vDateTime;
    case vtCurrency: return static_cast<long double>(v.vCurrency) / 10000.0L;
    case vtUInt64: return static_cast<long double>(v.vUInt64);
    default: return static_cast<long double>(static_cast<std::int64_t>(IntOf(v)));
  }
}

// Value times 10000: the stored integer of a currency, else the value scaled.
long double ScaledOf(const TKxVariant& v) {
  // A currency keeps its stored integer exactly; any other kind is scaled by 10000, so Int32 3
  // gives 30000.
  if (v.varType == vtCurrency) return static_cast<long double>(v.vCurrency);
  return FloatOf(v) * 10000.0L;
}

// Nearest integer, ties to even. A value outside the signed 64-bit range or
// NaN gives the integer-indefinite value 0x8000000000000000, as the x87
// store does.
std::int64_t RoundToInt64(long double x) {
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4. The range test is negated so that
  // NaN, which fails every comparison, also lands in the minimum branch.
  const long double r = std::nearbyint(x);
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A value of an integer kind holding x reduced to the kind's width.
TKxVariant MakeInt(TVrtSimpleType k, i128 x) {
  // The value is taken as its 128-bit two's complement and cut to the kind's width: Byte with 300
  // stores 44, Smallint with -1 stores 0xFFFF, read back as -1. A non-integer kind gets the tag
  // but no payload.
  const u128 u = static_cast<u128>(x);
  TKxVariant v;
  v.varType = k;
  switch (k) {
    case vtByte: v.vByte = static_cast<std::uint8_t>(u); break;
    case vtSmallint: v.vSmallint = static_cast<std::int16_t>(static_cast<std::uint16_t>(u)); break;
    case vtWord: v.vWord = static_cast<std::uint16_t>(u); break;
    case vtInt32: v.vInt32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(u)); break;
    case vtUInt32: v.vUInt32 = static_cast<std::uint32_t>(u); break;
    case vtInt64: v.vInt64 = static_cast<std::int64_t>(static_cast<std::uint64_t>(u)); break;
    case vtUInt64: v.vUInt64 = static_cast<std::uint64_t>(u); break;
    default: break;
  }
  return v;
}

// Every kind is narrowed to double at the store, Extended included, because vExtended holds a
// double (the long double constructor narrows too). Extra precision from long double arithmetic
// does not survive.
TKxVariant MakeFloat(TVrtSimpleType k, long double x) {
  TKxVariant v;
  v.varType = k;
  const double d = static_cast<double>(x);
  if (k == vtExtended)
    v.vExtended = d;
  else if (k == vtDateTime)
    v.vDateTime = d;
  else
    v.vDouble = d;
  return v;
}

// Rounds an amount already scaled by 10000 to the stored integer; an amount beyond the int64 range
// becomes the minimum value.
TKxVariant MakeCurrencyScaled(long double scaled) { return TKxVariant(Currency::FromRaw(RoundToInt64(scaled))); }

TKxVariant MakeBool(bool b) { return TKxVariant(b); }
// True is stored as -1 (all bits set) and false as 0.
TKxVariant MakeWordBool(bool b) {
  TKxVariant v;
  v.varType = vtWordBool;
  v.vWordBool = b ? -1 : 0;
  return v;
}
// Reads vBoolean for a Boolean and vWordBool for every other kind, so callers pass only the two
// boolean kinds; any nonzero value counts as true.
bool Truth(const TKxVariant& v) { return v.varType == vtBoolean ? v.vBoolean != 0 : v.vWordBool != 0; }

// UTF-16 text of a text kind (ANSI kinds converted from Windows-1251).
std::u16string TextOf(const TKxVariant& v) {
  // Non-text kinds give an empty text, so callers check IsTextKind first.
  switch (v.varType) {
    case vtChar: return std::u16string(1, v.vChar);
    case vtString: return v.vString;
    case vtANSIChar: return plat::AnsiToUtf16(std::string(1, v.vANSIChar));
    case vtANSIString: return plat::AnsiToUtf16(v.vANSIString);
    default: return {};
  }
}
// Anything but ANSIChar is read as an ANSIString, so callers pass only the 8-bit kinds.
std::string AnsiOf(const TKxVariant& v) {
  return v.varType == vtANSIChar ? std::string(1, v.vANSIChar) : v.vANSIString;
}

// General floating format: up to 15 significant digits, fixed notation for
// decimal exponents -5..14, else d.dddE[-]x; "." as the decimal separator.
std::u16string FloatToText(double x) {
  // Example 1234.5: to_chars gives "1.23450000000000e+03", digits become "123450000000000",
  // trailing zeros drop to "12345", exponent 3 takes the fixed branch and yields "1234.5". For
  // 0.0001234 the exponent -4 yields "0." + "000" + "1234".
  if (std::isnan(x)) return u"NAN";
  if (std::isinf(x)) return x < 0 ? u"-INF" : u"INF";
  if (x == 0) return u"0";
  char buf[64];
  // Fourteen digits after the point plus the leading digit make the 15 significant digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
  std::string s(buf, res.ptr);
  const bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  const std::size_t e = s.find('e');
  const int exp10 = std::atoi(s.c_str() + e + 1);
  // Drops the point at index 1; the sign was removed above, so the mantissa starts at index 0.
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Exponents of 15 and above or below -4 use the scientific form, e.g. 1e15 gives "1E15" with no
  // point because only one digit remains.
  if (exp10 >= 15 || exp10 < -4) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp10);
  } else if (exp10 < 0) {
    // Needs -exp10-1 zeros after the point: exponent -2 with digits "15" gives "0.015".
    out = "0." + std::string(std::size_t(-exp10 - 1), '0') + digits;
  } else {
    // All digits lie before the point, so zeros pad up to the exponent: digits "15" with exponent
    // 3 give "1500".
    if (digits.size() <= std::size_t(exp10) + 1) {
      out = digits + std::string(std::size_t(exp10) + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, std::size_t(exp10) + 1) + "." + digits.substr(std::size_t(exp10) + 1);
    }
  }
  return Ascii((neg ? "-" : "") + out);
}

// Currency amount with up to four decimals, trailing zeros dropped.
std::u16string CurrencyToText(std::int64_t raw) {
  // The magnitude is taken unsigned so the int64 minimum negates without overflow. Raw -12500
  // gives integer part "1", fraction 2500 padded to "2500" and trimmed to "25", so "-1.25"; raw 5
  // gives "0.0005".
  const bool neg = raw < 0;
  const std::uint64_t m = neg ? std::uint64_t(0) - std::uint64_t(raw) : std::uint64_t(raw);
  std::u16string s = Dec(i128(m / 10000));
  std::uint64_t frac = m % 10000;
  if (frac != 0) {
    std::u16string f = Dec(i128(frac));
    f.insert(0, 4 - f.size(), u'0');
    while (f.back() == u'0') f.pop_back();
    s += u"." + f;
  }
  return neg ? u"-" + s : s;
}

// Expects a value in 0..99; the hour, minute and second passed here stay in that range.
std::u16string TwoDigits(std::int64_t v) {
  return std::u16string{char16_t(u'0' + v / 10), char16_t(u'0' + v % 10)};
}

// Date DD.MM.YYYY, then a blank and HH:MM:SS unless the time is 00:00:00.
std::u16string DateTimeToText(double dt) {
  // The time of day comes from the fraction's absolute value, so a negative date shows the same
  // clock time as its magnitude's fraction. Milliseconds are rounded, then the whole seconds are
  // shown and the milliseconds dropped; 0.75 gives 64800000 ms, shown as 18:00:00.
  std::u16string s = SysDateToStr(DateTimeToSysDate(dt));
  const double frac = std::fabs(dt - std::trunc(dt));
  std::int64_t ms = std::llround(frac * 86400000.0);
  // A fraction that rounds up to a full day would give hour 24; the cap shows 23:59:59 instead.
  if (ms >= 86400000) ms = 86399999;
  const std::int64_t h = ms / 3600000, m = ms / 60000 % 60, sec = ms / 1000 % 60;
  if (h != 0 || m != 0 || sec != 0) s += u" " + TwoDigits(h) + u":" + TwoDigits(m) + u":" + TwoDigits(sec);
  return s;
}

// Text forms shared by the string and 8-bit string conversions; false for
// a kind without one.
bool TextForm(const TKxVariant& v, std::u16string& out) {
  // Shared by AsString and AsAnsiString. None gives empty text, while pointers, objects, byte
  // arrays and interfaces have no text form.
  switch (v.varType) {
    case vtNone: out.clear(); return true;
    case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtUInt32: case vtInt64: case vtUInt64:
      out = Dec(IntOf(v)); return true;
    case vtDouble: out = FloatToText(v.vDouble); return true;
    case vtExtended: out = FloatToText(v.vExtended); return true;
    case vtCurrency: out = CurrencyToText(v.vCurrency); return true;
    case vtDateTime: out = DateTimeToText(v.vDateTime); return true;
    case vtSysDate: out = SysDateToStr(v.vSysDate); return true;
    case vtSysTime: out = SysTimeToStr(v.vSysTime); return true;
    case vtBoolean: out = v.vBoolean != 0 ? u"True" : u"False"; return true;
    case vtWordBool: out = v.vWordBool != 0 ? u"True" : u"False"; return true;
    case vtChar: case vtANSIChar: case vtString: case vtANSIString: out = TextOf(v); return true;
    default: return false;
  }
}

// Name of a platform variant type code as the platform writes it.
std::u16string PlatformVarTypeName(TPlatformVarType code) {
  // Index i is the name of base code i for codes 0 to 0x15, e.g. 0x11 is "Byte".
  static const char16_t* const kNames[] = {
      u"Empty",   u"Null",    u"Smallint", u"Integer", u"Single",   u"Double", u"Currency", u"Date",
      u"OleStr",  u"Dispatch", u"Error",   u"Boolean", u"Variant",  u"Unknown", u"Decimal", u"$0F",
      u"ShortInt", u"Byte",   u"Word",     u"LongWord", u"Int64",   u"UInt64"};
  // The low 12 bits are the base code; the 0x2000 and 0x4000 bits add prefixes below, so 0x2011
  // reads "Array Byte", and with both bits set the result is "ByRef Array ...".
  const unsigned base = code & 0x0FFF;
  std::u16string name;
  if (base < sizeof kNames / sizeof kNames[0])
    name = kNames[base];
  else if (base == 0x48)
    name = u"StrArg";
  else if (base == 0x4A)
    name = u"UStrArg";
  else if (base == 0x100)
    name = u"String";
  else if (base == 0x102)
    name = u"UnicodeString";
  else {
    static const char* hex = "0123456789ABCDEF";
    name = u"$";
    // Shifts 8, 4 and 0 print the three hex digits of the 12-bit base, so 0x123 reads "$123".
    for (int shift = 8; shift >= 0; shift -= 4) name += char16_t(hex[(base >> shift) & 15]);
  }
  if (code & 0x2000) name = u"Array " + name;
  if (code & 0x4000) name = u"ByRef " + name;
  return name;
}

}  // namespace

// ---- Construction -----------------------------------------------------------

TKxVariant::TKxVariant(std::uint8_t v) : varType(vtByte) { vByte = v; }
TKxVariant::TKxVariant(std::uint16_t v) : varType(vtWord) { vWord = v; }
TKxVariant::TKxVariant(std::int16_t v) : varType(vtSmallint) { vSmallint = v; }
TKxVariant::TKxVariant(std::int32_t v) : varType(vtInt32) { vInt32 = v; }
TKxVariant::TKxVariant(std::uint32_t v) : varType(vtUInt32) { vUInt32 = v; }
TKxVariant::TKxVariant(std::int64_t v) : varType(vtInt64) { vInt64 = v; }
TKxVariant::TKxVariant(std::uint64_t v) : varType(vtUInt64) { vUInt64 = v; }
TKxVariant::TKxVariant(double v) : varType(vtDouble) { vDouble = v; }
// Stored as double, so an Extended value holds no more precision than a Double.
TKxVariant::TKxVariant(long double v) : varType(vtExtended) { vExtended = static_cast<double>(v); }
TKxVariant::TKxVariant(Currency v) : varType(vtCurrency) { vCurrency = v.Raw; }
TKxVariant::TKxVariant(char16_t v) : varType(vtChar) { vChar = v; }
// A plain char makes the 8-bit character kind, not the UTF-16 one.
TKxVariant::TKxVariant(char v) : varType(vtANSIChar) { vANSIChar = v; }
TKxVariant::TKxVariant(std::u16string v) : varType(vtString), vString(std::move(v)) {}
// A null pointer gives an empty String rather than failing.
TKxVariant::TKxVariant(const char16_t* v) : varType(vtString), vString(v ? v : u"") {}
TKxVariant::TKxVariant(std::string v) : varType(vtANSIString), vANSIString(std::move(v)) {}
TKxVariant::TKxVariant(const char* v) : varType(vtANSIString), vANSIString(v ? v : "") {}
TKxVariant::TKxVariant(bool v) : varType(vtBoolean) { vBoolean = v ? 1 : 0; }
TKxVariant::TKxVariant(void* v) : varType(vtPointer) { vPointer = v; }
TKxVariant::TKxVariant(TBytes v) : varType(vtBytes), vBytes(std::move(v)) {}
// The value takes its own reference on the interface, which the destructor releases.
TKxVariant::TKxVariant(IDispatch* v) : varType(vtCOMObj), vCOMObj(v) {
  if (vCOMObj) vCOMObj->AddRef();
}

// ---- Copies and the interface reference ---------------------------------------

static_assert(sizeof(TKxVariant::FValueArea) == 8, "the value area is the widest payload");

// Copies share one byte array (the pointer is copied, not the array) and each copy adds its own
// interface reference. The value area is copied raw, whichever scalar is live.
TKxVariant::TKxVariant(const TKxVariant& other)
    : varType(other.varType),
      vString(other.vString),
      vANSIString(other.vANSIString),
      vBytes(other.vBytes),
      vCOMObj(other.vCOMObj) {
  std::memcpy(&FValueArea, &other.FValueArea, sizeof FValueArea);
  if (vCOMObj) vCOMObj->AddRef();
}

// The source gives up its strings, byte array and interface pointer, then becomes None with a zero
// value area; with its interface pointer null, its destructor releases nothing.
TKxVariant::TKxVariant(TKxVariant&& other) noexcept
    : varType(other.varType),
      vString(std::move(other.vString)),
      vANSIString(std::move(other.vANSIString)),
      vBytes(std::move(other.vBytes)),
      vCOMObj(std::exchange(other.vCOMObj, nullptr)) {
  std::memcpy(&FValueArea, &other.FValueArea, sizeof FValueArea);
  other.varType = vtNone;
  other.vString.clear();
  other.vANSIString.clear();
  other.FValueArea = 0;
}

// Takes the argument by value: the copy (or move) is made before anything of
// the receiver changes, and the reference held before goes with the argument.
TKxVariant& TKxVariant::operator=(TKxVariant other) noexcept {
  Swap(other);
  return *this;
}

// Only the interface reference needs releasing; strings and the shared byte array free themselves.
TKxVariant::~TKxVariant() {
  if (vCOMObj) vCOMObj->Release();
}

// Swaps every field whatever the kind, so a stale payload moves along with the live one. No step
// allocates, which keeps the swap, and the assignment built on it, noexcept.
void TKxVariant::Swap(TKxVariant& other) noexcept {
  std::swap(varType, other.varType);
  vString.swap(other.vString);
  vANSIString.swap(other.vANSIString);
  vBytes.swap(other.vBytes);
  std::swap(vCOMObj, other.vCOMObj);
  std::uint64_t area;
  std::memcpy(&area, &FValueArea, sizeof area);
  std::memcpy(&FValueArea, &other.FValueArea, sizeof area);
  std::memcpy(&other.FValueArea, &area, sizeof area);
}

// None of the constructors above produces the DateTime kind, so the tag and payload are set
// directly.
TKxVariant TKxVariant::FromDateTime(TDateTime v) {
  TKxVariant r;
  r.varType = vtDateTime;
  r.vDateTime = v;
  return r;
}

// Empty and Null both become None; ShortInt widens to Smallint and Single to Double; Boolean
// becomes true for any nonzero value. An interface goes through the COM constructor, which adds a
// reference. Any code without a case raises, with its name and its decimal value.
TKxVariant TKxVariant::FromPlatformVariant(const TPlatformVariant& v) {
  switch (v.vt) {
    case varEmpty: case varNull: return TKxVariant();
    case varSmallint: return TKxVariant(v.iVal);
    case varShortInt: return TKxVariant(static_cast<std::int16_t>(v.cVal));
    case varInteger: return TKxVariant(v.lVal);
    case varSingle: return TKxVariant(static_cast<double>(v.fltVal));
    case varDouble: return TKxVariant(v.dblVal);
    case varCurrency: return TKxVariant(v.cyVal);
    case varDate: return FromDateTime(v.date);
    case varOleStr: case varUString: case varUStrArg: return TKxVariant(v.bstrVal);
    case varDispatch: return TKxVariant(v.pdispVal);
    case varBoolean: return TKxVariant(v.boolVal != 0);
    case varByte: return TKxVariant(v.bVal);
    case varWord: return TKxVariant(v.uiVal);
    case varLongWord: return TKxVariant(v.ulVal);
    case varInt64: return TKxVariant(v.llVal);
    case varUInt64: return TKxVariant(v.ullVal);
    case varString: case varStrArg: return TKxVariant(v.strVal);
    default:
      throw ELVarConvertError(u"Incompatible type in " + PlatformVarTypeName(v.vt) +
                              u" variant to variant conversion: " + Dec(v.vt));
  }
}

// The default value is None, which ToPlatformVariant writes as a platform Null.
TKxVariant TKxVariant::Null() { return TKxVariant(); }

// ---- Conversion to plain values -------------------------------------------

namespace {

// The integer kinds with the day number and time of day, by their exact
// value; raises with the prefix for any other kind.
i128 IntegerSource(const TKxVariant& v, const char16_t* prefix) {
  // Text is never parsed here; a day number or a time of day counts as its integer.
  if (!IsIntLike(v.varType)) Raise(prefix, v.varType);
  return IntOf(v);
}

// Takes int-like, floating, DateTime and Currency kinds, giving a DateTime as its day count and a
// currency as its amount.
long double FloatSource(const TKxVariant& v, const char16_t* prefix) {
  if (IsIntLike(v.varType) || IsFloatKind(v.varType) || v.varType == vtDateTime || v.varType == vtCurrency)
    return FloatOf(v);
  Raise(prefix, v.varType);
}

}  // namespace

// Keeps only the low 8 bits and never checks the range: Int32 300 gives 44 and Int32 -1 gives 255.
std::uint8_t TKxVariant::AsByte() const {
  return static_cast<std::uint8_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to byte conversion: ")));
}
std::int16_t TKxVariant::AsSmallint() const {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to smallint conversion: "))));
}
std::uint16_t TKxVariant::AsWord() const {
  return static_cast<std::uint16_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to word conversion: ")));
}
// Keeps the low 32 bits, so UInt64 2^32+5 gives 5.
std::int32_t TKxVariant::AsInteger() const {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to int32 conversion: "))));
}
std::uint32_t TKxVariant::AsCardinal() const {
  return static_cast<std::uint32_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to uint32 conversion: ")));
}
// Keeps the low 64 bits, so a UInt64 above 2^63-1 comes back negative.
std::int64_t TKxVariant::AsInt64() const {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to int64 conversion: "))));
}
std::uint64_t TKxVariant::AsUInt64() const {
  return static_cast<std::uint64_t>(
      static_cast<u128>(IntegerSource(*this, u"Incompatible type in variant to uint64 conversion: ")));
}
double TKxVariant::AsDouble() const {
  return static_cast<double>(FloatSource(*this, u"Incompatible type in variant to double conversion: "));
}
long double TKxVariant::AsExtended() const {
  return FloatSource(*this, u"Incompatible type in variant to extended conversion: ");
}
// FloatSource is called only for its kind check; its result is discarded. The value is then scaled
// and rounded: Double 1.23456 scales to 12345.6 and rounds to raw 12346; an amount beyond the
// range gives the minimum raw value.
Currency TKxVariant::AsCurrency() const {
  if (varType == vtCurrency) return Currency::FromRaw(vCurrency);
  FloatSource(*this, u"Incompatible type in variant to currency conversion: ");
  return Currency::FromRaw(RoundToInt64(ScaledOf(*this)));
}
// An 8-bit character is converted through the code page; an empty result gives NUL.
char16_t TKxVariant::AsChar() const {
  if (varType == vtChar) return vChar;
  if (varType == vtANSIChar) {
    const std::u16string s = TextOf(*this);
    return s.empty() ? u'\0' : s[0];
  }
  Raise(u"Incompatible type in variant to char conversion: ", varType);
}
// A UTF-16 character goes through the code page; if the conversion yields nothing, '?' is
// returned.
char TKxVariant::AsAnsiChar() const {
  if (varType == vtANSIChar) return vANSIChar;
  if (varType == vtChar) {
    const std::string s = plat::Utf16ToAnsi(std::u16string(1, vChar));
    return s.empty() ? '?' : s[0];
  }
  Raise(u"Incompatible type in variant to ansichar conversion: ", varType);
}
// Only the two boolean kinds; numbers and text are not read as truth values here.
bool TKxVariant::AsBoolean() const {
  if (varType == vtBoolean) return vBoolean != 0;
  if (varType == vtWordBool) return vWordBool != 0;
  Raise(u"Incompatible type in variant to boolean conversion: ", varType);
}
// Pointer and object kinds only; an interface is not returned as a pointer.
void* TKxVariant::AsPointer() const {
  if (varType == vtPointer) return vPointer;
  if (varType == vtObj) return vObj;
  Raise(u"Incompatible type in variant to pointer conversion: ", varType);
}
// A time of day becomes a fraction of a day; Double and other numeric kinds are rejected.
TDateTime TKxVariant::AsDateTime() const {
  switch (varType) {
    case vtSysDate: return SysDateToDateTime(vSysDate);
    case vtSysTime: return SysTimeToDayFraction(vSysTime);
    case vtDateTime: return vDateTime;
    default: Raise(u"Incompatible type in variant to datetime conversion: ", varType);
  }
}
// String and ANSIString give a new array. A Bytes value returns its own shared pointer, so writes
// through the result reach this value and its copies; the pointer is null for an array that was
// never sized.
TBytes TKxVariant::AsBytes() const {
  switch (varType) {
    case vtString: {
      const std::string a = plat::Utf16ToAnsi(vString);
      return std::make_shared<std::vector<std::uint8_t>>(a.begin(), a.end());
    }
    case vtANSIString:
      return std::make_shared<std::vector<std::uint8_t>>(vANSIString.begin(), vANSIString.end());
    case vtBytes: return vBytes;
    default: Raise(u"Incompatible type in variant to Tbytes conversion: ", varType);
  }
}
// Adds a reference for the caller, who then owns it and must release it.
IDispatch* TKxVariant::AsCOMObject() const {
  if (varType == vtCOMObj) {
    if (vCOMObj) vCOMObj->AddRef();
    return vCOMObj;
  }
  Raise(u"Incompatible type in variant to COMObject conversion: ", varType);
}
std::u16string TKxVariant::AsString() const {
  std::u16string s;
  if (!TextForm(*this, s)) Raise(u"Incompatible type in variant to string conversion: ", varType);
  return s;
}
// Every other kind goes through its UTF-16 text form and is then converted to the 8-bit code page.
std::string TKxVariant::AsAnsiString() const {
  // The 8-bit kinds keep their bytes as they are.
  if (varType == vtANSIString) return vANSIString;
  if (varType == vtANSIChar) return std::string(1, vANSIChar);
  std::u16string s;
  if (!TextForm(*this, s)) Raise(u"Incompatible type in variant to ansistring conversion: ", varType);
  return plat::Utf16ToAnsi(s);
}
// None becomes Null, which FromPlatformVariant maps back to None. A day number and a time of day
// become plain integers, so their kind does not survive a round trip, and Extended becomes Double.
// Char, String and ANSIChar become a UTF-16 string, while ANSIString stays 8-bit. An interface
// gets a reference added for the result. Pointer, object and the remaining kinds raise.
TPlatformVariant TKxVariant::ToPlatformVariant() const {
  TPlatformVariant r;
  switch (varType) {
    case vtNone: r.vt = varNull; break;
    case vtCOMObj:
      r.vt = varDispatch;
      r.pdispVal = vCOMObj;
      if (r.pdispVal) r.pdispVal->AddRef();
      break;
    case vtByte: r.vt = varByte; r.bVal = vByte; break;
    case vtSmallint: r.vt = varSmallint; r.iVal = vSmallint; break;
    case vtWord: r.vt = varWord; r.uiVal = vWord; break;
    case vtInt32: r.vt = varInteger; r.lVal = vInt32; break;
    case vtSysDate: r.vt = varInteger; r.lVal = vSysDate; break;
    case vtSysTime: r.vt = varInteger; r.lVal = vSysTime; break;
    case vtUInt32: r.vt = varLongWord; r.ulVal = vUInt32; break;
    case vtDouble: r.vt = varDouble; r.dblVal = vDouble; break;
    case vtExtended: r.vt = varDouble; r.dblVal = vExtended; break;
    case vtChar: case vtString: case vtANSIChar: r.vt = varUString; r.bstrVal = TextOf(*this); break;
    case vtBoolean: r.vt = varBoolean; r.boolVal = vBoolean != 0 ? -1 : 0; break;
    case vtWordBool: r.vt = varBoolean; r.boolVal = vWordBool != 0 ? -1 : 0; break;
    case vtDateTime: r.vt = varDate; r.date = vDateTime; break;
    case vtInt64: r.vt = varInt64; r.llVal = vInt64; break;
    case vtUInt64: r.vt = varUInt64; r.ullVal = vUInt64; break;
    case vtCurrency: r.vt = varCurrency; r.cyVal = Currency::FromRaw(vCurrency); break;
    case vtANSIString: r.vt = varString; r.strVal = vANSIString; break;
    case vtBytes:
      // A platform array is a copy of its own, as the automation array is:
      // writing it does not reach the value's shared array.
      r.vt = varArray | varByte;
      r.parray = vBytes ? std::make_shared<std::vector<std::uint8_t>>(*vBytes)
                        : std::make_shared<std::vector<std::uint8_t>>();
      break;
    default: Raise(u"Incompatible type in variant to variant conversion: ", varType);
  }
  return r;
}

// ---- Length, size, elements -------------------------------------------------

void TKxVariant::Clear() { *this = TKxVariant(); }

// Counts code units or bytes; a Bytes value with no array has length 0.
std::int32_t TKxVariant::Length() const {
  switch (varType) {
    case vtString: return static_cast<std::int32_t>(vString.size());
    case vtANSIString: return static_cast<std::int32_t>(vANSIString.size());
    case vtBytes: return vBytes ? static_cast<std::int32_t>(vBytes->size()) : 0;
    default: Raise(u"Incompatible type in variant length operator: ", varType);
  }
}

// Payload width in bytes; Extended counts 8 because it is stored as a double, and kinds without a
// fixed width give 0.
std::int32_t SimpleTypeSize(TVrtSimpleType kind) {
  switch (kind) {
    case vtByte: case vtBoolean: case vtANSIChar: return 1;
    case vtSmallint: case vtWord: case vtChar: case vtWordBool: return 2;
    case vtInt32: case vtUInt32: case vtSysDate: case vtSysTime: return 4;
    case vtDouble: case vtExtended: case vtDateTime: case vtInt64: case vtUInt64: case vtCurrency: return 8;
    default: return 0;
  }
}

// A String counts two bytes per UTF-16 unit.
std::int32_t TKxVariant::Size() const {
  switch (varType) {
    case vtString: return 2 * Length();
    case vtANSIString: case vtBytes: return Length();
    default: return SimpleTypeSize(varType);
  }
}

// The kind is checked before the length, so a wrong kind raises its own message even when the
// length is negative. Growing pads with zeros and shrinking truncates; a Bytes value with no array
// stays without one when the length is 0.
void SetLength(TKxVariant& v, std::int32_t L) {
  switch (v.varType) {
    case vtString: case vtANSIString: case vtBytes: break;
    default: Raise(u"Incompatible type in variant SetLength procedure: ", v.varType);
  }
  if (L < 0) throw ELVarConvertError(u"Invalid length in variant SetLength procedure: " + Dec(L));
  const std::size_t n = static_cast<std::size_t>(L);
  if (v.varType == vtString)
    v.vString.resize(n, u'\0');
  else if (v.varType == vtANSIString)
    v.vANSIString.resize(n, '\0');
  else if (v.vBytes)
    v.vBytes->resize(n, 0);  // the array stays shared with the copies
  else if (n > 0)
    v.vBytes = std::make_shared<std::vector<std::uint8_t>>(n, 0);
}

// Strings are indexed from 1 and byte arrays from 0. For "abc", indexes 1 to 3 are valid and 4
// raises; a 3-byte array takes 0 to 2. A Bytes value with no array has length 0, so every index
// raises before the array is read. The element comes back as Char, ANSIChar or Byte.
TKxVariant TKxVariant::GetElement(std::int32_t Index) const {
  switch (varType) {
    case vtString: case vtANSIString: case vtBytes: break;
    default: Raise(u"Incompatible type in get variant element: ", varType);
  }
  const std::int32_t lo = varType == vtBytes ? 0 : 1;
  if (Index < lo || Index - lo >= Length())
    throw ELVarConvertError(u"Index out of range in get variant element: " + Dec(Index));
  const std::size_t i = static_cast<std::size_t>(Index - lo);
  if (varType == vtString) return TKxVariant(vString[i]);
  if (varType == vtANSIString) return TKxVariant(vANSIString[i]);
  return TKxVariant((*vBytes)[i]);
}

// A String element takes only a Char or an ANSIChar (through AsChar), while a byte element takes
// any int-like value cut to its low 8 bits.
void TKxVariant::SetElement(std::int32_t Index, const TKxVariant& Value) {
  switch (varType) {
    case vtString: case vtANSIString: case vtBytes: break;
    default: Raise(u"Incompatible type in set variant element: ", varType);
  }
  // Convert first so that a failing conversion leaves the receiver as it is.
  char16_t c = 0;
  char a = 0;
  std::uint8_t b = 0;
  if (varType == vtString)
    c = Value.AsChar();
  else if (varType == vtANSIString)
    a = Value.AsAnsiChar();
  else
    b = Value.AsByte();
  // Same index rule as GetElement: 1-based for strings, 0-based for bytes.
  const std::int32_t lo = varType == vtBytes ? 0 : 1;
  if (Index < lo || Index - lo >= Length())
    throw ELVarConvertError(u"Index out of range in set variant element: " + Dec(Index));
  const std::size_t i = static_cast<std::size_t>(Index - lo);
  if (varType == vtString)
    vString[i] = c;
  else if (varType == vtANSIString)
    vANSIString[i] = a;
  else
    (*vBytes)[i] = b;  // seen by every copy that shares the array
}

// ---- Text to number -----------------------------------------------------------

std::int64_t _StrToInt64(const std::u16string& Text) {
  // The lambda is typed to return int64 so that each "return fail()" compiles in this function; it
  // always throws.
  auto fail = [&]() -> std::int64_t {
    throw ELVarConvertError(u"(113972) Error converting _StrToInt64. Val: " + Text);
  };
  std::size_t i = 0;
  const std::size_t n = Text.size();
  while (i < n && Text[i] == u' ') ++i;
  bool neg = false;
  if (i < n && (Text[i] == u'+' || Text[i] == u'-')) neg = Text[i++] == u'-';
  unsigned base = 10;
  // "$", "x", "X" or "0x" after the optional sign mark hexadecimal, so "-$10" reads as -16.
  if (i < n && (Text[i] == u'$' || Text[i] == u'x' || Text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && Text[i] == u'0' && (Text[i + 1] == u'x' || Text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // A text with no digits after the sign or the hex mark fails.
  if (i == n) return fail();
  u128 value = 0;
  for (; i < n; ++i) {
    const char16_t ch = Text[i];
    unsigned d;
    if (ch >= u'0' && ch <= u'9')
      d = unsigned(ch - u'0');
    else if (base == 16 && ch >= u'a' && ch <= u'f')
      d = unsigned(ch - u'a' + 10);
    else if (base == 16 && ch >= u'A' && ch <= u'F')
      d = unsigned(ch - u'A' + 10);
    else
      return fail();
    value = value * base + d;
    // Keeps the running value at or below 2^64, so the next step (times 16, plus 15) always fits
    // in 128 bits.
    if (value > (u128(1) << 64)) return fail();
  }
  // Decimal text must fit the signed range; hexadecimal text may use all
  // 64 bits and is read as their two's complement value.
  if (base == 10) {
    if (neg ? value > (u128(1) << 63) : value >= (u128(1) << 63)) return fail();
  } else if (value >= (u128(1) << 64)) {
    return fail();
  }
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  // Negation is done modulo 2^64: "-9223372036854775808" gives value 2^63, which the decimal test
  // allows, and wraps to the int64 minimum; "$FFFFFFFFFFFFFFFF" gives -1.
  if (neg) bits = std::uint64_t(0) - bits;
  return static_cast<std::int64_t>(bits);
}

// Delegates to ValUInt64 and raises when it reports a nonzero error code.
std::uint64_t _StrToUInt64(const std::u16string& Text) {
  std::int32_t code = 0;
  const std::uint64_t v = ValUInt64(Text, code);
  if (code != 0) throw ELVarConvertError(u"(436323) Error converting _StrToUInt64. Val: " + Text);
  return v;
}

// Accepts leading blanks, a sign, digits with an optional point and at least one digit in total
// (".5" and "5." pass, "." fails), and an optional exponent that has at least one digit. Nothing
// may follow, not even a blank.
double _StrToDouble(const std::u16string& Text) {
  auto fail = [&]() -> double {
    throw ELVarConvertError(u"(733168) Error converting _StrToDouble. Val: " + Text);
  };
  std::size_t i = 0;
  const std::size_t n = Text.size();
  while (i < n && Text[i] == u' ') ++i;
  std::string s;  // validated ASCII copy, without the sign
  bool neg = false;
  if (i < n && (Text[i] == u'+' || Text[i] == u'-')) neg = Text[i++] == u'-';
  std::size_t digits = 0;
  while (i < n && Text[i] >= u'0' && Text[i] <= u'9') s += char(Text[i++]), ++digits;
  if (i < n && Text[i] == u'.') {
    s += '.';
    ++i;
    while (i < n && Text[i] >= u'0' && Text[i] <= u'9') s += char(Text[i++]), ++digits;
  }
  if (digits == 0) return fail();
  if (i < n && (Text[i] == u'e' || Text[i] == u'E')) {
    s += 'e';
    ++i;
    if (i < n && (Text[i] == u'+' || Text[i] == u'-')) s += char(Text[i++]);
    std::size_t ed = 0;
    while (i < n && Text[i] >= u'0' && Text[i] <= u'9') s += char(Text[i++]), ++ed;
    if (ed == 0) return fail();
  }
  if (i != n) return fail();
  // from_chars reads "." as the decimal point whatever the locale; a
  // value beyond the double range is an error.
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return fail();
  // The sign is applied after parsing, so s never holds it.
  return neg ? -v : v;
}

// Folds ASCII letters to upper case, so only "true" and "false" in any case are accepted; blanks
// and digits fail.
bool _StrToBool(const std::u16string& Text) {
  std::u16string u = Text;
  for (char16_t& c : u)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  if (u == u"TRUE") return true;
  if (u == u"FALSE") return false;
  throw ELVarConvertError(u"(984587) Error converting _StrToDouble. Val: " + Text);
}


// ---- Operators ---------------------------------------------------------------

namespace {

// Result kinds of the binary arithmetic operators, one letter per cell:
// B S W I U (Byte..UInt32), L Int64, Q UInt64, D Double, E Extended,
// C Currency, T DateTime, "-" no result (the pair raises).
TVrtSimpleType KindOfLetter(char c) {
  // A '-' cell or any letter not listed maps to None, which the operators turn into an error.
  switch (c) {
    case 'B': return vtByte;
    case 'S': return vtSmallint;
    case 'W': return vtWord;
    case 'I': return vtInt32;
    case 'U': return vtUInt32;
    case 'L': return vtInt64;
    case 'Q': return vtUInt64;
    case 'D': return vtDouble;
    case 'E': return vtExtended;
    case 'C': return vtCurrency;
    case 'T': return vtDateTime;
    default: return vtNone;
  }
}

// Linear search; -1 when the kind is absent.
int IndexIn(TVrtSimpleType k, const TVrtSimpleType* kinds, int n) {
  for (int i = 0; i < n; ++i)
    if (kinds[i] == k) return i;
  return -1;
}

// Columns are the right operand's kind. DateTime is a row but not a column, so it is accepted only
// on the left: Int32 + DateTime raises while DateTime + Int32 gives a DateTime.
const TVrtSimpleType kAddCols[] = {vtByte, vtSmallint, vtWord, vtInt32, vtUInt32, vtDouble,
                                   vtExtended, vtSysDate, vtInt64, vtUInt64, vtCurrency};
const TVrtSimpleType kAddRows[] = {vtByte, vtSmallint, vtWord, vtInt32, vtUInt32, vtDouble,
                                   vtExtended, vtSysDate, vtDateTime, vtInt64, vtUInt64, vtCurrency};
// Row is the left kind, column the right. Word + Smallint reads row W, column 1, giving Int32;
// UInt32 + Int32 gives Int64. A day number plus an integer gives a plain Int32, so the SysDate
// kind is not kept.
const char* const kAddTable[] = {
    "BSWIUDEILQC",  // B
    "SSIILDEILLC",  // S
    "WIWIUDEILQC",  // W
    "IIIILDEILLC",  // I
    "ULULUDEILQC",  // U
    "DDDDDDE-DDD",  // D
    "EEEEEEE-EEE",  // E
    "IIIII---II-",  // SD
    "TTTTT---TT-",  // DT
    "LLLLLDEILLC",  // I64
    "QLQLQDEILQC",  // U64
    "CCCCCDE-CCC",  // Cy
};
// Byte - Byte gives Smallint, so a negative difference fits. The difference of two day numbers
// (row SD, column 7) is an Int32 count of days.
const char* const kSubTable[] = {
    "SSIILDE-LLC",  // B
    "SSIILDE-LLC",  // S
    "IIIILDE-LQC",  // W
    "IIIILDE-LLC",  // I
    "LLLLLDE-LLC",  // U
    "DDDDDDE-DDD",  // D
    "EEEEEEE-EEE",  // E
    "IIIII--III-",  // SD
    "TTTTT---TT-",  // DT
    "LLLLLDE-LLC",  // I64
    "LLLLLDE-LLC",  // U64
    "CCCCCDE-CCC",  // Cy
};
// Rows and columns are the same list and exclude every date kind. Byte * Byte gives Word and Int32
// * Int32 gives Int64; a currency times a Double gives a Double.
const TVrtSimpleType kMulKinds[] = {vtByte,     vtSmallint, vtWord,  vtInt32,  vtUInt32,
                                    vtDouble,   vtExtended, vtInt64, vtUInt64, vtCurrency};
const char* const kMulTable[] = {
    "WIULQDELQC",  // B
    "IIILLDELLC",  // S
    "UIULQDELQC",  // W
    "LLLLLDELLC",  // I
    "QLQLQDELQC",  // U
    "DDDDDDEDDD",  // D
    "EEEEEEEEEE",  // E
    "LLLLLDELLC",  // I64
    "QLQLQDELQC",  // U64
    "CCCCCDECCC",  // Cy
};
// Integer kinds only, in the order that also ranks them for the bitwise operators.
const TVrtSimpleType kDivKinds[] = {vtByte, vtSmallint, vtWord, vtInt32, vtUInt32, vtInt64, vtUInt64};
const char* const kDivTable[] = {
    "BSIILLL",  // B
    "SSIILLL",  // S
    "IIIILLQ",  // W
    "IIIILLL",  // I
    "LLLLLLL",  // U
    "LLLLLLL",  // I64
    "LLLLLLL",  // U64
};

// R and C are deduced from the array bounds, so a table must have one row per row kind and one
// letter per column.
template <int R, int C>
TVrtSimpleType Lookup(const TVrtSimpleType (&rows)[R], const TVrtSimpleType (&cols)[C], const char* const* table,
                      TVrtSimpleType l, TVrtSimpleType r) {
  const int i = IndexIn(l, rows, R), j = IndexIn(r, cols, C);
  if (i < 0 || j < 0) return vtNone;
  return KindOfLetter(table[i][j]);
}

bool IsIntResult(TVrtSimpleType k) { return IsIntKind(k); }

// Concatenation of two text kinds: 8-bit when both are 8-bit kinds.
TKxVariant Concat(const TKxVariant& l, const TKxVariant& r) {
  // A mixed pair goes through UTF-16, with the 8-bit side converted by the code page.
  if (IsAnsiTextKind(l.varType) && IsAnsiTextKind(r.varType)) return TKxVariant(AnsiOf(l) + AnsiOf(r));
  return TKxVariant(TextOf(l) + TextOf(r));
}

enum class Arith { Add, Sub, Mul };

TKxVariant Arithmetic(Arith op, const TKxVariant& l, const TKxVariant& r, TVrtSimpleType k) {
  if (IsIntResult(k)) {
    // Exact values, wrapped to the result's width (unsigned 128-bit
    // arithmetic keeps the low bits of every product of 64-bit values).
    const u128 a = static_cast<u128>(IntOf(l)), b = static_cast<u128>(IntOf(r));
    // Unsigned 128-bit arithmetic wraps and MakeInt cuts to the width: Byte 200 + Byte 100 is a
    // Byte (row B, column B), so 300 becomes 44. Int32 * Int32 is an Int64, and the exact product
    // fits.
    const u128 x = op == Arith::Add ? a + b : op == Arith::Sub ? a - b : a * b;
    return MakeInt(k, static_cast<i128>(x));
  }
  if (k == vtCurrency) {
    // By the tables, the other operand of a currency result is an integer or a currency, so the
    // scaled values are exact integers.
    const long double a = ScaledOf(l), b = ScaledOf(r);
    if (op == Arith::Add) return MakeCurrencyScaled(a + b);
    if (op == Arith::Sub) return MakeCurrencyScaled(a - b);
    // A currency times an integer multiplies the stored integer exactly.
    if (l.varType != vtCurrency) return MakeCurrencyScaled(FloatOf(l) * b);
    if (r.varType != vtCurrency) return MakeCurrencyScaled(a * FloatOf(r));
    // Two scaled factors carry 10000 twice, so one factor is divided out: 1.25 * 2.00 gives 12500
    // * 20000 / 10000 = 25000, that is 2.5.
    return MakeCurrencyScaled(a * b / 10000.0L);
  }
  // A DateTime result adds or subtracts whole days to its day count; the result is stored as a
  // double.
  const long double a = FloatOf(l), b = FloatOf(r);
  const long double x = op == Arith::Add ? a + b : op == Arith::Sub ? a - b : a * b;
  return MakeFloat(k, x);
}

}  // namespace

TKxVariant TKxVariant::op_Addition(const TKxVariant& l, const TKxVariant& r) {
  // Two text kinds concatenate before the table lookup; text paired with a number has no table
  // cell and raises.
  if (IsTextKind(l.varType) && IsTextKind(r.varType)) return Concat(l, r);
  const TVrtSimpleType k = Lookup(kAddRows, kAddCols, kAddTable, l.varType, r.varType);
  if (k == vtNone) Raise2(u"Incompatible type in variant add operator: ", l.varType, u" and ", r.varType);
  return Arithmetic(Arith::Add, l, r, k);
}

// Text has no row, so subtracting strings raises.
TKxVariant TKxVariant::op_Subtraction(const TKxVariant& l, const TKxVariant& r) {
  const TVrtSimpleType k = Lookup(kAddRows, kAddCols, kSubTable, l.varType, r.varType);
  if (k == vtNone) Raise2(u"Incompatible type in variant subtract operator: ", l.varType, u" and ", r.varType);
  return Arithmetic(Arith::Sub, l, r, k);
}

TKxVariant TKxVariant::op_Multiply(const TKxVariant& l, const TKxVariant& r) {
  const TVrtSimpleType k = Lookup(kMulKinds, kMulKinds, kMulTable, l.varType, r.varType);
  if (k == vtNone) Raise2(u"Incompatible type in variant multiply operator: ", l.varType, u" and ", r.varType);
  return Arithmetic(Arith::Mul, l, r, k);
}

// Dates, text and booleans raise here.
TKxVariant TKxVariant::op_Division(const TKxVariant& l, const TKxVariant& r) {
  if (!IsNumericKind(l.varType) || !IsNumericKind(r.varType))
    Raise2(u"Incompatible type in variant divide operator: ", l.varType, u" and ", r.varType);
  if (IsIntKind(l.varType) && IsIntKind(r.varType))
    return MakeFloat(vtDouble, static_cast<long double>(l.AsDouble()) / static_cast<long double>(r.AsDouble()));
  if (l.varType == vtExtended || r.varType == vtExtended) return MakeFloat(vtExtended, FloatOf(l) / FloatOf(r));
  if (l.varType == vtDouble || r.varType == vtDouble) return MakeFloat(vtDouble, FloatOf(l) / FloatOf(r));
  // Currency with currency or an integer: the quotient of the amounts.
  return MakeCurrencyScaled(ScaledOf(l) * 10000.0L / ScaledOf(r));
}

namespace {

// -7 div 2 gives -3 and -7 mod 2 gives -1. The result is then cut to the table kind, so Byte div
// Byte stays a Byte.
TKxVariant IntDivMod(bool mod, const TKxVariant& l, const TKxVariant& r) {
  const TVrtSimpleType k = Lookup(kDivKinds, kDivKinds, kDivTable, l.varType, r.varType);
  if (k == vtNone)
    Raise2(mod ? u"Incompatible type in variant mod operator: " : u"Incompatible type in variant div operator: ",
           l.varType, u" and ", r.varType);
  const i128 a = IntOf(l), b = IntOf(r);
  // A zero divisor raises EDivByZero, not a conversion error.
  if (b == 0) throw EDivByZero(u"Division by zero");
  // Both values lie within +-2^64, so the 128-bit quotient cannot overflow;
  // it truncates toward zero and the remainder takes the dividend's sign.
  return MakeInt(k, mod ? a % b : a / b);
}

// The kind listed later in kDivKinds is the wider one and becomes the result kind.
int BitwiseRank(TVrtSimpleType k) { return IndexIn(k, kDivKinds, 7); }

enum class Bit { And, Or, Xor };

TKxVariant Bitwise(Bit op, const TKxVariant& l, const TKxVariant& r) {
  if (IsIntKind(l.varType) && IsIntKind(r.varType)) {
    // Sign- or zero-extension to 128 bits, then the low bits of the result
    // width: the same as extending each operand to the result's width.
    const TVrtSimpleType k = BitwiseRank(l.varType) >= BitwiseRank(r.varType) ? l.varType : r.varType;
    const u128 a = static_cast<u128>(IntOf(l)), b = static_cast<u128>(IntOf(r));
    const u128 x = op == Bit::And ? (a & b) : op == Bit::Or ? (a | b) : (a ^ b);
    return MakeInt(k, static_cast<i128>(x));
  }
  if (IsBoolKind(l.varType) && IsBoolKind(r.varType)) {
    // XOR of two Booleans works directly on their stored bytes.
    if (op == Bit::Xor && l.varType == vtBoolean && r.varType == vtBoolean) {
      TKxVariant v(false);
      v.vBoolean = static_cast<std::uint8_t>(l.vBoolean ^ r.vBoolean);
      return v;
    }
    const bool a = Truth(l), b = Truth(r);
    const bool x = op == Bit::And ? (a && b) : op == Bit::Or ? (a || b) : (a != b);
    // Only two WordBool operands give a WordBool; a mixed pair gives a Boolean.
    return l.varType == vtWordBool && r.varType == vtWordBool ? MakeWordBool(x) : MakeBool(x);
  }
  // The message wording follows the left operand: logical if it is a boolean kind, bitwise
  // otherwise.
  const bool logical = IsBoolKind(l.varType);
  switch (op) {
    case Bit::And:
      Raise2(logical ? u"Incompatible type in variant AND operator: " : u"Incompatible type in variant bitwise AND operator: ",
             l.varType, u" and ", r.varType);
    case Bit::Or:
      Raise2(logical ? u"Incompatible type in variant OR operator: " : u"Incompatible type in variant bitwise OR operator: ",
             l.varType, logical ? u" and " : u" OR ", r.varType);
    default:
      Raise2(logical ? u"Incompatible type in variant XOR operator: " : u"Incompatible type in variant bitwise XOR operator: ",
             l.varType, logical ? u" and " : u" XOR ", r.varType);
  }
}

}  // namespace

TKxVariant TKxVariant::op_IntDivide(const TKxVariant& l, const TKxVariant& r) { return IntDivMod(false, l, r); }
TKxVariant TKxVariant::op_Modulus(const TKxVariant& l, const TKxVariant& r) { return IntDivMod(true, l, r); }
TKxVariant TKxVariant::op_BitwiseAnd(const TKxVariant& l, const TKxVariant& r) { return Bitwise(Bit::And, l, r); }
TKxVariant TKxVariant::op_BitwiseOr(const TKxVariant& l, const TKxVariant& r) { return Bitwise(Bit::Or, l, r); }
TKxVariant TKxVariant::op_BitwiseXOR(const TKxVariant& l, const TKxVariant& r) { return Bitwise(Bit::Xor, l, r); }

// Unsigned kinds move to the next wider signed kind so the negation fits: Byte 200 gives Smallint
// -200 and UInt32 gives Int64. Signed kinds wrap at their width: Smallint -32768 stays -32768.
// UInt64 becomes Int64 modulo 2^64, so 2^63 gives the minimum.
TKxVariant TKxVariant::op_UnaryNegation(const TKxVariant& v) {
  const u128 zero = 0;
  switch (v.varType) {
    case vtByte: return MakeInt(vtSmallint, -i128(v.vByte));
    case vtSmallint: return MakeInt(vtSmallint, static_cast<i128>(zero - static_cast<u128>(IntOf(v))));
    case vtWord: return MakeInt(vtInt32, -i128(v.vWord));
    case vtInt32: return MakeInt(vtInt32, static_cast<i128>(zero - static_cast<u128>(IntOf(v))));
    case vtUInt32: return MakeInt(vtInt64, -i128(v.vUInt32));
    case vtInt64: return MakeInt(vtInt64, static_cast<i128>(zero - static_cast<u128>(IntOf(v))));
    case vtUInt64: return MakeInt(vtInt64, static_cast<i128>(zero - static_cast<u128>(IntOf(v))));
    case vtDouble: return MakeFloat(vtDouble, -static_cast<long double>(v.vDouble));
    case vtExtended: return MakeFloat(vtExtended, -static_cast<long double>(v.vExtended));
    // The stored integer is negated modulo 2^64, so the minimum raw value maps to itself.
    case vtCurrency:
      return TKxVariant(Currency::FromRaw(
          static_cast<std::int64_t>(std::uint64_t(0) - static_cast<std::uint64_t>(v.vCurrency))));
    default: Raise(u"Incompatible type in variant negate operator: ", v.varType);
  }
}

// Returns a copy with the kind unchanged; dates, text and booleans raise.
TKxVariant TKxVariant::op_UnaryPlus(const TKxVariant& v) {
  if (IsNumericKind(v.varType)) return v;
  Raise(u"Incompatible type in variant positive operator: ", v.varType);
}

TKxVariant TKxVariant::op_LogicalNot(const TKxVariant& v) {
  // Complements the bits within the kind's width: Byte 5 gives 250.
  if (IsIntKind(v.varType)) return MakeInt(v.varType, ~IntOf(v));
  if (v.varType == vtBoolean) {
    TKxVariant r(false);
    // Flips only the low bit of the stored byte.
    r.vBoolean = static_cast<std::uint8_t>(v.vBoolean ^ 1);
    return r;
  }
  if (v.varType == vtWordBool) return MakeWordBool(v.vWordBool == 0);
  Raise(u"Incompatible type in variant NOT operator: ", v.varType);
}

// ---- Comparisons -------------------------------------------------------------

namespace {

// Relies on the enumeration order: every kind after vtObj, and vtVariant, is never compared.
bool IsValueKind(TVrtSimpleType k) { return k <= vtObj && k != vtVariant; }

// None pairs with any value kind and is equal only to None. Integers do not pair with DateTime,
// and text never pairs with numbers here.
bool AcceptsEquality(TVrtSimpleType l, TVrtSimpleType r) {
  if (!IsValueKind(l) || !IsValueKind(r)) return false;
  if (l == vtNone || r == vtNone) return true;
  if (IsIntKind(l)) return IsNumericKind(r) || r == vtSysDate || r == vtSysTime;
  if (IsFloatKind(l) || l == vtCurrency) return IsNumericKind(r);
  if (IsTextKind(l)) return IsTextKind(r);
  if (IsBoolKind(l)) return IsBoolKind(r);
  switch (l) {
    case vtCOMObj: return r == vtCOMObj || r == vtPointer;
    case vtPointer: return r == vtCOMObj || r == vtPointer || r == vtObj;
    case vtSysDate: return IsIntKind(r) || r == vtSysDate || r == vtDateTime;
    case vtSysTime: return IsIntKind(r) || r == vtSysTime || r == vtDateTime;
    case vtDateTime: return r == vtSysDate || r == vtSysTime || r == vtDateTime;
    case vtBytes: return r == vtBytes;
    case vtObj: return r == vtPointer || r == vtObj;
    default: return false;
  }
}

// Unlike equality, None, booleans, pointers, objects and byte arrays have no order, so every
// ordering operator raises for them.
bool AcceptsOrder(TVrtSimpleType l, TVrtSimpleType r) {
  if (IsIntKind(l)) return IsNumericKind(r) || r == vtSysDate || r == vtSysTime;
  if (IsFloatKind(l) || l == vtCurrency) return IsNumericKind(r);
  if (IsTextKind(l)) return IsTextKind(r);
  switch (l) {
    case vtSysDate: return IsIntKind(r) || r == vtSysDate || r == vtDateTime;
    case vtSysTime: return IsIntKind(r) || r == vtSysTime || r == vtDateTime;
    case vtDateTime: return r == vtSysDate || r == vtSysTime || r == vtDateTime;
    default: return false;
  }
}

// Object and every other kind read vObj; only the three reference kinds reach this.
const void* Address(const TKxVariant& v) {
  switch (v.varType) {
    case vtCOMObj: return v.vCOMObj;
    case vtPointer: return v.vPointer;
    default: return v.vObj;
  }
}

// Order of two values of an accepted pair. Raises (with the operator's
// message) a COM interface against a non-nil pointer.
std::partial_ordering Compare(const TKxVariant& l, const TKxVariant& r, const char16_t* msg) {
  const TVrtSimpleType lk = l.varType, rk = r.varType;
  // None against anything else is unordered, so ==, <, >, <= and >= are false and != is true.
  if (lk == vtNone || rk == vtNone)
    return lk == rk ? std::partial_ordering::equivalent : std::partial_ordering::unordered;
  if (lk == vtCOMObj || lk == vtPointer || lk == vtObj) {
    if ((lk == vtCOMObj && rk == vtPointer && r.vPointer != nullptr) ||
        (lk == vtPointer && rk == vtCOMObj && l.vPointer != nullptr))
      Raise2(msg, lk, u" and ", rk);
    // References compare by address only; two different addresses are unordered rather than less
    // or greater.
    return Address(l) == Address(r) ? std::partial_ordering::equivalent : std::partial_ordering::unordered;
  }
  if (IsBoolKind(lk)) {
    // Two Booleans compare stored bytes; a mixed pair compares truth, so WordBool -1 equals
    // Boolean 1.
    if (lk == vtBoolean && rk == vtBoolean) return l.vBoolean <=> r.vBoolean;
    return Truth(l) <=> Truth(r);
  }
  // A missing array equals an empty one; otherwise contents are compared element by element.
  if (lk == vtBytes) {
    static const std::vector<std::uint8_t> kEmpty;
    const auto& a = l.vBytes ? *l.vBytes : kEmpty;
    const auto& b = r.vBytes ? *r.vBytes : kEmpty;
    return a == b ? std::partial_ordering::equivalent : std::partial_ordering::unordered;
  }
  // Plain code-unit order, with no locale rules and no case folding; a mixed pair compares in
  // UTF-16.
  if (IsTextKind(lk)) {
    if (IsAnsiTextKind(lk) && IsAnsiTextKind(rk)) {
      const int c = AnsiOf(l).compare(AnsiOf(r));
      return c <=> 0;
    }
    const int c = TextOf(l).compare(TextOf(r));
    return c <=> 0;
  }
  // A DateTime against a day number compares dates, and a time of day compares as a fraction of a
  // day.
  if (lk == vtDateTime || rk == vtDateTime) return l.AsDateTime() <=> r.AsDateTime();
  // Exact 128-bit values, so UInt64 max against Int64 -1 orders correctly.
  if (IsIntLike(lk) && IsIntLike(rk)) return IntOf(l) <=> IntOf(r);
  if (lk == vtCurrency || rk == vtCurrency) {
    // Two currencies compare their stored integers; a currency against another kind compares
    // values scaled by 10000.
    if (lk == rk) return l.vCurrency <=> r.vCurrency;
    return ScaledOf(l) <=> ScaledOf(r);
  }
  // A NaN is unordered, so every comparison with it is false and != is true.
  return FloatOf(l) <=> FloatOf(r);
}

bool Equal(const TKxVariant& l, const TKxVariant& r, const char16_t* msg) {
  if (!AcceptsEquality(l.varType, r.varType)) Raise2(msg, l.varType, u" and ", r.varType);
  return Compare(l, r, msg) == 0;
}

std::partial_ordering Order(const TKxVariant& l, const TKxVariant& r, const char16_t* msg) {
  if (!AcceptsOrder(l.varType, r.varType)) Raise2(msg, l.varType, u" and ", r.varType);
  return Compare(l, r, msg);
}

}  // namespace

bool TKxVariant::op_Equality(const TKxVariant& l, const TKxVariant& r) {
  return Equal(l, r, u"Incompatible type in variant equality comparision: ");
}
// Negates Equal, so an unordered pair (None against a value, different addresses) counts as
// unequal.
bool TKxVariant::op_Inequality(const TKxVariant& l, const TKxVariant& r) {
  return !Equal(l, r, u"Incompatible type in variant not equality comparision: ");
}
bool TKxVariant::op_GreaterThan(const TKxVariant& l, const TKxVariant& r) {
  return Order(l, r, u"Incompatible type in variant greater comparision: ") > 0;
}
bool TKxVariant::op_GreaterThanOrEqual(const TKxVariant& l, const TKxVariant& r) {
  return Order(l, r, u"Incompatible type in variant greater equal comparision: ") >= 0;
}
bool TKxVariant::op_LessThan(const TKxVariant& l, const TKxVariant& r) {
  return Order(l, r, u"Incompatible type in variant lesser comparision: ") < 0;
}
bool TKxVariant::op_LessThanOrEqual(const TKxVariant& l, const TKxVariant& r) {
  return Order(l, r, u"Incompatible type in variant lesser equal comparision: ") <= 0;
}

// When exactly one side is text, it is parsed by the other side's kind: "42" against Int32 42 is
// equal, "1.5" against currency 1.5 is equal, and "true" against a Boolean is equal. A parse
// failure raises. A DateTime side compares with a day number such as "45000.5", not with date
// text.
bool TKxVariant::EqualTI(const TKxVariant& Arg) const {
  const bool lt = IsTextKind(varType), rt = IsTextKind(Arg.varType);
  if (lt != rt) {
    const TKxVariant& text = lt ? *this : Arg;
    const TKxVariant& other = lt ? Arg : *this;
    TKxVariant read;
    bool converted = true;
    switch (other.varType) {
      case vtByte: case vtSmallint: case vtWord: case vtInt32: case vtUInt32:
      case vtSysDate: case vtSysTime: case vtInt64:
        read = TKxVariant(_StrToInt64(text.AsString()));
        break;
      case vtUInt64: read = TKxVariant(_StrToUInt64(text.AsString())); break;
      case vtDouble: case vtExtended: case vtDateTime: case vtCurrency:
        read = TKxVariant(_StrToDouble(text.AsString()));
        break;
      case vtBoolean: case vtWordBool: read = TKxVariant(_StrToBool(text.AsString())); break;
      default: converted = false; break;
    }
    // Pairs with no parse rule fall through to plain equality, which raises for text against a
    // pointer and is false for text against None.
    if (converted) return op_Equality(read, other);
  }
  return op_Equality(*this, Arg);
}

// None sorts below everything: None is never greater, and any other value is greater than None.
// Other pairs go through op_GreaterThan and can raise.
bool TKxVariant::GreaterThanNL(const TKxVariant& other) const {
  if (varType == vtNone) return false;
  if (other.varType == vtNone) return true;
  return op_GreaterThan(*this, other);
}

TKxVariant operator+(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Addition(l, r); }
TKxVariant operator-(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Subtraction(l, r); }
TKxVariant operator*(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Multiply(l, r); }
TKxVariant operator/(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Division(l, r); }
// % is the integer remainder; integer division has only the op_IntDivide method.
TKxVariant operator%(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Modulus(l, r); }
TKxVariant operator&(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_BitwiseAnd(l, r); }
TKxVariant operator|(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_BitwiseOr(l, r); }
TKxVariant operator^(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_BitwiseXOR(l, r); }
TKxVariant operator-(const TKxVariant& v) { return TKxVariant::op_UnaryNegation(v); }
TKxVariant operator+(const TKxVariant& v) { return TKxVariant::op_UnaryPlus(v); }
// ! and ~ both call op_LogicalNot, so ! on an integer complements its bits instead of testing it
// for zero.
TKxVariant operator!(const TKxVariant& v) { return TKxVariant::op_LogicalNot(v); }
TKxVariant operator~(const TKxVariant& v) { return TKxVariant::op_LogicalNot(v); }
// Unlike built-in equality, == and != raise for kind pairs that AcceptsEquality rejects.
bool operator==(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Equality(l, r); }
bool operator!=(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_Inequality(l, r); }
bool operator>(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_GreaterThan(l, r); }
bool operator>=(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_GreaterThanOrEqual(l, r); }
bool operator<(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_LessThan(l, r); }
bool operator<=(const TKxVariant& l, const TKxVariant& r) { return TKxVariant::op_LessThanOrEqual(l, r); }

}  // namespace otp
