// Random bytes from the system's CryptoAPI provider ("advapi32.dll"): the
// seed of the OpenSSL engine's random generator.
#pragma once

#include <cstdint>

#include "Cryp_dll.h"
#include "cx_callconv.h"
#include "platform/platform.h"

namespace ossl {

#define MSRND_ENTRIES(X)                                                                     \
  X(CryptAcquireContextW, int32_t CX_STDCALL,                                                \
    (uintptr_t * phProv, const char16_t* szContainer, const char16_t* szProvider,           \
     uint32_t dwProvType, uint32_t dwFlags),                                                 \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(CryptReleaseContext, int32_t CX_STDCALL, (uintptr_t hProv, uint32_t dwFlags), CX_REQUIRED, \
    CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(CryptGenRandom, int32_t CX_STDCALL, (uintptr_t hProv, uint32_t dwLen, uint8_t* pbBuffer), \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TMsRndEntries, MSRND_ENTRIES);

class TMSProvider : public TCrypto_DLL {
 public:
  TMSProvider();
  ~TMSProvider() override;

  // Fills the buffer with random bytes; False on any failure. The provider
  // context is acquired on first use (a failure is tried again next time).
  bool GetRandomFromMsDRV(void* aBuffer, uint32_t aBufLen);

 private:
  bool FInitialize = false;
  uintptr_t FCrypto = 0;
  TMsRndEntries FEntries;
};

}  // namespace ossl
