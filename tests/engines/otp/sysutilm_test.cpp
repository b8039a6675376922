// Day numbers, time texts and the unsigned integer parser.
#include <gtest/gtest.h>

#include <random>

#include "otp_test_util.h"
#include "sysutilm.h"

using namespace otp;

// Python writes each text's ordinal to its own line; StrToSysDate must give the same day number
// and SysDateToStr must give back the very text, so both directions are checked on every row.
TEST(SysUtilM, DayNumbersAgreeWithPythonOrdinals) {
  // Python's date.toordinal counts 01.01.0001 as day 1, as TSysDate does.
  std::mt19937 gen(1213);
  cxtest::TTempFolder dir{"cx_otp_test_"};
  // The fixed rows cover the first and last day, the end of February in 1900 (not a leap year) and
  // 2000 and 2400 (leap years), the DateTime zero day, the Unix epoch and the day after the first
  // leap day.
  std::vector<std::u16string> texts = {u"01.01.0001", u"31.12.9999", u"28.02.1900", u"01.03.1900", u"29.02.2000",
                                       u"29.02.2400", u"30.12.1899", u"01.01.1970", u"31.12.2017", u"01.03.0004"};
  for (int i = 0; i < 400; ++i) {
    std::int32_t y, m, d;
    // 1 + gen() % 3652059 lies in 1..3652059, the ordinal Python gives 31.12.9999, so every random
    // day has a four-digit year.
    DecodeSysDate(TSysDate(1 + gen() % 3652059), y, m, d);
    // Padding to 2, 2 and 4 digits gives the form '%d.%m.%Y' reads and SysDateToStr writes, e.g.
    // year 4 becomes "0004".
    texts.push_back(IntToZeroPaddedStr(d, 2) + u"." + IntToZeroPaddedStr(m, 2) + u"." + IntToZeroPaddedStr(y, 4));
  }
  std::string list;
  // The texts hold only ASCII digits and dots, so narrowing each UTF-16 unit to one char loses
  // nothing.
  for (const auto& t : texts) list += std::string(t.begin(), t.end()) + "\n";
  otptest::WriteFile(dir / "dates.txt", list);
  // Python prints one ordinal per input line in file order, so ordinals[i] belongs to texts[i].
  auto ordinals = otptest::Split(
      otptest::RunCommand(otptest::Python() +
                          " -c \"import datetime,sys\nfor l in open(sys.argv[1]): "
                          "print(datetime.datetime.strptime(l.strip(), '%d.%m.%Y').date().toordinal())\" " +
                          (dir / "dates.txt")),
      '\n');
  ASSERT_EQ(ordinals.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    TSysDate day = StrToSysDate(texts[i]);
    EXPECT_EQ(day, std::stoi(ordinals[i])) << std::string(texts[i].begin(), texts[i].end());
    EXPECT_EQ(SysDateToStr(day), texts[i]);
  }
  EXPECT_EQ(StrToSysDate(u"30.12.1899"), kSysDateOfDateTimeZero);
  EXPECT_EQ(StrToSysDate(u"01.01.1970"), kSysDateOfUnixEpoch);
  EXPECT_EQ(StrToSysDate(u"31.12.2017"), 736694);
}

// Each text breaks one rule (digit count, separator, day past month end, 2100 not leap, zero
// field, sign, space, letter, empty, long year) and StrToSysDate answers -1 instead of throwing.
TEST(SysUtilM, DateTextsThatAreNoDates) {
  for (const char16_t* t : {u"1.1.2018", u"01-01-2018", u"30.02.2018", u"29.02.2100", u"00.01.2018", u"01.13.2018",
                            u"01.01.0000", u"+1.01.2018", u" 1.01.2018", u"0x.01.2018", u"", u"01.01.20180"})
    EXPECT_EQ(StrToSysDate(t), -1) << std::string(t, t + std::char_traits<char16_t>::length(t)).size();
}

TEST(SysUtilM, DateTimeConversions) {
  // Day 693594 is DateTime zero, 30.12.1899; 0.5 is noon of that day.
  EXPECT_EQ(DateTimeToSysDate(0.5), 693594);
  // The whole part is cut toward zero, not floored: -1.5 gives -1, so 693594 - 1 = 693593.
  EXPECT_EQ(DateTimeToSysDate(-1.5), 693593);
  // 43100.99 is cut to 43100, and 693594 + 43100 = 736694, the day of 31.12.2017.
  EXPECT_EQ(DateTimeToSysDate(43100.99), 736694);
  EXPECT_EQ(SysDateToDateTime(736694), 43100.0);
  // Half a day is 432000000 units, so a day has 864000000 and a second 10000 units.
  EXPECT_DOUBLE_EQ(SysTimeToDayFraction(432000000), 0.5);
  // Day 0 precedes day 1, the first valid one; these routines throw EConvertError where
  // StrToSysDate answered -1.
  EXPECT_THROW(SysDateToStr(0), EConvertError);
  EXPECT_THROW(SysDateToDateTime(-5), EConvertError);
  EXPECT_THROW(DateTimeToSysDate(1e300), EConvertError);
  EXPECT_EQ(SysDateToStr(1), u"01.01.0001");
}

TEST(SysUtilM, TimeTexts) {
  EXPECT_EQ(SysTimeToStr(0), u"00:00:00.0000");
  // 863999999 is the last unit of a day: 23:59:59 and 9999 ten-thousandths.
  EXPECT_EQ(SysTimeToStr(863999999), u"23:59:59.9999");
  // Hours are not wrapped at a day: 900000000 units are 25 hours.
  EXPECT_EQ(SysTimeToStr(900000000), u"25:00:00.0000");
  // A negative time prints its magnitude after a minus: 10001 units are 1 second and 1 unit.
  EXPECT_EQ(SysTimeToStr(-10001), u"-00:00:01.0001");
  EXPECT_EQ(IntToZeroPaddedStr(7, 4), u"0007");
  // The width is a minimum; wider numbers keep all their digits.
  EXPECT_EQ(IntToZeroPaddedStr(12345, 2), u"12345");
  EXPECT_EQ(IntToZeroPaddedStr(65537, 3), u"001");  // taken modulo 65536
  // -1 taken modulo 65536 is 65535, which is wider than 1 and so printed whole.
  EXPECT_EQ(IntToZeroPaddedStr(-1, 1), u"65535");
}

// The code is 0 on success, otherwise the 1-based position of the first character not taken, or
// one past the end when digits are missing ("0x" gives 3, "   " gives 4); the value holds what was
// read before that point, e.g. the 19 digits before the overflowing 20th.
TEST(SysUtilM, ValUInt64) {
  struct Case {
    const char16_t* text;
    std::uint64_t value;
    std::int32_t code;
  } cases[] = {
      {u"18446744073709551615", 18446744073709551615ull, 0},
      {u"18446744073709551616", 1844674407370955161ull, 20},
      {u"$FF", 255, 0},
      {u"xff", 255, 0},
      {u"0XfF", 255, 0},
      {u"0xFFFFFFFFFFFFFFFF", 18446744073709551615ull, 0},
      {u"0x10000000000000000", 0x1000000000000000ull, 19},
      {u"  +12", 12, 0},
      {u"-1", 0, 1},
      {u"12a", 12, 3},
      {u"0x", 0, 3},
      {u"", 0, 1},
      {u"   ", 0, 4},
      {u"+", 0, 2},
      {u"0", 0, 0},
      {u"12 ", 12, 3},
      {u"1g", 1, 2},
  };
  for (const auto& c : cases) {
    // Presetting -99 shows that ValUInt64 writes the code on every path, success included.
    std::int32_t code = -99;
    std::uint64_t v = ValUInt64(c.text, code);
    std::u16string t = c.text;
    EXPECT_EQ(code, c.code) << std::string(t.begin(), t.end());
    EXPECT_EQ(v, c.value) << std::string(t.begin(), t.end());
  }
}
