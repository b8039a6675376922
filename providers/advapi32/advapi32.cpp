// Stand-in for the CryptoAPI functions of advapi32: a verify context of the
// "Microsoft Base Cryptographic Provider v1.0" (PROV_RSA_FULL) whose random
// bytes come from the kernel (getrandom).
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "cx_callconv.h"

namespace {
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;
constexpr char16_t kBaseProvider[] = u"Microsoft Base Cryptographic Provider v1.0";

// Open contexts: handle n is slot n - 1. Plain atomics, nothing to destroy,
// so a caller may still release its context from its own exit handlers.
constexpr size_t kMaxContexts = 1024;
std::atomic<bool> gOpen[kMaxContexts];

bool SameText(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (*a != *b) return false;
  return *a == *b;
}

bool IsOpen(uintptr_t h) { return h >= 1 && h <= kMaxContexts && gOpen[h - 1].load(); }
}  // namespace

extern "C" {

// A context of the base provider for random bytes: a verify context, or the
// user's default container (flags 0, no container name), which holds no
// keys here. Named containers and the other flags are refused.
CX_EXPORT int32_t CX_STDCALL CryptAcquireContextW(uintptr_t* phProv, const char16_t* szContainer,
                                                  const char16_t* szProvider, uint32_t dwProvType,
                                                  uint32_t dwFlags) {
  if (!phProv || dwProvType != kProvRsaFull || (dwFlags != kCryptVerifyContext && dwFlags != 0)) return 0;
  if (szContainer && szContainer[0]) return 0;
  if (szProvider && !SameText(szProvider, kBaseProvider)) return 0;
  for (size_t i = 0; i < kMaxContexts; ++i) {
    bool expected = false;
    if (gOpen[i].compare_exchange_strong(expected, true)) {
      *phProv = i + 1;
      return 1;
    }
  }
  return 0;
}

CX_EXPORT int32_t CX_STDCALL CryptReleaseContext(uintptr_t hProv, uint32_t dwFlags) {
  if (dwFlags != 0 || hProv < 1 || hProv > kMaxContexts) return 0;
  bool expected = true;
  return gOpen[hProv - 1].compare_exchange_strong(expected, false) ? 1 : 0;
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
