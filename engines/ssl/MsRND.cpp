#include "MsRND.h"

#include "ossl_h.h"

namespace ossl {

namespace {
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;
}  // namespace

TMSProvider::TMSProvider() {
  FDLLHandle = LoadOwnReference(u"advapi32.dll");
  if (!FDLLHandle) return;
  FIsLibraryLoaded = true;
  FCryptAcquireContext = reinterpret_cast<TCryptAcquireContextW>(
      plat::GetProcAddress(FDLLHandle, "CryptAcquireContextW"));
  FCryptReleaseContext = reinterpret_cast<TCryptReleaseContext>(
      plat::GetProcAddress(FDLLHandle, "CryptReleaseContext"));
  FCryptGenRandom =
      reinterpret_cast<TCryptGenRandom>(plat::GetProcAddress(FDLLHandle, "CryptGenRandom"));
  FInitialize = FCryptAcquireContext && FCryptReleaseContext && FCryptGenRandom;
  FIsAllFunctionInited = FInitialize;
}

TMSProvider::~TMSProvider() {
  FInitialize = false;
  if (FCrypto && FCryptReleaseContext) FCryptReleaseContext(FCrypto, 0);
  FCrypto = 0;
  ReleaseOwnReference(FDLLHandle);
}

bool TMSProvider::GetRandomFromMsDRV(void* aBuffer, uint32_t aBufLen) {
  try {
    if (!FInitialize || !aBuffer) return false;
    if (!FCrypto) {
      uintptr_t h = 0;
      if (!FCryptAcquireContext(&h, nullptr, u"Microsoft Base Cryptographic Provider v1.0",
                                kProvRsaFull, kCryptVerifyContext))
        return false;
      FCrypto = h;
    }
    return FCryptGenRandom(FCrypto, aBufLen, static_cast<uint8_t*>(aBuffer)) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ossl
