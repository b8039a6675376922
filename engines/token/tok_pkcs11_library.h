// The token engine's side of the vendor PKCS#11 libraries: TDllPKCS11, one
// loaded library bound from one list and shared by every token context of
// the process through a cache keyed by file name.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstdint>
#include <mutex>
#include <string>

#define GOSTP11_NO_PROTOTYPES
#include "RWSyncs.h"
#include "gostp11_api.h"

#include "Cryp_dll.h"

namespace token {

// Library file names by device.
inline constexpr char16_t kJaCartaLibrary[] = u"jcPKCS11y.dll";
inline constexpr char16_t kJaCarta2Library[] = u"jcPKCS11-2.dll";
inline constexpr char16_t kRutokenLibrary[] = u"rtPKCS11ECP.dll";
inline constexpr char16_t kDeviceJaCarta[] = u"eToken GOST / JaCarta GOST";
inline constexpr char16_t kDeviceJaCarta2[] = u"JaCarta-2 GOST";
inline constexpr char16_t kDeviceRutoken[] = u"RuToken ECP";

// The library file of a device name (compared without regard to case).
std::u16string DeviceLibraryName(const std::u16string& aDeviceName);

// Vendor numbers of the GOST key algorithms.
inline constexpr CK_MECHANISM_TYPE kMechGost2012_512KeyPairGen = CKM_GOSTR3410_512_KEY_PAIR_GEN;
inline constexpr CK_KEY_TYPE kKeyTypeGost2012_512 = CKK_GOSTR3410_512;
#ifndef CKA_GOSTR3411_PARAMS
#define CKA_GOSTR3411_PARAMS (0x251UL)
#endif
#ifndef CKK_GOSTR3410
#define CKK_GOSTR3410 (0x30UL)
#endif

// Vendor extension types, shared with our own GOST module (the Rutoken and
// the JaCarta names take the same arguments).
using TCreateCSRFunc = GOSTP11_CREATE_CSR;
using TFreeBufferFunc = GOSTP11_FREE_BUFFER;
using TPKCS7SignFunc = GOSTP11_PKCS7_SIGN;
using TPKCS7VerifyFunc = GOSTP11_PKCS7_VERIFY;
using TUseHardwareHashFunc = GOSTP11_USE_HARDWARE_HASH;

// The 25 standard functions, in the order they are bound.
#define TOKEN_PKCS11_ENTRIES(X)                                                              \
  X(C_Initialize, CK_RV, (CK_VOID_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                 \
  X(C_Finalize, CK_RV, (CK_VOID_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                   \
  X(C_GetInfo, CK_RV, (CK_INFO_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                    \
  X(C_GetSlotList, CK_RV, (CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR), CX_REQUIRED, CX_NO_ALSO, \
    CX_NO_SHIM)                                                                              \
  X(C_GetSlotInfo, CK_RV, (CK_SLOT_ID, CK_SLOT_INFO_PTR), CX_REQUIRED, CX_NO_ALSO,           \
    CX_NO_SHIM)                                                                              \
  X(C_GetTokenInfo, CK_RV, (CK_SLOT_ID, CK_TOKEN_INFO_PTR), CX_REQUIRED, CX_NO_ALSO,         \
    CX_NO_SHIM)                                                                              \
  X(C_OpenSession, CK_RV, (CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,                     \
                           CK_SESSION_HANDLE_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)      \
  X(C_CloseSession, CK_RV, (CK_SESSION_HANDLE), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)         \
  X(C_GetSessionInfo, CK_RV, (CK_SESSION_HANDLE, CK_SESSION_INFO_PTR), CX_REQUIRED,          \
    CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(C_Login, CK_RV, (CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG),            \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_Logout, CK_RV, (CK_SESSION_HANDLE), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)               \
  X(C_GenerateKeyPair, CK_RV, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,        \
                               CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,   \
                               CK_OBJECT_HANDLE_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)   \
  X(C_FindObjectsInit, CK_RV, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG), CX_REQUIRED,  \
    CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(C_FindObjects, CK_RV, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR), \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_FindObjectsFinal, CK_RV, (CK_SESSION_HANDLE), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)     \
  X(C_CreateObject, CK_RV, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,                   \
                            CK_OBJECT_HANDLE_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)      \
  X(C_DestroyObject, CK_RV, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE), CX_REQUIRED, CX_NO_ALSO,  \
    CX_NO_SHIM)                                                                              \
  X(C_GetAttributeValue, CK_RV, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,      \
                                 CK_ULONG), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)             \
  X(C_GetMechanismInfo, CK_RV, (CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR),       \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_DigestInit, CK_RV, (CK_SESSION_HANDLE, CK_MECHANISM_PTR), CX_REQUIRED, CX_NO_ALSO,     \
    CX_NO_SHIM)                                                                              \
  X(C_Digest, CK_RV, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),  \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_SignInit, CK_RV, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CX_REQUIRED, \
    CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(C_Sign, CK_RV, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),    \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_VerifyInit, CK_RV, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),            \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                     \
  X(C_Verify, CK_RV, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG),      \
    CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TPkcs11Entries, TOKEN_PKCS11_ENTRIES);

// The Rutoken library's extensions.
#define TOKEN_RUTOKEN_EXTENSIONS(X)                                                        \
  X(C_EX_CreateCSR, CK_RV, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,   \
                            CK_BYTE_PTR*, CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_CHAR_PTR*,    \
                            CK_ULONG, CK_CHAR_PTR*, CK_ULONG), CX_REQUIRED, CX_NO_ALSO,    \
    CX_NO_SHIM)                                                                            \
  X(C_EX_FreeBuffer, CK_RV, (CK_BYTE_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)            \
  X(C_EX_PKCS7Sign, CK_RV, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,     \
                            CK_BYTE_PTR*, CK_ULONG_PTR, CK_OBJECT_HANDLE,                  \
                            CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG), CX_REQUIRED,        \
    CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TRutokenExtensions, TOKEN_RUTOKEN_EXTENSIONS);

// The JaCarta libraries' extensions.
#define TOKEN_JACARTA_EXTENSIONS(X)                                                          \
  X(createCSR, CK_RV, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,          \
                       CK_BYTE_PTR*, CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, \
                       CK_CHAR_PTR*, CK_ULONG), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)         \
  X(freeBuffer, CK_RV, (CK_BYTE_PTR), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                   \
  X(pkcs7Sign, CK_RV, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,           \
                       CK_BYTE_PTR*, CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR,   \
                       CK_ULONG, CK_ULONG), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)             \
  X(pkcs7Verify, CK_RV, (CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG), CX_REQUIRED,         \
    CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(useHardwareHash, CK_RV, (CK_ULONG), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)
CX_DECLARE_BINDING(TJaCartaExtensions, TOKEN_JACARTA_EXTENSIONS);

// One loaded vendor library.
class TDllPKCS11 {
 public:
  TDllPKCS11() = default;
  ~TDllPKCS11();
  TDllPKCS11(const TDllPKCS11&) = delete;
  TDllPKCS11& operator=(const TDllPKCS11&) = delete;

  void LoadDLL(const std::u16string& aName);
  // 0, or the code of C_Initialize; 401 counts as initialised (by another
  // component of the process, which keeps the duty to finalise).
  int32_t Initialize();
  bool IsInitialized() const;
  // Stores aResult in aErrorCode, logs it, answers whether it is CKR_OK.
  bool CheckExec(const std::string& aProc, int32_t& aErrorCode, const std::string& aFuncName,
                 CK_RV aResult);
  bool IsRutoken() const;
  bool IsJaCarta2() const;
  // Path of the loaded module file (empty when not loaded).
  std::u16string ModulePath() const;

  std::u16string DllName;
  bool LibraryLoaded = false;
  bool AllFunctionInited = false;
  int32_t FLoadErrorCode = 0;
  bool FDoFinalize = false;

  TPkcs11Entries P;  // standard functions
  TCreateCSRFunc C_EX_CreateCSR = nullptr;
  TFreeBufferFunc C_EX_FreeBuffer = nullptr;
  TPKCS7SignFunc C_EX_PKCS7Sign = nullptr;
  TPKCS7VerifyFunc C_pkcs7Verify = nullptr;
  TUseHardwareHashFunc C_useHardwareHash = nullptr;

 private:
  TLibraryRef FLibrary;
  bool FInitialized = false;
  mutable TEngineMutex FInitCritSect;
};

// The cached library object of a device's library, created and loaded on
// first use (a failed load is not retried); aLoadErrorCode receives its
// load error code.
TDllPKCS11* LoadDLLForDevice(const std::u16string& aDeviceName, int32_t& aLoadErrorCode);
// Frees every cached library object (finalised when due, then unloaded).
void UnloadDLL();

}  // namespace token
