// The OpenSSL engine library as a host uses it: through the dispatcher
// cxhub2x.so (engine type "OpenSSL"), loaded at run time from the folder
// where the libraries were built.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "cx_results.h"
#include "cxhub2x.h"
#include "../../support/caller_buffer_check.h"
#include "../../support/child_answer.h"
#include "../../support/crl_der.h"
#include "../../support/crl_kinds.h"
#include "../../support/crl_pair.h"
#include "../../support/crl_scope_kinds.h"
#include "../../support/file_nodes.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "../../support/pem_headers.h"
#include "../../support/sanitized_host.h"
#include "ssl_crl_ways.h"
#include "ssl_test_util.h"
#include "../../support/temp_folder.h"

namespace {

using ssltest::CertPath;
using ssltest::U16;
using ssltest::U8;

#define CX_HUB_ENTRIES(X)                                                                    \
  X(GetCryptoEngineStatus)                                                                   \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
      X(GetCryptoParamValue) X(SetCryptoParamValue) X(GetParamInfo) X(GetMaxSignatureLength) \
          X(GetMaxUIDLength) X(GetMaxSignAddition) X(GetMaxReportSize)                       \
              X(GetMaxPublicKeyTransferSize) X(GetMaxEncodeAddition) X(GetMaxAdditionEx)     \
                  X(HashData) X(GetPublicKeyPropertiesByFile) X(ExportObject)                \
                      X(GetCryptoErrorString) X(SaveSignedDataToFile) X(GetMaxErrorStringLength) \
                          X(SignData) X(VerifyData) X(EncodeData) X(DecodeData)                  \
                              X(UpdateCertificateCash) X(IncludeCRL) X(GetPureSign) X(RemoveSign) \
                                  X(Import)

CX_TEST_HUB(CX_HUB_ENTRIES)

class OpenSSLThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
#define CX_HUB_CHECK(name) ASSERT_NE(Hub().name, nullptr) << #name;
    CX_HUB_ENTRIES(CX_HUB_CHECK)
#undef CX_HUB_CHECK
    E = Hub().InitCryptoEngine(u"OpenSSL");
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    if (E) Hub().DoneCryptoEngine(E);
  }
  std::u16string Text(int32_t code) {
    std::vector<char16_t> buf(size_t(Hub().GetMaxErrorStringLength(E)) + 1, u'#');
    Hub().GetCryptoErrorString(E, code, buf.data());
    return buf.data();
  }
  // HashData into a large buffer; the output as bytes.
  int32_t Hash(const std::string& data, int32_t outType, std::string& out) {
    char buf[256];
    int32_t size = sizeof buf;
    const int32_t r = Hub().HashData(E, data.data(), uint32_t(data.size()), outType, buf, &size);
    out.assign(buf, r == 0 ? size_t(size) : 0);
    return r;
  }
  std::u16string ReportOfFile(const std::string& file, int32_t& code) {
    std::vector<char16_t> report(size_t(Hub().GetMaxReportSize(E)), u'#');
    code = Hub().GetPublicKeyPropertiesByFile(E, U16(file).c_str(), report.data());
    return report.data();
  }
  CxhubEngine* E = nullptr;
};

TEST_F(OpenSSLThroughDispatcher, StatusAndTheTwentyTwoParameters) {
  EXPECT_EQ(Hub().GetCryptoEngineStatus(u"OpenSSL"), 1);
  ASSERT_EQ(Hub().GetCryptoParamNumber(E), 22);
  struct {
    int32_t N;
    const char16_t* Name;
    const char16_t* Value;
  } const kExpected[] = {
      {1, u"User Secret key", u"A:\\KEYS\\"},
      {2, u"User Certificate", u"A:\\self.cer"},
      {3, u"Abonents dir", u"A:\\ABONENTS"},
      {4, u"CA dir", u"A:\\CA"},
      {5, u"CRL dir", u"A:\\CRL"},
      {6, u"RND file", u"A:\\@rand"},
      {7, u"Hash Method", u"SHA"},
      {8, u"Encrypt Method", u"RC4"},
      {9, u"Encrypt for UID", u"User1"},
      {10, u"Key request time out", u"60"},
      {11, u"Last operation key time out", u"5"},
      {12, u"Key gen - Key Length", u"1024"},
      {13, u"Key gen - Common name", u"User1"},
      {14, u"Key gen - e-mail", u"user1@example.com"},
      {15, u"Key gen - Company", u"Valtor"},
      {16, u"Key gen - Department", u"Development"},
      {17, u"Key gen - City", u"Moscow"},
      {18, u"Key gen - State", u"Russia"},
      {19, u"Key gen - Country/Region", u"RU"},
      {20, u"Key gen - PKey filename", u"A:\\new.req"},
      {21, u"Key gen - SKey filename", u"A:\\KEYS\\"},
      {22, u"Sign mode", u"2"},
  };
  for (const auto& p : kExpected) {
    char16_t name[256] = {}, value[1024] = {};
    Hub().GetCryptoParamName(E, p.N, name);
    Hub().GetCryptoParamValue(E, p.N, value);
    EXPECT_EQ(std::u16string(name), p.Name) << p.N;
    EXPECT_EQ(std::u16string(value), p.Value) << p.N;
  }
}

TEST_F(OpenSSLThroughDispatcher, ParamInfoKindsTextsAndBufferSizes) {
  struct {
    int32_t N, Type;
    const char16_t* Info;
  } const kCases[] = {{19, 2, u"2"},
                      {22, 1, u"1..4"},
                      {8, 7, u"RC4\r\nRC2_ECB\r\nRC2_CBC\r\nRC5_ECB\r\nRC5_CBC"},
                      {1, 11, u"*.key"},
                      {20, 10, u"*.req"},
                      {9, 4, u"255"}};
  for (const auto& c : kCases) {
    int32_t type = -1, len = 0;
    ASSERT_EQ(Hub().GetParamInfo(E, c.N, &type, nullptr, &len), 0) << c.N;
    const std::u16string info = c.Info;
    EXPECT_EQ(len, int32_t(info.size()) + 1) << c.N;
    EXPECT_EQ(type, c.Type) << c.N;
    // One character short: the size needed and nothing written.
    std::vector<char16_t> buf(info.size() + 4, u'#');
    len = int32_t(info.size());
    EXPECT_EQ(Hub().GetParamInfo(E, c.N, &type, buf.data(), &len), CX_SSL_BAD_POINTER_OR_LENGTH)
        << c.N;
    EXPECT_EQ(len, int32_t(info.size()) + 1);
    EXPECT_EQ(buf[0], u'#');
    len = int32_t(info.size()) + 1;
    EXPECT_EQ(Hub().GetParamInfo(E, c.N, &type, buf.data(), &len), 0) << c.N;
    EXPECT_EQ(std::u16string(buf.data()), info);
    EXPECT_EQ(buf[info.size() + 1], u'#') << "written past the terminator";
  }
  for (int32_t n : {0, 23, -1}) {
    int32_t type = 77, len = 5;
    EXPECT_EQ(Hub().GetParamInfo(E, n, &type, nullptr, &len), CX_SSL_NO_SUCH_PARAM) << n;
    EXPECT_EQ(type, 77);
    EXPECT_EQ(len, 5);
  }
}

TEST_F(OpenSSLThroughDispatcher, Limits) {
  EXPECT_EQ(Hub().GetMaxSignatureLength(E), 3072);
  EXPECT_EQ(Hub().GetMaxUIDLength(E), 50);
  EXPECT_EQ(Hub().GetMaxSignAddition(E), 3076);
  EXPECT_EQ(Hub().GetMaxReportSize(E), 2048);
  EXPECT_EQ(Hub().GetMaxPublicKeyTransferSize(E), 14344);
  EXPECT_EQ(Hub().GetMaxEncodeAddition(E), 1103);
  EXPECT_EQ(Hub().GetMaxAdditionEx(E, u"a;b;c"), 3261);
  EXPECT_EQ(Hub().GetMaxAdditionEx(E, u""), 1103);
  EXPECT_EQ(Hub().GetMaxAdditionEx(E, nullptr), 1103);
}

// SHA-0 of the FIPS 180 vectors: the default sign mode 2 with "SHA".
TEST_F(OpenSSLThroughDispatcher, DefaultHashIsShaZero) {
  struct {
    std::string Data;
    const char* Hex;
  } const kVectors[] = {
      {"abc", "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8"},
      {std::string(1000000, 'a'), "3232AFFA48628A26653B5AAA44541FD90D690603"},
  };
  for (const auto& v : kVectors) {
    std::string hex, bytes, b64;
    ASSERT_EQ(Hash(v.Data, 2, hex), 0);
    EXPECT_EQ(hex, v.Hex);
    ASSERT_EQ(Hash(v.Data, 0, bytes), 0);
    EXPECT_EQ(ssltest::Hex(bytes.data(), bytes.size()), v.Hex);
    ASSERT_EQ(Hash(v.Data, 1, b64), 0);
    // Python's codec decodes our base64 back to the same bytes.
    const std::string back = ssltest::Run(
        "python3 -c 'import base64,sys; print(base64.b64decode(sys.argv[1]).hex().upper())' " +
        b64);
    EXPECT_EQ(back, std::string(v.Hex) + "\n");
  }
}

TEST_F(OpenSSLThroughDispatcher, Sha1AndMd5EqualOpensslDgst) {
  const std::string file = CertPath("user.cer");
  const std::string data = ssltest::ReadFile(file);
  ASSERT_FALSE(data.empty());
  std::string hex;
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 7, u"SHA1"), 0);
  ASSERT_EQ(Hash(data, 2, hex), 0);
  EXPECT_EQ(hex, ssltest::OpensslDigest("sha1", file));
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 7, u"md5"), 0);
  ASSERT_EQ(Hash(data, 2, hex), 0);
  EXPECT_EQ(hex, ssltest::OpensslDigest("md5", file));

  // MD5 into 10 bytes: -25, the size needed, nothing written.
  char small[12];
  std::memset(small, '#', sizeof small);
  int32_t size = 10;
  EXPECT_EQ(Hub().HashData(E, data.data(), uint32_t(data.size()), 0, small, &size),
            CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(small[0], '#');
  // A nil buffer asks for the size.
  size = 0;
  EXPECT_EQ(Hub().HashData(E, data.data(), uint32_t(data.size()), 2, nullptr, &size), 0);
  EXPECT_EQ(size, 32);
}

TEST_F(OpenSSLThroughDispatcher, SignModeOneHashesOnlySizeModulo256) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 1);
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 22, u"1"), 0);
  std::string h300, h44;
  ASSERT_EQ(Hash(data, 2, h300), 0);
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 22, u"2"), 0);
  ASSERT_EQ(Hash(data.substr(0, 44), 2, h44), 0);
  EXPECT_EQ(h300, h44);
  // SHA-1 has no number in the older numbering.
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 22, u"1"), 0);
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 7, u"SHA1"), 0);
  std::string out;
  EXPECT_EQ(Hash(data, 2, out), CX_SSL_BAD_HASH_ALG);
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 7, u"GOST"), 0);
  ASSERT_EQ(Hub().SetCryptoParamValue(E, 22, u"2"), 0);
  EXPECT_EQ(Hash(data, 2, out), CX_SSL_BAD_HASH_ALG);
}

TEST_F(OpenSSLThroughDispatcher, CertificateReportByFile) {
  int32_t code = 0;
  const std::u16string report = ReportOfFile(CertPath("user.cer"), code);
  ASSERT_EQ(code, 0) << U8(report);
  const std::string r = U8(report);
  EXPECT_EQ(r.find("UID=83\r\nSN=0083\r\nICN=CA\r\nIC=RU\r\nCN=User\r\nO=Bank\r\n"), 0u) << r;
  EXPECT_NE(r.find("NotBefore=05-03-20 07:08:09 (GMT)\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("NotAfter=31-12-49 23:59:59 (GMT)\r\n"), std::string::npos) << r;
  // Titles and serial numbers of the subject are left out.
  EXPECT_EQ(r.find("Boss"), std::string::npos);
  EXPECT_EQ(r.find("12345"), std::string::npos);
  // The key text holds the modulus that openssl prints.
  EXPECT_NE(r.find("PKey=\r\n"), std::string::npos);
  std::string modulus = ssltest::Run("openssl x509 -inform DER -in " + CertPath("user.cer") +
                                     " -noout -text | sed -n '/Modulus:/,/Exponent/p' | sed -n 2p");
  while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == ' ')) modulus.pop_back();
  modulus.erase(0, modulus.find_first_not_of(' '));
  ASSERT_FALSE(modulus.empty());
  EXPECT_NE(r.find(modulus), std::string::npos) << modulus;

  // The dates as `openssl x509 -dates` gives them, converted.
  const std::string dates =
      ssltest::Run("openssl x509 -inform DER -noout -dates -in " + CertPath("user2050.cer"));
  EXPECT_NE(dates.find("notAfter=Dec 31 23:59:59 2050 GMT"), std::string::npos);
  const std::string r2050 = U8(ReportOfFile(CertPath("user2050.cer"), code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(r2050.find("UID=0102\r\nSN=0102\r\n"), 0u) << r2050;
  EXPECT_NE(r2050.find("NotAfter=31-12-2050 23:59:59 (GMT)"), std::string::npos) << r2050;
  EXPECT_NE(r2050.find("NotBefore=01-01-20 00:00:00 (GMT)"), std::string::npos) << r2050;

  // PEM inside other text is read.
  const std::string wrapped = U8(ReportOfFile(CertPath("wrapped.txt"), code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(wrapped, r);
}

TEST_F(OpenSSLThroughDispatcher, RequestReportBadFilesAndNonRsaKeys) {
  int32_t code = 0;
  const std::string req = U8(ReportOfFile(CertPath("user.req"), code));
  ASSERT_EQ(code, 0) << req;
  EXPECT_EQ(req.find("CN=User\r\nO=Bank\r\nPKey=\r\n"), 0u) << req;
  EXPECT_EQ(req.find("UID="), std::string::npos);

  ReportOfFile(CertPath("big.cer"), code);
  EXPECT_EQ(code, CX_SSL_CERT_FILE_ERROR);
  ReportOfFile(CertPath("missing.cer"), code);
  EXPECT_EQ(code, CX_SSL_CERT_FILE_ERROR);
  ReportOfFile(CertPath("ca.cnf"), code);
  EXPECT_EQ(code, CX_SSL_BAD_CERT_FORMAT);
  ReportOfFile(CertPath("ec.cer"), code);
  EXPECT_EQ(code, CX_SSL_BAD_CERT_FORMAT);  // no RSA key (-70), then no request either
  char16_t report[8] = {};
  EXPECT_EQ(Hub().GetPublicKeyPropertiesByFile(E, u"", report), CX_SSL_CERT_FILE_ERROR);
}

TEST_F(OpenSSLThroughDispatcher, ExportObject14GivesTheReportInUtf16) {
  int32_t code = 0;
  const std::u16string expected = ReportOfFile(CertPath("user.cer"), code);
  ASSERT_EQ(code, 0);
  std::string der = ssltest::ReadFile(CertPath("user.cer"));
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_REPORT_BY_BUFFER, der.data(), int32_t(der.size()),
                               0, nullptr, &size),
            0);
  EXPECT_EQ(size, int32_t(expected.size() * 2));
  std::vector<char16_t> out(expected.size() + 2, u'#');
  int32_t small = size - 2;
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_REPORT_BY_BUFFER, der.data(), int32_t(der.size()),
                               0, out.data(), &small),
            CX_SSL_NO_MEMORY);
  EXPECT_EQ(small, size);
  EXPECT_EQ(out[0], u'#');
  ASSERT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_REPORT_BY_BUFFER, der.data(), int32_t(der.size()),
                               0, out.data(), &size),
            0);
  EXPECT_EQ(std::u16string(out.data(), expected.size()), expected);
  EXPECT_EQ(out[expected.size()], u'#');

  std::string req = ssltest::ReadFile(CertPath("user.req"));
  size = 0;
  ASSERT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_REPORT_BY_BUFFER, req.data(), int32_t(req.size()),
                               0, nullptr, &size),
            0);
  EXPECT_GT(size, 0);
  std::string junk = "not a certificate";
  EXPECT_EQ(Hub().ExportObject(E, CX_EXPORT_KEY_REPORT_BY_BUFFER, junk.data(), int32_t(junk.size()),
                               0, nullptr, &size),
            CX_SSL_BAD_CERT_FORMAT);
}

TEST_F(OpenSSLThroughDispatcher, ErrorTexts) {
  EXPECT_EQ(Text(-65), u"Невозможно загрузить библиотеку ПБЗИ libeay32.dll");
  EXPECT_EQ(Text(-58), u"Длина ключа должна быть кратна 8-ми, в диапозоне 512 - 2048");
  EXPECT_EQ(Text(-62), u"Отсутствует настроечный параметр с заданным номером.");
  EXPECT_EQ(Text(-210),
            u"Open SSL certificate verification error. The certificate has expired: that is the "
            u"notAfter date is before the current time.");
  EXPECT_EQ(Text(-14).rfind(u"Исключительная ситуация при выполнении библиотечной функции. ", 0),
            0u);
  // Verification errors past the table: the library's own description.
  EXPECT_EQ(Text(-279), u"Open SSL certificate verification error. invalid CA certificate");
  EXPECT_EQ(Text(-240),
            u"Open SSL certificate verification error. proxy certificates not allowed, please set "
            u"the appropriate flag");
  // A library code: the library's error string.
  const std::u16string lib = Text(0x0680007B);
  EXPECT_EQ(lib.rfind(u"OpenSSL internal error: error:0680007B:", 0), 0u) << U8(lib);
  EXPECT_EQ(Hub().SaveSignedDataToFile(E, "data", 4, "sign", 4, u"/tmp/cx_never_written"),
            CX_SSL_NOT_SUPPORTED);
}

// ---- Users' folders: the key file, the abonents --------------------------------

// The certificates of store_certs.sh copied into a fresh folder per test:
// ab/83.cer (the user's own), ab/0A1B.cer (a correspondent), ca/, crl/,
// keys/ for the key files; removed at the end.
class OpenSSLUserFolder : public OpenSSLThroughDispatcher {
  cxtest::TTempFolder FTemp{"cx_ssl_disp_"};
 protected:
  static const std::string& Store() {
    static const ssltest::TRemovedAtExit dir{
        ssltest::MadeCertDir("cx_ssl_disp_store", "store_certs.sh")};
    return dir.Dir;
  }
  void SetUp() override {
    OpenSSLThroughDispatcher::SetUp();
    ASSERT_FALSE(Store().empty());
    W = FTemp.Path();
    namespace fs = std::filesystem;
    for (const char* sub : {"/ab", "/ca", "/crl", "/keys"}) fs::create_directories(W + sub);
    fs::copy_file(Store() + "/ab/83.cer", W + "/ab/83.cer");
    fs::copy_file(Store() + "/0A1B.cer", W + "/ab/0A1B.cer");
    fs::copy(Store() + "/ca", W + "/ca");
    fs::copy(Store() + "/crl", W + "/crl");
    // The engine's key file: the base64 lines of the PKCS#1 key.
    fs::copy_file(Store() + "/key_pkcs1.b64", W + "/keys/Mine.key");
    ASSERT_FALSE(ssltest::ReadFile(W + "/keys/Mine.key").empty());
  }
  void TearDown() override {
    for (CxhubEngine* e : Others) Hub().DoneCryptoEngine(e);
    OpenSSLThroughDispatcher::TearDown();
  }
  // An engine object over the folder; "User Secret key" is aKey.
  CxhubEngine* User(const std::string& aKey) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"OpenSSL");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    Others.push_back(e);
    Configure(e, aKey);
    return e;
  }
  void Configure(CxhubEngine* e, const std::string& aKey) {
    const std::pair<int32_t, std::string> kParams[] = {
        {1, aKey}, {2, W + "/ab/83.cer"}, {3, W + "/ab"}, {4, W + "/ca"}, {5, W + "/crl"}};
    for (const auto& [n, v] : kParams)
      EXPECT_EQ(Hub().SetCryptoParamValue(e, n, U16(v).c_str()), 0) << n;
    // The key file is read again by every operation that needs the key.
    EXPECT_EQ(Hub().SetCryptoParamValue(e, 11, u"0"), 0);
  }
  int32_t Sign(CxhubEngine* e, const std::string& aData, std::string& aSig) {
    std::vector<char> sig(size_t(Hub().GetMaxSignatureLength(e)), 0);
    int32_t size = 0;
    const int32_t r = Hub().SignData(e, const_cast<char*>(aData.data()), int32_t(aData.size()),
                                     sig.data(), &size, u"");
    aSig.assign(sig.data(), r == 0 ? size_t(size) : 0);
    return r;
  }
  int32_t Verify(CxhubEngine* e, const std::string& aData, const std::string& aSig,
                 std::u16string& aUID) {
    char16_t uid[64] = {};
    const int32_t r = Hub().VerifyData(e, const_cast<char*>(aData.data()), int32_t(aData.size()),
                                       const_cast<char*>(aSig.data()), int32_t(aSig.size()), uid);
    aUID = uid;
    return r;
  }
  // An envelope of aData for aTo; empty on failure (the code in aCode).
  std::string Encode(CxhubEngine* e, const std::string& aData, const char16_t* aTo,
                     int32_t& aCode) {
    std::vector<char> buf(aData.size() + size_t(Hub().GetMaxAdditionEx(e, aTo)) + 16, 0);
    std::memcpy(buf.data(), aData.data(), aData.size());
    int32_t size = int32_t(aData.size());
    aCode = Hub().EncodeData(e, buf.data(), &size, aTo);
    return aCode == 0 ? std::string(buf.data(), size_t(size)) : std::string();
  }
  int32_t Decode(CxhubEngine* e, const std::string& aEnvelope, std::string& aData) {
    std::vector<char> buf(aEnvelope.begin(), aEnvelope.end());
    int32_t size = int32_t(buf.size());
    char16_t uid[64] = {};
    const int32_t r = Hub().DecodeData(e, buf.data(), &size, uid);
    aData.assign(buf.data(), r == 0 ? size_t(size) : 0);
    return r;
  }
  // The user's key file renamed aName in keys/ and named by "User Secret
  // key": the first signature moves it to keys/83.key; then the same
  // engine object and a new one sign, verify and open an envelope with it.
  // Answers the parameter's path.
  std::string ExpectKeyFoundAfterItMoved(const std::string& aName, const std::string& aData) {
    const std::string key = W + "/keys/" + aName;
    if (aName != "Mine.key") std::filesystem::rename(W + "/keys/Mine.key", key);
    const std::string keyText = ssltest::ReadFile(key);
    CxhubEngine* e = User(key);
    std::string sig;
    EXPECT_EQ(Sign(e, aData, sig), 0);
    EXPECT_FALSE(std::filesystem::exists(key));
    EXPECT_EQ(ssltest::ReadFile(W + "/keys/83.key"), keyText);

    int32_t code = 0;
    const std::string envelope = Encode(e, aData, u"83", code);
    EXPECT_EQ(code, 0);
    for (CxhubEngine* user : {e, User(key)}) {
      std::string again, opened;
      std::u16string uid;
      EXPECT_EQ(Sign(user, aData, again), 0);
      EXPECT_EQ(Verify(user, aData, again, uid), 0);
      EXPECT_EQ(uid, u"83");
      EXPECT_EQ(Verify(user, aData, sig, uid), 0);
      EXPECT_EQ(Decode(user, envelope, opened), 0);
      EXPECT_EQ(opened, aData);
    }
    return key;
  }
  std::string W;
  std::vector<CxhubEngine*> Others;
};

// "User Secret key" naming the key file: the first signature moves the file
// to the key folder under the UID's name; from then on the same engine
// object, and a new one with the same parameters, find the key there for
// every operation that needs it.
TEST_F(OpenSSLUserFolder, KeyNamedAsAFileIsFoundAfterItMoved) {
  const std::string data = "Payment order 12 of 14.12.2026";
  ExpectKeyFoundAfterItMoved("Mine.key", data);
  // A folder named so is still a folder.
  std::filesystem::create_directories(W + "/keys/sub.key");
  std::filesystem::copy_file(W + "/keys/83.key", W + "/keys/sub.key/83.key");
  CxhubEngine* inFolder = User(W + "/keys/sub.key");
  std::string third;
  EXPECT_EQ(Sign(inFolder, data, third), 0);
  EXPECT_TRUE(std::filesystem::exists(W + "/keys/sub.key/83.key"));
}

// "User Secret key" naming a key file of any name (here not ending in
// ".key"): the first signature moves it to the key folder under the UID's
// name, and from then on the key is found there by the same engine object,
// a new one, and a new process (a Python host through the dispatcher's C
// interface); the files stay as the move left them.
TEST_F(OpenSSLUserFolder, KeyFileOfAnyNameIsFoundAfterItMoved) {
  namespace fs = std::filesystem;
  const std::string key = ExpectKeyFoundAfterItMoved("abon.eng", "Payment order 15 of 15.12.2026");
  ssltest::WriteFile(W + "/sign.py", R"(import ctypes, sys
bin_dir, w, key = sys.argv[1:4]
def u16(t):
    b = t.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(b, len(b))
hub = ctypes.CDLL(bin_dir + "/cxhub2x.so")
hub.InitCryptoEngine.restype = ctypes.c_void_p
e = ctypes.c_void_p(hub.InitCryptoEngine(u16("OpenSSL")))
for n, v in ((1, key), (2, w + "/ab/83.cer"), (3, w + "/ab"), (4, w + "/ca"), (5, w + "/crl"), (11, "0")):
    hub.SetCryptoParamValue(e, n, u16(v))
data = b"Payment order 16"
sig = ctypes.create_string_buffer(8192)
size = ctypes.c_int32(0)
print("sign", hub.SignData(e, data, len(data), sig, ctypes.byref(size), u16("")), size.value > 0)
hub.DoneCryptoEngine(e)
)");
  // Under AddressSanitizer the Python host loads the sanitizer run-time first.
  EXPECT_EQ(ssltest::Run(cxtest::SanitizedModuleHostPrefix() + "python3 " + W + "/sign.py " + CX_BIN_DIR + " " + W +
                         " " + key),
            "sign 0 True\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(W + "/keys")) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"83.key"});
}

// A CRL named through a symbolic link is taken in as a copy: the link and
// its file stay where they are, the CRL folder gets a regular file. A FIFO
// named as the CRL is refused at once and stays.
TEST_F(OpenSSLUserFolder, CrlNamedThroughALinkIsCopiedAndNodesStay) {
  namespace fs = std::filesystem;
  CxhubEngine* e = User(W + "/keys/");
  fs::create_directories(W + "/in");
  fs::copy_file(W + "/crl/c1.crl", W + "/in/delivered.crl");
  const std::string crl = ssltest::ReadFile(W + "/in/delivered.crl");
  ASSERT_EQ(symlink("in/delivered.crl", (W + "/link.crl").c_str()), 0);
  ASSERT_EQ(Hub().IncludeCRL(e, U16(W + "/link.crl").c_str()), 0);
  EXPECT_EQ(cxtest::NodeKind(W + "/link.crl"), 'l');
  EXPECT_EQ(cxtest::NodeKind(W + "/in/delivered.crl"), 'f');
  EXPECT_EQ(cxtest::NodeKind(W + "/crl/c2.crl"), 'f');
  EXPECT_EQ(ssltest::ReadFile(W + "/crl/c2.crl"), cxtest::CrlDerOf(crl));

  ASSERT_EQ(mkfifo((W + "/in/fifo.crl").c_str(), 0600), 0);
  EXPECT_EQ(Hub().IncludeCRL(e, U16(W + "/in/fifo.crl").c_str()), CX_SSL_CRL_FILE_ERROR);
  EXPECT_EQ(cxtest::NodeKind(W + "/in/fifo.crl"), 'p');
  EXPECT_EQ(cxtest::NodeKind(W + "/crl/c3.crl"), '-');
}

// A PKCS#7 signature by the certificate 0x0C0D verified by a fresh engine
// (sign mode 4) whose CRL folder holds two CRLs of the CA with the same
// thisUpdate, the newer listing 0x0C0D: refused as revoked whichever of the
// two the folder holds first. The engine takes every CRL of the issuer that
// lists a serial, so it never passes over the newer one.
TEST_F(OpenSSLUserFolder, TheNewerOfTwoCrlsOfOneSecondRevokes) {
  const std::string data = "Payment order 3 of 02.03.2027";
  cxtest::files::WriteFile(W + "/data", data);
  ssltest::Run("openssl smime -sign -binary -in " + W + "/data -signer " + Store() + "/revoked.cer.pem -inkey " +
               Store() + "/key.pem -outform DER -out " + W + "/sig");
  const std::string sig = ssltest::ReadFile(W + "/sig");
  ASSERT_FALSE(sig.empty());
  for (bool olderFirst : {true, false}) {
    SCOPED_TRACE(olderFirst ? "the older held first" : "the newer held first");
    const std::string folder = W + (olderFirst ? "/crl-older-first" : "/crl-newer-first");
    const cxtest::TCrlPair pair =
        cxtest::MakeCrlPair(folder + "-work", Store() + "/db/ca.pem", Store() + "/db/ca.key",
                            Store() + "/revoked.cer.pem", true, "7F", "", "sha256");
    cxtest::PlaceCrlsInReadingOrder(folder, olderFirst ? pair.Older : pair.Newer,
                                    olderFirst ? pair.Newer : pair.Older);
    CxhubEngine* e = User(W + "/keys/");
    ASSERT_EQ(Hub().SetCryptoParamValue(e, 5, U16(folder).c_str()), 0);
    ASSERT_EQ(Hub().SetCryptoParamValue(e, 22, u"4"), 0);
    std::u16string uid;
    EXPECT_EQ(Verify(e, data, sig, uid), CX_SSL_CERT_REVOKED);
  }
}

// Certificates and CRLs in PEM whose block carries headers, an encrypted
// block's among them, in the folders and named by the host: each call
// answers at once, as for a file that holds no such object (a CRL of the
// folder that does not read is a CRL that cannot be read: it fails the
// verification of its CA's certificates with the CRL file code), and
// nothing asks for a pass phrase: the engine decodes PEM itself and never hands libcrypto's PEM
// readers a text. Each call runs in a child process
// without a terminal whose standard input holds a line that must be left
// unread; a watchdog ends a child that waits.
TEST_F(OpenSSLUserFolder, PemBlocksWithHeadersAreReadWithoutAskingForAPassPhrase) {
  namespace fs = std::filesystem;
  const std::string data = "Payment order 4 of 03.03.2027";
  cxtest::files::WriteFile(W + "/data", data);
  const auto signedBy = [&](const std::string& aCert) {
    ssltest::Run("openssl smime -sign -binary -in " + W + "/data -signer " + Store() + "/" + aCert +
                 " -inkey " + Store() + "/key.pem -outform DER -out " + W + "/sig");
    return ssltest::ReadFile(W + "/sig");
  };
  const std::string byUser = signedBy("0A1B.cer.pem"), byRevoked = signedBy("revoked.cer.pem");
  ASSERT_FALSE(byUser.empty());
  ASSERT_FALSE(byRevoked.empty());
  const std::string caPem = ssltest::Run("openssl x509 -inform DER -in " + W + "/ca/ca.cer");
  const std::string crlPem = ssltest::ReadFile(W + "/crl/c1.crl");
  const std::string certPem = ssltest::ReadFile(Store() + "/0A1B.cer.pem");
  ASSERT_EQ(crlPem.rfind("-----BEGIN X509 CRL-----", 0), 0u);
  // A fresh engine object in sign mode 4 over the folders.
  const auto engine = [&] {
    CxhubEngine* e = User(W + "/keys/");
    EXPECT_EQ(Hub().SetCryptoParamValue(e, 22, u"4"), 0);
    return e;
  };
  const auto verify = [&](CxhubEngine* e, const std::string& aSig) {
    return [=, this] {
      std::u16string uid;
      return Verify(e, data, aSig, uid);
    };
  };
  // As they came: the signature verifies, the revoked one is refused.
  {
    CxhubEngine* e = engine();
    std::u16string uid;
    ASSERT_EQ(Verify(e, data, byUser, uid), 0);
    ASSERT_EQ(Verify(e, data, byRevoked, uid), CX_SSL_CERT_REVOKED);
  }
  struct Case {
    const char* name;
    std::function<std::function<int32_t()>(const std::string& aHeaders)> prepare;
    int32_t answer;
  };
  const Case cases[] = {
      {"GetPublicKeyPropertiesByFile of a certificate file",
       [&](const std::string& h) {
         cxtest::files::WriteFile(W + "/in.pem", cxtest::WithPemHeaders(certPem, h));
         CxhubEngine* e = engine();
         const std::u16string file = U16(W + "/in.pem");
         return std::function<int32_t()>([e, file] {
           std::vector<char16_t> report(size_t(Hub().GetMaxReportSize(e)), 0);
           return Hub().GetPublicKeyPropertiesByFile(e, file.c_str(), report.data());
         });
       },
       CX_SSL_BAD_CERT_FORMAT},
      {"IncludeCRL of a CRL file",
       [&](const std::string& h) {
         cxtest::files::WriteFile(W + "/in.crl", cxtest::WithPemHeaders(crlPem, h));
         CxhubEngine* e = engine();
         const std::u16string file = U16(W + "/in.crl");
         return std::function<int32_t()>([e, file] { return Hub().IncludeCRL(e, file.c_str()); });
       },
       CX_SSL_BAD_CRL_FORMAT},
      {"the CA certificate in the CA folder",
       [&](const std::string& h) {
         fs::remove_all(W + "/ca-headers");
         fs::create_directories(W + "/ca-headers");
         cxtest::files::WriteFile(W + "/ca-headers/ca.cer", cxtest::WithPemHeaders(caPem, h));
         CxhubEngine* e = engine();
         EXPECT_EQ(Hub().SetCryptoParamValue(e, 4, U16(W + "/ca-headers").c_str()), 0);
         return verify(e, byUser);
       },
       CX_SSL_VERIFY_BASE - X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the CRL in the CRL folder",
       [&](const std::string& h) {
         fs::remove_all(W + "/crl-headers");
         fs::create_directories(W + "/crl-headers");
         cxtest::files::WriteFile(W + "/crl-headers/c1.crl", cxtest::WithPemHeaders(crlPem, h));
         CxhubEngine* e = engine();
         EXPECT_EQ(Hub().SetCryptoParamValue(e, 5, U16(W + "/crl-headers").c_str()), 0);
         return verify(e, byUser);
       },
       CX_SSL_CRL_FILE_ERROR},
  };
  for (const Case& c : cases)
    for (const std::string& headers : {cxtest::kEncryptedPemHeaders, cxtest::kOtherPemHeaders}) {
      SCOPED_TRACE(std::string(c.name) + ", headers " + headers);
      EXPECT_EQ(cxtest::AnswerWithoutTerminal(c.prepare(headers)), "answer " + std::to_string(c.answer));
    }
}

// ---- A revocation and the CRLs that arrive after it -------------------------

// What the CRL tests below share, made once per test pass
// (fixture_cache.h) and copied into each test's folder (M): a
// certificate the CA issues (with the authority key identifier, as most CAs
// write it; the engine takes as a chain's issuer the CA certificate whose
// key verifies it, with the identifier or without, see
// ACertificateWithoutKeyIdChainsToTheKeyThatSignedIt), signed data of it,
// and the CRLs of cxtest::MakeCrlKinds, the base listing that certificate.
// The other key's CA certificate comes in two copies whose UIDs sort before
// and after the CA certificate's: the engine meets the CA certificates in
// the order of their UIDs. Beside them a certificate no CRL lists
// (0x0A2B, Good) and its signed data (GoodSig).
class OpenSSLCrlKinds : public OpenSSLUserFolder, protected ssltest::TCrlWays<&Hub> {
 protected:
  void SetUp() override {
    OpenSSLUserFolder::SetUp();
    if (HasFatalFailure()) return;
    const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
    Data = "Payment order 9 of 09.09.2027";
    M = W + "/material";
    std::string key = cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/engines/ssl/ssl_dispatcher_test.cpp");
    for (const std::string& input : {ca, caKey, Store() + "/user.req", Store() + "/key.pem"})
      key += '\n' + cxtest::FixtureFileText(input);
    ASSERT_TRUE(cxtest::CachedFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "ssl-crl-kinds", key, M,
                                      [&](const std::string& aOut) {
                                        MakeMaterial(aOut);
                                        return !HasFailure();
                                      }));
    Revoked = M + "/0C1D.pem";
    Good = M + "/0A2B.pem";
    Kinds = cxtest::ReadCrlKinds(M + "/kinds");
    OtherBefore = M + "/other-before.cer";
    OtherAfter = M + "/other-after.cer";
    Sig = ssltest::ReadFile(M + "/0C1D.sig");
    GoodSig = ssltest::ReadFile(M + "/0A2B.sig");
    ASSERT_FALSE(Sig.empty());
    ASSERT_FALSE(GoodSig.empty());
  }
  // The shared material into aDir.
  void MakeMaterial(const std::string& aDir) {
    const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
    cxtest::files::WriteFile(aDir + "/akid.ext", "authorityKeyIdentifier=keyid:always\n");
    const std::string revoked = IssueWithKeyId("0C1D", aDir);
    Kinds = cxtest::MakeCrlKinds(aDir + "/kinds", ca, caKey, revoked, kRsaKeyGen, "", "sha256");
    // The CA certificate's UID as the engine writes it (the serial's bytes
    // in hexadecimal): the other key's UIDs are its prefix and its
    // continuation.
    const std::string serial = cxtest::files::Shell("openssl x509 -in " + ca + " -noout -serial");
    ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
    const std::string uid = serial.substr(7, serial.find_first_of("\r\n") - 7);
    ASSERT_GE(uid.size(), 4u);
    OtherCaCertificate(uid.substr(0, uid.size() - 2), aDir + "/other-before.cer");
    OtherCaCertificate(uid + "01", aDir + "/other-after.cer");
    cxtest::files::WriteFile(aDir + "/0C1D.sig", SignedBy(revoked));
    cxtest::files::WriteFile(aDir + "/0A2B.sig", SignedBy(IssueWithKeyId("0A2B", aDir)));
  }
  // A certificate of the user's key (key.pem) that the CA issues with the
  // serial aSerial (hexadecimal) and the authority key identifier (aDir's
  // akid.ext), into aDir; its PEM file.
  std::string IssueWithKeyId(const std::string& aSerial, const std::string& aDir) {
    const std::string out = aDir + "/" + aSerial + ".pem";
    ssltest::Run("openssl x509 -req -in " + Store() + "/user.req -CA " + Store() + "/db/ca.pem -CAkey " + Store() +
                 "/db/ca.key -set_serial 0x" + aSerial + " -days 3650 -sha256 -extfile " + aDir +
                 "/akid.ext -out " + out + " 2>/dev/null");
    EXPECT_NE(ssltest::ReadFile(out).find("BEGIN CERTIFICATE"), std::string::npos) << out;
    return out;
  }
  // The other key's CA certificate signed again with the serial aSerial,
  // as the DER file aOut.
  void OtherCaCertificate(const std::string& aSerial, const std::string& aOut) {
    cxtest::files::WriteFile(W + "/other-ca.pem", Kinds.OtherCaCert);
    ssltest::Run("openssl x509 -in " + W + "/other-ca.pem -signkey " + Kinds.OtherCaKey + " -set_serial 0x" + aSerial +
                 " -days 3650 -sha256 -outform DER -out " + aOut + " 2>/dev/null");
    const std::string seen =
        ssltest::Run("openssl x509 -inform DER -in " + aOut + " -noout -serial -subject -nameopt RFC2253");
    EXPECT_NE(seen.find("serial=" + aSerial), std::string::npos) << seen;
  }
  // A PKCS#7 signature of Data by the certificate (PEM file) and the
  // user's key.
  std::string SignedBy(const std::string& aCert) {
    cxtest::files::WriteFile(W + "/data", Data);
    std::filesystem::remove(W + "/sig");
    ssltest::Run("openssl smime -sign -binary -in " + W + "/data -signer " + aCert + " -inkey " + Store() +
                 "/key.pem -outform DER -out " + W + "/sig");
    return ssltest::ReadFile(W + "/sig");
  }
  // An engine over the CA folder aCa and the CRL folder aCrl, sign mode 4.
  CxhubEngine* Over(const std::string& aCa, const std::string& aCrl) {
    CxhubEngine* e = User(W + "/keys/");
    EXPECT_EQ(Hub().SetCryptoParamValue(e, 4, U16(aCa).c_str()), 0);
    EXPECT_EQ(Hub().SetCryptoParamValue(e, 5, U16(aCrl).c_str()), 0);
    EXPECT_EQ(Hub().SetCryptoParamValue(e, 22, u"4"), 0);
    return e;
  }
  int32_t VerifyWith(CxhubEngine* e, const std::string& aSig) {
    std::u16string uid;
    return Verify(e, Data, aSig, uid);
  }
  static constexpr const char* kRsaKeyGen = " -algorithm RSA -pkeyopt rsa_keygen_bits:2048";
  std::string M, Revoked, Good, OtherBefore, OtherAfter, Data, Sig, GoodSig;
  cxtest::TCrlKinds Kinds;
};

// The base CRL (number 2, listing the signer) in the CRL folder as c1.crl,
// and one second later a delta CRL of the CA, an empty CRL of another key of
// the CA's name (its certificate trusted, met before or after the CA's), or
// that CRL with nobody trusting its key: placed in the folder beside the
// base, taken in through IncludeCRL, or through Import of a CRL file. The
// signer stays revoked, for the engine that held the base and for a new one,
// and the base stays in the folder under its name. A delta CRL is refused as
// a CRL the engine cannot take, a CRL no trusted key signed as one whose
// signature does not hold, both before anything moves; the other key's CRL
// is taken in beside the base.
TEST_F(OpenSSLCrlKinds, NoArrivingCrlLiftsTheRevocation) {
  namespace fs = std::filesystem;
  const struct {
    cxtest::TCrlKind Kind;
    const char* Other;  // the other key's certificate in the CA folder: "before", "after" or none
    int32_t Included;   // the include's answer
  } kCases[] = {
      {cxtest::TCrlKind::Delta, "", CX_SSL_BAD_CRL_FORMAT},
      {cxtest::TCrlKind::OtherKey, "before", 0},
      {cxtest::TCrlKind::OtherKey, "after", 0},
      {cxtest::TCrlKind::UntrustedKey, "", CX_SSL_CRL_SIGNATURE_INVALID},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (TWay way : {kInFolder, kIncludeCRL, kImportFile}) {
      SCOPED_TRACE(std::string(cxtest::CrlKindName(c.Kind)) + " " + c.Other + ", " + WayName(way));
      const std::string dir = W + "/case" + std::to_string(n++);
      fs::create_directories(dir + "/ca");
      fs::create_directories(dir + "/crl");
      fs::create_directories(dir + "/in");
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      if (*c.Other) fs::copy_file(std::string(c.Other) == "before" ? OtherBefore : OtherAfter, dir + "/ca/other.cer");
      cxtest::files::WriteFile(dir + "/crl/c1.crl", Kinds.Base);
      const std::string& arriving = Kinds.Arriving(c.Kind);
      const std::string delivered = dir + "/in/arriving.crl";
      cxtest::files::WriteFile(delivered, arriving);

      std::set<std::string> expected = {"c1.crl"};
      if (way == kInFolder) {
        cxtest::files::WriteFile(dir + "/crl/c2.crl", arriving);
        expected.insert("c2.crl");
      } else {
        CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
        EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED) << "before the include";
        EXPECT_EQ(TakeIn(e, way, delivered), c.Included);
        EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED) << "the engine that held the base";
        if (c.Included == 0) {
          expected.insert("c2.crl");
          EXPECT_FALSE(fs::exists(delivered));
          EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c2.crl") == cxtest::CrlDerOf(arriving))
              << "c2.crl is the arriving CRL's DER";
        } else {
          EXPECT_TRUE(ssltest::ReadFile(delivered) == arriving) << "the delivered file stays";
        }
      }
      EXPECT_EQ(VerifyWith(Over(dir + "/ca", dir + "/crl"), Sig), CX_SSL_CERT_REVOKED) << "a new engine";
      EXPECT_EQ(Names(dir + "/crl"), expected);
      EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c1.crl") == Kinds.Base) << "c1.crl is the base";
    }
  }
}

// The base CRL (number 2, listing the signer) in the CRL folder, and beside
// it a CRL of the CA's name that must not lift the revocation: scoped CRLs
// and an authority revocation list, CRLs with an unknown critical extension
// (of the CRL or of an entry), CRLs that are not current (valid from
// tomorrow, expired, two minutes ahead listing what the base lists), an
// empty CRL of the base's number and thisUpdate, and CRLs signed by a CA
// certificate of the CA's name without cRLSign or by an end-entity
// certificate of that name (either in the CA folder). Placed in the folder
// (the CRL of the base's number as a.crl before the base as b.crl), taken
// in through IncludeCRL or through Import of a CRL file: the signer stays
// revoked and a certificate no CRL lists verifies, for the engine that held
// the base and for a new one, and the base stays in the folder under its
// name. A CRL with an unknown critical extension is refused as a CRL the
// engine cannot take, one whose signer may not sign CRLs as one whose
// signature does not hold, both before anything moves; a scoped CRL (of
// another scope than the base, replacing nothing), a CRL that is not
// current, and one of the base's number, are kept beside the base. The
// openssl command line, checking CRLs over the folder the engine leaves,
// finds the signer revoked too.
TEST_F(OpenSSLCrlKinds, NoCrlOfNarrowScopeOtherDatesOrUnfitSignerLiftsTheRevocation) {
  namespace fs = std::filesystem;
  using cxtest::TCrlScopeKind;
  const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
  const cxtest::TCrlScopeKinds kinds =
      cxtest::MakeCrlScopeKinds(W + "/scope", ca, caKey, Revoked, kRsaKeyGen, "", "sha256");
  const std::string& goodSig = GoodSig;
  const struct {
    const char* Name;
    const std::string* Arriving;
    const std::string* Signer;  // a certificate for the CA folder beside the CA's, or empty
    int32_t Included;           // the include's answer
  } kCases[] = {
      {"a newer CRL of CA certificates only", &kinds.OnlyCaCerts, nullptr, 0},
      {"a newer CRL of keyCompromise only", &kinds.OnlySomeReasons, nullptr, 0},
      {"a newer indirect CRL", &kinds.Indirect, nullptr, 0},
      {"an authority revocation list", &kinds.AuthorityList, nullptr, 0},
      {"a newer CRL with an unknown critical extension", &kinds.CriticalCrlExtension, nullptr, CX_SSL_BAD_CRL_FORMAT},
      {"a newer CRL with an unknown critical entry extension", &kinds.CriticalEntryExtension, nullptr,
       CX_SSL_BAD_CRL_FORMAT},
      {"a newer CRL valid from tomorrow", &kinds.NotYetValid, nullptr, 0},
      {"a newer CRL that has expired", &kinds.Expired, nullptr, 0},
      {"a CRL two minutes ahead listing the signer", &kinds.Ahead, nullptr, 0},
      {"an empty CRL of the base's number and thisUpdate", &kinds.SameNumber, nullptr, 0},
      {"a CRL of a CA certificate without cRLSign", &kinds.NoCrlSignCrl, &kinds.NoCrlSignCaCert,
       CX_SSL_CRL_SIGNATURE_INVALID},
      {"a CRL of an end-entity certificate", &kinds.EndEntityCrl, &kinds.EndEntityCert, CX_SSL_CRL_SIGNATURE_INVALID},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (TWay way : {kInFolder, kIncludeCRL, kImportFile}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + WayName(way));
      const std::string dir = W + "/scope" + std::to_string(n++);
      for (const char* sub : {"/ca", "/crl", "/in"}) fs::create_directories(dir + sub);
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      if (c.Signer) cxtest::files::WriteFile(dir + "/ca/signer.cer", *c.Signer);
      // The CRL of the base's number sorts before the base in the folder.
      const bool sameNumber = c.Arriving == &kinds.SameNumber;
      const std::string baseName = way == kInFolder && sameNumber ? "b.crl" : "c1.crl";
      cxtest::files::WriteFile(dir + "/crl/" + baseName, kinds.Base);
      const std::string delivered = dir + "/in/arriving.crl";
      cxtest::files::WriteFile(delivered, *c.Arriving);

      std::set<std::string> expected = {baseName};
      if (way == kInFolder) {
        const std::string name = sameNumber ? "a.crl" : "c2.crl";
        cxtest::files::WriteFile(dir + "/crl/" + name, *c.Arriving);
        expected.insert(name);
      } else {
        CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
        EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED) << "before the include";
        EXPECT_EQ(TakeIn(e, way, delivered), c.Included);
        EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED) << "the engine that held the base";
        EXPECT_EQ(VerifyWith(e, goodSig), 0) << "the engine that held the base";
        if (c.Included == 0) {
          expected.insert("c2.crl");
          EXPECT_FALSE(fs::exists(delivered));
          EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c2.crl") == cxtest::CrlDerOf(*c.Arriving))
              << "c2.crl is the arriving CRL's DER";
        } else {
          EXPECT_TRUE(ssltest::ReadFile(delivered) == *c.Arriving) << "the delivered file stays";
        }
      }
      CxhubEngine* fresh = Over(dir + "/ca", dir + "/crl");
      EXPECT_EQ(VerifyWith(fresh, Sig), CX_SSL_CERT_REVOKED) << "a new engine";
      EXPECT_EQ(VerifyWith(fresh, goodSig), 0) << "a new engine";
      EXPECT_EQ(Names(dir + "/crl"), expected);
      EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/" + baseName) == kinds.Base) << "the base stays";
      // openssl over the CA certificate and every CRL the folder holds, in
      // the order of their names. It weighs only one CRL of an issuer name:
      // of two complete CRLs of one age the first (the empty one of the
      // base's number), and of CRLs of the CA's name the newer, whose
      // signature the CA's key does not verify when another key signed it.
      // Neither is an answer on the signer.
      if (way == kInFolder && (sameNumber || c.Signer)) continue;
      std::string crlFiles;
      for (const std::string& f : Names(dir + "/crl")) crlFiles += " -CRLfile " + dir + "/crl/" + f;
      const std::string seen =
          ssltest::Run("openssl verify -crl_check -CAfile " + ca + crlFiles + " " + Revoked + " 2>&1");
      EXPECT_NE(seen.find("certificate revoked"), std::string::npos) << seen;
    }
  }
}

// A delivered file is read only when it holds one CRL (or copies of its
// bytes): a newer CRL followed by the base, an unsigned DER CRL dated 2049 followed by the base
// in PEM, and the base in DER with one byte after it are refused as no CRL,
// before anything moves; the folder keeps the base and the signer stays
// revoked.
TEST_F(OpenSSLCrlKinds, AFileOfMoreThanOneCrlIsRefused) {
  namespace fs = std::filesystem;
  const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
  const cxtest::TCrlScopeKinds kinds =
      cxtest::MakeCrlScopeKinds(W + "/files", ca, caKey, Revoked, kRsaKeyGen, "", "sha256");
  const std::string& der = kinds.BaseDer;
  const struct {
    const char* Name;
    std::string Bytes;
  } kCases[] = {
      {"a newer CRL, then the base", kinds.NotYetValid + kinds.Base},
      {"an unsigned DER CRL dated 2049, then the base in PEM", kinds.FakeThenBase},
      {"the base in DER and one byte more", der + '\0'},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (TWay way : {kIncludeCRL, kImportFile}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + WayName(way));
      const std::string dir = W + "/files" + std::to_string(n++);
      for (const char* sub : {"/ca", "/crl", "/in"}) fs::create_directories(dir + sub);
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      cxtest::files::WriteFile(dir + "/crl/c1.crl", kinds.Base);
      const std::string delivered = dir + "/in/arriving.crl";
      cxtest::files::WriteFile(delivered, c.Bytes);
      CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
      EXPECT_EQ(TakeIn(e, way, delivered), CX_SSL_BAD_CRL_FORMAT);
      EXPECT_TRUE(ssltest::ReadFile(delivered) == c.Bytes) << "the delivered file stays";
      EXPECT_EQ(Names(dir + "/crl"), std::set<std::string>{"c1.crl"});
      EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED);
    }
  }
}

// The CA's CRLs of one key arriving out of turn: the folder holds one of
// them as c1.crl and another is taken in through IncludeCRL or Import of a
// CRL file. Of the CA's two CRLs of one second (numbers 2 and 3, the later
// listing the signer) and an earlier one (number 2, an hour before, listing
// nobody), a CRL older than the one held changes nothing: the answer is 0,
// the delivered file stays where it was, the held CRL keeps its name and no
// ".old" file appears. One not older (the newer, or the same CRL again)
// takes the next number and retires the held one to ".old". Either way the
// signer stays revoked, for the engine that held the folder and for a new
// one.
TEST_F(OpenSSLCrlKinds, AnOlderCrlOfTheSameKeyChangesNothing) {
  namespace fs = std::filesystem;
  const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
  const std::time_t now = std::time(nullptr);
  const cxtest::TCrlPair pair = cxtest::MakeCrlPair(W + "/pair", ca, caKey, Revoked, true, "02", "", "sha256");
  // The CA's CRL number 2 of an hour before the pair, listing nobody.
  const std::string work = W + "/earlier";
  fs::create_directories(work);
  cxtest::files::WriteFile(work + "/db.txt", "");
  cxtest::files::WriteFile(work + "/crlnumber", "02\n");
  cxtest::files::WriteFile(work + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + work + "/db.txt\ncrlnumber=" +
                                                 work + "/crlnumber\ndefault_md=sha256\n");
  ssltest::Run("openssl ca -cert " + ca + " -keyfile " + caKey + " -config " + work + "/ca.cnf -gencrl -crl_lastupdate " +
               cxtest::CrlTime(now - 7200) + " -crl_nextupdate " + cxtest::CrlTime(now + 30 * 86400) + " -out " +
               work + "/earlier.crl 2>/dev/null");
  const std::string earlier = ssltest::ReadFile(work + "/earlier.crl");
  ASSERT_NE(earlier.find("BEGIN X509 CRL"), std::string::npos);
  // What openssl reads of the three: the numbers, and the earlier one's
  // thisUpdate before the pair's.
  const auto seen = [&](const std::string& aPem) {
    cxtest::files::WriteFile(W + "/seen.crl", aPem);
    return ssltest::Run("openssl crl -in " + W + "/seen.crl -noout -lastupdate -crlnumber");
  };
  const std::string seenEarlier = seen(earlier), seenOlder = seen(pair.Older), seenNewer = seen(pair.Newer);
  EXPECT_NE(seenEarlier.find("crlNumber=0x02"), std::string::npos) << seenEarlier;
  EXPECT_NE(seenOlder.find("crlNumber=0x02"), std::string::npos) << seenOlder;
  EXPECT_NE(seenNewer.find("crlNumber=0x03"), std::string::npos) << seenNewer;
  EXPECT_NE(seenEarlier.substr(0, seenEarlier.find('\n')), seenNewer.substr(0, seenNewer.find('\n')));
  EXPECT_EQ(seenOlder.substr(0, seenOlder.find('\n')), seenNewer.substr(0, seenNewer.find('\n')));

  const struct {
    const char* Name;
    const std::string* Held;       // c1.crl of the folder
    const std::string* Delivered;  // taken in
    bool Retires;                  // the held CRL goes to ".old"
  } kCases[] = {
      {"number 3 held, number 2 of an hour before delivered", &pair.Newer, &earlier, false},
      {"number 3 held, number 2 of the same second delivered", &pair.Newer, &pair.Older, false},
      {"number 3 held and delivered again", &pair.Newer, &pair.Newer, true},
      {"number 2 of an hour before held, number 3 delivered", &earlier, &pair.Newer, true},
      {"number 2 of the same second held, number 3 delivered", &pair.Older, &pair.Newer, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (bool import : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (import ? ", through Import 10" : ", through IncludeCRL"));
      const std::string dir = W + "/order" + std::to_string(n++);
      fs::create_directories(dir + "/ca");
      fs::create_directories(dir + "/crl");
      fs::create_directories(dir + "/in");
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      cxtest::files::WriteFile(dir + "/crl/c1.crl", *c.Held);
      const std::string delivered = dir + "/in/delivered.crl";
      cxtest::files::WriteFile(delivered, *c.Delivered);
      CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
      EXPECT_EQ(VerifyWith(e, Sig), c.Held == &pair.Newer ? CX_SSL_CERT_REVOKED : 0) << "before the include";
      const std::u16string name = U16(delivered);
      EXPECT_EQ(import ? Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(name.c_str()), 0)
                       : Hub().IncludeCRL(e, name.c_str()),
                0);
      EXPECT_EQ(VerifyWith(e, Sig), CX_SSL_CERT_REVOKED) << "the engine that held the folder";
      EXPECT_EQ(VerifyWith(Over(dir + "/ca", dir + "/crl"), Sig), CX_SSL_CERT_REVOKED) << "a new engine";
      if (c.Retires) {
        EXPECT_EQ(Names(dir + "/crl"), (std::set<std::string>{"c1.old", "c2.crl"}));
        EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c1.old") == *c.Held) << "c1.old is the held CRL";
        EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c2.crl") == cxtest::CrlDerOf(*c.Delivered))
            << "c2.crl is the delivered CRL's DER";
        EXPECT_FALSE(fs::exists(delivered));
      } else {
        EXPECT_EQ(Names(dir + "/crl"), std::set<std::string>{"c1.crl"});
        EXPECT_TRUE(ssltest::ReadFile(dir + "/crl/c1.crl") == *c.Held) << "c1.crl is the held CRL";
        EXPECT_TRUE(ssltest::ReadFile(delivered) == *c.Delivered) << "the delivered file stays";
      }
    }
  }
}

// A CRL of another key of the CA's name (that key trusted) that lists the
// serial of a certificate the CA's own key issued revokes nothing of the
// CA's: the certificate verifies, whichever CA certificate the engine meets
// first, with that CRL in the folder or taken in through IncludeCRL; a
// certificate of the other key with that serial is revoked by it.
TEST_F(OpenSSLCrlKinds, ACrlOfAnotherKeyRevokesOnlyThatKeysCertificates) {
  namespace fs = std::filesystem;
  const std::string& good = Good;
  const std::string& goodSig = GoodSig;
  // The other key's CRL listing 0x0A2B (made once per test pass: its CA and
  // certificate are), and the other key's certificate of that serial.
  cxtest::files::WriteFile(W + "/other-ca.pem", Kinds.OtherCaCert);
  const std::string otherCrl =
      cxtest::CachedCrlKinds(W + "/other-kinds", W + "/other-ca.pem", Kinds.OtherCaKey, good, kRsaKeyGen, "", "sha256")
          .Base;
  cxtest::files::WriteFile(W + "/akid-other.ext", "authorityKeyIdentifier=keyid:always\n");
  ssltest::Run("openssl x509 -req -in " + Store() + "/user.req -CA " + W + "/other-ca.pem -CAkey " + Kinds.OtherCaKey +
               " -set_serial 0x0A2B -days 3650 -sha256 -extfile " + W + "/akid-other.ext -out " + W +
               "/other-0A2B.pem 2>/dev/null");
  const std::string otherSig = SignedBy(W + "/other-0A2B.pem");
  ASSERT_FALSE(otherSig.empty());
  int n = 0;
  for (const std::string& other : {OtherBefore, OtherAfter}) {
    for (bool include : {false, true}) {
      SCOPED_TRACE((other == OtherBefore ? std::string("the other key met first") : "the CA's key met first") +
                   (include ? ", through IncludeCRL" : ", in the folder"));
      const std::string dir = W + "/case" + std::to_string(n++);
      fs::create_directories(dir + "/crl");
      fs::create_directories(dir + "/ca");
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      fs::copy_file(other, dir + "/ca/other.cer");
      cxtest::files::WriteFile(include ? dir + "/arriving.crl" : dir + "/crl/c1.crl", otherCrl);
      CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
      if (include) {
        EXPECT_EQ(VerifyWith(e, goodSig), 0);
        EXPECT_EQ(Hub().IncludeCRL(e, U16(dir + "/arriving.crl").c_str()), 0);
        EXPECT_EQ(Names(dir + "/crl"), std::set<std::string>{"c1.crl"});
      }
      EXPECT_EQ(VerifyWith(e, goodSig), 0);
      EXPECT_EQ(VerifyWith(e, otherSig), CX_SSL_CERT_REVOKED);
    }
  }
}

// Certificates without the authority key identifier (as most issuers
// write them), one of the CA's key and one of the other key of the CA's
// name, both with the serial the base CRL lists: each chains to the CA
// certificate whose key signed it, whichever of the two the engine meets
// first, and a CRL revokes only the certificate of the key that signed it.
TEST_F(OpenSSLCrlKinds, ACertificateWithoutKeyIdChainsToTheKeyThatSignedIt) {
  namespace fs = std::filesystem;
  cxtest::files::WriteFile(W + "/other-ca.pem", Kinds.OtherCaCert);
  // The user's key certified by aCaPem / aCaKey with the base's serial and
  // no extension at all; its PEM file, checked to carry no key identifier.
  const auto issue = [&](const std::string& aCaPem, const std::string& aCaKey, const std::string& aName) {
    const std::string out = W + "/" + aName;
    ssltest::Run("openssl x509 -req -in " + Store() + "/user.req -CA " + aCaPem + " -CAkey " + aCaKey +
                 " -set_serial 0x0C1D -days 3650 -sha256 -out " + out + " 2>/dev/null");
    const std::string text = ssltest::Run("openssl x509 -in " + out + " -noout -text");
    EXPECT_NE(text.find("Serial Number: 3101 (0xc1d)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos) << text;
    return out;
  };
  const std::string ownCert = issue(Store() + "/db/ca.pem", Store() + "/db/ca.key", "own-nokid.pem");
  const std::string otherCert = issue(W + "/other-ca.pem", Kinds.OtherCaKey, "other-nokid.pem");
  // Each certificate's chain as the openssl command line sees it with only
  // its own CA certificate trusted.
  for (const auto& [cert, ca] : {std::pair{ownCert, Store() + "/db/ca.pem"}, {otherCert, W + "/other-ca.pem"}})
    EXPECT_NE(ssltest::Run("openssl verify -CAfile " + ca + " " + cert + " 2>&1").find(": OK"), std::string::npos)
        << cert;
  const std::string ownSig = SignedBy(ownCert), otherSig = SignedBy(otherCert);
  ASSERT_FALSE(ownSig.empty());
  ASSERT_FALSE(otherSig.empty());
  // The other key's CRL listing the same serial.
  const std::string otherCrl =
      cxtest::MakeCrlKinds(W + "/other-kinds", W + "/other-ca.pem", Kinds.OtherCaKey, otherCert, kRsaKeyGen, "", "sha256")
          .Base;
  enum TCrl { kNoCrl, kBase, kOtherKeys };
  const struct {
    bool Own;  // the certificate of the CA's key, else the other key's
    TCrl Crl;
    int32_t Expected;
  } kCases[] = {
      {true, kNoCrl, 0},  {true, kBase, CX_SSL_CERT_REVOKED},  {true, kOtherKeys, 0},
      {false, kNoCrl, 0}, {false, kBase, 0},                   {false, kOtherKeys, CX_SSL_CERT_REVOKED},
  };
  int n = 0;
  for (const std::string& other : {OtherBefore, OtherAfter}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(other == OtherBefore ? "the other key met first" : "the CA's key met first") +
                   (c.Own ? ", the CA's key's certificate" : ", the other key's certificate") +
                   (c.Crl == kNoCrl ? ", no CRL" : c.Crl == kBase ? ", the base CRL" : ", the other key's CRL"));
      const std::string dir = W + "/nokid" + std::to_string(n++);
      fs::create_directories(dir + "/crl");
      fs::create_directories(dir + "/ca");
      fs::copy_file(W + "/ca/ca.cer", dir + "/ca/ca.cer");
      fs::copy_file(other, dir + "/ca/other.cer");
      if (c.Crl != kNoCrl) cxtest::files::WriteFile(dir + "/crl/c1.crl", c.Crl == kBase ? Kinds.Base : otherCrl);
      CxhubEngine* e = Over(dir + "/ca", dir + "/crl");
      EXPECT_EQ(VerifyWith(e, c.Own ? ownSig : otherSig), c.Expected);
      // Checked again from the engine's cache of chains that held.
      EXPECT_EQ(VerifyWith(e, c.Own ? ownSig : otherSig), c.Expected) << "again";
    }
  }
}

// A correspondent's certificate whose file is gone: UpdateCertificateCash
// answers -43 and the engine no longer uses the certificate it held.
TEST_F(OpenSSLUserFolder, CertificateWhoseFileIsGoneIsDropped) {
  CxhubEngine* e = User(W + "/keys/");
  const std::string data = "Statement 7";
  int32_t code = -1;
  const std::string before = Encode(e, data, u"0A1B", code);
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(before.empty());
  ASSERT_TRUE(std::filesystem::remove(W + "/ab/0A1B.cer"));
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"0A1B"), CX_SSL_ABONENT_CERT_NOT_FOUND);
  Encode(e, data, u"0A1B", code);
  EXPECT_EQ(code, CX_SSL_UID_NOT_IN_ABONENTS);
  // The own certificate and the others stay.
  std::string opened;
  EXPECT_EQ(Decode(e, Encode(e, data, u"83", code), opened), 0);
  EXPECT_EQ(opened, data);
  // A certificate put back is found again.
  std::filesystem::copy_file(Store() + "/0A1B.cer", W + "/ab/0A1B.cer");
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"0A1B"), 0);
  Encode(e, data, u"0A1B", code);
  EXPECT_EQ(code, 0);
}

// ---- The signature value inside a signature (GetPureSign) -------------------

// Bytes from upper- or lower-case hexadecimal text.
std::string FromHex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) out += char(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return out;
}

// The last OCTET STRING `openssl asn1parse` shows in a DER file: in a
// PKCS#7 whose signer has no unsigned attributes, that signer's signature
// value.
std::string LastOctetsAsn1parseShows(const std::string& aFile) {
  std::istringstream lines(cxtest::Shell("openssl asn1parse -inform DER -in " + aFile));
  std::string hex;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("[HEX DUMP]:");
    if (line.find("OCTET STRING") != std::string::npos && at != std::string::npos) hex = line.substr(at + 11);
  }
  return FromHex(hex);
}

// What `openssl pkeyutl -verifyrecover` takes out of an RSA signature value
// with the public key of a certificate (PEM): the signed DigestInfo, empty
// when the value is no PKCS#1 v1.5 signature of that key.
std::string RecoveredWithCertificate(const std::string& aValue, const std::string& aCertPem, const std::string& aDir) {
  ssltest::WriteFile(aDir + "/value.bin", aValue);
  return ssltest::Run("openssl pkeyutl -verifyrecover -certin -inkey " + aCertPem + " -in " + aDir +
                      "/value.bin 2>/dev/null");
}

class OpenSSLPureSign : public OpenSSLUserFolder {
 protected:
  // GetPureSign into a buffer of 4096 bytes; the bytes it wrote.
  int32_t Pure(CxhubEngine* e, const std::string& aSign, int32_t aOutType, std::string& aOut) {
    std::vector<char> buf(4096, '#');
    int32_t size = int32_t(buf.size());
    const int32_t r = Hub().GetPureSign(e, aSign.data(), uint32_t(aSign.size()), aOutType, buf.data(), &size);
    aOut.assign(buf.data(), r == 0 ? size_t(size) : 0);
    return r;
  }
  // The value of aSign through the three steps of the caller-buffer
  // protocol, as bytes and as hexadecimal text.
  void ExpectPureSign(CxhubEngine* e, const std::string& aSign, const std::string& aValue) {
    ASSERT_FALSE(aValue.empty());
    for (int32_t outType : {1, 2}) {
      SCOPED_TRACE(outType);
      cxtest::ExpectCallerBufferSteps(
          [&](void* b, int32_t& n) { return Hub().GetPureSign(e, aSign.data(), uint32_t(aSign.size()), outType, b, &n); },
          {CX_SSL_BAD_POINTER_OR_LENGTH, 1,
           cxtest::BytesOf(outType == 1 ? aValue : ssltest::Hex(aValue.data(), aValue.size()), false)});
    }
  }
  std::string Cert() const { return Store() + "/ab/83.cer.pem"; }
};

// The value GetPureSign gives for the engine's signature in each of its
// signature forms is the RSA signature of the user's key: for a PKCS#7
// (sign mode "4") the one `openssl asn1parse` shows in its SignerInfo; for
// the own format the one `openssl pkeyutl` recovers the data's digest from.
TEST_F(OpenSSLPureSign, IsTheRsaValueOfEachSignMode) {
  CxhubEngine* e = User(W + "/keys/");
  const std::string data = "Payment order 21 of 02.03.2027";
  ssltest::WriteFile(W + "/data.bin", data);
  struct {
    const char16_t* Mode;
    const char16_t* Hash;
    const char* Digest;  // of the own format; none for PKCS#7
  } const kModes[] = {{u"2", u"SHA1", "sha1"}, {u"3", u"MD5", "md5"}, {u"4", u"SHA1", nullptr}};
  for (const auto& m : kModes) {
    SCOPED_TRACE(U8(m.Mode));
    ASSERT_EQ(Hub().SetCryptoParamValue(e, 22, m.Mode), 0);
    ASSERT_EQ(Hub().SetCryptoParamValue(e, 7, m.Hash), 0);
    std::string sig, value;
    ASSERT_EQ(Sign(e, data, sig), 0);
    std::u16string uid;
    ASSERT_EQ(Verify(e, data, sig, uid), 0);
    ASSERT_EQ(Pure(e, sig, 1, value), 0);
    EXPECT_EQ(value.size(), 128u) << "the RSA value of a 1024-bit key";
    if (m.Digest) {
      const std::string digest = cxtest::Shell(std::string("openssl dgst -binary -") + m.Digest + " " + W + "/data.bin");
      const std::string recovered = RecoveredWithCertificate(value, Cert(), W);
      ASSERT_GE(recovered.size(), digest.size());
      EXPECT_EQ(recovered.substr(recovered.size() - digest.size()), digest);
    } else {
      ssltest::WriteFile(W + "/sig.der", sig);
      EXPECT_EQ(value, LastOctetsAsn1parseShows(W + "/sig.der"));
      EXPECT_FALSE(RecoveredWithCertificate(value, Cert(), W).empty());
    }
    ExpectPureSign(e, sig, value);
  }
}

// PKCS#7 signed data made by openssl: detached or with the content, with
// signed attributes or without (then the value is the signature of the
// data's digest itself).
TEST_F(OpenSSLPureSign, IsTheSignerInfoValueOfOpensslsSignedData) {
  CxhubEngine* e = User(W + "/keys/");
  const std::string data = "Statement 9 of 03.03.2027";
  ssltest::WriteFile(W + "/data.bin", data);
  const std::string sign = "openssl cms -sign -binary -outform DER -md sha1 -in " + W + "/data.bin -signer " +
                           Cert() + " -inkey " + Store() + "/key.pem -out " + W + "/sig.der";
  const std::string sha1 = cxtest::Shell("openssl dgst -binary -sha1 " + W + "/data.bin");
  struct {
    const char* Options;
    bool DigestOfData;  // no signed attributes: the data's digest is signed
  } const kForms[] = {{"", false}, {" -nodetach", false}, {" -noattr", true}};
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.Options);
    cxtest::Shell(sign + f.Options);
    const std::string sig = ssltest::ReadFile(W + "/sig.der");
    ASSERT_FALSE(sig.empty());
    const std::string expected = LastOctetsAsn1parseShows(W + "/sig.der");
    const std::string recovered = RecoveredWithCertificate(expected, Cert(), W);
    if (f.DigestOfData) {
      ASSERT_GE(recovered.size(), sha1.size());
      EXPECT_EQ(recovered.substr(recovered.size() - sha1.size()), sha1);
    }
    ExpectPureSign(e, sig, expected);
  }
}

// Signed data the engine cannot read, and a PKCS#7 of other content: -60,
// nothing written. A PKCS#7 cut short is never read as the own format.
TEST_F(OpenSSLPureSign, RefusesWhatIsNoWholeSignedDataWithASigner) {
  CxhubEngine* e = User(W + "/keys/");
  ASSERT_EQ(Hub().SetCryptoParamValue(e, 22, u"4"), 0);
  const std::string data = "Payment order 22";
  std::string sig;
  ASSERT_EQ(Sign(e, data, sig), 0);
  ssltest::WriteFile(W + "/data.bin", data);
  cxtest::Shell("openssl crl2pkcs7 -nocrl -outform DER -certfile " + Cert() + " -out " + W + "/nosigner.der");
  cxtest::Shell("openssl cms -data_create -binary -outform DER -in " + W + "/data.bin -out " + W + "/data.der");
  cxtest::Shell("openssl cms -encrypt -binary -aes128 -outform DER -in " + W + "/data.bin -out " + W + "/env.der " + Cert());
  std::vector<std::pair<std::string, std::string>> cases = {
      {"no signer", ssltest::ReadFile(W + "/nosigner.der")},
      {"data", ssltest::ReadFile(W + "/data.der")},
      {"enveloped data", ssltest::ReadFile(W + "/env.der")},
      {"a byte after it", sig + '\0'},
  };
  for (size_t cut : {size_t(2), size_t(4), size_t(5), size_t(19), sig.size() / 2, sig.size() - 1})
    cases.push_back({"cut to " + std::to_string(cut), sig.substr(0, cut)});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    for (int32_t outType : {1, 2}) {
      std::vector<char> buf(4096, '#');
      int32_t size = int32_t(buf.size());
      EXPECT_EQ(Hub().GetPureSign(e, bytes.data(), uint32_t(bytes.size()), outType, buf.data(), &size),
                CX_SSL_BAD_SIGNED_DATA);
      EXPECT_EQ(buf[0], '#');
    }
  }
}


// ---- Every form openssl signs in ------------------------------------------

// A signature as `openssl cms -sign` or `openssl smime -sign` wrote it, with
// the options it was made with.
struct TOpensslSigned {
  std::string Options;
  std::string Bytes;
  bool Attached = false;  // the data inside (-nodetach, and openssl's -stream)
  bool SignsDigest = false;  // no signed attributes: the data's digest is signed
};

class OpenSSLPeerForms : public OpenSSLPureSign {
 protected:
  void SetUp() override {
    OpenSSLPureSign::SetUp();
    ssltest::WriteFile(W + "/data.bin", Data);
    E2 = User(W + "/keys/");
    ASSERT_EQ(Hub().SetCryptoParamValue(E2, 22, u"4"), 0);
  }
  // The options of aTool's signature made by the user 83 over data.bin, read
  // back as the tool wrote it into aFile.
  TOpensslSigned Made(const std::string& aTool, const std::string& aOptions, const std::string& aFile,
                      const std::string& aSigner = "") {
    cxtest::Shell("openssl " + aTool + " -sign -binary -md sha256 -in " + W + "/data.bin -signer " +
                  (aSigner.empty() ? Cert() : aSigner) + " -inkey " + Store() + "/key.pem " + aOptions + " -out " +
                  aFile);
    TOpensslSigned s;
    s.Options = aTool + " " + aOptions;
    s.Bytes = ssltest::ReadFile(aFile);
    s.Attached = s.Bytes.find(Data) != std::string::npos;
    s.SignsDigest = aOptions.find("-noattr") != std::string::npos;
    EXPECT_FALSE(s.Bytes.empty()) << s.Options;
    return s;
  }
  // openssl's cms -stream carries the data even when not asked to; the
  // same BER signature detached, as a peer that streams a detached
  // signature writes it: the data's [0] (indefinite, one OCTET STRING
  // piece) taken out of the encapsulated content. `openssl cms -verify
  // -content` accepts it.
  TOpensslSigned Detached(const TOpensslSigned& aStreamed) {
    static const std::string kDataOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    const std::string piece = std::string("\xA0\x80\x24\x80\x04", 5) + char(Data.size()) + Data + std::string(4, '\0');
    TOpensslSigned d = aStreamed;
    const size_t at = d.Bytes.find(kDataOid + piece);
    EXPECT_NE(at, std::string::npos) << d.Options;
    if (at == std::string::npos) return d;
    d.Bytes.erase(at + kDataOid.size(), piece.size());
    d.Options += " with the data taken out";
    d.Attached = false;
    ssltest::WriteFile(W + "/detached.der", d.Bytes);
    cxtest::Shell("openssl cms -verify -noverify -binary -inform DER -in " + W + "/detached.der -content " + W +
                  "/data.bin -out /dev/null");
    return d;
  }
  // The forms in DER and BER: definite lengths, -stream and -indef, the
  // data beside or inside, signed attributes or none, from both tools; and
  // a BER signature without the data.
  std::vector<TOpensslSigned> BinaryForms() {
    std::vector<TOpensslSigned> forms;
    for (const char* tool : {"cms", "smime"})
      for (const char* encoding : {"", " -stream", " -indef"})
        for (const char* inside : {"", " -nodetach"})
          for (const char* attributes : {"", " -noattr"}) {
            const std::string file = W + "/sig" + std::to_string(forms.size()) + ".der";
            forms.push_back(Made(tool, std::string("-outform DER") + encoding + inside + attributes, file));
          }
    for (const char* attributes : {"", " -noattr"})
      forms.push_back(Detached(Made("cms", std::string("-outform DER -stream") + attributes, W + "/streamed.der")));
    return forms;
  }
  int32_t VerifyPkcs7(const std::string& aSig) {
    std::u16string uid;
    return Verify(E2, Data, aSig, uid);
  }
  // RemoveSign of aSigned in a buffer of its own; the bytes it left and the
  // signer.
  int32_t Remove(const std::string& aSigned, std::string& aLeft, std::u16string& aUID) {
    std::vector<char> buf(aSigned.begin(), aSigned.end());
    int32_t size = int32_t(buf.size());
    char16_t uid[64] = {};
    const int32_t r = Hub().RemoveSign(E2, buf.data(), &size, uid);
    aLeft.assign(buf.data(), size >= 0 && size_t(size) <= buf.size() ? size_t(size) : 0);
    aUID = uid;
    return r;
  }
  static std::string Trailer(size_t n) {
    std::string t(4, '\0');
    for (int i = 0; i < 4; ++i) t[size_t(i)] = char(uint32_t(n) >> (8 * i));
    return t;
  }
  const std::string Data = "Statement 10 of 04.03.2027";
  CxhubEngine* E2 = nullptr;
};

// GetPureSign of each form openssl signs in that the engine verifies, BER
// with indefinite lengths among them: the first signer's signature value,
// the last OCTET STRING `openssl asn1parse` shows, an RSA signature of the
// certificate's key (of the data's digest when there are no signed
// attributes).
TEST_F(OpenSSLPeerForms, PureSignIsTheSignerInfoValueOfEveryForm) {
  const std::string sha256 = cxtest::Shell("openssl dgst -binary -sha256 " + W + "/data.bin");
  int read = 0;
  for (const TOpensslSigned& f : BinaryForms()) {
    SCOPED_TRACE(f.Options);
    ASSERT_EQ(VerifyPkcs7(f.Bytes), 0) << "the engine verifies the form";
    ssltest::WriteFile(W + "/form.der", f.Bytes);
    const std::string expected = LastOctetsAsn1parseShows(W + "/form.der");
    ASSERT_EQ(expected.size(), 128u);
    const std::string recovered = RecoveredWithCertificate(expected, Cert(), W);
    ASSERT_FALSE(recovered.empty());
    if (f.SignsDigest) {
      EXPECT_EQ(recovered.substr(recovered.size() - sha256.size()), sha256);
    }
    std::string value;
    EXPECT_EQ(Pure(E2, f.Bytes, 1, value), 0);
    if (value == expected) ++read;
    ExpectPureSign(E2, f.Bytes, expected);
  }
  EXPECT_EQ(read, 26) << "forms whose value GetPureSign gave";
}

// What the engine does not read as a signature: a CMS signer named by its
// key identifier (version 3, no PKCS#7 form), and the PEM and S/MIME texts.
// VerifyData refuses each, and GetPureSign answers the code of data that is
// no signature, nothing written.
TEST_F(OpenSSLPeerForms, PureSignRefusesWhatVerifyDataCannotRead) {
  ssltest::WriteFile(W + "/ski.cnf", "[ski]\nsubjectKeyIdentifier = hash\n");
  cxtest::Shell("openssl x509 -req -in " + Store() + "/user.req -CA " + Store() + "/db/ca.pem -CAkey " + Store() +
                "/db/ca.key -set_serial 0x5A -days 30 -extfile " + W + "/ski.cnf -extensions ski -out " + W +
                "/ski.pem");
  std::vector<TOpensslSigned> forms;
  for (const char* options : {"-keyid -outform DER", "-keyid -outform DER -stream -nodetach"})
    forms.push_back(Made("cms", options, W + "/keyid" + std::to_string(forms.size()), W + "/ski.pem"));
  for (const char* tool : {"cms", "smime"})
    for (const char* options : {"-outform PEM", "-outform SMIME", "-outform PEM -stream -nodetach"})
      forms.push_back(Made(tool, options, W + "/text" + std::to_string(forms.size())));
  for (const TOpensslSigned& f : forms) {
    SCOPED_TRACE(f.Options);
    EXPECT_NE(VerifyPkcs7(f.Bytes), 0);
    for (int32_t outType : {1, 2}) {
      std::vector<char> buf(4096, '#');
      int32_t size = int32_t(buf.size());
      EXPECT_EQ(Hub().GetPureSign(E2, f.Bytes.data(), uint32_t(f.Bytes.size()), outType, buf.data(), &size),
                CX_SSL_BAD_SIGNED_DATA);
      EXPECT_EQ(buf[0], '#');
    }
  }
}

// RemoveSign of each form as the data, the signature and the data's length:
// the data alone, as the file held it and as `openssl cms -verify` takes it
// out of a signature that carries it, and the signer. The signature alone,
// as openssl wrote it (BER ends in zero bytes, read as a length of 0): the
// code of signed data that is not well formed, the buffer as it was. The
// signature after no data: it does not hold for that, and is never taken
// for want of memory.
TEST_F(OpenSSLPeerForms, RemoveSignOfEveryFormGivesTheDataBack) {
  int removed = 0, refused = 0;
  for (const TOpensslSigned& f : BinaryForms()) {
    SCOPED_TRACE(f.Options);
    if (f.Attached) {
      ssltest::WriteFile(W + "/form.der", f.Bytes);
      EXPECT_EQ(cxtest::Shell("openssl cms -verify -noverify -binary -inform DER -in " + W + "/form.der"), Data);
    }
    std::string left;
    std::u16string uid;
    const int32_t whole = Remove(Data + f.Bytes + Trailer(Data.size()), left, uid);
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(left, Data);
    EXPECT_EQ(uid, u"83");
    removed += whole == 0 && left == Data;

    const int32_t alone = Remove(f.Bytes, left, uid);
    EXPECT_EQ(alone, CX_SSL_BAD_SIGNED_DATA);
    EXPECT_EQ(left, f.Bytes);
    refused += alone == CX_SSL_BAD_SIGNED_DATA;

    const int32_t noData = Remove(f.Bytes + Trailer(0), left, uid);
    EXPECT_GT(noData, 0) << "the library's code of a signature that does not hold";
    EXPECT_EQ(left, f.Bytes + Trailer(0));
  }
  EXPECT_EQ(removed, 26);
  EXPECT_EQ(refused, 26);
}

// A signature of no data at all (an empty file signed by openssl) holds for
// no data: VerifyData answers 0, and RemoveSign of it after no data leaves
// nothing.
TEST_F(OpenSSLPeerForms, SignatureOfNoDataHolds) {
  ssltest::WriteFile(W + "/empty.bin", "");
  cxtest::Shell("openssl cms -sign -binary -md sha256 -outform DER -in " + W + "/empty.bin -signer " + Cert() +
                " -inkey " + Store() + "/key.pem -out " + W + "/empty.der");
  const std::string sig = ssltest::ReadFile(W + "/empty.der");
  ASSERT_FALSE(sig.empty());
  char16_t uid[64] = {};
  EXPECT_EQ(Hub().VerifyData(E2, nullptr, 0, sig.data(), int32_t(sig.size()), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"83");
  std::string left;
  std::u16string signer;
  EXPECT_EQ(Remove(sig + Trailer(0), left, signer), 0);
  EXPECT_EQ(left, "");
  EXPECT_EQ(signer, u"83");
  // Over other data it does not hold.
  EXPECT_GT(VerifyPkcs7(sig), 0);
}

}  // namespace
