// The table of live engine handles.
#include "CryEnSet.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel32.h"

// GCC names a ThreadSanitizer build with __SANITIZE_THREAD__, clang with
// __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define CX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CX_THREAD_SANITIZER 1
#endif
#endif

namespace cxhub {

using TSlot = TEngineHandles::TSlot;
using TThreadEntry = TEngineHandles::TThreadEntry;
using TEntry = TEngineHandles::TEntry;

// The slots stay while the dispatcher is loaded, so a stale or made-up
// handle never reaches freed memory.
TSlot TEngineHandles::gSlots[kSlots];
bool TEngineHandles::gFenceOnCalls = true;
std::atomic<uintptr_t> TEngineHandles::gEnding{0};
TEngineHandles::TThreadEntry TEngineHandles::gThreads[kThreadEntries];

namespace {

// Which slots are free.
class TTable {
 public:
  // Slot 0 is never handed out (see TSlot::Handle).
  TTable() {
    FFree.reserve(64);
    TEngineHandles::gSlots[0].Handle.store(1, std::memory_order_relaxed);
  }

  // A free slot's index, or false when every slot is taken.
  bool Take(size_t& index) {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FFree.empty()) {
      index = FFree.back();
      FFree.pop_back();
      return true;
    }
    if (FNext == TEngineHandles::kSlots) return false;
    // Room for every slot handed out, so that Release never throws.
    if (FFree.capacity() <= FNext) FFree.reserve(2 * FFree.capacity());
    index = FNext++;
    return true;
  }

  void Release(size_t index) noexcept {
    std::lock_guard<std::mutex> lock(FLock);
    FFree.push_back(index);
  }

  // One past the highest slot handed out so far.
  size_t Used() {
    std::lock_guard<std::mutex> lock(FLock);
    return FNext;
  }

 private:
  std::mutex FLock;  // guards FFree and FNext
  std::vector<size_t> FFree;
  size_t FNext = 1;
};

// The threads' places: claimed, found and given back; and the barriers
// between the calls and the freeing of a handle.
class TThreads {
 public:
  TThreads() {
    FKeyMade = pthread_key_create(&FKey, GiveBack) == 0;
    // The process-wide barrier is asked for once, before any call can run.
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    FHeavyBarrier =
        commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    TEngineHandles::gFenceOnCalls = !FHeavyBarrier;
    CxSetCallsEnd(&EndCallsAtExit, nullptr);
  }
  // The dispatcher unloads: no thread is inside it any more, and no thread
  // that ends later runs GiveBack. (At exit the calls were ended before any
  // static object of the dispatcher goes: ExitGate.cpp.)
  ~TThreads() {
    CxSetCallsEnd(nullptr, &EndCallsAtExit);
    if (FKeyMade) pthread_key_delete(FKey);
  }

  // The taking away of a handle, or the marking of the end, against every
  // call that is running.
  void Barrier() const noexcept {
    if (!FHeavyBarrier) {
      FullFence();
    } else if (!HeavyBarrier()) {
      // Not expected once registered: the calls running now get a pause in
      // which their entries become visible.
      FullFence();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The calling thread's place, found or claimed now; nullptr when none can
  // be had (its calls then count their uses).
  TThreadEntry* Find() noexcept {
    const auto self = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
    const size_t first = TEngineHandles::ThreadIndexOf(self);
    const uintptr_t key = self | (TEngineHandles::gFenceOnCalls ? 1 : 0);
    TThreadEntry* free = nullptr;
    for (int i = 0; i < TEngineHandles::kThreadProbes; ++i) {
      TThreadEntry& entry = Entry(first + i);
      const uintptr_t thread = entry.Thread.load(std::memory_order_relaxed);
      if (thread == key) return &entry;
      if (free == nullptr && IsFree(thread)) free = &entry;
      if (thread == 0) break;  // places are claimed from the first probe on
    }
    return free != nullptr ? Claim(*free, first, key) : nullptr;
  }

  // Waits until no call that found the slot's handle uses the slot any
  // more, the handle taken away. With the freeing thread's place the only
  // one claimed, no other thread has a call inside the dispatcher: a thread
  // claims its place (in one total order with the taking away) before its
  // first call reads a handle.
  void WaitFor(const TThreadEntry* own, const TSlot* slot) const noexcept {
    if (own != nullptr && gClaimed.load(std::memory_order_seq_cst) == 1) return;
    Barrier();
    for (TThreadEntry& thread : TEngineHandles::gThreads)
      for (TEntry& entry : thread.Slots)
        while (entry.load(std::memory_order_acquire) == slot) std::this_thread::yield();
  }

  // A full fence. ThreadSanitizer does not know fences, so its builds use a
  // read-modify-write of one shared word, which it does know.
  static void FullFence() noexcept {
#if defined(CX_THREAD_SANITIZER)
    static std::atomic<int> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }

 private:
  // The process-wide barrier, registering again once if it was refused.
  static bool HeavyBarrier() noexcept {
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
           syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
  }

  static TThreadEntry& Entry(size_t index) noexcept {
    return TEngineHandles::gThreads[index % TEngineHandles::kThreadEntries];
  }
  static bool IsFree(uintptr_t thread) noexcept {
    return thread == 0 || thread == TEngineHandles::kGivenBack;
  }

  // Claims the first free place of the thread's probes (a thread claiming
  // at the same time may take it first; the next free one is tried then).
  TThreadEntry* Claim(TThreadEntry& candidate, size_t first, uintptr_t key) noexcept {
    if (!FKeyMade) return nullptr;
    TThreadEntry* entry = &candidate;
    for (;;) {
      uintptr_t thread = entry->Thread.load(std::memory_order_relaxed);
      if (IsFree(thread) &&
          entry->Thread.compare_exchange_strong(thread, key, std::memory_order_acquire)) {
        gClaimed.fetch_add(1, std::memory_order_seq_cst);
        break;
      }
      entry = nullptr;
      for (int i = 0; i < TEngineHandles::kThreadProbes && entry == nullptr; ++i)
        if (IsFree(Entry(first + i).Thread.load(std::memory_order_relaxed)))
          entry = &Entry(first + i);
      if (entry == nullptr) return nullptr;
    }
    // The key gives the place back when the thread ends.
    if (pthread_setspecific(FKey, entry) != 0) {
      GiveBack(entry);
      return nullptr;
    }
    return entry;
  }

  // The thread ends, with no call of it running: its place may serve
  // another thread. A call the same thread makes later (from another
  // thread-exit handler) claims a place again.
  static void GiveBack(void* entry) {
    static_cast<TThreadEntry*>(entry)->Thread.store(TEngineHandles::kGivenBack,
                                                    std::memory_order_release);
    gClaimed.fetch_sub(1, std::memory_order_release);
  }

  static int CX_STDCALL EndCallsAtExit() { return TEngineHandles::EndCalls() ? 1 : 0; }

  // Places claimed and not given back.
  static std::atomic<int> gClaimed;

  pthread_key_t FKey{};
  bool FKeyMade = false;
  bool FHeavyBarrier = false;
};

TTable gTable;
std::atomic<int> TThreads::gClaimed{0};
TThreads gThreadPlaces;

size_t IndexOf(CxhubEngine* handle) {
  return reinterpret_cast<uintptr_t>(handle) % TEngineHandles::kSlots;
}

// The slot a handle names. Any value names one; the slot's handle word
// tells whether the value is its live handle.
TSlot* SlotOf(CxhubEngine* handle) noexcept {
  return &TEngineHandles::gSlots[IndexOf(handle)];
}

// Whether a use that named aSlot may go on: the slot live for the handle
// (unless the call has none: aNoHandle, on slot 0) and the process not
// ending on another thread.
bool UseAllowed(const TSlot& aSlot, uintptr_t aHandle, bool aNoHandle) noexcept {
  if (!aNoHandle && aSlot.Handle.load(std::memory_order_seq_cst) != aHandle) return false;
  const uintptr_t ending = TEngineHandles::gEnding.load(std::memory_order_seq_cst);
  return ending == 0 || ending == reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
}

// Adds one counted use when the use is allowed. The count comes first: the
// freeing side takes the handle away first and then waits for the count,
// and the ending side marks the end first and then waits for the counts
// (each in one total order).
bool BeginCountedUse(TSlot& slot, uintptr_t handle, bool noHandle) noexcept {
  slot.Uses.fetch_add(1, std::memory_order_seq_cst);
  if (UseAllowed(slot, handle, noHandle)) return true;
  slot.Uses.fetch_sub(1, std::memory_order_release);
  return false;
}

}  // namespace

TEngineHandles::TUse::TUse(CxhubEngine* handle) noexcept {
  Begin(SlotOf(handle), reinterpret_cast<uintptr_t>(handle), false);
}

TEngineHandles::TUse::TUse(TNoHandle) noexcept { Begin(&gSlots[0], 0, true); }

void TEngineHandles::TUse::Begin(TSlot* slot, uintptr_t handle, bool noHandle) noexcept {
  if (TThreadEntry* thread = gThreadPlaces.Find()) {
    // The entries in use come first: the first free one is this call's.
    for (TEntry& entry : thread->Slots) {
      if (entry.load(std::memory_order_relaxed) != nullptr) continue;
      entry.store(slot, std::memory_order_relaxed);
      if (gFenceOnCalls)
        TThreads::FullFence();
      else
        std::atomic_signal_fence(std::memory_order_seq_cst);
      // In one total order with the claiming of places (see WaitFor) and
      // with the marking of the end (see EndCalls).
      if (!UseAllowed(*slot, handle, noHandle)) {
        entry.store(nullptr, std::memory_order_relaxed);
        return;
      }
      FEntry = &entry;
      FSlot = slot;
      return;
    }
    // Nested deeper than the place holds: counted, and chained from the
    // place so that the thread's own freeing of the handle sees it.
    if (BeginCountedUse(*slot, handle, noHandle)) {
      FSlot = slot;
      FDeeperOf = thread;
      FOuterDeeper = thread->Deeper;
      thread->Deeper = this;
    }
    return;
  }
  if (BeginCountedUse(*slot, handle, noHandle)) FSlot = slot;
}

void TEngineHandles::TUse::EndDeeper() noexcept { FDeeperOf->Deeper = FOuterDeeper; }

void TEngineHandles::EndCountedUse(TSlot& slot) noexcept {
  slot.Uses.fetch_sub(1, std::memory_order_release);
}

CxhubEngine* TEngineHandles::Add(TCryptoEngineWithName* engine) {
  if (engine == nullptr || engine->EngineHandle == nullptr || engine->Functions == nullptr)
    return nullptr;
  size_t index;
  if (!gTable.Take(index)) return nullptr;
  TSlot& slot = gSlots[index];
  if (slot.Generation == 0) slot.Generation = 1;
  const auto handle = (uintptr_t(slot.Generation) << 32) | index;
  slot.Engine = engine;
  slot.EngineHandle = engine->EngineHandle;
  slot.Functions = engine->Functions;
  slot.Handle.store(handle, std::memory_order_release);
  return reinterpret_cast<CxhubEngine*>(handle);
}

bool TEngineHandles::Remove(CxhubEngine* handle) {
  TSlot* slot = SlotOf(handle);
  // A call of this thread on the handle (a host callback freeing the engine
  // that called it) would wait for itself.
  const TThreadEntry* own = gThreadPlaces.Find();
  if (own != nullptr) {
    for (const TEntry& entry : own->Slots)
      if (entry.load(std::memory_order_relaxed) == slot) return false;
    for (const TUse* deeper = own->Deeper; deeper != nullptr; deeper = deeper->OuterDeeper())
      if (deeper->Slot() == slot) return false;
  }
  uint64_t live = reinterpret_cast<uintptr_t>(handle);
  if (!slot->Handle.compare_exchange_strong(live, 0, std::memory_order_seq_cst)) return false;
  // Only this caller took the handle away; calls that found it end first.
  gThreadPlaces.WaitFor(own, slot);
  while (slot->Uses.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  std::unique_ptr<TCryptoEngineWithName> engine(slot->Engine);
  slot->Engine = nullptr;
  slot->EngineHandle = nullptr;
  slot->Functions = nullptr;
  if (++slot->Generation == 0) slot->Generation = 1;
  gTable.Release(IndexOf(handle));
  engine.reset();
  return true;
}

// How long the end of the process waits for the calls of other threads: a
// signature or a verification ends well within it; a call blocked in a host
// callback (a password asked for, a host thread waiting) may never end, and
// the process ends without it (nothing is released then).
constexpr std::chrono::milliseconds kEndWait{2000};

namespace {

// Whether no thread but the calling one (its thread pointer) has a call
// inside the dispatcher.
bool NoOtherCalls(uintptr_t self) noexcept {
  for (const TThreadEntry& thread : TEngineHandles::gThreads) {
    if ((thread.Thread.load(std::memory_order_relaxed) & ~uintptr_t(1)) == self) continue;
    for (const TEntry& entry : thread.Slots)
      if (entry.load(std::memory_order_acquire) != nullptr) return false;
  }
  // Counted uses (a thread without a place, calls nested deeper than a
  // place holds) cannot be told apart by thread: any of them counts.
  const size_t used = gTable.Used();
  for (size_t i = 0; i < used; ++i)
    if (TEngineHandles::gSlots[i].Uses.load(std::memory_order_acquire) != 0) return false;
  return true;
}

}  // namespace

bool TEngineHandles::EndCalls() noexcept {
  const auto self = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  uintptr_t none = 0;
  gEnding.compare_exchange_strong(none, self, std::memory_order_seq_cst);
  gThreadPlaces.Barrier();
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  while (!NoOtherCalls(self)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace cxhub
