// Calls into the CryptoAPI engine that the host makes from inside its own
// callbacks, on a second handle of the thread the engine called it on: from
// the debug callback while one or eight threads verify, and from the
// password request of a key on disk (key files that a PFX import wrote,
// under a password) while they sign with it. Each call returns with
// an answer the host header documents, and the outer calls answer as they
// would alone. Every scenario runs in a child process the test waits for a
// bounded time (a call that waits for good fails it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/nested_calls.h"
#include "../../support/openssl_shell.h"
#include "capi_hub_mt.h"

namespace {

using capimt::Hub;
using capimt::U16;
using cxtest::Shell;

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung

class CapiNestedCalls : public capimt::THubFixture {
 protected:
  CapiNestedCalls() : THubFixture("cx_capi_nested_mt_") {}

  void SetUp() override {
    THubFixture::SetUp();
    // A CRL of the CA that revokes nobody, for the nested IncludeCRL.
    const std::string d = "cd '" + FDir + "' && ";
    Shell(d + "touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\n"
              "crlnumber=crlnumber\\ndefault_md=md_gost94\\ndefault_crl_days=30\\n' > c.cnf"
              " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out none.crl"
              " 2>/dev/null");
  }

  // The nested calls of the table, on the thread's second handle.
  struct TNested {
    const char* Name;
    std::function<int32_t(CapiNestedCalls&, CxhubEngine*)> Call;
  };
  static std::vector<TNested> NestedKinds() {
    return {
        {"ClearCash", [](CapiNestedCalls&, CxhubEngine* e) {
           Hub().ClearCash(e);
           return 0;
         }},
        {"IncludeCRL", [](CapiNestedCalls& f, CxhubEngine* e) {
           // A copy each time, in case the engine takes the file in.
           static std::atomic<int> copies{0};
           const std::string copy = f.FDir + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
           std::filesystem::copy_file(f.FDir + "/none.crl", copy, std::filesystem::copy_options::overwrite_existing);
           return Hub().IncludeCRL(e, U16(copy).c_str());
         }},
        {"VerifyData", [](CapiNestedCalls& f, CxhubEngine* e) { return Verify(e, f.FData, f.FSig); }},
        {"SetCryptDebugCallBackProc", [](CapiNestedCalls&, CxhubEngine*) {
           cxtest::SwapNestingDebugLine(Hub().SetCryptDebugCallBackProc);
           return 0;
         }},
    };
  }

  std::vector<uint8_t> FData = std::vector<uint8_t>(512, 0x5A);
  std::vector<uint8_t> FSig;
};

// From the debug callback: each line a verification logs (the lines it
// logs while it holds the engine's key lock among them) has the thread
// clear the caches, take in a CRL, verify or set the debug callback on its
// second handle.
TEST_F(CapiNestedCalls, FromTheDebugCallbackWhileThreadsVerify) {
  FSig = Sign(Open("one.pem", false), FData, true);
  ASSERT_FALSE(FSig.empty());
  for (const TNested& nested : NestedKinds())
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested.Name) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 3;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < threads; ++t) {
          outer.push_back(Open("one.pem", true));
          second.push_back(Open("one.pem", true));
        }
        Hub().SetCryptDebugCallBackProc(cxtest::NestingDebugLine);
        return cxtest::RunNested(
            threads, kRounds, [&](int t, int) { return Verify(outer[size_t(t)], FData, FSig); },
            [&](int t) { return nested.Call(*this, second[size_t(t)]); });
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

// The key files of "User One" under the password "secret", written by a PFX
// import into keys/ of the folder, its certificate out/self.cer and the CA
// chain/: an engine of them asks for the password each time it reads them
// (time-outs 0), while it loads the key into its cache under the key lock.
class CapiNestedPasswordCalls : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_nested_pw_mt_"};

 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    ASSERT_TRUE(FHome.Cached(
        "capi-nested-pfx",
        capitest::CaAndUserOnePfxCommand() +
            " && touch index.txt && echo 01 > crlnumber"
            " && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=md_gost94\\n"
            "default_crl_days=30\\n' > c.cnf && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer"
            " -gencrl -out none.crl 2>/dev/null"));
    // The on-screen keyboard is never asked in place of the host.
    setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  }
  void TearDown() override { unsetenv("CX_LIBRARY_ALIASES"); }

  CxhubEngine* DiskKeyEngine() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    if (e == nullptr) return nullptr;
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(1, capimt::kProvider);
    set(3, FDir + "/out/self.cer");
    set(4, FDir + "/chain");
    set(9, "0");
    set(10, "0");
    set(22, "CN");
    set(23, "DISK:" + FDir + "/keys");
    return e;
  }

  // Imports the PFX: the key files and certificates in place.
  bool Imported() {
    CxhubEngine* e = DiskKeyEngine();
    return e != nullptr && capitest::ImportPfx(Hub(), e, FDir + "/one.pfx");
  }

  static int32_t Verify(CxhubEngine* e, const std::vector<uint8_t>& aData, const std::vector<uint8_t>& aSig) {
    char16_t uid[4200] = {};
    return Hub().VerifyData(e, const_cast<uint8_t*>(aData.data()), int32_t(aData.size()),
                            const_cast<uint8_t*>(aSig.data()), int32_t(aSig.size()), uid);
  }

  const std::string FDir = FHome.Dir();
};

TEST_F(CapiNestedPasswordCalls, FromThePasswordRequestWhileThreadsSign) {
  ASSERT_TRUE(Imported());
  cxtest::NestingPassword() = "secret";
  const std::vector<uint8_t> data(256, 0x4E);
  for (const char* nested : cxtest::kNestedKinds)
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(nested) + ", threads " + std::to_string(threads));
      constexpr int kRounds = 2;
      const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
        const auto open = [&] {
          CxhubEngine* e = DiskKeyEngine();
          Hub().SetPasswordRequestFunc(e, &cxtest::NestingPasswordRequest);
          return e;
        };
        CxhubEngine* signer = open();
        std::vector<uint8_t> sig(capimt::kSignRoom);
        int32_t size = 0;
        if (Hub().SignData(signer, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), &size,
                           nullptr) != 0)
          return std::string("no signature alone");
        sig.resize(size_t(size));
        std::vector<CxhubEngine*> outer, second;
        for (int t = 0; t < threads; ++t) {
          outer.push_back(open());
          second.push_back(open());
        }
        const auto include = [&](CxhubEngine* e) {
          static std::atomic<int> copies{0};
          const std::string copy = FDir + "/in" + std::to_string(getpid()) + "_" + std::to_string(++copies) + ".crl";
          std::filesystem::copy_file(FDir + "/none.crl", copy, std::filesystem::copy_options::overwrite_existing);
          return Hub().IncludeCRL(e, U16(copy).c_str());
        };
        const cxtest::TNestedCall call = cxtest::NestedCallOfKind(
            nested, [&](int t) { Hub().ClearCash(second[size_t(t)]); },
            [&](int t) { return include(second[size_t(t)]); },
            [&](int t) { return Verify(second[size_t(t)], data, sig); }, Hub().SetCryptDebugCallBackProc);
        const std::string text = cxtest::RunNested(
            threads, kRounds,
            [&](int t, int) {
              std::vector<uint8_t> own(capimt::kSignRoom);
              int32_t ownSize = 0;
              return Hub().SignData(outer[size_t(t)], const_cast<uint8_t*>(data.data()), int32_t(data.size()),
                                    own.data(), &ownSize, nullptr);
            },
            call, 1);
        Hub().SetCryptDebugCallBackProc(nullptr);
        return text;
      });
      EXPECT_EQ(got, cxtest::Expected(got, 0, threads * kRounds, {0}));
    }
}

// A cache clear asked from inside the password request of a key load (the
// load holds the key lock for writing) is made once the operation that
// asked has ended: the key stays cached for ten minutes otherwise, yet the
// next signature loads it again and asks for its password again; the one
// after that finds it cached.
TEST_F(CapiNestedPasswordCalls, AClearFromInsideThePasswordRequestIsMadeWhenTheOperationEnds) {
  ASSERT_TRUE(Imported());
  cxtest::NestingPassword() = "secret";
  const std::vector<uint8_t> data(256, 0x4E);
  for (const bool sameHandle : {true, false}) {
    SCOPED_TRACE(sameHandle ? "on the asking handle" : "on a second handle of its settings");
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      const auto open = [&] {
        CxhubEngine* e = DiskKeyEngine();
        Hub().SetCryptoParamValue(e, 9, u"600");
        Hub().SetCryptoParamValue(e, 10, u"600");
        Hub().SetPasswordRequestFunc(e, &cxtest::NestingPasswordRequest);
        return e;
      };
      CxhubEngine* signer = open();
      CxhubEngine* second = sameHandle ? signer : open();
      const auto sign = [&](int, int) {
        std::vector<uint8_t> sig(capimt::kSignRoom);
        int32_t size = 0;
        return Hub().SignData(signer, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), &size,
                              nullptr);
      };
      std::string text = cxtest::RunNested(
          1, 1, sign,
          [&](int) {
            Hub().ClearCash(second);
            return 0;
          },
          1);
      text += ", requests " + std::to_string(cxtest::PasswordRequests().load());
      cxtest::TNestedHost::Get().Nested = nullptr;
      for (int round = 0; round < 2; ++round) {
        const int32_t answer = sign(0, 0);
        text += ", then " + std::to_string(answer) + " requests " + std::to_string(cxtest::PasswordRequests().load());
      }
      return text;
    });
    EXPECT_EQ(got, "outer 0x1; nested 0x1, requests 1, then 0 requests 2, then 0 requests 2");
  }
}

// Two engine objects of the same settings, both time-outs 0 (a key is never
// reused), sign at once on two threads, each with its own password
// callback: one host gives the right password, the other a wrong one. Each
// round the wrong one's signature finds the cache empty and goes to load
// the key while the right one's load holds the key lock (its password
// request): the wrong one's signature then fails as one made alone does,
// and the right one's succeeds. The threads meet on what the engine tells
// the host (the wrong one's debug line before it waits for the key lock,
// the right one's password request), never on time.
class TWrongAndRightHosts {
 public:
  static TWrongAndRightHosts& Get() {
    static TWrongAndRightHosts hosts;
    return hosts;
  }
  enum TRole { kNone, kRight, kWrong };
  static TRole& Role() {
    thread_local TRole role = kNone;
    return role;
  }
  // A new round: nobody waits, nothing asked.
  void Begin() {
    std::lock_guard<std::mutex> lock(FLock);
    FWrongWaits = FRightAsked = FRightDone = false;
  }
  // The wrong host's thread goes to wait for the key lock (the first time
  // in the round): it goes on once the right host's password is asked, or
  // its signature is done.
  void WrongWaitsForTheLock() {
    std::unique_lock<std::mutex> lock(FLock);
    if (FWrongWaits) return;
    FWrongWaits = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FRightAsked || FRightDone; });
  }
  // The right host signs once the wrong one waits for the key lock.
  void RightMaySign() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FWrongWaits; });
  }
  void RightAsked() { Set(FRightAsked); }
  void RightDone() { Set(FRightDone); }

  static void CX_STDCALL DebugLine(const char16_t* aLine) {
    static const std::u16string kWait = u"LoadSignKeyInCash try Critic.BeginWrite";
    if (Role() == kWrong && std::u16string(aLine).find(kWait) != std::u16string::npos) Get().WrongWaitsForTheLock();
  }
  static CxBool32 CX_STDCALL RightPassword(char16_t* aBuff, int32_t aBuffSize) {
    Get().RightAsked();
    return Give(u"secret", aBuff, aBuffSize);
  }
  static CxBool32 CX_STDCALL WrongPassword(char16_t* aBuff, int32_t aBuffSize) {
    return Give(u"not the password", aBuff, aBuffSize);
  }

 private:
  void Set(bool& aFlag) {
    std::lock_guard<std::mutex> lock(FLock);
    aFlag = true;
    FChanged.notify_all();
  }
  static CxBool32 Give(const std::u16string& aPassword, char16_t* aBuff, int32_t aBuffSize) {
    if (aBuffSize <= int32_t(aPassword.size())) return 0;
    std::copy(aPassword.begin(), aPassword.end(), aBuff);
    aBuff[aPassword.size()] = 0;
    return 1;
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FWrongWaits = false, FRightAsked = false, FRightDone = false;
};

TEST_F(CapiNestedPasswordCalls, AWrongPasswordSignsWithNoKeyAnotherObjectLoaded) {
  ASSERT_TRUE(Imported());
  const std::vector<uint8_t> data(256, 0x52);
  constexpr int kRounds = 20;
  const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
    using THosts = TWrongAndRightHosts;
    const auto open = [&](TPassRequestFunc aPassword) {
      CxhubEngine* e = DiskKeyEngine();
      Hub().SetPasswordRequestFunc(e, aPassword);
      return e;
    };
    CxhubEngine* right = open(&THosts::RightPassword);
    CxhubEngine* wrong = open(&THosts::WrongPassword);
    const auto sign = [&](CxhubEngine* e) {
      std::vector<uint8_t> sig(capimt::kSignRoom);
      int32_t size = 0;
      return Hub().SignData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), &size, nullptr);
    };
    const int32_t alone = sign(wrong);
    if (alone == 0) return std::string("a wrong password signed alone");
    Hub().SetCryptDebugCallBackProc(&THosts::DebugLine);
    cxtest::TAnswerCount rightAnswers, wrongAnswers;
    for (int round = 0; round < kRounds; ++round) {
      // Nothing cached: the wrong host's signature goes to load the key.
      Hub().ClearCash(right);
      THosts::Get().Begin();
      std::thread w([&] {
        THosts::Role() = THosts::kWrong;
        wrongAnswers.Add(sign(wrong));
      });
      std::thread r([&] {
        THosts::Role() = THosts::kRight;
        THosts::Get().RightMaySign();
        rightAnswers.Add(sign(right));
        THosts::Get().RightDone();
      });
      r.join();
      w.join();
    }
    Hub().SetCryptDebugCallBackProc(nullptr);
    return "right " + rightAnswers.Text() + "; wrong " + (wrongAnswers.Only({alone}) ? "as alone" : wrongAnswers.Text());
  });
  EXPECT_EQ(got, "right 0x" + std::to_string(kRounds) + "; wrong as alone");
}

}  // namespace
