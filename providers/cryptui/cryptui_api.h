/* The entry point of Cryptui.so, for the library and its callers. */
#pragma once

#include "capi_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shows the certificates of the store and returns the one chosen (the
   caller frees it with CertFreeCertificateContext), or NULL when none is
   chosen. */
CX_EXPORT PCCERT_CONTEXT CAPI_CALL CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, void* hwnd,
                                                                      const char16_t* pwszTitle,
                                                                      const char16_t* pwszDisplayString,
                                                                      DWORD dwDontUseColumn, DWORD dwFlags,
                                                                      void* pvReserved);

#ifdef __cplusplus
}
#endif
