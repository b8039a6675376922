// Re-entrant multi-reader, single-writer lock.
//
// Properties callers rely on:
//  - a thread that already holds the read lock takes it again without
//    blocking and without touching the mutex;
//  - a thread that is the only reader may take the write lock (upgrade);
//    its read entries are kept and must still be ended with EndRead after
//    the outermost EndWrite;
//  - BeginRead/EndRead made by the writer thread while it writes are not
//    counted;
//  - BeginWrite/EndWrite nest on the writer thread.
// Calls must be paired per thread: take the lock through TReadLock or
// TWriteLock below, never by hand, so that no early return or exception
// leaves it held. Two threads that both hold the read lock
// and both call BeginWrite wait for each other without end; callers must not
// let that happen.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TRWCriticalSection {
 public:
  TRWCriticalSection();
  // Waits until no other thread reads or writes, then frees the lock.
  ~TRWCriticalSection();
  TRWCriticalSection(const TRWCriticalSection&) = delete;
  TRWCriticalSection& operator=(const TRWCriticalSection&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  friend struct TRWCriticalSectionProbe;  // white-box checks in the tests

  struct TActiveThreadRecord {
    int ThreadID = 0;  // 0 marks a free entry
    int RecursionCount = 0;
  };
  using TActiveThreadArray = std::vector<TActiveThreadRecord>;

  // Manual-reset event: stays signalled until reset.
  class TManualResetEvent {
   public:
    explicit TManualResetEvent(bool signalled) : FSignalled(signalled) {}
    void SetEvent();
    void ResetEvent();
    void WaitFor();
    bool IsSignalled();

   private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignalled;
  };

  static int CurrentThreadId();
  void AcquireReallocFlag(int threadId);
  void ReleaseReallocFlag();
  // Index of the thread's entry among the entries before the spare, or the
  // spare's index when it has none. Spin flag held.
  size_t FindEntry(int threadId) const;
  // A writer waits and every occupied entry before the spare is its own.
  // Spin flag held.
  bool WriterIsSoleReaderLocked() const;

  std::recursive_mutex FLock;
  TManualResetEvent FReadExit{true};
  // Outstanding read entries of all threads while no writer is active; the
  // writer's nesting depth while one is.
  std::atomic<int> FCount{0};
  int FSaveReadCount = 0;
  TActiveThreadArray FActiveThreads;
  std::atomic<int> FWriteRequestorID{0};
  std::atomic<int> FReallocFlag{0};
  std::atomic<bool> FWriting{false};
  // Thread id of the active writer; 0 when none. Lets EndWrite ignore a call
  // from a thread that does not write.
  std::atomic<int> FWriterID{0};
};

// Holds the read lock of a TRWCriticalSection for its scope: BeginRead on
// construction, EndRead on destruction. Nesting and upgrade follow the lock's
// own rules (a TWriteLock taken inside a TReadLock of the same thread is an
// upgrade).
class TReadLock {
 public:
  explicit TReadLock(TRWCriticalSection& aLock) : FLock(aLock) { FLock.BeginRead(); }
  ~TReadLock() { FLock.EndRead(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TRWCriticalSection& FLock;
};

// Holds the write lock of a TRWCriticalSection for its scope: BeginWrite on
// construction, EndWrite on destruction.
class TWriteLock {
 public:
  explicit TWriteLock(TRWCriticalSection& aLock) : FLock(aLock) { FLock.BeginWrite(); }
  ~TWriteLock() { FLock.EndWrite(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TRWCriticalSection& FLock;
};

// ---- Logged scopes -------------------------------------------------------------
// The read and write scopes of an engine that writes its lock steps to its
// log: a line before it waits for the lock, one once it holds it and one
// after it released it. The release comes with the scope's end on every way
// out, an exception included.

// Where a logged scope writes its lines; an empty sink writes them to the
// debug channel.
using TLockLogSink = std::function<void(const std::string&)>;

// The lines of one scope; an empty line is not written.
struct TLockLogLines {
  std::string Try;      // before the wait
  std::string Entered;  // the lock is held
  std::string Left;     // the lock was released
};

// Writes one line of a logged scope; never throws (logging never fails the
// operation that logged).
void WriteLockLog(const TLockLogSink& aSink, const std::string& aLine) noexcept;

enum class TLockMode { Read, Write };

template <TLockMode Mode>
class TLoggedLock {
 public:
  TLoggedLock(TRWCriticalSection& aLock, TLockLogLines aLines, TLockLogSink aSink = {})
      : FLock(aLock), FLines(std::move(aLines)), FSink(std::move(aSink)) {
    WriteLockLog(FSink, FLines.Try);
    if constexpr (Mode == TLockMode::Read)
      FLock.BeginRead();
    else
      FLock.BeginWrite();
    FHeld = true;
    WriteLockLog(FSink, FLines.Entered);
  }
  ~TLoggedLock() {
    if (FHeld) End(FLock, FLines.Left, FSink);
  }
  TLoggedLock(const TLoggedLock&) = delete;
  TLoggedLock& operator=(const TLoggedLock&) = delete;

  // The lock stays held past the scope, for a pair of calls whose second
  // ends it (Lock.../UnLock...): the caller then ends it with EndKept.
  void Keep() { FHeld = false; }
  // Ends a lock that a scope kept, writing aLeft after the release.
  static void EndKept(TRWCriticalSection& aLock, const std::string& aLeft,
                      const TLockLogSink& aSink = {}) {
    End(aLock, aLeft, aSink);
  }

 private:
  static void End(TRWCriticalSection& aLock, const std::string& aLeft, const TLockLogSink& aSink) {
    if constexpr (Mode == TLockMode::Read)
      aLock.EndRead();
    else
      aLock.EndWrite();
    WriteLockLog(aSink, aLeft);
  }

  TRWCriticalSection& FLock;
  TLockLogLines FLines;
  TLockLogSink FSink;
  bool FHeld = false;
};

using TLoggedReadLock = TLoggedLock<TLockMode::Read>;
using TLoggedWriteLock = TLoggedLock<TLockMode::Write>;
