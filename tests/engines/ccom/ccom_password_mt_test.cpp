// The process-wide password slots filled by new key contexts while other
// threads answer the library's PIN requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ccm3x_h.h"

using namespace ccom;

namespace {

CxBool32 CX_STDCALL Extended(const char16_t*, char16_t* buf, int32_t size) {
  if (size < 5) return 0;
  std::u16string(u"1234").copy(buf, 4);
  buf[4] = 0;
  return -1;
}

}  // namespace

TEST(CcomPasswordMt, SlotsFilledWhileThreadsAskForThePin) {
  // No on-screen keyboard: before the slot is filled there is no PIN.
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  std::atomic<bool> filled{false};
  std::atomic<int> wrong{0}, afterFill{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const bool wasFilled = filled.load();
        char buf[16] = {};
        const int r = SetPaswordForToken(buf, sizeof buf, 0, "ETOKEN0:\\0A1B\\");
        const std::string pin(buf);
        if (!((r == 0 && pin.empty()) || (r == 4 && pin == "1234"))) ++wrong;
        if (wasFilled && r == 4) ++afterFill;
        if (wasFilled && r != 4) ++wrong;
      }
    });
  // Contexts are created one at a time, as under the engine's cache lock.
  std::vector<std::unique_ptr<TCCom3x_DLL>> contexts;
  for (int i = 0; i < 6; ++i) {
    contexts.push_back(std::make_unique<TCCom3x_DLL>());
    contexts.back()->SetPasswordCallbacks(nullptr, i < 2 ? nullptr : Extended);
    if (i == 2) filled.store(true);
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  char buf[16] = {};
  EXPECT_EQ(SetPaswordForToken(buf, sizeof buf, 0, "ETOKEN0:\\0A1B\\"), 4);
  unsetenv("CX_LIBRARY_ALIASES");
}
