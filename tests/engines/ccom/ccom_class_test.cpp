// The Crypto-COM engine class and the parts of its key context that need no
// library: parameters, texts, the public-key buffer, the signature header and
// the checks made before the library is called.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/caller_buffer_check.h"
#include "ce_ccm3x.h"
#include "ccm3x_h.h"

using namespace ccom;

namespace {

// A public-key buffer laid out field by field, as a peer would write it.
std::vector<uint8_t> BuildPKeyBuffer(const std::string& uid, const std::string& subject,
                                     int32_t keyLen = 65, int32_t signLen = 64) {
  std::vector<uint8_t> b;
  auto put = [&b](int32_t v) {
    // Each Int32 is written low byte first. The cast to uint32_t keeps the shift defined for
    // negative values.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  // The header is CR LF, the UID, CR LF, the subject and CR LF again, so H is length(UID) +
  // length(subject) + 6. For "Petrov" and "CN=Petrov\r\nC=RU" that gives 2+6+2+15+2 = 27.
  const std::string head = "\r\n" + uid + "\r\n" + subject + "\r\n";
  // The first field counts the whole buffer, itself included: five Int32 fields (20 bytes) plus
  // the header, key and signature. For the Petrov buffer that is 27+65+64+20 = 176, which equals
  // the buffer's size.
  put(int32_t(head.size()) + keyLen + signLen + 20);
  put(int32_t(head.size()));
  b.insert(b.end(), head.begin(), head.end());
  put(1);
  put(keyLen);
  // The key bytes run 1..keyLen and the signature bytes start at 0xA0, so a rebuilt buffer that
  // moved or swapped a field would not compare equal.
  for (int i = 0; i < keyLen; ++i) b.push_back(uint8_t(i + 1));
  put(signLen);
  for (int i = 0; i < signLen; ++i) b.push_back(uint8_t(0xA0 + i));
  return b;
}

std::u16string ParamValue(TCryptoCom3xEngine& e, int32_t i) {
  // The buffer is sized to the engine's maximum value length and zero-filled, so the returned
  // string ends at the first zero the engine leaves.
  std::vector<char16_t> buf(size_t(e.GetMaxCryptoParamValueLength()), u'\0');
  e.GetCryptoParamValue(i, buf.data());
  return buf.data();
}

}  // namespace

TEST(CcomEngineClass, ThirtyParametersWithTheirDefaults) {
  TCryptoCom3xEngine e;
  // Parameters are numbered from 1 to 30, and only a sample of them is checked.
  ASSERT_EQ(e.GetCryptoParamNumber(), 30);
  const std::pair<int32_t, std::u16string> expected[] = {
      {1, u"A:\\self.pub"}, {2, u"A:\\"},         {3, u"DISK"},         {4, u"A:\\ABONENTS"},
      {5, u"GAMMA"},        {6, u"NewUser"},      {7, u"60"},           {8, u"5"},
      {9, u"NewUserUID"},   {10, u"NewUser"},     {11, u"RU"},          {12, u"Moscow region"},
      {18, u"A:\\new.pub"}, {19, u"A:\\"},        {20, u"DISK"},        {21, u""},
      {22, u""},            {23, u"0"},           {24, u""},            {30, u""}};
  for (const auto& [i, v] : expected) EXPECT_EQ(ParamValue(e, i), v) << i;
  char16_t name[255] = {};
  e.GetCryptoParamName(27, name);
  EXPECT_EQ(std::u16string(name), u"Key gen - OGRNIP");
}

TEST(CcomEngineClass, ParamInfoKindsTextsAndBufferProtocol) {
  TCryptoCom3xEngine e;
  int32_t type = 77, len = 99;
  // An index outside 1..30 is refused before anything is written, so type and len keep the 77 and
  // 99 set above.
  EXPECT_EQ(e.GetParamInfo(0, type, nullptr, len), CX_CCOM_NO_SUCH_PARAM);
  EXPECT_EQ(e.GetParamInfo(31, type, nullptr, len), CX_CCOM_NO_SUCH_PARAM);
  EXPECT_EQ(type, 77);
  EXPECT_EQ(len, 99);

  ASSERT_EQ(e.GetParamInfo(3, type, nullptr, len), 0);
  EXPECT_EQ(type, 7);
  // The list is 4+2+6+2+7 = 21 characters, and the terminating zero makes 22.
  EXPECT_EQ(len, 22);  // "DISK\r\nETOKEN\r\nRUTOKEN" and the zero
  cxtest::ExpectCallerBufferSteps(
      [&](void* buf, int32_t& size) { return e.GetParamInfo(3, type, buf, size); },
      {CX_CCOM_BAD_ARGUMENT, 2, cxtest::BytesOf(std::u16string_view(u"DISK\r\nETOKEN\r\nRUTOKEN"), true)});

  char16_t info[32] = {};
  len = 32;
  // The info and type of parameter 2 depend on the current value of parameter 3. With DISK it is
  // type 11 with the mask "*.*"; with ETOKEN it is type 2 with "4".
  ASSERT_EQ(e.GetParamInfo(2, type, info, len), 0);
  EXPECT_EQ(type, 11);
  EXPECT_EQ(std::u16string(info), u"*.*");
  ASSERT_EQ(e.SetCryptoParamValue(3, u"ETOKEN"), 0);
  ASSERT_EQ(e.GetParamInfo(2, type, info, len), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(std::u16string(info), u"4");
  // Lower-case "disk" does not match "DISK", so parameter 2 keeps its token form.
  ASSERT_EQ(e.SetCryptoParamValue(3, u"disk"), 0);  // compared exactly
  ASSERT_EQ(e.GetParamInfo(2, type, info, len), 0);
  EXPECT_EQ(type, 2);
  len = 32;
  ASSERT_EQ(e.GetParamInfo(7, type, info, len), 0);
  EXPECT_EQ(std::u16string(info), u"0..2147483640");
  EXPECT_EQ(type, 1);
}

TEST(CcomEngineClass, ParseKeyDeviceTable) {
  struct Case {
    std::u16string text;
    std::string device;
    int32_t slot;
    std::string serial;
  } cases[] = {{u"etoken2_0A1B", "ETOKEN", 2, "0A1B"},
               {u"RUTOKEN", "RUTOKEN", -1, ""},
               {u" disk ", "DISK", -1, ""},
               {u"ETOKENx", "ETOKEN", -1, ""},
               {u"rutoken12_ab_cd", "RUTOKEN", 12, "AB"},
               {u"my_disk", "MY_DISK", -1, ""}};
  for (const Case& c : cases) {
    // The outputs start with junk values, so each case shows that every output is overwritten,
    // including with -1 and "" when the text has no slot or serial.
    std::string device, serial = "junk";
    int32_t slot = 99;
    ParseKeyDevice(c.text, device, slot, serial);
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(serial, c.serial);
  }
}

TEST(CcomEngineClass, ReservedTokenDirectoriesAreRefused) {
  EXPECT_FALSE(CheckTokenDirName("3F00/", "ETOKEN"));
  EXPECT_FALSE(CheckTokenDirName("3F00\\", "RUTOKEN"));
  // The name is refused even though it is only a fragment of the reserved list "0000,3F00,...",
  // not one of its names.
  EXPECT_FALSE(CheckTokenDirName("00,3F", "ETOKEN"));  // a fragment of the list
  EXPECT_TRUE(CheckTokenDirName("DDDD/", "ETOKEN"));
  EXPECT_TRUE(CheckTokenDirName("", "ETOKEN"));
  EXPECT_TRUE(CheckTokenDirName("3F00/", "DISK"));

  TCryptoCom3xEngine e;
  ASSERT_EQ(e.SetCryptoParamValue(3, u"ETOKEN"), 0);
  // The name is set without a separator and is still refused once the device is ETOKEN.
  ASSERT_EQ(e.SetCryptoParamValue(2, u"3F00"), 0);
  TCCom3x_UserParam up;
  EXPECT_EQ(e.ReadUserParam(up), CX_CCOM_RESERVED_TOKEN_DIR);
  std::vector<uint8_t> sig(400);
  int32_t size = int32_t(sig.size());
  uint8_t data[4] = {1, 2, 3, 4};
  // SignData refuses the reserved folder itself, before any key is read.
  EXPECT_EQ(e.SignData(data, 4, sig.data(), size, nullptr), CX_CCOM_RESERVED_TOKEN_DIR);
  ASSERT_EQ(e.SetCryptoParamValue(2, u"DDDD"), 0);
  EXPECT_EQ(e.ReadUserParam(up), 0);
}

TEST(CcomEngineClass, UserParametersReadWithTheirFallbacks) {
  struct Case {
    std::u16string depth, lrk, lok;
    int32_t wantDepth, wantLrk, wantLok;
  } cases[] = {{u"", u"", u"", 16, 60, 5},
               {u"abc", u"x", u"5s", 16, 60, 5},
               {u"3", u"0", u"0", 16, 0, 0},
               {u"40", u"120", u"7", 40, 120, 7}};
  for (const Case& c : cases) {
    TCryptoCom3xEngine e;
    // Empty or non-numeric text, including "5s", falls back to 16, 60 and 5. A depth of 3 also
    // falls back, while a time-out of 0 is kept.
    e.SetCryptoParamValue(22, c.depth.c_str());
    e.SetCryptoParamValue(7, c.lrk.c_str());
    e.SetCryptoParamValue(8, c.lok.c_str());
    // The device text is split as in ParseKeyDevice, so "etoken1_00ff" gives ETOKEN, slot 1 and
    // serial 00FF. Parameter 2 names a folder outside the reserved list so that the read succeeds.
    e.SetCryptoParamValue(3, u"etoken1_00ff");
    e.SetCryptoParamValue(2, u"DDDD");
    TCCom3x_UserParam up;
    ASSERT_EQ(e.ReadUserParam(up), 0);
    EXPECT_EQ(up.DeviceScanDepth, c.wantDepth);
    EXPECT_EQ(up.LRK_TO, c.wantLrk);
    EXPECT_EQ(up.LOK_TO, c.wantLok);
    EXPECT_EQ(up.KeyDevice, "ETOKEN");
    EXPECT_EQ(up.TokenSlot, 1);
    EXPECT_EQ(up.SerialNo, "00FF");
  }
}

TEST(CcomEngineClass, KeyGenSubjectLines) {
  TCryptoCom3xEngine e;
  e.SetCryptoParamValue(9, u"  Ivanov01  ");
  e.SetCryptoParamValue(13, u"  ");  // empty after trimming: no line
  e.SetCryptoParamValue(26, u"7701234567");
  // The leading space is trimmed and the 120 characters are cut to 100, so CN carries 100
  // characters.
  e.SetCryptoParamValue(10, (u" " + std::u16string(120, u'Ж')).c_str());
  TCCom3x_KeyGenParam kg;
  ASSERT_EQ(e.ReadKeyGenParam(kg), 0);
  EXPECT_EQ(kg.UID, "Ivanov01");
  EXPECT_EQ(kg.GOST, 1);
  const std::string cn = "CN=" + std::string(100, '\xC6');  // Ж in Windows-1251
  // Lines are joined by CR LF with no trailing one. The lines not set here come from defaults, and
  // INN comes from parameter 26.
  EXPECT_EQ(kg.Subject, cn + "\r\nC=RU\r\nS=Moscow region\r\nO=NewUser Company\r\n"
                             "OU=NewUser Department\r\nT=NewUser Title\r\nE=NewUser e-mail\r\n"
                             "INN=7701234567");
}

TEST(CcomEngineClass, ErrorTextsAndLimits) {
  TCryptoCom3xEngine e;
  char16_t buf[255];
  // Codes with a text of their own get it; the loop below shows that other codes get a generic
  // text ending in the decimal code.
  e.GetCryptoErrorString(-39, buf);
  EXPECT_EQ(std::u16string(buf),
            u"Задано недопустимое (зарезервированное) имя каталога секретных ключей для ETOKEN. "
            u"Недопустимо использование имен 0000,3F00,3FFF,FFFF,A001,B001,C001,D001");
  e.GetCryptoErrorString(7, buf);
  EXPECT_EQ(std::u16string(buf), u"Цифровая подпись не подтверждена");
  for (int32_t code : {45, -43, -48, 91, 64}) {
    e.GetCryptoErrorString(code, buf);
    const std::string digits = std::to_string(code);
    EXPECT_EQ(std::u16string(buf),
              u"Crypto Com 32x toolkit library unknown or reserved error code: " +
                  std::u16string(digits.begin(), digits.end()));
  }
  EXPECT_EQ(e.GetMaxUIDLength(), 255);
  EXPECT_EQ(e.GetMaxSignatureLength(), 337);
  // 341 is 4 more than the maximum signature length of 337.
  EXPECT_EQ(e.GetMaxSignAddition(), 341);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 3562);
  EXPECT_EQ(e.GetMaxReportSize(), 2048);
  EXPECT_EQ(e.GetRemoteGenType(), 0);
  EXPECT_EQ(e.SaveSignedDataToFile(nullptr, 0, nullptr, 0, u"x"), CX_CCOM_NOT_SUPPORTED);
}

TEST(CcomEngineClass, FlagExportsAndBufferSizes) {
  TCryptoCom3xEngine e;
  // Types 8 and 13 answer with a four-byte flag. A null buffer only asks for the size. A size that
  // is too small is refused with BAD_ARGUMENT and corrected to 4, so the retry succeeds.
  for (int32_t type : {8, 13}) {
    int32_t size = 0;
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, nullptr, size), 0);
    EXPECT_EQ(size, 4);
    int32_t value = 0;
    size = 2;
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, &value, size), CX_CCOM_BAD_ARGUMENT);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, &value, size), 0);
    EXPECT_EQ(value, 1);
  }
  int32_t size = 0;
  EXPECT_EQ(e.ExportObject(11, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 1177);
  uint8_t small[100];
  size = 100;
  // Type 11 is refused with BUFFER_TOO_SMALL rather than BAD_ARGUMENT, and size is still set to
  // the 1177 that is needed.
  EXPECT_EQ(e.ExportObject(11, nullptr, 0, 0, small, size), CX_CCOM_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1177);
}

TEST(CcomPublicKeyBuffer, ParsesTheLayoutAndRebuildsItByteForByte) {
  const auto buf = BuildPKeyBuffer("Petrov", "CN=Petrov\r\nC=RU");
  TCCom3x_CashNode n;
  // The parsed node keeps its key and signature, so writing it back must reproduce the input
  // exactly.
  ASSERT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(buf.data(), int64_t(buf.size()), n), 0);
  EXPECT_EQ(n.UID, "Petrov");
  EXPECT_EQ(n.Subject, "CN=Petrov\r\nC=RU");
  EXPECT_EQ(n.GostType, 1);
  EXPECT_EQ(n.PKeysSize, 65);
  EXPECT_EQ(n.SignSize, 64);
  EXPECT_FALSE(n.PKeyState);
  std::vector<uint8_t> out(1177);
  int32_t size = 1177;
  ASSERT_EQ(TCCom3x_DLL::GetPKeyBufferByNode(n, out.data(), size), 0);
  out.resize(size_t(size));
  EXPECT_EQ(out, buf);
  size = 1177;
  ASSERT_EQ(TCCom3x_DLL::GetPKeyBodyByNode(n, out.data(), size), 0);
  // The body stops before the signature-length field, so it is 4 + 64 = 68 bytes shorter than the
  // whole buffer.
  EXPECT_EQ(size_t(size), buf.size() - 68);  // up to the signature length field
  // A capacity one byte short of the whole buffer is refused, although the body itself would fit.
  size = int32_t(buf.size()) - 1;
  EXPECT_EQ(TCCom3x_DLL::GetPKeyBodyByNode(n, out.data(), size), CX_CCOM_BUFFER_TOO_SMALL);
  EXPECT_EQ(TCCom3x_DLL::GetPKeyBodyByNode(n, nullptr, size), CX_CCOM_EXCEPTION);
}

TEST(CcomPublicKeyBuffer, LimitsAndDamage) {
  const auto biggest = BuildPKeyBuffer(std::string(254, 'U'), std::string(768, 'S'));
  // H = 254 + 768 + 6 = 1028, and 1028+65+64+20 = 1177, the size ExportObject type 11 reports.
  EXPECT_EQ(biggest.size(), 1177u);
  TCCom3x_CashNode n;
  EXPECT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(biggest.data(), 1177, n), 0);
  const auto longUid = BuildPKeyBuffer(std::string(255, 'U'), "");
  // A 255-character UID is refused with -9, while 254 characters were accepted above.
  EXPECT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(longUid.data(), int64_t(longUid.size()), n), -9);

  const auto empty = BuildPKeyBuffer("Solo", "");
  ASSERT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(empty.data(), int64_t(empty.size()), n), 0);
  EXPECT_EQ(n.Subject, "");
  EXPECT_EQ(empty[4], 4 + 6);  // H = length(UID) + 6

  auto good = BuildPKeyBuffer("Sidorov", "CN=S");
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damaged;
  auto wrongTotal = good;
  // Flipping the lowest bit makes the first field disagree with the real size.
  wrongTotal[0] ^= 1;
  damaged.push_back({"first Int32 differs from the size", wrongTotal});
  auto trailing = good;
  trailing.push_back(0);
  // The total is raised to match the extra byte, so only the trailing byte itself makes the buffer
  // invalid.
  trailing[0] += 1;
  damaged.push_back({"bytes after the signature", trailing});
  auto noCrLf = good;
  // Offset 8 is the header's first byte, the CR of the leading CR LF.
  noCrLf[8] = 'X';
  damaged.push_back({"header without CR LF", noCrLf});
  auto hugeH = good;
  // H becomes 0x7FFFFFFF, far past the end of the buffer.
  hugeH[4] = 0xFF;
  hugeH[5] = 0xFF;
  hugeH[6] = 0xFF;
  hugeH[7] = 0x7F;
  damaged.push_back({"header length past the end", hugeH});
  // The shown cases accept a key of 65 bytes and a signature of 64 bytes, and refuse 66 and 65.
  damaged.push_back({"key of 66 bytes", BuildPKeyBuffer("K", "", 66)});
  damaged.push_back({"signature of 65 bytes", BuildPKeyBuffer("K", "", 65, 65)});
  for (const Damage& d : damaged)
    EXPECT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(d.bytes.data(), int64_t(d.bytes.size()), n), -9)
        << d.what;
  EXPECT_EQ(TCCom3x_DLL::InitCashNodeByBuffer(nullptr, 0, n), -9);
}

TEST(CcomSignature, HeaderParsing) {
  struct Case {
    std::string head, version, marker, uid;
  } cases[] = {{"Ivanov", "", "", "Ivanov"},
               {std::string("VER1\x01\x01Ivanov"), "VER1", "", "Ivanov"},
               {std::string("VER1\x01mark\x01Ivanov"), "VER1", "mark", "Ivanov"},
               {std::string("VER1\x01"), "VER1", "", ""},
               {std::string("VER2\x01\x01Ivanov"), "", "", std::string("VER2\x01\x01Ivanov")},
               {std::string("VER1\x01\x01VER1\x01x"), "VER1", "", std::string("VER1\x01x")}};
  // A head is taken as version, marker and UID only when it starts with "VER1\x01". Otherwise the
  // whole head is the UID. Only the first prefix is split off, so a nested "VER1\x01x" stays in
  // the UID.
  for (const Case& c : cases) {
    std::string v, m, u;
    TCCom3x_DLL::ParseSignHead(c.head, v, m, u);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(m, c.marker);
    EXPECT_EQ(u, c.uid);
  }
}

TEST(CcomSignature, PureSignatureAndMalformedSignatures) {
  TCryptoCom3xEngine e;
  std::vector<uint8_t> sig = {'U', 'I', 'D', 0};
  for (int i = 0; i < 64; ++i) sig.push_back(uint8_t(i));
  int32_t len = 0;
  // Mode 1 answers with the 64 signature bytes after the zero-terminated "UID" header. Mode 0
  // answers with 128 hexadecimal characters, two per byte.
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 1, nullptr, len), 0);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 0, nullptr, len), 0);
  EXPECT_EQ(len, 128);
  std::string hex(128, '\0');
  ASSERT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 0, hex.data(), len), 0);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  uint8_t raw[64];
  len = 63;
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()), 1, raw, len), CX_CCOM_BAD_ARGUMENT);
  // One byte more than the header and 64 signature bytes is refused as a bad format.
  EXPECT_EQ(e.GetPureSign(sig.data(), uint32_t(sig.size()) + 1, 1, nullptr, len), CX_CCOM_BAD_SIGNATURE_FORMAT);
  // Starting at the zero gives an empty header, which is refused even though 64 bytes follow.
  EXPECT_EQ(e.GetPureSign(sig.data() + 3, 65, 1, nullptr, len), CX_CCOM_BAD_SIGNATURE_FORMAT);  // empty header
  EXPECT_EQ(e.GetPureSign(nullptr, 68, 1, nullptr, len), CX_CCOM_BAD_ARGUMENT);

  // The attached signature's trailer is checked before anything is verified.
  for (uint32_t trailer : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 20u}) {
    // The last four bytes are the trailer, read in host order. Zero, all ones, the largest
    // positive value, and 20 (exactly the bytes before the trailer) are each refused, and size is
    // left at 24.
    std::vector<uint8_t> buf(24, 'x');
    memcpy(buf.data() + 20, &trailer, 4);
    int32_t size = 24;
    EXPECT_EQ(e.RemoveSignature(buf.data(), size, nullptr), CX_CCOM_BAD_SIGNATURE_FORMAT) << trailer;
    EXPECT_EQ(size, 24);
  }
  // A buffer holding only the trailer is a format error, while a size of 0 is refused as a bad
  // argument.
  int32_t size = 4;
  uint8_t four[4] = {};
  EXPECT_EQ(e.RemoveSignature(four, size, nullptr), CX_CCOM_BAD_SIGNATURE_FORMAT);
  size = 0;
  EXPECT_EQ(e.RemoveSignature(four, size, nullptr), CX_CCOM_BAD_ARGUMENT);
}

TEST(CcomSignature, ArgumentChecksBeforeAnyKeyIsRead) {
  TCryptoCom3xEngine e;
  int32_t size = 0;
  uint8_t data[1] = {};
  EXPECT_EQ(e.SignData(data, 1, nullptr, size, nullptr), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.SignData(data, -1, data, size, nullptr), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.VerifyData(data, 1, data, 1, nullptr), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.GetCurrentUID(nullptr), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.IncludePublicKey(u""), CX_CCOM_BAD_ARGUMENT);
  // An empty path is a bad argument, while a path that cannot be read is reported as a bad
  // public-key file.
  EXPECT_EQ(e.IncludePublicKey(u"/nonexistent/key.pub"), CX_CCOM_PUBLIC_KEY_FILE_BAD);
  EXPECT_EQ(e.RemoveCertificate(nullptr), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.UpdateCertificateCash(u""), CX_CCOM_BAD_ARGUMENT);
  EXPECT_EQ(e.GetReport(u"x", nullptr), CX_CCOM_BAD_ARGUMENT);
  char16_t uid[255];
  // The sign UID comes back unchanged as the encode UID.
  EXPECT_EQ(e.GetEncodeUIDBySignUID(u"Some UID", uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Some UID");
  EXPECT_EQ(e.GetEncodeUIDBySignUID(nullptr, uid), CX_CCOM_BAD_ARGUMENT);
}
