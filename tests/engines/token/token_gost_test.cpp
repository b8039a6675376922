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
#include "../../support/child_answer.h"
#include "../../support/gost_token.h"
#include "../../support/hub_binding.h"
#include "../../support/pem_headers.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"
#include "../../support/temp_folder.h"

namespace {

#define TOKEN_HUB_ENTRIES(X)                                                               \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(GetCurrentUserUID) X(GetCryptoErrorString) \
  X(RemoteGenerateStartEx) X(SignData) X(VerifyData)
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

// pkcs11-tool loads the module.
std::string P11(const std::string& args) {
  return softhsm::Run(softhsm::ModuleHostPrefix() + "pkcs11-tool --module " + cxtest::GostModule() + " " + args);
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
    Temp = std::make_unique<cxtest::TTempFolder>("cx-token-gost-");
    Dir = Temp->Path();
    cxtest::MakeGostSlot(Dir, "00A1B2C3D4");
    P11(std::string("--init-token --label cxtoken --so-pin ") + kSoPin);
    P11(std::string("--init-pin --login --so-pin ") + kSoPin + " --pin " + kUserPin);
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + cxtest::GostModule() + ";jcPKCS11y.dll=" + cxtest::GostModule() +
            ";KxVK.dll=no_such_kxvk.so")
               .c_str(),
           1);
  }
  static void TearDownTestSuite() {
    Temp.reset();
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
    const int32_t i = cxtest::ParamNumberByName(Hub(), e, aName);
    if (i == 0) {
      ADD_FAILURE() << "no parameter";
      return;
    }
    EXPECT_EQ(Hub().SetCryptoParamValue(e, i, aValue.c_str()), 0);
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

  static inline std::unique_ptr<cxtest::TTempFolder> Temp;
  static std::string Dir;
  std::vector<CxhubEngine*> FEngines;
};
std::string TokenGost::Dir;

// The codes of a bad device, serial, PIN or algorithm, before and at the
// login (a wrong PIN among them, refused whatever another context of the
// process is logged in with).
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
  const std::string cer = Dir + "/user.cer";
  cxtest::CertifyByNewGostCa(req, ca, "CxTestCA", "0x1A2B3C", cer);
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

std::string Hex(const std::string& aBytes) {
  std::string r;
  char h[3];
  for (unsigned char c : aBytes) {
    snprintf(h, sizeof h, "%02X", c);
    r += h;
  }
  return r;
}

std::string ReadAll(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Signs with the key pair test's key and certificate, or its own.
TEST_F(TokenGost, CmsAndRawSignaturesCheckedByOpenssl) {
  const std::string cer = Dir + "/user.cer";
  if (!std::filesystem::exists(cer)) {
    // Run on its own: a key pair, its request and the CA's certificate.
    std::string pem;
    ASSERT_EQ(Request(KeyGenEngine(*this, u"a1b2c3d4", u"signkeys"), pem), 0);
    const std::string req = Dir + "/user.req", ca = Dir + "/ca";
    std::ofstream(req, std::ios::binary) << pem;
    cxtest::CertifyByNewGostCa(req, ca, "CxTestCA", "0x1A2B3C", cer);
    std::ofstream(Dir + "/data.txt") << "data to sign";
  }
  ASSERT_TRUE(std::filesystem::exists(cer));
  std::filesystem::create_directories(Dir + "/slots/ca");
  std::filesystem::copy_file(Dir + "/ca.pem", Dir + "/slots/ca/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string data = ReadAll(Dir + "/data.txt");
  ASSERT_FALSE(data.empty());
  const std::vector<std::pair<std::u16string, std::u16string>> user = {
      {u"Device name", u"RuToken ECP"}, {u"Device ID", u"00a1b2c3d4"}, {u"Current certificate", W(cer)}};

  // Mode 0: a detached CMS with the reader as unsigned attribute.
  auto params = user;
  params.emplace_back(u"Cache ID", u"cms");
  CxhubEngine* e = Engine(params);
  std::string sig(6144, '\0');
  int32_t size = 1;  // the engine takes its own maximum, 6144
  ASSERT_EQ(Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, u""), 0);
  ASSERT_GT(size, 0);
  sig.resize(size_t(size));
  const std::string p7s = Dir + "/data.p7s";
  std::ofstream(p7s, std::ios::binary) << sig;
  const std::string cms = Sh("openssl cms -engine gost -verify -binary -inform DER -in " + p7s + " -content " +
                             Dir + "/data.txt -CAfile " + Dir + "/ca.pem -out /dev/null");
  EXPECT_NE(cms.find("Verification successful"), std::string::npos) << cms;
  const std::string asn = Sh("openssl asn1parse -inform DER -in " + p7s);
  const size_t attr = asn.find(":serialNumber");
  ASSERT_NE(attr, std::string::npos) << asn;
  EXPECT_NE(asn.find("[HEX DUMP]:" + Hex(std::string("[Virtual Reader 00]:") + '\0') + "\n", attr),
            std::string::npos)
      << asn;

  // The reader and the signer's UID back from the signature.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_SIGN_READER, sig.data(), int32_t(sig.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 255);
  std::vector<char> reader(255, '#');
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_SIGN_READER, sig.data(), int32_t(sig.size()), 0, reader.data(), &size), 0);
  EXPECT_EQ(std::string(reader.data()), "Virtual Reader 00");
  EXPECT_EQ(size, 17);
  size = 17;  // no room for the zero
  EXPECT_EQ(Hub().ExportObject(e, CX_EXPORT_SIGN_READER, sig.data(), int32_t(sig.size()), 0, reader.data(), &size),
            CX_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(size, 18);
  size = 0;
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_CERT_UID_BY_SIGN, sig.data(), int32_t(sig.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 14);
  std::vector<char16_t> uid16(7, u'#');
  ASSERT_EQ(Hub().ExportObject(e, CX_EXPORT_CERT_UID_BY_SIGN, sig.data(), int32_t(sig.size()), 0, uid16.data(), &size), 0);
  EXPECT_EQ(std::u16string(uid16.data()), u"1A2B3C");
  EXPECT_EQ(size, 12);

  char16_t uid[256] = {};
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"1A2B3C");
  std::string altered = data;
  altered[0] ^= 1;
  EXPECT_EQ(Hub().VerifyData(e, altered.data(), int32_t(altered.size()), sig.data(), int32_t(sig.size()), uid), 192);
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), nullptr, 0, uid), CX_TOKEN_BAD_ARGUMENT);

  // Mode 1: the raw header and the token's signature of the token's digest.
  params = user;
  params.emplace_back(u"Cache ID", u"raw");
  params.emplace_back(u"Sign mode", u"1");
  params.emplace_back(u"Hash algorithm", u"GOST2012(256)");
  params.emplace_back(u"Sign algorithm", u"GOST2001");
  CxhubEngine* r = Engine(params);
  std::string raw(6144, '\0');
  size = 6144;
  ASSERT_EQ(Hub().SignData(r, data.data(), int32_t(data.size()), raw.data(), &size, u""), 0);
  raw.resize(size_t(size));
  const std::string header = "KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C\r\n";
  ASSERT_EQ(raw.size(), header.size() + 64);
  EXPECT_EQ(raw.substr(0, header.size()), header);
  std::ofstream(Dir + "/raw.sig", std::ios::binary) << raw.substr(header.size());
  Sh("openssl dgst -engine gost -md_gost12_256 -binary -out " + Dir + "/data12.dgst " + Dir + "/data.txt");
  EXPECT_NE(Sh("openssl pkeyutl -engine gost -verify -certin -inkey " + cer + " -keyform DER -in " + Dir +
               "/data12.dgst -sigfile " + Dir + "/raw.sig")
                .find("Signature Verified Successfully"),
            std::string::npos);

  // A verifier that never logged in: its store has not seen the signer's
  // certificate until the host puts it there.
  CxhubEngine* v = Engine({{u"Device name", u"RuToken ECP"}, {u"Device ID", u"00a1b2c3d4"}, {u"Cache ID", u"verifier"}});
  gPinRequests = 0;
  EXPECT_EQ(Hub().VerifyData(v, data.data(), int32_t(data.size()), raw.data(), int32_t(raw.size()), uid),
            CX_TOKEN_SIGNER_CERT_NOT_FOUND);
  std::string cerBytes = ReadAll(cer);
  ASSERT_EQ(Hub().Import(v, CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, cerBytes.data(), int32_t(cerBytes.size())), 0);
  uid[0] = 0;
  EXPECT_EQ(Hub().VerifyData(v, data.data(), int32_t(data.size()), raw.data(), int32_t(raw.size()), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"1A2B3C");
  EXPECT_EQ(Hub().VerifyData(v, altered.data(), int32_t(altered.size()), raw.data(), int32_t(raw.size()), uid), 192);
  EXPECT_EQ(gPinRequests, 0);  // verification needs no login

  // Headers: an extra piece is ignored; no end of header, no UID, a bad
  // key type; 9 bytes of magic alone are no raw signature.
  const std::string body = raw.substr(header.size());
  struct HeaderCase {
    std::string sign;
    int32_t result;
  } headers[] = {
      {"KxSIGN:1;XX:yy;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C;ZZ\r\n" + body, 0},
      {"KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:48;UID:1A2B3C\r\n" + body, 0},
      {"KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:1A2B3C" + body, CX_TOKEN_BAD_SIGNATURE_FORMAT},
      {"KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30\r\n" + body, CX_TOKEN_BAD_SIGNATURE_FORMAT},
      {"KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:x;UID:1A2B3C\r\n" + body, CX_TOKEN_BAD_SIGNATURE_FORMAT},
      {"KxSIGN:1;HA:MD5;SA:GOST2001;KT:$30;UID:1A2B3C\r\n" + body, CX_TOKEN_BAD_HASH_ALGORITHM},
      {"KxSIGN:1;HA:GOST2012(256);SA:DSA;KT:$30;UID:1A2B3C\r\n" + body, CX_TOKEN_BAD_SIGN_ALGORITHM},
      {"KxSIGN:1;HA:GOST2012(256);SA:GOST2001;KT:$30;UID:777\r\n" + body, CX_TOKEN_SIGNER_CERT_NOT_FOUND},
  };
  for (const HeaderCase& c : headers)
    EXPECT_EQ(Hub().VerifyData(v, data.data(), int32_t(data.size()), c.sign.data(), int32_t(c.sign.size()), uid),
              c.result)
        << c.sign.substr(0, c.sign.find('\r'));
  const std::string magic = "KxSIGN:1;";
  const int32_t asCms = Hub().VerifyData(v, data.data(), int32_t(data.size()), magic.data(), 9, uid);
  EXPECT_NE(asCms, 0);
  EXPECT_NE(asCms, CX_TOKEN_BAD_SIGNATURE_FORMAT);

  // Algorithm texts: names in any case, decimal and "$" numbers, and the
  // module's refusals.
  struct AlgCase {
    std::u16string hash, sign;
    int32_t result;
  } algs[] = {
      {u"gost2012(256)", u"gost2001", 0},
      {u"$D4321012", u"4609", 0},
      {u"MD5", u"GOST2001", CX_TOKEN_BAD_HASH_ALGORITHM},
      {u"GOST2012(256)", u"$", CX_TOKEN_BAD_SIGN_ALGORITHM},
      {u"$1", u"GOST2001", CX_TOKEN_HASH_NOT_SUPPORTED},
      {u"GOST2012(512)", u"GOST2001", CX_TOKEN_ALGORITHMS_INCOMPATIBLE},
  };
  for (const AlgCase& c : algs) {
    Set(r, u"Hash algorithm", c.hash);
    Set(r, u"Sign algorithm", c.sign);
    std::string out(6144, '\0');
    size = 6144;
    const int32_t res = Hub().SignData(r, data.data(), int32_t(data.size()), out.data(), &size, u"");
    EXPECT_EQ(res, c.result) << std::string(c.hash.begin(), c.hash.end());
    if (res == 0) {
      out.resize(size_t(size));
      EXPECT_EQ(Hub().VerifyData(r, data.data(), int32_t(data.size()), out.data(), size, uid), 0);
    }
  }

  // A reader with a display is required and this is an ordinary one.
  for (CxhubEngine* x : {e, r}) {
    Set(x, u"Safe device", u"1");
    size = 6144;
    EXPECT_EQ(Hub().SignData(x, data.data(), int32_t(data.size()), sig.data(), &size, u""),
              CX_TOKEN_READER_NOT_SAFE);
    Set(x, u"Safe device", u"0");
  }
}

// A certificate of the module's trusted folder in PEM whose block carries
// headers, an encrypted block's among them, is passed over when a PKCS#7
// signature is verified, as if the folder did not hold it, and nothing asks
// for a pass phrase. Before, the module read the folder's PEM files with
// libcrypto's reader without a pass-phrase callback, which asked on the
// terminal, or read standard input when the process had none. Each
// verification runs in a child process without a terminal whose standard
// input holds a line that must be left unread; the parent verifies
// nothing, so each child reads the folder as it finds it.
TEST_F(TokenGost, TrustedCertificatesInPemWithHeadersAreReadWithoutAskingForAPassPhrase) {
  const std::string w = Dir + "/pem_headers";
  std::filesystem::create_directories(w);
  for (const char* name : {"ca", "user"})
    Sh("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + w + "/" + name + ".key");
  Sh("openssl req -engine gost -x509 -new -key " + w + "/ca.key -subj /CN=PemHeadersCA -days 30 -out " + w +
     "/ca.pem");
  Sh("openssl req -engine gost -new -key " + w + "/user.key -subj /CN=PemHeadersUser -out " + w + "/user.csr");
  Sh("openssl x509 -engine gost -req -in " + w + "/user.csr -CA " + w + "/ca.pem -CAkey " + w +
     "/ca.key -set_serial 0x5E5E -days 30 -out " + w + "/user.pem");
  const std::string data = "payment order 5";
  std::ofstream(w + "/data", std::ios::binary) << data;
  Sh("openssl cms -engine gost -sign -binary -signer " + w + "/user.pem -inkey " + w + "/user.key -in " + w +
     "/data -outform DER -out " + w + "/sig.der");
  const std::string sig = ReadAll(w + "/sig.der"), ca = ReadAll(w + "/ca.pem");
  ASSERT_FALSE(sig.empty());
  ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  CxhubEngine* v = Engine({{u"Device name", u"RuToken ECP"}, {u"Device ID", u"00a1b2c3d4"}, {u"Cache ID", u"pem"}});
  const auto verify = [&] {
    char16_t uid[256] = {};
    return Hub().VerifyData(v, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid);
  };
  // The trusted folder holds the CA's certificate as it came, then nothing
  // (the answer of a chain that cannot be built), then the certificate with
  // the headers.
  const std::string trusted = Dir + "/slots/ca";
  std::filesystem::remove_all(trusted);
  std::filesystem::create_directories(trusted);
  std::ofstream(trusted + "/ca.pem", std::ios::binary) << ca;
  EXPECT_EQ(cxtest::AnswerWithoutTerminal(verify), "answer 0");
  std::filesystem::remove(trusted + "/ca.pem");
  const std::string noChain = cxtest::AnswerWithoutTerminal(verify);
  EXPECT_NE(noChain, "answer 0");
  EXPECT_EQ(noChain.rfind("answer ", 0), 0u) << noChain;
  for (const std::string& headers : {cxtest::kEncryptedPemHeaders, cxtest::kOtherPemHeaders}) {
    SCOPED_TRACE(headers);
    std::filesystem::remove(trusted + "/ca.pem");
    std::ofstream(trusted + "/ca.pem", std::ios::binary) << cxtest::WithPemHeaders(ca, headers);
    EXPECT_EQ(cxtest::AnswerWithoutTerminal(verify), noChain);
  }
}

}  // namespace
