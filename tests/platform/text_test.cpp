// Code-page conversions, checked against Python's codecs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Runs a Python snippet and returns what it printed.
std::string Python(const std::string& script) {
  std::string cmd = "python3 -c '" + script + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::vector<long> Numbers(const std::string& text) {
  std::vector<long> v;
  std::istringstream in(text);
  long x;
  while (in >> x) v.push_back(x);
  return v;
}

}  // namespace

TEST(Cp1251, DecodesEveryByteAsPythonDoes) {
  // Python's codec has no character for 0x98 (it raises); we print -1 there.
  auto expected = Numbers(Python(
      "import sys\n"
      "for b in range(256):\n"
      "    try: print(ord(bytes([b]).decode(\"cp1251\")))\n"
      "    except UnicodeDecodeError: print(-1)\n"));
  ASSERT_EQ(expected.size(), 256u) << "python3 did not answer";
  for (int b = 0; b < 256; ++b) {
    std::u16string text = plat::AnsiToUtf16(std::string(1, static_cast<char>(b)));
    ASSERT_EQ(text.size(), 1u);
    if (b == 0x98) {
      // Undefined byte: kept as U+0098, as the Windows converter does.
      EXPECT_EQ(text[0], 0x0098);
    } else {
      EXPECT_EQ(static_cast<long>(text[0]), expected[b]) << "byte " << b;
    }
  }
}

TEST(Cp1251, EncodesTheWholeBasicPlaneAsPythonDoes) {
  // For every UTF-16 unit outside the surrogates, the byte Python's encoder
  // gives, or '?' (63) where it has none.
  auto expected = Numbers(Python(
      "out = []\n"
      "for c in range(0x10000):\n"
      "    if 0xD800 <= c <= 0xDFFF: out.append(\"-\"); continue\n"
      "    out.append(str(chr(c).encode(\"cp1251\", errors=\"replace\")[0]))\n"
      "print(\" \".join(x for x in out if x != \"-\"))\n"));
  ASSERT_EQ(expected.size(), 0x10000u - 0x800u) << "python3 did not answer";
  size_t k = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes = plat::Utf16ToAnsi(std::u16string(1, char16_t(c)));
    ASSERT_EQ(bytes.size(), 1u);
    long want = c == 0x0098 ? 0x98 : expected[k];
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), want) << "U+" << std::hex << c;
    ++k;
  }
}

TEST(Cp1251, RoundTripsEveryByteAndReplacesOtherCharacters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(plat::Utf16ToAnsi(plat::AnsiToUtf16(all)), all);
  // A character outside the basic plane is one character, so one '?'.
  EXPECT_EQ(plat::Utf16ToAnsi(u"a\U0001F600b\u4E2D"), "a?b?");
  EXPECT_EQ(plat::Utf16ToAnsi(u"Привет"), "\xCF\xF0\xE8\xE2\xE5\xF2");
}

TEST(Utf8, AgreesWithPythonOnValidAndBrokenInput) {
  // Byte strings as hex, decoded by Python with errors="replace".
  const std::vector<std::string> cases = {
      "",
      "41d09fd180d0b8e282acf09f9880",  // A, Cyrillic, euro sign, emoji
      "c0af",                           // overlong
      "e080af",                         // overlong, three bytes
      "eda080",                         // surrogate
      "f4908080",                       // above U+10FFFF
      "e282",                           // truncated at the end
      "e28241",                         // truncated before ASCII
      "80bf41",                         // stray continuation bytes
      "f0908041f5ff",                   // mixed
      "efbfbd",                         // U+FFFD itself
  };
  // One Python run answers every case, one line each: length, then units.
  std::string list;
  for (const std::string& hex : cases) list += "\"" + hex + "\",";
  std::string script =
      "for h in [" + list + "]:\n"
      "    u = bytes.fromhex(h).decode(\"utf-8\", errors=\"replace\").encode(\"utf-16-le\")\n"
      "    print(len(u) // 2, *[u[i] | (u[i+1] << 8) for i in range(0, len(u), 2)])\n";
  std::istringstream lines(Python(script));
  for (const std::string& hex : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "python3 did not answer";
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::u16string got = plat::Utf8ToUtf16(bytes);
    std::vector<long> gotNumbers{static_cast<long>(got.size())};
    for (char16_t c : got) gotNumbers.push_back(c);
    EXPECT_EQ(gotNumbers, Numbers(line)) << "input " << hex;
  }
}

TEST(Utf8, EncodesSurrogatePairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(plat::Utf16ToUtf8(u"A\u0416\u20AC\U0001F600"),
            "A\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(plat::Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  const char16_t trailingHigh[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(plat::Utf16ToUtf8(trailingHigh), "x\xEF\xBF\xBD");
  std::u16string all;
  for (uint32_t c = 1; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) all += char16_t(c);
  EXPECT_EQ(plat::Utf8ToUtf16(plat::Utf16ToUtf8(all)), all);
}
