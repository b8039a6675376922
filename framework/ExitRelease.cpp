#include "ExitRelease.h"

#include <link.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "platform/kernel32.h"

extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*aFunc)(void*), void* aArg, void* aDso);
}

namespace cx {

namespace {

// The process's count of objects loaded so far (every object reports the
// same count, so the first one ends the walk).
unsigned long long LoadedObjectAdds() noexcept {
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        *static_cast<unsigned long long*>(data) = info->dlpi_adds;
        return 1;
      },
      &adds);
  return adds;
}

std::mutex gArmLock;

void CallRelease(void* aRelease) {
  if (MayReleaseShared()) reinterpret_cast<void (*)()>(aRelease)();
}

// Set when this library is unloaded while the process goes on: its
// destructor functions then run before the handlers registered under its
// handle, whereas at exit they run after every exit handler. Only an exit
// stops the host's callback; lines of an unloading library, while its host
// lives on, still reach it.
std::atomic<bool> gUnloading{false};
__attribute__((destructor)) void MarkUnloading() { gUnloading.store(true, std::memory_order_release); }

// The stop is among the last registrations of the library, so it runs
// among the first handlers at exit: the host's callbacks are stopped in
// every library and the calls of other threads ended there, before
// anything is released.
void CallDebugCallbackStop(void*) {
  if (gUnloading.load(std::memory_order_acquire)) return;
  CxEndLibraryCalls();
}

// The stop of the debug callback: the object count when it was last
// registered, and whether its latest registration was made when the
// callback was set (nothing of this library registered since).
unsigned long long gStopSeenAdds = 0;
bool gStopLatestBySet = false;

// Registers the stop (aBySet: for a callback being set, where a registration
// that is still the latest one suffices); the caller holds gArmLock.
void ArmStopLocked(bool aBySet, unsigned long long aAdds) noexcept {
  if (aBySet && gStopLatestBySet && aAdds == gStopSeenAdds) return;
  if (__cxa_atexit(CallDebugCallbackStop, nullptr, &__dso_handle) == 0) {
    gStopSeenAdds = aAdds;
    gStopLatestBySet = aBySet;
  }
}

}  // namespace

void TExitRelease::Arm(bool aForce) noexcept {
  const unsigned long long adds = LoadedObjectAdds();
  if (!aForce && adds == FSeenAdds.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gArmLock);
  if (!aForce && adds == FSeenAdds.load(std::memory_order_relaxed)) return;
  // The registration names this library's handle: when the library is
  // unloaded first, its registrations run then and are dropped. (A plain
  // atexit may reach a sanitizer's interceptor, which drops the handle and
  // would call into the unloaded library at exit.)
  if (__cxa_atexit(CallRelease, reinterpret_cast<void*>(FRelease), &__dso_handle) != 0) return;
  FSeenAdds.store(adds, std::memory_order_release);
  // A release may log: the host's callback ends before it runs.
  ArmStopLocked(false, adds);
}

void ArmDebugCallbackStop() noexcept {
  const unsigned long long adds = LoadedObjectAdds();
  std::lock_guard<std::mutex> lock(gArmLock);
  ArmStopLocked(true, adds);
}

bool MayReleaseShared() noexcept {
  return gUnloading.load(std::memory_order_acquire) || CxEndLibraryCalls() != 0;
}

bool IsOwnExitHandler(void (*aFunc)(void*)) noexcept {
  return aFunc == &CallRelease || aFunc == &CallDebugCallbackStop;
}

}  // namespace cx
