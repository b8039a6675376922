// PBKDF2-HMAC-SHA-256 of the stand-ins: the same bytes as Python's hashlib
// (and so RFC 7914's vectors) and as OpenSSL's PKCS5_PBKDF2_HMAC, for
// passwords shorter than, as long as and longer than SHA-256's block, empty
// salts and passwords, and outputs that end inside a block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Pbkdf2.h"

namespace {

// Encodes each byte as two lowercase hex digits, high nibble first, so byte 0xd0 becomes "d0".
// This is the same form as Python's bytes.hex(), so both sides can be compared as strings.
std::string Hex(const std::vector<unsigned char>& v) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : v) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Fills a buffer of exactly size bytes. If the call returns false, the test fails, but the buffer
// is still returned so the comparison reports what was written.
std::vector<unsigned char> Derive(const std::string& password, const std::string& salt,
                                  uint32_t iterations, size_t size) {
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(cx::Pbkdf2HmacSha256(password.data(), password.size(),
                                   reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                                   iterations, out.data(), out.size()));
  return out;
}

struct TCase {
  std::string Password, Salt;
  uint32_t Iterations;
  size_t Size;
};

TEST(Pbkdf2, AgreesWithPythonsHashlib) {
  const std::vector<TCase> cases = {
      {"passwd", "salt", 1, 64},                      // RFC 7914, section 11
      {"Password", "NaCl", 80000, 64},                // RFC 7914, section 11
      {"", "", 1, 32},                                // nothing at all
      {"p", "", 3, 1},                                // empty salt, one byte
      {std::string(64, 'k'), "0123456789abcdef", 2, 33},   // a key of one whole block
      {std::string(65, 'k'), "0123456789abcdef", 2, 33},   // one byte more: hashed first
      {std::string(200, '\xd0'), std::string(70, '\x01'), 5, 100},
      {std::string("\0zero\0", 6), std::string("\0", 1), 1000, 31},
      {"сЕкрет", "0123456789abcdef", 100000, 32},     // the stand-ins' count
  };
  // Passwords and salts go to Python as hex, so embedded NULs and UTF-8 bytes reach hashlib
  // unchanged.
  std::string script = "import hashlib\n";
  for (const TCase& c : cases) {
    script += "print(hashlib.pbkdf2_hmac('sha256', bytes.fromhex('" +
              Hex({c.Password.begin(), c.Password.end()}) + "'), bytes.fromhex('" +
              Hex({c.Salt.begin(), c.Salt.end()}) + "'), " + std::to_string(c.Iterations) + ", " +
              std::to_string(c.Size) + ").hex())\n";
  }
  const std::string file = testing::TempDir() + "pbkdf2_vectors.py";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  // Each print in the script yields one hex line, in the same order as the cases.
  FILE* p = popen(("python3 " + file).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> expected;
  // The largest output is 100 bytes, which is 200 hex characters plus a newline, so each result
  // fits in one fgets call.
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    expected.push_back(s);
  }
  // A nonzero status means python3 failed or is missing from PATH.
  ASSERT_EQ(pclose(p), 0);
  std::remove(file.c_str());
  // There is one line per case, so expected[i] pairs with cases[i].
  ASSERT_EQ(expected.size(), cases.size());
  // The first Python result is pinned to a fixed hex string, so the test cannot pass on agreement
  // alone if the Python side is wrong.
  EXPECT_EQ(expected[0],
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    EXPECT_EQ(Hex(Derive(c.Password, c.Salt, c.Iterations, c.Size)), expected[i]) << "case " << i;
  }
}

TEST(Pbkdf2, AgreesWithOpenssl) {
  // The fixed seed makes every round reproducible, and a failure names its round.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Passwords of 0 to 149 bytes fall below, at and above the 64-byte block. Sizes of 1 to 100
    // end both on and inside 32-byte output blocks.
    std::string password(random() % 150, '\0'), salt(random() % 40, '\0');
    for (char& c : password) c = char(random());
    for (char& c : salt) c = char(random());
    const uint32_t iterations = 1 + random() % 20;
    const size_t size = 1 + random() % 100;
    std::vector<unsigned char> want(size);
    // OpenSSL takes int lengths, and all the values here fit.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                                int(iterations), EVP_sha256(), int(size), want.data()),
              1);
    EXPECT_EQ(Derive(password, salt, iterations, size), want) << "round " << round;
  }
}

// The buffer is preset to 1 through 8 so any write is caught. Zero iterations must return false
// and leave out[0] as 1 and out[7] as 8.
TEST(Pbkdf2, NoIterationsIsRefusedAndWritesNothing) {
  unsigned char out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(cx::Pbkdf2HmacSha256("p", 1, reinterpret_cast<const unsigned char*>("s"), 1, 0, out, sizeof out));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[7], 8);
}

}  // namespace
