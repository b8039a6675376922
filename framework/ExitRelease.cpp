#include "ExitRelease.h"

#include <link.h>
#include <stdlib.h>

#include <mutex>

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

}  // namespace

void TExitRelease::Arm(bool aForce) noexcept {
  const unsigned long long adds = LoadedObjectAdds();
  if (!aForce && adds == FSeenAdds.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gArmLock);
  if (!aForce && adds == FSeenAdds.load(std::memory_order_relaxed)) return;
  // atexit here is bound to this library: when the library is unloaded
  // first, its registrations run then and are dropped.
  if (atexit(FRelease) == 0) FSeenAdds.store(adds, std::memory_order_release);
}

}  // namespace cx
