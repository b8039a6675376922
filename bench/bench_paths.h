// The folder of the build's programs and libraries. The benchmark programs
// are built into it, so it is the folder of the running program; found at
// run time, the objects do not depend on where the build folder lies, and a
// compiler cache shares them between checkouts.
#pragma once

#include <unistd.h>

#include <string>

inline const std::string& BenchBinDir() {
  static const std::string dir = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  }();
  return dir;
}

// The name the shared test helpers (tests/support) use for that folder.
#define CX_BIN_DIR BenchBinDir().c_str()
