// The token context against SoftHSM2 tokens served under the vendor
// library names (loader aliases), pkcs11-tool as the independent view, and
// fixture modules for the version check and an empty reader.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "altok_h.h"
#include "cx_results_token.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"
#include "token_der.h"

namespace {

using namespace token;

std::u16string gPin;
int gPinRequests = 0;
std::u16string gLastKeyName;

CxBool32 CX_STDCALL GivePin(const char16_t* aKeyName, char16_t* aBuf, int32_t aSize) {
  ++gPinRequests;
  gLastKeyName = aKeyName;
  if (int32_t(gPin.size()) >= aSize) return 0;
  std::copy(gPin.begin(), gPin.end(), aBuf);
  aBuf[gPin.size()] = 0;
  return 1;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<uint8_t> ReadBytes(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class TokenContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (softhsm::Available())
      Store = new softhsm::TTokenStore({{"tokenA", "1111"}, {"tokenB", "2222"}});
  }
  static void TearDownTestSuite() {
    delete Store;
    Store = nullptr;
  }

  void SetUp() override {
    if (!Store) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_EQ(Store->Tokens.size(), 2u);
    const std::string hsm = softhsm::kModule;
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + hsm + ";jcPKCS11-2.dll=" + hsm + ";jcPKCS11y.dll=" + hsm +
            ";KxVK.dll=no_such_kxvk.so")
               .c_str(),
           1);
    ResetProcessPinCallbacks();
    gPinRequests = 0;
    gPin.clear();
  }
  void TearDown() override {
    FContexts.clear();
    UnloadDLL();
    ResetProcessPinCallbacks();
    unsetenv("CX_LIBRARY_ALIASES");
  }

  TARDToken_DLL& Context(const std::u16string& aDevice, const std::string& aSerial,
                         bool aWithPin = true) {
    TUserParam p;
    p.DeviceName = aDevice;
    p.SerialNo = aSerial;
    p.PubKey.clear();
    int32_t loadError = -1;
    FContexts.push_back(std::make_unique<TARDToken_DLL>(loadError, p));
    EXPECT_EQ(loadError, 0);
    if (aWithPin) FContexts.back()->SetInternalPasswordCallback(nullptr, GivePin);
    return *FContexts.back();
  }

  static softhsm::TTokenStore* Store;
  std::vector<std::unique_ptr<TARDToken_DLL>> FContexts;
};
softhsm::TTokenStore* TokenContext::Store = nullptr;

TEST_F(TokenContext, TokenListSerialSelectionAndMechanismInfo) {
  TARDToken_DLL& ctx = Context(kDeviceRutoken, "");
  std::string list;
  ASSERT_EQ(ctx.GetTokenSerialList(list), 0);
  for (const auto& t : Store->Tokens) EXPECT_NE(list.find(t.Serial), std::string::npos) << list;

  const std::string serial = Store->Tokens[1].Serial;
  std::string upper = serial;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string serial;
    int32_t result;
  } cases[] = {{serial, 0}, {"000" + upper, 0}, {"DEADBEEF", CX_TOKEN_SERIAL_NOT_FOUND},
               {"", CX_TOKEN_NO_SERIAL}};
  for (const Case& c : cases) {
    int32_t index = -1;
    EXPECT_EQ(ctx.FindSlotBySerial(c.serial, index), c.result) << c.serial;
    if (c.result == 0) {
      EXPECT_EQ(ctx.Tokens()[size_t(index)]->SerialNo(), serial);
    }
  }

  // Several tokens and no serial: none is chosen. With a serial the
  // library's answer comes back.
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(ctx.GetMechanismInfo(CKM_SHA256, "", info), CX_TOKEN_SEVERAL_TOKENS);
  ASSERT_EQ(ctx.GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, serial, info), 0);
  EXPECT_TRUE(info.flags & CKF_GENERATE_KEY_PAIR);
  EXPECT_EQ(ctx.GetMechanismInfo(0xD4321005UL, serial, info), int32_t(CKR_MECHANISM_INVALID));
}

TEST_F(TokenContext, LoginAnswersOfTheTokenAndThePinChain) {
  const softhsm::TToken& a = Store->Tokens[0];
  TARDToken_DLL& ctx = Context(kDeviceRutoken, a.Serial);

  gPin = u"9999";  // wrong
  EXPECT_EQ(ctx.InitTokenWork(a.Serial, 0), int32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(ctx.FSession, 0u);  // the failed login closed its session
  EXPECT_EQ(gLastKeyName.substr(gLastKeyName.size() - a.Serial.size()),
            std::u16string(a.Serial.begin(), a.Serial.end()));

  gPin.clear();  // the callback says yes but gives nothing
  EXPECT_EQ(ctx.InitTokenWork(a.Serial, 0), CX_TOKEN_EMPTY_PIN);

  gPin = Wide(a.Pin);
  ASSERT_EQ(ctx.InitTokenWork(a.Serial, 0), 0);
  EXPECT_TRUE(ctx.CheckSession(ctx.FSession, true));
  EXPECT_EQ(ctx.FVerifySession, ctx.FSession);

  // Login state is per process: a second context on the same token gets
  // "already logged in", which counts as success.
  TARDToken_DLL& other = Context(kDeviceRutoken, a.Serial);
  EXPECT_EQ(other.InitTokenWork(a.Serial, 0), 0);
  EXPECT_TRUE(other.CheckSession(other.FSession, true));

  EXPECT_EQ(ctx.Logout(), 0);
  EXPECT_EQ(ctx.FSession, 0u);
  EXPECT_FALSE(ctx.CheckSession(ctx.FSession, false));
}

// The token's one login of the process, on SoftHSM2: every PIN a context
// gives is judged by the token, also while another context holds the
// login (the login is ended first): a wrong one is refused with the
// token's own answer and leaves the token logged out, so that the other
// contexts log in again; a context logging in again with the right PIN,
// or out, keeps the token logged in for the others, and the last one out
// logs the token out (SoftHSM2's session state shows it). Before the
// contexts shared the login, a wrong PIN counted as logged in and any
// context's logout ended the login of all; before every PIN went to the
// token, a wrong PIN beside another context's login was compared with the
// PIN of that login and never reached the token.
TEST_F(TokenContext, ContextsShareTheTokensOneLogin) {
  const softhsm::TToken& a = Store->Tokens[0];
  TARDToken_DLL& first = Context(kDeviceRutoken, a.Serial);
  TARDToken_DLL& second = Context(kDeviceRutoken, a.Serial);
  TARDToken_DLL& third = Context(kDeviceRutoken, a.Serial);
  const auto state = [](TARDToken_DLL& aCtx, CK_SESSION_HANDLE aSession) {
    CK_SESSION_INFO info{};
    return aCtx.dll->P.FC_GetSessionInfo(aSession, &info) == CKR_OK ? info.state : ~CK_STATE(0);
  };
  gPin = Wide(a.Pin);
  ASSERT_EQ(first.InitTokenWork(a.Serial, 0), 0);
  gPin = u"9999";
  EXPECT_EQ(second.InitTokenWork(a.Serial, 0), int32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(second.FSession, 0u);
  EXPECT_EQ(state(first, first.FSession), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(first.LoginState(), TLoginState::Gone);
  gPin = Wide(a.Pin);
  ASSERT_EQ(first.InitTokenWork(a.Serial, 0), 0);
  ASSERT_EQ(second.InitTokenWork(a.Serial, 0), 0);
  ASSERT_EQ(second.InitTokenWork(a.Serial, 0), 0);  // a new login of its own
  EXPECT_EQ(state(first, first.FSession), CKS_RW_USER_FUNCTIONS);
  EXPECT_NE(first.LoginState(), TLoginState::Gone);
  EXPECT_EQ(first.Logout(), 0);
  EXPECT_EQ(state(second, second.FSession), CKS_RW_USER_FUNCTIONS);
  gPin = u"9999";
  EXPECT_EQ(third.InitTokenWork(a.Serial, 0), int32_t(CKR_PIN_INCORRECT));
  EXPECT_EQ(state(second, second.FSession), CKS_RW_PUBLIC_SESSION);
  gPin = Wide(a.Pin);
  ASSERT_EQ(second.InitTokenWork(a.Serial, 0), 0);
  EXPECT_EQ(second.Logout(), 0);
  third.Params.SerialNo = a.Serial;
  ASSERT_EQ(third.OpenSessionForVerify(), 0);
  EXPECT_EQ(state(third, third.FVerifySession), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(TokenLoginRecords(), 0u);
}

TEST_F(TokenContext, SafeDeviceWithAnOrdinaryReaderIsRefusedBeforeAnySession) {
  const softhsm::TToken& a = Store->Tokens[0];
  TARDToken_DLL& ctx = Context(kDeviceRutoken, a.Serial);
  gPin = Wide(a.Pin);
  EXPECT_EQ(ctx.InitTokenWork(a.Serial, 1), CX_TOKEN_READER_NOT_SAFE);
  EXPECT_EQ(ctx.FSession, 0u);
  EXPECT_EQ(gPinRequests, 0);
}

TEST_F(TokenContext, NoPinSourceAtAll) {
  const softhsm::TToken& a = Store->Tokens[0];
  TARDToken_DLL& ctx = Context(kDeviceRutoken, a.Serial, false);
  EXPECT_EQ(ctx.InitTokenWork(a.Serial, 0), CX_TOKEN_NO_PIN_SOURCE);
  EXPECT_EQ(ctx.FSession, 0u);
}

TEST_F(TokenContext, LibraryInitialisedByAnotherComponentIsNeverFinalisedByUs) {
  void* lib = dlopen(softhsm::kModule, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto init = reinterpret_cast<CK_RV (*)(CK_VOID_PTR)>(dlsym(lib, "C_Initialize"));
  auto fin = reinterpret_cast<CK_RV (*)(CK_VOID_PTR)>(dlsym(lib, "C_Finalize"));
  auto slots =
      reinterpret_cast<CK_RV (*)(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR)>(dlsym(lib, "C_GetSlotList"));
  ASSERT_EQ(init(nullptr), CKR_OK);

  TARDToken_DLL& ctx = Context(kDeviceRutoken, "");
  ASSERT_EQ(ctx.LoadTokens(), 0);  // 401 counted as initialised
  EXPECT_FALSE(ctx.dll->FDoFinalize);
  FContexts.clear();
  UnloadDLL();
  CK_ULONG n = 0;
  EXPECT_EQ(slots(CK_TRUE, nullptr, &n), CKR_OK);  // still initialised: no C_Finalize came
  EXPECT_EQ(fin(nullptr), CKR_OK);
  dlclose(lib);
}

TEST_F(TokenContext, LibraryFinalisedBehindOurBackIsInitialisedAgain) {
  TARDToken_DLL& ctx = Context(kDeviceRutoken, "");
  ASSERT_EQ(ctx.LoadTokens(), 0);
  EXPECT_TRUE(ctx.dll->FDoFinalize);
  void* lib = dlopen(softhsm::kModule, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto fin = reinterpret_cast<CK_RV (*)(CK_VOID_PTR)>(dlsym(lib, "C_Finalize"));
  ASSERT_EQ(fin(nullptr), CKR_OK);
  EXPECT_EQ(ctx.LoadTokens(), int32_t(CKR_CRYPTOKI_NOT_INITIALIZED));
  EXPECT_FALSE(ctx.dll->IsInitialized());
  EXPECT_EQ(ctx.LoadTokens(), 0);
  EXPECT_EQ(ctx.Tokens().size(), 3u);  // two tokens and SoftHSM's free slot
  dlclose(lib);
}

// The certificate object: SoftHSM2 wants CKA_SUBJECT, which only the
// JaCarta-2 template carries; pkcs11-tool reads the object back.
TEST_F(TokenContext, CertificateObjectTemplates) {
  const softhsm::TToken& a = Store->Tokens[0];
  const std::string der = Store->Dir + "/self.der";
  softhsm::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               Store->Dir + "/self.key -subj '/CN=Token Test/O=Cx' -days 2 -outform DER -out " + der);
  const std::vector<uint8_t> cert = ReadBytes(der);
  ASSERT_FALSE(cert.empty());
  TCertInfo info;
  info.UID = "1A2B3C";
  ASSERT_TRUE(tokentest::SerialAndSubject(cert, info.SerialDer, info.SubjectDer));

  TARDToken_DLL& ctx = Context(kDeviceRutoken, a.Serial);
  gPin = Wide(a.Pin);
  ASSERT_EQ(ctx.InitTokenWork(a.Serial, 0), 0);
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(ctx.LoadCER(cert, info, h, info.UID), int32_t(CKR_TEMPLATE_INCOMPLETE));
  ASSERT_EQ(ctx.LoadCERJC2(cert, info, h, info.UID), 0);
  EXPECT_NE(h, 0u);
  CK_OBJECT_HANDLE found = 0;
  EXPECT_EQ(ctx.FindCertByName("1A2B3C", found), 0);
  EXPECT_EQ(found, h);
  EXPECT_EQ(ctx.FindCertByName("FFFF", found), 0);
  EXPECT_EQ(found, 0u);
  ctx.Logout();

  const std::string listing =
      softhsm::Run(std::string("pkcs11-tool --module ") + softhsm::kModule + " --token-label " +
                   a.Label + " --login --pin " + a.Pin + " -O --type cert");
  EXPECT_NE(listing.find("314132423343"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Token Test"), std::string::npos) << listing;
}

// Login time-outs count elapsed time on a monotonic clock (here a clock of
// the test's own).
TEST_F(TokenContext, LoginTimeOutsOnAMonotonicClock) {
  TARDToken_DLL& ctx = Context(kDeviceRutoken, "");
  int64_t now = 1000000;
  ctx.SetClock([&] { return now; });
  struct Case {
    int32_t lrk, lok;
    std::vector<int64_t> gaps;       // seconds between uses after the login
    std::vector<bool> loginAgain;    // per use
  } cases[] = {
      {60, 5, {3, 3, 3}, {false, false, false}},
      {60, 5, {6}, {true}},
      {60, 5, {3, 6}, {false, true}},
      {0, 5, {0, 1}, {true, true}},
      {60, 0, {0, 1}, {true, true}},
      {10, 5, {4, 4, 4}, {false, false, true}},  // 12 s since the login
  };
  for (const Case& c : cases) {
    TUserParam p;
    p.LRK_TO = c.lrk;
    p.LOK_TO = c.lok;
    ctx.SetupUserParams(p);
    ctx.MarkLoggedIn();
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      now += c.gaps[i] * 1000;
      const bool expired = ctx.LoginExpired();
      EXPECT_EQ(expired, c.loginAgain[i]) << c.lrk << "/" << c.lok << " use " << i;
      if (expired)
        ctx.MarkLoggedIn();
      else
        ctx.MarkUsed();
    }
  }
  // A day later the time of day is the same again; the login has run out.
  TUserParam p;
  ctx.SetupUserParams(p);
  ctx.MarkLoggedIn();
  now += 86400LL * 1000;
  EXPECT_TRUE(ctx.LoginExpired());
}

// The key-generation check reads the library's file version (the GOST
// module built as versions 1.5.1.0 and 1.5.1.1).
TEST_F(TokenContext, DriverVersionDecidesTheKeyAlgorithms) {
  const std::string bin = CX_BIN_DIR;
  struct Case {
    const char* file;
    std::u16string device;
    int32_t keyAlg, result;
  } cases[] = {
      {"v1510", kDeviceRutoken, 2, CX_TOKEN_DRIVER_TOO_OLD},
      {"v1510", kDeviceRutoken, 1, 0},
      {"v1511", kDeviceRutoken, 2, 0},
      {"v1511", kDeviceRutoken, 0, 0},
      {"v1511", kDeviceJaCarta, 1, CX_TOKEN_DRIVER_TOO_OLD},
      {"v1511", kDeviceJaCarta, 0, 0},
      {"v1510", kDeviceJaCarta2, 2, 0},
  };
  for (const Case& c : cases) {
    const std::string lib = bin + "/gostp11_flavours/" + c.file + "/gostp11.so";
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + lib + ";jcPKCS11y.dll=" + lib + ";jcPKCS11-2.dll=" + lib).c_str(), 1);
    TARDToken_DLL& ctx = Context(c.device, "");
    ASSERT_TRUE(ctx.IsLibraryLoaded()) << lib;
    TKeyGenParam kg;
    kg.KeyAlg = c.keyAlg;
    EXPECT_EQ(ctx.CheckVendorVersion(kg), c.result) << c.file << " alg " << c.keyAlg;
    FContexts.clear();
    UnloadDLL();
  }
}

TEST_F(TokenContext, NoTokenInTheReader) {
  const std::string lib = std::string(CX_BIN_DIR) + "/cx_test_pkcs11_mock_complete.so";
  setenv("CX_LIBRARY_ALIASES", ("rtPKCS11ECP.dll=" + lib).c_str(), 1);
  setenv("CX_TEST_P11_TOKEN_RV", std::to_string(CKR_TOKEN_NOT_PRESENT).c_str(), 1);
  TARDToken_DLL& ctx = Context(kDeviceRutoken, "");
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(ctx.GetMechanismInfo(CKM_GOSTR3410_KEY_PAIR_GEN, "", info), CX_TOKEN_NO_TOKEN);
  EXPECT_TRUE(ctx.Tokens().empty());
  unsetenv("CX_TEST_P11_TOKEN_RV");
}

}  // namespace
