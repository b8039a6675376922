// Password requests from several threads at once: each request loads the
// keyboard library, works on its form and frees the library again, so the
// requests are served one after the other, never interleaved.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.h"

namespace fs = std::filesystem;

using TRequestPassword = int32_t (*)(const std::u16string*, const std::u16string*,
                                     const std::u16string*, std::u16string*, int32_t, bool);

// Four threads each make ten requests at once through the one caller copy. The test checks two
// things: that all 40 requests succeed, and that the recorder's log never shows a request's calls
// inside another's.
TEST(KxVKThreads, ConcurrentRequestsAreServedOneAfterTheOther) {
  const cxtest::TTempFolder folder("cx-kxvk-mt-");
  const std::string dir = folder.Path();
  const std::string fixtures = std::string(CX_BUILD_DIR) + "/kxvk_fixtures";
  fs::copy_file(fixtures + "/cx_test_kxvk_caller.so", dir + "/cx_test_kxvk_caller.so");
  fs::copy_file(fixtures + "/complete/KxVK.so", dir + "/KxVK.so");
  // The recorder reads these at each of its calls: where to append its lines, and the text
  // GetInputValue hands back. So every request should yield "secret".
  setenv("CX_TEST_KXVK_LOG", (dir + "/calls.log").c_str(), 1);
  setenv("CX_TEST_KXVK_TEXT", "secret", 1);
  void* caller = dlopen((dir + "/cx_test_kxvk_caller.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(caller, nullptr) << dlerror();
  auto request = reinterpret_cast<TRequestPassword>(dlsym(caller, "CallRequestPasswordVK"));
  ASSERT_NE(request, nullptr);

  // Atomic because the four threads add to it without a lock.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::u16string caption = u"C", prompt = u"P", hint = u"H";
      for (int i = 0; i < 10; ++i) {
        std::u16string password;
        // A request counts only if it returns 0 and gives the entered text, so 4 threads × 10
        // requests must reach 40.
        if (request(&caption, &prompt, &hint, &password, 16, true) == 0 && password == u"secret")
          ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);

  // Every request's calls run from NewForm to Close without another's.
  std::ifstream log(dir + "/calls.log");
  int requests = 0;
  bool open = false;
  for (std::string line; std::getline(log, line);) {
    // Lines are "path|call" and the path is dropped. Without a '|', find gives npos and npos + 1
    // wraps to 0, so the whole line is kept.
    std::string call = line.substr(line.find('|') + 1);
    if (call == "NewForm") {
      EXPECT_FALSE(open) << "a request began inside another";
      open = true;
      ++requests;
    } else if (call.rfind("Close", 0) == 0) {
      EXPECT_TRUE(open);
      open = false;
    } else {
      // SetParamData, Show and GetInputValue lines must all fall between a NewForm and its Close.
      EXPECT_TRUE(open) << call;
    }
  }
  // Each request opens one form, so 40 NewForm lines are expected.
  EXPECT_EQ(requests, 40);
  dlclose(caller);
  // Environment settings are process-wide, so later tests would otherwise still log to this folder
  // and read this text.
  unsetenv("CX_TEST_KXVK_LOG");
  unsetenv("CX_TEST_KXVK_TEXT");
}
