// Random bytes from the system's CryptoAPI provider ("advapi32.dll"): the
// seed of the OpenSSL engine's random generator.
#pragma once

#include <cstdint>

#include "Cryp_dll.h"
#include "platform/platform.h"

namespace ossl {

class TMSProvider : public TCrypto_DLL {
 public:
  TMSProvider();
  ~TMSProvider() override;

  // Fills the buffer with random bytes; False on any failure. The provider
  // context is acquired on first use (a failure is tried again next time).
  bool GetRandomFromMsDRV(void* aBuffer, uint32_t aBufLen);

 private:
  using TCryptAcquireContextW = int32_t(CX_STDCALL*)(uintptr_t*, const char16_t*,
                                                     const char16_t*, uint32_t, uint32_t);
  using TCryptReleaseContext = int32_t(CX_STDCALL*)(uintptr_t, uint32_t);
  using TCryptGenRandom = int32_t(CX_STDCALL*)(uintptr_t, uint32_t, uint8_t*);

  bool FInitialize = false;
  uintptr_t FCrypto = 0;
  plat::HMODULE FDLLHandle = nullptr;
  TCryptAcquireContextW FCryptAcquireContext = nullptr;
  TCryptReleaseContext FCryptReleaseContext = nullptr;
  TCryptGenRandom FCryptGenRandom = nullptr;
};

}  // namespace ossl
