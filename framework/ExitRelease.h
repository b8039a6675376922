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
#pragma once

#include <atomic>

namespace cx {

class TExitRelease {
 public:
  // aRelease must be idempotent and safe to run while the engine is still
  // loaded: it runs at every registration's turn at exit, and at the
  // engine's unloading.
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

// Registers the end of this library's host debug callback at exit
// (StopDebugCallbacks of DbugIntf), named by this library's handle like the
// releases above; an unloading of this library while the process goes on
// does not stop it. Exit handlers run in reverse order of registration, so the
// stop is registered anew after each release TExitRelease registers, and
// when the callback is set unless its latest registration still is the
// latest of this library (no release registered and no object loaded
// since): the callback then ends before any release, and any object of this
// library made before the callback was set, can log at exit.
void ArmDebugCallbackStop() noexcept;

}  // namespace cx
