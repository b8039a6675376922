// Changes made when the calling thread's engine locks are gone
// (DeferUntilLocksGone, RunDeferredChanges), and the query for a call made
// from inside a host callback under the thread's own lock
// (CalledBackUnderOwnLock).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RWSyncs.h"

namespace {

// What the run functions were called with, on this thread.
struct TRan {
  void* Owner;
  int Kind;
  bool operator==(const TRan&) const = default;
};
thread_local std::vector<TRan> tRan;

void Record(void* aOwner, int aKind) { tRan.push_back({aOwner, aKind}); }

// Owners the tests register: distinct addresses.
char gOwners[64];
void* Owner(int i) { return &gOwners[i]; }

class DeferredChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    tRan.clear();
    ASSERT_EQ(CxEngineLocksHeld(), 0);
    ASSERT_EQ(DeferredChangesWaiting(), 0);
  }
  void TearDown() override {
    // Nothing a case left behind reaches the next one.
    RunDeferredChanges();
    EXPECT_EQ(DeferredChangesWaiting(), 0);
  }
};

// A change asked under a lock is made by the first run after the thread's
// last lock is gone: not while any lock of the thread is held, whichever
// kind, nor while an exception unwinds the thread.
TEST_F(DeferredChanges, MadeOnlyOnceNoLockIsHeldAndNothingUnwinds) {
  TRWCriticalSection rw;
  TEngineMutex mutex;
  {
    TReadLock read(rw);
    {
      TEngineGuard<TEngineMutex> m(mutex);
      DeferUntilLocksGone(Owner(1), 0, &Record);
      RunDeferredChanges();
      EXPECT_TRUE(tRan.empty());
    }
    RunDeferredChanges();  // the read lock is still held
    EXPECT_TRUE(tRan.empty());
  }
  // A scope whose end runs the changes while an exception leaves it.
  struct TEndRuns {
    ~TEndRuns() { RunDeferredChanges(); }
  };
  try {
    TEndRuns end;
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(tRan.empty());
  EXPECT_EQ(DeferredChangesWaiting(), 1);
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(1), 0}}));
  RunDeferredChanges();  // made once
  EXPECT_EQ(tRan.size(), 1u);
}

// Only this library's locks hold its changes back: a lock of another
// library (counted for the process, as each library's copy of the locks
// counts there, but not for this library) is the operation of another
// engine waiting in a host callback that called into this one, and the
// changes are made when this library's own operation ends. Any lockable
// held through TCountedHold counts as this library's lock.
TEST_F(DeferredChanges, MadeOnceThisLibrarysLocksAreGoneWhateverOtherLibrariesHold) {
  CxEngineLockTaken();  // another library's lock, held around it all
  ASSERT_EQ(CxEngineLocksHeld(), 1);
  ASSERT_EQ(LibraryLocksHeld(), 0);
  TRWCriticalSection rw;
  {
    TWriteLock write(rw);
    EXPECT_EQ(LibraryLocksHeld(), 1);
    DeferUntilLocksGone(Owner(1), 0, &Record);
    RunDeferredChanges();
    EXPECT_TRUE(tRan.empty());
  }
  EXPECT_EQ(LibraryLocksHeld(), 0);
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(1), 0}}));
  {
    TCountedHold<> hold;
    EXPECT_EQ(CxEngineLocksHeld(), 2);
    DeferUntilLocksGone(Owner(2), 1, &Record);
    RunDeferredChanges();
    EXPECT_EQ(tRan.size(), 1u);
  }
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(1), 0}, {Owner(2), 1}}));
  CxEngineLockLeft();
  EXPECT_EQ(CxEngineLocksHeld(), 0);
}

// Each change is made once however often it was asked, the changes in the
// order first asked; a change of every owner of a kind takes the place of
// that kind's changes of single owners and covers those asked after it.
TEST_F(DeferredChanges, EachChangeOnceInTheOrderAskedAndEveryOwnerCoversTheKind) {
  CxEngineLockTaken();
  DeferUntilLocksGone(Owner(1), 0, &Record);
  DeferUntilLocksGone(Owner(2), 1, &Record);
  DeferUntilLocksGone(Owner(1), 0, &Record);
  DeferUntilLocksGone(Owner(3), 0, &Record);
  DeferUntilLocksGone(Owner(2), 1, &Record);
  DeferUntilLocksGone(Owner(1), 1, &Record);
  CxEngineLockLeft();
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(1), 0}, {Owner(2), 1}, {Owner(3), 0}, {Owner(1), 1}}));

  tRan.clear();
  CxEngineLockTaken();
  DeferUntilLocksGone(Owner(1), 2, &Record);
  DeferUntilLocksGone(Owner(4), 3, &Record);
  DeferUntilLocksGone(Owner(2), 2, &Record);
  DeferUntilLocksGone(nullptr, 2, &Record);
  DeferUntilLocksGone(Owner(5), 2, &Record);
  CxEngineLockLeft();
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{nullptr, 2}, {Owner(4), 3}}));
}

// A full room folds one kind into its change of every owner: the kind of
// the new change when it has changes waiting, else the kind with the most.
// No change asked is lost; the changes of the other kinds keep their
// owners.
TEST_F(DeferredChanges, AFullRoomFoldsOneKindIntoEveryOwner) {
  // The room: kDeferredRoom - 2 changes of kind 0 (owners 0, 1, ...), then
  // one of kind 1 (owner 40) and one of kind 2 (owner 41).
  std::vector<TRan> kindZero;
  for (int i = 0; i < kDeferredRoom - 2; ++i) kindZero.push_back({Owner(i), 0});
  const auto join = [](std::vector<TRan> a, const std::vector<TRan>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* Name;
    int NewKind;
    std::vector<TRan> Made;
  } cases[] = {
      {"the new change's kind has the most", 0, {{nullptr, 0}, {Owner(40), 1}, {Owner(41), 2}}},
      {"the new change's kind has one", 1, join(kindZero, {{nullptr, 1}, {Owner(41), 2}})},
      {"the new change's kind has none", 5, {{nullptr, 0}, {Owner(40), 1}, {Owner(41), 2}, {Owner(42), 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    tRan.clear();
    CxEngineLockTaken();
    for (const TRan& r : kindZero) DeferUntilLocksGone(r.Owner, r.Kind, &Record);
    DeferUntilLocksGone(Owner(40), 1, &Record);
    DeferUntilLocksGone(Owner(41), 2, &Record);
    ASSERT_EQ(DeferredChangesWaiting(), kDeferredRoom);
    DeferUntilLocksGone(Owner(42), c.NewKind, &Record);
    CxEngineLockLeft();
    RunDeferredChanges();
    EXPECT_EQ(tRan, c.Made);
  }
}

// A change whose run finds it must wait again registers itself again: it
// is not made again in the same run (no endless loop), but at the next.
int gWaits = 0;
void WaitsTwice(void* aOwner, int aKind) {
  if (gWaits-- > 0)
    DeferUntilLocksGone(aOwner, aKind, &WaitsTwice);
  else
    Record(aOwner, aKind);
}

TEST_F(DeferredChanges, AChangeThatMustWaitAgainGoesBackInForTheNextRun) {
  gWaits = 2;
  DeferUntilLocksGone(Owner(7), 4, &WaitsTwice);
  DeferUntilLocksGone(Owner(8), 4, &Record);
  for (const size_t made : {1u, 1u, 2u}) {
    RunDeferredChanges();
    EXPECT_EQ(tRan.size(), made);
  }
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(8), 4}, {Owner(7), 4}}));
  EXPECT_EQ(DeferredChangesWaiting(), 0);
}

// A run function that throws loses only its own change, made once; the
// others are made.
TEST_F(DeferredChanges, AThrowingRunLeavesTheOthersToRun) {
  static int thrown;
  thrown = 0;
  DeferUntilLocksGone(Owner(1), 0, [](void*, int) {
    ++thrown;
    throw std::runtime_error("run failed");
  });
  DeferUntilLocksGone(Owner(2), 1, &Record);
  RunDeferredChanges();
  RunDeferredChanges();
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(2), 1}}));
}

// A thread ended by its runtime from inside a run (pthread_exit from a
// host callback the run entered) unwinds through the run: the process
// goes on, and the changes not made yet are back in the thread's room.
int gLeftAtExit = -1;
struct TAtThreadExit {
  ~TAtThreadExit() { gLeftAtExit = DeferredChangesWaiting(); }
};
thread_local TAtThreadExit tAtThreadExit;

TEST_F(DeferredChanges, AThreadEndedInsideARunUnwindsWithTheRestStillAsked) {
  gLeftAtExit = -1;
  std::thread t([] {
    (void)&tAtThreadExit;  // constructed on this thread, destroyed at its end
    DeferUntilLocksGone(Owner(1), 0, &Record);
    DeferUntilLocksGone(Owner(2), 1, [](void*, int) { pthread_exit(nullptr); });
    DeferUntilLocksGone(Owner(3), 0, &Record);
    DeferUntilLocksGone(Owner(4), 2, &Record);
    RunDeferredChanges();
    ADD_FAILURE() << "the thread went on";
  });
  t.join();
  EXPECT_EQ(gLeftAtExit, 2);
}

// The room is the thread's own: a change asked on another thread is made
// there, never here.
TEST_F(DeferredChanges, EachThreadMakesItsOwnChanges) {
  std::vector<TRan> other;
  int waitingThere = -1;
  DeferUntilLocksGone(Owner(1), 0, &Record);
  std::thread t([&] {
    DeferUntilLocksGone(Owner(2), 0, &Record);
    waitingThere = DeferredChangesWaiting();
    RunDeferredChanges();
    other = tRan;
  });
  t.join();
  EXPECT_EQ(waitingThere, 1);
  EXPECT_EQ(other, (std::vector<TRan>{{Owner(2), 0}}));
  EXPECT_TRUE(tRan.empty());
  RunDeferredChanges();
  EXPECT_EQ(tRan, (std::vector<TRan>{{Owner(1), 0}}));
}

TEST_F(DeferredChanges, KindsOutOfRangeAndNilRunsAreRefused) {
  EXPECT_THROW(DeferUntilLocksGone(Owner(1), -1, &Record), std::out_of_range);
  EXPECT_THROW(DeferUntilLocksGone(Owner(1), kDeferredKinds, &Record), std::out_of_range);
  EXPECT_THROW(DeferUntilLocksGone(Owner(1), 0, nullptr), std::invalid_argument);
  EXPECT_EQ(DeferredChangesWaiting(), 0);
}

// Inside a host callback that came under engine locks, and only there, a
// lock the thread holds answers true: read or written for the
// reader/writer lock, held for an engine mutex; a lock held by another
// thread answers false. The predicate form is asked only inside such a
// callback.
TEST(CalledBackUnderOwnLock, OnlyInsideAHostCallbackAndOnlyForTheThreadsOwnLock) {
  TRWCriticalSection rw;
  TEngineRecursiveMutex mutex;
  int asked = 0;
  const auto holds = [&] {
    ++asked;
    return true;
  };
  {
    TReadLock read(rw);
    TEngineGuard<TEngineRecursiveMutex> m(mutex);
    EXPECT_FALSE(CalledBackUnderOwnLock(rw));
    EXPECT_FALSE(CalledBackUnderOwnLock(mutex));
    EXPECT_FALSE(CalledBackUnderOwnLock(holds));
    EXPECT_EQ(asked, 0);
    CxBeginHostCallUnderLocks();
    EXPECT_TRUE(CalledBackUnderOwnLock(rw));
    EXPECT_TRUE(CalledBackUnderOwnLock(mutex));
    EXPECT_TRUE(CalledBackUnderOwnLock(holds));
    EXPECT_EQ(asked, 1);
    CxEndHostCallUnderLocks();
  }
  {
    TWriteLock write(rw);
    CxBeginHostCallUnderLocks();
    EXPECT_TRUE(CalledBackUnderOwnLock(rw));
    EXPECT_FALSE(CalledBackUnderOwnLock(mutex));
    CxEndHostCallUnderLocks();
  }
  // Held by another thread, asked inside a callback of this one.
  std::atomic<int> step{0};
  std::thread holder([&] {
    TReadLock read(rw);
    TEngineGuard<TEngineRecursiveMutex> m(mutex);
    step = 1;
    while (step != 2) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  CxEngineLockTaken();
  CxBeginHostCallUnderLocks();
  EXPECT_FALSE(CalledBackUnderOwnLock(rw));
  EXPECT_FALSE(CalledBackUnderOwnLock(mutex));
  CxEndHostCallUnderLocks();
  CxEngineLockLeft();
  step = 2;
  holder.join();
}

}  // namespace
