// Debug channel: the only logging facility of the libraries. Finished lines
// go to one host-supplied callback, which is handed on to the libraries this
// library loads.
#pragma once

#include <cxxabi.h>

#include <string>
#include <string_view>

#include "cx_callbacks.h"
#include "platform/kernel32.h"
#include "platform/platform.h"

// Passes one finished line to the callback; no-op without one, once the
// callbacks were stopped, and on a thread that the host ended from inside
// the callback (its forced unwind passes through here and every caller,
// and the lines of the scopes it unwinds go nowhere); never throws.
void SendDebugMessage(std::u16string_view text);
// UTF-8 convenience form (converted to UTF-16).
void SendDebugMessage(std::string_view utf8Text);
bool IsDebugCallbackSet();
// Full file name of a module; empty when it cannot be obtained.
std::u16string GetModuleFileNameStr(plat::HMODULE module);
// Stores the callback and hands it to every module of the module list.
// Exported by every library under this name.
void SetCryptDebugCallBackProcImpl(TCryptDebugCallBackProc callback);
// Hands the current callback to a module not yet in the module list.
void SetCryptDebugCallBackProcToLib(plat::HMODULE module);
TCryptDebugCallBackProc GetCryptDebugCallBackProc();
// Ends every later call of the host's callback from this library, for the
// rest of the process: run when the process begins to exit, because by then
// the host may have released what its callback uses (an interpreter finishes
// before the exit handlers run). See cx::ArmDebugCallbackStop.
void StopDebugCallbacks() noexcept;

// Calls a host callback (the debug callback, a password or key deletion
// request): when the host ends the thread from inside it (Python ends a
// daemon thread so at exit; its forced unwind passes on), the thread is
// marked, and no line that the scopes it unwinds write reaches the host,
// which would end it a second time inside the first unwind and so end the
// whole process.
template <class F>
decltype(auto) CallHostCallback(F&& aCall) {
  try {
    return aCall();
  } catch (abi::__forced_unwind&) {
    CxMarkThreadEnding();
    throw;
  }
}

