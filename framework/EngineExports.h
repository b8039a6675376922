// The export layer of the engine libraries, written once. Every engine
// library exposes the same 79 functions (include/cx_engine.h); each turns a
// call into one operation of the engine object and keeps every exception
// inside the library. Per library only a few constants differ: the code an
// operation answers when an exception escapes, which entries the library
// guards, the engine types whose signatures it accepts, and how GetCryptObj
// creates its engine objects.
//
// An engine library defines its exports in one source file:
//
//   #include "EngineExports.h"
//   static TCryptoEngine* CreateEngine(const char16_t* aEngineName) {
//     return new TMyEngine;   // nullptr for a name the library does not serve
//   }
//   CX_DEFINE_ENGINE_EXPORTS(cx::kSsl2xLibrary, CreateEngine)
//
// and is built with cx_add_shared_library(... EXPORTS_FILE
// ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt).
//
// No C++ exception leaves an export (the forced unwind of a thread ended
// from inside a call passes, as it must). An export that the library guards
// answers as its constants say; an entry the library leaves unguarded
// answers what the host sees through the dispatcher for an exception: -1
// for an operation or a size query, nil for the engine object, nothing for
// a procedure. A nil engine handle or a nil pointer where an argument is
// passed by reference counts as such an exception.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "Co_types.h"
#include "cryptobj.h"
#include "cx_callconv.h"
#include "cx_engine.h"

namespace cx {

// The 79 exports in interface order (the 78 engine entries, then
// SetCryptDebugCallBackProc).
enum class TEngineEntry : int32_t {
// Each X-macro entry (n, name) becomes name = n, so an entry's value is its interface number from
// 1; kEntryNames and EngineEntryName index by this number.
#define CX_ENGINE_ENTRY_ENUM(n, name) name = n,
  CX_ENGINE_ENTRIES(CX_ENGINE_ENTRY_ENUM)
#undef CX_ENGINE_ENTRY_ENUM
  SetCryptDebugCallBackProc = 79,
};
// Sizes kEntryNames (with one extra slot for index 0) and bounds EngineEntryName; it has to equal
// the value of SetCryptDebugCallBackProc.
constexpr int32_t kEngineExportCount = 79;

// Name of an export; empty for a number outside 1..79.
std::string_view EngineEntryName(TEngineEntry aEntry);

// Selects which answer ExceptionAnswer gives. EngineEntryKind maps each entry to one kind, naming
// every entry except the operations.
enum class TEntryKind {
  Operation,  // answers a result code
  SizeQuery,  // answers a size or limit (IsDifferentKeys counts here)
  Procedure,  // answers nothing
  Object,     // answers the engine object (GetCryptObj)
  Compatibility,  // CheckCompatibles: 1 or 0
};
// Answers Operation for every entry it does not list, values outside 1..79 included.
TEntryKind EngineEntryKind(TEngineEntry aEntry);

// In both modes every export catches exceptions; the mode changes only the answer of an operation:
// the library's code for the entries it covers, -1 for the rest.
enum class TExportGuard {
  AllEntries,             // every export catches what the engine raises
  ParamInfoImportExport,  // only GetParamInfo, Import and ExportObject do
};

// One immutable set of per-library choices, passed by reference as the first argument of every
// TEngineExportsCore function; the constexpr instances below fill it positionally in field order.
struct TEngineLibraryConstants {
  const char* LibraryName;
  // Read by ExceptionAnswer only for operations the guard covers; e.g. 3 for kCapi2xLibrary and -2
  // for several others.
  int32_t ExceptionCode;  // answer of a guarded operation on an exception
  TExportGuard Guard;
  // InstallCertsInMyStore answers -1 like a size query on an exception.
  bool InstallCertsAnswersAsSize;
  // CheckCompatibles compares the name it is given against each string exactly; an empty span, as
  // in kCcom2xLibrary, makes it answer 0 for every name.
  std::span<const char16_t* const> CompatibleTypes;  // CheckCompatibles list
  // SetRootPath also fixes the process-wide root of the library's framework
  // (the token engine's library sets only the engine's root).
  bool SetsGlobalRoot = true;
};

namespace detail {
// Seven accepted engine type names, the longest list; used only by kCapi2xLibrary.
inline constexpr const char16_t* kCapiCompatible[] = {
    u"Validata Crypto Engine", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1", u"M-Pro v2.x",
    u"LirSSL", u"OpenSSL", u"ZAZ Token GOST"};
// Four names, used by kMpro2xLibrary.
inline constexpr const char16_t* kMproCompatible[] = {u"Ms Crypto API 2.0", u"M-Pro v2.x",
                                                      u"LirSSL", u"ZAZ Token GOST"};
// Two names, used by kToken2xLibrary.
inline constexpr const char16_t* kTokenCompatible[] = {u"Ms Crypto API 2.0", u"M-Pro v2.x"};
// Two names shared by kSsl2xLibrary, kEpw2xLibrary, kPw2xLibrary and kSms2xLibrary.
inline constexpr const char16_t* kCapiAndOpenSSL[] = {u"Ms Crypto API 2.0", u"OpenSSL"};
}  // namespace detail

// Fields in order: name, exception code, guard, InstallCertsAnswersAsSize, compatible list;
// SetsGlobalRoot keeps its default true. Operations answer 3 on an exception, except
// InstallCertsInMyStore, which answers -1.
inline constexpr TEngineLibraryConstants kCapi2xLibrary{
    "cx_capi2x", 3, TExportGuard::AllEntries, true, detail::kCapiCompatible};
// Operations answer -102 on an exception.
inline constexpr TEngineLibraryConstants kMpro2xLibrary{
    "cx_mpro2x", -102, TExportGuard::AllEntries, false, detail::kMproCompatible};
// Operations answer -14 on an exception.
inline constexpr TEngineLibraryConstants kSsl2xLibrary{
    "cx_ssl2x", -14, TExportGuard::AllEntries, false, detail::kCapiAndOpenSSL};
// kEpw2xLibrary, kPw2xLibrary and kSms2xLibrary differ only in their name: code -2, all entries
// guarded, the two-name list.
inline constexpr TEngineLibraryConstants kEpw2xLibrary{
    "cx_epw2x", -2, TExportGuard::AllEntries, false, detail::kCapiAndOpenSSL};
inline constexpr TEngineLibraryConstants kPw2xLibrary{
    "cx_pw2x", -2, TExportGuard::AllEntries, false, detail::kCapiAndOpenSSL};
inline constexpr TEngineLibraryConstants kSms2xLibrary{
    "cx_sms2x", -2, TExportGuard::AllEntries, false, detail::kCapiAndOpenSSL};
// The only library that sets SetsGlobalRoot false, so its SetRootPath touches just the engine.
// Under ParamInfoImportExport, only GetParamInfo, Import and ExportObject answer -2 on an
// exception; every other operation answers -1.
inline constexpr TEngineLibraryConstants kToken2xLibrary{
    "cx_token2x", -2, TExportGuard::ParamInfoImportExport, false, detail::kTokenCompatible, false};
// The empty braces give an empty span, so CheckCompatibles always answers 0; SetsGlobalRoot keeps
// its default true, and its guard rule matches kToken2xLibrary.
inline constexpr TEngineLibraryConstants kCcom2xLibrary{
    "cx_ccom2x", -2, TExportGuard::ParamInfoImportExport, false, {}};

// Every engine library of the system, for tables.
inline constexpr const TEngineLibraryConstants* kEngineLibraries[] = {
    &kCapi2xLibrary, &kMpro2xLibrary, &kSsl2xLibrary, &kEpw2xLibrary,
    &kPw2xLibrary,   &kSms2xLibrary,  &kToken2xLibrary, &kCcom2xLibrary};

// What an export of the library answers when an exception escapes the
// engine (or the handle is nil): the library's exception code, -1, or 0 for
// CheckCompatibles. Meaningless for procedures and GetCryptObj.
int32_t ExceptionAnswer(const TEngineLibraryConstants& L, TEngineEntry aEntry);

using TCreateEngineFunc = TCryptoEngine* (*)(const char16_t* aEngineName);

// The layer itself. Each function is what the export of the same name does;
// none of them lets an exception out. Only CheckCompatibles, which calls
// nothing, is noexcept: a thread ended from inside a call (a host callback
// ending it) unwinds through the others (CatchAll.h).
struct TEngineExportsCore {
  using L = const TEngineLibraryConstants&;

  // Returns what the creation function returns, or nil when that function is nil or raises; the
  // library constants are not consulted.
  static void* GetCryptObj(L, TCreateEngineFunc aCreate, const char16_t* EngineName);
  // Deletes the engine, and a nil handle does nothing; afterwards the handle is invalid for every
  // other export.
  static void DoneEngine(L, void* Handle);
  // Never reaches an engine and needs no handle; a nil name answers 0.
  static int32_t CheckCompatibles(L, const char16_t* EngineName) noexcept;
  // Applies process-wide and takes no engine handle.
  static void SetCryptDebugCallBackProc(L, TCryptDebugCallBackProc callback);

  // Each size query answers the engine's value, or -1 in every library when the engine raises or
  // the handle is nil.
  static int32_t GetMaxEncodeAddition(L, void* Handle);
  static int32_t GetMaxSignatureLength(L, void* Handle);
  static int32_t GetMaxUIDLength(L, void* Handle);
  static int32_t GetMaxCryptoParamNameLength(L, void* Handle);
  static int32_t GetMaxCryptoParamValueLength(L, void* Handle);
  static int32_t GetMaxErrorStringLength(L, void* Handle);
  // Counts as a size query, so it too answers -1 on an exception.
  static int32_t GetCryptoParamNumber(L, void* Handle);
  // A procedure: a failure, including a nil handle, returns without any sign to the caller.
  static void GetCryptoParamName(L, void* Handle, int32_t i, char16_t* Name);
  static void GetCryptoParamValue(L, void* Handle, int32_t i, char16_t* Value);
  // An operation: on an exception it answers the library's code, or -1 in the two libraries whose
  // guard covers only three entries.
  static int32_t SetCryptoParamValue(L, void* Handle, int32_t i, const char16_t* Value);
  static int32_t GetEncodeUIDBySignUID(L, void* Handle, const char16_t* SignUID,
                                       char16_t* EncodeUID);
  static void GetCryptoErrorString(L, void* Handle, int32_t ErrorCode, char16_t* ErrorStr);
  // mSize must be non-nil; a nil pointer is treated as an exception of the call and answers as for
  // an operation.
  static int32_t EncodeData(L, void* Handle, void* mData, int32_t* mSize,
                            const char16_t* UID);
  static int32_t DecodeData(L, void* Handle, void* mData, int32_t* mSize,
                            const char16_t* UID);
  static int32_t SignData(L, void* Handle, void* mData, int32_t mSize, void* mSignData,
                          int32_t* mSignSize, const char16_t* UID);
  static int32_t VerifyData(L, void* Handle, void* mData, int32_t mSize, void* mSignData,
                            int32_t mSignSize, char16_t* UID);
  // Forwards to the engine's GetCurrentUID.
  static int32_t GetCurrentUserUID(L, void* Handle, char16_t* CurrentUID);
  static int32_t GenerateNewSSK(L, void* Handle);
  static int32_t GenerateNewSEK(L, void* Handle);
  // A CxBool32 answer: -1 for true, 0 for false, and -1 on an exception, since this entry counts
  // as a size query.
  static CxBool32 IsDifferentKeys(L, void* Handle);
  static void SetPasswordRequestFunc(L, void* Handle, TPassRequestFunc Value);
  static int32_t GetMaxPasswordLength(L, void* Handle);
  static int32_t IncludePublicKey(L, void* Handle, const char16_t* aFileName);
  static int32_t IncludePublicEncodeKey(L, void* Handle, const char16_t* aFileName);
  static int32_t SignFile(L, void* Handle, const char16_t* aFileName);
  static int32_t VerifyFile(L, void* Handle, const char16_t* aFileName, char16_t* aUID);
  static int32_t RemoveSignaturesFromFile(L, void* Handle, const char16_t* aFileName);
  static void GetLastErrorMessage(L, void* Handle, char16_t* ErrorStr);
  // When SetsGlobalRoot is true, the process-wide root is set first. A root that differs from one
  // already set raises there, and the engine's root stays unchanged.
  static void SetRootPath(L, void* Handle, const char16_t* RootPath);
  static int32_t TransSignatureFromFileToTM(L, void* Handle);
  static int32_t TransPrivateKeyFromFileToTM(L, void* Handle);
  static void SetTMRequestFunc(L, void* Handle, TTMRequestFunc Value);
  // Empties the engine's caches through its ResetAllKeys; UpdateCertificateCash falls back to it.
  static void ClearCash(L, void* Handle);
  static int32_t RemoteGenerateStart(L, void* Handle, char* aPublicKeyTransfer);
  static void SetRemoteGeneratePath(L, void* Handle, const char16_t* aPath);
  // mSize must be non-nil.
  static int32_t AddSign(L, void* Handle, void* mData, int32_t* mSize, const char16_t* UID);
  static int32_t RemoveSign(L, void* Handle, void* mData, int32_t* mSize,
                            char16_t* UID);
  static int32_t GetMaxSignAddition(L, void* Handle);
  static int32_t GetPublicKeyTransfer(L, void* Handle, const char16_t* aUID,
                                      char* aPublicKeyTransfer);
  static int32_t RemoteGenerateFinish(L, void* Handle, char* aPublicKeyTransfer);
  static int32_t SavePublicKeyFromTransfer(L, void* Handle, const char16_t* aDestPath,
                                           char* aPublicKeyTransfer);
  static int32_t GetMaxPublicKeyTransferSize(L, void* Handle);
  static int32_t IncludePublicKeyTransfer(L, void* Handle, char* aPublicKeyTransfer);
  static int32_t ExcludeSelfPublicKeyTransfer(L, void* Handle, char* aPublicKeyTransfer);
  static int32_t GetMaxFilePathLength(L, void* Handle);
  static int32_t GetRemoteGenType(L, void* Handle);
  static int32_t SaveSignedDataToFile(L, void* Handle, void* DataPtr, int32_t DataSize,
                                      void* SignPtr, int32_t SignSize,
                                      const char16_t* FileName);
  static int32_t GetPublicKeyTransferByFile(L, void* Handle, char* aPublicKeyTransfer,
                                            const char16_t* aFilenames);
  static int32_t GetMaxReportSize(L, void* Handle);
  // Report is a host buffer the engine writes into; nothing in this layer checks its size.
  static int32_t GetReport(L, void* Handle, const char16_t* UID, char16_t* Report);
  static int32_t GetMaxAdditionEx(L, void* Handle, const char16_t* aUIDs);
  static int32_t GetUIDByPublicKeyTransfer(L, void* Handle, char* aPublicKeyTransfer,
                                           char16_t* UID);
  // When the engine answers -1, clears all caches through ClearCash and answers 0; any other
  // engine answer passes through.
  static int32_t UpdateCertificateCash(L, void* Handle, const char16_t* aUID);
  // Answers the engine's GetMaxReportSize, the same value as the GetMaxReportSize export.
  static int32_t GetMaxPublicKeyPropertiesLength(L, void* Handle);
  // Answers the same report as GetReport for the same UID.
  static int32_t GetPublicKeyProperties(L, void* Handle, const char16_t* UID,
                                        char16_t* Report);
  // aStep must be non-nil; it reaches the engine by reference.
  static int32_t RemoteGenerateStartEx(L, void* Handle, const char16_t* aNewUID,
                                       char* aPublicKeyTransfer, int32_t* aStep);
  static int32_t RemoteGenerateFinishEx(L, void* Handle, char* aPublicKeyTransfer,
                                        int32_t* aStep);
  static int32_t GetPublicKeyPropertiesByTransfer(L, void* Handle, char* aPublicKeyTransfer,
                                                  char16_t* Report);
  static int32_t GetPublicKeyPropertiesByFile(L, void* Handle, const char16_t* aFilename,
                                              char16_t* Report);
  static int32_t IncludeCACertificateFromTransfer(L, void* Handle,
                                                  char* aPublicKeyTransfer);
  static int32_t CreateDirStructure(L, void* Handle, const char16_t* selfcert,
                                    const char16_t* CaCertificates);
  static int32_t RemoveCertificate(L, void* Handle, const char16_t* UID);
  static int32_t VerifySignWOCheckValidity(L, void* Handle, void* mData, int32_t mSize,
                                           void* mSignData, int32_t mSignSize,
                                           char16_t* UID);
  // aMatchResult must be non-nil; it reaches the engine by reference.
  static int32_t CertAndRequestTransferMatch(L, void* Handle, char* aCertificateTransfer,
                                             char* aRequestTransfer,
                                             CxBool32* aMatchResult);
  static int32_t IncludeCRL(L, void* Handle, const char16_t* aCRLFileName);
  static int32_t ConvertTransferToSignedRequest(L, void* Handle, char* aRequestTransfer);
  // aHashSize must be non-nil; aBufSize is unsigned, unlike the other sizes.
  static int32_t HashData(L, void* Handle, void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                          void* aHashBuffer, int32_t* aHashSize);
  static int32_t GetPureSign(L, void* Handle, void* aSign, uint32_t aSignSize, int32_t aOutType,
                             void* aPureSign, int32_t* aPureSignLen);
  // An operation with one text argument, like the other file operations; on an exception it
  // answers the library's code or -1, depending on the guard.
  static int32_t ShowCertificate(L, void* Handle, const char16_t* aUID);
  static int32_t GetUIDByCertIdent(L, void* Handle, const char16_t* CertIdent,
                                   char16_t* UID);
  // The one operation whose exception answer a library can switch to -1 through
  // InstallCertsAnswersAsSize.
  static int32_t InstallCertsInMyStore(L, void* Handle, const char16_t* aEKUoids);
  static int32_t RegisterOIDInfo(L, void* Handle, const char16_t* aOID,
                                 const char16_t* aOIDName);
  // GetParamInfo, Import and ExportObject keep the library's exception code under both guard
  // modes.
  static int32_t GetParamInfo(L, void* Handle, int32_t aParamNum, int32_t* aParamType,
                              void* aParamInfo, int32_t* aInfoLength);
  static int32_t Import(L, void* Handle, int32_t aDataType, int32_t aFlags, void* aData,
                        int32_t aDataSize);
  // aDataSize must be non-nil; the remaining pointers go to the engine unchecked.
  static int32_t ExportObject(L, void* Handle, int32_t aDataType, void* aParamData,
                              int32_t aParamDataSize, int32_t aFlags, void* aData,
                              int32_t* aDataSize);
};

}  // namespace cx

// Defines the 79 exports of an engine library in the including source file.
// LIB is a cx::TEngineLibraryConstants, CREATE a cx::TCreateEngineFunc.
#define CX_ENGINE_EXPORT_FN(ret, name, params, args)                                     \
  CX_EXPORT ret CX_STDCALL name params {                                                  \
    return ::cx::TEngineExportsCore::name args;                                           \
  }                                                                                       \
  static_assert(std::is_same_v<decltype(&::name), ::T##name>,                             \
                "export " #name " differs from its type in cx_engine.h");

// Expands to one CX_ENGINE_EXPORT_FN per export: a CX_EXPORT, CX_STDCALL function that forwards
// its parameters, with LIB in front (and CREATE as well for GetCryptObj), to the
// TEngineExportsCore member of the same name. The static_assert after each compares the function's
// type with the T-prefixed type from cx_engine.h, so a signature that drifts from the interface
// fails to compile. Since it takes &::name, the macro must be used at global scope, once, in one
// source file of a library.
#define CX_DEFINE_ENGINE_EXPORTS(LIB, CREATE)                                              \
  CX_ENGINE_EXPORT_FN(void*, GetCryptObj, (const char16_t* a), (LIB, CREATE, a))           \
  CX_ENGINE_EXPORT_FN(void, DoneEngine, (void* h), (LIB, h))                               \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxEncodeAddition, (void* h), (LIB, h))                  \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxSignatureLength, (void* h), (LIB, h))                 \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxUIDLength, (void* h), (LIB, h))                       \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxCryptoParamNameLength, (void* h), (LIB, h))           \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxCryptoParamValueLength, (void* h), (LIB, h))          \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxErrorStringLength, (void* h), (LIB, h))               \
  CX_ENGINE_EXPORT_FN(int32_t, GetCryptoParamNumber, (void* h), (LIB, h))                  \
  CX_ENGINE_EXPORT_FN(void, GetCryptoParamName, (void* h, int32_t i, char16_t* b),         \
                      (LIB, h, i, b))                                                     \
  CX_ENGINE_EXPORT_FN(void, GetCryptoParamValue, (void* h, int32_t i, char16_t* b),        \
                      (LIB, h, i, b))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, SetCryptoParamValue, (void* h, int32_t i, const char16_t* v), \
                      (LIB, h, i, v))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, GetEncodeUIDBySignUID,                                      \
                      (void* h, const char16_t* s, char16_t* e), (LIB, h, s, e))           \
  CX_ENGINE_EXPORT_FN(void, GetCryptoErrorString, (void* h, int32_t c, char16_t* b),       \
                      (LIB, h, c, b))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, EncodeData,                                                 \
                      (void* h, void* d, int32_t* s, const char16_t* u), (LIB, h, d, s, u)) \
  CX_ENGINE_EXPORT_FN(int32_t, DecodeData,                                                 \
                      (void* h, void* d, int32_t* s, const char16_t* u), (LIB, h, d, s, u)) \
  CX_ENGINE_EXPORT_FN(int32_t, SignData,                                                   \
                      (void* h, void* d, int32_t s, void* g, int32_t* gs, const char16_t* u), \
                      (LIB, h, d, s, g, gs, u))                                           \
  CX_ENGINE_EXPORT_FN(int32_t, VerifyData,                                                 \
                      (void* h, void* d, int32_t s, void* g, int32_t gs, char16_t* u),     \
                      (LIB, h, d, s, g, gs, u))                                           \
  CX_ENGINE_EXPORT_FN(int32_t, GetCurrentUserUID, (void* h, char16_t* u), (LIB, h, u))     \
  CX_ENGINE_EXPORT_FN(int32_t, GenerateNewSSK, (void* h), (LIB, h))                        \
  CX_ENGINE_EXPORT_FN(int32_t, GenerateNewSEK, (void* h), (LIB, h))                        \
  CX_ENGINE_EXPORT_FN(CxBool32, IsDifferentKeys, (void* h), (LIB, h))                      \
  CX_ENGINE_EXPORT_FN(void, SetPasswordRequestFunc, (void* h, TPassRequestFunc f),         \
                      (LIB, h, f))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxPasswordLength, (void* h), (LIB, h))                  \
  CX_ENGINE_EXPORT_FN(int32_t, IncludePublicKey, (void* h, const char16_t* f), (LIB, h, f)) \
  CX_ENGINE_EXPORT_FN(int32_t, IncludePublicEncodeKey, (void* h, const char16_t* f),       \
                      (LIB, h, f))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, SignFile, (void* h, const char16_t* f), (LIB, h, f))        \
  CX_ENGINE_EXPORT_FN(int32_t, VerifyFile, (void* h, const char16_t* f, char16_t* u),      \
                      (LIB, h, f, u))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, RemoveSignaturesFromFile, (void* h, const char16_t* f),     \
                      (LIB, h, f))                                                        \
  CX_ENGINE_EXPORT_FN(void, GetLastErrorMessage, (void* h, char16_t* b), (LIB, h, b))      \
  CX_ENGINE_EXPORT_FN(void, SetRootPath, (void* h, const char16_t* r), (LIB, h, r))        \
  CX_ENGINE_EXPORT_FN(int32_t, TransSignatureFromFileToTM, (void* h), (LIB, h))            \
  CX_ENGINE_EXPORT_FN(int32_t, TransPrivateKeyFromFileToTM, (void* h), (LIB, h))           \
  CX_ENGINE_EXPORT_FN(void, SetTMRequestFunc, (void* h, TTMRequestFunc f), (LIB, h, f))    \
  CX_ENGINE_EXPORT_FN(void, ClearCash, (void* h), (LIB, h))                                \
  CX_ENGINE_EXPORT_FN(int32_t, RemoteGenerateStart, (void* h, char* t), (LIB, h, t))       \
  CX_ENGINE_EXPORT_FN(void, SetRemoteGeneratePath, (void* h, const char16_t* p),           \
                      (LIB, h, p))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, AddSign, (void* h, void* d, int32_t* s, const char16_t* u), \
                      (LIB, h, d, s, u))                                                  \
  CX_ENGINE_EXPORT_FN(int32_t, RemoveSign,                                                 \
                      (void* h, void* d, int32_t* s, char16_t* u), (LIB, h, d, s, u))       \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxSignAddition, (void* h), (LIB, h))                    \
  CX_ENGINE_EXPORT_FN(int32_t, GetPublicKeyTransfer, (void* h, const char16_t* u, char* t), \
                      (LIB, h, u, t))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, RemoteGenerateFinish, (void* h, char* t), (LIB, h, t))      \
  CX_ENGINE_EXPORT_FN(int32_t, SavePublicKeyFromTransfer,                                  \
                      (void* h, const char16_t* p, char* t), (LIB, h, p, t))               \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxPublicKeyTransferSize, (void* h), (LIB, h))           \
  CX_ENGINE_EXPORT_FN(int32_t, IncludePublicKeyTransfer, (void* h, char* t), (LIB, h, t))  \
  CX_ENGINE_EXPORT_FN(int32_t, ExcludeSelfPublicKeyTransfer, (void* h, char* t),           \
                      (LIB, h, t))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxFilePathLength, (void* h), (LIB, h))                  \
  CX_ENGINE_EXPORT_FN(int32_t, GetRemoteGenType, (void* h), (LIB, h))                      \
  CX_ENGINE_EXPORT_FN(int32_t, SaveSignedDataToFile,                                       \
                      (void* h, void* d, int32_t ds, void* s, int32_t ss, const char16_t* f), \
                      (LIB, h, d, ds, s, ss, f))                                          \
  CX_ENGINE_EXPORT_FN(int32_t, GetPublicKeyTransferByFile,                                 \
                      (void* h, char* t, const char16_t* f), (LIB, h, t, f))               \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxReportSize, (void* h), (LIB, h))                      \
  CX_ENGINE_EXPORT_FN(int32_t, GetReport, (void* h, const char16_t* u, char16_t* r),       \
                      (LIB, h, u, r))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxAdditionEx, (void* h, const char16_t* u), (LIB, h, u)) \
  CX_ENGINE_EXPORT_FN(int32_t, GetUIDByPublicKeyTransfer, (void* h, char* t, char16_t* u), \
                      (LIB, h, t, u))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, UpdateCertificateCash, (void* h, const char16_t* u),        \
                      (LIB, h, u))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, GetMaxPublicKeyPropertiesLength, (void* h), (LIB, h))       \
  CX_ENGINE_EXPORT_FN(int32_t, GetPublicKeyProperties,                                     \
                      (void* h, const char16_t* u, char16_t* r), (LIB, h, u, r))           \
  CX_ENGINE_EXPORT_FN(int32_t, RemoteGenerateStartEx,                                      \
                      (void* h, const char16_t* u, char* t, int32_t* s), (LIB, h, u, t, s)) \
  CX_ENGINE_EXPORT_FN(int32_t, RemoteGenerateFinishEx, (void* h, char* t, int32_t* s),     \
                      (LIB, h, t, s))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, GetPublicKeyPropertiesByTransfer,                           \
                      (void* h, char* t, char16_t* r), (LIB, h, t, r))                     \
  CX_ENGINE_EXPORT_FN(int32_t, GetPublicKeyPropertiesByFile,                               \
                      (void* h, const char16_t* f, char16_t* r), (LIB, h, f, r))           \
  CX_ENGINE_EXPORT_FN(int32_t, IncludeCACertificateFromTransfer, (void* h, char* t),       \
                      (LIB, h, t))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, CreateDirStructure,                                         \
                      (void* h, const char16_t* s, const char16_t* c), (LIB, h, s, c))     \
  CX_ENGINE_EXPORT_FN(int32_t, RemoveCertificate, (void* h, const char16_t* u), (LIB, h, u)) \
  CX_ENGINE_EXPORT_FN(int32_t, VerifySignWOCheckValidity,                                  \
                      (void* h, void* d, int32_t s, void* g, int32_t gs, char16_t* u),     \
                      (LIB, h, d, s, g, gs, u))                                           \
  CX_ENGINE_EXPORT_FN(int32_t, CertAndRequestTransferMatch,                                \
                      (void* h, char* c, char* r, CxBool32* m), (LIB, h, c, r, m))         \
  CX_ENGINE_EXPORT_FN(int32_t, IncludeCRL, (void* h, const char16_t* f), (LIB, h, f))      \
  CX_ENGINE_EXPORT_FN(int32_t, ConvertTransferToSignedRequest, (void* h, char* t),         \
                      (LIB, h, t))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, HashData,                                                   \
                      (void* h, void* b, uint32_t bs, int32_t o, void* hb, int32_t* hs),   \
                      (LIB, h, b, bs, o, hb, hs))                                         \
  CX_ENGINE_EXPORT_FN(int32_t, GetPureSign,                                                \
                      (void* h, void* s, uint32_t ss, int32_t o, void* p, int32_t* pl),    \
                      (LIB, h, s, ss, o, p, pl))                                          \
  CX_ENGINE_EXPORT_FN(int32_t, ShowCertificate, (void* h, const char16_t* u), (LIB, h, u)) \
  CX_ENGINE_EXPORT_FN(int32_t, GetUIDByCertIdent, (void* h, const char16_t* c, char16_t* u), \
                      (LIB, h, c, u))                                                     \
  CX_ENGINE_EXPORT_FN(int32_t, InstallCertsInMyStore, (void* h, const char16_t* e),        \
                      (LIB, h, e))                                                        \
  CX_ENGINE_EXPORT_FN(int32_t, RegisterOIDInfo,                                            \
                      (void* h, const char16_t* o, const char16_t* n), (LIB, h, o, n))     \
  CX_ENGINE_EXPORT_FN(int32_t, GetParamInfo,                                               \
                      (void* h, int32_t n, int32_t* t, void* i, int32_t* l),               \
                      (LIB, h, n, t, i, l))                                               \
  CX_ENGINE_EXPORT_FN(int32_t, Import, (void* h, int32_t t, int32_t f, void* d, int32_t s), \
                      (LIB, h, t, f, d, s))                                               \
  CX_ENGINE_EXPORT_FN(int32_t, CheckCompatibles, (const char16_t* n), (LIB, n))            \
  CX_ENGINE_EXPORT_FN(int32_t, ExportObject,                                               \
                      (void* h, int32_t t, void* p, int32_t ps, int32_t f, void* d, int32_t* ds), \
                      (LIB, h, t, p, ps, f, d, ds))                                       \
  CX_ENGINE_EXPORT_FN(void, SetCryptDebugCallBackProc, (TCryptDebugCallBackProc c), (LIB, c))
