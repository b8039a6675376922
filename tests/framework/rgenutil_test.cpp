#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxStrings.h"
#include "RGenUtil.h"

namespace {
using Bytes = std::vector<uint8_t>;
using U16List = std::vector<std::u16string>;
}  // namespace

TEST(RGenUtil, UIDListsSplitUntrimmedAndAppend) {
  struct Case {
    std::u16string text;
    U16List items;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a;b;", {u"a", u"b", u""}},
      {u";", {u"", u""}},
      {u" a ; b", {u" a ", u" b"}},
      {u";;x", {u"", u"", u"x"}},
      {u"\u0418\u0432\u0430\u043D\u043E\u0432;SN", {u"\u0418\u0432\u0430\u043D\u043E\u0432", u"SN"}},
  };
  for (const auto& c : cases) {
    U16List list{u"kept"};
    EXPECT_EQ(DecodeUIDsToStringList(c.text, list), static_cast<int>(c.items.size()));
    U16List expected{u"kept"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(list, expected);

    // The 8-bit form converts each item to Windows-1251.
    TKxANSIStringList ansi;
    ansi.Add("kept");
    EXPECT_EQ(DecodeUIDsList(c.text, static_cast<TKxANSIStrings*>(&ansi)),
              static_cast<int>(c.items.size()));
    ASSERT_EQ(ansi.Count(), static_cast<int>(c.items.size()) + 1);
    EXPECT_EQ(ansi[0], "kept");
  }
  TKxANSIStringList ansi;
  DecodeUIDsToAnsiStringList(u"\u0418\u0432;b", ansi);
  EXPECT_EQ(ansi[0], "\xC8\xE2");
  EXPECT_EQ(ansi[1], "b");

  try {
    DecodeUIDsList(u"a", static_cast<U16List*>(nullptr));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              u"Wrong object of \"UIDList\" argument passed into the DecodeUIDsList function");
  }
  EXPECT_THROW(DecodeUIDsList(u"a", static_cast<TKxANSIStrings*>(nullptr)), Exception);
}

TEST(RGenUtil, HexDumpGroupsAndLines) {
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  auto hexOf = [&](size_t from, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = from; i < from + n; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", data[i]);
      s += buf;
    }
    return s;
  };
  struct Case {
    size_t size;
    int group, line;
    std::string expected;
  };
  const Case cases[] = {
      {0, 255, 255, ""},
      {1, 255, 255, hexOf(0, 1)},
      {255, 255, 255, hexOf(0, 255)},
      {256, 255, 255, hexOf(0, 255) + " \r\n" + hexOf(255, 1)},
      {511, 255, 255, hexOf(0, 255) + " \r\n" + hexOf(255, 255) + " \r\n" + hexOf(510, 1)},
      {5, 2, 255, hexOf(0, 2) + " " + hexOf(2, 2) + " " + hexOf(4, 1)},
      {5, 255, 2, hexOf(0, 2) + "\r\n" + hexOf(2, 2) + "\r\n" + hexOf(4, 1)},
      {7, 2, 4, hexOf(0, 2) + " " + hexOf(2, 2) + " \r\n" + hexOf(4, 2) + " " + hexOf(6, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = "junk";
    BufferToHexAnsi(data.data(), static_cast<int32_t>(c.size), c.group, text, c.line);
    EXPECT_EQ(text, c.expected);
    std::u16string wide;
    BufferToHexStr(data.data(), static_cast<int32_t>(c.size), c.group, wide, c.line);
    EXPECT_EQ(wide, std::u16string(c.expected.begin(), c.expected.end()));
  }
  const uint8_t three[] = {0x01, 0xAB, 0xF0};
  EXPECT_EQ(ReversedBufferToHexStr(three, 3), u"F0AB01");
}

TEST(RGenUtil, HexTextToBytes) {
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int32_t len = 2;
  EXPECT_TRUE(HexStrToBuffer(u"0a1B", buf, len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x1B);
  EXPECT_EQ(buf[2], 0xEE);

  len = 4;
  EXPECT_FALSE(HexStrToBuffer(u"0A1", buf, len));  // odd
  EXPECT_EQ(len, 4);
  len = 99;
  EXPECT_FALSE(HexStrToBuffer(u"00112233", nullptr, len));  // size query
  EXPECT_EQ(len, 4);
  len = 3;
  EXPECT_FALSE(HexStrToBuffer(u"00112233", buf, len));  // too small
  EXPECT_EQ(len, 3);
  len = 4;
  EXPECT_FALSE(HexStrToBuffer(u"00G1", buf, len));  // not hexadecimal
  len = 4;
  EXPECT_FALSE(HexStrToBuffer(u"0 11", buf, len));
  len = 4;
  EXPECT_TRUE(HexStrToBuffer(u"", buf, len));
  EXPECT_EQ(len, 0);

  len = 3;
  EXPECT_TRUE(HexStrToReversedBuffer(u"010203", buf, len));
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{3, 2, 1}));
  // Round trip through the dump.
  std::u16string hex;
  BufferToHexStr(buf, 3, 255, hex, 255);
  EXPECT_EQ(hex, u"030201");
  uint8_t odd[5] = {1, 2, 3, 4, 5};
  ReverseBuffer(odd, 5);
  EXPECT_EQ(Bytes(odd, odd + 5), (Bytes{5, 4, 3, 2, 1}));
}

TEST(RGenUtil, InverseUnicode) {
  const uint8_t be[] = {0x04, 0x18, 0x00, 0x41, 0x00, 0x00, 0xD8, 0x3D, 0xDE, 0x00};
  EXPECT_EQ(GetStringFromInverseUnicode(be, 4), u"\u0418A");
  EXPECT_EQ(GetStringFromInverseUnicode(be, 10), std::u16string(u"\u0418A\0\U0001F600", 5));
  EXPECT_EQ(GetStringFromInverseUnicode(be, 0), u"");
  EXPECT_EQ(GetStringFromInverseUnicode(nullptr, 4), u"");
  for (int32_t odd : {1, 3, 9}) {
    try {
      GetStringFromInverseUnicode(be, odd);
      ADD_FAILURE() << odd;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Error in GetStringFromInverseUnicode: invalid length");
    }
  }
}

TEST(RGenUtil, PemBlocks) {
  std::string b, e;
  struct MarkerCase {
    std::string text;
    int position;
    std::string begin, end;
  };
  const MarkerCase markers[] = {
      {"xx-----BEGIN CERTIFICATE-----", 3, "-----BEGIN CERTIFICATE-----",
       "-----END CERTIFICATE-----"},
      {"-----BEGIN CERTIFICATE REQUEST-----", 1, "-----BEGIN CERTIFICATE REQUEST-----",
       "-----END CERTIFICATE REQUEST-----"},
      {"a\n-----BEGIN PKCS7-----", 3, "-----BEGIN PKCS7-----", "-----END PKCS7-----"},
      {"-----BEGIN NEW CERTIFICATE REQUEST-----", 1, "-----BEGIN NEW CERTIFICATE REQUEST-----",
       "-----END NEW CERTIFICATE REQUEST-----"},
      {"-----BEGIN X509 CRL-----", 1, "-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
      // The certificate pair is tried first, wherever it stands.
      {"-----BEGIN X509 CRL----------BEGIN CERTIFICATE-----", 25, "-----BEGIN CERTIFICATE-----",
       "-----END CERTIFICATE-----"},
      {"-----BEGIN RSA PRIVATE KEY-----", 0, "", ""},
  };
  for (const auto& m : markers) {
    b = e = "junk";
    EXPECT_EQ(FindPEMMarkers(m.text, b, e), m.position) << m.text;
    EXPECT_EQ(b, m.begin);
    EXPECT_EQ(e, m.end);
  }

  struct DecodeCase {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const DecodeCase blocks[] = {
      {"-----BEGIN CERTIFICATE-----\r\nYWJj\r\nZGVm\r\n-----END CERTIFICATE-----\r\n", true,
       "abcdef"},
      {"head\n-----BEGIN X509 CRL-----\nYW\rJj\n-----END X509 CRL-----\nYWJj", true, "abc"},
      {"-----BEGIN PKCS7-----\nYWJjZA==", true, "abcd"},  // no end marker
      {"YWJj\r\nZA", true, "abcd"},                          // no markers: plain base64
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----", false, ""},
      {"-----BEGIN CERTIFICATE-----\nYW Jj\n-----END CERTIFICATE-----", false, ""},
      // An end marker before the begin marker does not end the body.
      {"-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----",
       true, "abc"},
  };
  for (const auto& c : blocks) {
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    int32_t len = -1;
    EXPECT_EQ(DecodePEMBlock(c.text.data(), static_cast<int32_t>(c.text.size()), out, len), c.ok)
        << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), c.bytes);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
    }
    std::free(out);
  }

  // The text of the first block: up to its end marker, to the end without
  // one, all of it without markers.
  const std::pair<std::string, std::string> texts[] = {
      {"head\n-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\ntail",
       "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----"},
      {"x-----BEGIN PKCS7-----\nYWJj\n", "-----BEGIN PKCS7-----\nYWJj\n"},
      {"-----END PKCS7-----\n-----BEGIN PKCS7-----\nA\n-----END PKCS7-----\n",
       "-----BEGIN PKCS7-----\nA\n-----END PKCS7-----"},
      {std::string("\x30\x03\x02\x01\x00", 5), std::string("\x30\x03\x02\x01\x00", 5)},
      {"", ""},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(ExtractPEMText(in), out) << in;
}

TEST(RGenUtil, ReturnBufferSizeProtocol) {
  const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF};
  uint8_t out[8];
  struct Case {
    bool nilBuffer;
    int32_t callerSize, type;
    int32_t result, outSize;
    std::string written;  // bytes written into out; the rest keeps its 0x55 guard
  };
  const Case cases[] = {
      {true, 0, 1, 0, 4, ""},                 // size query
      {false, 3, 1, -7, 4, ""},               // too small: needed size, code, nothing copied
      {false, 4, 1, 0, 4, "\xDE\xAD\xBE\xEF"},  // exact
      {false, 8, 1, 0, 4, "\xDE\xAD\xBE\xEF"},  // larger: no terminator
      {true, 0, 0, 0, 8, ""},
      {false, 7, 2, -7, 8, ""},
      {false, 8, 0, 0, 8, "DEADBEEF"},
  };
  for (const auto& c : cases) {
    std::memset(out, 0x55, sizeof out);
    int32_t size = c.callerSize;
    const int32_t r = ReturnBufferOrHex(-7, data, 4, size, c.nilBuffer ? nullptr : out, c.type);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(size, c.outSize);
    std::string expected = c.written + std::string(sizeof out - c.written.size(), '\x55');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), expected);
  }
  int32_t size = 8;
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(ReturnBuffer(5, data, 2, size, out), 0);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(out[1], 0xAD);
  EXPECT_EQ(out[2], 0x55);
}

TEST(RGenUtil, BracketPairsSerialsAndPaddedNumbers) {
  struct Split {
    std::string text, a, b;
  };
  const Split splits[] = {
      {"[R1]:x", "R1", "x"}, {"[]:x", "", "x"},     {"R1]:x", "", "R1]:x"},
      {"[R1]x", "", "[R1]x"}, {"[a]:b]:c", "a", "b]:c"}, {"", "", ""},
      {"[", "", "["},          {"[R1]:", "R1", ""},
  };
  for (const auto& s : splits) {
    std::string a = "junk", b = "junk";
    SplitBracketPair(s.text, a, b);
    EXPECT_EQ(a, s.a) << s.text;
    EXPECT_EQ(b, s.b) << s.text;
    if (!s.a.empty()) {
      EXPECT_EQ(MakeBracketPair(a, b), s.text);
    }
    std::u16string wa, wb;
    SplitBracketPair(std::u16string(s.text.begin(), s.text.end()), wa, wb);
    EXPECT_EQ(wa, std::u16string(s.a.begin(), s.a.end()));
    EXPECT_EQ(wb, std::u16string(s.b.begin(), s.b.end()));
  }
  EXPECT_EQ(MakeBracketPair(std::string(), std::string("x")), "x");
  EXPECT_EQ(MakeBracketPair(std::u16string(u"Reader 1"), std::u16string(u"key")),
            u"[Reader 1]:key");

  EXPECT_EQ(NormalizeSerialStr("00AB01"), "ab01");
  EXPECT_EQ(NormalizeSerialStr("0000"), "");
  EXPECT_EQ(NormalizeSerialStr("A0"), "a0");
  EXPECT_EQ(NormalizeSerialStr(""), "");

  EXPECT_EQ(IntToStrPad3(7), u"007");
  EXPECT_EQ(IntToStrPad3(1234), u"123");
  EXPECT_EQ(IntToStrPad3(0), u"000");
  EXPECT_EQ(IntToStrPad5(42), u"00042");
  EXPECT_EQ(IntToStrPad5(1234567), u"12345");

  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(JoinBase64Parts("abc", data, 3), "YWJj\r\nAQID");
}

TEST(RGenUtil, StripTimeStamp) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"IVANOV (05-03-2018 14-07-09)", u"IVANOV"},
      {u"IVANOV", u"IVANOV"},
      {u"A B (05-03-2018 14-07-09)", u"A B"},
      {u" (05-03-2018 14-07-09)", u""},
      {u"(05-03-2018 14-07-09)", u""},
      {u"IVANOV (05-03-2018 14-07-0)", u"IVANOV (05-03-2018 14-07-0)"},  // 20 characters
      {u"IVANOV (05-03-2018 14-07-09", u"IVANOV (05-03-2018 14-07-09"},
      {u"", u""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripTimeStamp(in), out);
}

TEST(RGenUtil, TokenInfoRecordFieldsEncoded) {
  // A token path, a Cyrillic name ("Ключ" in Windows-1251), the separators
  // the record uses, and an empty flag between slot and reader.
  EXPECT_EQ(MakeTokenInfoRecord("0012AB", "ETOKEN", "\xCA\xEB\xFE\xF7", "ETOKEN0:/", 0, ""),
            "0012AB,ETOKEN,%d0%9a%d0%bb%d1%8e%d1%87,ETOKEN0%3a%2f,0,,");
  EXPECT_EQ(MakeTokenInfoRecord("", "DISK", "C:\\Keys 1\\", "PKCS113:\\RTPKCS11ECP\\", -1,
                                "Reader, A;B"),
            ",DISK,C%3a%5cKeys+1%5c,PKCS113%3a%5cRTPKCS11ECP%5c,-1,,Reader%2c+A%3bB");
  EXPECT_EQ(MakeTokenInfoRecord("!$'()*-.@_~%+", "", "", "", 7, ""),
            "!$'()*-.@_%7e%25%2b,,,,7,,");
}

// Python's URL quoting (with the same characters kept and lower-case
// escapes) agrees on every Windows-1251 byte.
TEST(RGenUtil, TokenInfoRecordAgreesWithPythonQuoting) {
  std::string all;
  for (int c = 1; c < 256; ++c)
    if (c != 0x98) all += static_cast<char>(c);  // 0x98 is unassigned in Windows-1251
  std::string hex;
  for (unsigned char c : all) {
    static const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  std::string cmd =
      "python3 -c \"import sys,re,urllib.parse as u;"
      "t=bytes.fromhex(sys.argv[1]).decode('cp1251');"
      "q=u.quote_plus(t,safe=\\\"!\\$'()*@\\\").replace('~','%7E');"
      "print(re.sub('%[0-9A-F]{2}',lambda m:m.group(0).lower(),q),end='')\" " + hex;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(MakeTokenInfoRecord(all, "", "", "", 0, ""), expected + ",,,,0,,");
}
