// The dispatcher's table of live handles shared by host threads: engines
// created and freed on some threads while others call on handles that are
// live, being freed, or already freed. Every call answers either the
// engine's result or -1; none reaches a freed engine (ThreadSanitizer and
// AddressSanitizer builds run these).
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "dispatcher_handles.h"

using namespace handles_test;

TEST_F(DispatcherHandles, CallsRaceWithDoneOnTheSameHandle) {
  constexpr int kCallers = 4, kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    CxhubEngine* h = HUB(InitCryptoEngine)(u"Emulation/2.0");
    ASSERT_NE(h, nullptr);
    std::barrier start(kCallers + 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 20; ++i) {
          const int32_t n = HUB(GetCryptoParamNumber)(h);
          if (n != 6 && n != -1) ++wrong;
          unsigned char data[8] = {1, 2, 3};
          unsigned char sign[255];
          int32_t size = sizeof sign;
          const int32_t rc = HUB(SignData)(h, data, sizeof data, sign, &size, nullptr);
          if (rc != 0 && rc != -1) ++wrong;
        }
      });
    }
    start.arrive_and_wait();
    HUB(DoneCryptoEngine)(h);
    HUB(DoneCryptoEngine)(h);
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(HUB(GetCryptoParamNumber)(h), -1);
  }
}

TEST_F(DispatcherHandles, StaleHandlesWhileEnginesComeAndGo) {
  constexpr int kThreads = 6, kRounds = 300;
  // Handles freed by their owners, read by every thread.
  std::vector<std::atomic<CxhubEngine*>> freed(kThreads);
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        CxhubEngine* mine = HUB(InitCryptoEngine)(u"Emulation/1.0");
        if (mine == nullptr || HUB(GetCryptoParamNumber)(mine) != 2) ++wrong;
        // Another thread's freed handle: its place may hold a new engine.
        CxhubEngine* stale = freed[(t + 1 + r) % kThreads].load();
        if (stale != nullptr && HUB(GetCryptoParamNumber)(stale) != -1) ++wrong;
        if (stale != nullptr) HUB(DoneCryptoEngine)(stale);
        HUB(DoneCryptoEngine)(mine);
        freed[t].store(mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
