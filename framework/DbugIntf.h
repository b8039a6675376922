// Debug channel: the only logging facility of the libraries. Finished lines
// go to one host-supplied callback, which is handed on to the libraries this
// library loads.
#pragma once

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "cx_callbacks.h"
#include "platform/kernel32.h"
#include "platform/platform.h"

// Passes one finished line to the callback; no-op without one, once the
// process has begun to end, and on a thread that the host ended from inside
// the callback (its forced unwind passes through here and every caller,
// and the lines of the scopes it unwinds go nowhere); never throws.
void SendDebugMessage(std::u16string_view text);
// UTF-8 convenience form (converted to UTF-16).
void SendDebugMessage(std::string_view utf8Text);
bool IsDebugCallbackSet();
// Full file name of a module; empty when it cannot be obtained.
std::u16string GetModuleFileNameStr(plat::HMODULE module);
// Stores the callback and hands it to every module of the module list;
// then waits, a bounded time, for the lines that other threads are passing
// to the callback it replaced in any of these libraries (a thread that read
// that callback before), so that none reaches it once this has returned
// (HostCallback.h). Exported by every library under this name.
void SetCryptDebugCallBackProcImpl(TCryptDebugCallBackProc callback);
// Hands the current callback to a module not yet in the module list.
void SetCryptDebugCallBackProcToLib(plat::HMODULE module);
// The callback in place, for a look (lines go through SendDebugMessage).
TCryptDebugCallBackProc GetCryptDebugCallBackProc();

// Calls a host callback (the debug callback, a password or key deletion
// request). Not called once the process has begun to end, in any library
// (the host may have released what its callbacks use by then: an
// interpreter finishes before the exit handlers run, see
// cx::ArmDebugCallbackStop): the answer is then the one of a host that
// gave nothing (0: no password, no consent). When the host ends the thread
// from inside it (Python ends a daemon thread so at exit; its forced unwind
// passes on), the thread is marked, and no line that the scopes it unwinds
// write reaches the host, which would end it a second time inside the
// first unwind and so end the whole process.
template <class F>
decltype(auto) CallHostCallback(F&& aCall) {
  using TAnswer = decltype(aCall());
  if (!CxMayCallHost()) {
    if constexpr (std::is_void_v<TAnswer>)
      return;
    else
      return TAnswer{};
  }
  try {
    return aCall();
  } catch (abi::__forced_unwind&) {
    CxMarkThreadEnding();
    throw;
  }
}

