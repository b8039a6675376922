#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "MIMECODE.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Encode(const Bytes& data) {
  uint8_t* out = nullptr;
  int32_t outLen = -1;
  EncodeBuffer(data.data(), static_cast<int32_t>(data.size()), out, outLen);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(outLen));
  std::free(out);
  return s;
}

Bytes Decode(const std::string& text) {
  uint8_t* out = nullptr;
  int32_t outLen = -1;
  DecodeBuffer(text.data(), static_cast<int32_t>(text.size()), out, outLen);
  Bytes b(out, out + outLen);
  if (outLen == 0) {
    EXPECT_EQ(out, nullptr);
  }
  std::free(out);
  return b;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Runs python3 once over a file of lines and returns its output lines.
std::vector<std::string> RunPython(const std::string& script, const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mimecode_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.txt", py = dir / "conv.py";
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(py, std::ios::binary) << script;
  const std::string cmd = "python3 '" + py.string() + "' < '" + in.string() + "'";
  std::vector<std::string> lines;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string all;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    std::istringstream ss(all);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

std::vector<Bytes> RandomSamples() {
  std::mt19937 rng(20261213);
  std::vector<Bytes> samples;
  for (size_t len = 0; len <= 3000; ++len) {
    Bytes b(len);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    samples.push_back(std::move(b));
  }
  return samples;
}

}  // namespace

TEST(Mimecode, MatchesPythonOnRandomData) {
  const auto samples = RandomSamples();
  std::string input;
  for (const auto& s : samples) input += ToHex(s) + "\n";
  const auto expected = RunPython(
      "import sys, base64\n"
      "for line in sys.stdin:\n"
      "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
      input);
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string enc = Encode(samples[i]);
    ASSERT_EQ(enc, expected[i]);
    ASSERT_EQ(EncodeBufferToString(samples[i].data(), static_cast<int32_t>(samples[i].size())),
              expected[i]);
    ASSERT_EQ(Decode(expected[i]), samples[i]);
    ASSERT_EQ(DecodeBase64ToBytes(expected[i]), samples[i]);
    // Without its padding the text must still decode to every byte.
    std::string unpadded = expected[i];
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_EQ(Decode(unpadded), samples[i]);
  }
}

TEST(Mimecode, DecodesPythonLineWrappedOutput) {
  // MIME output of Python: lines of 76 characters ended by LF; CR LF added here.
  const auto samples = RandomSamples();
  std::string input;
  for (size_t len : {1u, 57u, 58u, 200u, 1000u, 2999u}) input += ToHex(samples[len]) + "\n";
  const auto wrapped = RunPython(
      "import sys, base64\n"
      "for line in sys.stdin:\n"
      "    t = base64.encodebytes(bytes.fromhex(line.strip())).decode()\n"
      "    print(t.replace('\\n', '\\\\r\\\\n'))\n",
      input);
  ASSERT_EQ(wrapped.size(), 6u);
  size_t k = 0;
  for (size_t len : {1u, 57u, 58u, 200u, 1000u, 2999u}) {
    std::string text = wrapped[k++];
    size_t p;
    while ((p = text.find("\\r\\n")) != std::string::npos) text.replace(p, 4, "\r\n");
    EXPECT_EQ(Decode(text), samples[len]) << len;
  }
}

TEST(Mimecode, KnownValuesAndSpecialCharacters) {
  EXPECT_EQ(Encode(B("abc")), "YWJj");
  EXPECT_EQ(Encode(B("ab")), "YWI=");
  EXPECT_EQ(Encode(B("a")), "YQ==");
  EXPECT_EQ(Decode("YW\r\nJj"), B("abc"));
  EXPECT_EQ(Decode("\r\nY\rW\nJ\r\nj\r\n"), B("abc"));
  EXPECT_EQ(Decode("YWJj=garbage !"), B("abc"));
  EXPECT_EQ(Decode("YQ==YWJj"), B("a"));
  EXPECT_EQ(Decode("YWI"), B("ab"));  // unpadded
  EXPECT_EQ(Decode("YQ"), B("a"));
  EXPECT_EQ(Decode("Y"), Bytes());  // six bits make no byte
  EXPECT_EQ(Decode("===="), Bytes());
  EXPECT_EQ(Decode("\r\n"), Bytes());
  EXPECT_EQ(EncodeBase64Char(0), 'A');
  EXPECT_EQ(EncodeBase64Char(26), 'a');
  EXPECT_EQ(EncodeBase64Char(52), '0');
  EXPECT_EQ(EncodeBase64Char(62), '+');
  EXPECT_EQ(EncodeBase64Char(63), '/');
  EXPECT_EQ(EncodeAnsiStringToBase64(""), "");
  EXPECT_EQ(EncodeAnsiStringToBase64("abc"), "YWJj");
  // UTF-16 bytes, low byte first: "A\x{0416}" = 41 00 16 04.
  EXPECT_EQ(EncodeUnicodeStringToBase64(u"A\u0416"), "QQAWBA==");
  EXPECT_EQ(EncodeBufferToString("x", 0), "");
  EXPECT_TRUE(DecodeBase64ToBytes("").empty());
}

TEST(Mimecode, NothingForEmptyInput) {
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  int32_t len = 5;
  EncodeBuffer(nullptr, 10, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  out = reinterpret_cast<uint8_t*>(1);
  len = 5;
  EncodeBuffer("abc", 0, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  out = reinterpret_cast<uint8_t*>(1);
  len = 5;
  DecodeBuffer("YWJj", -1, out, len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
}

TEST(Mimecode, WrongSymbolNamesCharacterAndPosition) {
  struct Case {
    std::string text;
    std::u16string message;
  };
  const Case cases[] = {
      {"YW Jj", u"Error mime decode. Wrong symbol \" \" at position 3."},
      {"YWJj\tx", u"Error mime decode. Wrong symbol \"\t\" at position 5."},
      {"-", u"Error mime decode. Wrong symbol \"-\" at position 1."},
      {"YWJjYWJj_", u"Error mime decode. Wrong symbol \"_\" at position 9."},
      {"\r\nYWJ*", u"Error mime decode. Wrong symbol \"*\" at position 6."},
      // 8-bit characters are shown as their Windows-1251 letters.
      {"YWJj\xC0", u"Error mime decode. Wrong symbol \"\u0410\" at position 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    int32_t len = 7;
    try {
      DecodeBuffer(c.text.data(), static_cast<int32_t>(c.text.size()), out, len);
      ADD_FAILURE() << "no exception";
    } catch (const EMimeException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EMimeException");
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_THROW(DecodeBase64ToBytes(c.text), EMimeException);
    // The Try form swallows the error.
    out = reinterpret_cast<uint8_t*>(1);
    len = 7;
    TryDecodeBuffer(c.text.data(), static_cast<int32_t>(c.text.size()), out, len);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0);
  }
}

TEST(Mimecode, TryFormsGiveSameResults) {
  uint8_t* out = nullptr;
  int32_t len = 0;
  TryEncodeBuffer("ab", 2, out, len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "YWI=");
  std::free(out);
  TryDecodeBuffer("YWI=", 4, out, len);
  ASSERT_EQ(len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "ab");
  std::free(out);
}
