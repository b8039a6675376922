// Helpers of the tests that call the Crypto-COM engine in their own
// process (no dispatcher): the engine's debug log as lines, and the
// engine's contexts freed when the tests end.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "ce_ccm3x.h"
#include "ccom_text.h"

namespace ccomtest {

// The engine's debug log lines, collected by Collect (given to
// SetCryptDebugCallBackProcImpl).
inline std::mutex gLogLock;
inline std::vector<std::u16string> gLog;
inline void CX_STDCALL Collect(const char16_t* text) {
  std::lock_guard<std::mutex> lock(gLogLock);
  gLog.emplace_back(text);
}
// How many collected lines are exactly <line>.
inline int CountLog(const std::u16string& line) {
  std::lock_guard<std::mutex> lock(gLogLock);
  int n = 0;
  for (const auto& l : gLog) n += l == line;
  return n;
}

// Frees the contexts (and the library) before the process's exit handlers
// run, as the engine library does when it unloads. Registered once per
// test program.
class TFreeContextsAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { ccom::FreeContextCache(); }
};
inline const ::testing::Environment* const kFreeContextsAtEnd =
    ::testing::AddGlobalTestEnvironment(new TFreeContextsAtEnd);

}  // namespace ccomtest
