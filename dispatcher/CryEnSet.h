// The engine handle that the dispatcher gives to the host.
#pragma once

#include <string>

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

}  // namespace cxhub
