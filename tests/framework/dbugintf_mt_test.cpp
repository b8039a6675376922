// The debug channel used from several threads while the callback changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/thread_sleeps.h"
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

// A change of the callback and a line that another thread is passing to the
// callback it replaces. The line's callback stays until it is let go; the
// test lets it go once the change waits for it (the changing thread sleeps
// in its wait: the change sends the host nothing meanwhile), and the change
// must then return after the line has left the old callback (a host frees
// what its callback uses once it has taken it back, and a thread that
// entered it later crashed an interpreter that had finished). Without a
// wait, the change returns first and then lets it go.
namespace held {

const std::string kStillRunning =
    "A host callback was changed: calls into the previous one still run at the end of the wait";

struct TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Inside = false;
  bool LetGo = false;
  bool LetGoWhenWaited = true;  // else only once the change has returned
  int Clock = 0;
  int LeftAt = 0;
  int ReturnedAt = 0;
  // What the callback that holds the line does when it is let go (nil:
  // nothing).
  void (*OnLetGo)() = nullptr;
};
TState& State() {
  static TState s;
  return s;
}
void Reset(bool aLetGoWhenWaited) {
  TState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.Inside = s.LetGo = false;
  s.LetGoWhenWaited = aLetGoWhenWaited;
  s.Clock = s.LeftAt = s.ReturnedAt = 0;
  s.OnLetGo = nullptr;
}
void LetGo() {
  std::lock_guard<std::mutex> lock(State().Lock);
  State().LetGo = true;
  State().Changed.notify_all();
}

// The callback taken back: holds the line "hold" until let go.
void CX_STDCALL Holding(const char16_t* text) {
  if (U8(text) != "hold") return;
  TState& s = State();
  std::unique_lock<std::mutex> lock(s.Lock);
  s.Inside = true;
  s.Changed.notify_all();
  s.Changed.wait(lock, [&] { return s.LetGo; });
  lock.unlock();
  if (s.OnLetGo) s.OnLetGo();
  lock.lock();
  s.LeftAt = ++s.Clock;
}

// A third callback, set from inside the one that holds the line.
Collector& Third() {
  static Collector c;
  return c;
}
void CX_STDCALL CollectThird(const char16_t* text) {
  std::lock_guard<std::mutex> g(Third().lock);
  Third().lines.push_back(U8(text));
}

// The new callback: collects (Second()).
void CX_STDCALL Watching(const char16_t* text) { CollectSecond(text); }

// Changes the callback to aNew on another thread, once the line is held,
// and lets the line go once the change waits for it (when LetGoWhenWaited)
// or has returned.
void ChangeWhileHeld(TCryptDebugCallBackProc aNew, const std::function<void()>& aSendHeldLine) {
  TState& s = State();
  std::thread line(aSendHeldLine);
  {
    std::unique_lock<std::mutex> lock(s.Lock);
    s.Changed.wait(lock, [&] { return s.Inside; });
  }
  std::atomic<pid_t> changer{0};
  std::atomic<bool> returned{false};
  std::thread change([&] {
    changer = cxtest::ThreadId();
    SetCryptDebugCallBackProcImpl(aNew);
    {
      std::lock_guard<std::mutex> lock(s.Lock);
      s.ReturnedAt = ++s.Clock;
    }
    returned = true;
  });
  if (s.LetGoWhenWaited) {
    while (changer == 0) std::this_thread::yield();
    while (!returned && !cxtest::ThreadSleeps(changer)) std::this_thread::yield();
    LetGo();
  }
  change.join();
  LetGo();  // a change that did not wait (or gave up) lets it go now
  line.join();
}

}  // namespace held

TEST(DebugChannelThreads, AChangeReturnsOnlyOnceTheLinesPassedToTheOldCallbackLeftIt) {
  const std::string fixture = BinDir() + "/loader_fixture_cb.so";
  plat::HMODULE lib = plat::LoadLibrary(U16(fixture));
  ASSERT_NE(lib, nullptr);
  const auto fixtureLog =
      reinterpret_cast<void(CX_STDCALL*)(const char16_t*)>(plat::GetProcAddress(lib, "FixtureSendLog"));
  ASSERT_NE(fixtureLog, nullptr);

  const struct {
    const char* Name;
    bool InTheLibraryHandedTo;  // the line passes through a library the callback was handed on to
    bool Returns;               // the held callback returns while the change waits
  } cases[] = {
      {"a line of this library", false, true},
      {"a line of a library the callback is handed on to", true, true},
      {"a callback that does not return while the change waits", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetCryptDebugCallBackProcImpl(held::Holding);
    SetCryptDebugCallBackProcToLib(lib);
    Second().Take();
    held::Reset(c.Returns);
    held::ChangeWhileHeld(held::Watching, [&] {
      if (c.InTheLibraryHandedTo)
        fixtureLog(u"hold");
      else
        SendDebugMessage(u"hold");
    });
    const held::TState& s = held::State();
    const std::vector<std::string> lines = Second().Take();
    const bool gaveUp = std::find(lines.begin(), lines.end(), held::kStillRunning) != lines.end();
    // The new callback got the change's own lines and, after the wait, the
    // line that it gave up: nothing while it waited.
    for (const std::string& l : lines)
      EXPECT_TRUE(l.rfind("SetCryptDebugCallBackProc", 0) == 0 || l == held::kStillRunning) << l;
    if (c.Returns) {
      EXPECT_LT(s.LeftAt, s.ReturnedAt) << "the change returned while the old callback still ran";
      EXPECT_FALSE(gaveUp);
    } else {
      // Bounded: the change gives up, says so, and returns.
      EXPECT_LT(s.ReturnedAt, s.LeftAt);
      EXPECT_TRUE(gaveUp) << ::testing::PrintToString(lines);
    }
    SetCryptDebugCallBackProcImpl(nullptr);
  }
  plat::FreeLibrary(lib);
}

// A callback that changes the callback from inside itself is not waited for
// by its own change (it would wait for itself), neither alone nor while
// another thread's change waits for it; no change gives up.
TEST(DebugChannelThreads, ACallbackChangingTheCallbackDoesNotWaitForItself) {
  const struct {
    const char* Name;
    bool WhileAnotherChangeWaits;
  } cases[] = {{"alone", false}, {"while another thread's change waits for it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    held::Third().Take();
    Second().Take();
    held::Reset(true);
    held::State().OnLetGo = [] { SetCryptDebugCallBackProcImpl(held::CollectThird); };
    SetCryptDebugCallBackProcImpl(held::Holding);
    if (c.WhileAnotherChangeWaits) {
      held::ChangeWhileHeld(held::Watching, [] { SendDebugMessage(u"hold"); });
    } else {
      std::thread line([] { SendDebugMessage(u"hold"); });
      held::LetGo();
      line.join();
    }
    EXPECT_EQ(GetCryptDebugCallBackProc(), &held::CollectThird);
    std::vector<std::string> lines = Second().Take();
    for (std::string& l : held::Third().Take()) lines.push_back(std::move(l));
    EXPECT_EQ(std::find(lines.begin(), lines.end(), held::kStillRunning), lines.end())
        << ::testing::PrintToString(lines);
    SetCryptDebugCallBackProcImpl(nullptr);
  }
}
