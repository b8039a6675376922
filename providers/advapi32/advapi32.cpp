// Stand-in for the CryptoAPI functions of advapi32: a verify context of the
// "Microsoft Base Cryptographic Provider v1.0" (PROV_RSA_FULL) whose random
// bytes come from the kernel (getrandom).
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

#include "cx_callconv.h"

namespace {
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;
constexpr char16_t kBaseProvider[] = u"Microsoft Base Cryptographic Provider v1.0";

std::mutex gLock;
// Never destroyed: a caller may release its context from its own exit
// handlers, after this library's would have run.
std::set<uintptr_t>& Handles() {
  static auto* handles = new std::set<uintptr_t>;
  return *handles;
}
std::atomic<uintptr_t> gNext{1};

bool SameText(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (*a != *b) return false;
  return *a == *b;
}

bool IsOpen(uintptr_t h) {
  std::lock_guard<std::mutex> lock(gLock);
  return Handles().count(h) != 0;
}
}  // namespace

extern "C" {

// Only a verify context (no key container) of the base provider is offered.
CX_EXPORT int32_t CX_STDCALL CryptAcquireContextW(uintptr_t* phProv, const char16_t* szContainer,
                                                  const char16_t* szProvider, uint32_t dwProvType,
                                                  uint32_t dwFlags) {
  if (!phProv || dwProvType != kProvRsaFull || dwFlags != kCryptVerifyContext) return 0;
  if (szContainer && szContainer[0]) return 0;
  if (szProvider && !SameText(szProvider, kBaseProvider)) return 0;
  const uintptr_t h = gNext.fetch_add(1);
  std::lock_guard<std::mutex> lock(gLock);
  Handles().insert(h);
  *phProv = h;
  return 1;
}

CX_EXPORT int32_t CX_STDCALL CryptReleaseContext(uintptr_t hProv, uint32_t dwFlags) {
  if (dwFlags != 0) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  return Handles().erase(hProv) ? 1 : 0;
}

CX_EXPORT int32_t CX_STDCALL CryptGenRandom(uintptr_t hProv, uint32_t dwLen, uint8_t* pbBuffer) {
  if (!IsOpen(hProv) || (!pbBuffer && dwLen)) return 0;
  uint32_t done = 0;
  while (done < dwLen) {
    const ssize_t n = getrandom(pbBuffer + done, dwLen - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += uint32_t(n);
  }
  return 1;
}

}  // extern "C"
