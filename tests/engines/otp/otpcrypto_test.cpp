// The signature scheme: key derivation from the password, sign and verify
// round trips, rejections, and an independent verification in Python.
#include <gtest/gtest.h>

#include "otp_h.h"
#include "otp_test_util.h"

using namespace otp;
using otptest::HexOf;

namespace {

const TOTPCrypto& C() { return OTPCrypto(); }

TByteArray HashOf(const std::string& data) {
  TByteArray h;
  C().CalcHash(data, h);
  return h;
}

std::string SourceFile(const char* rel) { return std::string(CX_SOURCE_DIR) + "/" + rel; }

}  // namespace

TEST(OTPCrypto, DomainParametersAreSound) {
  EXPECT_EQ(HIntToBits(C().I1).size(), 511u);
  EXPECT_EQ(HIntToBits(C().I2).size(), 255u);
  // Primality of p and q (Miller-Rabin and openssl prime), q | p - 1, the
  // order of a, and that the values are the reproducible generated ones.
  std::string out = otptest::RunCommand(otptest::Python() + " " + SourceFile("engines/otp/tools/otp_params.py") +
                                        " --check " + SourceFile("engines/otp/otp_h.cpp"));
  EXPECT_EQ(out, "parameters OK\n");
}

TEST(OTPCrypto, PrivateKeyIsThePasswordBuffer) {
  THInt x, y;
  C().PasswordToKey("abcd", x, y);
  std::string four;
  for (int i = 0; i < 7; ++i) four += "abcd";
  EXPECT_EQ(HIntToByteString(x), four + "\x04");
  C().PasswordToKey("", x, y);
  EXPECT_EQ(HIntToByteString(x), std::string(28, ' ') + "\x01");
  THInt expectY;
  HIntPowMod(C().I3, x, C().I1, expectY);
  EXPECT_EQ(HexOf(y), HexOf(expectY));
  // Only the first 28 bytes and the length modulo 256 count.
  std::string base = "0123456789012345678901234567";
  THInt x1, y1, x2, y2;
  C().PasswordToKey(base + "AB", x1, y1);
  C().PasswordToKey(base + "XY", x2, y2);
  EXPECT_EQ(HexOf(y1), HexOf(y2));
  C().PasswordToKey(base + std::string(16, 'a'), x1, y1);
  C().PasswordToKey(base + std::string(272, 'b'), x2, y2);  // 44 and 300 bytes
  EXPECT_EQ(HexOf(x1), HexOf(x2));
  THInt only;
  C().GetPasswordData(base + "AB", only);
  C().PasswordToKey(base + "AB", x1, y1);
  EXPECT_EQ(HexOf(only), HexOf(y1));
}

TEST(OTPCrypto, SignAndVerify) {
  const std::string password = "173942";
  THInt x, y, otherLen, otherStart, unused;
  C().PasswordToKey(password, x, unused);
  C().GetPasswordData(password, y);
  C().GetPasswordData("1739420", otherLen);
  C().GetPasswordData("073942", otherStart);
  TByteArray hash = HashOf("payment order 17, 1000.00 RUB");
  THInt r1, s1, r2, s2;
  C().CalcSign(hash, x, r1, s1);
  C().CalcSign(hash, x, r2, s2);
  EXPECT_TRUE(C().VerifySign(hash, y, r1, s1));
  EXPECT_TRUE(C().VerifySign(hash, y, r2, s2));
  EXPECT_NE(HexOf(r1), HexOf(r2));  // a fresh nonce every time
  EXPECT_FALSE(C().VerifySign(hash, otherLen, r1, s1));
  EXPECT_FALSE(C().VerifySign(hash, otherStart, r1, s1));
  for (std::size_t i : {std::size_t(0), std::size_t(17), std::size_t(31)}) {
    TByteArray changed = hash;
    changed[i] ^= 0x01;
    EXPECT_FALSE(C().VerifySign(changed, y, r1, s1)) << "byte " << i;
  }
  // The values travel as six-bit text and come back the same.
  THInt r3, s3;
  SixBitTextToHInt(HIntToSixBitText(r1), r3);
  SixBitTextToHInt(HIntToSixBitText(s1), s3);
  EXPECT_TRUE(C().VerifySign(hash, y, r3, s3));
}

TEST(OTPCrypto, RejectsValuesOutsideTheirRange) {
  THInt x, y, r, s;
  C().PasswordToKey("pass", x, y);
  TByteArray hash = HashOf("data");
  C().CalcSign(hash, x, r, s);
  ASSERT_TRUE(C().VerifySign(hash, y, r, s));
  const THInt& q = C().I2;
  THInt sPlusQ, rPlusQ, negS = s;
  HIntAdd(s, q, sPlusQ);
  HIntAdd(r, q, rPlusQ);
  negS.Sign = TSign::negative;
  EXPECT_FALSE(C().VerifySign(hash, y, r, sPlusQ));  // same residue, other value
  EXPECT_FALSE(C().VerifySign(hash, y, rPlusQ, s));
  EXPECT_FALSE(C().VerifySign(hash, y, Zero, s));
  EXPECT_FALSE(C().VerifySign(hash, y, r, Zero));
  EXPECT_FALSE(C().VerifySign(hash, y, r, negS));
  EXPECT_FALSE(C().VerifySign(hash, y, q, s));
}

TEST(OTPCrypto, HashWithZeroResidueCountsAsOne) {
  // A hash equal to q itself: e mod q = 0 is replaced by 1, so a signature
  // of that hash verifies for the hash of the number 1 as well.
  THInt x, y, r, s;
  C().PasswordToKey("zero", x, y);
  TByteArray qHash = HIntToBytes(C().I2);
  qHash.insert(qHash.begin(), 32 - qHash.size(), 0);
  TByteArray oneHash(32, 0);
  oneHash[31] = 1;
  C().CalcSign(qHash, x, r, s);
  EXPECT_TRUE(C().VerifySign(qHash, y, r, s));
  EXPECT_TRUE(C().VerifySign(oneHash, y, r, s));
}

TEST(OTPCrypto, SignaturesVerifyWithIndependentPythonCheck) {
  cxtest::TTempFolder dir{"cx_otp_test_"};
  struct Item {
    std::string data, password;
    bool tamper;
  } items[] = {{"first payment", "123456", false},
               {std::string(1000, 'z'), "", false},
               {std::string("\x00\x01\x02 binary", 10), "a much longer one-time password of 40 bytes", false},
               {"[]display[] data", "9", false},
               {"tampered", "654321", true}};
  std::string list;
  std::vector<std::string> keys;
  for (const auto& it : items) {
    THInt x, y, r, s;
    C().PasswordToKey(it.password, x, y);
    C().CalcSign(HashOf(it.data), x, r, s);
    HIntWipe(x);
    if (it.tamper) HIntAdd(s, One, s);
    keys.push_back(HexOf(y));
    list += otptest::ToHex(it.data) + " " + (it.password.empty() ? "-" : otptest::ToHex(it.password)) + " " +
            HIntToSixBitText(r) + " " + HIntToSixBitText(s) + "\n";
  }
  otptest::WriteFile(dir / "sigs.txt", list);
  auto lines = otptest::Split(
      otptest::RunCommand(otptest::Python() + " " + SourceFile("engines/otp/tools/otp_verify.py") + " " +
                          SourceFile("engines/otp/otp_h.cpp") + " " + (dir / "sigs.txt")),
      '\n');
  ASSERT_EQ(lines.size(), std::size(items));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::string(items[i].tamper ? "bad " : "ok ") + keys[i]) << "item " << i;
  }
}
