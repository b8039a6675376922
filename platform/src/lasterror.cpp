// The thread's last error, as the Windows functions keep it, with the
// loader's own message for the loader codes.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform_internal.h"

namespace plat {

namespace {
// Plain thread-local data only: a thread_local object with a destructor
// would register a thread-exit handler that keeps every library linking
// this code from ever being unloaded.
thread_local uint32_t tLastError = ERROR_SUCCESS;
thread_local char tLoaderMessage[1024];
}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t code) {
  // A code set from outside the loader has the system's standard text.
  tLastError = code;
  tLoaderMessage[0] = '\0';
}

namespace detail {
void SetLoaderError(uint32_t code, const char* message) {
  tLastError = code;
  std::snprintf(tLoaderMessage, sizeof tLoaderMessage, "%s", message ? message : "");
}
}  // namespace detail

std::u16string SystemErrorMessage(uint32_t code) {
  if ((code == ERROR_MOD_NOT_FOUND || code == ERROR_PROC_NOT_FOUND) && tLoaderMessage[0])
    return Utf8ToUtf16(tLoaderMessage);
  switch (code) {
    case ERROR_SUCCESS: return u"The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return u"The system cannot find the file specified.";
    case ERROR_INVALID_HANDLE: return u"The handle is invalid.";
    case ERROR_INVALID_PARAMETER: return u"The parameter is incorrect.";
    case ERROR_MOD_NOT_FOUND: return u"The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return u"The specified procedure could not be found.";
    default: return u"Unknown error " + Utf8ToUtf16(std::to_string(code)) + u".";
  }
}

}  // namespace plat
