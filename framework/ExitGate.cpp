// The static objects of a library at exit.
//
// A library's static objects (caches, tables, loaded libraries) are
// destroyed by handlers that the compiler registers with __cxa_atexit, some
// when the library is loaded and some when a function first uses its
// static, in the middle of a call. When a host exits while other threads of
// it are inside engine calls, those handlers would free what the calls are
// using. Every shared library that links the framework is linked with
// --wrap=__cxa_atexit (framework/CMakeLists.txt), so each such registration
// comes here and is made through a gate: at exit the handler first asks
// whether shared state may be released (MayReleaseShared, which ends the
// calls of other threads on its first question) and leaves the object as it
// is when a call still runs; at the library's unloading it runs as before.
// This file is pulled into a link only by the wrapped references, and is
// never part of a unity source, so that a program linked without the
// option does not need __real___cxa_atexit.
#include <new>

#include "ExitRelease.h"

extern "C" int __real___cxa_atexit(void (*aFunc)(void*), void* aArg, void* aDso);

namespace {

struct TGatedHandler {
  void (*Func)(void*);
  void* Arg;
};

void RunGated(void* aHandler) {
  const TGatedHandler h = *static_cast<TGatedHandler*>(aHandler);
  delete static_cast<TGatedHandler*>(aHandler);
  // The object stays for the calls still running; the process ends soon.
  if (cx::MayReleaseShared()) h.Func(h.Arg);
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*aFunc)(void*), void* aArg, void* aDso) {
  // The framework's own exit handlers decide for themselves (ExitRelease).
  if (cx::IsOwnExitHandler(aFunc)) return __real___cxa_atexit(aFunc, aArg, aDso);
  auto* handler = new (std::nothrow) TGatedHandler{aFunc, aArg};
  if (handler == nullptr) return __real___cxa_atexit(aFunc, aArg, aDso);
  const int result = __real___cxa_atexit(RunGated, handler, aDso);
  if (result != 0) delete handler;
  return result;
}
