// kernel32.so: the one copy of the thread's last error in the process, of
// the count of withdrawals of the GOST engine's key methods, of the mark of
// a thread that is being ended, of the process's end as the libraries'
// exit-time releases see it (with libcrypto's cleanup), of the waits of
// a change of a host callback that spans several libraries, and of the
// engine locks a thread holds, with the debug lines held back meanwhile. Every
// library links the platform layer statically, so the values cannot live
// there (each library would have its own); they live here, in a library
// they all need, loaded once.
#include "platform/kernel32.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*aFunc)(void*), void* aArg, void* aDso);
}

namespace {
// Plain thread-local data only: a thread_local object with a destructor
// would register a thread-exit handler that keeps this library (and every
// library needing it) from ever being unloaded.
thread_local uint32_t tLastError = 0;
thread_local char tLoaderMessage[1024];
thread_local bool tEnding = false;
// How many times a library of the process took the GOST engine's key
// methods away from OpenSSL.
std::atomic<uint64_t> gGostMethodsWithdrawn{0};
}  // namespace

CX_EXPORT uint32_t CX_STDCALL GetLastError(void) { return tLastError; }

CX_EXPORT void CX_STDCALL SetLastError(uint32_t code) {
  tLastError = code;
  tLoaderMessage[0] = '\0';
}

CX_EXPORT void CX_STDCALL CxSetLoaderError(uint32_t code, const char* message) {
  tLastError = code;
  std::snprintf(tLoaderMessage, sizeof tLoaderMessage, "%s", message ? message : "");
}

CX_EXPORT const char* CX_STDCALL CxGetLoaderMessage(void) { return tLoaderMessage; }

CX_EXPORT uint64_t CX_STDCALL CxGostMethodsGeneration(void) {
  return gGostMethodsWithdrawn.load(std::memory_order_acquire);
}

CX_EXPORT void CX_STDCALL CxGostMethodsWithdrawn(void) {
  gGostMethodsWithdrawn.fetch_add(1, std::memory_order_acq_rel);
}

// ---- The end of the process ---------------------------------------------------

namespace {

enum : int { kOpen, kDeciding, kReleasable, kKept };
// Leaves kOpen at the first CxEndLibraryCalls, before the calls are waited
// for: the host is called no more from then on.
std::atomic<int> gEnd{kOpen};
std::atomic<TCxCallsEnd> gCallsEnd{nullptr};

constexpr int kMaxCleanups = 4;
std::atomic<void (*)(void)> gCleanups[kMaxCleanups];
std::atomic<bool> gCleanupsArmed{false};

// Set when this library is unloaded while the process goes on: its
// destructor functions run before the handlers registered under its handle
// then, whereas at exit they run after every exit handler.
std::atomic<bool> gUnloading{false};
__attribute__((destructor)) void MarkUnloading() { gUnloading.store(true, std::memory_order_release); }

// At exit, when no earlier release has asked: the end is answered before
// the libraries' destructor functions run.
void EndAtExit(void*) {
  if (!gUnloading.load(std::memory_order_acquire)) CxEndLibraryCalls();
}
__attribute__((constructor)) void ArmEndAtExit() { __cxa_atexit(EndAtExit, nullptr, &__dso_handle); }

// Whether the calling thread is the process's only thread (false when that
// cannot be read). libcrypto's cleanup frees the thread-exit state of every
// thread without a lock; a thread that ends beside it runs libcrypto's
// thread-exit handler on that state (the daemon threads an interpreter ends
// at its exit do so while the exit handlers run, after their calls have
// left the libraries).
bool OnlyThread() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t got = 0;
  while (got < sizeof text - 1) {
    const ssize_t n = read(fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  text[got] = '\0';
  const char* threads = std::strstr(text, "\nThreads:");
  return threads != nullptr && std::strtol(threads + 9, nullptr, 10) == 1;
}

void CleanupsAtExit(void*) {
  if (gUnloading.load(std::memory_order_acquire) || !CxEndLibraryCalls() || !OnlyThread()) return;
  for (auto& cleanup : gCleanups)
    if (void (*f)(void) = cleanup.load(std::memory_order_acquire)) f();
}

}  // namespace

CX_EXPORT int CX_STDCALL CxEndLibraryCalls(void) {
  int state = gEnd.load(std::memory_order_acquire);
  if (state == kOpen && gEnd.compare_exchange_strong(state, kDeciding, std::memory_order_acq_rel)) {
    const TCxCallsEnd end = gCallsEnd.load(std::memory_order_acquire);
    const bool none = end == nullptr || end() != 0;
    gEnd.store(none ? kReleasable : kKept, std::memory_order_release);
    return none ? 1 : 0;
  }
  // Another thread answers (two threads ending the process at once).
  while ((state = gEnd.load(std::memory_order_acquire)) == kDeciding) sched_yield();
  return state == kReleasable ? 1 : 0;
}

CX_EXPORT void CX_STDCALL CxMarkThreadEnding(void) { tEnding = true; }

CX_EXPORT int CX_STDCALL CxMayCallHost(void) {
  return tEnding || gEnd.load(std::memory_order_acquire) != kOpen ? 0 : 1;
}

CX_EXPORT int CX_STDCALL CxSharedStateReleasable(void) {
  return gEnd.load(std::memory_order_acquire) == kKept ? 0 : 1;
}

CX_EXPORT void CX_STDCALL CxSetCallsEnd(TCxCallsEnd aEnd, TCxCallsEnd aReplaced) {
  gCallsEnd.compare_exchange_strong(aReplaced, aEnd, std::memory_order_acq_rel);
}

CX_EXPORT void CX_STDCALL CxOpensslCleanupAtExit(void (*aCleanup)(void)) {
  if (aCleanup == nullptr) return;
  for (auto& cleanup : gCleanups) {
    void (*seen)(void) = nullptr;
    if (cleanup.compare_exchange_strong(seen, aCleanup, std::memory_order_acq_rel) || seen == aCleanup) break;
  }
  // Registered once, when libcrypto is first started: at exit it runs where
  // libcrypto's own handler would have run, after the releases registered
  // since (which free libcrypto's objects before it ends).
  bool armed = false;
  if (gCleanupsArmed.compare_exchange_strong(armed, true, std::memory_order_acq_rel))
    __cxa_atexit(CleanupsAtExit, nullptr, &__dso_handle);
}

// ---- Changes of a host callback ------------------------------------------------

namespace {

// The waits added to the calling thread's outermost change, and when it
// was opened. Plain thread-local data, as above.
constexpr int kMaxDeferredWaits = 32;
struct TDeferredWait {
  TCxCallsDrained Drained;
  void* Arg;
};
thread_local TDeferredWait tWaits[kMaxDeferredWaits];
thread_local int tWaitCount = 0;
thread_local int tChangeDepth = 0;
thread_local uint64_t tChangeStarted = 0;

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

// Whether every added wait from aFirst on has ended; those that have are
// not asked again.
bool AllDrained(int& aFirst) {
  while (aFirst < tWaitCount && tWaits[aFirst].Drained(tWaits[aFirst].Arg) != 0) ++aFirst;
  return aFirst == tWaitCount;
}

}  // namespace

CX_EXPORT void CX_STDCALL CxBeginCallbackChange(void) {
  if (tChangeDepth++ == 0) {
    tWaitCount = 0;
    tChangeStarted = MonotonicMs();
  }
}

CX_EXPORT int CX_STDCALL CxDeferCallbackWait(TCxCallsDrained aDrained, void* aArg) {
  if (tChangeDepth == 0 || aDrained == nullptr || tWaitCount == kMaxDeferredWaits) return 0;
  tWaits[tWaitCount++] = {aDrained, aArg};
  return 1;
}

CX_EXPORT int CX_STDCALL CxEndCallbackChange(uint32_t aWaitMs) {
  if (tChangeDepth == 0) return 1;
  if (--tChangeDepth != 0) return 1;
  const uint64_t deadline = tChangeStarted + aWaitMs;
  int first = 0;
  bool drained;
  // The calls waited for are short (a line logged) or stay for good (a
  // host thread blocked in its callback): a short sleep between the looks.
  while (!(drained = AllDrained(first)) && MonotonicMs() < deadline) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  tWaitCount = 0;
  return drained ? 1 : 0;
}

// ---- Engine locks and the lines held back meanwhile -----------------------------

namespace {

// Plain thread-local data, as above: the list is a block of the heap that
// the thread frees once it is empty again.
struct THeldLine {
  TCxSendDebugLine Send;
  char16_t* Line;
};
thread_local int tLocksHeld = 0;
thread_local int tHostCallsUnderLocks = 0;
thread_local THeldLine* tHeld = nullptr;
thread_local size_t tHeldFirst = 0;  // the next line to send
thread_local size_t tHeldCount = 0;  // lines in the block, sent ones included
thread_local size_t tHeldRoom = 0;

void FreeHeldBlock() {
  for (size_t i = tHeldFirst; i < tHeldCount; ++i) std::free(tHeld[i].Line);
  std::free(tHeld);
  tHeld = nullptr;
  tHeldFirst = tHeldCount = tHeldRoom = 0;
}

}  // namespace

CX_EXPORT void CX_STDCALL CxEngineLockTaken(void) { ++tLocksHeld; }

CX_EXPORT void CX_STDCALL CxEngineLockLeft(void) {
  if (tLocksHeld > 0) --tLocksHeld;
}

CX_EXPORT int CX_STDCALL CxEngineLocksHeld(void) { return tLocksHeld; }

CX_EXPORT void CX_STDCALL CxBeginHostCallUnderLocks(void) { ++tHostCallsUnderLocks; }

CX_EXPORT void CX_STDCALL CxEndHostCallUnderLocks(void) {
  if (tHostCallsUnderLocks > 0) --tHostCallsUnderLocks;
}

CX_EXPORT int CX_STDCALL CxInHostCallUnderLocks(void) { return tHostCallsUnderLocks > 0 ? 1 : 0; }

CX_EXPORT int CX_STDCALL CxHoldDebugLine(TCxSendDebugLine aSend, const char16_t* aLine) {
  if (tLocksHeld == 0 || aSend == nullptr || aLine == nullptr) return 0;
  size_t length = 0;
  while (aLine[length] != 0) ++length;
  char16_t* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return 1;  // out of memory: the line is lost, never sent under the lock
  std::memcpy(copy, aLine, (length + 1) * sizeof(char16_t));
  if (tHeldCount == tHeldRoom) {
    // The lines already sent leave the block first.
    if (tHeldFirst > 0) {
      std::memmove(tHeld, tHeld + tHeldFirst, (tHeldCount - tHeldFirst) * sizeof(THeldLine));
      tHeldCount -= tHeldFirst;
      tHeldFirst = 0;
    }
    if (tHeldCount == tHeldRoom) {
      const size_t room = tHeldRoom == 0 ? 16 : tHeldRoom * 2;
      auto* block = static_cast<THeldLine*>(std::realloc(tHeld, room * sizeof(THeldLine)));
      if (block == nullptr) {
        std::free(copy);
        return 1;
      }
      tHeld = block;
      tHeldRoom = room;
    }
  }
  tHeld[tHeldCount++] = {aSend, copy};
  return 1;
}

CX_EXPORT void CX_STDCALL CxSendHeldDebugLines(void) {
  if (tLocksHeld != 0 || tHeld == nullptr) return;
  // The host's callback may log through the libraries again, and lines
  // logged from there with no lock held send the rest of the list first:
  // a send inside a send only goes on with the list.
  while (tLocksHeld == 0 && tHeldFirst < tHeldCount) {
    if (CxMayCallHost() == 0) break;
    const THeldLine next = tHeld[tHeldFirst++];
    // Freed however the send ends, a thread ended from inside the callback
    // (its forced unwind) included.
    struct TFree {
      char16_t* Line;
      ~TFree() { std::free(Line); }
    } owned{next.Line};
    next.Send(next.Line);
  }
  if (tHeld != nullptr && (tHeldFirst == tHeldCount || CxMayCallHost() == 0)) FreeHeldBlock();
}

namespace {
// Lines taken out of one thread's list for another.
struct THeldLines {
  THeldLine* Block;
  size_t First, Count;
};
}  // namespace

CX_EXPORT void* CX_STDCALL CxTakeHeldDebugLines(void) {
  if (tHeld == nullptr || tHeldFirst == tHeldCount) return nullptr;
  auto* taken = static_cast<THeldLines*>(std::malloc(sizeof(THeldLines)));
  if (taken == nullptr) return nullptr;  // out of memory: they stay here
  *taken = {tHeld, tHeldFirst, tHeldCount};
  tHeld = nullptr;
  tHeldFirst = tHeldCount = tHeldRoom = 0;
  return taken;
}

CX_EXPORT void CX_STDCALL CxAdoptHeldDebugLines(void* aLines) {
  auto* taken = static_cast<THeldLines*>(aLines);
  if (taken == nullptr) return;
  // Held as if logged here now: the list keeps them while this thread
  // holds a lock (the thread adopts them under the locks the worker
  // worked for), the next send point sends them otherwise.
  ++tLocksHeld;
  for (size_t i = taken->First; i < taken->Count; ++i) {
    const THeldLine line = taken->Block[i];
    CxHoldDebugLine(line.Send, line.Line);
    std::free(line.Line);
  }
  --tLocksHeld;
  std::free(taken->Block);
  std::free(taken);
}
