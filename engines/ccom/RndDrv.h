// Random bytes from the operating system's CryptoAPI provider
// (advapi32.dll), used to time the seeding steps of the Crypto-COM library.
#pragma once

#include <cstdint>
#include <mutex>

#include "RWSyncs.h"
#include "Cryp_dll.h"
#include "cx_callconv.h"
#include "platform/platform.h"

namespace ccom {

class TIntelProvider : public TCrypto_DLL {
 public:
  TIntelProvider();
  ~TIntelProvider() override;

  // False when the provider is not complete or a call fails.
  bool GetRandomFromIntelDRV(void* aBuffer, uint32_t aBufLen);

 private:
  using TAcquire = CxBool32(CX_STDCALL*)(uintptr_t*, const char16_t*, const char16_t*, uint32_t,
                                         uint32_t);
  using TRelease = CxBool32(CX_STDCALL*)(uintptr_t, uint32_t);
  using TGenRandom = CxBool32(CX_STDCALL*)(uintptr_t, uint32_t, uint8_t*);

  bool FInitialize = false;
  uintptr_t FCrypto = 0;
  TLibraryRef FDLLHandle;  // a reference of its own to advapi32.dll
  TAcquire FCryptAcquireContext = nullptr;
  TRelease FCryptReleaseContext = nullptr;
  TGenRandom FCryptGenRandom = nullptr;
  TEngineMutex FAcquireLock;
};

}  // namespace ccom
