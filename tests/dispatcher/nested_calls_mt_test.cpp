// Calls nested inside a call: the engine library's SignData asks the host
// for a password, and the host's callback calls the dispatcher again, on the
// same handle, on other handles, deeper than a thread's record of calls
// holds, and frees handles. Every nested call answers as it would alone, a
// handle freed from inside a call on it stays live until that call has
// returned, and a handle that another thread frees is not deleted while a
// nested call still uses it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dispatcher_handles.h"
#include "../support/nested_calls.h"
#include "../support/temp_folder.h"

namespace fs = std::filesystem;
using namespace handles_test;

namespace {

// What the host's password callback does, with the depth of SignData calls
// of this thread it runs in (1 for the outermost).
thread_local std::function<void(int)> tInside;
thread_local int tDepth = 0;

CxBool32 CX_STDCALL AskPassword(char16_t* aBuff, int32_t aBuffSize) {
  if (aBuffSize > 0) aBuff[0] = u'\0';
  if (tInside) tInside(tDepth);
  return 1;
}

// SignData through the dispatcher, counting the depth for the callback.
int32_t Sign(CxhubEngine* h, std::string* signature = nullptr) {
  unsigned char data[8] = {1, 2, 3};
  unsigned char sign[255];
  int32_t size = 0;
  ++tDepth;
  const int32_t rc = HUB(SignData)(h, data, sizeof data, sign, &size, nullptr);
  --tDepth;
  if (signature != nullptr && rc == 0) signature->assign(reinterpret_cast<char*>(sign), size_t(size));
  return rc;
}

class NestedCalls : public ::testing::Test {
 protected:
  // The dispatcher with a process root whose EXE folder holds the test
  // engine library, served as engine type "PayControl".
  static void SetUpTestSuite() {
    Folder() = std::make_unique<cxtest::TTempFolder>("cxhub_nested_");
    Root() = Folder()->Path();
    fs::create_directories(Root() / "EXE");
    fs::copy_file(std::string(CX_BUILD_DIR) + "/dispatcher_reentrant/cx_pct2x.so", Root() / "EXE" / "cx_pct2x.so");
    Library() = dlopen((std::string(CX_BIN_DIR) + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Library(), nullptr) << dlerror();
    const std::string root = Root().string();
    HUB(SetDllRoot)(std::u16string(root.begin(), root.end()).c_str());
  }
  static void TearDownTestSuite() {
    dlclose(Library());
    Folder().reset();
  }
  static std::unique_ptr<cxtest::TTempFolder>& Folder() {
    static std::unique_ptr<cxtest::TTempFolder> folder;
    return folder;
  }
  static fs::path& Root() {
    static fs::path root;
    return root;
  }

  void TearDown() override { tInside = nullptr; }

  // A live engine of the test library whose SignData calls AskPassword.
  static CxhubEngine* Reentrant() {
    CxhubEngine* h = HUB(InitCryptoEngine)(u"PayControl");
    if (h != nullptr) HUB(SetPasswordRequestFunc)(h, AskPassword);
    return h;
  }
};

TEST_F(NestedCalls, CallsFromTheCallbackAnswerAsAlone) {
  CxhubEngine* h = Reentrant();
  CxhubEngine* other = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  // Deeper than a thread's record of calls holds, so the innermost calls
  // count their use in the handle's slot instead.
  constexpr int kDeepest = 12;
  int wrong = 0, deepest = 0;
  tInside = [&](int depth) {
    deepest = std::max(deepest, depth);
    if (HUB(GetCryptoParamNumber)(h) != 6) ++wrong;
    if (HUB(GetCryptoParamNumber)(other) != 6) ++wrong;
    char16_t value[256] = {};
    HUB(GetCryptoParamValue)(h, 3, value);  // "Sign word"
    if (std::u16string(value) != u"client_1") ++wrong;
    std::string signature;
    if (depth < kDeepest && (Sign(h, &signature) != 0 || signature != "client_1")) ++wrong;
  };
  std::string signature;
  EXPECT_EQ(Sign(h, &signature), 0);
  EXPECT_EQ(signature, "client_1");
  EXPECT_EQ(deepest, kDeepest);
  EXPECT_EQ(wrong, 0);
  tInside = nullptr;

  // Every use has ended: both handles are freed at once and refused after.
  HUB(DoneCryptoEngine)(h);
  HUB(DoneCryptoEngine)(other);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(other), -1);
}

TEST_F(NestedCalls, HandleFreedFromInsideItsOwnCallStaysLiveUntilItReturns) {
  // Freed from the outermost callback, and from one nested deeper than a
  // record holds.
  for (const int freeAt : {1, 10}) {
    SCOPED_TRACE(freeAt);
    CxhubEngine* h = Reentrant();
    ASSERT_NE(h, nullptr);
    int wrong = 0;
    tInside = [&](int depth) {
      if (depth < freeAt) {
        if (Sign(h) != 0) ++wrong;
        return;
      }
      HUB(DoneCryptoEngine)(h);
      if (HUB(GetCryptoParamNumber)(h) != 6) ++wrong;
    };
    EXPECT_EQ(Sign(h), 0);
    EXPECT_EQ(wrong, 0);
    tInside = nullptr;
    EXPECT_EQ(HUB(GetCryptoParamNumber)(h), 6);
    HUB(DoneCryptoEngine)(h);
    EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
  }
}

// The call on the handle made at any depth of calls on another handle, the
// handle freed from inside that call: DoneCryptoEngine returns at once and
// leaves the handle live until its call has returned, whether the thread's
// record of calls still holds that call or the call counted its use (deeper
// than the record holds). Each depth runs in a child process with a bound,
// so that a DoneCryptoEngine that waits for its own caller fails the case.
TEST_F(NestedCalls, HandleFreedFromItsOwnCallAtAnyDepthReturns) {
  constexpr int kBound = 60;  // seconds; the whole child takes milliseconds
  for (int depth = 1; depth <= 12; ++depth) {
    SCOPED_TRACE(depth);
    const std::string got = cxtest::TextWithinSeconds(kBound, [depth] {
      CxhubEngine* h = Reentrant();
      CxhubEngine* carrier = Reentrant();
      if (h == nullptr || carrier == nullptr) return std::string("no engine");
      int wrong = 0;
      int32_t liveInside = -1000, rcOfH = -1000;
      tInside = [&](int d) {
        if (d < depth - 1) {
          if (Sign(carrier) != 0) ++wrong;
        } else if (d == depth - 1) {
          rcOfH = Sign(h);
        } else if (d == depth) {
          HUB(DoneCryptoEngine)(h);
          liveInside = HUB(GetCryptoParamNumber)(h);
        }
      };
      const int32_t outer = Sign(depth == 1 ? h : carrier);
      if (depth == 1) rcOfH = outer;
      tInside = nullptr;
      const int32_t liveAfter = HUB(GetCryptoParamNumber)(h);
      HUB(DoneCryptoEngine)(h);
      const int32_t freed = HUB(GetCryptoParamNumber)(h);
      HUB(DoneCryptoEngine)(carrier);
      return "outer " + std::to_string(outer) + ", on h " + std::to_string(rcOfH) + ", live inside " +
             std::to_string(liveInside) + ", after " + std::to_string(liveAfter) + ", freed " +
             std::to_string(freed) + ", wrong " + std::to_string(wrong);
    });
    EXPECT_EQ(got, "outer 0, on h 0, live inside 6, after 6, freed -1, wrong 0");
  }
}

TEST_F(NestedCalls, OtherHandleFreedFromInsideACall) {
  CxhubEngine* h = Reentrant();
  CxhubEngine* other = Reentrant();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  int answerAfterDone = 0;
  tInside = [&](int) {
    HUB(DoneCryptoEngine)(other);
    answerAfterDone = HUB(GetCryptoParamNumber)(other);
  };
  EXPECT_EQ(Sign(h), 0);
  EXPECT_EQ(answerAfterDone, -1);
  tInside = nullptr;
  EXPECT_EQ(HUB(GetCryptoParamNumber)(h), 6);
  HUB(DoneCryptoEngine)(h);
}

// Thread A: SignData(h) -> callback, nested to the given depth -> SignData(g)
// -> callback, which lingers. Thread B frees g meanwhile: its
// DoneCryptoEngine returns only after that callback, inside A's nested call
// on g, has finished.
TEST_F(NestedCalls, EngineOfANestedCallOutlivesItsFreeingByAnotherThread) {
  for (const int depthOfG : {2, 10}) {
    SCOPED_TRACE(depthOfG);
    CxhubEngine* h = Reentrant();
    CxhubEngine* g = Reentrant();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(g, nullptr);
    std::atomic<bool> insideG{false}, leftG{false};
    int32_t rcOfG = 1;
    std::thread a([&] {
      tInside = [&](int depth) {
        if (depth < depthOfG - 1) {
          Sign(h);
        } else if (depth == depthOfG - 1) {
          rcOfG = Sign(g);
        } else {
          insideG = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          leftG = true;
        }
      };
      EXPECT_EQ(Sign(h), 0);
      tInside = nullptr;
    });
    while (!insideG) std::this_thread::yield();
    HUB(DoneCryptoEngine)(g);
    EXPECT_TRUE(leftG.load());
    EXPECT_EQ(HUB(GetCryptoParamNumber)(g), -1);
    a.join();
    EXPECT_EQ(rcOfG, 0);
    HUB(DoneCryptoEngine)(h);
  }
}

// Threads that end give their place back to later threads: many more
// threads than there are places each make calls, and a handle is freed
// after them without waiting for any of them.
TEST_F(NestedCalls, ThreadsThatEndGiveTheirPlaceBack) {
  CxhubEngine* h = HUB(InitCryptoEngine)(u"Emulation/2.0");
  ASSERT_NE(h, nullptr);
  std::atomic<int> wrong{0};
  for (int round = 0; round < 300; ++round) {
    std::thread batch[8];
    for (auto& t : batch)
      t = std::thread([&] {
        if (HUB(GetCryptoParamNumber)(h) != 6) ++wrong;
      });
    for (auto& t : batch) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  HUB(DoneCryptoEngine)(h);
  EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
}

}  // namespace
