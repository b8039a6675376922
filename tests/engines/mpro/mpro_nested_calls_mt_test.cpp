// Calls into the Message-PRO engine that the host makes from inside its own
// callbacks, on a second handle of the thread the engine called it on: from
// the debug callback while one or eight threads verify (a sound signature,
// and a self-signed one whose second, relaxed attempt changes the library's
// verification flags), and from the password request of a key under a
// password while they sign. With the library as it comes (a session per
// context) and with a library that keeps one set of keys and CAs for the
// whole process. Each nested call returns with an answer the host header
// documents, the outer calls answer as they would alone, and no load of
// the cache runs for ever. Every scenario runs in a child process the test
// waits for a bounded time.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mpro_hub.h"
#include "../../support/nested_calls.h"

namespace mptest {
namespace {

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung

using TDebugSetter = void(CX_STDCALL*)(TCryptDebugCallBackProc);
TDebugSetter DebugSetter() { return reinterpret_cast<TDebugSetter>(dlsym(Hub().Lib, "SetCryptDebugCallBackProc")); }

class MproNestedCalls : public MproHubTest {
 protected:
  void SetUp() override {
    ASSERT_NE(DebugSetter(), nullptr);
    const Pki& pki = Pki::Get();
    WriteFile(tmp / "data", std::string("order"));
    const auto sign = [&](const std::string& aWho, const std::string& aOut) {
      RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
            (pki / (aWho + ".pem")) + " -inkey " + (pki / (aWho + ".key")) + " -in " + (tmp / "data") + " -out " +
            (tmp / aOut));
      return ReadFile(tmp / aOut);
    };
    FSound = sign("Petrov", "petrov.sig");
    FSelf = sign("self", "self.sig");
  }

  // The engines of a scenario: per thread the outer one and the second one
  // (folders of its own, so a context of its own).
  struct TEngines {
    std::vector<std::unique_ptr<TUserDirs>> Dirs;
    std::vector<CxhubEngine*> Outer, Second;
  };
  TEngines Make(int aThreads, const std::string& aOuterKeys, bool aPassword) {
    TEngines e;
    e.Dirs.push_back(std::make_unique<TUserDirs>(aOuterKeys));
    for (int t = 0; t < aThreads; ++t) e.Dirs.push_back(std::make_unique<TUserDirs>("pse"));
    for (int t = 0; t < aThreads; ++t) {
      CxhubEngine* outer = UserEngine(e.Dirs[0]->dir / "self.pem", e.Dirs[0]->dir / "keys", *e.Dirs[0],
                                      aPassword ? cxtest::NestingPasswordRequestEx : nullptr);
      e.Outer.push_back(outer);
      const TUserDirs& own = *e.Dirs[size_t(t) + 1];
      e.Second.push_back(UserEngine(own.dir / "self.pem", own.dir / "keys", own,
                                    aPassword ? cxtest::NestingPasswordRequestEx : nullptr));
    }
    return e;
  }

  int32_t Verify(CxhubEngine* e, const Bytes& aSig) {
    uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
    char16_t uid[800] = {};
    return Hub().VerifyData(e, data, 5, const_cast<uint8_t*>(aSig.data()), int32_t(aSig.size()), uid);
  }
  int32_t Sign(CxhubEngine* e) {
    uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
    std::vector<uint8_t> sig(9216);
    int32_t n = int32_t(sig.size());
    return Hub().SignData(e, data, 5, sig.data(), &n, nullptr);
  }

  struct TNested {
    const char* Name;
    std::function<int32_t(MproNestedCalls&, TEngines&, int)> Call;
  };
  static std::vector<TNested> NestedKinds() {
    return {
        {"ClearCash", [](MproNestedCalls&, TEngines& e, int t) {
           Hub().ClearCash(e.Second[size_t(t)]);
           return 0;
         }},
        {"IncludeCRL", [](MproNestedCalls& f, TEngines& e, int t) {
           // The engine takes the file in (moves it): a copy of the CA's
           // CRL each time.
           static std::atomic<int> copies{0};
           const std::string copy =
               f.tmp / ("in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl");
           std::filesystem::copy_file(Pki::Get() / "crl/ca.crl", copy,
                                      std::filesystem::copy_options::overwrite_existing);
           return Hub().IncludeCRL(e.Second[size_t(t)], U16(copy).c_str());
         }},
        {"VerifyData", [](MproNestedCalls& f, TEngines& e, int t) { return f.Verify(e.Second[size_t(t)], f.FSound); }},
        {"SetCryptDebugCallBackProc", [](MproNestedCalls&, TEngines&, int) {
           cxtest::SwapNestingDebugLine(DebugSetter());
           return 0;
         }},
    };
  }

  // Runs aScenario in a child, with the library as it comes or with the
  // one without sessions.
  static std::string InChild(bool aWithoutSessions, const std::function<std::string()>& aScenario) {
    return cxtest::TextWithinSeconds(kBound, [&] {
      if (aWithoutSessions)
        setenv("CX_LIBRARY_ALIASES",
               ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_sessions/mespro3.so").c_str(), 1);
      return aScenario();
    });
  }

  Bytes FSound, FSelf;
};

// From the debug callback while threads verify: the even rounds a sound
// signature (0), the odd ones the self-signed one (CX_MPRO_LIB_SELF_SIGNED,
// after a relaxed second attempt). Every nested call answers 0.
TEST_F(MproNestedCalls, FromTheDebugCallbackWhileThreadsVerify) {
  for (const bool withoutSessions : {false, true})
    for (const TNested& nested : NestedKinds())
      for (const int threads : {1, 8}) {
        SCOPED_TRACE(std::string(nested.Name) + ", threads " + std::to_string(threads) +
                     (withoutSessions ? ", without sessions" : ""));
        constexpr int kRounds = 4;
        const std::string got = InChild(withoutSessions, [&] {
          TEngines e = Make(threads, "pse", false);
          DebugSetter()(cxtest::NestingDebugLine);
          const std::string text = cxtest::RunNested(
              threads, kRounds, [&](int t, int r) { return Verify(e.Outer[size_t(t)], r % 2 ? FSelf : FSound); },
              [&](int t) { return nested.Call(*this, e, t); });
          DebugSetter()(nullptr);
          return text;
        });
        const int half = threads * kRounds / 2;
        EXPECT_EQ(got, cxtest::Expected(got, "0x" + std::to_string(half) + " " +
                                                 std::to_string(CX_MPRO_LIB_SELF_SIGNED) + "x" + std::to_string(half),
                                        {0}));
      }
}

// From the password request while threads sign with a key under a
// password: each round clears the outer handle's cache first, so that the
// key is loaded again and its password asked for (under the engine's
// locks of the load). The nested call is made before the password is
// given.
TEST_F(MproNestedCalls, FromThePasswordRequestWhileThreadsSign) {
  cxtest::NestingPassword() = "secret";
  for (const bool withoutSessions : {false, true})
    for (const TNested& nested : NestedKinds())
      for (const int threads : {1, 8}) {
        SCOPED_TRACE(std::string(nested.Name) + ", threads " + std::to_string(threads) +
                     (withoutSessions ? ", without sessions" : ""));
        constexpr int kRounds = 3;
        const std::string got = InChild(withoutSessions, [&] {
          TEngines e = Make(threads, "pse_enc", true);
          return cxtest::RunNested(
              threads, kRounds,
              [&](int t, int) {
                Hub().ClearCash(e.Outer[size_t(t)]);
                return Sign(e.Outer[size_t(t)]);
              },
              [&](int t) { return nested.Call(*this, e, t); }, 1);
        });
        // A CRL cannot be taken in from there when the library keeps one
        // set for the process (the operation that asked holds it):
        // CX_MPRO_NESTED_CALL, at once.
        EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0, CX_MPRO_NESTED_CALL}));
      }
}

// A cache clear asked from inside the password request of an operation that
// holds the cache is made once that operation is done, with the library as
// it comes (a session per context: the load holds the context's cache for
// writing) and with one that keeps one set for the process: the next
// signature loads the key again and asks for its password again. A CRL
// taken in from there on a handle of the same settings is refused at once
// and leaves the CRL folder as it was; without sessions so is one of a
// handle of other settings (the library's one set is held).
TEST_F(MproNestedCalls, AClearFromInsideThePasswordRequestIsMadeWhenTheOperationEnds) {
  cxtest::NestingPassword() = "secret";
  for (const bool withoutSessions : {true, false}) {
    SCOPED_TRACE(withoutSessions ? "without sessions" : "with sessions");
    const std::string got = InChild(withoutSessions, [&] {
      TEngines e = Make(1, "pse_enc", true);
      // A second handle of the outer one's settings.
      CxhubEngine* sameSettings = UserEngine(e.Dirs[0]->dir / "self.pem", e.Dirs[0]->dir / "keys", *e.Dirs[0],
                                             cxtest::NestingPasswordRequestEx);
      // Keys stay an hour: only a clear loads them again.
      Hub().SetCryptoParamValue(e.Outer[0], 22, u"3600");
      std::string includeAnswers;
      int copies = 0;
      const auto include = [&](CxhubEngine* aEngine) {
        const std::string crl = tmp / ("nested" + std::to_string(++copies) + ".crl");
        std::filesystem::copy_file(Pki::Get() / "crl/ca.crl", crl, std::filesystem::copy_options::overwrite_existing);
        const int32_t r = Hub().IncludeCRL(aEngine, U16(crl).c_str());
        includeAnswers += ", IncludeCRL " + std::to_string(r) + " kept " + (std::filesystem::exists(crl) ? "yes" : "no");
      };
      const auto crls = [&] {
        long n = 0;
        for (const auto& d : e.Dirs)
          n += std::distance(std::filesystem::directory_iterator(d->dir / "crl"), std::filesystem::directory_iterator());
        return n;
      };
      const auto crlsBefore = crls();
      const std::string first = cxtest::RunNested(
          1, 1, [&](int t, int) { return Sign(e.Outer[size_t(t)]); },
          [&](int t) {
            Hub().ClearCash(e.Outer[size_t(t)]);
            include(sameSettings);
            if (withoutSessions) include(e.Second[size_t(t)]);
            return 0;
          },
          1);
      std::string text = first + ", requests " + std::to_string(cxtest::PasswordRequests().load());
      text += includeAnswers;
      text += ", CRLs added " + std::to_string(crls() - crlsBefore);
      // Once more, with no call from the callback: the key cleared when the
      // first signature ended is loaded again, so its password is asked for.
      cxtest::TNestedHost::Get().Nested = nullptr;
      const int32_t second = Sign(e.Outer[0]);
      text += ", second sign " + std::to_string(second) + ", requests " +
              std::to_string(cxtest::PasswordRequests().load());
      return text;
    });
    const std::string refused = ", IncludeCRL " + std::to_string(CX_MPRO_NESTED_CALL) + " kept yes";
    EXPECT_EQ(got, "outer 0x1; nested 0x1, requests 1" + refused + (withoutSessions ? refused : "") +
                       ", CRLs added 0, second sign 0, requests 2");
  }
}

}  // namespace
}  // namespace mptest
