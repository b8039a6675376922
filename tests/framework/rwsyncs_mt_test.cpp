// Multi-threaded behaviour of the reader/writer lock: blocking rules,
// growth of the reader array and a bounded stress run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rwsyncs_probe.h"

using P = TRWCriticalSectionProbe;
using namespace std::chrono_literals;

namespace {

// A thread that runs steps on request, one at a time, so that a test can
// hold the lock on several threads in a fixed order. The hand-over uses only
// atomics: a mutex here would be taken while the step holds the lock.
class Worker {
 public:
  Worker() : FThread([this] { Loop(); }) {}
  ~Worker() {
    FStop.store(true);
    FThread.join();
  }
  // Runs f on the worker and waits for it to finish.
  void Run(std::function<void()> f) {
    Post(std::move(f));
    ASSERT_TRUE(WaitIdle(10s)) << "worker step did not finish";
  }
  // Starts f on the worker without waiting; the previous step must be done.
  void Post(std::function<void()> f) {
    FTask = std::move(f);
    FBusy.store(true, std::memory_order_release);
  }
  // True when the posted step finished within the time.
  bool WaitIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (FBusy.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  int Id() {
    int id = 0;
    Run([&] { id = P::ThreadId(); });
    return id;
  }

 private:
  void Loop() {
    while (!FStop.load()) {
      if (FBusy.load(std::memory_order_acquire)) {
        FTask();
        FTask = nullptr;
        FBusy.store(false, std::memory_order_release);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  std::function<void()> FTask;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Locks live on the heap: a mutex's memory is then known to be released when
// the test ends, and the next test's mutexes are new to the race detector.
std::unique_ptr<TRWCriticalSection> NewLock() { return std::make_unique<TRWCriticalSection>(); }

// A blocked step is expected to stay blocked at least this long.
constexpr auto kBlocked = 100ms;

}  // namespace

TEST(RWCriticalSectionMT, WriterWaitsUntilEveryReaderHasLeft) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker r1, r2, w;
  r1.Run([&] { l.BeginRead(); l.BeginRead(); });
  r2.Run([&] { l.BeginRead(); });
  w.Post([&] { l.BeginWrite(); });
  EXPECT_FALSE(w.WaitIdle(kBlocked));
  r1.Run([&] { l.EndRead(); });
  EXPECT_FALSE(w.WaitIdle(kBlocked));
  r1.Run([&] { l.EndRead(); });
  EXPECT_FALSE(w.WaitIdle(kBlocked));
  r2.Run([&] { l.EndRead(); });
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_TRUE(P::Writing(l));
  w.Run([&] { l.EndWrite(); });
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_TRUE(P::ReadExitSignalled(l));
}

TEST(RWCriticalSectionMT, NewReaderBlocksUntilTheOutermostEndWrite) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker w, r;
  w.Run([&] { l.BeginWrite(); l.BeginWrite(); });
  r.Post([&] { l.BeginRead(); });
  EXPECT_FALSE(r.WaitIdle(kBlocked));
  w.Run([&] { l.EndWrite(); });
  EXPECT_FALSE(r.WaitIdle(kBlocked));
  w.Run([&] { l.EndWrite(); });
  ASSERT_TRUE(r.WaitIdle(10s));
  EXPECT_EQ(P::Count(l), 1);
  r.Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Count(l), 0);
}

// A writer that ends its write into a read lets no writer waiting on
// another thread in before its EndRead; a reader that waited for the write
// reads beside it.
TEST(RWCriticalSectionMT, AWriteEndedIntoAReadKeepsOtherWritersOutUntilItsEndRead) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker w, other, r;
  w.Run([&] { l.BeginWrite(); });
  other.Post([&] { l.BeginWrite(); });
  EXPECT_FALSE(other.WaitIdle(kBlocked));
  w.Run([&] { l.EndWriteToRead(); });
  EXPECT_FALSE(other.WaitIdle(kBlocked));
  EXPECT_FALSE(P::Writing(l));
  w.Run([&] { l.EndRead(); });
  ASSERT_TRUE(other.WaitIdle(10s));
  EXPECT_TRUE(P::Writing(l));
  other.Run([&] { l.EndWrite(); });

  w.Run([&] { l.BeginWrite(); });
  r.Post([&] { l.BeginRead(); });
  EXPECT_FALSE(r.WaitIdle(kBlocked));
  w.Run([&] { l.EndWriteToRead(); });
  ASSERT_TRUE(r.WaitIdle(10s));
  EXPECT_EQ(P::Count(l), 2);
  r.Run([&] { l.EndRead(); });
  w.Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_TRUE(P::ReadExitSignalled(l));
}

TEST(RWCriticalSectionMT, RegisteredReaderReentersWhileAWriterWaits) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker r, w;
  r.Run([&] { l.BeginRead(); });
  w.Post([&] { l.BeginWrite(); });
  EXPECT_FALSE(w.WaitIdle(kBlocked));
  // The waiting writer holds the mutex; a registered reader must still get in.
  r.Run([&] { l.BeginRead(); });
  EXPECT_EQ(P::Count(l), 2);
  r.Run([&] { l.EndRead(); l.EndRead(); });
  ASSERT_TRUE(w.WaitIdle(10s));
  w.Run([&] { l.EndWrite(); });
}

// A writer that waits lets no new reader in before it: readers that keep
// coming never starve it.
TEST(RWCriticalSectionMT, NewReaderWaitsBehindAWaitingWriter) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker r, w, late;
  r.Run([&] { l.BeginRead(); });
  w.Post([&] { l.BeginWrite(); });
  EXPECT_FALSE(w.WaitIdle(kBlocked));
  late.Post([&] { l.BeginRead(); });
  EXPECT_FALSE(late.WaitIdle(kBlocked));
  r.Run([&] { l.EndRead(); });
  ASSERT_TRUE(w.WaitIdle(10s));
  EXPECT_TRUE(P::Writing(l));
  w.Run([&] { l.EndWrite(); });
  ASSERT_TRUE(late.WaitIdle(10s));
  late.Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Count(l), 0);
}

// The writer-first shared mutex: once a writer waits, a new reader is kept
// out, so readers that come one after another cannot keep the writer out
// (std::shared_mutex lets them in).
TEST(WriterFirstSharedMutexMT, NewReaderIsKeptOutWhileAWriterWaits) {
  TWriterFirstSharedMutex m;
  m.lock_shared();  // a reader in flight
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard<TWriterFirstSharedMutex> write(m);
    wrote = true;
  });
  // A new reader gets in until the writer has come to wait, and is refused
  // from then on.
  bool keptOut = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s; !keptOut && std::chrono::steady_clock::now() < end;) {
    if (!m.try_lock_shared()) {
      keptOut = true;
    } else {
      m.unlock_shared();
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(keptOut) << "new readers got in beside a waiting writer for 10 s";
  EXPECT_FALSE(wrote);
  m.unlock_shared();  // the reader in flight leaves: the writer goes
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock<TWriterFirstSharedMutex> read(m, std::try_to_lock);
  EXPECT_TRUE(read.owns_lock());
}

TEST(RWCriticalSectionMT, UpgradingReaderWaitsForTheOtherReader) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker a, b;
  a.Run([&] { l.BeginRead(); });
  b.Run([&] { l.BeginRead(); l.BeginRead(); });
  a.Post([&] { l.BeginWrite(); });
  EXPECT_FALSE(a.WaitIdle(kBlocked));
  b.Run([&] { l.EndRead(); });
  EXPECT_FALSE(a.WaitIdle(kBlocked));
  b.Run([&] { l.EndRead(); });  // a is now the sole reader
  ASSERT_TRUE(a.WaitIdle(10s));
  EXPECT_TRUE(P::Writing(l));
  a.Run([&] { l.EndWrite(); });
  EXPECT_EQ(P::Count(l), 1);
  a.Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_TRUE(P::ReadExitSignalled(l));
}

TEST(RWCriticalSectionMT, FourthReaderGrowsTheArrayByTwo) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  Worker r[5];
  int ids[5];
  for (int i = 0; i < 5; ++i) ids[i] = r[i].Id();
  for (int i = 0; i < 3; ++i) r[i].Run([&] { l.BeginRead(); });
  EXPECT_EQ(P::Entries(l).size(), 4u);
  r[3].Run([&] { l.BeginRead(); });
  auto e = P::Entries(l);
  ASSERT_EQ(e.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i].ThreadID, ids[i]) << i;
  EXPECT_EQ(e[4].ThreadID, 0);
  EXPECT_EQ(e[5].ThreadID, 0);  // the spare
  // A fifth reader takes the last position before the spare; a freed
  // position is reused.
  r[4].Run([&] { l.BeginRead(); });
  EXPECT_EQ(P::Entries(l)[4].ThreadID, ids[4]);
  r[1].Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Entries(l)[1].ThreadID, 0);
  r[1].Run([&] { l.BeginRead(); });
  e = P::Entries(l);
  EXPECT_EQ(e.size(), 6u);
  EXPECT_EQ(e[1].ThreadID, ids[1]);
  EXPECT_EQ(P::Count(l), 5);
  for (auto& w : r) w.Run([&] { l.EndRead(); });
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_TRUE(P::ReadExitSignalled(l));
  for (auto& x : P::Entries(l)) EXPECT_EQ(x.ThreadID, 0);
}

// Many threads read, re-enter, write, nest writes, upgrade and end writes
// into reads. Data guarded
// by the lock is checked for torn states, and counters check that no reader
// is inside while a writer is.
TEST(RWCriticalSectionMT, StressMutualExclusion) {
  auto lock = NewLock();
  TRWCriticalSection& l = *lock;
  constexpr int kThreads = 8;
  constexpr int kIterations = 3000;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> failures{0};
  // Guarded by the lock; writers keep the two halves equal.
  long long guardedA = 0, guardedB = 0;
  // Serialises the threads that will ask for the write lock while holding
  // the read lock: two such threads would wait for each other.
  auto gate = std::make_unique<std::mutex>();
  std::mutex& upgradeGate = *gate;

  auto readSection = [&](std::mt19937& rng) {
    readersInside.fetch_add(1);
    if (writersInside.load() != 0) failures.fetch_add(1);
    if (guardedA != guardedB) failures.fetch_add(1);
    if (rng() % 8 == 0) std::this_thread::yield();  // let others overlap
    if (rng() % 4 == 0) {
      TReadLock again(l);  // re-entrant: never blocks
      if (guardedA != guardedB) failures.fetch_add(1);
    }
    readersInside.fetch_sub(1);
  };
  auto writeSection = [&](std::mt19937& rng) {
    if (writersInside.fetch_add(1) != 0) failures.fetch_add(1);
    if (readersInside.load() != 0) failures.fetch_add(1);
    ++guardedA;
    if (rng() % 4 == 0) std::this_thread::yield();
    if (rng() % 3 == 0) {
      TReadLock read(l);  // the writer's own reads are not counted
      TWriteLock nested(l);
      ++guardedA;
      ++guardedB;
    }
    ++guardedB;
    if (readersInside.load() != 0) failures.fetch_add(1);
    writersInside.fetch_sub(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kIterations; ++i) {
        const unsigned kind = rng() % 10;
        if (kind < 6) {
          TReadLock read(l);
          readSection(rng);
        } else if (kind < 8) {
          std::lock_guard<std::mutex> gate(upgradeGate);
          TWriteLock write(l);
          writeSection(rng);
        } else if (kind < 9) {
          // A write ended into a read: no other writer comes in between.
          std::lock_guard<std::mutex> gate(upgradeGate);
          l.BeginWrite();
          writeSection(rng);
          const long long written = guardedA;
          l.EndWriteToRead();
          readSection(rng);
          if (guardedA != written) failures.fetch_add(1);
          l.EndRead();
        } else {
          std::lock_guard<std::mutex> gate(upgradeGate);
          TReadLock read(l);
          readSection(rng);
          {
            TWriteLock upgrade(l);  // waits for the other readers
            writeSection(rng);
          }
          readSection(rng);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(guardedA, guardedB);
  EXPECT_EQ(P::Count(l), 0);
  EXPECT_FALSE(P::Writing(l));
  for (auto& e : P::Entries(l)) EXPECT_EQ(e.ThreadID, 0);
}
