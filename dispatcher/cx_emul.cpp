// The in-process function table of the emulation engines: one adapter per
// engine library entry, calling the engine operation of the same meaning
// exactly as an engine library's exports do. The adapters catch nothing; an
// exception reaches the dispatcher's export, which answers -1.
#include <string>

#include "CryptSet.h"
#include "KxSysTools.h"
#include "ce_emul1.h"
#include "ce_emul2.h"

namespace cxhub {
namespace {

TCryptoEngine* E(void* aEngine) {
  if (aEngine == nullptr) emul::RaiseNilPointer("engine");
  return static_cast<TCryptoEngine*>(aEngine);
}

template <class T>
T& Ref(T* p, const char* what) {
  if (p == nullptr) emul::RaiseNilPointer(what);
  return *p;
}

std::u16string Str(const char16_t* text) { return text != nullptr ? text : u""; }

#define CX_ADAPTER(Ret, Name, ...) Ret CX_STDCALL Emu_##Name(void* aEngine __VA_OPT__(, ) __VA_ARGS__)

void* CX_STDCALL Emu_GetCryptObj(const char16_t* EngineName) {
  const std::u16string_view name = EngineName != nullptr ? EngineName : u"";
  if (name == u"Emulation/1.0") return static_cast<TCryptoEngine*>(new TEmu1CryptoEngine);
  if (name == u"Emulation/2.0") return static_cast<TCryptoEngine*>(new TEmu2CryptoEngine);
  return nullptr;
}
void CX_STDCALL Emu_DoneEngine(void* aEngine) { delete static_cast<TCryptoEngine*>(aEngine); }
int32_t CX_STDCALL Emu_CheckCompatibles(const char16_t*) { return 0; }

CX_ADAPTER(int32_t, GetMaxEncodeAddition) { return E(aEngine)->GetMaxEncodeAddition(); }
CX_ADAPTER(int32_t, GetMaxSignatureLength) { return E(aEngine)->GetMaxSignatureLength(); }
CX_ADAPTER(int32_t, GetMaxUIDLength) { return E(aEngine)->GetMaxUIDLength(); }
CX_ADAPTER(int32_t, GetMaxCryptoParamNameLength) {
  return E(aEngine)->GetMaxCryptoParamNameLength();
}
CX_ADAPTER(int32_t, GetMaxCryptoParamValueLength) {
  return E(aEngine)->GetMaxCryptoParamValueLength();
}
CX_ADAPTER(int32_t, GetMaxErrorStringLength) { return E(aEngine)->GetMaxErrorStringLength(); }
CX_ADAPTER(int32_t, GetCryptoParamNumber) { return E(aEngine)->GetCryptoParamNumber(); }
CX_ADAPTER(void, GetCryptoParamName, int32_t i, char16_t* Name) {
  E(aEngine)->GetCryptoParamName(i, Name);
}
CX_ADAPTER(void, GetCryptoParamValue, int32_t i, char16_t* Value) {
  E(aEngine)->GetCryptoParamValue(i, Value);
}
CX_ADAPTER(int32_t, SetCryptoParamValue, int32_t i, const char16_t* Value) {
  return E(aEngine)->SetCryptoParamValue(i, Value);
}
CX_ADAPTER(int32_t, GetEncodeUIDBySignUID, const char16_t* SignUID, char16_t* EncodeUID) {
  return E(aEngine)->GetEncodeUIDBySignUID(SignUID, EncodeUID);
}
CX_ADAPTER(void, GetCryptoErrorString, int32_t ErrorCode, char16_t* ErrorStr) {
  E(aEngine)->GetCryptoErrorString(ErrorCode, ErrorStr);
}
CX_ADAPTER(int32_t, EncodeData, void* mData, int32_t* mSize, const char16_t* UID) {
  return E(aEngine)->EncodeData(mData, Ref(mSize, "size"), UID);
}
CX_ADAPTER(int32_t, DecodeData, void* mData, int32_t* mSize, const char16_t* UID) {
  return E(aEngine)->DecodeData(mData, Ref(mSize, "size"), UID);
}
CX_ADAPTER(int32_t, SignData, void* mData, int32_t mSize, void* mSignData,
           int32_t* mSignSize, const char16_t* UID) {
  return E(aEngine)->SignData(mData, mSize, mSignData,
                              Ref(mSignSize, "signature size"), UID);
}
CX_ADAPTER(int32_t, VerifyData, void* mData, int32_t mSize, void* mSignData,
           int32_t mSignSize, char16_t* UID) {
  return E(aEngine)->VerifyData(mData, mSize, mSignData,
                                mSignSize, UID);
}
CX_ADAPTER(int32_t, GetCurrentUserUID, char16_t* CurrentUID) {
  return E(aEngine)->GetCurrentUID(CurrentUID);
}
CX_ADAPTER(int32_t, GenerateNewSSK) { return E(aEngine)->GenerateNewSSK(); }
CX_ADAPTER(int32_t, GenerateNewSEK) { return E(aEngine)->GenerateNewSEK(); }
CX_ADAPTER(CxBool32, IsDifferentKeys) { return E(aEngine)->IsDifferentKeys() ? -1 : 0; }
CX_ADAPTER(void, SetPasswordRequestFunc, CxPassRequestFunc Value) {
  E(aEngine)->SetPasswordRequest(Value);
}
CX_ADAPTER(int32_t, GetMaxPasswordLength) { return E(aEngine)->GetMaxPasswordLength(); }
CX_ADAPTER(int32_t, IncludePublicKey, const char16_t* aFileName) {
  return E(aEngine)->IncludePublicKey(aFileName);
}
CX_ADAPTER(int32_t, IncludePublicEncodeKey, const char16_t* aFileName) {
  return E(aEngine)->IncludePublicEncodeKey(aFileName);
}
CX_ADAPTER(int32_t, SignFile, const char16_t* aFileName) { return E(aEngine)->SignFile(aFileName); }
CX_ADAPTER(int32_t, VerifyFile, const char16_t* aFileName, char16_t* aUID) {
  return E(aEngine)->VerifyFile(aFileName, aUID);
}
CX_ADAPTER(int32_t, RemoveSignaturesFromFile, const char16_t* aFileName) {
  return E(aEngine)->RemoveSignaturesFromFile(aFileName);
}
CX_ADAPTER(void, GetLastErrorMessage, char16_t* ErrorStr) {
  E(aEngine)->GetLastErrorMessage(ErrorStr);
}
// The dispatcher's process root first (the same root again passes quietly),
// then the engine's.
CX_ADAPTER(void, SetRootPath, const char16_t* RootPath) {
  SetGlobalRootPath(Str(RootPath));
  E(aEngine)->SetRootPath(Str(RootPath));
}
CX_ADAPTER(int32_t, TransSignatureFromFileToTM) { return E(aEngine)->TransSignatureFromFileToTM(); }
CX_ADAPTER(int32_t, TransPrivateKeyFromFileToTM) {
  return E(aEngine)->TransPrivateKeyFromFileToTM();
}
CX_ADAPTER(void, SetTMRequestFunc, TTMRequestFunc Value) {
  // The engine keeps the callback in its own field for it.
  static_cast<TEmuCryptoEngine*>(E(aEngine))
      ->SetTMRequest(Value);
}
CX_ADAPTER(void, ClearCash) { E(aEngine)->ResetAllKeys(); }
CX_ADAPTER(int32_t, RemoteGenerateStart, char* aPublicKeyTransfer) {
  return E(aEngine)->RemoteGenerateStart(aPublicKeyTransfer);
}
CX_ADAPTER(void, SetRemoteGeneratePath, const char16_t* aPath) {
  E(aEngine)->SetKeyTemplatePath(Str(aPath));
}
CX_ADAPTER(int32_t, AddSign, void* mData, int32_t* mSize, const char16_t* UID) {
  return E(aEngine)->AddSign(mData, Ref(mSize, "size"), UID);
}
CX_ADAPTER(int32_t, RemoveSign, void* mData, int32_t* mSize, const char16_t* UID) {
  return E(aEngine)->RemoveSignature(mData, Ref(mSize, "size"), UID);
}
CX_ADAPTER(int32_t, GetMaxSignAddition) { return E(aEngine)->GetMaxSignAddition(); }
CX_ADAPTER(int32_t, GetPublicKeyTransfer, const char16_t* aUID, char* aPublicKeyTransfer) {
  return E(aEngine)->GetPublicKeyTransfer(aUID, aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, RemoteGenerateFinish, char* aPublicKeyTransfer) {
  return E(aEngine)->RemoteGenerateFinish(aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, SavePublicKeyFromTransfer, const char16_t* aDestPath,
           char* aPublicKeyTransfer) {
  return E(aEngine)->SavePublicKeyFromTransfer(aDestPath, aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, GetMaxPublicKeyTransferSize) {
  return E(aEngine)->GetMaxPublicKeyTransferSize();
}
CX_ADAPTER(int32_t, IncludePublicKeyTransfer, char* aPublicKeyTransfer) {
  return E(aEngine)->IncludePublicKeyTransfer(aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, ExcludeSelfPublicKeyTransfer, char* aPublicKeyTransfer) {
  return E(aEngine)->ExcludeSelfPublicKeyTransfer(aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, GetMaxFilePathLength) { return E(aEngine)->GetMaxFilePathLength(); }
CX_ADAPTER(int32_t, GetRemoteGenType) { return E(aEngine)->GetRemoteGenType(); }
CX_ADAPTER(int32_t, SaveSignedDataToFile, void* DataPtr, int32_t DataSize,
           void* SignPtr, int32_t SignSize, const char16_t* FileName) {
  return E(aEngine)->SaveSignedDataToFile(DataPtr, DataSize,
                                          SignPtr, SignSize, FileName);
}
CX_ADAPTER(int32_t, GetPublicKeyTransferByFile, char* aPublicKeyTransfer,
           const char16_t* aFilenames) {
  return E(aEngine)->GetPublicKeyTransferByFile(aPublicKeyTransfer, aFilenames);
}
CX_ADAPTER(int32_t, GetMaxReportSize) { return E(aEngine)->GetMaxReportSize(); }
CX_ADAPTER(int32_t, GetReport, const char16_t* UID, char16_t* Report) {
  return E(aEngine)->GetReport(UID, Report);
}
CX_ADAPTER(int32_t, GetMaxAdditionEx, const char16_t* aUIDs) {
  return E(aEngine)->GetMaxAdditionEx(aUIDs);
}
CX_ADAPTER(int32_t, GetUIDByPublicKeyTransfer, char* aPublicKeyTransfer, char16_t* UID) {
  return E(aEngine)->GetUIDByPublicKeyTransfer(aPublicKeyTransfer, UID);
}
CX_ADAPTER(int32_t, UpdateCertificateCash, const char16_t* aUID) {
  TCryptoEngine* engine = E(aEngine);
  const int32_t result = engine->UpdateCertificateCash(aUID);
  if (result != -1) return result;
  engine->ResetAllKeys();
  return 0;
}
CX_ADAPTER(int32_t, GetMaxPublicKeyPropertiesLength) { return E(aEngine)->GetMaxReportSize(); }
CX_ADAPTER(int32_t, GetPublicKeyProperties, const char16_t* UID, char16_t* Report) {
  return E(aEngine)->GetReport(UID, Report);
}
CX_ADAPTER(int32_t, RemoteGenerateStartEx, const char16_t* aNewUID, char* aPublicKeyTransfer,
           int32_t* aStep) {
  return E(aEngine)->RemoteGenerateStartEx(aNewUID, aPublicKeyTransfer, Ref(aStep, "step"));
}
CX_ADAPTER(int32_t, RemoteGenerateFinishEx, char* aPublicKeyTransfer, int32_t* aStep) {
  return E(aEngine)->RemoteGenerateFinishEx(aPublicKeyTransfer, Ref(aStep, "step"));
}
CX_ADAPTER(int32_t, GetPublicKeyPropertiesByTransfer, char* aPublicKeyTransfer,
           char16_t* Report) {
  return E(aEngine)->GetReportByTransfer(aPublicKeyTransfer, Report);
}
CX_ADAPTER(int32_t, GetPublicKeyPropertiesByFile, const char16_t* aFilename, char16_t* Report) {
  return E(aEngine)->GetReportByFile(aFilename, Report);
}
CX_ADAPTER(int32_t, IncludeCACertificateFromTransfer, char* aPublicKeyTransfer) {
  return E(aEngine)->IncludeCACertificateFromTransfer(aPublicKeyTransfer);
}
CX_ADAPTER(int32_t, CreateDirStructure, const char16_t* selfcert, const char16_t* CaCertificates) {
  return E(aEngine)->CreateDirStructure(selfcert, CaCertificates);
}
CX_ADAPTER(int32_t, RemoveCertificate, const char16_t* UID) {
  return E(aEngine)->RemoveCertificate(UID);
}
CX_ADAPTER(int32_t, VerifySignWOCheckValidity, void* mData, int32_t mSize,
           void* mSignData, int32_t mSignSize, char16_t* UID) {
  return E(aEngine)->VerifySignWOCheckValidity(mData, mSize,
                                               mSignData, mSignSize, UID);
}
CX_ADAPTER(int32_t, CertAndRequestTransferMatch, char* aCertificateTransfer,
           char* aRequestTransfer, CxBool32* aMatchResult) {
  return E(aEngine)->CertAndRequestTransferMatch(aCertificateTransfer,
                                                 aRequestTransfer,
                                                 Ref(aMatchResult, "match result"));
}
CX_ADAPTER(int32_t, IncludeCRL, const char16_t* aCRLFileName) {
  return E(aEngine)->IncludeCRL(aCRLFileName);
}
CX_ADAPTER(int32_t, ConvertTransferToSignedRequest, char* aRequestTransfer) {
  return E(aEngine)->ConvertTransferToSignedRequest(aRequestTransfer);
}
CX_ADAPTER(int32_t, HashData, void* aBuffer, uint32_t aBufSize, int32_t aOutType,
           void* aHashBuffer, int32_t* aHashSize) {
  return E(aEngine)->HashData(aBuffer, aBufSize, aOutType, aHashBuffer,
                              Ref(aHashSize, "hash size"));
}
CX_ADAPTER(int32_t, GetPureSign, void* aSign, uint32_t aSignSize, int32_t aOutType,
           void* aPureSign, int32_t* aPureSignLen) {
  return E(aEngine)->GetPureSign(aSign, aSignSize, aOutType, aPureSign,
                                 Ref(aPureSignLen, "size"));
}
CX_ADAPTER(int32_t, ShowCertificate, const char16_t* aUID) {
  return E(aEngine)->ShowCertificate(aUID);
}
CX_ADAPTER(int32_t, GetUIDByCertIdent, const char16_t* CertIdent, char16_t* UID) {
  return E(aEngine)->GetUIDByCertIdent(CertIdent, UID);
}
CX_ADAPTER(int32_t, InstallCertsInMyStore, const char16_t* aEKUoids) {
  return E(aEngine)->InstallCertsInMyStore(aEKUoids);
}
CX_ADAPTER(int32_t, RegisterOIDInfo, const char16_t* aOID, const char16_t* aOIDName) {
  return E(aEngine)->RegisterOIDInfo(Str(aOID), Str(aOIDName));
}
CX_ADAPTER(int32_t, GetParamInfo, int32_t aParamNum, int32_t* aParamType, void* aParamInfo,
           int32_t* aInfoLength) {
  return E(aEngine)->GetParamInfo(aParamNum, Ref(aParamType, "parameter type"), aParamInfo,
                                  Ref(aInfoLength, "size"));
}
CX_ADAPTER(int32_t, Import, int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize) {
  return E(aEngine)->Import(aDataType, aFlags, aData, aDataSize);
}
CX_ADAPTER(int32_t, ExportObject, int32_t aDataType, void* aParamData, int32_t aParamDataSize,
           int32_t aFlags, void* aData, int32_t* aDataSize) {
  return E(aEngine)->ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData,
                                  Ref(aDataSize, "size"));
}

#undef CX_ADAPTER

}  // namespace

void FillEmulatorFunctions(TCryptEngineFunctions& f) {
#define CX_FILL(No, Name) f.Name = &Emu_##Name;
  CX_ENGINE_ENTRIES(CX_FILL)
#undef CX_FILL
}

}  // namespace cxhub
