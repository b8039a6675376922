// The places of host callbacks: uses counted by generation, changes that
// wait for the uses begun before them.
#include "HostCallback.h"

#include <time.h>

#include <exception>

#include "platform/kernel32.h"

namespace cx {

namespace {

// The uses the calling thread is inside (innermost last), so that a change
// it makes leaves its own out. Plain thread-local data (see kernel32.cpp):
// a use nested deeper than this is not recorded, and a change the thread
// makes from there waits for it until the time is up.
constexpr int kMaxOwnUses = 16;
struct TOwnUse {
  const THostCallbackPlace* Place;
  unsigned Parity;
};
thread_local TOwnUse tOwnUses[kMaxOwnUses];
thread_local int tOwnUseCount = 0;

// The uses of aPlace of the parity that the calling thread is inside.
int OwnUses(const THostCallbackPlace* aPlace, unsigned aParity) noexcept {
  int own = 0;
  for (int i = 0; i < tOwnUseCount && i < kMaxOwnUses; ++i)
    if (tOwnUses[i].Place == aPlace && tOwnUses[i].Parity == aParity) ++own;
  return own;
}

// A short sleep between two looks at the uses waited for: they are short (a
// line logged) or stay for good (a host thread blocked in its callback).
void PauseBetweenLooks() {
  const timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

uintptr_t THostCallbackPlace::Peek() const noexcept {
  return FFuncs[FGeneration.load(std::memory_order_acquire) & 1].load(std::memory_order_acquire);
}

uint64_t THostCallbackPlace::PreviousGenerationEnded(std::unique_lock<std::mutex>& aLock) {
  // Uses of the generation before the current one are left when a change
  // gave up on them, or while a change that made the current generation
  // still waits for them (on another thread). A new generation now would
  // count its uses together with them, and the change after it would wait
  // for neither: a use that read a callback in that older generation (the
  // same callback as now, carried on by a copy) could enter it after a
  // change that took it back had returned.
  const auto deadline = std::chrono::steady_clock::now() + kHostCallbackChangeWait;
  for (;;) {
    const uint64_t generation = FGeneration.load(std::memory_order_relaxed);
    void* const previous = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) | ((generation + 1) & 1));
    if (Drained(previous) || std::chrono::steady_clock::now() >= deadline) return generation;
    aLock.unlock();
    PauseBetweenLooks();
    aLock.lock();
  }
}

void THostCallbackPlace::NextGeneration(uint64_t aGeneration, uintptr_t aFunc) noexcept {
  FFuncs[(aGeneration + 1) & 1].store(aFunc, std::memory_order_seq_cst);
  FGeneration.store(aGeneration + 1, std::memory_order_seq_cst);
}

uintptr_t THostCallbackPlace::Change(uintptr_t aFunc) {
  uint64_t generation;
  uintptr_t old;
  {
    std::unique_lock<std::mutex> lock(FChangeLock);
    if (FFuncs[FGeneration.load(std::memory_order_relaxed) & 1].load(std::memory_order_relaxed) == aFunc)
      return aFunc;
    generation = PreviousGenerationEnded(lock);
    old = FFuncs[generation & 1].load(std::memory_order_relaxed);
    if (old == aFunc) return old;
    NextGeneration(generation, aFunc);
  }
  WaitForUses(unsigned(generation & 1));
  return old;
}

void THostCallbackPlace::ChangeCopy(uintptr_t aOld, uintptr_t aNew) {
  uint64_t generation;
  {
    std::unique_lock<std::mutex> lock(FChangeLock);
    generation = PreviousGenerationEnded(lock);
    const uintptr_t current = FFuncs[generation & 1].load(std::memory_order_relaxed);
    NextGeneration(generation, current == aOld ? aNew : current);
  }
  WaitForUses(unsigned(generation & 1));
}

void THostCallbackPlace::Store(uintptr_t aFunc) noexcept {
  std::lock_guard<std::mutex> lock(FChangeLock);
  const uint64_t generation = FGeneration.load(std::memory_order_relaxed);
  if (FFuncs[generation & 1].load(std::memory_order_relaxed) != aFunc)
    FFuncs[generation & 1].store(aFunc, std::memory_order_seq_cst);
}

bool THostCallbackPlace::StoreIfEmpty(uintptr_t aFunc) noexcept {
  std::lock_guard<std::mutex> lock(FChangeLock);
  const uint64_t generation = FGeneration.load(std::memory_order_relaxed);
  if (FFuncs[generation & 1].load(std::memory_order_relaxed) != 0) return false;
  FFuncs[generation & 1].store(aFunc, std::memory_order_seq_cst);
  return true;
}

int CX_STDCALL THostCallbackPlace::Drained(void* aArg) noexcept {
  const auto bits = reinterpret_cast<uintptr_t>(aArg);
  const auto* place = reinterpret_cast<const THostCallbackPlace*>(bits & ~uintptr_t(1));
  const unsigned parity = unsigned(bits & 1);
  return place->FUses[parity].load(std::memory_order_seq_cst) <= OwnUses(place, parity) ? 1 : 0;
}

void THostCallbackPlace::WaitForUses(unsigned aParity) {
  void* const arg = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) | aParity);
  if (Drained(arg)) return;
  // Nothing goes to the host from here: a host that ended this thread in
  // its callback would end it inside a frame that no unwind may leave.
  CxBeginCallbackChange();
  if (CxDeferCallbackWait(&Drained, arg) == 0) {
    // Not added (the thread's list is full): waited for here.
    const auto deadline = std::chrono::steady_clock::now() + kHostCallbackChangeWait;
    while (!Drained(arg) && std::chrono::steady_clock::now() < deadline) PauseBetweenLooks();
  }
  // The outermost change (this one, when none is open on the thread)
  // waits here; the one that opened it tells the host how it went.
  CxEndCallbackChange(uint32_t(kHostCallbackChangeWait.count()));
}

TCallbackChangeScope::TCallbackChangeScope() noexcept : FExceptions(std::uncaught_exceptions()) {
  CxBeginCallbackChange();
}

TCallbackChangeScope::~TCallbackChangeScope() noexcept(false) {
  // Only the outermost change waits, and answers 0 when a call still runs.
  if (CxEndCallbackChange(uint32_t(kHostCallbackChangeWait.count())) == 0 &&
      std::uncaught_exceptions() == FExceptions)
    SendDebugMessage(std::u16string_view(kCallsStillRunLine));
}

THostCallbackPlace::TUse::TUse(const THostCallbackPlace* aPlace) noexcept {
  if (aPlace == nullptr) return;
  // Counted first, then the generation read again: a change that made a
  // later generation in between may not have seen the count, so the use
  // counts under the later one instead (changes are rare).
  for (;;) {
    const uint64_t generation = aPlace->FGeneration.load(std::memory_order_seq_cst);
    const unsigned parity = unsigned(generation & 1);
    aPlace->FUses[parity].fetch_add(1, std::memory_order_seq_cst);
    if (aPlace->FGeneration.load(std::memory_order_seq_cst) == generation) {
      FPlace = aPlace;
      FParity = parity;
      FFunc = aPlace->FFuncs[parity].load(std::memory_order_seq_cst);
      break;
    }
    aPlace->FUses[parity].fetch_sub(1, std::memory_order_seq_cst);
  }
  if (tOwnUseCount < kMaxOwnUses) tOwnUses[tOwnUseCount] = {FPlace, FParity};
  ++tOwnUseCount;
}

THostCallbackPlace::TUse::~TUse() {
  if (FPlace == nullptr) return;
  --tOwnUseCount;
  FPlace->FUses[FParity].fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace cx
