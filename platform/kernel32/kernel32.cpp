// kernel32.so: the one copy of the thread's last error in the process, of
// the count of withdrawals of the GOST engine's key methods, and of the
// mark of a thread that is being ended. Every
// library links the platform layer statically, so the values cannot live
// there (each library would have its own); they live here, in a library
// they all need, loaded once.
#include "platform/kernel32.h"

#include <atomic>
#include <cstdio>

namespace {
// Plain thread-local data only: a thread_local object with a destructor
// would register a thread-exit handler that keeps this library (and every
// library needing it) from ever being unloaded.
thread_local uint32_t tLastError = 0;
thread_local char tLoaderMessage[1024];
thread_local bool tEnding = false;
// How many times a library of the process took the GOST engine's key
// methods away from OpenSSL.
std::atomic<uint64_t> gGostMethodsWithdrawn{0};
}  // namespace

CX_EXPORT uint32_t CX_STDCALL GetLastError(void) { return tLastError; }

CX_EXPORT void CX_STDCALL SetLastError(uint32_t code) {
  tLastError = code;
  tLoaderMessage[0] = '\0';
}

CX_EXPORT void CX_STDCALL CxSetLoaderError(uint32_t code, const char* message) {
  tLastError = code;
  std::snprintf(tLoaderMessage, sizeof tLoaderMessage, "%s", message ? message : "");
}

CX_EXPORT const char* CX_STDCALL CxGetLoaderMessage(void) { return tLoaderMessage; }

CX_EXPORT uint64_t CX_STDCALL CxGostMethodsGeneration(void) {
  return gGostMethodsWithdrawn.load(std::memory_order_acquire);
}

CX_EXPORT void CX_STDCALL CxGostMethodsWithdrawn(void) {
  gGostMethodsWithdrawn.fetch_add(1, std::memory_order_acq_rel);
}

CX_EXPORT void CX_STDCALL CxMarkThreadEnding(void) { tEnding = true; }

CX_EXPORT int CX_STDCALL CxThreadEnding(void) { return tEnding ? 1 : 0; }
