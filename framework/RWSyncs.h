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
//  - BeginWrite/EndWrite nest on the writer thread;
//  - a writer that waits keeps new readers out: from the moment a thread
//    waits in BeginWrite, another thread's BeginRead waits until that
//    writer's EndWrite, unless the thread already holds the read lock (the
//    first property), so the writer waits for the readers in flight only,
//    never for an endless stream of new ones. The Message-PRO engine's
//    clears rely on it (a clear returns while verifications keep coming).
// Calls must be paired per thread: take the lock through TReadLock or
// TWriteLock below, never by hand, so that no early return or exception
// leaves it held. Two threads that both hold the read lock
// and both call BeginWrite wait for each other without end; callers must not
// let that happen.
//
// Which locks count. Every lock of this file counts itself as a lock the
// calling thread holds (EngineLockTaken below): TRWCriticalSection, the
// standard mutexes wrapped as TEngineMutex, TEngineRecursiveMutex and
// TEngineSharedMutex, TWriterFirstSharedMutex, and any other lockable held
// through TCountedHold (a folder's file lock, a span that holds no lock
// but whose lines must wait). A plain std::mutex, std::shared_mutex or
// pthread lock does not count: the stand-ins under providers/ guard their
// state with such mutexes of their own, uncounted (only the Message-PRO
// stand-in's state lock is a TWriterFirstSharedMutex, and counts); they
// release them before they call back into an engine (a password or PIN
// callback, an enumeration) and write no debug lines. The dispatcher and
// a few helpers of this framework (the debug channel's module list, the
// callback change) keep uncounted mutexes too, over state of their own.
// A lock counts twice. Once for the process (CxEngineLockTaken,
// platform/kernel32.h): while a thread holds one of any library, the debug
// lines it logs wait, and reach the host once it holds none (DbugIntf.h),
// so that no host code runs under an engine lock and a call the host makes
// from inside its callback never meets one of its own thread's locks. And
// once for the library whose code took it (LibraryLocksHeld): the changes
// a library deferred until the thread's locks are gone
// (DeferUntilLocksGone below) wait for that library's locks only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "CxExcept.h"
#include "platform/kernel32.h"

// Count one engine lock taken, or left, by the calling thread: for the
// process (CxEngineLockTaken, CxEngineLockLeft) and for this library (every
// library has its own copy of this file). A left below zero is ignored.
// Every lock of this file calls them; so does anything else that holds
// what must count as an engine lock, through TCountedHold below.
void EngineLockTaken() noexcept;
void EngineLockLeft() noexcept;
// The engine locks of this library that the calling thread holds.
int LibraryLocksHeld() noexcept;

// Called by a scope that has just released an engine lock: once the thread
// holds none, the debug lines that waited for its locks go to the host
// (SendHeldDebugLines, DbugIntf.h); not while an exception unwinds the
// scope (they go at the next line logged, or when the engine call
// returns). May enter the host's debug callback, so the scopes that call
// it have destructors that are not noexcept: a thread ended from inside
// that callback unwinds through them.
void EngineLockReleased();

// What BeginWrite raises for a call that the host made from inside a
// callback that came while its thread held engine locks (a password
// request of an operation that loads a key: CxInHostCallUnderLocks), when
// that thread holds the lock for reading: the write lock would wait for
// its own thread's operation, and for any other reader, which may itself
// wait for that operation. The caller answers at once instead.
CX_DECLARE_EXCEPTION(ENestedWriteRefused, Exception);

class TRWCriticalSection {
 public:
  TRWCriticalSection();
  // Waits until no other thread reads or writes, then frees the lock.
  ~TRWCriticalSection();
  TRWCriticalSection(const TRWCriticalSection&) = delete;
  TRWCriticalSection& operator=(const TRWCriticalSection&) = delete;

  void BeginRead();
  void EndRead();
  // Raises ENestedWriteRefused in the case described above.
  void BeginWrite();
  void EndWrite();
  // Ends the calling thread's write and leaves it reading, with no other
  // writer in between: for a span that changes state under the write lock
  // and must go on reading what it made. The read is ended with EndRead. A
  // write nested in an outer write of the thread ends as EndWrite does,
  // with a read inside the outer write (one of the writer's own). Nothing
  // for a thread that does not write.
  void EndWriteToRead();
  // Whether the calling thread holds read entries of the lock (the reads a
  // writer makes while it writes are not counted).
  bool ThisThreadReads();
  // Whether BeginWrite would raise ENestedWriteRefused on the calling
  // thread now: for a call that looks before it changes anything.
  bool NestedWriteRefused();
  // Whether the calling thread reads or writes the lock.
  bool ThisThreadHolds();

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
  // BeginRead without its count as a lock held.
  void BeginReadEntry();
  // Gives the thread a read entry (one more of its entry, a free one or a
  // new one). Spin flag held.
  void AddReadEntryLocked(int threadId);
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
  ~TReadLock() noexcept(false) {
    FLock.EndRead();
    EngineLockReleased();
  }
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
  ~TWriteLock() noexcept(false) {
    FLock.EndWrite();
    EngineLockReleased();
  }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TRWCriticalSection& FLock;
};

// ---- A shared mutex that lets no reader starve a writer ----------------------
// std::shared_mutex (glibc's reader/writer lock of the default kind) lets
// new readers in while a writer waits: threads that read one after another
// without a gap keep the writer out for as long as they go on (on a busy
// processor, a change beside eight verifying threads waited for tens of
// seconds). This one lets no new reader in from the moment a writer waits
// (glibc's writer-preferring kind), so the writer waits for the readers in
// flight only. It is not re-entrant: a thread that holds it for reading and
// takes it for reading again would wait behind a waiting writer for good.
// It meets the standard library's SharedMutex requirements
// (std::shared_lock, std::unique_lock, std::lock_guard take it). Made at
// compile time and never torn down, like std::shared_mutex: a process-wide
// one may be taken by static objects' constructors and destructors in any
// order.
class TWriterFirstSharedMutex {
 public:
  constexpr TWriterFirstSharedMutex() noexcept : FLock(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP) {}
  TWriterFirstSharedMutex(const TWriterFirstSharedMutex&) = delete;
  TWriterFirstSharedMutex& operator=(const TWriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared();
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  pthread_rwlock_t FLock;
};

// ---- Standard mutexes that count as engine locks ---------------------------------
// A standard mutex (std::mutex, std::recursive_mutex, std::shared_mutex)
// whose holding counts as an engine lock of the calling thread (see above):
// the engines' locks over their caches and contexts are of these types,
// so that the lines logged while one is held wait for its release (the
// stand-ins' mutexes are not: see "Which locks count" above). The standard
// guards take them as they take the mutex they wrap (std::lock_guard,
// std::unique_lock, std::shared_lock, std::scoped_lock); a condition
// variable waits on them as std::condition_variable_any.
template <class TMutex>
class TCountedMutex {
 public:
  constexpr TCountedMutex() noexcept = default;
  TCountedMutex(const TCountedMutex&) = delete;
  TCountedMutex& operator=(const TCountedMutex&) = delete;

  void lock() {
    FMutex.lock();
    Owned();
  }
  bool try_lock() {
    if (!FMutex.try_lock()) return false;
    Owned();
    return true;
  }
  void unlock() {
    EngineLockLeft();
    if (--FDepth == 0) FOwner.store(0, std::memory_order_relaxed);
    FMutex.unlock();
  }
  // Whether the calling thread holds the mutex exclusively (a recursive
  // one, however deep).
  bool HeldByThisThread() const {
    return FOwner.load(std::memory_order_relaxed) == pthread_self();
  }
  void lock_shared()
    requires requires(TMutex& m) { m.lock_shared(); }
  {
    FMutex.lock_shared();
    EngineLockTaken();
  }
  bool try_lock_shared()
    requires requires(TMutex& m) { m.try_lock_shared(); }
  {
    if (!FMutex.try_lock_shared()) return false;
    EngineLockTaken();
    return true;
  }
  void unlock_shared()
    requires requires(TMutex& m) { m.unlock_shared(); }
  {
    EngineLockLeft();
    FMutex.unlock_shared();
  }

 private:
  void Owned() {
    EngineLockTaken();
    FOwner.store(pthread_self(), std::memory_order_relaxed);
    ++FDepth;
  }

  TMutex FMutex;
  // The thread that holds it exclusively (0: none; a thread of this
  // platform's threads is a nonzero pthread_t), and how deep; written by
  // that thread only while it holds the mutex.
  std::atomic<pthread_t> FOwner{0};
  int FDepth = 0;
};

using TEngineMutex = TCountedMutex<std::mutex>;
using TEngineRecursiveMutex = TCountedMutex<std::recursive_mutex>;
using TEngineSharedMutex = TCountedMutex<std::shared_mutex>;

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
void WriteLockLog(const TLockLogSink& aSink, const std::string& aLine);

enum class TLockMode { Read, Write };

// How the scopes below (logged or not) take and release a lock: a
// TRWCriticalSection by its Begin/End calls, a standard mutex by
// lock/unlock, and a shared mutex read by lock_shared/unlock_shared.
template <class TLockable, TLockMode Mode>
struct TLockSteps {
  static void Take(TLockable& aLock) {
    if constexpr (Mode == TLockMode::Read)
      aLock.lock_shared();
    else
      aLock.lock();
  }
  static void Release(TLockable& aLock) {
    if constexpr (Mode == TLockMode::Read)
      aLock.unlock_shared();
    else
      aLock.unlock();
  }
};

template <TLockMode Mode>
struct TLockSteps<TRWCriticalSection, Mode> {
  static void Take(TRWCriticalSection& aLock) {
    if constexpr (Mode == TLockMode::Read)
      aLock.BeginRead();
    else
      aLock.BeginWrite();
  }
  static void Release(TRWCriticalSection& aLock) {
    if constexpr (Mode == TLockMode::Read)
      aLock.EndRead();
    else
      aLock.EndWrite();
  }
};

// Holds an engine mutex for its scope, exclusively (TEngineGuard) or
// shared (TEngineSharedGuard), as std::lock_guard and std::shared_lock
// do; the release is followed by EngineLockReleased (see above), which
// the standard guards, with their noexcept destructors, could not do.
template <class TMutex, TLockMode Mode>
class TEngineScope {
 public:
  explicit TEngineScope(TMutex& aMutex) : FMutex(aMutex) { TLockSteps<TMutex, Mode>::Take(FMutex); }
  ~TEngineScope() noexcept(false) {
    TLockSteps<TMutex, Mode>::Release(FMutex);
    EngineLockReleased();
  }
  TEngineScope(const TEngineScope&) = delete;
  TEngineScope& operator=(const TEngineScope&) = delete;

 private:
  TMutex& FMutex;
};

template <class TMutex>
using TEngineGuard = TEngineScope<TMutex, TLockMode::Write>;
template <class TMutex>
using TEngineSharedGuard = TEngineScope<TMutex, TLockMode::Read>;

// ---- Any lockable held as an engine lock --------------------------------------
// Holds a lockable for its scope and counts the hold as an engine lock of
// the calling thread (EngineLockTaken), as the locks above count
// themselves: a file lock (cx::TFolderLock), a mutex that does not count,
// or no lock at all (TNoLock: a span whose debug lines must wait as if a
// lock were held). The lines logged meanwhile wait; the release sends them
// once the thread holds no lock any more (EngineLockReleased), and this
// library's deferred changes wait for it too. A lockable that counts
// itself (the engine mutexes above) is not counted twice. The lockable is
// taken with lock(), unless the hold takes over one taken already
// (std::adopt_lock: by the lock object's constructor, or a try_lock that
// succeeded), and released with unlock(), or with Release() for a lock
// object that has no unlock(). The release is not noexcept: the lines may
// reach the host there, and a thread ended from inside its callback
// unwinds through it.
struct TNoLock {
  void lock() noexcept {}
  void unlock() noexcept {}
};

template <class TLockable>
inline constexpr bool kCountsItself = false;
template <class TMutex>
inline constexpr bool kCountsItself<TCountedMutex<TMutex>> = true;
template <>
inline constexpr bool kCountsItself<TWriterFirstSharedMutex> = true;

template <class TLockable = TNoLock>
class TCountedHold {
 public:
  explicit TCountedHold(TLockable& aLock) : FLock(&aLock) {
    aLock.lock();
    Count();
  }
  // A hold of no lock: only the count.
  TCountedHold()
    requires std::same_as<TLockable, TNoLock>
      : FLock(nullptr) {
    Count();
  }
  // Takes over aLock, which the caller has taken; with aHeld false (a lock
  // object that could not take its lock) it holds and counts nothing.
  TCountedHold(TLockable& aLock, std::adopt_lock_t, bool aHeld = true) noexcept
      : FLock(aHeld ? &aLock : nullptr), FHeld(aHeld) {
    if (aHeld) Count();
  }
  ~TCountedHold() noexcept(false) { Release(); }
  TCountedHold(const TCountedHold&) = delete;
  TCountedHold& operator=(const TCountedHold&) = delete;

  // Releases the lockable now; the scope's end then does nothing.
  void Release() {
    if (!FHeld) return;
    FHeld = false;
    if (TLockable* lock = std::exchange(FLock, nullptr)) {
      if constexpr (requires { lock->unlock(); })
        lock->unlock();
      else
        lock->Release();
    }
    if constexpr (!kCountsItself<TLockable>) EngineLockLeft();
    EngineLockReleased();
  }
  bool Held() const noexcept { return FHeld; }

 private:
  static void Count() noexcept {
    if constexpr (!kCountsItself<TLockable>) EngineLockTaken();
  }

  TLockable* FLock;
  bool FHeld = true;
};

template <TLockMode Mode, class TLockable = TRWCriticalSection>
class TLoggedLock {
 public:
  TLoggedLock(TLockable& aLock, TLockLogLines aLines, TLockLogSink aSink = {})
      : FLock(aLock), FLines(std::move(aLines)), FSink(std::move(aSink)) {
    WriteLockLog(FSink, FLines.Try);
    TLockSteps<TLockable, Mode>::Take(FLock);
    FHeld = true;
    Entered();
  }
  // The line after the release reaches the host's callback, so a thread
  // ended there (its forced unwind) leaves the destructor.
  ~TLoggedLock() noexcept(false) { Leave(); }
  // A read scope that takes over a write scope of the same
  // TRWCriticalSection (EndWriteToRead): the write scope's last line, then
  // this scope's two first lines; no other writer comes in between. The
  // write scope then does nothing at its end.
  TLoggedLock(TLoggedLock<TLockMode::Write, TLockable>& aWrite, TLockLogLines aLines, TLockLogSink aSink = {})
    requires(Mode == TLockMode::Read && std::same_as<TLockable, TRWCriticalSection>)
      : FLock(aWrite.FLock), FLines(std::move(aLines)), FSink(std::move(aSink)) {
    if (aWrite.FHeld) {
      aWrite.FHeld = false;
      FLock.EndWriteToRead();
      FHeld = true;
      WriteLockLog(aWrite.FSink, aWrite.FLines.Left);
      WriteLockLog(FSink, FLines.Try);
    } else {
      WriteLockLog(FSink, FLines.Try);
      TLockSteps<TLockable, Mode>::Take(FLock);
      FHeld = true;
    }
    Entered();
  }
  TLoggedLock(const TLoggedLock&) = delete;
  TLoggedLock& operator=(const TLoggedLock&) = delete;

  // The lock stays held past the scope, for a pair of calls whose second
  // ends it (Lock.../UnLock...): the caller then ends it with EndKept.
  void Keep() { FHeld = false; }
  // Releases the lock now, writing its last line; the scope's end then
  // does nothing.
  void Leave() {
    if (!FHeld) return;
    FHeld = false;
    End(FLock, FLines.Left, FSink);
  }
  // Ends a lock that a scope kept, writing aLeft after the release.
  static void EndKept(TLockable& aLock, const std::string& aLeft, const TLockLogSink& aSink = {}) {
    End(aLock, aLeft, aSink);
  }

 private:
  static void End(TLockable& aLock, const std::string& aLeft, const TLockLogSink& aSink) {
    TLockSteps<TLockable, Mode>::Release(aLock);
    EngineLockReleased();
    WriteLockLog(aSink, aLeft);
  }

  template <TLockMode, class>
  friend class TLoggedLock;

  // The line of a lock just taken.
  void Entered() {
    try {
      WriteLockLog(FSink, FLines.Entered);
    } catch (...) {
      // A thread ended by this line's callback: no destructor runs for a
      // scope left from its constructor, so the lock is released here.
      Leave();
      throw;
    }
  }

  TLockable& FLock;
  TLockLogLines FLines;
  TLockLogSink FSink;
  bool FHeld = false;
};

using TLoggedReadLock = TLoggedLock<TLockMode::Read>;
using TLoggedWriteLock = TLoggedLock<TLockMode::Write>;
// The same scopes over a standard mutex (std::mutex, std::recursive_mutex,
// std::shared_mutex) and over a shared mutex read.
template <class TMutex>
using TLoggedMutexLock = TLoggedLock<TLockMode::Write, TMutex>;
template <class TMutex>
using TLoggedSharedLock = TLoggedLock<TLockMode::Read, TMutex>;

// Holds a lock for reading, and for writing between ToWrite and ToRead, for
// a span that reads shared state and changes it only when it must. ToWrite
// leaves the read lock before it waits for the write lock (two readers that
// both upgraded in place would wait for each other for ever), so another
// writer may come in between: the caller tests again, under the write lock,
// what it read. Each mode writes its own lines; the scope's end releases
// whichever mode it holds, on every way out.
template <class TLockable = TRWCriticalSection>
class TLoggedSwitchLock {
 public:
  TLoggedSwitchLock(TLockable& aLock, TLockLogLines aReadLines, TLockLogLines aWriteLines, TLockLogSink aSink = {})
      : FLock(aLock), FReadLines(std::move(aReadLines)), FWriteLines(std::move(aWriteLines)), FSink(std::move(aSink)) {
    FRead.emplace(FLock, FReadLines, FSink);
  }
  // The scopes are left here, not by the holders' (noexcept) ends, so that
  // the forced unwind of a thread ended by the last line's callback passes.
  ~TLoggedSwitchLock() noexcept(false) {
    if (FWrite) FWrite->Leave();
    if (FRead) FRead->Leave();
  }
  TLoggedSwitchLock(const TLoggedSwitchLock&) = delete;
  TLoggedSwitchLock& operator=(const TLoggedSwitchLock&) = delete;

  void ToWrite() {
    if (FWrite) return;
    FRead->Leave();
    FRead.reset();
    FWrite.emplace(FLock, FWriteLines, FSink);
  }
  void ToRead() {
    if (FRead) return;
    FWrite->Leave();
    FWrite.reset();
    FRead.emplace(FLock, FReadLines, FSink);
  }
  bool Writing() const { return FWrite.has_value(); }

 private:
  TLockable& FLock;
  TLockLogLines FReadLines;
  TLockLogLines FWriteLines;
  TLockLogSink FSink;
  // At most one is engaged; both end before the lines and the sink.
  std::optional<TLoggedLock<TLockMode::Read, TLockable>> FRead;
  std::optional<TLoggedLock<TLockMode::Write, TLockable>> FWrite;
};

// ---- Changes made when this thread's engine locks are gone -------------------
// A change asked from inside a host callback that came while the calling
// thread holds engine locks (the password or PIN request of an operation
// that loads a key: CxInHostCallUnderLocks) cannot always be made there:
// it would free what the interrupted operation is reading, be undone by
// the load it interrupts, or wait for the thread's own lock. It is made
// once the thread holds no engine lock of the library that registered it
// any more and no exception unwinds it: at the end of the operation that
// called the host, before that operation's call returns, even when that
// operation was itself called from inside another library's callback
// whose operation still holds its own locks (a clear asked from a password
// request of one engine nested in a password request of another is made
// when the inner engine's operation ends, not when the outer one's does).
//
// The calling thread's pending changes are kept in a room of plain
// thread-local data (no object with a destructor, so that the library can
// be unloaded), one room per library: a library runs the changes it
// registered, with run functions of its own. A change is registered by
// its owner (the object it changes, e.g. a key context) and its kind (a
// small number the engine chooses, below kDeferredKinds, one run function
// per kind); a change registered again before it ran is made once. A nil
// owner stands for every owner of the kind ("everything"), and so does
// the change of a kind that the full room folded. The run function gets
// the owner (nil: every one) and the kind; it checks that an owner it gets
// is still alive, and registers the change again when it has to wait
// again (the change then waits for the next run, not for this one).
//
//   enum : int { kClearKeys, kLogout };  // the engine's kinds
//   void RunClear(void* aContext, int) { ...clear aContext's keys (nil: every context's)... }
//
//   void TContext::Clear() {
//     if (CalledBackUnderOwnLock(FKeyLock)) {  // from inside the load's PIN request
//       DeferUntilLocksGone(this, kClearKeys, &RunClear);
//       return;
//     }
//     ...clear now...
//   }
//   // At the end of every operation, once its lock scopes are left:
//   RunDeferredChanges();

// The run function of a kind of change: aOwner as registered, nil for
// every owner of the kind.
using TDeferredRun = void (*)(void* aOwner, int aKind);

// Kinds are 0 .. kDeferredKinds - 1; the room holds kDeferredRoom changes.
constexpr int kDeferredKinds = 8;
constexpr int kDeferredRoom = 16;

// Registers the change (aOwner, aKind) on the calling thread, made by
// aRun(aOwner, aKind) at the next RunDeferredChanges that finds the thread
// holding no engine lock of this library. Nothing when the same change, or
// the change of every owner of the kind, waits already. When the room is full, the
// changes of one kind become that kind's change of every owner (the new
// change's kind when it has some waiting, else the kind with the most).
// Raises std::out_of_range for a kind outside 0 .. kDeferredKinds - 1, and
// std::invalid_argument for a nil run function.
void DeferUntilLocksGone(void* aOwner, int aKind, TDeferredRun aRun);

// Makes the calling thread's pending changes of this library when the
// thread holds no engine lock of this library (LibraryLocksHeld() == 0;
// locks of other libraries may be held: their operations wait in a host
// callback that called into this one) and no exception unwinds it (they
// wait for the next call then); else nothing. The pending changes are
// taken out of the room first and each is made once, in the order
// registered; a change that has to wait again registers itself again and
// waits for the next call. A run function's exception is dropped (the others still run),
// except the forced unwind of a thread its runtime ends, which passes
// once the changes not yet made are back in the room.
void RunDeferredChanges();

// The calling thread's pending changes (for checks and tests).
int DeferredChangesWaiting();

// Whether the calling thread is inside a host callback that came while it
// held engine locks (CxInHostCallUnderLocks) and holds aLock itself: a
// call the host makes from there finds its own thread's operation under
// that lock, and a change it asks of what the lock guards waits for that
// operation's end (DeferUntilLocksGone) or answers at once.
// For a TRWCriticalSection: read or written by the thread; for an engine
// mutex: held exclusively by the thread; for a predicate: what it answers,
// asked only inside such a callback (for a check over several locks).
bool CalledBackUnderOwnLock(TRWCriticalSection& aLock);
template <class TMutex>
bool CalledBackUnderOwnLock(const TCountedMutex<TMutex>& aMutex) {
  return CxInHostCallUnderLocks() != 0 && aMutex.HeldByThisThread();
}
template <class F>
  requires std::predicate<F&>
bool CalledBackUnderOwnLock(F&& aHolds) {
  return CxInHostCallUnderLocks() != 0 && aHolds();
}
