// The debug channel used from several threads while the callback changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DbugIntf.h"
#include "KxSysTools.h"
#include "loader_testutil.h"

using namespace testutil;

TEST(DebugChannelThreads, LinesArriveWholeWhileTheCallbackChanges) {
  First().Take();
  Second().Take();
  SetCryptDebugCallBackProcImpl(CollectFirst);
  constexpr int kThreads = 4, kLines = 500;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i)
        SendDebugMessage("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  // Meanwhile the host switches callbacks and a library is handed the
  // current one, listed, and unloaded again.
  std::thread host([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      SetCryptDebugCallBackProcImpl(i % 2 ? CollectFirst : CollectSecond);
      plat::HMODULE lib = plat::LoadLibrary(U16(BinDir() + "/loader_fixture_cb.so"));
      ASSERT_NE(lib, nullptr);
      SetCryptDebugCallBackProcToLib(lib);
      plat::FreeLibrary(lib);
    }
  });
  go = true;
  for (auto& th : threads) th.join();
  host.join();
  SetCryptDebugCallBackProcImpl(nullptr);

  int lines = 0;
  for (auto* c : {&First(), &Second()})
    for (const std::string& l : c->Take())
      if (l.rfind("thread ", 0) == 0) ++lines;
  EXPECT_EQ(lines, kThreads * kLines);  // every line reached exactly one callback
}
