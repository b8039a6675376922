// Big integers: every operation against Python's int on a generated table
// (limb boundaries, signs, zero, the 511-bit modulus), and the conversion
// rules of the unit.
#include <gtest/gtest.h>

#include <random>

#include "LIntLib.h"
#include "otp_test_util.h"

using namespace otp;
using otptest::HexOf;
using otptest::ParseHex;

namespace {

// CX_TEST_SOURCE_DIR is set at compile time to the folder that holds the generator script.
std::string ScriptPath(const char* name) { return std::string(CX_TEST_SOURCE_DIR) + "/" + name; }

// Evaluates one vector line; returns an empty text when it holds.
std::string CheckVector(const std::string& line) {
  // A vector line reads "op args = results" and is split at its first " = ". The first word names
  // the operation, the other words are hex arguments counted from 1, and the right side holds one
  // or two hex results.
  auto eq = line.find(" = ");
  auto in = otptest::Split(line.substr(0, eq));
  auto want = otptest::Split(line.substr(eq + 3));
  const std::string& op = in[0];
  auto arg = [&](int i) { return ParseHex(in[i]); };
  std::vector<std::string> got;
  THInt r, r2;
  if (op == "dec") {
    got.push_back(HexOf(HIntFromDecimal(in[1])));
  } else if (op == "bits") {
    got.push_back(HIntToBits(arg(1)));
  } else if (op == "cmp") {
    got.push_back(std::to_string(int(HIntCompareAbs(arg(1), arg(2)))));
  } else if (op == "add") {
    HIntAdd(arg(1), arg(2), r);
    got.push_back(HexOf(r));
  } else if (op == "sub") {
    HIntSub(arg(1), arg(2), r);
    got.push_back(HexOf(r));
  } else if (op == "mul") {
    HIntMul(arg(1), arg(2), r);
    got.push_back(HexOf(r));
  } else if (op == "sqr") {
    HIntSquare(arg(1), r);
    got.push_back(HexOf(r));
  } else if (op == "divmod") {
    HIntDivMod(arg(1), arg(2), r, r2);
    got.push_back(HexOf(r));
    got.push_back(HexOf(r2));
  } else if (op == "gcd") {
    HIntGCD(arg(1), arg(2), r);
    r.Sign = TSign::positive;  // the divisor's sign is not part of the contract
    got.push_back(HexOf(r));
  } else if (op == "nonce") {
    HIntNextNonce(arg(1), r);
    got.push_back(HexOf(r));
  } else if (op == "mod") {
    HIntMod(arg(1), arg(2), r);
    got.push_back(HexOf(r));
  } else if (op == "addmod") {
    HIntAddMod(arg(1), arg(2), arg(3), r);
    got.push_back(HexOf(r));
  } else if (op == "mulmod") {
    HIntMulMod(arg(1), arg(2), arg(3), r);
    got.push_back(HexOf(r));
  } else if (op == "sqrmod") {
    HIntSquareMod(arg(1), arg(2), r);
    got.push_back(HexOf(r));
  } else if (op == "inv") {
    // 123456789 is 75bcd15 in hex. If r still holds it after a "none" vector, the result counts as
    // "none"; any other value is shown in hex and fails.
    r = HIntFromDecimal("123456789");  // must stay when there is no inverse
    HIntInverseMod(arg(1), arg(2), r);
    got.push_back(want[0] == "none" && HexOf(r) == "75bcd15" ? "none" : HexOf(r));
  } else if (op == "powmod") {
    HIntPowMod(arg(1), arg(2), arg(3), r);
    got.push_back(HexOf(r));
    THInt m = arg(3);
    // The Montgomery entry is tried only for a nonzero modulus whose Number[1] has its low bit
    // set. Its result must equal the plain HIntPowMod result.
    if (HexOf(m) != "0" && (m.Number[1] & 1)) {  // the Montgomery entry on its own
      HIntMontgomeryPowMod(arg(1), arg(2), m, r2);
      // Returns here, before the got/want comparison, so this message is the one reported.
      if (HexOf(r2) != HexOf(r)) return "Montgomery result differs: " + HexOf(r2);
    }
  } else {
    return "unknown operation";
  }
  if (got != want) {
    std::string g;
    for (auto& s : got) g += s + " ";
    // Lists every computed value, so a divmod failure shows both the quotient and the remainder.
    return "got " + g;
  }
  return "";
}

THInt Dec(const char* s) { return HIntFromDecimal(s); }

}  // namespace

TEST(LIntLibVectors, EveryOperationAgreesWithPython) {
  // The script prints the whole table to standard output, one vector per line.
  std::string out = otptest::RunCommand(otptest::Python() + " " + ScriptPath("lint_vectors.py"));
  auto lines = otptest::Split(out, '\n');
  // Fewer than 5001 lines means the script failed or printed only part of the table.
  ASSERT_GT(lines.size(), 5000u);
  int failures = 0;
  for (const auto& line : lines) {
    std::string err;
    try {
      err = CheckVector(line);
    } catch (const Exception& e) {
      // An exception becomes a failure text with its class name, so one bad vector does not stop
      // the rest of the table.
      err = std::string("exception ") + e.ClassName() + ": " + e.what();
    }
    // Every failure is counted, but only the first 20 are reported, each cut to 400 characters.
    if (!err.empty() && ++failures <= 20) ADD_FAILURE() << line.substr(0, 400) << "\n  " << err.substr(0, 400);
  }
  EXPECT_EQ(failures, 0);
}

TEST(LIntLib, DecimalTextRules) {
  EXPECT_EQ(HexOf(Dec("-255")), "-ff");
  // Traced: the blanks and "abc" are skipped, then "-" and "12" give -12, which is -c in hex.
  EXPECT_EQ(HexOf(Dec("  abc-12")), "-c");  // blanks and letters before the sign are skipped
  // "x" is skipped and 42 is 0x2a.
  EXPECT_EQ(HexOf(Dec("x42")), "2a");
  EXPECT_EQ(HexOf(Dec("000")), "0");
  EXPECT_EQ(HexOf(Dec("000000000000000000001")), "1");
  // "-0" keeps its negative sign, yet it compares equal to zero and adds like zero: -0 + 5 gives
  // 5.
  THInt negZero = Dec("-0");
  EXPECT_EQ(negZero.Sign, TSign::negative);
  EXPECT_EQ(HIntCompareAbs(negZero, Zero), THIntCompare::Equal);
  THInt sum;
  HIntAdd(negZero, Dec("5"), sum);
  EXPECT_EQ(HexOf(sum), "5");
  // A group of nine characters with a non-digit, or no digits at all.
  EXPECT_THROW(Dec("12345x789"), EConvertError);
  EXPECT_THROW(Dec("1 2"), EConvertError);
  EXPECT_THROW(Dec("abc"), EConvertError);
  EXPECT_THROW(Dec(""), EConvertError);
  EXPECT_THROW(Dec("-"), EConvertError);
  try {
    Dec("12a");
  } catch (const Exception& e) {
    // ClassName gives the exception's class name as text.
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(LIntLib, BitsAndByteStrings) {
  EXPECT_EQ(HIntToBits(Zero), "0");
  // Zero's byte form is one zero byte, not an empty string.
  EXPECT_EQ(HIntToByteString(Zero), std::string(1, '\0'));
  THInt v;
  // Leading zero bytes are dropped: 00 00 01 reads as 1.
  HIntFromByteString(std::string("\0\0\1", 3), v);
  EXPECT_EQ(HexOf(v), "1");
  // The first character is the highest bit: "x1y1" is 0101, which is 5.
  HIntFromBits("x1y1", v);  // any character but "1" is a clear bit
  EXPECT_EQ(HexOf(v), "5");
  HIntFromBits(std::string(62, '0') + "1", v);  // leading zero limbs normalised
  EXPECT_EQ(v.Number[0], 1);
  // The sign is not part of the byte form.
  EXPECT_EQ(otptest::ToHex(HIntToByteString(Dec("-65536"))), "010000");
  // 4294967296 is 2^32, one past the 32-bit range. It needs five bytes, most significant first: 01
  // 00 00 00 00.
  TByteArray bytes = HIntToBytes(Dec("4294967296"));
  EXPECT_EQ(otptest::ToHex(bytes), "0100000000");
  HIntFromBytes(bytes, v);
  EXPECT_EQ(HexOf(v), "100000000");
  // Empty input throws rather than giving zero.
  EXPECT_THROW(HIntFromByteString("", v), EHIntError);
  EXPECT_THROW(HIntFromBytes(TByteArray{}, v), EHIntError);
}

TEST(LIntLib, SixBitTextIsUnpaddedBase64OfTheBytes) {
  std::mt19937 gen(7);
  cxtest::TTempFolder dir{"cx_otp_test_"};
  std::vector<std::string> inputs;
  std::string list;
  for (int len = 1; len <= 70; ++len) {
    std::string s;
    for (int i = 0; i < len; ++i) s.push_back(char(gen() & 0xFF));
    inputs.push_back(s);
    // The bytes travel to Python as hex lines in a file, so no binary data passes through the
    // command line.
    list += otptest::ToHex(s) + "\n";
  }
  otptest::WriteFile(dir / "in.txt", list);
  std::string out = otptest::RunCommand(
      otptest::Python() +
      " -c \"import base64,sys\nfor l in open(sys.argv[1]): print(base64.b64encode(bytes.fromhex(l.strip()))"
      ".decode().rstrip('='))\" " +
      (dir / "in.txt"));
  auto expected = otptest::Split(out, '\n');
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string text = ByteStringToSixBitText(inputs[i]);
    EXPECT_EQ(text, expected[i]) << "length " << inputs[i].size();
    // (n*8+5)/6 rounds n*8/6 up. One byte gives 13/6 = 2 characters; 64 bytes give 517/6 = 86.
    EXPECT_EQ(text.size(), (inputs[i].size() * 8 + 5) / 6);
    EXPECT_EQ(SixBitTextToByteString(text), inputs[i]);
  }
  // 64 bytes: 86 characters, and back to the 64 bytes (fill bits dropped).
  std::string b64(64, '\xA5');
  std::string t = ByteStringToSixBitText(b64);
  EXPECT_EQ(t.size(), 86u);
  EXPECT_EQ(SixBitTextToByteString(t), b64);
  // Characters outside the alphabet (line breaks, blanks) are ignored.
  std::string broken = t.substr(0, 30) + "\r\n" + t.substr(30, 20) + " " + t.substr(50);
  EXPECT_EQ(SixBitTextToByteString(broken), b64);
  // Zero is two characters; fewer than 8 bits give no byte and no number.
  EXPECT_EQ(HIntToSixBitText(Zero).size(), 2u);
  THInt v;
  // The sign is lost on the way through the six-bit text, so the value comes back positive.
  SixBitTextToHInt(HIntToSixBitText(Dec("-987654321987654321")), v);
  EXPECT_EQ(HexOf(v), HexOf(Dec("987654321987654321")));
  // "Q" carries 6 bits, fewer than 8, so it yields no byte. As a number it throws.
  EXPECT_EQ(SixBitTextToByteString("Q"), "");
  EXPECT_THROW(SixBitTextToHInt("Q", v), EHIntError);
  EXPECT_THROW(SixBitTextToHInt("", v), EHIntError);
}

TEST(LIntLib, EuclideanDivisionSigns) {
  struct Case {
    // The remainder is never negative and stays below |b|, and q * b + r = a. For example, -7 = -4
    // * 2 + 1, 7 = -3 * -2 + 1 and -3 = -1 * 7 + 4.
    const char *a, *b, *q, *r;
  } cases[] = {{"-7", "2", "-4", "1"}, {"7", "-2", "-3", "1"}, {"-7", "-2", "4", "1"},
               {"7", "2", "3", "1"},   {"-6", "2", "-3", "0"}, {"3", "-7", "0", "3"},
               {"-3", "7", "-1", "4"}};
  for (const auto& c : cases) {
    THInt q, r;
    HIntDivMod(Dec(c.a), Dec(c.b), q, r);
    EXPECT_EQ(HexOf(q), HexOf(Dec(c.q))) << c.a << " / " << c.b;
    EXPECT_EQ(HexOf(r), HexOf(Dec(c.r))) << c.a << " / " << c.b;
    EXPECT_EQ(r.Sign, TSign::positive);
  }
  THInt r;
  HIntMod(Dec("-7"), Dec("2"), r);
  EXPECT_EQ(HexOf(r), "1");
  THInt q;
  EXPECT_THROW(HIntDivMod(One, Zero, q, r), EDivByZero);
  // A divisor of "-0" counts as zero too.
  EXPECT_THROW(HIntMod(One, Dec("-0"), r), EDivByZero);
  EXPECT_THROW(HIntPowMod(Two, Two, Zero, r), EDivByZero);
}

TEST(LIntLib, OutputsMayAliasInputs) {
  // Each result written over one of its own inputs must equal the same computation written to a
  // separate variable.
  THInt m = Dec("1000000007"), x = Dec("-123456789123456789"), y = Dec("987654321987654321");
  THInt expect;
  HIntMulMod(x, y, m, expect);
  HIntMulMod(x, y, m, x);
  EXPECT_EQ(HexOf(x), HexOf(expect));
  HIntPowMod(y, Dec("65537"), m, expect);
  HIntPowMod(y, Dec("65537"), m, y);
  EXPECT_EQ(HexOf(y), HexOf(expect));
  THInt a = Dec("5");
  HIntAdd(a, a, a);
  EXPECT_EQ(HexOf(a), "a");
}

TEST(LIntLib, InverseWithoutSolutionLeavesOutput) {
  // 2147483647 is 2^31 - 1. Zero has no inverse modulo it, and 6 has none modulo 9 because they
  // share the factor 3. Both times r keeps 42, which is 2a in hex.
  THInt p = Dec("2147483647"), r = Dec("42");
  HIntInverseMod(Zero, p, r);
  EXPECT_EQ(HexOf(r), "2a");
  HIntInverseMod(Dec("6"), Dec("9"), r);
  EXPECT_EQ(HexOf(r), "2a");
}

TEST(LIntLib, WipeAndClear) {
  THInt v = Dec("-123456789012345678901234567890");
  THInt copy;
  HIntCopy(v, copy);
  // Wiping empties the limbs and sets the sign back to positive.
  HIntWipe(v);
  EXPECT_TRUE(v.Number.empty());
  EXPECT_EQ(v.Sign, TSign::positive);
  EXPECT_EQ(HexOf(copy), HexOf(Dec("-123456789012345678901234567890")));  // copies own their limbs
  HIntClear(copy);
  EXPECT_TRUE(copy.Number.empty());
  EXPECT_EQ(HIntCompareAbs(copy, Zero), THIntCompare::Equal);  // a cleared value counts as zero
}
