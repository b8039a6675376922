// The dispatcher loaded once per test program, with the exports a test names
// bound by name and typed as the public header declares them:
//   #define MY_ENTRIES(X) X(InitCryptoEngine) X(SignData) ...
//   CX_TEST_HUB(MY_ENTRIES)      // defines THub and Hub() in this scope
// Hub().Lib is nil when the dispatcher could not be loaded.
#pragma once

#include <dlfcn.h>

#include <string>

#include "cxhub2x.h"

#define CX_TEST_HUB_FIELD(name) decltype(&::name) name = nullptr;
#define CX_TEST_HUB_BIND(name) h.name = reinterpret_cast<decltype(&::name)>(dlsym(h.Lib, #name));

#define CX_TEST_HUB(ENTRIES)                                        \
  struct THub {                                                     \
    ENTRIES(CX_TEST_HUB_FIELD)                                      \
    void* Lib = nullptr;                                            \
  };                                                                \
  inline THub& Hub() {                                              \
    static THub hub = [] {                                          \
      THub h;                                                       \
      h.Lib = dlopen((std::string(CX_BIN_DIR) + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL); \
      if (!h.Lib) return h;                                         \
      ENTRIES(CX_TEST_HUB_BIND)                                     \
      return h;                                                     \
    }();                                                            \
    return hub;                                                     \
  }

namespace cxtest {

// The number of the parameter named aName of e, an engine object of aHub
// (a binding of CX_TEST_HUB with GetCryptoParamNumber and
// GetCryptoParamName): the first number from 1 on whose name it is, 0 when
// none is.
template <class THub>
int32_t ParamNumberByName(THub& aHub, CxhubEngine* e, const std::u16string& aName) {
  const int32_t n = aHub.GetCryptoParamNumber(e);
  for (int32_t i = 1; i <= n; ++i) {
    char16_t buf[256] = {};
    aHub.GetCryptoParamName(e, i, buf);
    if (aName == buf) return i;
  }
  return 0;
}

}  // namespace cxtest
