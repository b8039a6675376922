// The token engine as the host sees it: through the dispatcher
// ("ZAZ Token GOST" loads cx_token2x.so), and the engine class for the
// answers that need no token library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce_altok.h"
#include "cx_datatypes.h"
#include "cx_results_token.h"
#include "../../support/hub_binding.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"
#include "token_der.h"
#include "tok_certinfo.h"
#include "../../support/temp_folder.h"

namespace {

#define TOKEN_HUB_ENTRIES(X)                                                              \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(CheckEngineCompatibles) X(GetCryptoParamNumber) \
  X(GetCryptoParamName) X(SetCryptoParamValue) X(GetParamInfo) X(ExportObject)            \
  X(GetCryptoErrorString) X(GetMaxErrorStringLength)
CX_TEST_HUB(TOKEN_HUB_ENTRIES)

std::u16string ErrorText(CxhubEngine* e, int32_t code) {
  // The buffer holds the engine's maximum text length plus one zeroed slot, so the string stays
  // terminated even when the engine fills the whole maximum; the return copies up to the first
  // zero.
  std::vector<char16_t> buf(size_t(Hub().GetMaxErrorStringLength(e)) + 1, 0);
  Hub().GetCryptoErrorString(e, code, buf.data());
  return buf.data();
}

bool Contains(const std::u16string& text, const std::u16string& part) {
  return text.find(part) != std::u16string::npos;
}

// Each test gets a fresh engine loaded by name through the dispatcher; TearDown releases it and
// drops CX_LIBRARY_ALIASES so a redirected library name cannot leak into the next test.
class TokenHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    E = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    if (E) Hub().DoneCryptoEngine(E);
    unsetenv("CX_LIBRARY_ALIASES");
  }
  // Parameters are numbered from 1 to the engine's count, so this walks them by name and sets the
  // first match; a name that is not found fails the test. Names are read into a 256-character
  // buffer.
  void SetParam(const char16_t* name, const std::u16string& value) {
    const int32_t n = Hub().GetCryptoParamNumber(E);
    for (int32_t i = 1; i <= n; ++i) {
      char16_t buf[256] = {};
      Hub().GetCryptoParamName(E, i, buf);
      if (std::u16string(buf) == name) {
        ASSERT_EQ(Hub().SetCryptoParamValue(E, i, value.c_str()), 0);
        return;
      }
    }
    FAIL() << "no parameter";
  }
  CxhubEngine* E = nullptr;
};

TEST_F(TokenHub, ParametersAndTheirDescriptions) {
  // With 30 parameters numbered from 1, both 31 and 0 fall outside the range and get
  // CX_TOKEN_NO_SUCH_PARAM.
  EXPECT_EQ(Hub().GetCryptoParamNumber(E), 30);
  int32_t type = 0, len = 0;
  EXPECT_EQ(Hub().GetParamInfo(E, 31, &type, nullptr, &len), CX_TOKEN_NO_SUCH_PARAM);
  EXPECT_EQ(Hub().GetParamInfo(E, 0, &type, nullptr, &len), CX_TOKEN_NO_SUCH_PARAM);
  // "Device name": its list is 39 characters, so it needs 40 with the zero.
  char16_t small[10] = {};
  // A 10-character output is too short for the 40 needed, so the call refuses it, reports 40 in
  // len and leaves only a zero in the first slot.
  len = 10;
  EXPECT_EQ(Hub().GetParamInfo(E, 24, &type, small, &len), CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(small[0], 0);
  // Filling with '#' means the comparison below also proves the engine wrote the terminating zero
  // within the 40 slots.
  std::vector<char16_t> room(40, u'#');
  EXPECT_EQ(Hub().GetParamInfo(E, 24, &type, room.data(), &len), 0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(std::u16string(room.data()), u"eToken GOST / JaCarta GOST\r\nRuToken ECP");
  EXPECT_EQ(Hub().GetParamInfo(E, 6, &type, nullptr, &len), 0);
  EXPECT_EQ(type, 1);
  // The 13 characters of the range text plus the terminating zero give 14.
  EXPECT_EQ(len, 14);  // "0..2147483640"

  // Compatibility with M-Pro v2.x is checked in both argument orders, and both give 1.
  EXPECT_EQ(Hub().CheckEngineCompatibles(u"ZAZ Token GOST", u"M-Pro v2.x"), 1);
  EXPECT_EQ(Hub().CheckEngineCompatibles(u"M-Pro v2.x", u"ZAZ Token GOST"), 1);
}

TEST_F(TokenHub, MissingLibraryAndLibraryWithoutVendorNames) {
  // The default device uses jcPKCS11y.dll (see the error text below), and this alias points it at
  // a file that does not exist.
  setenv("CX_LIBRARY_ALIASES", "jcPKCS11y.dll=/nonexistent/libnone.so", 1);
  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);  // the size query needs no library
  // 1024 UTF-16 units are 2048 bytes, so size counts bytes and matches the buffer.
  std::vector<char16_t> out(1024);
  size = 2048;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, out.data(), &size),
            CX_TOKEN_LIBRARY_NOT_LOADED);
  EXPECT_EQ(ErrorText(E, CX_TOKEN_LIBRARY_NOT_LOADED),
            u"Невозможно загрузить библиотеку ПБЗИ jcPKCS11y.dll.");

  if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  softhsm::TTokenStore store(std::vector<std::pair<std::string, std::string>>{{"tokenA", "1111"}});
  setenv("CX_LIBRARY_ALIASES", (std::string("jcPKCS11-2.dll=") + softhsm::kModule).c_str(), 1);
  // Switching the device makes the engine load jcPKCS11-2.dll, here aliased to SoftHSM2, which
  // loads but lacks the vendor entry points, hence CX_TOKEN_LIBRARY_INCOMPLETE.
  SetParam(u"Device name", u"JaCarta-2 GOST");
  size = 2048;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, out.data(), &size),
            CX_TOKEN_LIBRARY_INCOMPLETE);
  const std::u16string text = ErrorText(E, CX_TOKEN_LIBRARY_INCOMPLETE);
  EXPECT_TRUE(Contains(text, u"Библиотека jcPKCS11-2.dll не содержит")) << plat::Utf16ToUtf8(text);
}

TEST_F(TokenHub, FixedAnswersAndShortOutputs) {
  // 4-byte flags and the device list: -5 for a short output.
  for (int32_t type : {CX_EXPORT_RG_WO_DIR_SUPPORT, CX_EXPORT_CACHE_OPEN_KEY_SUPPORT}) {
    // The first call with size 3 is refused and raises size to 4; the second call reuses that 4
    // and succeeds with the flag value 1.
    int32_t v = 0, size = 3;
    EXPECT_EQ(Hub().ExportObject(E, type, nullptr, 0, 0, &v, &size), CX_TOKEN_BAD_ARGUMENT);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(Hub().ExportObject(E, type, nullptr, 0, 0, &v, &size), 0);
    EXPECT_EQ(v, 1);
  }
  // "0;1" plus its zero is four UTF-16 units, which is 8 bytes: 7 is refused and the output stays
  // untouched ('#'), while 8 succeeds.
  char16_t list[4] = {u'#', u'#', u'#', u'#'};
  int32_t size = 7;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_CHECK_DEVICE_LIST, nullptr, 0, 0, list, &size),
            CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(list[0], u'#');
  size = 8;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_CHECK_DEVICE_LIST, nullptr, 0, 0, list, &size), 0);
  EXPECT_EQ(std::u16string(list), u"0;1");

  // The device names: a UTF-16 zero is two bytes, and both fit the need.
  const std::u16string names = u"eToken GOST / JaCarta GOST\r\nRuToken ECP";
  size = 0;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_NAME_LIST, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 512);
  std::vector<char16_t> buf(names.size() + 2, u'#');
  // One byte less than the text plus a two-byte zero, e.g. 39 units give 79 against the 80 needed.
  size = int32_t(names.size() * 2 + 1);
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_NAME_LIST, nullptr, 0, 0, buf.data(), &size),
            CX_TOKEN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, int32_t(names.size() * 2 + 2));
  // A refused call writes nothing, not even the text without its zero.
  EXPECT_EQ(buf[names.size()], u'#');
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_NAME_LIST, nullptr, 0, 0, buf.data(), &size), 0);
  // On success size counts the text's bytes without the terminator.
  EXPECT_EQ(size, int32_t(names.size() * 2));
  EXPECT_EQ(std::u16string(buf.data()), names);

  // Key-generation parameters of a certificate: the nil query gives 2048
  // and -5; no input is -5.
  size = 0;
  uint8_t cert[4] = {0x30, 0x02, 0x05, 0x00};
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_GEN_PARAMS, cert, 4, 0, nullptr, &size),
            CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(size, 2048);
  // Output room without any certificate input is refused the same way.
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_GEN_PARAMS, nullptr, 0, 0, buf.data(), &size),
            CX_TOKEN_BAD_ARGUMENT);

  // Transfer content: a short output gets the size and -13.
  char transfer[] = "-----BEGIN CERTIFICATE REQUEST-----";
  char out[8];
  size = 8;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TRANSFER_CONTENT, transfer, 0, 0, out, &size),
            CX_TOKEN_BUFFER_TOO_SMALL);
  // The input length is passed as 0 and the reported size equals strlen of the 35-character text,
  // so the engine measures the transfer up to its zero and reports the size without a terminator.
  EXPECT_EQ(size, int32_t(std::strlen(transfer)));

  // Mechanism information: the nil query needs no token.
  size = 0;
  // A mechanism value goes in the fourth argument; the nil query answers 12 without opening any
  // token.
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_TOKEN_MECHANISM_INFO, nullptr, 0, 0x1200, nullptr, &size),
            0);
  EXPECT_EQ(size, 12);
  // The checked UID needs 512 bytes; less is -5 before any token work.
  size = 100;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_CHECKED_UID, nullptr, 0, 0, buf.data(), &size),
            CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(size, 512);
}

// The engine class is built directly, without the dispatcher and without any token library loaded.
TEST(TokenEngineClass, AnswersWithoutATokenLibrary) {
  token::TARDTokenEngine e;
  bool compatible = true;
  // The engine reports it is not compatible with its own name and is compatible with the CryptoAPI
  // engine name.
  EXPECT_EQ(e.CheckSignAlgCompatible(u"ZAZ Token GOST", u"", compatible), 0);
  EXPECT_FALSE(compatible);
  EXPECT_EQ(e.CheckSignAlgCompatible(u"Ms Crypto API 2.0", u"", compatible), 0);
  EXPECT_TRUE(compatible);
  EXPECT_EQ(e.GetMaxEncodeAddition(), -4);
  EXPECT_EQ(e.GetMaxSignAddition(), 6148);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 10240);

  // Texts: the table, PKCS#11 names, other codes, and a cut at 254.
  std::vector<char16_t> buf(256, u'#');
  e.GetCryptoErrorString(160, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), u"Функции передан неверный ПИН-код.");
  e.GetCryptoErrorString(33, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), u"CKR_DATA_LEN_RANGE");
  e.GetCryptoErrorString(1000, buf.data());
  // rfind at position 0 checks that the text starts with this prefix; the rest may vary.
  EXPECT_EQ(std::u16string(buf.data()).rfind(u"Crypto toolkit library error code: 1000. ", 0), 0u);
  // Negative engine codes have their own table text.
  e.GetCryptoErrorString(-29, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), u"Устройство не обнаружено.");

  // The criteria of two parameter sets that only concatenate alike differ.
  token::TUserParam a, b;
  a.SerialNo = "12";
  a.PubKey = u"3/self.cer";
  b.SerialNo = "123";
  b.PubKey = u"/self.cer";
  // Both sets concatenate to "123/self.cer", so Criteria must keep the serial and the path apart
  // to tell them apart.
  EXPECT_NE(token::TARDTokenEngine::Criteria(a), token::TARDTokenEngine::Criteria(b));
  // Paths that differ in letter case, or in characters no 8-bit code page
  // holds, are other files: other contexts.
  b = a;
  b.PubKey = u"3/Self.cer";
  EXPECT_NE(token::TARDTokenEngine::Criteria(a), token::TARDTokenEngine::Criteria(b));
  a.AbonentDir = u"/ab/\u4E00/";
  b = a;
  b.AbonentDir = u"/ab/\u4E8C/";
  EXPECT_NE(token::TARDTokenEngine::Criteria(a), token::TARDTokenEngine::Criteria(b));

  // Request subject from the key-generation parameters, country cut to two.
  e.SetCryptoParamValue(token::kParamKeyGenCommonName, u"  Иван  ");
  e.SetCryptoParamValue(token::kParamKeyGenCountry, u"RUS");
  e.SetCryptoParamValue(token::kParamKeyGenAlgorithm, u"x");
  const token::TKeyGenParam kg = e.FillKeyGenParam();
  EXPECT_EQ(kg.Subject[0], "Иван");
  EXPECT_EQ(kg.Subject[6], "RU");
  EXPECT_EQ(kg.KeyAlg, 0);
  EXPECT_EQ(kg.DeviceScanDepth, 32);
  EXPECT_EQ(kg.DeviceName, u"eToken GOST / JaCarta GOST");
}

// Certificate data comes from the certificate information reader over the
// CryptoAPI stand-in; openssl makes the certificates and requests.
class TokenCertificates : public ::testing::Test {
  // The temporary folder is a member, so it exists before SetUp reads its path; CX_CAPI_HOME
  // points the certificate reader at its capi subfolder.
  cxtest::TTempFolder FTemp{"cx-token-certs-"};
 protected:
  void SetUp() override {
    Dir = FTemp.Path();
    std::filesystem::create_directories(Dir + "/capi");
    setenv("CX_CAPI_HOME", (Dir + "/capi").c_str(), 1);
  }
  // A GOST key, a request for it and a self-signed certificate (DER).
  void Make(const std::string& aName, const std::string& aSubject, const std::string& aSerial) {
    const std::string b = Dir + "/" + aName;
    softhsm::Run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + b +
                 ".key");
    softhsm::Run("openssl req -engine gost -utf8 -new -key " + b + ".key -subj '" + aSubject + "' -out " + b +
                 ".req");
    softhsm::Run("openssl req -engine gost -x509 -key " + b + ".key -in " + b + ".req -set_serial " +
                 aSerial + " -days 2 -outform DER -out " + b + ".cer");
  }
  std::vector<uint8_t> Bytes(const std::string& aFile) {
    std::ifstream f(Dir + "/" + aFile, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  std::string Dir;
};

TEST_F(TokenCertificates, DataKeyGenParamsTransfersAndKeyMatch) {
  // Serial 0x8001 has its top bit set, so DER keeps a leading 00 byte, which the UID below shows
  // as "008001"; the second pair holds a different key for the mismatch check.
  Make("a", "/CN=Анна Смирнова/O=Cx Test/C=RU", "0x8001");
  Make("b", "/CN=Other", "0x05");
  const std::vector<uint8_t> cert = Bytes("a.cer");
  ASSERT_FALSE(cert.empty());

  token::TCertInfo info;
  ASSERT_EQ(token::IntelGetCertInfo(cert, info), 0);
  EXPECT_EQ(info.UID, "008001");  // the serial's bytes as held, sign byte included
  // A 256-bit GOST public key is two 32-byte coordinates, 64 bytes in all.
  EXPECT_EQ(info.PubData.size(), 64u);
  std::vector<uint8_t> serial, subject;
  ASSERT_TRUE(tokentest::SerialAndSubject(cert, serial, subject));
  EXPECT_EQ(info.SerialDer, serial);  // 02 03 00 80 01: the sign byte kept
  EXPECT_EQ(info.SubjectDer, subject);
  EXPECT_EQ(info.SubjectValue("CN"), "Анна Смирнова");

  token::TARDTokenEngine e;
  int32_t size = 0;
  std::vector<char> text(2048, '#');
  // Size 10 is too short: the call refuses and reports the text length plus one for the zero; the
  // retry below reuses that size.
  size = 10;
  EXPECT_EQ(e.ExportKeyGenParams(39, const_cast<uint8_t*>(cert.data()), int32_t(cert.size()), 0,
                                 text.data(), size),
            CX_TOKEN_BAD_ARGUMENT);
  const std::string expected =
      "Key gen - Common name=Анна Смирнова\r\nKey gen - Country/Region=RU\r\n"
      "Key gen - Company=Cx Test\r\n";
  EXPECT_EQ(size, int32_t(expected.size() + 1));
  EXPECT_EQ(e.ExportKeyGenParams(39, const_cast<uint8_t*>(cert.data()), int32_t(cert.size()), 0,
                                 text.data(), size),
            0);
  // After success size counts the text without its zero.
  EXPECT_EQ(size, int32_t(expected.size()));
  EXPECT_EQ(std::string(text.data()), expected);

  // The certificate file as a PEM transfer, and its UID back from it.
  std::vector<char> transfer(size_t(e.GetMaxPublicKeyTransferSize()), 0);
  const std::u16string file = plat::Utf8ToUtf16(Dir + "/a.cer");
  ASSERT_EQ(e.GetPublicKeyTransferByFile(transfer.data(), file.c_str()), 0);
  const std::string pem = transfer.data();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  std::ofstream(Dir + "/a.pem", std::ios::binary) << pem;
  // openssl prints the serial without the sign byte, so "8001" shows that the PEM holds the same
  // certificate.
  EXPECT_NE(softhsm::Run("openssl x509 -engine gost -in " + Dir + "/a.pem -noout -serial")
                .find("serial=8001"),
            std::string::npos);
  char16_t uid[256] = {};
  EXPECT_EQ(e.GetUIDByPublicKeyTransfer(transfer.data(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"008001");
  const std::u16string missing = plat::Utf8ToUtf16(Dir + "/none.cer");
  EXPECT_EQ(e.GetPublicKeyTransferByFile(transfer.data(), missing.c_str()),
            CX_TOKEN_CERT_FILE_UNREADABLE);

  // A certificate and a request match when they hold the same key.
  const std::vector<uint8_t> reqA = Bytes("a.req"), reqB = Bytes("b.req");
  std::string certText = pem, reqAText(reqA.begin(), reqA.end()), reqBText(reqB.begin(), reqB.end());
  // Starting at 5 shows that each call writes the result: -1 for the request of the same key, 0
  // for the other key.
  CxBool32 match = 5;
  EXPECT_EQ(e.CertAndRequestTransferMatch(certText.data(), reqAText.data(), match), 0);
  EXPECT_EQ(match, -1);
  EXPECT_EQ(e.CertAndRequestTransferMatch(certText.data(), reqBText.data(), match), 0);
  EXPECT_EQ(match, 0);
}

}  // namespace
