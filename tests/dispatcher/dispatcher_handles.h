// The dispatcher loaded at run time, for the tests of its engine handles.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cxhub2x.h"

namespace handles_test {

inline void*& Library() {
  static void* lib = nullptr;
  return lib;
}

template <class F>
F* Sym(const char* name) {
  return reinterpret_cast<F*>(dlsym(Library(), name));
}
#define HUB(name) ::handles_test::Sym<decltype(::name)>(#name)

class DispatcherHandles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Library() = dlopen((std::string(CX_BIN_DIR) + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Library(), nullptr) << dlerror();
  }
  static void TearDownTestSuite() { dlclose(Library()); }
};

// A handle value changed in one bit of the given position.
inline CxhubEngine* Flip(CxhubEngine* h, int bit) {
  return reinterpret_cast<CxhubEngine*>(reinterpret_cast<uintptr_t>(h) ^ (uintptr_t(1) << bit));
}

}  // namespace handles_test
