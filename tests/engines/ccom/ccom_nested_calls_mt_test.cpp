// Calls into the Crypto-COM engine that the host makes from inside its own
// callbacks, on a second handle of the thread the engine called it on: from
// the debug callback while one or eight threads sign and verify with a key
// set on disk, and from the PIN request of a key set on a token (SoftHSM2
// standing for the eToken module) while they sign with it. Each nested call
// returns with the answer it gives alone, and the outer calls answer as
// they would alone. Every scenario runs in a child process the test waits
// for a bounded time.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ccom_token_hub.h"
#include "cx_datatypes.h"
#include "../../support/nested_calls.h"
#include "../../support/softhsm_tokens.h"

namespace ccomnested {

using namespace ccomtest;

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung

using TIncludeCRL = int32_t(CX_STDCALL*)(CxhubEngine*, const char16_t*);
TIncludeCRL IncludeCRL() { return reinterpret_cast<TIncludeCRL>(dlsym(Hub().Lib, "IncludeCRL")); }

class CcomNestedCalls : public CcomHost {
 protected:
  void SetUp() override {
    if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
    CcomHost::SetUp();
    Hub().SetCryptDebugCallBackProc(nullptr);
    ASSERT_NE(IncludeCRL(), nullptr);
  }

  // The nested calls, on the thread's second handle; aVerify verifies what
  // the test signed (answers 0 when it did).
  static cxtest::TNestedCall Nested(const std::string& aName, std::vector<CxhubEngine*>& aSecond,
                                    const std::function<int32_t(CxhubEngine*)>& aVerify, const std::string& aWork) {
    // The engine keeps no CRLs: what it answers alone, it answers nested.
    const auto include = [aWork](CxhubEngine* e) {
      static std::atomic<int> copies{0};
      const std::string file = aWork + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
      WriteAll(file, std::vector<uint8_t>{0x30, 0x00});
      return IncludeCRL()(e, U16(file).c_str());
    };
    return cxtest::NestedCallOfKind(
        aName, [&aSecond](int t) { Hub().ClearCash(aSecond[size_t(t)]); },
        [&aSecond, include](int t) { return include(aSecond[size_t(t)]); },
        [&aSecond, aVerify](int t) { return aVerify(aSecond[size_t(t)]); }, Hub().SetCryptDebugCallBackProc);
  }
};

TEST_F(CcomNestedCalls, FromTheDebugCallbackWhileThreadsSignAndVerify) {
  CxhubEngine* maker = Open();
  const TKeySet k = MakeKeySet(maker, "Nested");
  const std::vector<uint8_t> data(300, uint8_t(0x3C));
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(maker, data, sig), 0);
  const std::string work = TempDir();
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 3;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < 2 * threads; ++t) {
          CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
          UseKeySet(e, k);
          Set(e, 7, u"0");  // every signature reads the key again
          (t % 2 ? second : outer).push_back(e);
        }
        const auto verify = [&](CxhubEngine* e) { return Verify(e, data, sig); };
        const auto call = Nested(nested, second, verify, work);
        Hub().SetCryptDebugCallBackProc(cxtest::NestingDebugLine);
        const std::string text = cxtest::RunNested(
            threads, kRounds,
            [&](int t, int) {
              std::vector<uint8_t> own;
              const int32_t r = Sign(outer[size_t(t)], data, own);
              return r != 0 ? r : Verify(outer[size_t(t)], data, own);
            },
            call);
        Hub().SetCryptDebugCallBackProc(nullptr);
        return text;
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

// From the PIN request of a key set on a token: the engine asks for the PIN
// while it reads the key container into its cache, under the cache's lock.
// The nested calls are made on a second handle of the same settings (the
// same key cache) before the PIN is given.
inline constexpr char kTokenLabel[] = "tokenN";
class CcomNestedTokenCalls : public TOneETokenSuite<CcomNestedCalls, kTokenLabel> {
 protected:
  // A handle whose PIN request makes the nested call.
  static CxhubEngine* OpenNesting() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&cxtest::NestingPasswordRequestEx), 0);
    return e;
  }
  // The settings of the key set "TokenNested" on the token, public keys in
  // aAbonents.
  void UseTokenKeySet(CxhubEngine* e, const std::string& aAbonents) {
    Set(e, 1, std::string("ETOKEN"));
    Set(e, 2, std::string("0E1E"));
    Set(e, 3, "ETOKEN_" + Store->Tokens[0].Serial);
    Set(e, 4, aAbonents);
  }
  // Generates that key set on a handle of its own and signs aData with it
  // into aSig: "" when done, else what failed.
  std::string MakeTokenKeySet(const std::string& aAbonents, const std::vector<uint8_t>& aData,
                              std::vector<uint8_t>& aSig) {
    CxhubEngine* maker = OpenNesting();
    Set(maker, 9, std::string("TokenNested"));
    Set(maker, 18, std::string("ETOKEN"));
    Set(maker, 19, std::string("0E1E"));
    Set(maker, 20, "ETOKEN_" + Store->Tokens[0].Serial);
    if (Hub().GenerateNewSEK(maker) != 0) return "no key set on the token";
    UseTokenKeySet(maker, aAbonents);
    if (Sign(maker, aData, aSig) != 0) return "no signature";
    return "";
  }
};

TEST_F(CcomNestedTokenCalls, FromThePinRequestWhileThreadsSign) {
  cxtest::NestingPassword() = kPin;
  const std::vector<uint8_t> data(120, uint8_t(0x5D));
  const std::string work = TempDir();
  const std::string abonents = TempDir();
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 2;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        std::vector<uint8_t> sig;
        if (const std::string fault = MakeTokenKeySet(abonents, data, sig); !fault.empty()) return fault;
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < 2 * threads; ++t) {
          CxhubEngine* e = OpenNesting();
          UseTokenKeySet(e, abonents);
          Set(e, 7, u"0");  // every signature reads the key container again
          (t % 2 ? second : outer).push_back(e);
        }
        const auto verify = [&](CxhubEngine* e) { return Verify(e, data, sig); };
        const auto call = Nested(nested, second, verify, work);
        return cxtest::RunNested(
            threads, kRounds,
            [&](int t, int) {
              std::vector<uint8_t> own;
              return Sign(outer[size_t(t)], data, own);
            },
            call, 1);
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

// SignData made from inside the PIN request, on the handle that asked or on
// a second handle of the same settings (the same key cache), while the
// asking signature reads the key container: the nested signature reads the
// container itself and both signatures answer 0 and verify. Each handle
// reads the key for every signature (time-out 0) or keeps it (time-outs
// as set).
TEST_F(CcomNestedTokenCalls, SignDataFromThePinRequestOnTheSameSettings) {
  cxtest::NestingPassword() = kPin;
  const std::vector<uint8_t> data(120, uint8_t(0x5E));
  const std::string abonents = TempDir();
  for (const bool sameHandle : {true, false})
    for (const bool keepKey : {false, true}) {
      SCOPED_TRACE(std::string(sameHandle ? "the asking handle" : "a second handle") +
                   (keepKey ? ", key kept" : ", key read for every signature"));
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        std::vector<uint8_t> made;
        if (const std::string fault = MakeTokenKeySet(abonents, data, made); !fault.empty()) return fault;
        CxhubEngine* asking = OpenNesting();
        CxhubEngine* second = sameHandle ? asking : OpenNesting();
        for (CxhubEngine* e : {asking, second}) {
          UseTokenKeySet(e, abonents);
          if (!keepKey) Set(e, 7, u"0");
        }
        Hub().ClearCash(asking);  // the key the maker's signature left in the cache
        std::vector<uint8_t> outerSig, nestedSig;
        const std::string counts = cxtest::RunNested(
            1, 2, [&](int, int) { return Sign(asking, data, outerSig); },
            [&](int) { return Sign(second, data, nestedSig); }, 1);
        return counts + "; verified " + std::to_string(Verify(asking, data, outerSig)) + " " +
               std::to_string(Verify(asking, data, nestedSig));
      });
      // With the key kept, the second signature asks for no PIN.
      EXPECT_EQ(got, keepKey ? "outer 0x2; nested 0x1; verified 0 0" : "outer 0x2; nested 0x2; verified 0 0");
    }
}

// A ClearCash made from inside the PIN request of the token report that
// reads the key into the cache (flag 0) is made before the report returns:
// the next signature reads the key again and asks for the PIN, instead of
// signing once more with the key the host had the engine drop.
TEST_F(CcomNestedTokenCalls, AClearFromInsideThePinRequestOfATokenReportIsMadeBeforeItReturns) {
  const std::string serial = Store->Tokens[0].Serial;
  cxtest::NestingPassword() = kPin;
  const std::vector<uint8_t> data(120, uint8_t(0x5D));
  const std::string text = cxtest::TextWithinSeconds(kBound, [&] {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&cxtest::NestingPasswordRequestEx), 0);
    Set(e, 9, std::string("TokenReport"));
    Set(e, 18, std::string("ETOKEN"));
    Set(e, 19, std::string("0E1E"));
    Set(e, 20, "ETOKEN_" + serial);
    if (Hub().GenerateNewSEK(e) != 0) return std::string("no key set on the token");
    Set(e, 1, std::string("ETOKEN"));
    Set(e, 2, std::string("0E1E"));
    Set(e, 3, "ETOKEN_" + serial);
    Set(e, 4, TempDir());
    std::vector<uint8_t> sig;
    if (Sign(e, data, sig) != 0) return std::string("no signature");
    const int cached = cxtest::PasswordRequests();
    if (Sign(e, data, sig) != 0 || cxtest::PasswordRequests() != cached) return std::string("the key is not kept");
    Hub().ClearCash(e);
    std::vector<char16_t> report(16384, 0);
    const std::string nested = cxtest::RunNested(
        1, 1,
        [&](int, int) {
          int32_t size = int32_t(report.size());
          return Hub().ExportObject(e, CX_EXPORT_ETOKEN_REPORT_2, const_cast<char*>("0E1E/AAAA"), 10, 0, report.data(),
                                    &size);
        },
        [&](int) {
          Hub().ClearCash(e);
          return 0;
        },
        1);
    const int reported = cxtest::PasswordRequests();
    if (reported == cached) return std::string("the report asked for no PIN");
    const int32_t signature = Sign(e, data, sig);
    return nested + "; signature " + std::to_string(signature) + ", PIN requests " +
           std::to_string(cxtest::PasswordRequests() - reported);
  });
  const size_t split = text.find("; signature");
  const std::string nested = text.substr(0, split);
  EXPECT_EQ(nested, cxtest::Expected(nested, 0, 1, {0}));
  EXPECT_EQ(split == std::string::npos ? text : text.substr(split), "; signature 0, PIN requests 1");
}

}  // namespace ccomnested
