// GOST R 34.11-94 (CryptoPro S-box): published results and agreement with
// the OpenSSL GOST engine's md_gost94 on random messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "GostHash.h"
#include "otp_test_util.h"

using cx::TGOSTHash;

namespace {

// A new TGOSTHash is made for every message. The digest comes back as lowercase hex, matching the
// expected strings.
std::string Hash(const std::string& s) {
  TGOSTHash h;
  return otptest::ToHex(h.GetStrHash(s));
}

// "openssl dgst" with the GOST engine over many files in one process.
std::map<std::string, std::string> OpenSslGost94(const std::vector<std::filesystem::path>& files) {
  std::string cmd;
  // Sets OpenSSL's engine folder only when the environment names none and the system's x86-64
  // folder holds the gost module.
  if (!getenv("OPENSSL_ENGINES") && std::filesystem::exists("/usr/lib/x86_64-linux-gnu/engines-3/gost.so"))
    cmd = "OPENSSL_ENGINES=/usr/lib/x86_64-linux-gnu/engines-3 ";
  cmd += "openssl dgst -engine gost -md_gost94";
  for (const auto& f : files) cmd += " " + f.string();
  // Errors are dropped, so a missing engine shows up only as missing lines, which the size check
  // in the test catches.
  cmd += " 2>/dev/null";
  std::map<std::string, std::string> result;
  // Lines look like "name(path)= digest". Searching for the last ")= " keeps a ")" inside a path
  // intact, and lines without both marks, such as warnings, are skipped.
  for (const auto& line : otptest::Split(otptest::RunCommand(cmd), '\n')) {
    auto open = line.find('('), close = line.rfind(")= ");
    if (open == std::string::npos || close == std::string::npos) continue;
    // The key is the path exactly as it was put on the command line, the same text that ours uses
    // as its key.
    result[line.substr(open + 1, close - open - 1)] = line.substr(close + 3);
  }
  return result;
}

}  // namespace

TEST(GostHash, PublishedCryptoProResults) {
  struct Case {
    std::string message, digest;
  } cases[] = {
      // The empty message runs only the two final compressions.
      {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
      {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {"The quick brown fox jumps over the lazy dog",
       "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"},
      // Exactly one block, and a message with a partial last block.
      {"This is message, length=32 bytes", "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
      {"Suppose the original message has length = 50 bytes",
       "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
      {std::string(128, 'U'), "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8"},
      {std::string(1000000, 'a'), "8693287aa62f9478f7cb312ec0866b6c4e4a0f11160441e8f4ffcd2715dd554f"},
  };
  // The length identifies the failing case, since the long messages are not worth printing.
  for (const auto& c : cases) EXPECT_EQ(Hash(c.message), c.digest) << "length " << c.message.size();
}

TEST(GostHash, OneObjectServesSeveralHashesAndBothEntriesAgree) {
  TGOSTHash h;
  std::string s = "Suppose the original message has length = 50 bytes";
  std::vector<std::uint8_t> bytes(s.begin(), s.end());
  // One object hashes several times. Equal results show that no state carries over from one digest
  // to the next.
  auto first = h.GetStrHash(s);
  EXPECT_EQ(h.GetHash(bytes), first);
  EXPECT_EQ(h.GetStrHash(s), first);
  // 32 bytes fill exactly one block; 33 bytes add one byte more, which must change the digest.
  EXPECT_NE(h.GetStrHash(s.substr(0, 32)), h.GetStrHash(s.substr(0, 33)));
}

TEST(GostHash, AgreesWithOpenSslGostEngine) {
  cxtest::TTempFolder dir{"cx_otp_test_"};
  // The fixed seed writes the same files on every run.
  std::mt19937 gen(20261213);
  std::vector<std::filesystem::path> files;
  std::map<std::string, std::string> ours;
  auto add = [&](const std::string& name, const std::string& data) {
    const std::filesystem::path path = dir / name;
    otptest::WriteFile(path, data);
    files.push_back(path);
    ours[path.string()] = Hash(data);
  };
  // Lengths 1 to 300 cover every remainder modulo the 32-byte block across nine blocks, and a 1
  // MiB file adds a long run. Length 0 is left out because the OpenSSL engine finishes the empty
  // message differently, as noted in the dispatcher tests.
  for (int len = 1; len <= 300; ++len) {
    std::string data;
    for (int i = 0; i < len; ++i) data.push_back(char(gen() & 0xFF));
    add("m" + std::to_string(len), data);
  }
  std::string mib(1 << 20, '\0');
  for (auto& c : mib) c = char(gen() & 0xFF);
  add("mib", mib);
  auto theirs = OpenSslGost94(files);
  // Checking the count first gives one clear failure when the engine is missing, rather than 301
  // mismatches.
  ASSERT_EQ(theirs.size(), files.size()) << "openssl dgst -engine gost -md_gost94 did not answer for every file";
  // For a path OpenSSL did not report, theirs[path] inserts an empty digest, and that comparison
  // fails.
  for (const auto& [path, digest] : ours) EXPECT_EQ(theirs[path], digest) << path;
}
