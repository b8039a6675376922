// The engine handle that the dispatcher gives to the host, and the table of
// live handles that every call checks first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cxhub2x.h"

namespace cxhub {

struct TCryptEngineFunctions;

// Pairs the engine type string, exactly as the host passed it, with the
// engine object that the type's library created.
class TCryptoEngineWithName {
 public:
  TCryptoEngineWithName() = default;
  // Hands the engine object back to its library.
  ~TCryptoEngineWithName();
  TCryptoEngineWithName(const TCryptoEngineWithName&) = delete;
  TCryptoEngineWithName& operator=(const TCryptoEngineWithName&) = delete;

  std::u16string EngineType;
  void* EngineHandle = nullptr;
  // The type's table as found when the engine was created. A table, once
  // ready, stays unchanged while the dispatcher is loaded, so calls on this
  // handle use it without looking the type up again.
  const TCryptEngineFunctions* Functions = nullptr;
};

// The handles the host holds are no addresses: each names a slot of a table
// that is never freed while the dispatcher is loaded, and the generation the
// slot had when the engine was put there. A handle is live while its slot
// holds it; checking it reads only the slot's handle word (no lock, no freed
// memory), so a second DoneCryptoEngine, a handle already freed, a handle of
// an engine whose slot was reused since, or a made-up value are all
// recognised and refused.
//
// A call uses the engine while an entry of its thread's place names the
// slot. The place is the thread's own, so a call takes and gives back its
// use with plain stores and no locked instruction: it names the slot first
// and then reads the slot's handle. Freeing a handle takes it out of the
// slot, puts a process-wide barrier on every running thread (membarrier)
// and then waits until no place names the slot: either the freeing thread
// sees the call's entry, or the call sees the handle gone. So an engine is
// never deleted under a call. Without the process-wide barrier both sides
// use a full fence. Calls nested deeper than a place holds (an engine
// calling back into the dispatcher, which calls an engine again, and so on)
// and calls of a thread that could get no place count their use in the slot
// instead; the deeper calls are also chained from their thread's place, so
// that the thread still knows, at any depth, which handles its own calls
// use.
//
// The same places tell the process's end which calls are running. When the
// host exits while other threads of it are inside the dispatcher, EndCalls
// (run once, for the first of the libraries' exit handlers that asks)
// marks the ending thread: a call that
// begins from then on on another thread is refused as a handle that is not
// live would be (it names its slot, then reads the mark, under the same
// barrier as the handle), and EndCalls waits until no other thread's place
// names a slot and no counted use is left, or until a bounded time has
// passed. Calls without a handle (an engine made, freed, a type looked up)
// name slot 0, which no handle names.
//
// Hidden: the dispatcher's own, so that calls reach the tables directly.
class [[gnu::visibility("hidden")]] TEngineHandles {
 public:
  // Puts the engine into a free slot and answers its handle; nullptr (the
  // engine not taken) when the table is full or the engine has no object or
  // table.
  static CxhubEngine* Add(TCryptoEngineWithName* engine);
  // Takes a live handle out of the table and deletes its engine once no call
  // uses it any more; false (nothing done) for a handle that is not live,
  // and for a handle that a call of this thread is using (a host callback
  // freeing the engine that called it: the handle stays live and may be
  // freed once that call has returned). Only a thread that could get no
  // place in the table (more than about a thousand threads calling at once)
  // cannot tell its own calls, and would wait for them.
  static bool Remove(CxhubEngine* handle);

  // A handle is a generation (high 32 bits, never 0) and the index of its
  // slot (low 16 bits; bits 16 to 31 are 0). Any value names a slot (its low
  // 16 bits); it is a live handle when the slot holds it.
  struct alignas(64) TSlot {
    // The slot's handle while the slot is live, else 0. Slot 0 is never
    // handed out and holds 1, which names another slot, so no value equals
    // what its slot holds unless it is that slot's live handle.
    std::atomic<uint64_t> Handle{0};
    // Uses counted by calls that have no entry of their own.
    std::atomic<uint32_t> Uses{0};
    // Generation of the slot's last handle; touched only by whoever has
    // taken the slot out of the table's free ones or out of its live ones.
    uint32_t Generation = 0;
    // Written only while the slot is not live; read by a use, after the
    // acquire that found the slot live. All three are set while it is live.
    TCryptoEngineWithName* Engine = nullptr;
    void* EngineHandle = nullptr;                      // Engine->EngineHandle
    const TCryptEngineFunctions* Functions = nullptr;  // Engine->Functions
  };
  using TEntry = std::atomic<const TSlot*>;

  // The way in of a call that is not nested (the first entry of the
  // thread's place free), with no function call: the entry now naming the
  // slot, and aSlot the slot. nullptr when the call does not begin here:
  // aSlot is then nullptr for a handle that is not live, else the call
  // takes the general way (TUse).
  static TEntry* BeginShortUse(CxhubEngine* handle, TSlot*& aSlot) noexcept {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    // Without the process-wide barrier no thread's key equals its thread
    // pointer, and every call takes the general way.
    const auto self = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
    TThreadEntry& thread = gThreads[ThreadIndexOf(self)];
    TEntry* entry = &thread.Slots[0];
    if (thread.Thread.load(std::memory_order_relaxed) != self ||
        entry->load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
      aSlot = &gSlots[value % kSlots];
      return nullptr;
    }
    TSlot* slot = &gSlots[value % kSlots];
    entry->store(slot, std::memory_order_relaxed);
    // The handle is read after the store (the freeing side's process-wide
    // barrier does the rest); so is the process's end.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot->Handle.load(std::memory_order_acquire) != value || Ended(self)) [[unlikely]] {
      entry->store(nullptr, std::memory_order_relaxed);
      aSlot = nullptr;
      return nullptr;
    }
    aSlot = slot;
    return entry;
  }
  static void EndShortUse(TEntry* entry) noexcept {
    entry->store(nullptr, std::memory_order_release);
  }

  // Whether the process is ending and the calling thread (its thread
  // pointer) is not the one ending it: its calls are refused.
  static bool Ended(uintptr_t self) noexcept {
    const uintptr_t ending = gEnding.load(std::memory_order_relaxed);
    return ending != 0 && ending != self;
  }

  // One use of a handle, the general way: the engine while the use lasts,
  // nullptr for a handle that is not live.
  struct TThreadEntry;
  class TUse {
   public:
    explicit TUse(CxhubEngine* handle) noexcept;
    // A use of slot 0 by a call without a handle (see TCall).
    struct TNoHandle {};
    explicit TUse(TNoHandle) noexcept;
    ~TUse() {
      if (FEntry != nullptr) {
        EndShortUse(FEntry);
      } else if (FSlot != nullptr) {
        if (FDeeperOf != nullptr) EndDeeper();
        EndCountedUse(*FSlot);
      }
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

    const TSlot* Slot() const noexcept { return FSlot; }
    // The use of the thread's next call out that counted its use too (see
    // TThreadEntry::Deeper), nullptr for the outermost of them.
    const TUse* OuterDeeper() const noexcept { return FOuterDeeper; }

   private:
    // Names the slot in the thread's place (or counts the use), then checks
    // the handle (unless the call has none) and the process's end.
    void Begin(TSlot* aSlot, uintptr_t aHandle, bool aNoHandle) noexcept;
    void EndDeeper() noexcept;

    TSlot* FSlot = nullptr;
    TEntry* FEntry = nullptr;  // the thread's entry naming the slot, if any
    // A counted use of a call nested deeper than the place holds: the place
    // whose chain it is on, and the use it hides there.
    TThreadEntry* FDeeperOf = nullptr;
    const TUse* FOuterDeeper = nullptr;
  };

  // A call without a handle, seen by the process's end while it lasts.
  // Refused() once the process is ending (on another thread): the call then
  // does nothing.
  class TCall {
   public:
    TCall() noexcept : FUse(TUse::TNoHandle{}) {}
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;
    bool Refused() const noexcept { return FUse.Slot() == nullptr; }

   private:
    TUse FUse;  // a use of slot 0
  };

  // Run once at exit (kernel32's CxEndLibraryCalls): refuses the calls of
  // other threads from now on and waits until none of them is inside the
  // dispatcher, for a bounded time. True when none is left.
  static bool EndCalls() noexcept;

  // The table is a static array (its pages take memory only once slots on
  // them have been used), so a handle's slot follows from the handle alone;
  // up to kSlots - 1 engines may be live at once.
  static constexpr size_t kSlots = 65536;

  // One thread's calls, found from the thread pointer (unique to each
  // running thread and read without a call) by hash and a few probes: the
  // thread's key and the slots its calls use, outermost first (the entries
  // in use come first), on one cache line. A thread claims a place on its
  // first call and gives it back when it ends. The dispatcher has no
  // thread-local variable of its own, so loading it at run time asks
  // nothing of the loader's static TLS reserve.
  static constexpr int kNested = 6;
  struct alignas(64) TThreadEntry {
    // The owning thread's pointer, with the low bit set when calls must take
    // the general way; 0 never used, kGivenBack once given back.
    std::atomic<uintptr_t> Thread{0};
    TEntry Slots[kNested] = {};
    // The uses of the thread's calls nested deeper than Slots holds, which
    // count their use in the slot: the innermost first, each naming the
    // next one out (TUse::OuterDeeper). Read and written by the owning
    // thread only; empty whenever the thread has no such call running.
    const TUse* Deeper = nullptr;
  };
  static_assert(sizeof(TThreadEntry) == 64, "a thread's place is one cache line");
  static constexpr uintptr_t kGivenBack = 1;
  static constexpr int kThreadBits = 10;
  static constexpr size_t kThreadEntries = size_t(1) << kThreadBits;
  static constexpr int kThreadProbes = 8;

  // The first place probed for a thread.
  static size_t ThreadIndexOf(uintptr_t self) noexcept {
    return (static_cast<uint32_t>(self) * 0x9E3779B1u) >> (32 - kThreadBits);
  }
  // Defined in CryEnSet.cpp.
  static TSlot gSlots[kSlots];
  static TThreadEntry gThreads[kThreadEntries];
  static bool gFenceOnCalls;
  // The thread pointer of the thread ending the process; 0 until then.
  static std::atomic<uintptr_t> gEnding;

 private:
  static void EndCountedUse(TSlot& slot) noexcept;
};

}  // namespace cxhub
