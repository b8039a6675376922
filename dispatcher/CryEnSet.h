// The engine handle that the dispatcher gives to the host.
#pragma once

#include <string>

namespace cxhub {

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
};

}  // namespace cxhub
