// The scope locks of the reader/writer lock: an exception thrown while a
// TReadLock or TWriteLock is held (alone, nested or as an upgrade) releases
// the lock, so that a writer on another thread gets it afterwards; the
// logged scopes over standard mutexes, seen from another thread; and the
// switching scope with two threads that both go from reading to writing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rwsyncs_probe.h"

using P = TRWCriticalSectionProbe;
using namespace std::chrono_literals;

namespace {

struct TCase {
  const char* Name;
  // Takes the scope locks and throws while they are held.
  std::function<void(TRWCriticalSection&)> ThrowInside;
};

// Runs body on a new thread; true when it finished within the time. A
// writer that never gets the lock leaves its thread behind (detached) so
// that the test reports instead of hanging.
bool FinishesOnOtherThread(std::function<void()> body, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body, done] {
    body();
    done->store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (done->load()) {
    t.join();
    return true;
  }
  t.detach();
  return false;
}

}  // namespace

TEST(RWScopeLocksMT, AnExceptionInsideEveryScopeLockLetsAnotherWriterIn) {
  const TCase cases[] = {
      {"read", [](TRWCriticalSection& l) {
         TReadLock r(l);
         throw std::runtime_error("inside read");
       }},
      {"write", [](TRWCriticalSection& l) {
         TWriteLock w(l);
         throw std::runtime_error("inside write");
       }},
      {"nested reads", [](TRWCriticalSection& l) {
         TReadLock r1(l);
         TReadLock r2(l);
         throw std::runtime_error("inside nested reads");
       }},
      {"nested writes", [](TRWCriticalSection& l) {
         TWriteLock w1(l);
         TWriteLock w2(l);
         throw std::runtime_error("inside nested writes");
       }},
      {"upgrade", [](TRWCriticalSection& l) {
         TReadLock r(l);
         TWriteLock w(l);  // sole reader: upgrade
         throw std::runtime_error("inside upgrade");
       }},
      {"read inside write", [](TRWCriticalSection& l) {
         TWriteLock w(l);
         TReadLock r(l);  // not counted
         throw std::runtime_error("inside read inside write");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto lock = std::make_unique<TRWCriticalSection>();
    TRWCriticalSection& l = *lock;
    // The thrower runs on its own thread, so that a lock it kept would be
    // foreign to the writer below.
    std::atomic<bool> thrown{false};
    std::thread thrower([&] {
      try {
        c.ThrowInside(l);
      } catch (const std::runtime_error&) {
        thrown.store(true);
      }
    });
    thrower.join();
    ASSERT_TRUE(thrown.load());
    EXPECT_EQ(P::Count(l), 0);
    EXPECT_FALSE(P::Writing(l));
    EXPECT_TRUE(P::ReadExitSignalled(l));
    std::atomic<int> wrote{0};
    ASSERT_TRUE(FinishesOnOtherThread(
        [&] {
          TWriteLock w(l);
          wrote.fetch_add(1);
        },
        10s))
        << "the writer did not get the lock";
    EXPECT_EQ(wrote.load(), 1);
  }
}

// The same while another thread keeps reading: the exception ends only the
// thrower's own entries, and the writer gets the lock once the remaining
// reader has left.
TEST(RWScopeLocksMT, AnExceptionEndsOnlyTheThrowersOwnReadEntries) {
  auto lock = std::make_unique<TRWCriticalSection>();
  TRWCriticalSection& l = *lock;
  std::atomic<int> stage{0};
  std::thread reader([&] {
    TReadLock r(l);
    stage.store(1);
    while (stage.load() != 2) std::this_thread::sleep_for(1ms);
  });
  while (stage.load() != 1) std::this_thread::sleep_for(1ms);
  std::thread thrower([&] {
    try {
      TReadLock r(l);
      throw std::runtime_error("inside read");
    } catch (const std::runtime_error&) {
    }
  });
  thrower.join();
  EXPECT_EQ(P::Count(l), 1);  // the other reader's entry only
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    TWriteLock w(l);
    wrote.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(wrote.load());
  stage.store(2);
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// ---- Logged scopes over standard mutexes and the switching scope ----

namespace {

const TLockLogLines kLines{"try X", "in X", "out X"};
const std::vector<std::pair<std::string, bool>> kExpected{
    {"try X", false}, {"in X", true}, {"out X", false}};

// Whether another thread can take the mutex now (exclusive or shared).
template <class TMutex>
bool FreeForOthers(TMutex& m, bool shared = false) {
  bool free = false;
  std::thread([&] {
    if constexpr (requires { m.try_lock_shared(); }) {
      if (shared) {
        if ((free = m.try_lock_shared())) m.unlock_shared();
        return;
      }
    }
    if ((free = m.try_lock())) m.unlock();
  }).join();
  return free;
}

// Each line with whether another thread could take the mutex exclusively
// when it was written.
template <class TMutex>
struct TMutexLog {
  std::vector<std::pair<std::string, bool>> Lines;
  TLockLogSink Sink(TMutex& m) {
    return [this, &m](const std::string& s) { Lines.emplace_back(s, !FreeForOthers(m)); };
  }
};

template <class TMutex>
void ExpectLoggedMutexScope() {
  TMutex m;
  TMutexLog<TMutex> log;
  EXPECT_THROW(
      {
        TLoggedMutexLock<TMutex> lock(m, kLines, log.Sink(m));
        EXPECT_FALSE(FreeForOthers(m));
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_EQ(log.Lines, kExpected);
  EXPECT_TRUE(FreeForOthers(m));
  {
    TLoggedMutexLock<TMutex> lock(m, {});
    lock.Keep();
  }
  EXPECT_FALSE(FreeForOthers(m));
  TLoggedMutexLock<TMutex>::EndKept(m, {});
  EXPECT_TRUE(FreeForOthers(m));
}

}  // namespace

TEST(LoggedLock, StandardMutexesAreHeldLoggedAndReleasedTheSameWay) {
  {
    SCOPED_TRACE("std::mutex");
    ExpectLoggedMutexScope<std::mutex>();
  }
  {
    SCOPED_TRACE("std::recursive_mutex");
    ExpectLoggedMutexScope<std::recursive_mutex>();
  }
  {
    SCOPED_TRACE("std::shared_mutex");
    ExpectLoggedMutexScope<std::shared_mutex>();
  }
  // Read of a shared mutex: other readers come in, a writer does not.
  std::shared_mutex m;
  TMutexLog<std::shared_mutex> log;
  {
    TLoggedSharedLock<std::shared_mutex> lock(m, kLines, log.Sink(m));
    EXPECT_TRUE(FreeForOthers(m, true));
    EXPECT_FALSE(FreeForOthers(m));
  }
  EXPECT_EQ(log.Lines, kExpected);
  EXPECT_TRUE(FreeForOthers(m));
}

TEST(LoggedSwitchLock, AnExceptionWhileWritingASharedMutexReleasesIt) {
  std::shared_mutex m;
  EXPECT_THROW(
      {
        TLoggedSwitchLock<std::shared_mutex> lock(m, {}, {});
        EXPECT_TRUE(FreeForOthers(m, true));
        lock.ToWrite();
        EXPECT_FALSE(FreeForOthers(m, true));
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_TRUE(FreeForOthers(m));
}

// Two threads that both read and then both need to write: each leaves its
// read lock before it waits, so both get through one after the other (two
// in-place upgrades would wait for each other for ever).
TEST(LoggedSwitchLock, TwoReadersThatBothSwitchToWritingBothGetThrough) {
  auto lock = std::make_unique<TRWCriticalSection>();
  TRWCriticalSection& l = *lock;
  std::atomic<int> reading{0};
  std::atomic<int> wrote{0};
  int shared = 0;  // written only under the write lock
  auto body = [&] {
    TLoggedSwitchLock<> scope(l, {}, {});
    reading.fetch_add(1);
    while (reading.load() < 2) std::this_thread::sleep_for(1ms);
    scope.ToWrite();
    ++shared;
    wrote.fetch_add(1);
    scope.ToRead();
  };
  std::thread other(body);
  const bool finished = FinishesOnOtherThread(body, 10s);
  if (!finished) {
    other.detach();
    lock.release();  // waited on by the threads left behind
    FAIL() << "the two switches waited for each other";
  }
  other.join();
  EXPECT_EQ(wrote.load(), 2);
  EXPECT_EQ(shared, 2);
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_FALSE(P::Writing(l));
}
