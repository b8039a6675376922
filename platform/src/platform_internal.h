// Helpers shared by the platform sources only.
#pragma once

#include <cstdint>

namespace plat::detail {
// Sets the thread's last error together with the loader's message for it.
void SetLoaderError(uint32_t code, const char* message);
}  // namespace plat::detail
