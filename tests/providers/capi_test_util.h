// Helpers of the CryptoAPI stand-in's tests: binding an entry point by its
// declared type, and the thread's last error as kernel32.so keeps it for the
// whole process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../support/stand_in_util.h"
#include "../support/test_files_util.h"
#include "capi_api.h"

#define CAPI_BIND(lib, name) auto* name = (lib).Get<decltype(::name)>(#name)

namespace capitest {

inline uint32_t Kernel32LastError() {
  static void* k = dlopen((std::string(CX_BIN_DIR) + "/kernel32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!k) return 0xDEADBEEF;
  auto get = reinterpret_cast<uint32_t (*)()>(dlsym(k, "GetLastError"));
  return get ? get() : 0xDEADBEEF;
}

}  // namespace capitest
