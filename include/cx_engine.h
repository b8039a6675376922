/* The engine library interface: the 79 functions every engine library
 * exports by name, as function pointer types for a program that binds them
 * (the dispatcher). Usable from C and C++.
 *
 * The dispatcher hands each host call of cxhub2x.h to the entry of the same
 * name with the arguments unchanged, the engine object in place of the
 * host's handle (SetCryptoParamValue, SetRootPath and UpdateCertificateCash
 * do a little more there, as cxhub2x.h says). An entry therefore keeps the calling conventions that
 * cxhub2x.h states for the host (texts, the rooms the GetMax... entries
 * give, buffers with their size by reference, answers) and each call's
 * contract there. What differs for a library:
 *  - the engine handle is the opaque pointer GetCryptObj returned; every
 *    entry except GetCryptObj, CheckCompatibles and SetCryptDebugCallBackProc
 *    takes it first, DoneEngine only it;
 *  - GetCryptObj, DoneEngine and CheckCompatibles do the work of the
 *    dispatcher's InitCryptoEngine, DoneCryptoEngine and
 *    CheckEngineCompatibles: a new engine object for an engine type name
 *    (nil for a name the library does not serve), its release, and 1 or 0
 *    for whether the library accepts the signatures of an engine type;
 *  - the host callbacks (cx_callbacks.h) reach the library unchanged.
 *
 * Each pointer type is the export's name with a leading "T". The entries are
 * listed below in interface order; CX_ENGINE_ENTRIES(X) expands X(number,
 * name) for the 78 engine entries in that order (1 to 68 mandatory, 69 to 78
 * optional), SetCryptDebugCallBackProc being the 79th export. */
#ifndef CX_ENGINE_H
#define CX_ENGINE_H

#include "cx_callbacks.h"
#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 */ typedef void*(CX_STDCALL* TGetCryptObj)(const char16_t* EngineName);
/* 2 */ typedef void(CX_STDCALL* TDoneEngine)(void* Handle);
/* 3 */ typedef int32_t(CX_STDCALL* TGetMaxEncodeAddition)(void* Handle);
/* 4 */ typedef int32_t(CX_STDCALL* TGetMaxSignatureLength)(void* Handle);
/* 5 */ typedef int32_t(CX_STDCALL* TGetMaxUIDLength)(void* Handle);
/* 6 */ typedef int32_t(CX_STDCALL* TGetMaxCryptoParamNameLength)(void* Handle);
/* 7 */ typedef int32_t(CX_STDCALL* TGetMaxCryptoParamValueLength)(void* Handle);
/* 8 */ typedef int32_t(CX_STDCALL* TGetMaxErrorStringLength)(void* Handle);
/* 9 */ typedef int32_t(CX_STDCALL* TGetCryptoParamNumber)(void* Handle);
/* 10 */ typedef void(CX_STDCALL* TGetCryptoParamName)(void* Handle, int32_t i, char16_t* Name);
/* 11 */ typedef void(CX_STDCALL* TGetCryptoParamValue)(void* Handle, int32_t i, char16_t* Value);
/* 12 */ typedef int32_t(CX_STDCALL* TSetCryptoParamValue)(void* Handle, int32_t i,
                                                           const char16_t* Value);
/* 13 */ typedef int32_t(CX_STDCALL* TGetEncodeUIDBySignUID)(void* Handle, const char16_t* SignUID,
                                                             char16_t* EncodeUID);
/* 14 */ typedef void(CX_STDCALL* TGetCryptoErrorString)(void* Handle, int32_t ErrorCode,
                                                         char16_t* ErrorStr);
/* 15 */ typedef int32_t(CX_STDCALL* TEncodeData)(void* Handle, void* mData, int32_t* mSize,
                                                  const char16_t* UID);
/* 16 */ typedef int32_t(CX_STDCALL* TDecodeData)(void* Handle, void* mData, int32_t* mSize,
                                                  const char16_t* UID);
/* 17 */ typedef int32_t(CX_STDCALL* TSignData)(void* Handle, void* mData, int32_t mSize,
                                                void* mSignData, int32_t* mSignSize,
                                                const char16_t* UID);
/* 18 */ typedef int32_t(CX_STDCALL* TVerifyData)(void* Handle, void* mData, int32_t mSize,
                                                  void* mSignData, int32_t mSignSize,
                                                  char16_t* UID);
/* 19 */ typedef int32_t(CX_STDCALL* TGetCurrentUserUID)(void* Handle, char16_t* CurrentUID);
/* 20 */ typedef int32_t(CX_STDCALL* TGenerateNewSSK)(void* Handle);
/* 21 */ typedef int32_t(CX_STDCALL* TGenerateNewSEK)(void* Handle);
/* 22 */ typedef CxBool32(CX_STDCALL* TIsDifferentKeys)(void* Handle);
/* 23 */ typedef void(CX_STDCALL* TSetPasswordRequestFunc)(void* Handle, TPassRequestFunc Value);
/* 24 */ typedef int32_t(CX_STDCALL* TGetMaxPasswordLength)(void* Handle);
/* 25 */ typedef int32_t(CX_STDCALL* TIncludePublicKey)(void* Handle, const char16_t* aFileName);
/* 26 */ typedef int32_t(CX_STDCALL* TIncludePublicEncodeKey)(void* Handle,
                                                              const char16_t* aFileName);
/* 27 */ typedef int32_t(CX_STDCALL* TSignFile)(void* Handle, const char16_t* aFileName);
/* 28 */ typedef int32_t(CX_STDCALL* TVerifyFile)(void* Handle, const char16_t* aFileName,
                                                  char16_t* aUID);
/* 29 */ typedef int32_t(CX_STDCALL* TRemoveSignaturesFromFile)(void* Handle,
                                                                const char16_t* aFileName);
/* 30 */ typedef void(CX_STDCALL* TGetLastErrorMessage)(void* Handle, char16_t* ErrorStr);
/* 31 */ typedef void(CX_STDCALL* TSetRootPath)(void* Handle, const char16_t* RootPath);
/* 32 */ typedef int32_t(CX_STDCALL* TTransSignatureFromFileToTM)(void* Handle);
/* 33 */ typedef int32_t(CX_STDCALL* TTransPrivateKeyFromFileToTM)(void* Handle);
/* 34 */ typedef void(CX_STDCALL* TSetTMRequestFunc)(void* Handle, TTMRequestFunc Value);
/* 35 */ typedef void(CX_STDCALL* TClearCash)(void* Handle);
/* 36 */ typedef int32_t(CX_STDCALL* TRemoteGenerateStart)(void* Handle, char* aPublicKeyTransfer);
/* 37 */ typedef void(CX_STDCALL* TSetRemoteGeneratePath)(void* Handle, const char16_t* aPath);
/* 38 */ typedef int32_t(CX_STDCALL* TAddSign)(void* Handle, void* mData, int32_t* mSize,
                                               const char16_t* UID);
/* 39 */ typedef int32_t(CX_STDCALL* TRemoveSign)(void* Handle, void* mData, int32_t* mSize,
                                                  char16_t* UID);
/* 40 */ typedef int32_t(CX_STDCALL* TGetMaxSignAddition)(void* Handle);
/* 41 */ typedef int32_t(CX_STDCALL* TGetPublicKeyTransfer)(void* Handle, const char16_t* aUID,
                                                            char* aPublicKeyTransfer);
/* 42 */ typedef int32_t(CX_STDCALL* TRemoteGenerateFinish)(void* Handle,
                                                            char* aPublicKeyTransfer);
/* 43 */ typedef int32_t(CX_STDCALL* TSavePublicKeyFromTransfer)(void* Handle,
                                                                 const char16_t* aDestPath,
                                                                 char* aPublicKeyTransfer);
/* 44 */ typedef int32_t(CX_STDCALL* TGetMaxPublicKeyTransferSize)(void* Handle);
/* 45 */ typedef int32_t(CX_STDCALL* TIncludePublicKeyTransfer)(void* Handle,
                                                                char* aPublicKeyTransfer);
/* 46 */ typedef int32_t(CX_STDCALL* TExcludeSelfPublicKeyTransfer)(void* Handle,
                                                                    char* aPublicKeyTransfer);
/* 47 */ typedef int32_t(CX_STDCALL* TGetMaxFilePathLength)(void* Handle);
/* 48 */ typedef int32_t(CX_STDCALL* TGetRemoteGenType)(void* Handle);
/* 49 */ typedef int32_t(CX_STDCALL* TSaveSignedDataToFile)(void* Handle, void* DataPtr,
                                                            int32_t DataSize, void* SignPtr,
                                                            int32_t SignSize,
                                                            const char16_t* FileName);
/* 50 */ typedef int32_t(CX_STDCALL* TGetPublicKeyTransferByFile)(void* Handle,
                                                                  char* aPublicKeyTransfer,
                                                                  const char16_t* aFilenames);
/* 51 */ typedef int32_t(CX_STDCALL* TGetMaxReportSize)(void* Handle);
/* 52 */ typedef int32_t(CX_STDCALL* TGetReport)(void* Handle, const char16_t* UID,
                                                 char16_t* Report);
/* 53 */ typedef int32_t(CX_STDCALL* TGetMaxAdditionEx)(void* Handle, const char16_t* aUIDs);
/* 54 */ typedef int32_t(CX_STDCALL* TGetUIDByPublicKeyTransfer)(void* Handle,
                                                                 char* aPublicKeyTransfer,
                                                                 char16_t* UID);
/* 55 */ typedef int32_t(CX_STDCALL* TUpdateCertificateCash)(void* Handle, const char16_t* aUID);
/* 56 */ typedef int32_t(CX_STDCALL* TGetMaxPublicKeyPropertiesLength)(void* Handle);
/* 57 */ typedef int32_t(CX_STDCALL* TGetPublicKeyProperties)(void* Handle, const char16_t* UID,
                                                              char16_t* Report);
/* 58 */ typedef int32_t(CX_STDCALL* TRemoteGenerateStartEx)(void* Handle, const char16_t* aNewUID,
                                                             char* aPublicKeyTransfer,
                                                             int32_t* aStep);
/* 59 */ typedef int32_t(CX_STDCALL* TRemoteGenerateFinishEx)(void* Handle,
                                                              char* aPublicKeyTransfer,
                                                              int32_t* aStep);
/* 60 */ typedef int32_t(CX_STDCALL* TGetPublicKeyPropertiesByTransfer)(void* Handle,
                                                                        char* aPublicKeyTransfer,
                                                                        char16_t* Report);
/* 61 */ typedef int32_t(CX_STDCALL* TGetPublicKeyPropertiesByFile)(void* Handle,
                                                                    const char16_t* aFilename,
                                                                    char16_t* Report);
/* 62 */ typedef int32_t(CX_STDCALL* TIncludeCACertificateFromTransfer)(void* Handle,
                                                                        char* aPublicKeyTransfer);
/* 63 */ typedef int32_t(CX_STDCALL* TCreateDirStructure)(void* Handle, const char16_t* selfcert,
                                                          const char16_t* CaCertificates);
/* 64 */ typedef int32_t(CX_STDCALL* TRemoveCertificate)(void* Handle, const char16_t* UID);
/* 65 */ typedef int32_t(CX_STDCALL* TVerifySignWOCheckValidity)(void* Handle, void* mData,
                                                                 int32_t mSize, void* mSignData,
                                                                 int32_t mSignSize,
                                                                 char16_t* UID);
/* 66 */ typedef int32_t(CX_STDCALL* TCertAndRequestTransferMatch)(void* Handle,
                                                                   char* aCertificateTransfer,
                                                                   char* aRequestTransfer,
                                                                   CxBool32* aMatchResult);
/* 67 */ typedef int32_t(CX_STDCALL* TIncludeCRL)(void* Handle, const char16_t* aCRLFileName);
/* 68 */ typedef int32_t(CX_STDCALL* TConvertTransferToSignedRequest)(void* Handle,
                                                                      char* aRequestTransfer);
/* 69 */ typedef int32_t(CX_STDCALL* THashData)(void* Handle, void* aBuffer, uint32_t aBufSize,
                                                int32_t aOutType, void* aHashBuffer,
                                                int32_t* aHashSize);
/* 70 */ typedef int32_t(CX_STDCALL* TGetPureSign)(void* Handle, void* aSign, uint32_t aSignSize,
                                                   int32_t aOutType, void* aPureSign,
                                                   int32_t* aPureSignLen);
/* 71 */ typedef int32_t(CX_STDCALL* TShowCertificate)(void* Handle, const char16_t* aUID);
/* 72 */ typedef int32_t(CX_STDCALL* TGetUIDByCertIdent)(void* Handle, const char16_t* CertIdent,
                                                         char16_t* UID);
/* 73 */ typedef int32_t(CX_STDCALL* TInstallCertsInMyStore)(void* Handle,
                                                             const char16_t* aEKUoids);
/* 74 */ typedef int32_t(CX_STDCALL* TRegisterOIDInfo)(void* Handle, const char16_t* aOID,
                                                       const char16_t* aOIDName);
/* 75 */ typedef int32_t(CX_STDCALL* TGetParamInfo)(void* Handle, int32_t aParamNum,
                                                    int32_t* aParamType, void* aParamInfo,
                                                    int32_t* aInfoLength);
/* 76 */ typedef int32_t(CX_STDCALL* TImport)(void* Handle, int32_t aDataType, int32_t aFlags,
                                              void* aData, int32_t aDataSize);
/* 77 */ typedef int32_t(CX_STDCALL* TCheckCompatibles)(const char16_t* EngineName);
/* 78 */ typedef int32_t(CX_STDCALL* TExportObject)(void* Handle, int32_t aDataType,
                                                    void* aParamData, int32_t aParamDataSize,
                                                    int32_t aFlags, void* aData,
                                                    int32_t* aDataSize);
/* 79 */ typedef void(CX_STDCALL* TSetCryptDebugCallBackProc)(TCryptDebugCallBackProc callback);

#ifdef __cplusplus
}
#endif

/* Number of engine entries (without SetCryptDebugCallBackProc) and of the
 * mandatory ones among them. */
#define CX_ENGINE_ENTRY_COUNT 78
/* An entry whose number in CX_ENGINE_ENTRIES is at most this value is mandatory, and 69 to 78
   (HashData through ExportObject) are optional. CheckCompatibles is 77, so it is among the
   optional ones. The numbers follow interface order, so the mandatory entries form an unbroken
   prefix of the list. A new mandatory entry therefore goes before HashData and renumbers the rest.
   Both counts must then change together with the list. For example, one added mandatory entry
   makes these 79 and 69. */
#define CX_ENGINE_MANDATORY_ENTRY_COUNT 68

/* X receives the bare export name without the leading T, so X can build the pointer type with
   T##name and the export string with #name. For instance, #define X(n, name) T##name p##name;
   turns X(12, SetCryptoParamValue) into TSetCryptoParamValue pSetCryptoParamValue;. The
   invocations are separated only by whitespace, with no commas, so each expansion of X must be
   complete in itself, such as a declaration or an initializer ending in its own comma. The numbers
   run 1 to 78 without gaps, so n - 1 indexes an array of CX_ENGINE_ENTRY_COUNT slots.
   SetCryptDebugCallBackProc is not in this list and must be bound on its own. */
#define CX_ENGINE_ENTRIES(X)                                                              \
  X(1, GetCryptObj) X(2, DoneEngine) X(3, GetMaxEncodeAddition) X(4, GetMaxSignatureLength) \
  X(5, GetMaxUIDLength) X(6, GetMaxCryptoParamNameLength) X(7, GetMaxCryptoParamValueLength) \
  X(8, GetMaxErrorStringLength) X(9, GetCryptoParamNumber) X(10, GetCryptoParamName)        \
  X(11, GetCryptoParamValue) X(12, SetCryptoParamValue) X(13, GetEncodeUIDBySignUID)        \
  X(14, GetCryptoErrorString) X(15, EncodeData) X(16, DecodeData) X(17, SignData)           \
  X(18, VerifyData) X(19, GetCurrentUserUID) X(20, GenerateNewSSK) X(21, GenerateNewSEK)    \
  X(22, IsDifferentKeys) X(23, SetPasswordRequestFunc) X(24, GetMaxPasswordLength)          \
  X(25, IncludePublicKey) X(26, IncludePublicEncodeKey) X(27, SignFile) X(28, VerifyFile)   \
  X(29, RemoveSignaturesFromFile) X(30, GetLastErrorMessage) X(31, SetRootPath)             \
  X(32, TransSignatureFromFileToTM) X(33, TransPrivateKeyFromFileToTM)                      \
  X(34, SetTMRequestFunc) X(35, ClearCash) X(36, RemoteGenerateStart)                       \
  X(37, SetRemoteGeneratePath) X(38, AddSign) X(39, RemoveSign) X(40, GetMaxSignAddition)   \
  X(41, GetPublicKeyTransfer) X(42, RemoteGenerateFinish) X(43, SavePublicKeyFromTransfer)  \
  X(44, GetMaxPublicKeyTransferSize) X(45, IncludePublicKeyTransfer)                        \
  X(46, ExcludeSelfPublicKeyTransfer) X(47, GetMaxFilePathLength) X(48, GetRemoteGenType)   \
  X(49, SaveSignedDataToFile) X(50, GetPublicKeyTransferByFile) X(51, GetMaxReportSize)     \
  X(52, GetReport) X(53, GetMaxAdditionEx) X(54, GetUIDByPublicKeyTransfer)                 \
  X(55, UpdateCertificateCash) X(56, GetMaxPublicKeyPropertiesLength)                       \
  X(57, GetPublicKeyProperties) X(58, RemoteGenerateStartEx) X(59, RemoteGenerateFinishEx)  \
  X(60, GetPublicKeyPropertiesByTransfer) X(61, GetPublicKeyPropertiesByFile)               \
  X(62, IncludeCACertificateFromTransfer) X(63, CreateDirStructure)                         \
  X(64, RemoveCertificate) X(65, VerifySignWOCheckValidity)                                 \
  X(66, CertAndRequestTransferMatch) X(67, IncludeCRL)                                      \
  X(68, ConvertTransferToSignedRequest) X(69, HashData) X(70, GetPureSign)                  \
  X(71, ShowCertificate) X(72, GetUIDByCertIdent) X(73, InstallCertsInMyStore)              \
  X(74, RegisterOIDInfo) X(75, GetParamInfo) X(76, Import) X(77, CheckCompatibles)          \
  X(78, ExportObject)

#endif
