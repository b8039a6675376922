// Many host threads creating, using and freeing engines through the
// dispatcher at once, starting together so that the first lookups (filling
// the emulation table, trying to load an absent library) race too. Run under
// ThreadSanitizer and AddressSanitizer by the CI.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cxhub2x.h"

namespace {

// Set by SetUpTestSuite and closed by TearDownTestSuite; every FN lookup reads it, so the exports
// are usable only while the suite runs.
void* gLib;
// Counts every line that reaches OnDebug from any thread; relaxed order is enough because it is
// read only after all threads are joined.
std::atomic<int> gLogLines{0};

template <class F>
F* Sym(const char* name) {
  return reinterpret_cast<F*>(dlsym(gLib, name));
}
// Looks the export up again on each call and casts it to the type declared in cxhub2x.h, so each
// call is checked against the header's signature.
#define FN(name) Sym<decltype(::name)>(#name)

void CX_STDCALL OnDebug(const char16_t*) { gLogLines.fetch_add(1, std::memory_order_relaxed); }

class DispatcherThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gLib = dlopen((std::string(CX_BIN_DIR) + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(gLib, nullptr) << dlerror();
    // Installed before any test thread starts, so the first test can expect at least one logged
    // line.
    FN(SetCryptDebugCallBackProc)(OnDebug);
  }
  static void TearDownTestSuite() {
    FN(SetCryptDebugCallBackProc)(nullptr);
    dlclose(gLib);
  }
};

// One thread's work: returns the number of failed checks.
int Work(int id, int rounds) {
  int failures = 0;
  auto check = [&](bool ok) { failures += ok ? 0 : 1; };
  for (int r = 0; r < rounds; ++r) {
    // Every fifth round, counted by id + r, uses the 1.0 engine; for example, id 3 in round 2
    // gives 5, so that round uses 1.0.
    const bool null = (id + r) % 5 == 0;
    CxhubEngine* h = FN(InitCryptoEngine)(null ? u"Emulation/1.0" : u"Emulation/2.0");
    check(h != nullptr);
    if (h == nullptr) continue;
    char16_t type[CXHUB_MAX_ENGINE_TYPE_LENGTH];
    FN(GetCryptoEngineType)(h, type);
    // "Emulation/" is ten characters long, so index 10 holds the version digit of the type name.
    check(type[10] == (null ? u'1' : u'2'));
    if (null) {
      int32_t size = 3;
      check(FN(EncodeData)(h, const_cast<char*>("abc"), &size, nullptr) == 0);
      FN(DoneCryptoEngine)(h);
      continue;
    }
    // Each thread signs and encrypts with words of its own.
    const std::u16string word = u"word_" + std::u16string(1, char16_t(u'a' + id % 26));
    check(FN(SetCryptoParamValue)(h, 3, word.c_str()) == 0);
    check(FN(SetCryptoParamValue)(h, 4, word.c_str()) == 0);
    check(FN(SetCryptoParamValue)(h, 5, word.c_str()) == 0);
    check(FN(SetCryptoParamValue)(h, 6, word.c_str()) == 0);
    unsigned char data[64];
    // Makes the bytes different for each thread and round; i * id + r is cut to its low byte.
    for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i * id + r);
    unsigned char copy[64];
    std::memcpy(copy, data, sizeof data);
    int32_t size = sizeof data;
    check(FN(EncodeData)(h, data, &size, nullptr) == 0);
    // The decode works in place and must restore both the bytes and the size that were encrypted.
    check(FN(DecodeData)(h, data, &size, nullptr) == 0);
    check(std::memcmp(data, copy, sizeof data) == 0);
    unsigned char sign[255];
    int32_t signSize = sizeof sign;
    check(FN(SignData)(h, data, size, sign, &signSize, nullptr) == 0);
    char16_t signer[255];
    check(FN(VerifyData)(h, data, size, sign, signSize, signer) == 0);
    // The signer name that VerifyData reports must be this thread's own word, so any state shared
    // between threads would show up here.
    check(std::u16string(signer) == word);
    check(FN(GetCryptoEngineStatus)(u"Emulation/2.0") == 1);
    check(FN(CheckEngineCompatibles)(u"Emulation/2.0", u"Emulation/1.0") == 0);
    FN(DoneCryptoEngine)(h);
  }
  return failures;
}

TEST_F(DispatcherThreads, ManyHostThreadsUseEnginesAtOnce) {
  constexpr int kThreads = 8, kRounds = 150;
  // Holds every thread until all eight have arrived, so their first lookups start together.
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Lookups of an absent library race with the others (load under lock).
      if (t % 4 == 0) {
        // Only threads 0 and 4 run this.
        EXPECT_EQ(FN(GetCryptoEngineStatus)(u"PayControl"), 0);
      }
      failures += Work(t, kRounds);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // At least one line must have reached the host callback.
  EXPECT_GT(gLogLines.load(), 0);
}

// Threads sharing the handle-free exports while others create engines.
TEST_F(DispatcherThreads, QueriesWhileEnginesComeAndGo) {
  constexpr int kThreads = 6;
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < 200; ++r) {
        if (t % 2 == 0) {
          char16_t name[CXHUB_MAX_ENGINE_TYPE_LENGTH];
          // Runs through indices 1 to 27 in a cycle: round 26 asks for 27, and round 27 asks for 1
          // again.
          FN(GetCryptoEngineTypes)(1 + r % 27, name);
          if (name[0] == 0) ++failures;
          if (FN(GetMaxCryptoEngineTypeLength)() != 100) ++failures;
        } else {
          CxhubEngine* h = FN(InitCryptoEngine)(u"Emulation/1.0");
          // A 1.0 engine must report 2 parameters; DoneCryptoEngine is still called when h is
          // null.
          if (h == nullptr || FN(GetCryptoParamNumber)(h) != 2) ++failures;
          FN(DoneCryptoEngine)(h);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
