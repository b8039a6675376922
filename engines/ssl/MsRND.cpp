/*
 * Wraps the CryptoAPI random source. The constructor binds its three advapi32 entry points.
 * GetRandomFromMsDRV opens a verify-only context of the base provider on first use and keeps it in
 * FCrypto for every later call. The destructor closes it.
 */
#include "MsRND.h"

#include "CatchAll.h"

namespace ossl {

namespace {
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;
}  // namespace

TMSProvider::TMSProvider() { FInitialize = LoadAndBind(u"advapi32.dll", FEntries); }

// Clears FInitialize first, so a late call returns false instead of using the closing context.
TMSProvider::~TMSProvider() {
  FInitialize = false;
  if (FCrypto && FEntries.FCryptReleaseContext) FEntries.FCryptReleaseContext(FCrypto, 0);
  FCrypto = 0;
  // The module reference goes with FLibrary.
}

bool TMSProvider::GetRandomFromMsDRV(void* aBuffer, uint32_t aBufLen) {
  try {
    if (!FInitialize || !aBuffer) return false;
    if (!FCrypto) {
      uintptr_t h = 0;
      if (!FEntries.FCryptAcquireContextW(&h, nullptr,
                                          u"Microsoft Base Cryptographic Provider v1.0",
                                          kProvRsaFull, kCryptVerifyContext))
        return false;
      FCrypto = h;
    }
    return FEntries.FCryptGenRandom(FCrypto, aBufLen, static_cast<uint8_t*>(aBuffer)) != 0;
  } CX_CATCH_ALL {
    return false;
  }
}

}  // namespace ossl
