// The token engine through the dispatcher ("ZAZ Token GOST") on our GOST
// PKCS#11 module, served under the vendors' library names, with a token set
// up by pkcs11-tool; openssl and pkcs11-tool check what the engine made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "cx_results_token.h"
#include "../../support/hub_binding.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"

namespace {

#define TOKEN_HUB_ENTRIES(X)                                                               \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(GetCurrentUserUID) X(GetCryptoErrorString) \
  X(RemoteGenerateStartEx)
CX_TEST_HUB(TOKEN_HUB_ENTRIES)

const char* kUserPin = "123456";
const char* kSoPin = "87654321";
std::u16string gPin;
int gPinRequests = 0;

CxBool32 CX_STDCALL GivePin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  ++gPinRequests;
  if (int32_t(gPin.size()) >= aSize) return 0;
  std::copy(gPin.begin(), gPin.end(), aBuf);
  aBuf[gPin.size()] = 0;
  return 1;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Module() { return std::string(CX_BIN_DIR) + "/gostp11.so"; }

// pkcs11-tool loads the module; in a sanitizer build the module needs the
// sanitizer runtimes loaded first.
std::string P11(const std::string& args) {
  std::string prefix;
#if defined(__SANITIZE_ADDRESS__)
  static const std::string runtimes = [] {
    std::string r = softhsm::Run("gcc -print-file-name=libasan.so") + ":" +
                    softhsm::Run("gcc -print-file-name=libubsan.so");
    r.erase(std::remove(r.begin(), r.end(), '\n'), r.end());
    return r;
  }();
  prefix = "LD_PRELOAD=" + runtimes + " ASAN_OPTIONS=detect_leaks=0 ";
#endif
  return softhsm::Run(prefix + "pkcs11-tool --module " + Module() + " " + args);
}

// Runs a shell command; its standard output and standard error.
std::string Sh(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {};
  std::string out = softhsm::Drain(p);
  pclose(p);
  return out;
}

class TokenGost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cx-token-gost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    std::filesystem::create_directories(Dir + "/slots/slot0");
    std::filesystem::create_directories(Dir + "/capi");
    std::ofstream(Dir + "/slots/slot0/slot.conf")
        << "description=Aktiv Rutoken ECP 0\nserial=00A1B2C3D4\nmodel=Rutoken ECP\n";
    setenv("CX_GOSTP11_DIR", (Dir + "/slots").c_str(), 1);
    setenv("CX_CAPI_HOME", (Dir + "/capi").c_str(), 1);
    P11(std::string("--init-token --label cxtoken --so-pin ") + kSoPin);
    P11(std::string("--init-pin --login --so-pin ") + kSoPin + " --pin " + kUserPin);
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + Module() + ";jcPKCS11y.dll=" + Module() +
            ";KxVK.dll=no_such_kxvk.so")
               .c_str(),
           1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr);
    gPin = W(kUserPin);
    gPinRequests = 0;
  }
  void TearDown() override {
    for (CxhubEngine* e : FEngines) Hub().DoneCryptoEngine(e);
  }

  CxhubEngine* Engine(const std::vector<std::pair<std::u16string, std::u16string>>& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    EXPECT_NE(e, nullptr);
    FEngines.push_back(e);
    EXPECT_EQ(Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&GivePin), 0), 0);
    for (const auto& [name, value] : aParams) Set(e, name, value);
    return e;
  }
  static void Set(CxhubEngine* e, const std::u16string& aName, const std::u16string& aValue) {
    const int32_t n = Hub().GetCryptoParamNumber(e);
    for (int32_t i = 1; i <= n; ++i) {
      char16_t buf[256] = {};
      Hub().GetCryptoParamName(e, i, buf);
      if (aName == buf) {
        EXPECT_EQ(Hub().SetCryptoParamValue(e, i, aValue.c_str()), 0);
        return;
      }
    }
    ADD_FAILURE() << "no parameter";
  }
  static CxhubEngine* KeyGenEngine(TokenGost& t, const std::u16string& aSerial,
                                   const std::u16string& aCacheID) {
    return t.Engine({{u"Device name", u"RuToken ECP"},
                     {u"Key gen - Device ID", aSerial},
                     {u"Key gen - Algorithm", u"1"},
                     {u"Key gen - Common name", u"Иван Петров"},
                     {u"Key gen - Company", u"Cx Test"},
                     {u"Cache ID", aCacheID}});
  }
  static int32_t Request(CxhubEngine* e, std::string& aPem, int32_t aRoom = 10240) {
    std::vector<char> buf(static_cast<size_t>(aRoom), 0);
    int32_t size = aRoom;
    const int32_t r = Hub().ExportObject(e, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, buf.data(), &size);
    if (r == 0) aPem.assign(buf.data(), size_t(size));
    return r;
  }
  static std::vector<std::string> Labels(bool aLogin) {
    return softhsm::ObjectLabels(P11(aLogin ? std::string("--login --pin ") + kUserPin + " -O" : "-O"));
  }

  static std::string Dir;
  std::vector<CxhubEngine*> FEngines;
};
std::string TokenGost::Dir;

// Runs first: the login state of the module belongs to the process, and a
// context logged in would make a wrong PIN count as "already logged in".
TEST_F(TokenGost, CodesBeforeAndAtTheLogin) {
  struct Case {
    std::u16string device, serial, alg;
    std::u16string pin;
    int32_t result;
  } cases[] = {
      {u"RuToken ECP", u"", u"1", W(kUserPin), CX_TOKEN_NO_SERIAL},
      {u"RuToken ECP", u"FFFF", u"1", W(kUserPin), CX_TOKEN_SERIAL_NOT_FOUND},
      {u"RuToken ECP", u"a1b2c3d4", u"1", u"000000", int32_t(0xA0)},  // wrong PIN
      {u"RuToken ECP", u"a1b2c3d4", u"1", u"", CX_TOKEN_EMPTY_PIN},
      {u"RuToken ECP", u"a1b2c3d4", u"3", W(kUserPin), CX_TOKEN_UNKNOWN_KEY_ALGORITHM},
      {u"eToken GOST / JaCarta GOST", u"a1b2c3d4", u"2", W(kUserPin), CX_TOKEN_DRIVER_TOO_OLD},
      {u"eToken GOST / JaCarta GOST", u"a1b2c3d4", u"1", W(kUserPin), CX_TOKEN_DRIVER_TOO_OLD},
  };
  int n = 0;
  for (const Case& c : cases) {
    CxhubEngine* e = Engine({{u"Device name", c.device},
                             {u"Key gen - Device ID", c.serial},
                             {u"Key gen - Algorithm", c.alg},
                             {u"Key gen - Common name", u"X"},
                             {u"Cache ID", W("codes" + std::to_string(n++))}});
    gPin = c.pin;
    std::string pem;
    EXPECT_EQ(Request(e, pem), c.result) << n;
  }
  EXPECT_TRUE(Labels(true).empty());  // no key pair was left behind
  std::vector<char16_t> text(256, 0);
  Hub().GetCryptoErrorString(FEngines.back(), CX_TOKEN_DRIVER_TOO_OLD, text.data());
  EXPECT_EQ(std::u16string(text.data()),
            u"Выбранный алгоритм генерации ключей не поддерживается текущей версией драйвера.");
  Hub().GetCryptoErrorString(FEngines.back(), 160, text.data());
  EXPECT_EQ(std::u16string(text.data()), u"Функции передан неверный ПИН-код.");
}

TEST_F(TokenGost, KeyPairRequestCertificateAndTheUsersCertificateOnTheToken) {
  // The token list and the one token by its serial in other letter case.
  CxhubEngine* e = KeyGenEngine(*this, u"a1b2c3d4", u"keygen");
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, nullptr, &size), 0);
  std::vector<char16_t> list(size_t(size) / 2 + 1, 0);
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, list.data(), &size), 0);
  EXPECT_EQ(std::u16string(list.data()), u"00A1B2C3D4");

  // The key-pair mechanism, repacked into 12 bytes.
  uint32_t info[3] = {};
  size = 12;
  const std::u16string serial = u"a1b2c3d4";
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_TOKEN_MECHANISM_INFO, const_cast<char16_t*>(serial.c_str()),
                               int32_t(serial.size() * 2), 0x1200, info, &size),
            0);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(info[0], 256u);
  EXPECT_TRUE(info[2] & 0x10000u);

  // Size query and a buffer one byte short: no key pair is made.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 10240);
  std::string pem;
  EXPECT_EQ(Request(e, pem, 10239), CX_TOKEN_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Labels(true).empty());

  ASSERT_EQ(Request(e, pem), 0);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\r\n", 0), 0u);
  const std::string req = Dir + "/user.req";
  std::ofstream(req, std::ios::binary) << pem;
  EXPECT_NE(Sh("openssl req -engine gost -in " + req + " -verify -noout").find("verify OK"),
            std::string::npos);
  const std::string text = Sh("openssl req -engine gost -in " + req + " -noout -text -nameopt utf8");
  EXPECT_NE(text.find("Subject: CN=Иван Петров, O=Cx Test, C=RU\n"), std::string::npos) << text;
  EXPECT_NE(text.find("GOST R 34.10-2012 with 256 bit modulus"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;

  // On the token: the pair, the private key only after login.
  const std::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  const std::vector<std::string> all = Labels(true);
  ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(all);
  std::string id;
  for (const std::string& l : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, guid)) << l;
    if (id.empty()) id = m.str();
    EXPECT_EQ(m.str(), id);
    EXPECT_EQ(m.str().size(), 38u);
  }
  EXPECT_NE(std::find(all.begin(), all.end(), "Private key " + id), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "Public key " + id), all.end());
  EXPECT_EQ(Labels(false), std::vector<std::string>{"Public key " + id});

  // An openssl CA issues the certificate, serial 1A2B3C.
  const std::string ca = Dir + "/ca";
  Sh("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + ca + ".key");
  Sh("openssl req -engine gost -x509 -new -key " + ca + ".key -subj /CN=CxTestCA -days 30 -out " + ca + ".pem");
  const std::string cer = Dir + "/user.cer";
  Sh("openssl x509 -engine gost -req -in " + req + " -CA " + ca + ".pem -CAkey " + ca +
     ".key -set_serial 0x1A2B3C -days 30 -outform DER -out " + cer);
  ASSERT_TRUE(std::filesystem::exists(cer));

  // The token's key signs a digest that openssl verifies against it.
  std::string hexId;
  for (unsigned char c : id) {
    char h[3];
    snprintf(h, sizeof h, "%02x", c);
    hexId += h;
  }
  std::ofstream(Dir + "/data.txt") << "data to sign";
  Sh("openssl dgst -engine gost -md_gost12_256 -binary -out " + Dir + "/data.dgst " + Dir + "/data.txt");
  P11(std::string("--login --pin ") + kUserPin + " --sign -m GOSTR3410 --id " + hexId + " -i " + Dir +
      "/data.dgst -o " + Dir + "/data.sig");
  EXPECT_NE(Sh("openssl pkeyutl -engine gost -verify -certin -inkey " + cer + " -keyform DER -in " +
               Dir + "/data.dgst -sigfile " + Dir + "/data.sig")
                .find("Signature Verified Successfully"),
            std::string::npos);

  // The user's engine: the certificate's UID, and the certificate object
  // written next to the key on the first login.
  CxhubEngine* u = Engine({{u"Device name", u"RuToken ECP"},
                           {u"Device ID", u"00a1b2c3d4"},
                           {u"Current certificate", W(cer)}});
  char16_t uid[256] = {};
  gPinRequests = 0;
  ASSERT_EQ(Hub().GetCurrentUserUID(u, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"1A2B3C");
  std::vector<char16_t> checked(256, 0);
  size = 512;
  ASSERT_EQ(Hub().ExportObject(u, CX_EXPORT_CHECKED_UID, nullptr, 0, 0, checked.data(), &size), 0);
  EXPECT_EQ(std::u16string(checked.data()), u"1A2B3C");
  EXPECT_EQ(size, 12);
  EXPECT_EQ(gPinRequests, 1);
  size = 512;
  ASSERT_EQ(Hub().ExportObject(u, CX_EXPORT_CHECKED_UID, nullptr, 0, 0, checked.data(), &size), 0);
  EXPECT_EQ(gPinRequests, 1);  // the login is reused
  const std::string objects = P11(std::string("--login --pin ") + kUserPin + " -O --type cert");
  EXPECT_NE(objects.find("314132423343"), std::string::npos) << objects;

  // Another "Cache ID" is another context with a login of its own; with no
  // login time-out every operation logs in again.
  const std::vector<std::pair<std::u16string, std::u16string>> user = {
      {u"Device name", u"RuToken ECP"}, {u"Device ID", u"00a1b2c3d4"}, {u"Current certificate", W(cer)}};
  for (const auto& [timeout, requests] : {std::pair<std::u16string, int>{u"60", 1}, {u"0", 2}}) {
    auto params = user;
    params.emplace_back(u"Cache ID", u"timeout" + timeout);
    params.emplace_back(u"Key request time out", timeout);
    CxhubEngine* other = Engine(params);
    gPinRequests = 0;
    for (int i = 0; i < 2; ++i) {
      size = 512;
      EXPECT_EQ(Hub().ExportObject(other, CX_EXPORT_CHECKED_UID, nullptr, 0, 0, checked.data(), &size), 0);
    }
    EXPECT_EQ(gPinRequests, requests) << "time-out " << std::string(timeout.begin(), timeout.end());
  }

  // A new key pair for the holder of the certificate: the request carries
  // the certificate's subject.
  std::vector<char> transfer(10240, '#');
  int32_t step = 0;
  ASSERT_EQ(Hub().RemoteGenerateStartEx(u, u"", transfer.data(), &step), 0);
  EXPECT_EQ(step, 1);
  const std::string remote = transfer.data();
  EXPECT_EQ(remote.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  std::ofstream(Dir + "/remote.req", std::ios::binary) << remote;
  EXPECT_NE(Sh("openssl req -engine gost -in " + Dir + "/remote.req -verify -noout").find("verify OK"),
            std::string::npos);
  EXPECT_NE(Sh("openssl req -engine gost -in " + Dir + "/remote.req -noout -subject -nameopt utf8")
                .find("CN=Иван Петров, O=Cx Test, C=RU"),
            std::string::npos);
  const std::vector<std::string> open = Labels(false);
  EXPECT_EQ(std::count_if(open.begin(), open.end(),
                          [](const std::string& l) { return l.rfind("Public key {", 0) == 0; }),
            2);  // two public keys now
}

}  // namespace
