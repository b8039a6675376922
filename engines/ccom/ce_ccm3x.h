// The Crypto-COM engine class: 30 named parameters turned into the key
// context's parameter records before each operation, a process-wide cache
// of key contexts keyed by those parameters, and the engine's operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ccm3x_h.h"
#include "cryptobj.h"

namespace ccom {

// Parameter numbers (1-based, as GetParamInfo counts them).
enum TCComParam : int32_t {
  kParamUserPKey = 1,
  kParamUserSKey,
  kParamKeyDevice,
  kParamAbonentsDir,
  kParamEncryptMethod,
  kParamEncryptForUID,
  kParamKeyRequestTimeOut,
  kParamLastOperationTimeOut,
  kParamKeyGenUID,
  kParamKeyGenCommonName,
  kParamKeyGenCountry,
  kParamKeyGenState,
  kParamKeyGenCity,
  kParamKeyGenCompany,
  kParamKeyGenDepartment,
  kParamKeyGenTitle,
  kParamKeyGenEMail,
  kParamKeyGenPKeyFilename,
  kParamKeyGenSKey,
  kParamKeyGenKeyDevice,
  kParamDetailErrorFile,
  kParamDeviceScanDepth,
  kParamSignMode,
  kParamKeyGenOGRN,
  kParamKeyGenSNILS,
  kParamKeyGenINN,
  kParamKeyGenOGRNIP,
  kParamKeyGenStreet,
  kParamKeyGenSurName,
  kParamKeyGenGivenName,
  kParamCount = kParamKeyGenGivenName
};

// The block a public-key transfer carries: a UID and a public-key buffer,
// zero-filled before its fields are written.
struct TCCom3x_TransferBlock {
  char UID[256];
  int32_t DataLength;
  uint8_t PKeyBuffer[1180];
};
static_assert(sizeof(TCCom3x_TransferBlock) == 1440);
static_assert(offsetof(TCCom3x_TransferBlock, DataLength) == 256);
static_assert(offsetof(TCCom3x_TransferBlock, PKeyBuffer) == 260);

// Key device text: "ETOKEN2_0A1B" gives "ETOKEN", slot 2, serial "0A1B".
void ParseKeyDevice(const std::u16string& aText, std::string& aKeyDevice, int32_t& aTokenSlot,
                    std::string& aSerialNo);
// False for a token key directory whose name is reserved on the token.
bool CheckTokenDirName(const std::string& aPath, const std::string& aKeyDevice);

// Frees every cached key context and then the library loader; called when
// the engine library unloads, and safe to call again for a fresh process
// state.
void FreeContextCache();
// Keeps the release of the context cache ahead, at process exit, of the
// libraries loaded so far (see cx::TExitRelease).
void ArmContextCacheRelease() noexcept;

class TCryptoCom3xEngine : public TCryptoEngine {
 public:
  TCryptoCom3xEngine();
  const char16_t* ClassName() const override { return u"TCryptoCom3xEngine"; }
  int32_t ExceptionCode() const override { return CX_CCOM_EXCEPTION; }

  // Imports.
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ImportTokenLogoutFlag() override;
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  cx::TPasswordRequestCopies* PasswordRequestCopies() override { return &TCCom3x_DLL::PasswordRequestCopies(); }
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;

  // Exports.
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                  void* aData, int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;

  // Tokens (ce_ccm3x_token.cpp).
  int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                           int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                              int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                           int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ETokenReport(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                       int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t GetTokenID(std::string& sID) override;

  // Limits.
  int32_t GetMaxSignatureLength() override { return GetMaxUIDLength() + 82; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 4; }
  int32_t GetMaxPublicKeyTransferSize() override { return (GetMaxSignAddition() + 1440) * 2; }
  int32_t GetMaxReportSize() override { return 2048; }
  int32_t GetRemoteGenType() override { return 0; }

  // Operations.
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  void ResetAllKeys() override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;

  // Envelopes and hashing.
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t GetMaxEncodeAddition() override;
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;

  // Public-key transfers.
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize) override;
  // Remote key generation.
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                             int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                int32_t& aStep) override;
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  // A new key pair for aNewUID and its transfer, signed with the current key.
  int32_t InternalRemoteGenerateStart(char* aPublicKeyTransfer, const std::u16string& aNewUID,
                                      bool aUseKeyGenParams);

  // The transfer text of a public-key buffer, signed with the current key,
  // into a buffer of GetMaxPublicKeyTransferSize bytes.
  int32_t PrepareTransferByBuffer(const uint8_t* aPKey, int32_t aPKeySize,
                                  char* aPublicKeyTransfer, const std::string& aUID);
  // Decodes a transfer text, verifies and removes its signature.
  int32_t GetPublicKeyBlockByTransfer(const char* aPublicKeyTransfer,
                                      TCCom3x_TransferBlock& Block);

  // The steps of the public calls, public so that each can be driven and
  // checked on its own.
  int32_t ReadUserParam(TCCom3x_UserParam& UP);
  int32_t ReadKeyGenParam(TCCom3x_KeyGenParam& KG);
  int32_t GetCryptoAPI(const TCCom3x_UserParam& UP, TCCom3x_DLL*& aContext, bool aFake);
  // The error text of a code, without the exception text of -2.
  static std::u16string ErrorText(int32_t aCode);

 private:
  const std::u16string& Param(TCComParam aParam) const { return FParamValues[size_t(aParam) - 1]; }
  // An operation may have loaded the library or a token module: the
  // release of the context cache is armed after it.
  int32_t OperationFrame(TGuardedCall aGuarded) override {
    const int32_t r = aGuarded();
    ArmContextCacheRelease();
    return r;
  }
  // The steps shared by the operations on a context: parameters, context
  // (the fake one when aFake), then the body as GuardedOp aOperation.
  template <class F>
  int32_t WithContext(const char16_t* aOperation, F&& aBody, bool aFake = false);
  int32_t ReportToBuffer(const std::u16string& aReport, char16_t* aDest);
  int32_t IncludeKeyFile(const char16_t* aOperation, const char16_t* aFileName);
  // The token listings of ExportObject 36 and 38 on the fake context.
  template <class F>
  int32_t ExportTokenText(const char16_t* aOperation, void* aData, int32_t& aDataSize, F&& aList);
  // ETokenReport's steps; aLabel names the running step in an exception text.
  int32_t ETokenReportSteps(TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP, int32_t aDataType,
                            const std::string& aDir, int32_t aFlags, void* aData,
                            int32_t& aDataSize, std::u16string& aLabel);
};

}  // namespace ccom
