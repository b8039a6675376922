// Tagged variant values: construction, conversions and their errors, text
// forms, element access, the platform variant both ways, the counted
// automation interface, and the operators over pairs of kinds. Random
// tables of currency, integer and date cases are checked against Python's
// decimal, struct and datetime modules.
#include "VarTypes.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OtpExcept.h"
#include "counting_dispatch.h"
#include "otp_test_util.h"
#include "platform/platform.h"

using namespace otp;

namespace {

// Messages and texts are UTF-16; converting them to UTF-8 lets gtest print them readably on
// failure.
std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// Sets only the kind tag and leaves every payload at its default; used for kinds without a
// constructor of their own, such as WordBool, SysDate, SysTime, Obj and Variant.
TKxVariant Make(TVrtSimpleType kind) {
  TKxVariant v;
  v.varType = kind;
  return v;
}
TKxVariant WordBool(std::int16_t b) {
  TKxVariant v = Make(vtWordBool);
  v.vWordBool = b;
  return v;
}
TKxVariant SysDate(TSysDate d) {
  TKxVariant v = Make(vtSysDate);
  v.vSysDate = d;
  return v;
}
TKxVariant SysTime(TSysTime t) {
  TKxVariant v = Make(vtSysTime);
  v.vSysTime = t;
  return v;
}
TKxVariant Obj(void* p) {
  TKxVariant v = Make(vtObj);
  v.vObj = p;
  return v;
}
// The vector moves into a new shared array; copies of the resulting value share that one array, as
// LengthElementsAndSharing shows.
TKxVariant BytesOf(std::vector<std::uint8_t> b) {
  return TKxVariant(std::make_shared<std::vector<std::uint8_t>>(std::move(b)));
}
// One raw unit is 0.0001: Cy(15000) holds 1.5 and Cy(10000) holds 1.
TKxVariant Cy(std::int64_t raw) { return TKxVariant(Currency::FromRaw(raw)); }
TKxVariant Ext(long double v) { return TKxVariant(v); }
TKxVariant DT(double v) { return TKxVariant::FromDateTime(v); }

// Only its address is used, as a non-null payload for the Pointer and Obj samples.
int gObject = 0;
// An interface that lives as long as the process: the tables copy it freely.
IDispatch* const kFakeCom = otptest::CountingDispatch::Make();

// One sample of every kind that a value can hold, indexed by kind number.
std::vector<TKxVariant> Samples() {
  // The order of the pushes matters: each sample must sit at the index of its kind number, as
  // checked below, because the operator tests index the samples by kind.
  std::vector<TKxVariant> s;
  s.push_back(TKxVariant());
  s.push_back(TKxVariant(kFakeCom));
  s.push_back(TKxVariant(std::uint8_t(7)));
  s.push_back(TKxVariant(std::int16_t(-7)));
  s.push_back(TKxVariant(std::uint16_t(7)));
  s.push_back(TKxVariant(std::int32_t(-7)));
  s.push_back(TKxVariant(std::uint32_t(7)));
  s.push_back(TKxVariant(7.5));
  s.push_back(Ext(7.5L));
  s.push_back(TKxVariant(u'x'));
  s.push_back(TKxVariant(u"text"));
  s.push_back(TKxVariant(true));
  s.push_back(WordBool(-1));
  s.push_back(TKxVariant(static_cast<void*>(&gObject)));
  s.push_back(SysDate(736694));
  s.push_back(SysTime(36000000));
  s.push_back(DT(1.25));
  s.push_back(Make(vtVariant));
  s.push_back(TKxVariant(std::int64_t(-7)));
  s.push_back(TKxVariant(std::uint64_t(7)));
  s.push_back(Cy(75000));
  s.push_back(TKxVariant('x'));
  s.push_back(TKxVariant(std::string("text")));
  s.push_back(BytesOf({1, 2, 3}));
  s.push_back(Obj(&gObject));
  // A change in the kind numbering fails here, before any table indexed by kind gives misleading
  // results.
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].varType, i);
  return s;
}

// Runs f; expects ELVarConvertError with exactly this message.
void ExpectError(const std::function<void()>& f, const std::u16string& message) {
  // Only ELVarConvertError is caught; another exception leaves ExpectError and fails the test as
  // an uncaught exception.
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << U8(message);
  } catch (const ELVarConvertError& e) {
    EXPECT_EQ(U8(e.Message()), U8(message));
    // The class name is checked too, so an exception of a derived or related class with the same
    // message does not pass.
    EXPECT_STREQ(e.ClassName(), "ELVarConvertError");
  }
}

// Kind and payload equal (floating payloads bit for bit).
void ExpectSame(const TKxVariant& got, const TKxVariant& want, const std::string& what) {
  SCOPED_TRACE(what);
  // ASSERT leaves ExpectSame on a kind mismatch, so the payload of a kind the value does not hold
  // is never compared.
  ASSERT_EQ(int(got.varType), int(want.varType)) << U8(VrtTypeNames[got.varType]);
  switch (want.varType) {
    case vtDouble: case vtExtended: case vtDateTime:
      EXPECT_EQ(got.vDouble, want.vDouble);
      break;
    case vtCurrency: EXPECT_EQ(got.vCurrency, want.vCurrency); break;
    case vtBoolean: EXPECT_EQ(got.vBoolean, want.vBoolean); break;
    case vtWordBool: EXPECT_EQ(got.vWordBool, want.vWordBool); break;
    // Character and text kinds are compared through their text conversions rather than a payload
    // member.
    case vtString: case vtChar: EXPECT_EQ(U8(got.AsString()), U8(want.AsString())); break;
    case vtANSIString: case vtANSIChar: EXPECT_EQ(got.AsAnsiString(), want.AsAnsiString()); break;
    case vtNone: break;
    case vtCOMObj: EXPECT_EQ(got.vCOMObj, want.vCOMObj); break;
    case vtPointer: case vtObj: EXPECT_EQ(got.vPointer, want.vPointer); break;
    case vtBytes:
      ASSERT_EQ(got.vBytes == nullptr, want.vBytes == nullptr);
      if (want.vBytes) {
        EXPECT_EQ(*got.vBytes, *want.vBytes);
      }
      break;
    // The remaining kinds are the integers, SysDate and SysTime, all of which AsInt64 accepts.
    default: EXPECT_EQ(got.AsInt64(), want.AsInt64());
  }
}

}  // namespace

// The constructor picks the kind from the C++ type of its argument; Size is the payload's byte
// count, two per UTF-16 unit (u"abc" gives 6), one per ANSI character or array byte, and 0 for
// pointers, interfaces and None.
TEST(VarTypes, ConstructionGivesKindAndSize) {
  struct Case {
    TKxVariant v;
    TVrtSimpleType kind;
    int size;
  } cases[] = {
      {TKxVariant(std::uint8_t(1)), vtByte, 1},        {TKxVariant(std::uint16_t(1)), vtWord, 2},
      {TKxVariant(std::int16_t(1)), vtSmallint, 2},    {TKxVariant(1), vtInt32, 4},
      {TKxVariant(1u), vtUInt32, 4},                   {TKxVariant(std::int64_t(1)), vtInt64, 8},
      {TKxVariant(std::uint64_t(1)), vtUInt64, 8},     {TKxVariant(1.0), vtDouble, 8},
      {Ext(1.0L), vtExtended, 8},                      {Cy(1), vtCurrency, 8},
      {TKxVariant(u'a'), vtChar, 2},                   {TKxVariant('a'), vtANSIChar, 1},
      {TKxVariant(u"abc"), vtString, 6},               {TKxVariant(std::string("abc")), vtANSIString, 3},
      {TKxVariant(false), vtBoolean, 1},               {TKxVariant(static_cast<void*>(nullptr)), vtPointer, 0},
      {DT(2.0), vtDateTime, 8},                        {BytesOf({1, 2}), vtBytes, 2},
      {TKxVariant(kFakeCom), vtCOMObj, 0},             {TKxVariant(), vtNone, 0},
      {WordBool(0), vtWordBool, 2},                    {SysDate(1), vtSysDate, 4},
      {SysTime(1), vtSysTime, 4},                      {Obj(nullptr), vtObj, 0},
      {Make(vtVariant), vtVariant, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(c.v.varType), int(c.kind)) << U8(VrtTypeNames[c.kind]);
    EXPECT_EQ(c.v.Size(), c.size) << U8(VrtTypeNames[c.kind]);
  }
  // Extended is kept at double precision.
  EXPECT_EQ(Ext(1.0L / 3).vExtended, 1.0 / 3);
  // Clear turns a text value into None and also drops its text.
  EXPECT_TRUE(TKxVariant::Null().IsNULL());
  TKxVariant t(u"abc");
  t.Clear();
  EXPECT_TRUE(t.IsNULL());
  EXPECT_TRUE(t.vString.empty());
  // vtRecord has a name though no sample holds it; kinds after vtObj appear here only as tags.
  EXPECT_EQ(U8(VrtTypeNames[vtRecord]), "Record");
}

// Every conversion runs on one sample of each kind: a kind in its accepted set must convert
// without throwing, any other must throw ELVarConvertError whose message is the prefix followed by
// the kind's name.
TEST(VarTypes, EachConversionAcceptsItsKindsAndNamesTheOthers) {
  // SysDate and SysTime count as integer kinds for every integer conversion.
  const std::set<int> ints = {vtByte, vtSmallint, vtWord, vtInt32, vtUInt32, vtSysDate, vtSysTime, vtInt64, vtUInt64};
  std::set<int> floats = ints;
  floats.insert({vtDouble, vtExtended, vtDateTime, vtCurrency});
  std::set<int> texts;
  // Text conversions take every kind up to vtObj except the five removed below; None is among them
  // and gives an empty text.
  for (int k = 0; k <= vtObj; ++k) texts.insert(k);
  for (int k : {vtCOMObj, vtPointer, vtVariant, vtBytes, vtObj}) texts.erase(k);
  std::set<int> platform;
  for (int k = 0; k <= vtObj; ++k) platform.insert(k);
  for (int k : {vtPointer, vtVariant, vtObj}) platform.erase(k);
  struct Conv {
    const char16_t* prefix;
    std::set<int> accepted;
    std::function<void(const TKxVariant&)> run;
  } convs[] = {
      {u"Incompatible type in variant to byte conversion: ", ints, [](auto& v) { v.AsByte(); }},
      {u"Incompatible type in variant to smallint conversion: ", ints, [](auto& v) { v.AsSmallint(); }},
      {u"Incompatible type in variant to word conversion: ", ints, [](auto& v) { v.AsWord(); }},
      {u"Incompatible type in variant to int32 conversion: ", ints, [](auto& v) { v.AsInteger(); }},
      {u"Incompatible type in variant to uint32 conversion: ", ints, [](auto& v) { v.AsCardinal(); }},
      {u"Incompatible type in variant to int64 conversion: ", ints, [](auto& v) { v.AsInt64(); }},
      {u"Incompatible type in variant to uint64 conversion: ", ints, [](auto& v) { v.AsUInt64(); }},
      {u"Incompatible type in variant to double conversion: ", floats, [](auto& v) { v.AsDouble(); }},
      {u"Incompatible type in variant to extended conversion: ", floats, [](auto& v) { v.AsExtended(); }},
      {u"Incompatible type in variant to currency conversion: ", floats, [](auto& v) { v.AsCurrency(); }},
      {u"Incompatible type in variant to char conversion: ", {vtChar, vtANSIChar}, [](auto& v) { v.AsChar(); }},
      {u"Incompatible type in variant to ansichar conversion: ", {vtChar, vtANSIChar}, [](auto& v) { v.AsAnsiChar(); }},
      {u"Incompatible type in variant to boolean conversion: ", {vtBoolean, vtWordBool}, [](auto& v) { v.AsBoolean(); }},
      {u"Incompatible type in variant to pointer conversion: ", {vtPointer, vtObj}, [](auto& v) { v.AsPointer(); }},
      {u"Incompatible type in variant to datetime conversion: ", {vtSysDate, vtSysTime, vtDateTime},
       [](auto& v) { v.AsDateTime(); }},
      {u"Incompatible type in variant to Tbytes conversion: ", {vtString, vtANSIString, vtBytes},
       [](auto& v) { v.AsBytes(); }},
      {u"Incompatible type in variant to COMObject conversion: ", {vtCOMObj},
       [](auto& v) { v.AsCOMObject()->Release(); }},
      {u"Incompatible type in variant to string conversion: ", texts, [](auto& v) { v.AsString(); }},
      {u"Incompatible type in variant to ansistring conversion: ", texts, [](auto& v) { v.AsAnsiString(); }},
      {u"Incompatible type in variant length operator: ", {vtString, vtANSIString, vtBytes},
       [](auto& v) { v.Length(); }},
      {u"Incompatible type in get variant element: ", {vtString, vtANSIString, vtBytes},
       [](auto& v) { v.GetElement(1); }},
      {u"Incompatible type in set variant element: ", {vtString, vtANSIString, vtBytes},
       [](auto& v) {
         // The element is set on a copy so the shared samples stay as they are, and it matches the
         // container (byte, UTF-16 char or ANSI char), so only the container's kind decides
         // acceptance.
         TKxVariant c = v;
         c.SetElement(1, v.varType == vtBytes    ? TKxVariant(std::uint8_t(1))
                         : v.varType == vtString ? TKxVariant(u'z')
                                                 : TKxVariant('z'));
       }},
      {u"Incompatible type in variant SetLength procedure: ", {vtString, vtANSIString, vtBytes},
       [](auto& v) { TKxVariant c = v; SetLength(c, 2); }},
      {u"Incompatible type in variant to variant conversion: ", platform, [](auto& v) {
         // ToPlatformVariant adds a reference for the caller, so releasing it here keeps
         // kFakeCom's count where it was.
         if (IDispatch* d = v.ToPlatformVariant().pdispVal) d->Release();
       }},
  };
  const auto samples = Samples();
  for (const auto& c : convs) {
    for (const auto& v : samples) {
      SCOPED_TRACE(U8(c.prefix) + U8(VrtTypeNames[v.varType]));
      // The prefix and kind name in the trace show which pair failed among the many rows.
      if (c.accepted.count(v.varType))
        EXPECT_NO_THROW(c.run(v));
      else
        ExpectError([&] { c.run(v); }, c.prefix + std::u16string(VrtTypeNames[v.varType]));
    }
  }
}

TEST(VarTypes, ConversionValues) {
  // Narrowing keeps the low bits: 0x1234 gives byte 0x34 and Word 65535 gives Smallint -1.
  EXPECT_EQ(TKxVariant(0x1234).AsByte(), 0x34);
  EXPECT_EQ(TKxVariant(std::uint16_t(65535)).AsSmallint(), -1);
  EXPECT_EQ(TKxVariant(std::int16_t(-2)).AsInt64(), -2);
  // Signed kinds are sign-extended first: -2 becomes 2^64 - 2 as UInt64.
  EXPECT_EQ(TKxVariant(std::int16_t(-2)).AsUInt64(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(TKxVariant(std::int16_t(-2)).AsInteger(), -2);
  EXPECT_EQ(TKxVariant(std::uint8_t(200)).AsInteger(), 200);
  EXPECT_EQ(TKxVariant(std::uint16_t(65535)).AsInteger(), 65535);
  EXPECT_EQ(TKxVariant(0xFFFFFFFFu).AsInt64(), 4294967295);
  EXPECT_EQ(TKxVariant(std::int64_t(-1)).AsCardinal(), 0xFFFFFFFFu);
  EXPECT_EQ(TKxVariant(std::uint64_t(0x123456789ull)).AsWord(), 0x6789);
  // SysDate is signed and sign-extends the same way as Smallint.
  EXPECT_EQ(SysDate(-5).AsUInt64(), std::uint64_t(-5));
  // 2^64 - 1 has no exact double; both sides round to 2^64.
  EXPECT_EQ(TKxVariant(std::uint64_t(~0ull)).AsDouble(), 18446744073709551615.0);
  EXPECT_EQ(TKxVariant(std::uint64_t(~0ull)).AsExtended(), 18446744073709551615.0L);
  EXPECT_EQ(Cy(15000).AsDouble(), 1.5);
  EXPECT_EQ(DT(1.25).AsDouble(), 1.25);
  // Floating values are scaled by 10000 (2.5 gives raw 25000) and so are integers (3 gives 30000);
  // a currency passes through with its raw value.
  EXPECT_EQ(TKxVariant(2.5).AsCurrency().Raw, 25000);
  EXPECT_EQ(TKxVariant(std::uint8_t(3)).AsCurrency().Raw, 30000);
  EXPECT_EQ(Cy(-7).AsCurrency().Raw, -7);
  // 36000000 units are one hour, 1/24 of a day; AsDouble gives the unit count instead.
  EXPECT_EQ(SysTime(36000000).AsDateTime(), 1.0 / 24);
  EXPECT_EQ(SysTime(36000000).AsDouble(), 36000000.0);
  // Day 693595 is one day after DateTime zero, so it reads as 1.0.
  EXPECT_EQ(SysDate(693595).AsDateTime(), 1.0);
  // An invalid day number fails in the date routines, with their error.
  EXPECT_THROW(SysDate(0).AsDateTime(), EConvertError);
  // Characters between UTF-16 and Windows-1251.
  EXPECT_EQ(TKxVariant(char(0xC0)).AsChar(), u'\u0410');
  EXPECT_EQ(TKxVariant(u'\u042F').AsAnsiChar(), char(0xDF));
  // A character without a Windows-1251 byte becomes '?'.
  EXPECT_EQ(TKxVariant(u'\u4E2D').AsAnsiChar(), '?');
  // Any nonzero WordBool reads as true.
  EXPECT_TRUE(WordBool(2).AsBoolean());
  EXPECT_FALSE(TKxVariant(false).AsBoolean());
  EXPECT_EQ(Obj(&gObject).AsPointer(), &gObject);
  // AsCOMObject hands out the interface with a reference added for the caller, released just
  // below.
  IDispatch* const com = TKxVariant(kFakeCom).AsCOMObject();
  EXPECT_EQ(com, kFakeCom);
  com->Release();
  // Text turns into bytes through Windows-1251, one byte per character.
  const TBytes ansi = TKxVariant(u"\u0410\u0431").AsBytes();
  EXPECT_EQ(*ansi, (std::vector<std::uint8_t>{0xC0, 0xE1}));
  const TKxVariant b = BytesOf({9});
  EXPECT_EQ(b.AsBytes().get(), b.vBytes.get());  // the same shared array
  // Currency is not among the integer kinds, so AsInteger refuses it with the kind's name.
  ExpectError([] { Cy(15000).AsInteger(); }, u"Incompatible type in variant to int32 conversion: Currency");
}

TEST(VarTypes, TextForms) {
  struct Case {
    TKxVariant v;
    const char* text;  // UTF-8
  } cases[] = {
      {TKxVariant(), ""},
      {TKxVariant(std::uint8_t(255)), "255"},
      {TKxVariant(std::int16_t(-32768)), "-32768"},
      {TKxVariant(0xFFFFFFFFu), "4294967295"},
      {TKxVariant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {TKxVariant(std::uint64_t(~0ull)), "18446744073709551615"},
      {TKxVariant(1.5), "1.5"},
      {TKxVariant(0.1), "0.1"},
      {TKxVariant(-0.0), "0"},
      {TKxVariant(1.0 / 3), "0.333333333333333"},
      {TKxVariant(123456789012345.0), "123456789012345"},
      {TKxVariant(1e15), "1E15"},
      {TKxVariant(1234567890123456789.0), "1.23456789012346E18"},
      {TKxVariant(0.0001), "0.0001"},
      {TKxVariant(0.00001), "1E-5"},
      {TKxVariant(-2.5e-10), "-2.5E-10"},
      {TKxVariant(1e100), "1E100"},
      {TKxVariant(std::numeric_limits<double>::infinity()), "INF"},
      {Ext(2.0L / 3), "0.666666666666667"},
      {Cy(15000), "1.5"},
      {Cy(10000), "1"},
      {Cy(-1), "-0.0001"},
      {Cy(std::numeric_limits<std::int64_t>::min()), "-922337203685477.5808"},
      {DT(0), "30.12.1899"},
      {DT(1.25), "31.12.1899 06:00:00"},
      {SysDate(736694), "31.12.2017"},
      {SysTime(36000000), "01:00:00.0000"},
      {TKxVariant(true), "True"},
      {WordBool(0), "False"},
      {WordBool(5), "True"},
      {TKxVariant(u'\u0416'), "\xD0\x96"},
      {TKxVariant(char(0xC6)), "\xD0\x96"},
      {TKxVariant(std::string("\xC6x")), "\xD0\x96x"},
      {TKxVariant(u"\u0416y"), "\xD0\x96y"},
  };
  // Doubles print at most 15 significant digits: 123456789012345 stays plain while 1E15 takes the
  // exponent form, 0.0001 stays plain while 1E-5 does not, and -0 prints as 0; a DateTime with no
  // fraction prints only its date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(U8(c.v.AsString()), c.text);
    // The ANSI form is the same text carried through Windows-1251, so both forms are checked from
    // one UTF-8 column.
    EXPECT_EQ(c.v.AsAnsiString(), plat::Utf16ToAnsi(plat::Utf8ToUtf16(c.text)));
  }
  // 8-bit texts keep their bytes even where the code page has no character.
  EXPECT_EQ(TKxVariant(std::string("\x98")).AsAnsiString(), "\x98");
}

TEST(VarTypes, LengthElementsAndSharing) {
  EXPECT_EQ(TKxVariant(u"").Length(), 0);
  ExpectError([] { TKxVariant(5).Length(); }, u"Incompatible type in variant length operator: Int32");

  TKxVariant bytes = BytesOf({7});
  // Copying a Bytes value shares its array, so SetLength and SetElement made through either value
  // are seen through both.
  TKxVariant copy = bytes;
  // Growing pads with zero bytes: {7} becomes {7, 0, 0}.
  SetLength(bytes, 3);
  EXPECT_EQ(bytes.Size(), 3);
  EXPECT_EQ(*bytes.vBytes, (std::vector<std::uint8_t>{7, 0, 0}));
  copy.SetElement(2, TKxVariant(std::uint16_t(0x1FF)));  // low 8 bits
  EXPECT_EQ(bytes.GetElement(2).vByte, 0xFF);             // the copy shares the array
  ExpectSame(bytes.GetElement(0), TKxVariant(std::uint8_t(7)), "bytes[0]");

  TKxVariant text(u"abc");
  // Texts are not shared: changing the copy leaves the original "abc".
  TKxVariant textCopy = text;
  // Text indexes start at 1, so index 1 replaces the first character.
  textCopy.SetElement(1, TKxVariant(char(0xC0)));  // converted from Windows-1251
  EXPECT_EQ(U8(text.AsString()), "abc");
  EXPECT_EQ(U8(textCopy.AsString()), "\xD0\x90" "bc");
  ExpectSame(text.GetElement(1), TKxVariant(u'a'), "text[1]");
  // Size counts two bytes per UTF-16 unit, 3 units giving 6.
  EXPECT_EQ(text.Size(), 6);
  SetLength(text, 5);
  EXPECT_EQ(text.Length(), 5);

  TKxVariant ansi(std::string("xy"));
  TKxVariant ansiCopy = ansi;
  // A UTF-16 character set into an ANSI text is converted to Windows-1251: U+0410 becomes 0xC0.
  ansiCopy.SetElement(2, TKxVariant(u'\u0410'));
  EXPECT_EQ(ansi.AsAnsiString(), "xy");
  EXPECT_EQ(ansiCopy.AsAnsiString(), "x\xC0");
  ExpectSame(ansi.GetElement(2), TKxVariant('y'), "ansi[2]");

  // Indexes outside 1..Length (texts) or 0..Length-1 (bytes) are refused
  // and leave the value as it was.
  struct Bad {
    TKxVariant v;
    std::int32_t index;
  } bad[] = {{TKxVariant(u"ab"), 0}, {TKxVariant(u"ab"), 3}, {TKxVariant(std::string("ab")), 0},
             {TKxVariant(std::string("ab")), 3}, {BytesOf({1, 2}), -1}, {BytesOf({1, 2}), 2},
             {TKxVariant(TBytes()), 0}};
  // The rows are not const because SetElement runs on b.v inside the lambdas.
  for (auto& b : bad) {
    const std::u16string idx = plat::Utf8ToUtf16(std::to_string(b.index));
    ExpectError([&] { b.v.GetElement(b.index); }, u"Index out of range in get variant element: " + idx);
    // The value matches the container's element type, so the refusal comes from the index alone.
    const TKxVariant value = b.v.varType == vtBytes ? TKxVariant(std::uint8_t(1)) : TKxVariant(char('z'));
    ExpectError([&] { b.v.SetElement(b.index, value); },
                u"Index out of range in set variant element: " + idx);
  }
  // A value that does not convert raises the conversion's own message.
  TKxVariant keep(u"ab");
  // The element is converted with AsChar, whose message names the refused kind.
  ExpectError([&] { keep.SetElement(1, TKxVariant(1)); }, u"Incompatible type in variant to char conversion: Int32");
  EXPECT_EQ(U8(keep.AsString()), "ab");
  // A negative length has its own message, with the length in decimal.
  ExpectError([&] { SetLength(keep, -1); }, u"Invalid length in variant SetLength procedure: -1");
  // An empty byte array grows into a new one.
  TKxVariant empty{TBytes()};
  SetLength(empty, 2);
  EXPECT_EQ(empty.Length(), 2);
}

// The integer reader takes a sign, then '$', 'x' or '0x' for hexadecimal; 64 hexadecimal bits read
// as a signed pattern, so all ones give -1, while a decimal past the Int64 range, trailing space
// or missing digits are refused.
TEST(VarTypes, TextReaders) {
  struct IntCase {
    const char16_t* text;
    bool ok;
    std::int64_t value;
  } ints[] = {{u"42", true, 42},          {u"  +7", true, 7},       {u"-$10", true, -16},
              {u"x1F", true, 31},         {u"0X1f", true, 31},      {u"$FFFFFFFFFFFFFFFF", true, -1},
              {u"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
              {u"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
              {u"9223372036854775808", false, 0}, {u"$10000000000000000", false, 0},
              {u"", false, 0},            {u"12 ", false, 0},       {u"five", false, 0},
              {u"-", false, 0},           {u"0x", false, 0}};
  for (const auto& c : ints) {
    SCOPED_TRACE(U8(c.text));
    if (c.ok)
      EXPECT_EQ(_StrToInt64(c.text), c.value);
    else
      ExpectError([&] { _StrToInt64(c.text); }, u"(113972) Error converting _StrToInt64. Val: " + std::u16string(c.text));
  }
  // The unsigned reader reaches 2^64 - 1 but refuses a minus sign.
  EXPECT_EQ(_StrToUInt64(u"18446744073709551615"), ~0ull);
  ExpectError([] { _StrToUInt64(u"-1"); }, u"(436323) Error converting _StrToUInt64. Val: -1");
  struct DblCase {
    const char16_t* text;
    bool ok;
    double value;
  } dbls[] = {{u"1.5", true, 1.5}, {u"-2e3", true, -2000}, {u" .5", true, 0.5}, {u"5.", true, 5},
              {u"+1E-2", true, 0.01}, {u"1e", false, 0}, {u"1,5", false, 0}, {u"abc", false, 0},
              {u"inf", false, 0}, {u"", false, 0}, {u"1.5 ", false, 0}, {u"1e999", false, 0}};
  // A leading or trailing point and a signed exponent are read; a comma, "inf", trailing space and
  // an exponent past the double range are refused.
  for (const auto& c : dbls) {
    SCOPED_TRACE(U8(c.text));
    if (c.ok)
      EXPECT_EQ(_StrToDouble(c.text), c.value);
    else
      ExpectError([&] { _StrToDouble(c.text); },
                  u"(733168) Error converting _StrToDouble. Val: " + std::u16string(c.text));
  }
  // Boolean words are read regardless of letter case.
  EXPECT_TRUE(_StrToBool(u"true"));
  EXPECT_FALSE(_StrToBool(u"False"));
  ExpectError([] { _StrToBool(u"yes"); }, u"(984587) Error converting _StrToDouble. Val: yes");
}

// ---- The platform variant and the counted interface ---------------------------

// The tables below name only the members of a platform variant that matter;
// the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The code is the trace label of each row, since a platform variant has no kind name.
std::string Code(const TPlatformVariant& v) { return "code " + std::to_string(v.vt); }

// Every member compared, so a conversion that fills a member besides the
// one of its type code shows.
void ExpectPlatformSame(const TPlatformVariant& got, const TPlatformVariant& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.vt, want.vt);
  EXPECT_EQ(got.cVal, want.cVal);
  EXPECT_EQ(got.bVal, want.bVal);
  EXPECT_EQ(got.iVal, want.iVal);
  EXPECT_EQ(got.uiVal, want.uiVal);
  EXPECT_EQ(got.lVal, want.lVal);
  EXPECT_EQ(got.ulVal, want.ulVal);
  EXPECT_EQ(got.llVal, want.llVal);
  EXPECT_EQ(got.ullVal, want.ullVal);
  EXPECT_EQ(got.fltVal, want.fltVal);
  EXPECT_EQ(got.dblVal, want.dblVal);
  EXPECT_EQ(got.cyVal.Raw, want.cyVal.Raw);
  EXPECT_EQ(got.date, want.date);
  EXPECT_EQ(got.boolVal, want.boolVal);
  EXPECT_EQ(U8(got.bstrVal), U8(want.bstrVal));
  EXPECT_EQ(got.strVal, want.strVal);
  // ASSERT stops before a null parray is dereferenced.
  ASSERT_EQ(got.parray == nullptr, want.parray == nullptr);
  if (want.parray) {
    EXPECT_EQ(*got.parray, *want.parray);
  }
  EXPECT_EQ(got.pdispVal, want.pdispVal);
}

// A shared array, the type the platform variant's parray member holds.
TBytes ByteArray(std::vector<std::uint8_t> b) { return std::make_shared<std::vector<std::uint8_t>>(std::move(b)); }

// "Привет, мир" in UTF-16 and its first three letters in Windows-1251.
const std::u16string kCyrillic = u"\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440";
const std::string kCyrillicAnsi = "\xCF\xF0\xE8";

// A platform variant of the given code whose every member holds a value at
// a limit of its type, so that reading the wrong member shows.
TPlatformVariant Filled(TPlatformVarType code, IDispatch* com) {
  // Each member is set independently, so the value read shows which member a conversion used.
  TPlatformVariant v;
  v.vt = code;
  v.cVal = -128;
  v.bVal = 255;
  v.iVal = -32768;
  v.uiVal = 65535;
  v.lVal = std::numeric_limits<std::int32_t>::min();
  v.ulVal = std::numeric_limits<std::uint32_t>::max();
  v.llVal = std::numeric_limits<std::int64_t>::min();
  v.ullVal = std::numeric_limits<std::uint64_t>::max();
  v.fltVal = FLT_MAX;
  v.dblVal = -DBL_MAX;
  v.cyVal = Currency::FromRaw(std::numeric_limits<std::int64_t>::max());
  v.date = 43100.75;
  v.boolVal = -1;
  v.bstrVal = kCyrillic;
  v.strVal = kCyrillicAnsi;
  v.parray = ByteArray({1, 2, 3});
  // No reference is added here; the Filled variants hold none, which the counts in
  // PlatformVariantToValue rely on.
  v.pdispVal = com;
  return v;
}

}  // namespace

TEST(VarTypes, PlatformVariantToValue) {
  // The count starts at 1, the test's own reference, released at the end.
  auto* com = otptest::CountingDispatch::Make();
  // Each code reads only its own member: 2 reads iVal, 16 reads cVal widened to Smallint, 4 reads
  // fltVal widened to Double, 72 and 256 read strVal, 74 and 258 read bstrVal, and 0 and 1 both
  // give None.
  struct Case {
    TPlatformVariant from;
    TKxVariant want;
  } cases[] = {
      {Filled(0, com), TKxVariant()},
      {Filled(1, com), TKxVariant()},
      {Filled(2, com), TKxVariant(std::int16_t(-32768))},
      {Filled(16, com), TKxVariant(std::int16_t(-128))},
      {TPlatformVariant{.vt = 16, .cVal = 127}, TKxVariant(std::int16_t(127))},
      {Filled(3, com), TKxVariant(std::numeric_limits<std::int32_t>::min())},
      {Filled(4, com), TKxVariant(static_cast<double>(FLT_MAX))},
      {TPlatformVariant{.vt = 4, .fltVal = 0.1f}, TKxVariant(static_cast<double>(0.1f))},
      {Filled(5, com), TKxVariant(-DBL_MAX)},
      {Filled(6, com), Cy(std::numeric_limits<std::int64_t>::max())},
      {Filled(7, com), DT(43100.75)},
      {Filled(8, com), TKxVariant(kCyrillic)},
      {Filled(9, com), TKxVariant(static_cast<IDispatch*>(com))},
      {TPlatformVariant{.vt = 9}, TKxVariant(static_cast<IDispatch*>(nullptr))},
      {Filled(11, com), TKxVariant(true)},
      {TPlatformVariant{.vt = 11, .boolVal = 1}, TKxVariant(true)},
      {TPlatformVariant{.vt = 11, .boolVal = 0}, TKxVariant(false)},
      {Filled(17, com), TKxVariant(std::uint8_t(255))},
      {Filled(18, com), TKxVariant(std::uint16_t(65535))},
      {Filled(19, com), TKxVariant(std::numeric_limits<std::uint32_t>::max())},
      {Filled(20, com), TKxVariant(std::numeric_limits<std::int64_t>::min())},
      {Filled(21, com), TKxVariant(std::numeric_limits<std::uint64_t>::max())},
      {Filled(72, com), TKxVariant(kCyrillicAnsi)},
      {Filled(74, com), TKxVariant(kCyrillic)},
      {Filled(256, com), TKxVariant(kCyrillicAnsi)},
      {Filled(258, com), TKxVariant(kCyrillic)},
  };
  EXPECT_EQ(com->Refs(), 2u);  // the test's own and the one expected value
  for (const auto& c : cases) {
    // Each read of code 9 adds a reference to got, which goes away at the end of the iteration, so
    // the count after the loop is unchanged.
    const TKxVariant got = TKxVariant::FromPlatformVariant(c.from);
    ExpectSame(got, c.want, Code(c.from));
    EXPECT_EQ(got.vBoolean, c.want.vBoolean) << Code(c.from);  // the stored byte, 0 or 1
  }
  EXPECT_EQ(com->Refs(), 2u);
  // A platform variant holds no reference: reading it leaves its interface
  // with the references it had.
  for (auto& c : cases) c.want.Clear();
  EXPECT_EQ(com->Refs(), 1u);
  EXPECT_EQ(com->Release(), 0u);
}

// The message names the platform type and ends with the code in decimal: 0x2011 is 8209 and 0x4003
// is 16387.
TEST(VarTypes, PlatformVariantCodesWithoutAKindAreRefused) {
  struct Case {
    TPlatformVarType code;
    const char16_t* message;
  } cases[] = {
      {8204, u"Incompatible type in Array Variant variant to variant conversion: 8204"},
      {12, u"Incompatible type in Variant variant to variant conversion: 12"},
      {13, u"Incompatible type in Unknown variant to variant conversion: 13"},
      {10, u"Incompatible type in Error variant to variant conversion: 10"},
      {0x2011, u"Incompatible type in Array Byte variant to variant conversion: 8209"},
      {0x4003, u"Incompatible type in ByRef Integer variant to variant conversion: 16387"},
      {0x4008, u"Incompatible type in ByRef OleStr variant to variant conversion: 16392"},
  };
  for (const auto& c : cases) {
    // A null interface, so no reference is involved in a refusal.
    const TPlatformVariant v = Filled(c.code, nullptr);
    ExpectError([&] { TKxVariant::FromPlatformVariant(v); }, c.message);
  }
}

TEST(VarTypes, ValueToPlatformVariant) {
  auto* com = otptest::CountingDispatch::Make();
  // A Boolean whose stored byte is 2, still true.
  TKxVariant two(true);
  two.vBoolean = 2;
  // Extended goes out as a double with code 5, Char and ANSI char as UTF-16 text with code 258,
  // ANSI text with code 256, SysDate and SysTime as Int32 with code 3, bytes as a copied array
  // with code 0x2011, and any true boolean as boolVal -1.
  struct Case {
    TKxVariant from;
    TPlatformVariant want;
  } cases[] = {
      {TKxVariant(), {.vt = 1}},
      {TKxVariant(static_cast<IDispatch*>(com)), {.vt = 9, .pdispVal = com}},
      {TKxVariant(static_cast<IDispatch*>(nullptr)), {.vt = 9}},
      {TKxVariant(std::uint8_t(255)), {.vt = 17, .bVal = 255}},
      {TKxVariant(std::int16_t(-32768)), {.vt = 2, .iVal = -32768}},
      {TKxVariant(std::uint16_t(65535)), {.vt = 18, .uiVal = 65535}},
      {TKxVariant(std::numeric_limits<std::int32_t>::min()), {.vt = 3, .lVal = std::numeric_limits<std::int32_t>::min()}},
      {TKxVariant(std::numeric_limits<std::uint32_t>::max()), {.vt = 19, .ulVal = std::numeric_limits<std::uint32_t>::max()}},
      {TKxVariant(-DBL_MAX), {.vt = 5, .dblVal = -DBL_MAX}},
      {Ext(1.0L / 3), {.vt = 5, .dblVal = 1.0 / 3}},
      {TKxVariant(u'\u0416'), {.vt = 258, .bstrVal = u"\u0416"}},
      {TKxVariant(kCyrillic), {.vt = 258, .bstrVal = kCyrillic}},
      {TKxVariant(u""), {.vt = 258}},
      {TKxVariant(true), {.vt = 11, .boolVal = -1}},
      {TKxVariant(false), {.vt = 11, .boolVal = 0}},
      {two, {.vt = 11, .boolVal = -1}},
      {WordBool(5), {.vt = 11, .boolVal = -1}},
      {WordBool(0), {.vt = 11, .boolVal = 0}},
      {SysDate(736694), {.vt = 3, .lVal = 736694}},
      {SysTime(863999999), {.vt = 3, .lVal = 863999999}},
      {DT(43100.75), {.vt = 7, .date = 43100.75}},
      {TKxVariant(std::numeric_limits<std::int64_t>::min()), {.vt = 20, .llVal = std::numeric_limits<std::int64_t>::min()}},
      {TKxVariant(std::numeric_limits<std::uint64_t>::max()), {.vt = 21, .ullVal = std::numeric_limits<std::uint64_t>::max()}},
      {Cy(std::numeric_limits<std::int64_t>::min()),
       {.vt = 6, .cyVal = Currency::FromRaw(std::numeric_limits<std::int64_t>::min())}},
      {TKxVariant(char(0xC0)), {.vt = 258, .bstrVal = u"\u0410"}},
      {TKxVariant(kCyrillicAnsi), {.vt = 256, .strVal = kCyrillicAnsi}},
      {BytesOf({0, 0x7F, 0xFF}), {.vt = 0x2011, .parray = ByteArray({0, 0x7F, 0xFF})}},
      {TKxVariant(TBytes()), {.vt = 0x2011, .parray = ByteArray({})}},
  };
  std::set<int> kinds;
  for (const auto& c : cases) {
    // Each kind used is gathered for the count of rows checked below.
    kinds.insert(c.from.varType);
    const std::string what = U8(VrtTypeNames[c.from.varType]);
    const TPlatformVariant got = c.from.ToPlatformVariant();
    ExpectPlatformSame(got, c.want, what);
    // Only the interface row fills pdispVal; its count is the test's 1, the row value's 1 and the
    // caller's new 1.
    if (got.pdispVal) {
      EXPECT_EQ(com->Refs(), 3u) << "one reference added for the caller";
      got.pdispVal->Release();
    }
  }
  // The kinds without a platform variant, tags outside the kinds included.
  for (TVrtSimpleType k : {vtPointer, vtVariant, vtObj, vtArray, vtRecord}) {
    kinds.insert(k);
    const TKxVariant v = Make(k);
    ExpectError([&] { v.ToPlatformVariant(); },
                u"Incompatible type in variant to variant conversion: " + std::u16string(VrtTypeNames[k]));
  }
  // The table has 22 distinct kinds and the refused list adds 5, making 27.
  EXPECT_EQ(kinds.size(), 27u) << "every kind has a row";

  // The array is the platform variant's own: writing it leaves the value's.
  const TKxVariant bytes = BytesOf({1, 2});
  const TPlatformVariant array = bytes.ToPlatformVariant();
  (*array.parray)[0] = 9;
  EXPECT_EQ(*bytes.vBytes, (std::vector<std::uint8_t>{1, 2}));

  // Clearing the rows drops the interface row's reference; Release then reaching 0 shows that the
  // loop left no reference behind.
  for (auto& c : cases) c.from.Clear();
  EXPECT_EQ(com->Release(), 0u);
}

TEST(VarTypes, PlatformVariantRoundTrips) {
  auto* com = otptest::CountingDispatch::Make();
  TKxVariant wordTrue = WordBool(5);
  struct Case {
    // back is what FromPlatformVariant should return after ToPlatformVariant, which for most kinds
    // is the value itself.
    TKxVariant value, back;
  } cases[] = {
      {TKxVariant(), TKxVariant()},
      {TKxVariant(static_cast<IDispatch*>(com)), TKxVariant(static_cast<IDispatch*>(com))},
      {TKxVariant(std::uint8_t(255)), TKxVariant(std::uint8_t(255))},
      {TKxVariant(std::int16_t(-32768)), TKxVariant(std::int16_t(-32768))},
      {TKxVariant(std::uint16_t(65535)), TKxVariant(std::uint16_t(65535))},
      {TKxVariant(-2147483647 - 1), TKxVariant(-2147483647 - 1)},
      {TKxVariant(4294967295u), TKxVariant(4294967295u)},
      {TKxVariant(0.1), TKxVariant(0.1)},
      {TKxVariant(kCyrillic), TKxVariant(kCyrillic)},
      {TKxVariant(true), TKxVariant(true)},
      {TKxVariant(false), TKxVariant(false)},
      {DT(-693593.5), DT(-693593.5)},
      {TKxVariant(std::numeric_limits<std::int64_t>::min()), TKxVariant(std::numeric_limits<std::int64_t>::min())},
      {TKxVariant(std::numeric_limits<std::uint64_t>::max()), TKxVariant(std::numeric_limits<std::uint64_t>::max())},
      {Cy(-1), Cy(-1)},
      {TKxVariant(kCyrillicAnsi), TKxVariant(kCyrillicAnsi)},
      // Kinds that come back as another kind.
      {SysDate(736694), TKxVariant(736694)},
      {SysTime(863999999), TKxVariant(863999999)},
      {Ext(1.0L / 3), TKxVariant(1.0 / 3)},
      {TKxVariant(u'\u0416'), TKxVariant(u"\u0416")},
      {TKxVariant(char(0xC0)), TKxVariant(u"\u0410")},
      {wordTrue, TKxVariant(true)},
  };
  // SysDate and SysTime come back as Int32 because they go out with code 3; Extended comes back as
  // Double and both character kinds as String, because they go out as double and UTF-16 text.
  for (const auto& c : cases) {
    const std::string what = U8(VrtTypeNames[c.value.varType]);
    TPlatformVariant p = c.value.ToPlatformVariant();
    const TKxVariant back = TKxVariant::FromPlatformVariant(p);
    // ToPlatformVariant added one reference for the caller and FromPlatformVariant one for back;
    // releasing the caller's leaves back's until the rows are cleared.
    if (p.pdispVal) p.pdispVal->Release();
    ExpectSame(back, c.back, what);
    EXPECT_EQ(back.vBoolean, c.back.vBoolean) << what;
  }
  // A byte array goes out as an array of bytes, which does not come back.
  const TPlatformVariant array = BytesOf({1}).ToPlatformVariant();
  // Code 0x2011 is one that FromPlatformVariant refuses.
  EXPECT_EQ(array.vt, 0x2011);
  ExpectError([&] { TKxVariant::FromPlatformVariant(array); },
              u"Incompatible type in Array Byte variant to variant conversion: 8209");

  for (auto& c : cases) {
    c.value.Clear();
    c.back.Clear();
  }
  EXPECT_EQ(com->Release(), 0u);
}

#pragma GCC diagnostic pop

TEST(VarTypes, ValuesCountTheirInterface) {
  auto* com = otptest::CountingDispatch::Make();
  auto* other = otptest::CountingDispatch::Make();
  {
    // The test's own reference and a's.
    TKxVariant a(static_cast<IDispatch*>(com));
    EXPECT_EQ(com->Refs(), 2u) << "made from the interface";
    TKxVariant b = a;
    EXPECT_EQ(com->Refs(), 3u) << "copied";
    b = TKxVariant(5);
    EXPECT_EQ(com->Refs(), 2u) << "assigned over";
    b = a;
    EXPECT_EQ(com->Refs(), 3u) << "assigned from";
    TKxVariant& same = b;  // through a reference: the compilers warn of b = b
    b = same;
    EXPECT_EQ(com->Refs(), 3u) << "assigned to itself";
    b = TKxVariant(static_cast<IDispatch*>(other));
    EXPECT_EQ(com->Refs(), 2u) << "assigned another interface";
    EXPECT_EQ(other->Refs(), 2u);
    b = a;
    EXPECT_EQ(other->Refs(), 1u);
    // The move takes b's reference into c, so the count stays 3 and b is left as None with no
    // interface.
    TKxVariant c = std::move(b);
    EXPECT_EQ(com->Refs(), 3u) << "moved";
    EXPECT_TRUE(b.IsNULL());
    EXPECT_EQ(b.vCOMObj, nullptr);
    c.Clear();
    EXPECT_EQ(com->Refs(), 2u) << "cleared";
    EXPECT_EQ(c.vCOMObj, nullptr);

    IDispatch* const p = a.AsCOMObject();
    EXPECT_EQ(p, com);
    EXPECT_EQ(com->Refs(), 3u) << "read for the caller";
    p->Release();

    // The platform variant holds the caller's reference until it is released below.
    TPlatformVariant pv = a.ToPlatformVariant();
    EXPECT_EQ(com->Refs(), 3u) << "platform variant for the caller";
    {
      // Each value read from the platform variant adds its own reference, and leaving the block
      // drops both.
      const TKxVariant d = TKxVariant::FromPlatformVariant(pv);
      EXPECT_EQ(com->Refs(), 4u) << "read from a platform variant";
      const TKxVariant e = TKxVariant::FromPlatformVariant(pv);
      EXPECT_EQ(com->Refs(), 5u);
    }
    EXPECT_EQ(com->Refs(), 3u) << "destroyed";
    pv.pdispVal->Release();

    // Failed conversions, comparisons and copies in containers keep the count.
    ExpectError([&] { a.AsInteger(); }, u"Incompatible type in variant to int32 conversion: COMObj");
    EXPECT_TRUE(a == TKxVariant(static_cast<IDispatch*>(com)));
    // Three copies of a add 3, and growing to 10 adds seven None values with no reference, giving
    // 2 + 3 = 5.
    std::vector<TKxVariant> many(3, a);
    many.resize(10);
    EXPECT_EQ(com->Refs(), 5u);
    many.clear();
    EXPECT_EQ(com->Refs(), 2u);
  }
  EXPECT_EQ(com->Refs(), 1u) << "every value gone";
  EXPECT_EQ(com->Release(), 0u);
  EXPECT_EQ(other->Release(), 0u);
}

TEST(VarTypes, ArithmeticResults) {
  using Op = TKxVariant (*)(const TKxVariant&, const TKxVariant&);
  const Op add = TKxVariant::op_Addition, sub = TKxVariant::op_Subtraction, mul = TKxVariant::op_Multiply,
           dvd = TKxVariant::op_Division, idiv = TKxVariant::op_IntDivide, mod = TKxVariant::op_Modulus;
  // Byte locals make TKxVariant pick its Byte constructor rather than Int32.
  const std::uint8_t b200 = 200, b100 = 100, b201 = 201, b255 = 255, b1 = 1;
  // Integer results: Byte plus Byte wraps in Byte (300 - 256 = 44), Byte minus Byte widens to
  // Smallint, Byte times Byte to Word, Int32 times Int32 and UInt32 minus UInt32 to Int64, while
  // Int32 plus Int32 and Int64 times Int64 wrap in their kind; mod keeps the dividend's sign (-7
  // mod 2 = -1).
  struct Case {
    const char* what;
    Op op;
    TKxVariant l, r, want;
  } cases[] = {
      {"B+B wraps", add, TKxVariant(b200), TKxVariant(b100), TKxVariant(std::uint8_t(44))},
      {"B-B", sub, TKxVariant(b200), TKxVariant(b201), TKxVariant(std::int16_t(-1))},
      {"B*B", mul, TKxVariant(b255), TKxVariant(b255), TKxVariant(std::uint16_t(65025))},
      {"I*I", mul, TKxVariant(2000000000), TKxVariant(3), TKxVariant(std::int64_t(6000000000))},
      {"U-U", sub, TKxVariant(1u), TKxVariant(2u), TKxVariant(std::int64_t(-1))},
      {"I+I wraps", add, TKxVariant(2147483647), TKxVariant(1), TKxVariant(-2147483647 - 1)},
      {"I64*I64 wraps", mul, TKxVariant(std::int64_t(1) << 62), TKxVariant(std::int64_t(4)),
       TKxVariant(std::int64_t(0))},
      {"S div U64", idiv, TKxVariant(std::int16_t(-4)), TKxVariant(std::uint64_t(2)), TKxVariant(std::int64_t(-2))},
      {"I mod I", mod, TKxVariant(-7), TKxVariant(2), TKxVariant(-1)},
      {"I64 div I64", idiv, TKxVariant(std::numeric_limits<std::int64_t>::min()), TKxVariant(std::int64_t(-1)),
       TKxVariant(std::numeric_limits<std::int64_t>::min())},
      {"U64+E", add, TKxVariant(std::uint64_t(10)), Ext(0.5L), Ext(10.5L)},
      {"D+E", add, TKxVariant(1.0), Ext(2.0L), Ext(3.0L)},
      {"D+Cy", add, TKxVariant(0.5), Cy(15000), TKxVariant(2.0)},
      {"Cy*Cy", mul, Cy(10001), Cy(10001), Cy(10002)},
      {"Cy*I", mul, Cy(3), TKxVariant(7), Cy(21)},
      {"B/Cy", dvd, TKxVariant(b1), Cy(30000), Cy(3333)},
      {"Cy/Cy", dvd, Cy(10000), Cy(30000), Cy(3333)},
      {"I/I", dvd, TKxVariant(7), TKxVariant(2), TKxVariant(3.5)},
      {"E/Cy", dvd, Ext(3.0L), Cy(20000), Ext(1.5L)},
      {"D/Cy", dvd, TKxVariant(3.0), Cy(20000), TKxVariant(1.5)},
      {"Cy+I", add, Cy(5), TKxVariant(1), Cy(10005)},
      {"SD+I", add, SysDate(736694), TKxVariant(1), TKxVariant(736695)},
      {"SD-SD", sub, SysDate(736694), SysDate(736000), TKxVariant(694)},
      {"DT+B", add, DT(1.25), TKxVariant(b1), DT(2.25)},
      {"DT-I64", sub, DT(1.25), TKxVariant(std::int64_t(2)), DT(-0.75)},
      {"W-U64 wraps", sub, TKxVariant(std::uint16_t(1)), TKxVariant(std::uint64_t(2)), TKxVariant(std::uint64_t(~0ull))},
      {"Char+ANSIString", add, TKxVariant(u'a'), TKxVariant(std::string("\xC0")), TKxVariant(u"a\u0410")},
      {"ANSIChar+ANSIChar", add, TKxVariant('a'), TKxVariant('b'), TKxVariant(std::string("ab"))},
      {"String+String", add, TKxVariant(u"ab"), TKxVariant(u"c"), TKxVariant(u"abc")},
  };
  // Currency results keep four decimals and drop the rest: 1.0001 squared is 1.00020001, raw
  // 10002, and 1 / 3 gives raw 3333; Cy(5) + 1 is 0.0005 + 1, raw 10005; SysDate minus SysDate
  // gives Int32 days and DateTime plus an integer adds days.
  for (const auto& c : cases) ExpectSame(c.op(c.l, c.r), c.want, c.what);
  // Integer divide and mod by zero throw EDivByZero, whatever the integer kind of the zero.
  EXPECT_THROW(TKxVariant::op_IntDivide(TKxVariant(1), TKxVariant(std::uint8_t(0))), EDivByZero);
  EXPECT_THROW(TKxVariant(1) % TKxVariant(std::int64_t(0)), EDivByZero);
  // The C++ operator spellings reach the same operators.
  ExpectSame(TKxVariant(b200) + TKxVariant(b100), TKxVariant(std::uint8_t(44)), "operator+");
  ExpectSame(TKxVariant(7) / TKxVariant(2), TKxVariant(3.5), "operator/");
}

// For every pair of numeric kinds, addition and multiplication give the same result kind in both
// operand orders, or are refused in both.
TEST(VarTypes, AdditionAndMultiplicationKindsDoNotDependOnOperandOrder) {
  const auto samples = Samples();
  const std::set<int> numeric = {vtByte, vtSmallint, vtWord, vtInt32, vtUInt32, vtDouble, vtExtended,
                                 vtSysDate, vtInt64, vtUInt64, vtCurrency};
  for (int a : numeric)
    for (int b : numeric)
      for (auto op : {TKxVariant::op_Addition, TKxVariant::op_Multiply}) {
        SCOPED_TRACE(U8(VrtTypeNames[a]) + " " + U8(VrtTypeNames[b]));
        int ab = -1, ba = -1;
        // A refusal leaves -1, so a pair refused both ways, such as SysDate plus SysDate, matches;
        // another exception type fails the test.
        try { ab = op(samples[a], samples[b]).varType; } catch (const ELVarConvertError&) {}
        try { ba = op(samples[b], samples[a]).varType; } catch (const ELVarConvertError&) {}
        EXPECT_EQ(ab, ba);
      }
}

TEST(VarTypes, BitwiseAndUnary) {
  // Boolean AND WordBool gives a Boolean; between WordBools a true result is -1 whatever nonzero
  // value went in.
  ExpectSame(TKxVariant(true) & WordBool(0), TKxVariant(false), "Boolean AND WordBool");
  ExpectSame(WordBool(-1) | WordBool(0), WordBool(-1), "WordBool OR WordBool");
  ExpectSame(WordBool(5) ^ WordBool(0), WordBool(-1), "WordBool XOR WordBool");
  TKxVariant two(true);
  two.vBoolean = 2;
  TKxVariant xored = two ^ TKxVariant(true);
  // Booleans are combined through their stored bytes: 2 XOR 1 gives 3.
  EXPECT_EQ(xored.vBoolean, 3);  // stored bytes combined bit by bit
  // Smallint -1 sign-extends to all ones, so AND keeps every bit of the UInt32 and the result is
  // UInt32.
  ExpectSame(TKxVariant(std::int16_t(-1)) & TKxVariant(0xFFFF0000u), TKxVariant(0xFFFF0000u), "S AND U");
  ExpectSame(TKxVariant(std::uint8_t(0xF0)) | TKxVariant(std::int16_t(0x0F)), TKxVariant(std::int16_t(0xFF)),
             "B OR S");
  // Int32 -1 sign-extends to 64 ones; XOR with 1 clears the lowest bit and the result is UInt64.
  ExpectSame(TKxVariant(-1) ^ TKxVariant(std::uint64_t(1)), TKxVariant(std::uint64_t(~0ull - 1)), "I XOR U64");
  // On integers ! and ~ both invert every bit: 0 gives -1 and Byte 0x0F gives 0xF0.
  ExpectSame(!TKxVariant(0), TKxVariant(-1), "NOT I");
  ExpectSame(~TKxVariant(std::uint8_t(0x0F)), TKxVariant(std::uint8_t(0xF0)), "NOT B");
  ExpectSame(!TKxVariant(true), TKxVariant(false), "NOT Boolean");
  // On WordBool any nonzero value gives 0 and 0 gives -1.
  ExpectSame(!WordBool(7), WordBool(0), "NOT WordBool");
  ExpectSame(!WordBool(0), WordBool(-1), "NOT WordBool 0");
  // Negating an unsigned kind widens it to a signed one (UInt32 to Int64, Byte to Smallint, Word
  // to Int32); UInt64 goes to Int64.
  ExpectSame(-TKxVariant(5u), TKxVariant(std::int64_t(-5)), "neg U");
  ExpectSame(-TKxVariant(std::uint8_t(200)), TKxVariant(std::int16_t(-200)), "neg B");
  // Negating the lowest value of a signed kind wraps back to that value.
  ExpectSame(-TKxVariant(std::int16_t(-32768)), TKxVariant(std::int16_t(-32768)), "neg S wraps");
  ExpectSame(-TKxVariant(std::numeric_limits<std::int32_t>::min()), TKxVariant(std::numeric_limits<std::int32_t>::min()),
             "neg I wraps");
  ExpectSame(-TKxVariant(std::uint64_t(1)), TKxVariant(std::int64_t(-1)), "neg U64");
  ExpectSame(-TKxVariant(std::uint16_t(65535)), TKxVariant(-65535), "neg W");
  ExpectSame(-Ext(1.5L), Ext(-1.5L), "neg E");
  ExpectSame(-Cy(15000), Cy(-15000), "neg Cy");
  ExpectSame(+TKxVariant(std::uint64_t(3)), TKxVariant(std::uint64_t(3)), "plus U64");
}

// Each message names the operator and the kinds; an integer on the left gives the bitwise form of
// AND, OR and XOR, a Boolean or WordBool on the left gives the logical form.
TEST(VarTypes, OperatorErrorMessages) {
  struct Case {
    std::function<void()> f;
    const char16_t* message;
  } cases[] = {
      {[] { TKxVariant(std::uint8_t(1)) & TKxVariant(true); },
       u"Incompatible type in variant bitwise AND operator: Byte and Boolean"},
      {[] { TKxVariant(true) & TKxVariant(1); }, u"Incompatible type in variant AND operator: Boolean and Int32"},
      {[] { TKxVariant(1) | TKxVariant(u"x"); }, u"Incompatible type in variant bitwise OR operator: Int32 OR String"},
      {[] { WordBool(0) | TKxVariant(1); }, u"Incompatible type in variant OR operator: WordBool and Int32"},
      {[] { TKxVariant(1) ^ TKxVariant(1.0); }, u"Incompatible type in variant bitwise XOR operator: Int32 XOR Double"},
      {[] { TKxVariant(true) ^ TKxVariant(1.0); }, u"Incompatible type in variant XOR operator: Boolean and Double"},
      {[] { TKxVariant(u"a") + TKxVariant(1); }, u"Incompatible type in variant add operator: String and Int32"},
      {[] { SysDate(5) + TKxVariant(1.0); }, u"Incompatible type in variant add operator: SysDate and Double"},
      {[] { SysDate(5) + SysDate(5); }, u"Incompatible type in variant add operator: SysDate and SysDate"},
      {[] { TKxVariant(1) - SysDate(5); }, u"Incompatible type in variant subtract operator: Int32 and SysDate"},
      {[] { TKxVariant(u"a") - TKxVariant(u"a"); }, u"Incompatible type in variant subtract operator: String and String"},
      {[] { SysDate(5) * TKxVariant(1); }, u"Incompatible type in variant multiply operator: SysDate and Int32"},
      {[] { TKxVariant(1) / DT(1); }, u"Incompatible type in variant divide operator: Int32 and DateTime"},
      {[] { TKxVariant::op_IntDivide(TKxVariant(1.0), TKxVariant(1)); },
       u"Incompatible type in variant div operator: Double and Int32"},
      {[] { Cy(1) % TKxVariant(1); }, u"Incompatible type in variant mod operator: Currency and Int32"},
      {[] { -TKxVariant(true); }, u"Incompatible type in variant negate operator: Boolean"},
      {[] { +TKxVariant(u"x"); }, u"Incompatible type in variant positive operator: String"},
      {[] { !TKxVariant(1.0); }, u"Incompatible type in variant NOT operator: Double"},
      {[] { !Cy(1); }, u"Incompatible type in variant NOT operator: Currency"},
      {[] { (void)(TKxVariant(0) > TKxVariant()); }, u"Incompatible type in variant greater comparision: Int32 and None"},
      {[] { (void)(TKxVariant(true) >= TKxVariant(true)); },
       u"Incompatible type in variant greater equal comparision: Boolean and Boolean"},
      {[] { (void)(TKxVariant(1.0) < SysDate(1)); }, u"Incompatible type in variant lesser comparision: Double and SysDate"},
      {[] { (void)(DT(1) <= TKxVariant(1)); }, u"Incompatible type in variant lesser equal comparision: DateTime and Int32"},
      {[] { (void)(TKxVariant(u"1") == TKxVariant(1)); },
       u"Incompatible type in variant equality comparision: String and Int32"},
      {[] { (void)(BytesOf({}) != TKxVariant(u"")); },
       u"Incompatible type in variant not equality comparision: Bytes and String"},
      {[] { (void)(TKxVariant(kFakeCom) == TKxVariant(static_cast<void*>(&gObject))); },
       u"Incompatible type in variant equality comparision: COMObj and Pointer"},
      {[] { (void)(Make(vtVariant) == Make(vtVariant)); },
       u"Incompatible type in variant equality comparision: Variant and Variant"},
  };
  for (const auto& c : cases) ExpectError(c.f, c.message);
}

TEST(VarTypes, Comparisons) {
  const TKxVariant none{};
  const TKxVariant i64m1(std::int64_t(-1)), u64max(std::uint64_t(~0ull));
  // -1 and 2^64 - 1 compare by value, not by their equal bit patterns, so -1 is the lesser.
  EXPECT_FALSE(i64m1 == u64max);
  EXPECT_TRUE(i64m1 != u64max);
  EXPECT_TRUE(i64m1 < u64max);
  EXPECT_FALSE(i64m1 >= u64max);
  // None equals only None, and == or != against another kind answers instead of throwing, while
  // ordering comparisons with None throw.
  EXPECT_TRUE(none == none);
  EXPECT_FALSE(none == TKxVariant(0));
  EXPECT_FALSE(TKxVariant(0) == none);
  EXPECT_TRUE(TKxVariant(0) != none);
  EXPECT_FALSE(none == BytesOf({}));
  struct Case {
    const char* what;
    TKxVariant l, r;
    int order;  // -1, 0, 1, or 2 for unordered / not equal
  } cases[] = {
      {"B=D", TKxVariant(std::uint8_t(5)), TKxVariant(5.0), 0},
      {"U64 vs D", TKxVariant(std::uint64_t(~0ull)), TKxVariant(18446744073709549568.0), 1},
      {"Cy=D", Cy(15000), TKxVariant(1.5), 0},
      {"Cy>I", Cy(15000), TKxVariant(1), 1},
      {"Cy<Cy", Cy(-1), Cy(0), -1},
      {"SD=I", SysDate(736694), TKxVariant(736694), 0},
      {"ST<U64", SysTime(5), TKxVariant(std::uint64_t(6)), -1},
      {"SD=DT", SysDate(693594), DT(0), 0},
      {"SD<DT", SysDate(693594), DT(0.5), -1},
      {"ST=DT", SysTime(432000000), DT(0.5), 0},
      {"DT>ST", DT(1), SysTime(432000000), 1},
      {"ANSI=String", TKxVariant(std::string("\xC0")), TKxVariant(u"\u0410"), 0},
      {"ANSI bytes", TKxVariant(std::string("\xC0")), TKxVariant('A'), 1},
      {"prefix", TKxVariant(u"ab"), TKxVariant(u"abc"), -1},
      {"Char=String", TKxVariant(u'a'), TKxVariant(u"a"), 0},
      {"ordinal", TKxVariant(u"B"), TKxVariant(u"a"), -1},
      {"Boolean bytes", [] { TKxVariant t(true); t.vBoolean = 2; return t; }(), TKxVariant(true), 2},
      {"Boolean=WordBool", [] { TKxVariant t(true); t.vBoolean = 2; return t; }(), WordBool(-1), 0},
      {"Pointer=Obj", TKxVariant(static_cast<void*>(&gObject)), Obj(&gObject), 0},
      {"Pointer<>Pointer", TKxVariant(static_cast<void*>(&gObject)), TKxVariant(static_cast<void*>(nullptr)), 2},
      {"nil COM = nil Pointer", TKxVariant(static_cast<IDispatch*>(nullptr)), TKxVariant(static_cast<void*>(nullptr)), 0},
      {"COM <> nil Pointer", TKxVariant(kFakeCom), TKxVariant(static_cast<void*>(nullptr)), 2},
      {"Bytes=Bytes", BytesOf({1, 2}), BytesOf({1, 2}), 0},
      {"empty Bytes", BytesOf({}), TKxVariant(TBytes()), 0},
      {"Bytes<>Bytes", BytesOf({1, 2}), BytesOf({1}), 2},
      {"NaN", TKxVariant(std::nan("")), TKxVariant(std::nan("")), 2},
  };
  // 18446744073709549568 is the double just below 2^64, so UInt64's maximum is greater; ANSI texts
  // compare by their bytes, UTF-16 texts by code unit ('B' before 'a'), a Boolean by its stored
  // byte, SysTime with DateTime by day fraction, and NaN equals nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.l == c.r, c.order == 0);
    EXPECT_EQ(c.l != c.r, c.order != 0);
    // Boolean, Pointer, COMObj and Bytes take only == and !=, so their rows skip the ordering
    // checks.
    const bool orderable = !(c.l.varType == vtBoolean || c.l.varType == vtPointer || c.l.varType == vtCOMObj ||
                             c.l.varType == vtBytes);
    if (!orderable) continue;
    EXPECT_EQ(c.l < c.r, c.order == -1);
    EXPECT_EQ(c.l > c.r, c.order == 1);
    EXPECT_EQ(c.l <= c.r, c.order == -1 || c.order == 0);
    EXPECT_EQ(c.l >= c.r, c.order == 1 || c.order == 0);
  }
}

TEST(VarTypes, EqualTIAndGreaterThanNL) {
  // EqualTI reads the text side into the other side's kind with the text readers, in either order:
  // "0x5" reads as 5 and "TRUE" as true; a text that does not read raises the reader's message.
  EXPECT_TRUE(TKxVariant(5).EqualTI(TKxVariant(u"0x5")));
  EXPECT_TRUE(TKxVariant(u"0x5").EqualTI(TKxVariant(5)));
  EXPECT_TRUE(TKxVariant(1.5).EqualTI(TKxVariant(u"1.5")));
  EXPECT_TRUE(TKxVariant(true).EqualTI(TKxVariant(u"TRUE")));
  // WordBool 0 is false and "true" reads as true, so the answer is false rather than a refusal.
  EXPECT_FALSE(WordBool(0).EqualTI(TKxVariant(std::string("true"))));
  EXPECT_TRUE(TKxVariant(std::uint64_t(~0ull)).EqualTI(TKxVariant(u"18446744073709551615")));
  EXPECT_TRUE(Cy(15000).EqualTI(TKxVariant(u"1.5")));
  EXPECT_TRUE(SysDate(736694).EqualTI(TKxVariant(u"736694")));
  EXPECT_TRUE(TKxVariant(u"a").EqualTI(TKxVariant('a')));
  EXPECT_TRUE(TKxVariant().EqualTI(TKxVariant()));
  ExpectError([] { TKxVariant(5).EqualTI(TKxVariant(u"five")); }, u"(113972) Error converting _StrToInt64. Val: five");
  ExpectError([] { TKxVariant(true).EqualTI(TKxVariant(u"yes")); }, u"(984587) Error converting _StrToDouble. Val: yes");
  // Pointer has no text reader, so the plain equality refusal is raised.
  ExpectError([] { TKxVariant(static_cast<void*>(nullptr)).EqualTI(TKxVariant(u"x")); },
              u"Incompatible type in variant equality comparision: Pointer and String");

  // None on the right makes any other value greater and None on the left is never greater, where
  // plain > with None throws; other values compare as usual.
  EXPECT_TRUE(TKxVariant(1).GreaterThanNL(TKxVariant()));
  EXPECT_FALSE(TKxVariant().GreaterThanNL(TKxVariant()));
  EXPECT_FALSE(TKxVariant().GreaterThanNL(TKxVariant(1)));
  EXPECT_FALSE(TKxVariant(1).GreaterThanNL(TKxVariant(2)));
  EXPECT_TRUE(TKxVariant(u"b").GreaterThanNL(TKxVariant(u"a")));
}

// ---- Random tables checked against Python ---------------------------------------

namespace {

// Both signed and unsigned readings are taken and the letter picks one, narrowing it by a cast;
// any letter other than B, S, W, I, U and L means UInt64.
TKxVariant IntOfLetter(const std::string& kind, const std::string& text) {
  const long long s = std::strtoll(text.c_str(), nullptr, 10);
  const unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
  switch (kind[0]) {
    case 'B': return TKxVariant(std::uint8_t(u));
    case 'S': return TKxVariant(std::int16_t(s));
    case 'W': return TKxVariant(std::uint16_t(u));
    case 'I': return TKxVariant(std::int32_t(s));
    case 'U': return TKxVariant(std::uint32_t(u));
    case 'L': return TKxVariant(std::int64_t(s));
    default: return TKxVariant(std::uint64_t(u));
  }
}

// Position of the result kind among the seven expected results, which start at field 7 of an "int"
// line.
int WrapColumn(TVrtSimpleType k) {
  switch (k) {
    case vtByte: return 0;
    case vtSmallint: return 1;
    case vtWord: return 2;
    case vtInt32: return 3;
    case vtUInt32: return 4;
    case vtInt64: return 5;
    case vtUInt64: return 6;
    default: return -1;
  }
}

}  // namespace

TEST(VarTypes, RandomCasesAgreeWithPython) {
  const std::string out =
      otptest::RunCommand(otptest::Python() + " " + CX_TEST_SOURCE_DIR + "/vartypes_vectors.py");
  std::istringstream lines(out);
  std::string line;
  int counted = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    const auto f = otptest::Split(line);
    ASSERT_FALSE(f.empty());
    ++counted;
    if (f[0] == "cy") {
      // A "cy" line holds the operation, two raw currencies and the expected raw result.
      const TKxVariant a = Cy(std::stoll(f[2])), b = Cy(std::stoll(f[3]));
      const TKxVariant r = f[1] == "add"   ? a + b
                           : f[1] == "sub" ? a - b
                           : f[1] == "mul" ? a * b
                                           : a / b;
      ExpectSame(r, Cy(std::stoll(f[4])), line);
    } else if (f[0] == "tocy") {
      // A "tocy" line holds a double's text and the raw currency it should convert to.
      EXPECT_EQ(TKxVariant(std::strtod(f[1].c_str(), nullptr)).AsCurrency().Raw, std::stoll(f[2]));
    } else if (f[0] == "int") {
      const TKxVariant a = IntOfLetter(f[2], f[3]), b = IntOfLetter(f[4], f[5]);
      const std::string& op = f[1];
      const TKxVariant r = op == "add"   ? a + b
                           : op == "sub" ? a - b
                           : op == "mul" ? a * b
                           : op == "div" ? TKxVariant::op_IntDivide(a, b)
                           : op == "mod" ? a % b
                           : op == "and" ? (a & b)
                           : op == "or"  ? (a | b)
                                         : (a ^ b);
      const int col = WrapColumn(r.varType);
      ASSERT_GE(col, 0) << U8(VrtTypeNames[r.varType]);
      // Compared as decimal text, so the expected result for the result kind's own width and sign
      // is used, and a wrong result kind fails at the ASSERT before it.
      EXPECT_EQ(U8(r.AsString()), f[7 + col]);
    } else if (f[0] == "date") {
      const TKxVariant d = SysDate(std::stoi(f[1]));
      EXPECT_EQ(d.AsDateTime(), std::stod(f[2]));
      EXPECT_TRUE(d == DT(std::stod(f[2])));
      // stoi reads only the whole days of the DateTime text, which is what subtracting two
      // SysDates must give as Int32.
      ExpectSame(d - SysDate(kSysDateOfDateTimeZero), TKxVariant(std::stoi(f[2])), "days");
    } else if (f[0] == "dttext") {
      std::string text = f[2];
      // The time, when present, is a fourth field because Split cuts at spaces, so it is joined
      // back with one space.
      if (f.size() > 3) text += " " + f[3];
      EXPECT_EQ(U8(DT(std::strtod(f[1].c_str(), nullptr)).AsString()), text);
    } else {
      ADD_FAILURE() << "unknown line";
    }
  }
  // A short or cut-off script output fails here rather than passing with fewer checks.
  EXPECT_EQ(counted, 1200);
}
