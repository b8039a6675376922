// TKxVariant: a self-describing value made of one kind tag and one payload
// of that kind (integers of seven widths, floating values, a fixed-point
// currency amount, dates and times, characters, texts, byte strings, byte
// arrays, booleans, pointers, object references and COM automation
// interfaces), with conversions to and from plain values and arithmetic,
// bitwise, logical and comparison operators over pairs of kinds. Every
// failure raises ELVarConvertError.
//
// Texts are UTF-16; 8-bit ("ANSI") texts hold Windows-1251 bytes. Floating
// text uses "." as the decimal separator, dates DD.MM.YYYY and times
// HH:MM:SS, whatever the locale of the process.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CxExcept.h"
#include "sysutilm.h"

namespace otp {

CX_DECLARE_EXCEPTION(ELVarConvertError, Exception);

enum TVrtType : std::uint8_t {
  vtNone = 0,
  vtCOMObj = 1,
  vtByte = 2,
  vtSmallint = 3,
  vtWord = 4,
  vtInt32 = 5,
  vtUInt32 = 6,
  vtDouble = 7,
  vtExtended = 8,
  vtChar = 9,
  vtString = 10,
  vtBoolean = 11,
  vtWordBool = 12,
  vtPointer = 13,
  vtSysDate = 14,
  vtSysTime = 15,
  vtDateTime = 16,
  vtVariant = 17,
  vtInt64 = 18,
  vtUInt64 = 19,
  vtCurrency = 20,
  vtANSIChar = 21,
  vtANSIString = 22,
  vtBytes = 23,
  vtObj = 24,
  vtArray = 25,   // in the enumeration only, never a tag of a value
  vtRecord = 26,  // in the enumeration only, never a tag of a value
};
// The kind field holds vtNone..vtObj.
using TVrtSimpleType = TVrtType;

// Names of the kinds as messages show them, indexed by the kind number.
extern const char16_t* const VrtTypeNames[27];

// Fixed-point amount: the stored integer is the amount times 10000.
struct Currency {
  std::int64_t Raw = 0;
  static constexpr Currency FromRaw(std::int64_t raw) { return Currency{raw}; }
  friend constexpr bool operator==(Currency a, Currency b) { return a.Raw == b.Raw; }
};

// A byte array; copies of a value share one array.
using TBytes = std::shared_ptr<std::vector<std::uint8_t>>;

// COM automation interface as far as a value uses it: its reference count.
// There is no COM here. An object handed to a value implements the two
// counting calls, safely across threads, since copies of a value may live in
// different threads. Nobody deletes an interface: its last Release does.
class IDispatch {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IDispatch() = default;
};

// Type code of a platform (OLE automation) variant.
using TPlatformVarType = std::uint16_t;

// The type codes a value converts to or from; the runtime's own string
// codes follow the automation ones.
constexpr TPlatformVarType varEmpty = 0x0000;
constexpr TPlatformVarType varNull = 0x0001;
constexpr TPlatformVarType varSmallint = 0x0002;
constexpr TPlatformVarType varInteger = 0x0003;
constexpr TPlatformVarType varSingle = 0x0004;
constexpr TPlatformVarType varDouble = 0x0005;
constexpr TPlatformVarType varCurrency = 0x0006;
constexpr TPlatformVarType varDate = 0x0007;
constexpr TPlatformVarType varOleStr = 0x0008;
constexpr TPlatformVarType varDispatch = 0x0009;
constexpr TPlatformVarType varError = 0x000A;
constexpr TPlatformVarType varBoolean = 0x000B;
constexpr TPlatformVarType varVariant = 0x000C;
constexpr TPlatformVarType varUnknown = 0x000D;
constexpr TPlatformVarType varShortInt = 0x0010;
constexpr TPlatformVarType varByte = 0x0011;
constexpr TPlatformVarType varWord = 0x0012;
constexpr TPlatformVarType varLongWord = 0x0013;
constexpr TPlatformVarType varInt64 = 0x0014;
constexpr TPlatformVarType varUInt64 = 0x0015;
constexpr TPlatformVarType varStrArg = 0x0048;
constexpr TPlatformVarType varUStrArg = 0x004A;
constexpr TPlatformVarType varString = 0x0100;
constexpr TPlatformVarType varUString = 0x0102;
constexpr TPlatformVarType varArray = 0x2000;
constexpr TPlatformVarType varByRef = 0x4000;

// A platform variant: the type code and one payload member per kind of
// payload, named as the automation variant names them; only the member of
// the type code is meaningful. It holds no reference of its own: whoever
// fills pdispVal keeps the reference it had.
struct TPlatformVariant {
  TPlatformVarType vt = varEmpty;
  std::int8_t cVal = 0;       // varShortInt
  std::uint8_t bVal = 0;      // varByte
  std::int16_t iVal = 0;      // varSmallint
  std::uint16_t uiVal = 0;    // varWord
  std::int32_t lVal = 0;      // varInteger
  std::uint32_t ulVal = 0;    // varLongWord
  std::int64_t llVal = 0;     // varInt64
  std::uint64_t ullVal = 0;   // varUInt64
  float fltVal = 0;           // varSingle
  double dblVal = 0;          // varDouble
  Currency cyVal;             // varCurrency
  TDateTime date = 0;         // varDate
  std::int16_t boolVal = 0;   // varBoolean: -1 true, 0 false
  std::u16string bstrVal;     // varOleStr, varUString, varUStrArg
  std::string strVal;         // varString, varStrArg: Windows-1251 bytes
  TBytes parray;              // varArray | varByte
  IDispatch* pdispVal = nullptr;  // varDispatch
};

class TKxVariant {
 public:
  TVrtSimpleType varType = vtNone;
  std::u16string vString;
  std::string vANSIString;
  TBytes vBytes;
  IDispatch* vCOMObj = nullptr;  // one counted reference, taken by the constructor
  union {
    std::uint8_t vByte;
    std::int16_t vSmallint;
    std::uint16_t vWord;
    std::int32_t vInt32;
    std::int32_t vInteger;
    std::uint32_t vUInt32;
    std::uint32_t vCardinal;
    std::int64_t vInt64;
    std::uint64_t vUInt64;
    double vDouble;
    double vExtended;
    std::int64_t vCurrency;  // amount times 10000
    char16_t vChar;
    char vANSIChar;
    std::uint8_t vBoolean;   // 0 false, 1 true
    std::int16_t vWordBool;  // 0 false, any other value true
    void* vPointer;
    TSysDate vSysDate;
    TSysTime vSysTime;
    double vDateTime;
    void* vObj;
    std::uint64_t FValueArea = 0;
  };

  TKxVariant() = default;
  // A copy adds a reference to the interface; assignment and destruction
  // release the one held before. A moved-from value is empty.
  TKxVariant(const TKxVariant& other);
  TKxVariant(TKxVariant&& other) noexcept;
  TKxVariant& operator=(TKxVariant other) noexcept;
  ~TKxVariant();

  // ---- Construction from plain values ------------------------------------
  TKxVariant(std::uint8_t v);
  TKxVariant(std::uint16_t v);
  TKxVariant(std::int16_t v);
  TKxVariant(std::int32_t v);
  TKxVariant(std::uint32_t v);
  TKxVariant(std::int64_t v);
  TKxVariant(std::uint64_t v);
  TKxVariant(double v);
  TKxVariant(long double v);  // Extended, rounded to double precision
  TKxVariant(Currency v);
  TKxVariant(char16_t v);
  TKxVariant(char v);
  TKxVariant(std::u16string v);
  TKxVariant(const char16_t* v);
  TKxVariant(std::string v);  // 8-bit text
  TKxVariant(const char* v);  // 8-bit text
  TKxVariant(bool v);
  TKxVariant(void* v);
  TKxVariant(TBytes v);  // shares the caller's array
  TKxVariant(IDispatch* v);  // adds a reference
  // TDateTime is a double; a date-time value is made by name.
  static TKxVariant FromDateTime(TDateTime v);
  // The value of a platform variant, by its type code; a dispatch
  // interface gets one reference of the new value's own. Raises
  // ELVarConvertError for a type code without a kind.
  static TKxVariant FromPlatformVariant(const TPlatformVariant& v);

  // The empty value.
  static TKxVariant Null();

  // ---- Conversion to plain values ----------------------------------------
  std::uint8_t AsByte() const;
  std::int16_t AsSmallint() const;
  std::uint16_t AsWord() const;
  std::int32_t AsInteger() const;
  std::uint32_t AsCardinal() const;
  std::int64_t AsInt64() const;
  std::uint64_t AsUInt64() const;
  double AsDouble() const;
  long double AsExtended() const;
  Currency AsCurrency() const;
  char16_t AsChar() const;
  char AsAnsiChar() const;
  bool AsBoolean() const;
  void* AsPointer() const;
  TDateTime AsDateTime() const;
  TBytes AsBytes() const;
  // Adds one reference for the caller, who releases it.
  IDispatch* AsCOMObject() const;
  std::u16string AsString() const;
  std::string AsAnsiString() const;
  // The platform variant of the value; a dispatch interface gets one
  // reference for the caller, who releases it. Raises ELVarConvertError for
  // pointers, object references and vtVariant.
  TPlatformVariant ToPlatformVariant() const;

  // ---- Length, size, elements, clearing ----------------------------------
  void Clear();
  bool IsNULL() const { return varType == vtNone; }
  std::int32_t Length() const;
  std::int32_t Size() const;
  TKxVariant GetElement(std::int32_t Index) const;
  void SetElement(std::int32_t Index, const TKxVariant& Value);

  // ---- Operators ---------------------------------------------------------
  static TKxVariant op_Addition(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_Subtraction(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_Multiply(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_Division(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_IntDivide(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_Modulus(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_BitwiseAnd(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_BitwiseOr(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_BitwiseXOR(const TKxVariant& l, const TKxVariant& r);
  static TKxVariant op_UnaryNegation(const TKxVariant& v);
  static TKxVariant op_UnaryPlus(const TKxVariant& v);
  static TKxVariant op_LogicalNot(const TKxVariant& v);
  static bool op_Equality(const TKxVariant& l, const TKxVariant& r);
  static bool op_Inequality(const TKxVariant& l, const TKxVariant& r);
  static bool op_GreaterThan(const TKxVariant& l, const TKxVariant& r);
  static bool op_GreaterThanOrEqual(const TKxVariant& l, const TKxVariant& r);
  static bool op_LessThan(const TKxVariant& l, const TKxVariant& r);
  static bool op_LessThanOrEqual(const TKxVariant& l, const TKxVariant& r);

  // Equality where a text operand is read as the kind of the other one.
  bool EqualTI(const TKxVariant& Arg) const;
  // Greater-than where empty values sort last.
  bool GreaterThanNL(const TKxVariant& other) const;

 private:
  void Swap(TKxVariant& other) noexcept;
};

// Kind to the byte size of its payload (0 for the kinds without a fixed size).
std::int32_t SimpleTypeSize(TVrtSimpleType kind);

// Resizes the text, byte string or byte array of v (added elements are 0).
void SetLength(TKxVariant& v, std::int32_t L);

// Text to number readers; each raises ELVarConvertError naming the text.
std::int64_t _StrToInt64(const std::u16string& Text);
std::uint64_t _StrToUInt64(const std::u16string& Text);
double _StrToDouble(const std::u16string& Text);
bool _StrToBool(const std::u16string& Text);

// Operator spellings of the operators above; there is no C++ operator for
// div, which is TKxVariant::op_IntDivide.
TKxVariant operator+(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator-(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator*(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator/(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator%(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator&(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator|(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator^(const TKxVariant& l, const TKxVariant& r);
TKxVariant operator-(const TKxVariant& v);
TKxVariant operator+(const TKxVariant& v);
TKxVariant operator!(const TKxVariant& v);
TKxVariant operator~(const TKxVariant& v);
bool operator==(const TKxVariant& l, const TKxVariant& r);
bool operator!=(const TKxVariant& l, const TKxVariant& r);
bool operator>(const TKxVariant& l, const TKxVariant& r);
bool operator>=(const TKxVariant& l, const TKxVariant& r);
bool operator<(const TKxVariant& l, const TKxVariant& r);
bool operator<=(const TKxVariant& l, const TKxVariant& r);

}  // namespace otp
