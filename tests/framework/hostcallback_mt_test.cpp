// The places of host callbacks, with a thread parked inside a use: a change
// that took a callback back returns only once the uses that read it have
// left it, whatever generation they read it in.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/thread_sleeps.h"
#include "HostCallback.h"

namespace {

using TFunc = int(CX_STDCALL*)(int);
int CX_STDCALL First(int a) { return a + 1; }
int CX_STDCALL FirstToo(int a) { return a + 2; }
int CX_STDCALL Second(int a) { return a + 3; }

// A thread inside a use of a place, parked between reading the callback and
// calling it until let go; it notes whether the change that took the
// callback back had returned when it called.
struct TParked {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Inside = false;
  bool LetGo = false;
  std::atomic<bool> TakenBack{false};
  bool CalledAfterTakenBack = false;
  TFunc Read = nullptr;
  std::thread Thread;

  explicit TParked(const cx::THostCallback<TFunc>& aPlace) {
    Thread = std::thread([this, &aPlace] {
      const cx::THostCallback<TFunc>::TUse use(aPlace);
      std::unique_lock<std::mutex> lock(Lock);
      Read = use.Get();
      Inside = true;
      Changed.notify_all();
      Changed.wait(lock, [this] { return LetGo; });
      CalledAfterTakenBack = TakenBack.load();
      if (use) use(1);
    });
    std::unique_lock<std::mutex> lock(Lock);
    Changed.wait(lock, [this] { return Inside; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      LetGo = true;
    }
    Changed.notify_all();
    if (Thread.joinable()) Thread.join();
  }
  ~TParked() { Release(); }
};

// Runs aChange on a thread of its own and answers once it waits (its
// thread asleep in the wait) or has returned.
struct TChanging {
  std::atomic<pid_t> Tid{0};
  std::atomic<bool> Returned{false};
  std::thread Thread;
  template <class F>
  explicit TChanging(F aChange, std::atomic<bool>* aTakenBack = nullptr) {
    Thread = std::thread([this, aChange, aTakenBack] {
      Tid = cxtest::ThreadId();
      aChange();
      if (aTakenBack) *aTakenBack = true;
      Returned = true;
    });
    while (Tid == 0) std::this_thread::yield();
    while (!Returned && !cxtest::ThreadSleeps(Tid)) std::this_thread::yield();
  }
  ~TChanging() { Thread.join(); }
};

// A process-wide copy of password callbacks holds the callback of engine
// object 2 (Second), read by a thread that is about to call it. Object 1
// changes its own callback (First to FirstToo): the copy, which does not
// hold First, carries Second into a new generation and waits for the uses
// begun before (it cannot tell which callback they read). Then object 2
// takes its callback back: its change must wait for the thread too, which
// read Second one generation earlier. It returned at once and left the
// thread to enter a callback taken back, both after object 1's change had
// given up on the thread (the bound of the wait) and while it still waited.
TEST(HostCallbackPlace, ACopyTakingACallbackBackWaitsForTheUsesOfEveryGenerationThatHeldIt) {
  const struct {
    const char* Name;
    bool FirstChangeStillWaits;
  } cases[] = {{"after the change of another callback gave up", false},
               {"while the change of another callback waits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    cx::THostCallback<TFunc> copy;
    copy.Store(Second);
    TParked parked(copy);
    ASSERT_EQ(parked.Read, &Second);
    std::unique_ptr<TChanging> first;
    if (c.FirstChangeStillWaits)
      first = std::make_unique<TChanging>([&] { copy.ChangeCopy(First, FirstToo); });
    else
      copy.ChangeCopy(First, FirstToo);
    EXPECT_EQ(copy.Peek(), &Second);
    {
      const TChanging second([&] { copy.ChangeCopy(Second, nullptr); }, &parked.TakenBack);
      parked.Release();
    }
    first.reset();
    EXPECT_FALSE(parked.CalledAfterTakenBack) << "a callback taken back was entered after its change returned";
    EXPECT_EQ(copy.Peek(), nullptr);
  }
}

}  // namespace
