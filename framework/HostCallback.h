// The place of a host callback (the debug callback, a password or key
// deletion request): a callback the host takes back (nil) or replaces is
// not entered by any thread once the change has returned, not even by one
// that read it just before, unless that call was still on its way after
// the bound of the wait (see kHostCallbackChangeWait).
//
// A host frees what its callback uses once it has taken the callback back:
// an interpreter finishes after its exit functions (which take it back),
// and a thread that enters the callback after that crashes it. A thread
// that read the callback and had not entered it yet when the host took it
// back would do just that; so every call through a place is a use of the
// place (THostCallback::TUse), counted before the callback is read and
// until the call has returned, and a change waits for the uses begun
// before it, a bounded time (kHostCallbackChangeWait: a callback that never
// returns must not hold the change for good).
//
// The uses are counted by generation (one count for even, one for odd
// generations, as a sleepable read-copy-update does): a change makes a new
// generation and waits only for the count of the one before, never for the
// uses that the new callback serves meanwhile. A generation is made only
// once the uses of the one before the current one have ended (or the bound
// has passed), so each count holds the uses of one generation: a change
// that took a callback back (or a copy that carried a callback into a new
// generation) then also covers the uses that read it in an older one.
//
// A change is never waited for by the thread that makes it from inside a
// use of the same place (a callback that sets the callback, a password
// request that takes the request back): that thread's own uses are left
// out. Changes made inside the change of another library's place (the
// debug callback handed on) wait together at the end of the outermost one
// (CxBeginCallbackChange).
//
// A change sends nothing to the host while it waits: the host may end the
// changing thread from inside its callback (Python ends a daemon thread so
// at exit), and the unwind of that thread must be able to leave every frame
// on its way (CatchAll.h). Only once the wait is over is the debug callback
// in place told, from a frame that lets such an unwind pass, that calls
// into a replaced callback still run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "DbugIntf.h"
#include "cx_callbacks.h"

namespace cx {

// How long a change waits for the uses begun before it. A use that has read
// the callback and not yet entered it is a few instructions away from the
// call (on a loaded machine a thread may wait its turn for a good part of a
// second); a use still running after this is a call that does not return
// (a host thread blocked in its callback, a password dialog left open).
// The change then returns all the same, and such a call goes on: it may
// still be inside the replaced callback, or (held up that long between
// reading the callback and calling it) enter it, after the change returned.
inline constexpr std::chrono::milliseconds kHostCallbackChangeWait{1000};

// The line the debug callback in place gets when a change returns while
// calls into a callback it replaced still run.
inline constexpr char16_t kCallsStillRunLine[] =
    u"A host callback was changed: calls into the previous one still run at the end of the wait";

// A change that takes in the changes made within it on the same thread (the
// debug callback handed on to other libraries): they store their callbacks
// at once and wait together at its end, within one kHostCallbackChangeWait.
class TCallbackChangeScope {
 public:
  TCallbackChangeScope() noexcept;
  // Ends the change; the outermost one waits here. When calls into a
  // replaced callback still run at the end of the wait, the debug callback
  // in place gets kCallsStillRunLine, unless the scope is left by an
  // exception (a host that ended the thread there would end it a second
  // time inside that unwind). The host may end the thread in that line:
  // the unwind leaves through here.
  ~TCallbackChangeScope() noexcept(false);
  TCallbackChangeScope(const TCallbackChangeScope&) = delete;
  TCallbackChangeScope& operator=(const TCallbackChangeScope&) = delete;

 private:
  int FExceptions;
};

// The untyped place; THostCallback below gives it the callback's type.
class THostCallbackPlace {
 public:
  constexpr THostCallbackPlace() noexcept = default;
  THostCallbackPlace(const THostCallbackPlace&) = delete;
  THostCallbackPlace& operator=(const THostCallbackPlace&) = delete;

  // The callback as it is now, for a look only (whether one is set, what a
  // copy of the settings shows): calling through it could enter a callback
  // that was taken back since. Calls go through a TUse.
  uintptr_t Peek() const noexcept;

  // Sets aFunc and, when it differs from the callback in place, waits for
  // the uses begun before (see above); answers the callback it replaced.
  // Sends nothing to the host (THostCallback::Change tells it when calls
  // still run). Not noexcept, as neither is ChangeCopy: the waits sleep,
  // and a thread cancelled there unwinds.
  uintptr_t Change(uintptr_t aFunc);
  // Sets aNew in place of aOld when aOld is in place, and waits for the
  // uses begun before in any case: a copy of a callback that its owner
  // changed from aOld to aNew (the place may hold another one's callback by
  // now, while uses that read aOld, here or in an older generation, may
  // still run). Sends nothing to the host.
  void ChangeCopy(uintptr_t aOld, uintptr_t aNew);
  // Sets aFunc without waiting: for a copy whose previous callback stays
  // valid where it came from (a process-wide copy of the callback of the
  // engine that called last).
  void Store(uintptr_t aFunc) noexcept;
  // Sets aFunc when the place is empty (a process-wide copy that the first
  // engine bringing a callback fills); answers whether it did.
  bool StoreIfEmpty(uintptr_t aFunc) noexcept;

  // One use: the callback read once, held against changes until the use
  // ends. A use may be nested in another of the same place (a callback that
  // logs through the library it was called by). A use of a callback that
  // no other thread can change (the calling thread's own) counts nothing.
  class TUse {
   public:
    explicit TUse(const THostCallbackPlace* aPlace) noexcept;
    explicit TUse(uintptr_t aOwnFunc) noexcept : FFunc(aOwnFunc) {}
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    uintptr_t Func() const noexcept { return FFunc; }

   private:
    const THostCallbackPlace* FPlace = nullptr;
    unsigned FParity = 0;
    uintptr_t FFunc = 0;
  };

  // Whether every use of the given parity has ended, the calling thread's
  // own left out (for CxDeferCallbackWait: aArg is the place with the
  // parity in its lowest bit).
  static int CX_STDCALL Drained(void* aArg) noexcept;

 private:
  // The current generation, once the uses of the one before it have ended
  // (the calling thread's own left out) or the bound has passed: a new
  // generation may then be made. Called and left with aLock (FChangeLock)
  // held; lets it go while it waits.
  uint64_t PreviousGenerationEnded(std::unique_lock<std::mutex>& aLock);
  // Makes generation g + 1 with aFunc in place; the caller holds FChangeLock.
  void NextGeneration(uint64_t aGeneration, uintptr_t aFunc) noexcept;
  // Waits for the uses of the parity (see above), or adds the wait to the
  // outermost change open on the thread; sends nothing to the host.
  void WaitForUses(unsigned aParity);

  // The generation; the callback of generation g is FFuncs[g & 1] (or a
  // later one: a value is written only into the slot the next generation
  // takes, or over the current one by Store).
  std::atomic<uint64_t> FGeneration{0};
  std::atomic<uintptr_t> FFuncs[2]{};
  // Uses begun in even and odd generations and not ended yet.
  mutable std::atomic<int> FUses[2]{};
  // Orders the changes; never held while waiting or calling the host.
  std::mutex FChangeLock;
};

// Places are process-wide objects of the libraries, used by threads that
// may still run while the process ends: no destructor may run under them.
static_assert(std::is_trivially_destructible_v<THostCallbackPlace>);

template <class F>
class THostCallback {
 public:
  constexpr THostCallback() noexcept = default;

  F Peek() const noexcept { return reinterpret_cast<F>(FPlace.Peek()); }
  // The changes of the untyped place, each a change of its own (or a part
  // of the one open on the thread): the debug callback is told at the end
  // when calls into the replaced callback still run, so the host may end
  // the thread in here.
  F Change(F aFunc) {
    const TCallbackChangeScope change;
    return reinterpret_cast<F>(FPlace.Change(reinterpret_cast<uintptr_t>(aFunc)));
  }
  void ChangeCopy(F aOld, F aNew) {
    const TCallbackChangeScope change;
    FPlace.ChangeCopy(reinterpret_cast<uintptr_t>(aOld), reinterpret_cast<uintptr_t>(aNew));
  }
  void Store(F aFunc) noexcept { FPlace.Store(reinterpret_cast<uintptr_t>(aFunc)); }
  bool StoreIfEmpty(F aFunc) noexcept { return FPlace.StoreIfEmpty(reinterpret_cast<uintptr_t>(aFunc)); }

  // A use of the place (nil: of no callback), or of the calling thread's own
  // callback.
  class TUse {
   public:
    explicit TUse(const THostCallback* aPlace) noexcept : FUse(aPlace ? &aPlace->FPlace : nullptr) {}
    explicit TUse(const THostCallback& aPlace) noexcept : FUse(&aPlace.FPlace) {}
    explicit TUse(F aOwnFunc) noexcept : FUse(reinterpret_cast<uintptr_t>(aOwnFunc)) {}
    explicit operator bool() const noexcept { return FUse.Func() != 0; }
    // The callback read, to hand on to a call made within the use.
    F Get() const noexcept { return reinterpret_cast<F>(FUse.Func()); }
    // Calls the callback (there must be one) through CallHostCallback: not
    // once the process has begun to end (the answer of a host that gave
    // nothing then).
    template <class... A>
    decltype(auto) operator()(A&&... aArgs) const {
      const F func = Get();
      return CallHostCallback([&] { return func(std::forward<A>(aArgs)...); });
    }

   private:
    THostCallbackPlace::TUse FUse;
  };

 private:
  THostCallbackPlace FPlace;
};

// The password callbacks of an engine library's own password requests: a
// process-wide copy of an engine's callbacks (of the engine that called
// last, or of the first that brought one; see each library).
struct TPasswordRequestCopies {
  THostCallback<TPassRequestFunc> Func;
  THostCallback<TPassRequestExFunc> FuncEx;

  // An engine's callback changed from aOld to aNew (that change has
  // returned): a copy that holds aOld takes aNew, and no thread enters
  // aOld through a copy once this has returned (within the bound of the
  // wait).
  void Changed(TPassRequestFunc aOld, TPassRequestFunc aNew) {
    if (aOld != nullptr && aOld != aNew) Func.ChangeCopy(aOld, aNew);
  }
  void Changed(TPassRequestExFunc aOld, TPassRequestExFunc aNew) {
    if (aOld != nullptr && aOld != aNew) FuncEx.ChangeCopy(aOld, aNew);
  }
};

// Calls aCopy(func, funcEx) with an engine's two password callbacks, read
// within uses of their places: a change there, once returned, finds the
// copies aCopy made and changes them too (TPasswordRequestCopies::Changed).
template <class G>
void CopyPasswordRequests(const THostCallback<TPassRequestFunc>& aFunc,
                          const THostCallback<TPassRequestExFunc>& aFuncEx, G&& aCopy) {
  const typename THostCallback<TPassRequestFunc>::TUse func(aFunc);
  const typename THostCallback<TPassRequestExFunc>::TUse funcEx(aFuncEx);
  aCopy(func.Get(), funcEx.Get());
}

}  // namespace cx
