#include "ExitRelease.h"

#include <link.h>
#include <stdlib.h>

#include <mutex>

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

void CallRelease(void* aRelease) { reinterpret_cast<void (*)()>(aRelease)(); }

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
  if (__cxa_atexit(CallRelease, reinterpret_cast<void*>(FRelease), &__dso_handle) == 0)
    FSeenAdds.store(adds, std::memory_order_release);
}

}  // namespace cx
