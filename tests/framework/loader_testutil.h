// Helpers of the loader, root and debug channel tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace testutil {

inline std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }
inline std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// The folder of the test program, which holds every built library.
inline std::string BinDir() {
  std::string exe = U8(plat::GetExecutablePath());
  return exe.substr(0, exe.find_last_of('/'));
}

inline std::string HandleStr(const void* h) {
  return std::to_string(reinterpret_cast<uintptr_t>(h));
}

// Debug callbacks that collect the lines they receive. Two of them, so that
// a test can tell which callback a library uses.
struct Collector {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> r;
    r.swap(lines);
    return r;
  }
};
inline Collector& First() {
  static Collector c;
  return c;
}
inline Collector& Second() {
  static Collector c;
  return c;
}
inline void CX_STDCALL CollectFirst(const char16_t* text) {
  std::lock_guard<std::mutex> g(First().lock);
  First().lines.push_back(U8(text));
}
inline void CX_STDCALL CollectSecond(const char16_t* text) {
  std::lock_guard<std::mutex> g(Second().lock);
  Second().lines.push_back(U8(text));
}

inline void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Runs a test body in a process of its own (the process root can be set
// only once per process). Failures inside show on the child's stderr and
// fail the test through its exit code.
inline void RunBody(const std::function<void()>& body) {
  std::fflush(stdout);
  dup2(2, 1);
  body();
  cxtest::TTempFolder::RemoveLive();
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace testutil

#define EXPECT_IN_OWN_PROCESS(...)                                   \
  do {                                                               \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                  \
    const std::function<void()> cx_own_process_body = __VA_ARGS__;   \
    EXPECT_EXIT(::testutil::RunBody(cx_own_process_body),            \
                ::testing::ExitedWithCode(0), "");                   \
  } while (0)
