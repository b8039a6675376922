// The table of live engine handles.
#include "CryEnSet.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cxhub {

namespace {

// State word of a slot: generation (high 32 bits), live mark, number of
// calls using the engine (low 31 bits).
constexpr uint64_t kLive = uint64_t(1) << 31;
constexpr uint64_t kUses = kLive - 1;
constexpr uint32_t Generation(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

struct TSlot {
  std::atomic<uint64_t> State{0};
  // Written only while the slot is not live; read by a use, after the
  // acquire that found the slot live.
  TCryptoEngineWithName* Engine = nullptr;
};

// Slots come in chunks that are allocated on demand and stay until the
// dispatcher unloads, so a stale or made-up handle never reaches freed
// memory. Up to 4096 x 1024 engines may live at once.
constexpr size_t kChunkSlots = 1024;
constexpr size_t kMaxChunks = 4096;

class TTable {
 public:
  ~TTable() {
    for (auto& c : FChunks) delete[] c.exchange(nullptr, std::memory_order_acq_rel);
  }

  TSlot* Find(CxhubEngine* handle, uint32_t& generation) const noexcept {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const uint64_t index = static_cast<uint32_t>(value) - uint64_t(1);
    generation = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    if (generation == 0 || index >= kChunkSlots * kMaxChunks) return nullptr;
    TSlot* chunk = FChunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk != nullptr ? &chunk[index % kChunkSlots] : nullptr;
  }

  CxhubEngine* Add(TCryptoEngineWithName* engine) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t index;
    if (!FFree.empty()) {
      index = FFree.back();
      FFree.pop_back();
    } else {
      if (FNext == kChunkSlots * kMaxChunks) return nullptr;
      index = FNext;
      std::atomic<TSlot*>& chunk = FChunks[index / kChunkSlots];
      if (chunk.load(std::memory_order_relaxed) == nullptr)
        chunk.store(new TSlot[kChunkSlots], std::memory_order_release);
      ++FNext;
    }
    TSlot& slot = FChunks[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
    uint32_t generation = Generation(slot.State.load(std::memory_order_relaxed));
    if (generation == 0) generation = 1;
    slot.Engine = engine;
    slot.State.store((uint64_t(generation) << 32) | kLive, std::memory_order_release);
    return reinterpret_cast<CxhubEngine*>((uintptr_t(generation) << 32) | (index + 1));
  }

  void Release(size_t index) {
    std::lock_guard<std::mutex> lock(FLock);
    FFree.push_back(index);
  }

  static size_t IndexOf(CxhubEngine* handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) - size_t(1);
  }

 private:
  std::array<std::atomic<TSlot*>, kMaxChunks> FChunks{};
  std::mutex FLock;  // guards FFree, FNext and chunk allocation
  std::vector<size_t> FFree;
  size_t FNext = 0;
};

TTable gTable;

// Adds one use when the slot holds the generation with the live mark.
bool BeginUse(TSlot& slot, uint32_t generation) noexcept {
  uint64_t state = slot.State.load(std::memory_order_acquire);
  do {
    if (Generation(state) != generation || (state & kLive) == 0 || (state & kUses) == kUses)
      return false;
  } while (!slot.State.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                             std::memory_order_acquire));
  return true;
}

}  // namespace

CxhubEngine* TEngineHandles::Add(TCryptoEngineWithName* engine) { return gTable.Add(engine); }

bool TEngineHandles::Remove(CxhubEngine* handle) {
  uint32_t generation = 0;
  TSlot* slot = gTable.Find(handle, generation);
  if (slot == nullptr) return false;
  uint64_t state = slot->State.load(std::memory_order_acquire);
  do {
    if (Generation(state) != generation || (state & kLive) == 0) return false;
  } while (!slot->State.compare_exchange_weak(state, state & ~kLive, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
  // Only this caller took the live mark; calls that began before end first.
  while ((slot->State.load(std::memory_order_acquire) & kUses) != 0) std::this_thread::yield();
  std::unique_ptr<TCryptoEngineWithName> engine(slot->Engine);
  slot->Engine = nullptr;
  uint32_t next = generation + 1;
  if (next == 0) next = 1;
  slot->State.store(uint64_t(next) << 32, std::memory_order_release);
  gTable.Release(TTable::IndexOf(handle));
  engine.reset();
  return true;
}

TEngineHandles::TUse::TUse(CxhubEngine* handle) noexcept {
  uint32_t generation = 0;
  TSlot* slot = gTable.Find(handle, generation);
  if (slot == nullptr || !BeginUse(*slot, generation)) return;
  FSlot = slot;
  FEngine = slot->Engine;
}

TEngineHandles::TUse::~TUse() {
  if (FSlot != nullptr)
    static_cast<TSlot*>(FSlot)->State.fetch_sub(1, std::memory_order_release);
}

}  // namespace cxhub
