#include "RWSyncs.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "CatchAll.h"
#include "DbugIntf.h"

// ---- Manual-reset event ----------------------------------------------------

void TRWCriticalSection::TManualResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    FSignalled = true;
  }
  FCond.notify_all();
}

void TRWCriticalSection::TManualResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FMutex);
  FSignalled = false;
}

void TRWCriticalSection::TManualResetEvent::WaitFor() {
  std::unique_lock<std::mutex> lock(FMutex);
  FCond.wait(lock, [this] { return FSignalled; });
}

bool TRWCriticalSection::TManualResetEvent::IsSignalled() {
  std::lock_guard<std::mutex> guard(FMutex);
  return FSignalled;
}

// ---- Helpers -----------------------------------------------------------------

int TRWCriticalSection::CurrentThreadId() {
  // A small nonzero number per thread, assigned on first use.
  static std::atomic<int> nextId{1};
  thread_local int id = 0;
  if (id == 0) {
    do {
      id = nextId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);  // never hand out 0 after a wrap-around
  }
  return id;
}

void TRWCriticalSection::AcquireReallocFlag(int threadId) {
  while (FReallocFlag.exchange(threadId, std::memory_order_acquire) != 0) {
    // Held by another thread. The flag stays nonzero while held (a failed
    // exchange only puts one nonzero id in place of another); the holder's
    // release stores 0, which exactly one exchange then receives.
    std::this_thread::yield();
  }
}

void TRWCriticalSection::ReleaseReallocFlag() {
  FReallocFlag.store(0, std::memory_order_release);
}

size_t TRWCriticalSection::FindEntry(int threadId) const {
  const size_t spare = FActiveThreads.size() - 1;
  for (size_t i = 0; i < spare; ++i)
    if (FActiveThreads[i].ThreadID == threadId) return i;
  return spare;
}

bool TRWCriticalSection::WriterIsSoleReaderLocked() const {
  const int writer = FWriteRequestorID.load();
  if (writer == 0) return false;
  const size_t spare = FActiveThreads.size() - 1;
  for (size_t i = 0; i < spare; ++i) {
    const int id = FActiveThreads[i].ThreadID;
    if (id != 0 && id != writer) return false;
  }
  return true;
}

// ---- Lock --------------------------------------------------------------------

TRWCriticalSection::TRWCriticalSection() : FActiveThreads(4) {}

TRWCriticalSection::~TRWCriticalSection() {
  // Wait until no other thread reads or writes.
  BeginWrite();
  EndWrite();
}

void TRWCriticalSection::BeginRead() {
  BeginReadEntry();
  // Every read entry counts as a lock held, the uncounted reads of the
  // writer thread too: each is ended by an EndRead of its own.
  EngineLockTaken();
}

void TRWCriticalSection::BeginReadEntry() {
  const int t = CurrentThreadId();

  // Fast path: a registered reader never blocks. A thread that reads while
  // it is itself the writer is not counted.
  AcquireReallocFlag(t);
  const size_t entry = FindEntry(t);
  const bool registered = entry + 1 < FActiveThreads.size();
  if (registered && !FWriting.load()) {
    FCount.fetch_add(1);
    ++FActiveThreads[entry].RecursionCount;
  }
  ReleaseReallocFlag();
  if (registered) return;

  // Slow path: the first read of this thread. FLock waits while another
  // thread writes.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FWriting.load()) return;  // this thread is the writer: not counted

  AcquireReallocFlag(t);
  const bool first = FCount.fetch_add(1) + 1 == 1;
  AddReadEntryLocked(t);
  ReleaseReallocFlag();
  if (first) FReadExit.ResetEvent();
}

void TRWCriticalSection::AddReadEntryLocked(int threadId) {
  const size_t spare = FActiveThreads.size() - 1;
  size_t chosen = spare;
  bool found = false;
  for (size_t i = 0; i < spare; ++i) {
    if (FActiveThreads[i].ThreadID == threadId) {
      chosen = i;
      found = true;
      break;
    }
    if (chosen == spare && FActiveThreads[i].ThreadID == 0) chosen = i;
  }
  if (found) {
    ++FActiveThreads[chosen].RecursionCount;
    return;
  }
  if (chosen == spare) {
    // Every entry before the spare is taken: grow by two and take the
    // position of the old spare.
    FActiveThreads.resize(FActiveThreads.size() + 2);
  }
  FActiveThreads[chosen].ThreadID = threadId;
  FActiveThreads[chosen].RecursionCount = 1;
}

void TRWCriticalSection::EndRead() {
  EngineLockLeft();
  const int t = CurrentThreadId();
  AcquireReallocFlag(t);
  if (FWriting.load()) {
    // Reads inside a write were not counted.
    ReleaseReallocFlag();
    return;
  }
  const size_t entry = FindEntry(t);
  if (entry + 1 >= FActiveThreads.size()) {
    // No read entry of this thread: an unmatched EndRead changes nothing, so
    // that it cannot corrupt the count of the other readers.
    ReleaseReallocFlag();
    return;
  }
  TActiveThreadRecord& rec = FActiveThreads[entry];
  if (--rec.RecursionCount == 0) rec.ThreadID = 0;
  // The entry and the count change together under the spin flag, so that a
  // waiting writer never sees one without the other.
  const bool signal = FCount.fetch_sub(1) - 1 == 0 || WriterIsSoleReaderLocked();
  ReleaseReallocFlag();
  if (signal) FReadExit.SetEvent();
}

bool TRWCriticalSection::ThisThreadReads() {
  const int t = CurrentThreadId();
  AcquireReallocFlag(t);
  const bool reads = FindEntry(t) + 1 < FActiveThreads.size();
  ReleaseReallocFlag();
  return reads;
}

bool TRWCriticalSection::NestedWriteRefused() {
  return CxInHostCallUnderLocks() != 0 && FWriterID.load() != CurrentThreadId() && ThisThreadReads();
}

bool TRWCriticalSection::ThisThreadHolds() { return FWriterID.load() == CurrentThreadId() || ThisThreadReads(); }

void TRWCriticalSection::BeginWrite() {
  const int t = CurrentThreadId();
  if (NestedWriteRefused())
    throw ENestedWriteRefused(
        u"The write lock was asked from inside a host callback by the thread that holds it for reading");
  FLock.lock();  // held until the matching EndWrite
  EngineLockTaken();
  if (!FWriting.load()) {
    // Outermost call: wait until no other thread reads.
    FWriteRequestorID.store(t);
    auto tryStart = [this, t] {
      AcquireReallocFlag(t);
      const bool free = FCount.load() == 0 || WriterIsSoleReaderLocked();
      if (free) {
        FSaveReadCount = FCount.load();
        FCount.store(0);
        FWriting.store(true);
        FWriterID.store(t);
      }
      ReleaseReallocFlag();
      return free;
    };
    // The event only wakes the writer up; the reader count decides. Resetting
    // before the second check means a reader that leaves after that check
    // signals an event this thread has not yet waited for.
    while (!tryStart()) {
      FReadExit.ResetEvent();
      if (tryStart()) break;
      FReadExit.WaitFor();
    }
    FWriteRequestorID.store(0);
  }
  FCount.fetch_add(1);  // nesting depth
}

void TRWCriticalSection::EndWrite() {
  const int t = CurrentThreadId();
  if (!FWriting.load() || FWriterID.load() != t) return;  // not the writer
  EngineLockLeft();
  if (FCount.fetch_sub(1) == 1) {
    // Outermost call: give the readers their count back.
    AcquireReallocFlag(t);
    FCount.store(FSaveReadCount);
    FSaveReadCount = 0;
    FWriterID.store(0);
    FWriting.store(false);
    ReleaseReallocFlag();
  }
  FLock.unlock();
}

void TRWCriticalSection::EndWriteToRead() {
  const int t = CurrentThreadId();
  if (!FWriting.load() || FWriterID.load() != t) return;  // not the writer
  if (FCount.load() > 1) {
    // Inside an outer write of this thread: a read of the writer's own.
    BeginRead();
    EndWrite();
    return;
  }
  // The outermost write: the readers get their count back with this
  // thread's new read in it, and the write ends in the same step (the lock
  // held counts on, as a read now). Writers waiting for FLock find a reader.
  AcquireReallocFlag(t);
  AddReadEntryLocked(t);
  const bool first = FSaveReadCount == 0;
  FCount.store(FSaveReadCount + 1);
  FSaveReadCount = 0;
  FWriterID.store(0);
  FWriting.store(false);
  ReleaseReallocFlag();
  if (first) FReadExit.ResetEvent();
  FLock.unlock();
}

// ---- The count of locks held ------------------------------------------------------

namespace {
// The engine locks of this library the thread holds. Plain thread-local
// data, as the room of changes below.
thread_local int tLibraryLocks = 0;
}  // namespace

void EngineLockTaken() noexcept {
  CxEngineLockTaken();
  ++tLibraryLocks;
}

void EngineLockLeft() noexcept {
  CxEngineLockLeft();
  if (tLibraryLocks > 0) --tLibraryLocks;
}

int LibraryLocksHeld() noexcept { return tLibraryLocks; }

// ---- Released scopes -------------------------------------------------------------

void EngineLockReleased() {
  if (std::uncaught_exceptions() == 0) SendHeldDebugLines();
}

// ---- Changes made when this thread's engine locks are gone -----------------------

namespace {

struct TDeferredChange {
  void* Owner;  // nil: every owner of the kind
  int Kind;
  TDeferredRun Run;
};

// The calling thread's pending changes, in the order registered. Plain
// thread-local data: an object with a destructor would keep the library
// from being unloaded.
thread_local TDeferredChange tDeferred[kDeferredRoom];
thread_local int tDeferredCount = 0;

void RemoveDeferred(int aIndex) {
  for (int i = aIndex + 1; i < tDeferredCount; ++i) tDeferred[i - 1] = tDeferred[i];
  --tDeferredCount;
}

// The changes of aKind become one change of every owner, in the place of
// the first of them.
void FoldKind(int aKind, TDeferredRun aRun) {
  int first = -1;
  for (int i = 0; i < tDeferredCount;) {
    if (tDeferred[i].Kind != aKind) {
      ++i;
    } else if (first < 0) {
      first = i++;
      tDeferred[first].Owner = nullptr;
    } else {
      RemoveDeferred(i);
    }
  }
  if (first < 0) tDeferred[tDeferredCount++] = {nullptr, aKind, aRun};
}

}  // namespace

void DeferUntilLocksGone(void* aOwner, int aKind, TDeferredRun aRun) {
  if (aKind < 0 || aKind >= kDeferredKinds) throw std::out_of_range("deferred change: kind out of range");
  if (!aRun) throw std::invalid_argument("deferred change: no run function");
  int ofKind = 0;
  for (int i = 0; i < tDeferredCount; ++i) {
    const TDeferredChange& c = tDeferred[i];
    if (c.Kind != aKind) continue;
    if (c.Owner == nullptr || c.Owner == aOwner) return;  // waits already
    ++ofKind;
  }
  if (aOwner == nullptr) {
    // Every owner of the kind: its changes of single owners go.
    FoldKind(aKind, aRun);
    return;
  }
  if (tDeferredCount == kDeferredRoom) {
    if (ofKind > 0) {
      // The kind's changes and this one become its change of every owner.
      FoldKind(aKind, aRun);
      return;
    }
    // The kind with the most changes: more than one, as the room holds
    // more changes than there are kinds.
    int counts[kDeferredKinds] = {};
    for (int i = 0; i < tDeferredCount; ++i) ++counts[tDeferred[i].Kind];
    int widest = 0;
    for (int k = 1; k < kDeferredKinds; ++k)
      if (counts[k] > counts[widest]) widest = k;
    for (int i = 0; i < tDeferredCount; ++i)
      if (tDeferred[i].Kind == widest) {
        FoldKind(widest, tDeferred[i].Run);
        break;
      }
  }
  tDeferred[tDeferredCount++] = {aOwner, aKind, aRun};
}

void RunDeferredChanges() {
  // Only this library's locks count: its changes never wait for the
  // operation of another library whose callback called into this one.
  if (tDeferredCount == 0 || tLibraryLocks != 0 || std::uncaught_exceptions() != 0) return;
  // Taken out first: a change that has to wait again goes back in, and
  // waits for the next call.
  TDeferredChange taken[kDeferredRoom];
  const int count = tDeferredCount;
  for (int i = 0; i < count; ++i) taken[i] = tDeferred[i];
  tDeferredCount = 0;
  int next = 0;
  try {
    while (next < count) {
      const TDeferredChange& c = taken[next++];
      try {
        c.Run(c.Owner, c.Kind);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    }
  } catch (abi::__forced_unwind&) {
    // The thread is being ended by its runtime (from a host callback a
    // run entered): the changes not made yet go back into the room, as
    // asked, and the unwind passes.
    for (int i = next; i < count; ++i) {
      try {
        DeferUntilLocksGone(taken[i].Owner, taken[i].Kind, taken[i].Run);
      } catch (...) {
      }
    }
    throw;
  }
}

int DeferredChangesWaiting() { return tDeferredCount; }

bool CalledBackUnderOwnLock(TRWCriticalSection& aLock) {
  return CxInHostCallUnderLocks() != 0 && aLock.ThisThreadHolds();
}

// ---- Logged scopes -------------------------------------------------------------

void WriteLockLog(const TLockLogSink& aSink, const std::string& aLine) {
  if (aLine.empty()) return;
  try {
    if (aSink)
      aSink(aLine);
    else
      SendDebugMessage(std::string_view(aLine));
  } CX_CATCH_ALL {
  }
}

// ---- TWriterFirstSharedMutex ----------------------------------------------------

// The answers std::shared_mutex gives: a thread that holds the lock and
// asks it again gets an exception, not a wait without end.
void TWriterFirstSharedMutex::lock() {
  if (const int r = pthread_rwlock_wrlock(&FLock); r != 0) throw std::system_error(r, std::generic_category());
  EngineLockTaken();
}

bool TWriterFirstSharedMutex::try_lock() noexcept {
  if (pthread_rwlock_trywrlock(&FLock) != 0) return false;
  EngineLockTaken();
  return true;
}

void TWriterFirstSharedMutex::unlock() noexcept {
  EngineLockLeft();
  pthread_rwlock_unlock(&FLock);
}

void TWriterFirstSharedMutex::lock_shared() {
  int r;
  // EAGAIN: the count of readers is at its maximum for a moment.
  while ((r = pthread_rwlock_rdlock(&FLock)) == EAGAIN) std::this_thread::yield();
  if (r != 0) throw std::system_error(r, std::generic_category());
  EngineLockTaken();
}

bool TWriterFirstSharedMutex::try_lock_shared() noexcept {
  if (pthread_rwlock_tryrdlock(&FLock) != 0) return false;
  EngineLockTaken();
  return true;
}

void TWriterFirstSharedMutex::unlock_shared() noexcept {
  EngineLockLeft();
  pthread_rwlock_unlock(&FLock);
}
