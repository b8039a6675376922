// The engine library interface as the host sees it through the dispatcher:
// every entry that an engine library exports (besides
// SetCryptDebugCallBackProc), in interface order, with its result type and
// its arguments after the engine object, typed as in cxhub2x.h. The entry
// point types the dispatcher binds are those of cx_engine.h.
//
// X(No, Name, Result, Kind, (parameters), (arguments))
//   Kind: MAND  mandatory entry taking the engine object first
//         MANDX mandatory, forwarded by hand (the dispatcher does more)
//         OPT   optional entry taking the engine object first
//         OWN   GetCryptObj (mandatory, no engine object)
//         OPTOWN CheckCompatibles (optional, no engine object)
//         DONE  DoneEngine (engine object only)
// The dispatcher binds these by name, serves the emulation engines through
// them and forwards its host exports to them.
#pragma once

#include <cstdint>

#include "cx_engine.h"
#include "cxhub2x.h"

#define CX_UNPAREN(...) __VA_ARGS__
#define CX_WITH_ENGINE(...) void* aEngine __VA_OPT__(, ) __VA_ARGS__
#define CX_ARGS_WITH_ENGINE(...) aEngine __VA_OPT__(, ) __VA_ARGS__

#define CXHUB_ENGINE_ENTRIES(X)                                                                     \
  X(1, GetCryptObj, void*, OWN, (const char16_t* EngineName), (EngineName))                      \
  X(2, DoneEngine, void, DONE, (), ())                                                           \
  X(3, GetMaxEncodeAddition, int32_t, MAND, (), ())                                              \
  X(4, GetMaxSignatureLength, int32_t, MAND, (), ())                                             \
  X(5, GetMaxUIDLength, int32_t, MAND, (), ())                                                   \
  X(6, GetMaxCryptoParamNameLength, int32_t, MAND, (), ())                                       \
  X(7, GetMaxCryptoParamValueLength, int32_t, MAND, (), ())                                      \
  X(8, GetMaxErrorStringLength, int32_t, MAND, (), ())                                           \
  X(9, GetCryptoParamNumber, int32_t, MAND, (), ())                                              \
  X(10, GetCryptoParamName, void, MAND, (int32_t i, char16_t* Name), (i, Name))                  \
  X(11, GetCryptoParamValue, void, MAND, (int32_t i, char16_t* Value), (i, Value))               \
  X(12, SetCryptoParamValue, int32_t, MANDX, (int32_t i, const char16_t* Value), (i, Value))      \
  X(13, GetEncodeUIDBySignUID, int32_t, MAND, (const char16_t* SignUID, char16_t* EncodeUID),    \
    (SignUID, EncodeUID))                                                                        \
  X(14, GetCryptoErrorString, void, MAND, (int32_t ErrorCode, char16_t* ErrorStr),               \
    (ErrorCode, ErrorStr))                                                                       \
  X(15, EncodeData, int32_t, MAND, (void* mData, int32_t* mSize, const char16_t* UID),           \
    (mData, mSize, UID))                                                                         \
  X(16, DecodeData, int32_t, MAND, (void* mData, int32_t* mSize, char16_t* UID),                 \
    (mData, mSize, UID))                                                                         \
  X(17, SignData, int32_t, MAND,                                                                 \
    (const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize, const char16_t* UID), \
    (mData, mSize, mSignData, mSignSize, UID))                                                   \
  X(18, VerifyData, int32_t, MAND,                                                               \
    (const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID), \
    (mData, mSize, mSignData, mSignSize, UID))                                                   \
  X(19, GetCurrentUserUID, int32_t, MAND, (char16_t* CurrentUID), (CurrentUID))                  \
  X(20, GenerateNewSSK, int32_t, MAND, (), ())                                                   \
  X(21, GenerateNewSEK, int32_t, MAND, (), ())                                                   \
  X(22, IsDifferentKeys, CxBool32, MAND, (), ())                                                 \
  X(23, SetPasswordRequestFunc, void, MAND, (TPassRequestFunc Value), (Value))             \
  X(24, GetMaxPasswordLength, int32_t, MAND, (), ())                                             \
  X(25, IncludePublicKey, int32_t, MAND, (const char16_t* aFileName), (aFileName))               \
  X(26, IncludePublicEncodeKey, int32_t, MAND, (const char16_t* aFileName), (aFileName))         \
  X(27, SignFile, int32_t, MAND, (const char16_t* aFileName), (aFileName))                       \
  X(28, VerifyFile, int32_t, MAND, (const char16_t* aFileName, char16_t* aUID),                  \
    (aFileName, aUID))                                                                           \
  X(29, RemoveSignaturesFromFile, int32_t, MAND, (const char16_t* aFileName), (aFileName))       \
  X(30, GetLastErrorMessage, void, MAND, (char16_t* ErrorStr), (ErrorStr))                       \
  X(31, SetRootPath, void, MANDX, (const char16_t* RootPath), (RootPath))                         \
  X(32, TransSignatureFromFileToTM, int32_t, MAND, (), ())                                       \
  X(33, TransPrivateKeyFromFileToTM, int32_t, MAND, (), ())                                      \
  X(34, SetTMRequestFunc, void, MAND, (TTMRequestFunc Value), (Value))                     \
  X(35, ClearCash, void, MAND, (), ())                                                           \
  X(36, RemoteGenerateStart, int32_t, MAND, (char* aPublicKeyTransfer), (aPublicKeyTransfer))    \
  X(37, SetRemoteGeneratePath, void, MAND, (const char16_t* aPath), (aPath))                     \
  X(38, AddSign, int32_t, MAND, (void* mData, int32_t* mSize, const char16_t* UID),              \
    (mData, mSize, UID))                                                                         \
  /* UID receives the signer: room for GetMaxUIDLength + 1 characters */                         \
  X(39, RemoveSign, int32_t, MAND, (void* mData, int32_t* mSize, char16_t* UID),                 \
    (mData, mSize, UID))                                                                         \
  X(40, GetMaxSignAddition, int32_t, MAND, (), ())                                               \
  X(41, GetPublicKeyTransfer, int32_t, MAND, (const char16_t* aUID, char* aPublicKeyTransfer),   \
    (aUID, aPublicKeyTransfer))                                                                  \
  X(42, RemoteGenerateFinish, int32_t, MAND, (char* aPublicKeyTransfer), (aPublicKeyTransfer))   \
  X(43, SavePublicKeyFromTransfer, int32_t, MAND,                                                \
    (const char16_t* aDestPath, const char* aPublicKeyTransfer), (aDestPath, aPublicKeyTransfer)) \
  X(44, GetMaxPublicKeyTransferSize, int32_t, MAND, (), ())                                      \
  X(45, IncludePublicKeyTransfer, int32_t, MAND, (const char* aPublicKeyTransfer),               \
    (aPublicKeyTransfer))                                                                        \
  X(46, ExcludeSelfPublicKeyTransfer, int32_t, MAND, (char* aPublicKeyTransfer),                 \
    (aPublicKeyTransfer))                                                                        \
  X(47, GetMaxFilePathLength, int32_t, MAND, (), ())                                             \
  X(48, GetRemoteGenType, int32_t, MAND, (), ())                                                 \
  X(49, SaveSignedDataToFile, int32_t, MAND,                                                     \
    (const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize,               \
     const char16_t* FileName),                                                                  \
    (DataPtr, DataSize, SignPtr, SignSize, FileName))                                            \
  X(50, GetPublicKeyTransferByFile, int32_t, MAND,                                               \
    (char* aPublicKeyTransfer, const char16_t* aFilenames), (aPublicKeyTransfer, aFilenames))    \
  X(51, GetMaxReportSize, int32_t, MAND, (), ())                                                 \
  X(52, GetReport, int32_t, MAND, (const char16_t* UID, char16_t* Report), (UID, Report))        \
  X(53, GetMaxAdditionEx, int32_t, MAND, (const char16_t* aUIDs), (aUIDs))                       \
  X(54, GetUIDByPublicKeyTransfer, int32_t, MAND,                                                \
    (const char* aPublicKeyTransfer, char16_t* UID), (aPublicKeyTransfer, UID))                  \
  X(55, UpdateCertificateCash, int32_t, MANDX, (const char16_t* aUID), (aUID))                    \
  X(56, GetMaxPublicKeyPropertiesLength, int32_t, MAND, (), ())                                  \
  X(57, GetPublicKeyProperties, int32_t, MAND, (const char16_t* UID, char16_t* Report),          \
    (UID, Report))                                                                               \
  X(58, RemoteGenerateStartEx, int32_t, MAND,                                                    \
    (const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t* aStep),                         \
    (aNewUID, aPublicKeyTransfer, aStep))                                                        \
  X(59, RemoteGenerateFinishEx, int32_t, MAND, (char* aPublicKeyTransfer, int32_t* aStep),       \
    (aPublicKeyTransfer, aStep))                                                                 \
  X(60, GetPublicKeyPropertiesByTransfer, int32_t, MAND,                                         \
    (const char* aPublicKeyTransfer, char16_t* Report), (aPublicKeyTransfer, Report))            \
  X(61, GetPublicKeyPropertiesByFile, int32_t, MAND,                                             \
    (const char16_t* aFilename, char16_t* Report), (aFilename, Report))                          \
  X(62, IncludeCACertificateFromTransfer, int32_t, MAND, (const char* aPublicKeyTransfer),       \
    (aPublicKeyTransfer))                                                                        \
  X(63, CreateDirStructure, int32_t, MAND,                                                       \
    (const char16_t* selfcert, const char16_t* CaCertificates), (selfcert, CaCertificates))      \
  X(64, RemoveCertificate, int32_t, MAND, (const char16_t* UID), (UID))                          \
  X(65, VerifySignWOCheckValidity, int32_t, MAND,                                                \
    (const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID), \
    (mData, mSize, mSignData, mSignSize, UID))                                                   \
  X(66, CertAndRequestTransferMatch, int32_t, MAND,                                              \
    (const char* aCertificateTransfer, const char* aRequestTransfer, CxBool32* aMatchResult),    \
    (aCertificateTransfer, aRequestTransfer, aMatchResult))                                      \
  X(67, IncludeCRL, int32_t, MAND, (const char16_t* aCRLFileName), (aCRLFileName))               \
  X(68, ConvertTransferToSignedRequest, int32_t, MAND, (char* aRequestTransfer),                 \
    (aRequestTransfer))                                                                          \
  X(69, HashData, int32_t, OPT,                                                                  \
    (const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,                \
     int32_t* aHashSize),                                                                        \
    (aBuffer, aBufSize, aOutType, aHashBuffer, aHashSize))                                       \
  X(70, GetPureSign, int32_t, OPT,                                                               \
    (const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,                   \
     int32_t* aPureSignLen),                                                                     \
    (aSign, aSignSize, aOutType, aPureSign, aPureSignLen))                                       \
  X(71, ShowCertificate, int32_t, OPT, (const char16_t* aUID), (aUID))                           \
  X(72, GetUIDByCertIdent, int32_t, OPT, (const char16_t* CertIdent, char16_t* UID),             \
    (CertIdent, UID))                                                                            \
  X(73, InstallCertsInMyStore, int32_t, OPT, (const char16_t* aEKUoids), (aEKUoids))             \
  X(74, RegisterOIDInfo, int32_t, OPT, (const char16_t* aOID, const char16_t* aOIDName),         \
    (aOID, aOIDName))                                                                            \
  X(75, GetParamInfo, int32_t, OPT,                                                              \
    (int32_t aParamNum, int32_t* aParamType, void* aParamInfo, int32_t* aInfoLength),            \
    (aParamNum, aParamType, aParamInfo, aInfoLength))                                            \
  X(76, Import, int32_t, OPT, (int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize), \
    (aDataType, aFlags, aData, aDataSize))                                                       \
  X(77, CheckCompatibles, int32_t, OPTOWN, (const char16_t* EngineName), (EngineName))              \
  X(78, ExportObject, int32_t, OPT,                                                              \
    (int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,   \
     int32_t* aDataSize),                                                                        \
    (aDataType, aParamData, aParamDataSize, aFlags, aData, aDataSize))

