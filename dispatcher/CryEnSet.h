// The engine handle that the dispatcher gives to the host, and the table of
// live handles that every call checks first.
#pragma once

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
// holds that generation with the live mark; checking it reads only the
// slot's state word (no lock, no freed memory), so a second
// DoneCryptoEngine, a handle already freed, a handle of an engine whose slot
// was reused since, or a made-up value are all recognised and refused.
//
// A call uses the engine while it holds a use of the slot; freeing the
// handle takes the live mark away first and then waits until the uses that
// began before have ended, so an engine is never deleted under a call.
class TEngineHandles {
 public:
  // Puts the engine into a free slot and answers its handle; nullptr (the
  // engine not taken) when the table is full.
  static CxhubEngine* Add(TCryptoEngineWithName* engine);
  // Takes a live handle out of the table and deletes its engine once no call
  // uses it any more; false (nothing done) for a handle that is not live.
  // Must not be called for a handle from inside a call on that same handle.
  static bool Remove(CxhubEngine* handle);

  // One use of a live handle: the engine while the use lasts, nullptr for a
  // handle that is not live.
  class TUse {
   public:
    explicit TUse(CxhubEngine* handle) noexcept;
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    TCryptoEngineWithName* Engine() const noexcept { return FEngine; }

   private:
    void* FSlot = nullptr;
    TCryptoEngineWithName* FEngine = nullptr;
  };
};

}  // namespace cxhub
