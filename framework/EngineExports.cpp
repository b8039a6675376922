/*
 * Implements every function of TEngineExportsCore as a thin forwarder. Each one casts the opaque
 * handle to a TCryptoEngine, turns pointers passed by reference into references, and calls one
 * engine member inside Guarded or GuardedProc. Guarded catches whatever escapes and replaces it
 * with ExceptionAnswer, which picks the answer from the entry's kind (EngineEntryKind) and the
 * library's constants; GuardedProc drops it. Both then call SendHeldDebugLines, so the debug lines
 * held during a call, failed or not, go out before the export returns. The library constants
 * arrive as the first argument of every function, so one compiled layer serves all engine
 * libraries.
 */
#include "EngineExports.h"

#include "CatchAll.h"
#include "CxExcept.h"
#include "DbugIntf.h"
#include "KxSysTools.h"

namespace cx {

namespace {

// Indexed by entry number. Slot 0 is an empty placeholder so that entry n sits at index n, slots
// 1..78 come from CX_ENGINE_ENTRIES in the order it lists them, and slot 79 is
// SetCryptDebugCallBackProc. The names line up with TEngineEntry only while the macro lists its
// entries by ascending number starting at 1.
constexpr std::string_view kEntryNames[kEngineExportCount + 1] = {
    "",
#define CX_ENGINE_ENTRY_NAME(n, name) #name,
    CX_ENGINE_ENTRIES(CX_ENGINE_ENTRY_NAME)
#undef CX_ENGINE_ENTRY_NAME
    "SetCryptDebugCallBackProc",
};

// The engine object behind a handle; a nil handle is treated like the access
// violation it would be, as an exception of the call.
TCryptoEngine* Engine(void* Handle) {
  // Throwing here, inside the lambda that Guarded or GuardedProc runs, gives a nil handle the same
  // answer as any engine exception instead of a fault in the host.
  if (!Handle) throw Exception(u"Access violation: nil engine handle");
  // Any non-nil pointer is taken as an engine, so the handle must be one GetCryptObj returned and
  // DoneEngine has not yet deleted.
  return static_cast<TCryptoEngine*>(Handle);
}

// An argument passed by reference; nil is an exception of the call.
template <class T>
T& Ref(T* p) {
  // Used where the engine takes an int32_t& or CxBool32& that the host passes as a pointer; e.g.
  // EncodeData with a nil mSize answers ExceptionAnswer before the engine is reached.
  if (!p) throw Exception(u"Access violation: nil argument");
  return *p;
}

// A nil host string becomes an empty std::u16string, so the engine members that take text by value
// never see nil; used for root paths, template paths and OID texts.
std::u16string TextOf(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// Each entry sends the debug lines its thread logged under engine locks
// before it returns (DbugIntf.h): the host has every line of a call once
// the call has returned.
template <class F>
int32_t Guarded(const TEngineLibraryConstants& L, TEngineEntry entry, F&& f) {
  // Set on both paths: from f on a normal return, from ExceptionAnswer in the handler.
  int32_t answer;
  try {
    // f forwards to one engine member and its result converts to int32_t; IsDifferentKeys returns
    // -1 or 0 explicitly to fit this.
    answer = f();
  } CX_CATCH_ALL {
    answer = ExceptionAnswer(L, entry);
  }
  // Runs after the handler, so lines logged by an engine call that raised are sent too; it runs
  // once per export call, and twice when UpdateCertificateCash falls back to ClearCash.
  SendHeldDebugLines();
  return answer;
}

// The same guard for entries that answer nothing: an exception is dropped, so the host cannot tell
// a failed procedure from one that succeeded.
template <class F>
void GuardedProc(F&& f) {
  try {
    f();
  } CX_CATCH_ALL {
  }
  SendHeldDebugLines();
}

}  // namespace

// Casts the enum back to its number and looks it up in kEntryNames; e.g. 79 gives
// SetCryptDebugCallBackProc, while 0, 80 or a negative value gives an empty view rather than
// reading outside the table.
std::string_view EngineEntryName(TEngineEntry aEntry) {
  int32_t n = static_cast<int32_t>(aEntry);
  if (n < 1 || n > kEngineExportCount) return {};
  return kEntryNames[n];
}

// Classifies by listing: the engine-object entry, the compatibility check, eleven procedures and
// sixteen size queries are named, and every other entry falls to default as an operation answering
// a result code.
TEntryKind EngineEntryKind(TEngineEntry aEntry) {
  using E = TEngineEntry;
  switch (aEntry) {
    case E::GetCryptObj:
      return TEntryKind::Object;
    case E::CheckCompatibles:
      return TEntryKind::Compatibility;
    case E::DoneEngine:
    case E::GetCryptoParamName:
    case E::GetCryptoParamValue:
    case E::GetCryptoErrorString:
    case E::SetPasswordRequestFunc:
    case E::SetTMRequestFunc:
    case E::GetLastErrorMessage:
    case E::SetRootPath:
    case E::ClearCash:
    case E::SetRemoteGeneratePath:
    case E::SetCryptDebugCallBackProc:
      return TEntryKind::Procedure;
    case E::GetMaxEncodeAddition:
    case E::GetMaxSignatureLength:
    case E::GetMaxUIDLength:
    case E::GetMaxCryptoParamNameLength:
    case E::GetMaxCryptoParamValueLength:
    case E::GetMaxErrorStringLength:
    case E::GetCryptoParamNumber:
    case E::GetMaxPasswordLength:
    case E::GetMaxPublicKeyTransferSize:
    case E::GetMaxFilePathLength:
    case E::GetRemoteGenType:
    case E::GetMaxSignAddition:
    case E::GetMaxReportSize:
    case E::GetMaxPublicKeyPropertiesLength:
    case E::GetMaxAdditionEx:
    case E::IsDifferentKeys:
      return TEntryKind::SizeQuery;
    // An entry that the lists above do not name lands here, including any new one added to
    // CX_ENGINE_ENTRIES, and so answers the library's exception code; a new size query or
    // procedure must be added to its case list.
    default:
      return TEntryKind::Operation;
  }
}

// Decides in three steps: first the entry's kind, then, for an operation only, the library's guard
// rule, then the InstallCertsInMyStore flag.
int32_t ExceptionAnswer(const TEngineLibraryConstants& L, TEngineEntry aEntry) {
  using E = TEngineEntry;
  switch (EngineEntryKind(aEntry)) {
    case TEntryKind::Compatibility:
      // 0 reads as not compatible, the same as an unknown name.
      return 0;
    case TEntryKind::SizeQuery:
    case TEntryKind::Procedure:
    case TEntryKind::Object:
      // Procedures and GetCryptObj get -1 here even though their exports never return it.
      return -1;
    case TEntryKind::Operation:
      break;
  }
  // E.g. for kToken2xLibrary, an exception in EncodeData answers -1 while one in Import answers
  // the library's code -2; under AllEntries this test never applies.
  if (L.Guard == TExportGuard::ParamInfoImportExport && aEntry != E::GetParamInfo &&
      aEntry != E::Import && aEntry != E::ExportObject)
    return -1;  // unguarded: what the host sees through the dispatcher
  // E.g. kCapi2xLibrary, the only library with this flag set, answers -1 for InstallCertsInMyStore
  // but 3 for every other operation.
  if (aEntry == E::InstallCertsInMyStore && L.InstallCertsAnswersAsSize) return -1;
  return L.ExceptionCode;
}

using C = TEngineExportsCore;
using E = TEngineEntry;

// ---- Engine objects and library-wide entries --------------------------------------

void* C::GetCryptObj(L, TCreateEngineFunc aCreate, const char16_t* EngineName) {
  // The answer here is a pointer, not an int32_t, so Guarded does not fit; the same
  // catch-then-send pattern is repeated by hand, with nil as the failure answer.
  void* engine = nullptr;
  try {
    // The host gets nil in three cases: the creation function is nil, it answers nil for a name it
    // does not serve, or it raises.
    engine = aCreate ? aCreate(EngineName) : nullptr;
  } CX_CATCH_ALL {
  }
  SendHeldDebugLines();
  return engine;
}

void C::DoneEngine(L, void* Handle) {
  // Deletes through TCryptoEngine* without going through Engine. A nil handle is therefore a
  // no-op, since deleting a null pointer does nothing. The handle must not be passed to any export
  // afterwards.
  GuardedProc([&] { delete static_cast<TCryptoEngine*>(Handle); });
}

// The only export outside a guard: it calls nothing that can raise, so it is declared noexcept.
int32_t C::CheckCompatibles(L lib, const char16_t* EngineName) noexcept {
  if (!EngineName) return 0;
  std::u16string_view name(EngineName);
  // The comparison is exact and case-sensitive over whole names; e.g. a name with a trailing space
  // is not accepted. A library with an empty list answers 0 for every name.
  for (const char16_t* accepted : lib.CompatibleTypes)
    if (name == accepted) return 1;
  return 0;
}

// The only setter that takes no engine handle; the library constants are ignored.
void C::SetCryptDebugCallBackProc(L, TCryptDebugCallBackProc callback) {
  GuardedProc([&] { SetCryptDebugCallBackProcImpl(callback); });
}

// ---- Limits and parameters -------------------------------------------------------------

#define CX_SIZE_QUERY(name, call)                                                       \
  int32_t C::name(L lib, void* Handle) {                                       \
    return Guarded(lib, E::name, [&] { return Engine(Handle)->call(); });              \
  }

// Each CX_SIZE_QUERY line defines an export named by its first argument that answers the engine
// member named by its second. The two names differ only for GetMaxPublicKeyPropertiesLength, which
// answers the engine's GetMaxReportSize.
CX_SIZE_QUERY(GetMaxEncodeAddition, GetMaxEncodeAddition)
CX_SIZE_QUERY(GetMaxSignatureLength, GetMaxSignatureLength)
CX_SIZE_QUERY(GetMaxUIDLength, GetMaxUIDLength)
CX_SIZE_QUERY(GetMaxCryptoParamNameLength, GetMaxCryptoParamNameLength)
CX_SIZE_QUERY(GetMaxCryptoParamValueLength, GetMaxCryptoParamValueLength)
CX_SIZE_QUERY(GetMaxErrorStringLength, GetMaxErrorStringLength)
CX_SIZE_QUERY(GetCryptoParamNumber, GetCryptoParamNumber)
CX_SIZE_QUERY(GetMaxPasswordLength, GetMaxPasswordLength)
CX_SIZE_QUERY(GetMaxSignAddition, GetMaxSignAddition)
CX_SIZE_QUERY(GetMaxPublicKeyTransferSize, GetMaxPublicKeyTransferSize)
CX_SIZE_QUERY(GetMaxFilePathLength, GetMaxFilePathLength)
CX_SIZE_QUERY(GetRemoteGenType, GetRemoteGenType)
CX_SIZE_QUERY(GetMaxReportSize, GetMaxReportSize)
CX_SIZE_QUERY(GetMaxPublicKeyPropertiesLength, GetMaxReportSize)
#undef CX_SIZE_QUERY

// Operations without arguments.
#define CX_PLAIN_OPERATION(name)                                                        \
  int32_t C::name(L lib, void* Handle) {                                       \
    return Guarded(lib, E::name, [&] { return Engine(Handle)->name(); });              \
  }

CX_PLAIN_OPERATION(GenerateNewSSK)
CX_PLAIN_OPERATION(GenerateNewSEK)
CX_PLAIN_OPERATION(TransSignatureFromFileToTM)
CX_PLAIN_OPERATION(TransPrivateKeyFromFileToTM)
#undef CX_PLAIN_OPERATION

void C::GetCryptoParamName(L, void* Handle, int32_t i, char16_t* Name) {
  // The index and the buffer go to the engine as given; with a nil handle the call returns
  // normally without the engine being reached.
  GuardedProc([&] { Engine(Handle)->GetCryptoParamName(i, Name); });
}

void C::GetCryptoParamValue(L, void* Handle, int32_t i, char16_t* Value) {
  GuardedProc([&] { Engine(Handle)->GetCryptoParamValue(i, Value); });
}

int32_t C::SetCryptoParamValue(L lib, void* Handle, int32_t i, const char16_t* Value) {
  return Guarded(lib, E::SetCryptoParamValue,
                 [&] { return Engine(Handle)->SetCryptoParamValue(i, Value); });
}

int32_t C::GetMaxAdditionEx(L lib, void* Handle, const char16_t* aUIDs) {
  return Guarded(lib, E::GetMaxAdditionEx,
                 [&] { return Engine(Handle)->GetMaxAdditionEx(aUIDs); });
}

CxBool32 C::IsDifferentKeys(L lib, void* Handle) {
  // The engine's bool becomes -1 for true and 0 for false; since this entry counts as a size
  // query, an exception also answers -1.
  return Guarded(lib, E::IsDifferentKeys,
                 [&]() -> int32_t { return Engine(Handle)->IsDifferentKeys() ? -1 : 0; });
}

// ---- Core operations -------------------------------------------------------------------

int32_t C::GetEncodeUIDBySignUID(L lib, void* Handle, const char16_t* SignUID,
                                 char16_t* EncodeUID) {
  return Guarded(lib, E::GetEncodeUIDBySignUID,
                 [&] { return Engine(Handle)->GetEncodeUIDBySignUID(SignUID, EncodeUID); });
}

void C::GetCryptoErrorString(L, void* Handle, int32_t ErrorCode, char16_t* ErrorStr) {
  GuardedProc([&] { Engine(Handle)->GetCryptoErrorString(ErrorCode, ErrorStr); });
}

int32_t C::EncodeData(L lib, void* Handle, void* mData, int32_t* mSize,
                      const char16_t* UID) {
  // mSize reaches the engine as int32_t&, so the engine may change the host's value; only the size
  // pointer is checked for nil here, and mData goes through as given.
  return Guarded(lib, E::EncodeData,
                 [&] { return Engine(Handle)->EncodeData(mData, Ref(mSize), UID); });
}

int32_t C::DecodeData(L lib, void* Handle, void* mData, int32_t* mSize,
                      const char16_t* UID) {
  // Same shape as EncodeData, with the same nil check on mSize only.
  return Guarded(lib, E::DecodeData,
                 [&] { return Engine(Handle)->DecodeData(mData, Ref(mSize), UID); });
}

int32_t C::SignData(L lib, void* Handle, void* mData, int32_t mSize, void* mSignData,
                    int32_t* mSignSize, const char16_t* UID) {
  return Guarded(lib, E::SignData, [&] {
    // mSize is an input passed by value, while mSignSize is checked and passed by reference.
    return Engine(Handle)->SignData(mData, mSize, mSignData, Ref(mSignSize), UID);
  });
}

int32_t C::VerifyData(L lib, void* Handle, void* mData, int32_t mSize, void* mSignData,
                      int32_t mSignSize, char16_t* UID) {
  return Guarded(lib, E::VerifyData, [&] {
    // All sizes are passed by value, so no argument is checked for nil here; UID is a writable
    // host buffer.
    return Engine(Handle)->VerifyData(mData, mSize, mSignData, mSignSize, UID);
  });
}

int32_t C::GetCurrentUserUID(L lib, void* Handle, char16_t* CurrentUID) {
  // The export name and the engine member differ: GetCurrentUserUID forwards to GetCurrentUID.
  return Guarded(lib, E::GetCurrentUserUID,
                 [&] { return Engine(Handle)->GetCurrentUID(CurrentUID); });
}

// ---- Callbacks, paths, caches -------------------------------------------------------

void C::SetPasswordRequestFunc(L, void* Handle, TPassRequestFunc Value) {
  // Stores the host's callback in the engine; a nil callback is passed on as given.
  GuardedProc([&] { Engine(Handle)->SetPasswordRequest(Value); });
}

void C::SetTMRequestFunc(L, void* Handle, TTMRequestFunc Value) {
  GuardedProc([&] { Engine(Handle)->SetTMRequest(Value); });
}

void C::GetLastErrorMessage(L, void* Handle, char16_t* ErrorStr) {
  GuardedProc([&] { Engine(Handle)->GetLastErrorMessage(ErrorStr); });
}

void C::SetRootPath(L lib, void* Handle, const char16_t* RootPath) {
  GuardedProc([&] {
    TCryptoEngine* engine = Engine(Handle);
    // A nil RootPath becomes an empty root, which is then passed to both setters.
    std::u16string root = TextOf(RootPath);
    // A different root already set for the process raises here; then the
    // engine keeps its root too.
    if (lib.SetsGlobalRoot) SetGlobalRootPath(root);
    // Reached only when the process-wide setter did not raise, or when the library does not set it
    // (SetsGlobalRoot false).
    engine->SetRootPath(root);
  });
}

void C::ClearCash(L, void* Handle) {
  // The export ClearCash maps to the engine's ResetAllKeys.
  GuardedProc([&] { Engine(Handle)->ResetAllKeys(); });
}

void C::SetRemoteGeneratePath(L, void* Handle, const char16_t* aPath) {
  // Sets the engine's key template path; a nil path becomes empty.
  GuardedProc([&] { Engine(Handle)->SetKeyTemplatePath(TextOf(aPath)); });
}

int32_t C::UpdateCertificateCash(L lib, void* Handle, const char16_t* aUID) {
  return Guarded(lib, E::UpdateCertificateCash, [&] {
    int32_t res = Engine(Handle)->UpdateCertificateCash(aUID);
    if (res != -1) return res;
    // Not supported by the engine: empty all its caches instead.
    ClearCash(lib, Handle);
    return 0;
  });
}

// ---- Files and keys -------------------------------------------------------------------

#define CX_FILE_OPERATION(name)                                                         \
  int32_t C::name(L lib, void* Handle, const char16_t* aText) {                \
    return Guarded(lib, E::name, [&] { return Engine(Handle)->name(aText); });         \
  }

// Each CX_FILE_OPERATION line defines an export that passes its one text argument straight to the
// engine member of the same name; InstallCertsInMyStore is among them.
CX_FILE_OPERATION(IncludePublicKey)
CX_FILE_OPERATION(IncludePublicEncodeKey)
CX_FILE_OPERATION(SignFile)
CX_FILE_OPERATION(RemoveSignaturesFromFile)
CX_FILE_OPERATION(RemoveCertificate)
CX_FILE_OPERATION(IncludeCRL)
CX_FILE_OPERATION(ShowCertificate)
CX_FILE_OPERATION(InstallCertsInMyStore)
#undef CX_FILE_OPERATION

int32_t C::VerifyFile(L lib, void* Handle, const char16_t* aFileName, char16_t* aUID) {
  return Guarded(lib, E::VerifyFile, [&] { return Engine(Handle)->VerifyFile(aFileName, aUID); });
}

int32_t C::AddSign(L lib, void* Handle, void* mData, int32_t* mSize, const char16_t* UID) {
  return Guarded(lib, E::AddSign, [&] { return Engine(Handle)->AddSign(mData, Ref(mSize), UID); });
}

int32_t C::RemoveSign(L lib, void* Handle, void* mData, int32_t* mSize,
                      char16_t* UID) {
  // The export RemoveSign forwards to the engine's RemoveSignature; only mSize is checked for nil.
  return Guarded(lib, E::RemoveSign,
                 [&] { return Engine(Handle)->RemoveSignature(mData, Ref(mSize), UID); });
}

int32_t C::SaveSignedDataToFile(L lib, void* Handle, void* DataPtr, int32_t DataSize,
                                void* SignPtr, int32_t SignSize,
                                const char16_t* FileName) {
  return Guarded(lib, E::SaveSignedDataToFile, [&] {
    return Engine(Handle)->SaveSignedDataToFile(DataPtr, DataSize, SignPtr, SignSize, FileName);
  });
}

// ---- Public-key transfers and reports -------------------------------------------------

#define CX_TRANSFER_OPERATION(name)                                                     \
  int32_t C::name(L lib, void* Handle, char* aTransfer) {                      \
    return Guarded(lib, E::name, [&] { return Engine(Handle)->name(aTransfer); });     \
  }

// Each line defines an export whose char* transfer buffer passes through unchanged and unchecked
// to the engine member of the same name.
CX_TRANSFER_OPERATION(RemoteGenerateStart)
CX_TRANSFER_OPERATION(RemoteGenerateFinish)
CX_TRANSFER_OPERATION(IncludePublicKeyTransfer)
CX_TRANSFER_OPERATION(ExcludeSelfPublicKeyTransfer)
CX_TRANSFER_OPERATION(IncludeCACertificateFromTransfer)
CX_TRANSFER_OPERATION(ConvertTransferToSignedRequest)
#undef CX_TRANSFER_OPERATION

int32_t C::GetPublicKeyTransfer(L lib, void* Handle, const char16_t* aUID,
                                char* aPublicKeyTransfer) {
  return Guarded(lib, E::GetPublicKeyTransfer,
                 [&] { return Engine(Handle)->GetPublicKeyTransfer(aUID, aPublicKeyTransfer); });
}

int32_t C::SavePublicKeyFromTransfer(L lib, void* Handle, const char16_t* aDestPath,
                                     char* aPublicKeyTransfer) {
  return Guarded(lib, E::SavePublicKeyFromTransfer, [&] {
    return Engine(Handle)->SavePublicKeyFromTransfer(aDestPath, aPublicKeyTransfer);
  });
}

int32_t C::GetPublicKeyTransferByFile(L lib, void* Handle, char* aPublicKeyTransfer,
                                      const char16_t* aFilenames) {
  return Guarded(lib, E::GetPublicKeyTransferByFile, [&] {
    return Engine(Handle)->GetPublicKeyTransferByFile(aPublicKeyTransfer, aFilenames);
  });
}

int32_t C::RemoteGenerateStartEx(L lib, void* Handle, const char16_t* aNewUID,
                                 char* aPublicKeyTransfer, int32_t* aStep) {
  return Guarded(lib, E::RemoteGenerateStartEx, [&] {
    // aStep is checked for nil and passed as int32_t&, so the engine can read and update the
    // host's value.
    return Engine(Handle)->RemoteGenerateStartEx(aNewUID, aPublicKeyTransfer, Ref(aStep));
  });
}

int32_t C::RemoteGenerateFinishEx(L lib, void* Handle, char* aPublicKeyTransfer,
                                  int32_t* aStep) {
  return Guarded(lib, E::RemoteGenerateFinishEx, [&] {
    // aStep is handled as in RemoteGenerateStartEx.
    return Engine(Handle)->RemoteGenerateFinishEx(aPublicKeyTransfer, Ref(aStep));
  });
}

int32_t C::GetReport(L lib, void* Handle, const char16_t* UID, char16_t* Report) {
  return Guarded(lib, E::GetReport, [&] { return Engine(Handle)->GetReport(UID, Report); });
}

int32_t C::GetPublicKeyProperties(L lib, void* Handle, const char16_t* UID,
                                  char16_t* Report) {
  // Forwards to the same engine member as GetReport, so both exports answer the same report for
  // the same UID.
  return Guarded(lib, E::GetPublicKeyProperties,
                 [&] { return Engine(Handle)->GetReport(UID, Report); });
}

int32_t C::GetUIDByPublicKeyTransfer(L lib, void* Handle, char* aPublicKeyTransfer,
                                     char16_t* UID) {
  return Guarded(lib, E::GetUIDByPublicKeyTransfer, [&] {
    return Engine(Handle)->GetUIDByPublicKeyTransfer(aPublicKeyTransfer, UID);
  });
}

int32_t C::GetPublicKeyPropertiesByTransfer(L lib, void* Handle, char* aPublicKeyTransfer,
                                            char16_t* Report) {
  return Guarded(lib, E::GetPublicKeyPropertiesByTransfer, [&] {
    // Forwards to GetReportByTransfer; the file variant below uses GetReportByFile.
    return Engine(Handle)->GetReportByTransfer(aPublicKeyTransfer, Report);
  });
}

int32_t C::GetPublicKeyPropertiesByFile(L lib, void* Handle, const char16_t* aFilename,
                                        char16_t* Report) {
  return Guarded(lib, E::GetPublicKeyPropertiesByFile,
                 [&] { return Engine(Handle)->GetReportByFile(aFilename, Report); });
}

int32_t C::CreateDirStructure(L lib, void* Handle, const char16_t* selfcert,
                              const char16_t* CaCertificates) {
  return Guarded(lib, E::CreateDirStructure,
                 [&] { return Engine(Handle)->CreateDirStructure(selfcert, CaCertificates); });
}

int32_t C::VerifySignWOCheckValidity(L lib, void* Handle, void* mData, int32_t mSize,
                                     void* mSignData, int32_t mSignSize, char16_t* UID) {
  return Guarded(lib, E::VerifySignWOCheckValidity, [&] {
    return Engine(Handle)->VerifySignWOCheckValidity(mData, mSize, mSignData, mSignSize, UID);
  });
}

int32_t C::CertAndRequestTransferMatch(L lib, void* Handle, char* aCertificateTransfer,
                                       char* aRequestTransfer, CxBool32* aMatchResult) {
  return Guarded(lib, E::CertAndRequestTransferMatch, [&] {
    // aMatchResult is checked and passed by reference; a nil pointer answers the exception code
    // without the engine being called.
    return Engine(Handle)->CertAndRequestTransferMatch(aCertificateTransfer, aRequestTransfer,
                                                       Ref(aMatchResult));
  });
}

// ---- Optional entries --------------------------------------------------------------------

int32_t C::HashData(L lib, void* Handle, void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                    void* aHashBuffer, int32_t* aHashSize) {
  return Guarded(lib, E::HashData, [&] {
    // aBufSize is unsigned and forwarded as given; only aHashSize is checked for nil.
    return Engine(Handle)->HashData(aBuffer, aBufSize, aOutType, aHashBuffer, Ref(aHashSize));
  });
}

int32_t C::GetPureSign(L lib, void* Handle, void* aSign, uint32_t aSignSize, int32_t aOutType,
                       void* aPureSign, int32_t* aPureSignLen) {
  return Guarded(lib, E::GetPureSign, [&] {
    return Engine(Handle)->GetPureSign(aSign, aSignSize, aOutType, aPureSign, Ref(aPureSignLen));
  });
}

int32_t C::GetUIDByCertIdent(L lib, void* Handle, const char16_t* CertIdent,
                             char16_t* UID) {
  return Guarded(lib, E::GetUIDByCertIdent,
                 [&] { return Engine(Handle)->GetUIDByCertIdent(CertIdent, UID); });
}

int32_t C::RegisterOIDInfo(L lib, void* Handle, const char16_t* aOID,
                           const char16_t* aOIDName) {
  return Guarded(lib, E::RegisterOIDInfo, [&] {
    // Both texts are copied into std::u16string, nil becoming empty, before the engine sees them.
    return Engine(Handle)->RegisterOIDInfo(TextOf(aOID), TextOf(aOIDName));
  });
}

int32_t C::GetParamInfo(L lib, void* Handle, int32_t aParamNum, int32_t* aParamType,
                        void* aParamInfo, int32_t* aInfoLength) {
  return Guarded(lib, E::GetParamInfo, [&] {
    // One of the three entries that answer the library's exception code even under
    // TExportGuard::ParamInfoImportExport; both aParamType and aInfoLength must be non-nil.
    return Engine(Handle)->GetParamInfo(aParamNum, Ref(aParamType), aParamInfo, Ref(aInfoLength));
  });
}

int32_t C::Import(L lib, void* Handle, int32_t aDataType, int32_t aFlags, void* aData,
                  int32_t aDataSize) {
  // Also guarded under ParamInfoImportExport; aData and aDataSize reach the engine as given.
  return Guarded(lib, E::Import,
                 [&] { return Engine(Handle)->Import(aDataType, aFlags, aData, aDataSize); });
}

int32_t C::ExportObject(L lib, void* Handle, int32_t aDataType, void* aParamData,
                        int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t* aDataSize) {
  return Guarded(lib, E::ExportObject, [&] {
    // The third such entry; aDataSize is passed by reference, so the engine can change the host's
    // value.
    return Engine(Handle)->ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData,
                                        Ref(aDataSize));
  });
}

}  // namespace cx
