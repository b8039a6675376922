// The process environment. Names are exact: "Path" and "PATH" are two
// different variables here.
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace plat {

namespace {
// getenv/setenv are not safe against each other; every access of this layer
// goes through one lock.
std::mutex& EnvLock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::u16string GetEnvironmentVariable(std::u16string_view name) {
  std::string n = Utf16ToUtf8(name);
  std::lock_guard<std::mutex> lock(EnvLock());
  const char* v = std::getenv(n.c_str());
  return v ? Utf8ToUtf16(v) : std::u16string();
}

bool SetEnvironmentVariable(std::u16string_view name, std::u16string_view value) {
  std::string n = Utf16ToUtf8(name);
  if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string v = Utf16ToUtf8(value);
  std::lock_guard<std::mutex> lock(EnvLock());
  if (::setenv(n.c_str(), v.c_str(), 1) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace plat
