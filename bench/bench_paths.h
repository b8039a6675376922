// The folder of the build's programs and libraries. The benchmark programs
// are built into it, so it is the folder of the running program; found at
// run time, the objects do not depend on where the build folder lies, and a
// compiler cache shares them between checkouts.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

inline const std::string& BenchBinDir() {
  static const std::string dir =
      std::filesystem::path(plat::Utf16ToUtf8(plat::GetExecutablePath())).parent_path().string();
  return dir;
}

// The name the shared test helpers (tests/support) use for that folder.
#define CX_BIN_DIR BenchBinDir().c_str()
