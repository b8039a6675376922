/* cxhub2x: the crypto dispatcher's host interface.
 *
 * A host creates an engine by its engine type string with InitCryptoEngine,
 * passes the handle it receives first to every engine call and releases it
 * with DoneCryptoEngine. Results are integer codes, 0 for success; -1 is the
 * dispatcher's own answer for a nil handle, an engine type that cannot be
 * served or an entry the engine library lacks; every other code comes from
 * the engine unchanged (its text: GetCryptoErrorString).
 *
 * Texts are zero-terminated UTF-16 (char16_t), public-key transfers
 * zero-terminated 8-bit text. Buffers belong to the caller, who sizes them
 * through the GetMax... queries.
 *
 * Usable from C (C11) and C++. Link with -lcxhub2x or load cxhub2x.so at run
 * time and look the names up with dlsym. */
#ifndef CXHUB2X_H
#define CXHUB2X_H

#include "cx_callconv.h"

#ifdef CXHUB_BUILDING
#define CXHUB_API CX_EXPORT
#else
#define CXHUB_API CX_EXTERN_C
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine handle given out by InitCryptoEngine (opaque). */
typedef struct CxhubEngine CxhubEngine;

/* Receives one finished log line (zero-terminated UTF-16). */
typedef void(CX_STDCALL* CxDebugCallBackProc)(const char16_t* aText);
/* Asks the host for a password: zero-terminated UTF-16 into aBuff, room for
 * aBuffSize characters. Returns -1 (True) when a password was given. */
typedef CxBool32(CX_STDCALL* CxPassRequestFunc)(char16_t* aBuff, int32_t aBuffSize);
/* Start (0) and end (1) of a request to the key device. */
typedef int32_t(CX_STDCALL* CxTMRequestFunc)(int32_t aRequestOperation);

/* Longest engine type string in characters; GetCryptoEngineType and
 * GetCryptoEngineTypes write at most this many characters, terminator
 * included. */
#define CXHUB_MAX_ENGINE_TYPE_LENGTH 100

#ifdef __cplusplus
}
#endif

/* ---- Exports of the dispatcher itself ----------------------------------- */

/* Sets the debug callback of the dispatcher and of every engine library it
 * loaded (nil switches logging off). */
CXHUB_API void CX_STDCALL SetCryptDebugCallBackProc(CxDebugCallBackProc aCallBack);
/* Sets the process root once per process; EXE/, SYSTEM/ and USER/ below it
 * become the library search folders. A later, different root is ignored. */
CXHUB_API void CX_STDCALL SetDllRoot(const char16_t* aRoot);
/* 1 when signatures of one engine type are accepted by the other and back
 * (or the two texts are equal), else 0. */
CXHUB_API int32_t CX_STDCALL CheckEngineCompatibles(const char16_t* aEngineType1,
                                                    const char16_t* aEngineType2);
/* Not supported: always -1. */
CXHUB_API int32_t CX_STDCALL GenerateNewSEKMDM(void* aReserved);
/* 1 when the engine type can be served (its library loads and is complete),
 * else 0; -1 on an internal failure. */
CXHUB_API int32_t CX_STDCALL GetCryptoEngineStatus(const char16_t* aEngineType);
/* Always CXHUB_MAX_ENGINE_TYPE_LENGTH (100). */
CXHUB_API int32_t CX_STDCALL GetMaxCryptoEngineTypeLength(void);
/* The handle's engine type: at most 99 characters and a zero. */
CXHUB_API void CX_STDCALL GetCryptoEngineType(CxhubEngine* aHandle, char16_t* aEngineType);
/* Releases the handle and its engine object (nil: nothing). */
CXHUB_API void CX_STDCALL DoneCryptoEngine(CxhubEngine* aHandle);
/* A new engine of the given type, or nil when none can be created. */
CXHUB_API CxhubEngine* CX_STDCALL InitCryptoEngine(const char16_t* aEngineType);
/* The engine type name of number 1 to 27 (empty text for any other
 * number); the buffer holds GetMaxCryptoEngineTypeLength characters. */
CXHUB_API void CX_STDCALL GetCryptoEngineTypes(int32_t aNumber, char16_t* aEngineType);

/* ---- Engine calls, forwarded to the handle's engine ---------------------- */

CXHUB_API int32_t CX_STDCALL GetMaxEncodeAddition(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetMaxSignatureLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetMaxUIDLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetMaxCryptoParamNameLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetMaxCryptoParamValueLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetMaxErrorStringLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetCryptoParamNumber(CxhubEngine* aHandle);
CXHUB_API void CX_STDCALL GetCryptoParamName(CxhubEngine* aHandle, int32_t i, char16_t* Name);
CXHUB_API void CX_STDCALL GetCryptoParamValue(CxhubEngine* aHandle, int32_t i, char16_t* Value);
CXHUB_API int32_t CX_STDCALL SetCryptoParamValue(CxhubEngine* aHandle, int32_t i, const char16_t* Value);
CXHUB_API int32_t CX_STDCALL GetEncodeUIDBySignUID(CxhubEngine* aHandle, const char16_t* SignUID, char16_t* EncodeUID);
CXHUB_API void CX_STDCALL GetCryptoErrorString(CxhubEngine* aHandle, int32_t ErrorCode, char16_t* ErrorStr);
CXHUB_API int32_t CX_STDCALL EncodeData(CxhubEngine* aHandle, void* mData, int32_t* mSize, const char16_t* UID);
CXHUB_API int32_t CX_STDCALL DecodeData(CxhubEngine* aHandle, void* mData, int32_t* mSize, char16_t* UID);
CXHUB_API int32_t CX_STDCALL SignData(CxhubEngine* aHandle, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize, const char16_t* UID);
CXHUB_API int32_t CX_STDCALL VerifyData(CxhubEngine* aHandle, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
CXHUB_API int32_t CX_STDCALL GetCurrentUserUID(CxhubEngine* aHandle, char16_t* CurrentUID);
CXHUB_API int32_t CX_STDCALL GenerateNewSSK(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GenerateNewSEK(CxhubEngine* aHandle);
CXHUB_API CxBool32 CX_STDCALL IsDifferentKeys(CxhubEngine* aHandle);
CXHUB_API void CX_STDCALL SetPasswordRequestFunc(CxhubEngine* aHandle, CxPassRequestFunc Value);
CXHUB_API int32_t CX_STDCALL GetMaxPasswordLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL IncludePublicKey(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API int32_t CX_STDCALL IncludePublicEncodeKey(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API int32_t CX_STDCALL SignFile(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API int32_t CX_STDCALL VerifyFile(CxhubEngine* aHandle, const char16_t* aFileName, char16_t* aUID);
CXHUB_API int32_t CX_STDCALL RemoveSignaturesFromFile(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API void CX_STDCALL GetLastErrorMessage(CxhubEngine* aHandle, char16_t* ErrorStr);
CXHUB_API void CX_STDCALL SetRootPath(CxhubEngine* aHandle, const char16_t* RootPath);
CXHUB_API int32_t CX_STDCALL TransSignatureFromFileToTM(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL TransPrivateKeyFromFileToTM(CxhubEngine* aHandle);
CXHUB_API void CX_STDCALL SetTMRequestFunc(CxhubEngine* aHandle, CxTMRequestFunc Value);
CXHUB_API void CX_STDCALL ClearCash(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL RemoteGenerateStart(CxhubEngine* aHandle, char* aPublicKeyTransfer);
CXHUB_API void CX_STDCALL SetRemoteGeneratePath(CxhubEngine* aHandle, const char16_t* aPath);
CXHUB_API int32_t CX_STDCALL AddSign(CxhubEngine* aHandle, void* mData, int32_t* mSize, const char16_t* UID);
/* Verifies the attached signature of AddSign, leaves the content in mData and
 * its length in *mSize, and writes the signer's UID into UID: room for
 * GetMaxUIDLength + 1 characters. */
CXHUB_API int32_t CX_STDCALL RemoveSign(CxhubEngine* aHandle, void* mData, int32_t* mSize, char16_t* UID);
CXHUB_API int32_t CX_STDCALL GetMaxSignAddition(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetPublicKeyTransfer(CxhubEngine* aHandle, const char16_t* aUID, char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL RemoteGenerateFinish(CxhubEngine* aHandle, char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL SavePublicKeyFromTransfer(CxhubEngine* aHandle, const char16_t* aDestPath, const char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL GetMaxPublicKeyTransferSize(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL IncludePublicKeyTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL ExcludeSelfPublicKeyTransfer(CxhubEngine* aHandle, char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL GetMaxFilePathLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetRemoteGenType(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL SaveSignedDataToFile(CxhubEngine* aHandle, const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize, const char16_t* FileName);
CXHUB_API int32_t CX_STDCALL GetPublicKeyTransferByFile(CxhubEngine* aHandle, char* aPublicKeyTransfer, const char16_t* aFilenames);
CXHUB_API int32_t CX_STDCALL GetMaxReportSize(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetReport(CxhubEngine* aHandle, const char16_t* UID, char16_t* Report);
CXHUB_API int32_t CX_STDCALL GetMaxAdditionEx(CxhubEngine* aHandle, const char16_t* aUIDs);
CXHUB_API int32_t CX_STDCALL GetUIDByPublicKeyTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer, char16_t* UID);
CXHUB_API int32_t CX_STDCALL UpdateCertificateCash(CxhubEngine* aHandle, const char16_t* aUID);
CXHUB_API int32_t CX_STDCALL GetMaxPublicKeyPropertiesLength(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GetPublicKeyProperties(CxhubEngine* aHandle, const char16_t* UID, char16_t* Report);
CXHUB_API int32_t CX_STDCALL RemoteGenerateStartEx(CxhubEngine* aHandle, const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t* aStep);
CXHUB_API int32_t CX_STDCALL RemoteGenerateFinishEx(CxhubEngine* aHandle, char* aPublicKeyTransfer, int32_t* aStep);
CXHUB_API int32_t CX_STDCALL GetPublicKeyPropertiesByTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer, char16_t* Report);
CXHUB_API int32_t CX_STDCALL GetPublicKeyPropertiesByFile(CxhubEngine* aHandle, const char16_t* aFilename, char16_t* Report);
CXHUB_API int32_t CX_STDCALL IncludeCACertificateFromTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL CreateDirStructure(CxhubEngine* aHandle, const char16_t* selfcert, const char16_t* CaCertificates);
CXHUB_API int32_t CX_STDCALL RemoveCertificate(CxhubEngine* aHandle, const char16_t* UID);
CXHUB_API int32_t CX_STDCALL VerifySignWOCheckValidity(CxhubEngine* aHandle, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
CXHUB_API int32_t CX_STDCALL CertAndRequestTransferMatch(CxhubEngine* aHandle, const char* aCertificateTransfer, const char* aRequestTransfer, CxBool32* aMatchResult);
CXHUB_API int32_t CX_STDCALL IncludeCRL(CxhubEngine* aHandle, const char16_t* aCRLFileName);
CXHUB_API int32_t CX_STDCALL ConvertTransferToSignedRequest(CxhubEngine* aHandle, char* aRequestTransfer);
CXHUB_API int32_t CX_STDCALL HashData(CxhubEngine* aHandle, const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer, int32_t* aHashSize);
CXHUB_API int32_t CX_STDCALL GetPureSign(CxhubEngine* aHandle, const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign, int32_t* aPureSignLen);
CXHUB_API int32_t CX_STDCALL ShowCertificate(CxhubEngine* aHandle, const char16_t* aUID);
CXHUB_API int32_t CX_STDCALL GetUIDByCertIdent(CxhubEngine* aHandle, const char16_t* CertIdent, char16_t* UID);
CXHUB_API int32_t CX_STDCALL InstallCertsInMyStore(CxhubEngine* aHandle, const char16_t* aEKUoids);
CXHUB_API int32_t CX_STDCALL RegisterOIDInfo(CxhubEngine* aHandle, const char16_t* aOID, const char16_t* aOIDName);
CXHUB_API int32_t CX_STDCALL GetParamInfo(CxhubEngine* aHandle, int32_t aParamNum, int32_t* aParamType, void* aParamInfo, int32_t* aInfoLength);
CXHUB_API int32_t CX_STDCALL Import(CxhubEngine* aHandle, int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize);
CXHUB_API int32_t CX_STDCALL ExportObject(CxhubEngine* aHandle, int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t* aDataSize);

#endif /* CXHUB2X_H */
