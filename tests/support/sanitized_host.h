// Programs built without sanitizers (pkcs11-tool, a Python host through
// ctypes) that load a library of this build: in an AddressSanitizer build
// the library needs the sanitizer run-times loaded first.
#pragma once

#include <algorithm>
#include <string>

#include "test_files_util.h"

// GCC names an AddressSanitizer build with __SANITIZE_ADDRESS__, clang with
// __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define CX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace cxtest {

// The start of a command line that runs such a program: the run-times of
// the compiler that built the tests (GCC: libasan and libubsan; clang: its
// AddressSanitizer run-time, which holds the UndefinedBehaviorSanitizer
// handlers too) preloaded. The program's own leaks are not ours. Empty in
// other builds.
inline std::string SanitizedModuleHostPrefix() {
#if defined(CX_TEST_ADDRESS_SANITIZER)
  static const std::string prefix = [] {
    const auto run = [](const char* aCommand) {
      std::string out = files::Shell(aCommand);
      out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
      return out;
    };
#if defined(__clang__)
    const std::string r = run("clang -print-file-name=libclang_rt.asan-$(uname -m).so");
#else
    const std::string r = run("gcc -print-file-name=libasan.so") + ":" + run("gcc -print-file-name=libubsan.so");
#endif
    return "LD_PRELOAD=" + r + " ASAN_OPTIONS=detect_leaks=0 ";
  }();
  return prefix;
#else
  return "";
#endif
}

}  // namespace cxtest
