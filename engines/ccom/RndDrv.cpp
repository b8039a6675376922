/*
 * Loads advapi32.dll, resolves the three CryptoAPI calls needed for random bytes, and opens a
 * provider context only on the first request, keeping it until destruction. If the library or any
 * of the three calls is missing, the constructor logs it and GetRandomFromIntelDRV returns false
 * from then on. FAcquireLock guards only the lazy opening of the context.
 */
#include "RndDrv.h"

#include "CatchAll.h"
#include "DbugIntf.h"
#include "KxSysTools.h"

namespace ccom {

namespace {
constexpr uint32_t kProvRsaFull = 1;
}

TIntelProvider::TIntelProvider() {
  FDLLHandle = TLibraryRef::Load(u"advapi32.dll");
  if (!FDLLHandle) {
    SendDebugMessage(u"TIntelProvider.Create - can not load advapi32.dll. " + GetLastErrorText());
    return;
  }
  FIsLibraryLoaded = true;
  FCryptAcquireContext =
      reinterpret_cast<TAcquire>(plat::GetProcAddress(FDLLHandle.Get(), "CryptAcquireContextW"));
  FCryptReleaseContext =
      reinterpret_cast<TRelease>(plat::GetProcAddress(FDLLHandle.Get(), "CryptReleaseContext"));
  FCryptGenRandom = reinterpret_cast<TGenRandom>(plat::GetProcAddress(FDLLHandle.Get(), "CryptGenRandom"));
  if (FCryptAcquireContext && FCryptReleaseContext && FCryptGenRandom) {
    FInitialize = FIsAllFunctionInited = true;
    SendDebugMessage(std::string_view("TIntelProvider.Create OK from advapi32.dll"));
  } else {
    SendDebugMessage(
        std::string_view("TIntelProvider.Create - can not load all functions from advapi32.dll"));
  }
}

TIntelProvider::~TIntelProvider() {
  FInitialize = false;
  // The context is released before the library reference is dropped, since the release function
  // lives in that library.
  if (FCrypto && FCryptReleaseContext) FCryptReleaseContext(FCrypto, 0);
  FDLLHandle.Reset();
}

bool TIntelProvider::GetRandomFromIntelDRV(void* aBuffer, uint32_t aBufLen) {
  if (!FIsAllFunctionInited) return false;
  try {
    uintptr_t prov = 0;
    {
      // The lock covers only acquiring the context; the handle is copied out so CryptGenRandom
      // runs outside the lock.
      TEngineGuard<TEngineMutex> lock(FAcquireLock);
      if (!FCrypto) {
        SendDebugMessage(std::string_view("GetRandomFromIntelDRV - FCryptAcquireContext"));
        if (!FCryptAcquireContext(&FCrypto, nullptr, nullptr, kProvRsaFull, 0)) {
          // A failed acquire leaves FCrypto zero, so the next call tries to acquire again.
          FCrypto = 0;
          SendDebugMessage(u"GetRandomFromIntelDRV - FCryptAcquireContext: " + GetLastErrorText());
          return false;
        }
      }
      prov = FCrypto;
    }
    if (!FCryptGenRandom(prov, aBufLen, static_cast<uint8_t*>(aBuffer))) {
      SendDebugMessage(u"GetRandomFromIntelDRV - FCryptGenRandom: " + GetLastErrorText());
      return false;
    }
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

}  // namespace ccom
