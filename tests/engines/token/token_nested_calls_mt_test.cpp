// Calls into the token engine ("ZAZ Token GOST", on our GOST PKCS#11
// module) that the host makes from inside its own callbacks, on a second
// handle of the thread the engine called it on: from the debug callback
// while one or eight threads sign, and from the PIN request of the login
// (which the engine makes under its context's lock) while they sign. Each
// nested call returns with the answer it gives alone, and the signatures
// answer as they would alone. Every scenario runs in a child process the
// test waits for a bounded time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "../../support/gost_token.h"
#include "../../support/hub_binding.h"
#include "../../support/nested_calls.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/temp_folder.h"

namespace tokennested {

#define TOKEN_NESTED_HUB_ENTRIES(X)                                                          \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(SignData) X(VerifyData) X(ClearCash)   \
  X(IncludeCRL) X(SetCryptDebugCallBackProc)
CX_TEST_HUB(TOKEN_NESTED_HUB_ENTRIES)

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung
const char* kUserPin = "123456";
const char* kSoPin = "87654321";

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

using TParams = std::vector<std::pair<std::u16string, std::u16string>>;

class TokenNestedCalls : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx-token-nested-"};

 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    if (!std::filesystem::exists(cxtest::GostModule())) GTEST_SKIP() << "gostp11.so is not built";
    Dir = FTemp.Path();
    cxtest::MakeGostSlot(Dir, "00B0C0D0F1");
    ASSERT_TRUE(cxtest::InitGostToken("cxnest", kSoPin, kUserPin));
    setenv("CX_LIBRARY_ALIASES", ("rtPKCS11ECP.dll=" + cxtest::GostModule() + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
    cxtest::NestingPassword() = kUserPin;
    // A key pair on the token, its request, a certificate by an openssl CA.
    CxhubEngine* kg = Engine({{u"Device name", u"RuToken ECP"},
                              {u"Key gen - Device ID", u"00B0C0D0F1"},
                              {u"Key gen - Algorithm", u"1"},
                              {u"Key gen - Common name", u"Signer"},
                              {u"Cache ID", u"keygen"}});
    std::vector<char> req(10240, 0);
    int32_t size = int32_t(req.size());
    ASSERT_EQ(Hub().ExportObject(kg, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, req.data(), &size), 0);
    Hub().DoneCryptoEngine(kg);
    std::ofstream(Dir + "/user.req", std::ios::binary).write(req.data(), size);
    Cert = Dir + "/user.cer";
    cxtest::CertifyByNewGostCa(Dir + "/user.req", Dir + "/ca", "NestCA", "0x3C4E", Cert);
    ASSERT_TRUE(std::filesystem::exists(Cert));
  }
  void TearDown() override { unsetenv("CX_LIBRARY_ALIASES"); }

  // A handle with the PIN callback that calls in and the parameters by name.
  static CxhubEngine* Engine(const TParams& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    if (!e) return nullptr;
    Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&cxtest::NestingPasswordRequestEx), 0);
    for (const auto& [name, value] : aParams)
      if (const int32_t i = cxtest::ParamNumberByName(Hub(), e, name)) Hub().SetCryptoParamValue(e, i, value.c_str());
    return e;
  }
  // A signing handle of its own context (Cache ID), raw signatures.
  CxhubEngine* Signer(const std::string& aCacheId) {
    return Engine({{u"Device name", u"RuToken ECP"},
                   {u"Device ID", u"00B0C0D0F1"},
                   {u"Current certificate", W(Cert)},
                   {u"Cache ID", W(aCacheId)},
                   // A scenario whose nested callback changes wait for one
                   // another may pass the five seconds after which a login
                   // is made anew; a new login ends the token's login for
                   // every context of the process (PKCS#11 keeps one per
                   // token), which is not what these cases look at.
                   {u"Last operation key time out", u"600"},
                   {u"Sign mode", u"1"},
                   {u"Hash algorithm", u"GOST2012(256)"},
                   {u"Sign algorithm", u"GOST2001"}});
  }
  static int32_t Sign(CxhubEngine* e, const std::string& aData, std::string* aSig = nullptr) {
    std::string sig(6144, '\0');
    int32_t n = int32_t(sig.size());
    const int32_t r = Hub().SignData(e, const_cast<char*>(aData.data()), int32_t(aData.size()), sig.data(), &n, u"");
    if (aSig && r == 0) *aSig = sig.substr(0, size_t(n));
    return r;
  }
  static int32_t Verify(CxhubEngine* e, const std::string& aData, const std::string& aSig) {
    char16_t uid[800] = {};
    return Hub().VerifyData(e, const_cast<char*>(aData.data()), int32_t(aData.size()),
                            const_cast<char*>(aSig.data()), int32_t(aSig.size()), uid);
  }

  // The scenario: aThreads threads sign aRounds times each on handles of
  // their own context (so the first signature of each logs in and asks for
  // the PIN), the host calling aNested from inside the debug callback
  // (aFromDebug) or from inside the PIN request.
  std::string Scenario(const std::string& aNested, int aThreads, int aRounds, bool aFromDebug) {
    const std::string data = "Payment order 77";
    std::string sig;
    CxhubEngine* first = Signer("first");
    if (Sign(first, data, &sig) != 0) return "no signature alone";
    std::vector<CxhubEngine*> outer, second;
    for (int t = 0; t < aThreads; ++t) {
      outer.push_back(Signer("outer" + std::to_string(t)));
      second.push_back(Signer("second" + std::to_string(t)));
      // The second handles are logged in and know the signer's certificate
      // before the scenario: their verifications answer 0.
      if (Sign(second.back(), data) != 0) return "no signature alone on a second handle";
    }
    const auto include = [this](CxhubEngine* e) {
      static std::atomic<int> copies{0};
      const std::string file = Dir + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
      std::ofstream(file, std::ios::binary) << std::string("\x30\x00", 2);
      return Hub().IncludeCRL(e, W(file).c_str());
    };
    int32_t alone = 0;
    const cxtest::TNestedCall call = cxtest::NestedCallOfKind(
        aNested, [&](int t) { Hub().ClearCash(second[size_t(t)]); },
        [&](int t) { return include(second[size_t(t)]); },
        [&](int t) { return Verify(second[size_t(t)], data, sig); }, Hub().SetCryptDebugCallBackProc, &alone);
    if (aNested == "VerifyData" && alone != 0) return "a verification alone answered " + std::to_string(alone);
    if (aFromDebug) Hub().SetCryptDebugCallBackProc(cxtest::NestingDebugLine);
    const std::string text = cxtest::RunNested(
        aThreads, aRounds, [&](int t, int) { return Sign(outer[size_t(t)], data); }, call, aFromDebug ? 1000000 : 1);
    Hub().SetCryptDebugCallBackProc(nullptr);
    return text;
  }

  std::string Dir, Cert;
};

TEST_F(TokenNestedCalls, FromTheDebugCallbackWhileThreadsSign) {
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 2;
      const std::string got =
          cxtest::TextWithinSeconds(kBound, [&] { return Scenario(nested, threads, kRounds, true); });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

TEST_F(TokenNestedCalls, FromThePinRequestWhileThreadsSign) {
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 2;
      const std::string got =
          cxtest::TextWithinSeconds(kBound, [&] { return Scenario(nested, threads, kRounds, false); });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

// SignData made from inside the PIN request of a login, on the handle that
// asked or on a second handle of the same settings (one context): the
// nested call logs in anew and rebuilds the context's token list while the
// outer login waits for its PIN. Both signatures answer 0 and verify; under
// AddressSanitizer nothing of the list the nested call replaced is read.
TEST_F(TokenNestedCalls, SignDataFromThePinRequestOnTheSameContext) {
  for (const bool sameHandle : {true, false}) {
    SCOPED_TRACE(sameHandle ? "the asking handle" : "a second handle of the same settings");
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      const std::string data = "Payment order 78";
      CxhubEngine* asking = Signer("shared");
      CxhubEngine* second = sameHandle ? asking : Signer("shared");
      std::string outerSig, nestedSig;
      const std::string counts = cxtest::RunNested(
          1, 1, [&](int, int) { return Sign(asking, data, &outerSig); },
          [&](int) { return Sign(second, data, &nestedSig); }, 1);
      return counts + "; verified " + std::to_string(Verify(asking, data, outerSig)) + " " +
             std::to_string(Verify(asking, data, nestedSig));
    });
    EXPECT_EQ(got, "outer 0x1; nested 0x1; verified 0 0");
  }
}

}  // namespace tokennested
