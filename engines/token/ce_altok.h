// The token engine class of cx_token2x ("ZAZ Token GOST"): 30 named
// parameters turned into token-context parameters before each operation,
// a process-wide cache of token contexts keyed by those parameters, and the
// engine's operations.
#pragma once

#include <cstdint>
#include <string>

#include "altok_h.h"
#include "cryptobj.h"
#include "cx_results_token.h"

namespace token {

// Parameter numbers (1-based, as GetParamInfo counts them).
enum TTokenParam : int32_t {
  kParamDeviceID = 1,
  kParamCurrentCertificate,
  kParamCertificatesDir,
  kParamCADir,
  kParamEncryptForUID,
  kParamKeyRequestTimeOut,
  kParamLastOperationTimeOut,
  kParamKeyGenDeviceID,
  kParamKeyGenRequestFilename,
  kParamKeyGenCommonName,
  kParamKeyGenCountry,
  kParamKeyGenState,
  kParamKeyGenCity,
  kParamKeyGenCompany,
  kParamKeyGenDepartment,
  kParamKeyGenTitle,
  kParamKeyGenEMail,
  kParamKeyGenOGRN,
  kParamKeyGenOGRNIP,
  kParamKeyGenSNILS,
  kParamKeyGenINN,
  kParamCacheID,
  kParamDeviceScanDepth,
  kParamDeviceName,
  kParamKeyGenAlgorithm,
  kParamSafeDevice,
  kParamSignMode,
  kParamHashAlgorithm,
  kParamSignAlgorithm,
  kParamKeyGenStreet,
  kParamCount = kParamKeyGenStreet
};

// Frees every cached token context (each logs out), then every library
// object (finalised when due, unloaded). Runs when the engine library
// unloads, and at process exit before the token libraries end.
void FreeContextCache();

class TARDTokenEngine : public TCryptoEngine {
 public:
  TARDTokenEngine();
  const char16_t* ClassName() const override { return u"TARDTokenEngine"; }
  int32_t ExceptionCode() const override { return CX_TOKEN_EXCEPTION; }

  // Imports.
  int32_t IncludePKBuffer(int32_t, void*, int32_t) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ImportTokenLogoutFlag() override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  cx::TPasswordRequestCopies* PasswordRequestCopies() override { return &TARDToken_DLL::PasswordRequestCopies(); }

  // Exports.
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportOpenKey(int32_t, void*, void*, int32_t&) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ETokenReport(int32_t, void*, int32_t, int32_t, void*, int32_t&) override {
    return CX_TOKEN_NOT_SUPPORTED;
  }
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                  void* aData, int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t, void*, int32_t, void*, int32_t&) override {
    return CX_TOKEN_NOT_SUPPORTED;
  }
  int32_t ExportParamCheckRes(int32_t, void*, int32_t&) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                              int32_t& aDataSize) override;
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                 bool& aCompatible) override;
  int32_t ExportTokenSerialList(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                             int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportTokenNameList(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                              int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportTokenMechanismInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t& aDataSize) override;

  // Limits.
  int32_t GetMaxEncodeAddition() override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t GetMaxSignatureLength() override { return 6144; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxPublicKeyTransferSize() override { return 10240; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 4; }
  int32_t GetRemoteGenType() override { return 1; }
  int32_t GetMaxReportSize() override { return 4096; }
  int32_t GetMaxAdditionEx(const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }

  // Operations.
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t EncodeData(void*, int32_t&, const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t DecodeData(void*, int32_t&, const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t IncludePublicKey(const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  // ClearCash: the token login of the context of this handle's settings
  // is given up once no operation of the context runs, so that its next
  // signature asks for the PIN again (the token's login ends with the last
  // context that holds it). Asked from inside a host callback that came
  // while this thread holds a context's lock (the PIN request of a load),
  // it is made once the asking operation has ended.
  void ResetAllKeys() override;
  int32_t UpdateCertificateCash(const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t RemoveCertificate(const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override;
  int32_t IncludePublicEncodeKey(const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t RemoteGenerateStart(char*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t RemoteGenerateFinish(char*) override { return 0; }
  int32_t ExcludeSelfPublicKeyTransfer(char*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t IncludePublicKeyTransfer(char*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t GetPublicKeyTransfer(const char16_t*, char*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t AddSign(void*, int32_t&, const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t RemoveSignature(void*, int32_t&, char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t SaveSignedDataToFile(void*, int32_t, void*, int32_t, const char16_t*) override {
    return CX_TOKEN_NOT_SUPPORTED;
  }
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t CreateDirStructure(const char16_t*, const char16_t*) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  int32_t ConvertTransferToSignedRequest(char*) override { return 0; }
  int32_t HashData(void*, uint32_t, int32_t, void*, int32_t&) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t GetPureSign(void*, uint32_t, int32_t, void*, int32_t&) override { return CX_TOKEN_NOT_SUPPORTED; }
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;
  int32_t GetTokenID(std::string&) override { return CX_TOKEN_NOT_SUPPORTED; }

  // The steps of the public calls, public so that each can be driven and
  // checked on its own.
  TUserParam FillUserParam() const;
  TKeyGenParam FillKeyGenParam() const;
  // The criteria text a context is cached under.
  static std::string Criteria(const TUserParam& aParam);
  int32_t GetCryptoAPI(TUserParam& aParam, TARDToken_DLL*& aContext);
  // The error text of a code, without the exception text of -2.
  std::u16string ErrorText(int32_t aCode) const;

  int32_t FLoadCComDllErrorCode = 0;

 private:
  const std::u16string& Param(TTokenParam aParam) const {
    return FParamValues[size_t(aParam) - 1];
  }
  // Every operation may have loaded a token module: the release of the
  // context cache is armed after it.
  int32_t OperationFrame(TGuardedCall aGuarded) override;
  // An operation on the context of the current parameters: the context is
  // looked up (its failure answered unchanged), then aBody runs on it as
  // GuardedOp aOperation.
  template <class F>
  int32_t WithContext(const char16_t* aOperation, F&& aBody);
  int32_t ReportOfBuffer(const std::vector<uint8_t>& aData, std::u16string& aReport);
};

}  // namespace token
