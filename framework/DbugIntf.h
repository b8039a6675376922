// Debug channel: the only logging facility of the libraries. Finished lines
// go to one host-supplied callback, which is handed on to the libraries this
// library loads.
#pragma once

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cx_callbacks.h"
#include "platform/kernel32.h"
#include "platform/platform.h"

// Passes one finished line to the callback; no-op without one, once the
// process has begun to end, and on a thread that the host ended from inside
// the callback (its forced unwind passes through here and every caller,
// and the lines of the scopes it unwinds go nowhere); never throws.
// A line logged while the thread holds an engine lock (RWSyncs.h) waits
// until the thread holds none, and then goes to the callback before any
// later line and any other call into the host from this thread (see
// SendHeldDebugLines): the host's callback never runs under an engine
// lock, so a call it makes into the engines meets none of its thread's
// locks.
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

// Sends the lines that waited for the thread's engine locks, once it holds
// none (nothing while it holds one). Every engine call does so before it
// returns, and so does every call into the host (CallHostCallback, a line
// logged), so the host receives the lines of a thread in the order they
// were logged. May enter the host's debug callback: not from a noexcept
// frame.
void SendHeldDebugLines();

// A worker thread that works while the thread it works for holds engine
// locks and waits for it (a provider call moved to a worker) keeps its
// debug lines with that thread's: TWorkerLines on the worker, for the
// worker's whole run, counts the caller's locks as its own and hands the
// lines held meanwhile to aHandOver as it ends; the caller, once the worker
// has ended, takes them with AdoptWorkerLines (in the order logged, after
// its own). A call the host made from inside one of those lines on the
// worker would otherwise wait for the caller's locks while the caller
// waits for the worker.
// The count of engine locks (RWSyncs.h): the worker's count stands for the
// caller's locks, for the process and for this library.
void EngineLockTaken() noexcept;
void EngineLockLeft() noexcept;
class TWorkerLines {
 public:
  explicit TWorkerLines(void*& aHandOver) noexcept : FHandOver(aHandOver) { EngineLockTaken(); }
  ~TWorkerLines() {
    FHandOver = CxTakeHeldDebugLines();
    EngineLockLeft();
  }
  TWorkerLines(const TWorkerLines&) = delete;
  TWorkerLines& operator=(const TWorkerLines&) = delete;

 private:
  void*& FHandOver;
};
inline void AdoptWorkerLines(void* aLines) { CxAdoptHeldDebugLines(aLines); }

// Calls a host callback (the debug callback, a password or key deletion
// request), after the lines that waited for the thread's engine locks
// (SendHeldDebugLines). Not called once the process has begun to end, in any library
// (the host may have released what its callbacks use by then: an
// interpreter finishes before the exit handlers run, see
// cx::ArmDebugCallbackStop): the answer is then the one of a host that
// gave nothing (0: no password, no consent). When the host ends the thread
// from inside it (Python ends a daemon thread so at exit; its forced unwind
// passes on), the thread is marked, and no line that the scopes it unwinds
// write reaches the host, which would end it a second time inside the
// first unwind and so end the whole process.
template <class F>
decltype(auto) CallHostCallbackAsIs(F&& aCall);
template <class F>
decltype(auto) CallHostCallback(F&& aCall) {
  SendHeldDebugLines();
  return CallHostCallbackAsIs(std::forward<F>(aCall));
}

// The same without sending the waiting lines first: for the debug channel
// itself, which sends those lines in their order.
template <class F>
decltype(auto) CallHostCallbackAsIs(F&& aCall) {
  using TAnswer = decltype(aCall());
  if (!CxMayCallHost()) {
    if constexpr (std::is_void_v<TAnswer>)
      return;
    else
      return TAnswer{};
  }
  // A callback that comes while the thread holds engine locks (a password
  // request of an operation that loads a key) is marked as such, so that a
  // lock the host's calls ask from inside it can refuse what this thread
  // could never get (RWSyncs.h).
  struct TUnderLocks {
    const bool Marked = CxEngineLocksHeld() != 0;
    TUnderLocks() {
      if (Marked) CxBeginHostCallUnderLocks();
    }
    ~TUnderLocks() {
      if (Marked) CxEndHostCallUnderLocks();
    }
  } underLocks;
  try {
    return aCall();
  } catch (abi::__forced_unwind&) {
    CxMarkThreadEnding();
    throw;
  }
}

