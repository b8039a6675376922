// Release of process-wide state (caches of key contexts, loaded libraries)
// before the libraries that state calls into end at process exit.
//
// A host may return from main with every library still loaded. Exit
// handlers then run in reverse order of registration, and a library
// registers its own when it is loaded or started: OpenSSL's cleanup, a
// PKCS#11 module's static objects. A cache whose release was registered
// when the engine was loaded would therefore free OpenSSL objects after
// OpenSSL ended and log out of a token after its module was torn down.
// TExitRelease registers the release again after the operations that
// loaded further objects into the process, so that at exit it runs before
// everything that was in place when the state was last used.
//
// A host may also exit while other threads of it are inside engine calls.
// The first exit handler of the libraries to run (a release below, the
// callback's stop, a static object's destructor: ExitGate.cpp) ends the
// calls first (kernel32's CxEndLibraryCalls: calls beginning from then on
// on other threads are refused, the running ones waited for a bounded
// time); when one is still running after that, nothing is released and
// no static object destroyed: the state is left to the process's end.
#pragma once

#include <atomic>

namespace cx {

class TExitRelease {
 public:
  // aRelease must be idempotent and safe to run while the engine is still
  // loaded: it runs at every registration's turn at exit (when
  // MayReleaseShared allows), and at the engine's unloading.
  explicit constexpr TExitRelease(void (*aRelease)()) noexcept : FRelease(aRelease) {}

  // Call after an operation that may have loaded or started a library (a
  // context made or used). Registers the release anew when objects were
  // loaded since the last registration, or when aForce is set (a library
  // started without a new load). Cheap when nothing changed.
  void Arm(bool aForce = false) noexcept;

 private:
  void (*FRelease)();
  std::atomic<unsigned long long> FSeenAdds{0};
};

// Registers the end of the host's debug callback at exit, named by this
// library's handle like the releases above: the end of the calls
// (CxEndLibraryCalls), which first stops every host callback of every
// library; an unloading of this library while the process goes on does not
// stop it. Exit handlers run in reverse order of registration, so the
// stop is registered anew after each release TExitRelease registers, and
// when the callback is set unless its latest registration still is the
// latest of this library (no release registered and no object loaded
// since): the callback then ends before any release, and any object of this
// library made before the callback was set, can log at exit.
void ArmDebugCallbackStop() noexcept;

// For a release that runs both at this library's unloading and at exit (a
// static object's destructor, the releases above): true at an unloading;
// at exit, true unless an engine call of another thread was still running
// when the process began to end (the first question ends the calls, see
// above). A false answer means: free nothing that calls use.
bool MayReleaseShared() noexcept;

// Whether aFunc is one of the exit handlers above, which decide at exit for
// themselves (the callback's stop runs even when nothing may be released).
// Every other handler of a library's static objects is gated
// (ExitGate.cpp).
bool IsOwnExitHandler(void (*aFunc)(void*)) noexcept;

}  // namespace cx
