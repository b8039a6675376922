// An engine whose every virtual operation raises, for checking that the
// export layer keeps each exception inside the library.
#pragma once

#include "CxExcept.h"
#include "cryptobj.h"

// Test double derived from TCryptoEngine in which each override except ClassName calls Fail, which
// throws an Exception and never returns. The export-guard test passes an instance to each export
// as its engine handle and expects the library's error answer back instead of the exception.
// Because Fail is [[noreturn]], the overrides that return values need no return statement. No
// output parameter (size, buffer, flag or string) is ever written. ClassName answers normally. The
// class keeps no state and does not override the destructor, so releasing it runs only the
// inherited one.
class TThrowingEngine : public TCryptoEngine {
 public:
  // The only override that answers instead of raising. It returns a string literal with static
  // storage, so the pointer stays valid after the object is freed.
  const char16_t* ClassName() const override { return u"TThrowingEngine"; }

  // The buffer-loading operations take a pointer and a byte count but throw before reading either.
  // Any buffer, including a null one, leads to the same exception.
  int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t IncludePublicEncodeKeyBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  // This is the file-based variant with no size. It throws before the pointer is examined, so a
  // null pointer raises exactly as a valid one does.
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override { Fail(); }
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  // The flag and handler setters below raise as well. A caller that configures the engine before
  // using it gets the exception at the first setter, not at a later operation.
  int32_t ImportTokenLogoutFlag() override { Fail(); }
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override { Fail(); }
  int32_t ImportNeedThreadFlag(bool aValue) override { Fail(); }
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t ImportDelKeyRequestFunc(int32_t aFlags, void* aData) override { Fail(); }
  int32_t ImportWindowHandle(int32_t aFlags, void* aData) override { Fail(); }
  // Each Export method with an int32_t& size parameter leaves that size untouched. After the
  // exception, the caller's variable keeps the value it had before the call.
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  // The methods that take a data type first share one shape: type, parameter buffer with its size,
  // flags, output buffer and in/out size. All of them throw the same way, so no data type changes
  // the outcome.
  int32_t ExportDataType18(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ETokenReport(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  // Here the size is passed by value. The buffer is never filled, so after the exception its bytes
  // are whatever the caller left there.
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override { Fail(); }
  int32_t OpenSSLSignData(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  // aCompatible is never assigned, so a caller that reads it after catching the exception sees its
  // own earlier value.
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID, bool& aCompatible) override { Fail(); }
  int32_t ExportOTPCertificate(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ReplaceOTPSignCertData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportOTPSignReport(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTokenSerialList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTokenNameList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t SetKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportTokenMechanismInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize) override { Fail(); }
  // The void setters raise too. An export that returns nothing must therefore swallow the
  // exception itself, which is why the guard test expects no escape for procedures.
  void SetPasswordRequest(TPassRequestFunc Value) override { Fail(); }
  void SetPasswordRequestEx(TPassRequestExFunc Value) override { Fail(); }
  void SetKeyTemplatePath(const std::u16string& Value) override { Fail(); }
  // The limit queries throw instead of reporting a size. The guard test expects the export layer
  // to turn each of these into -1.
  int32_t GetMaxEncodeAddition() override { Fail(); }
  int32_t GetMaxSignatureLength() override { Fail(); }
  int32_t GetMaxUIDLength() override { Fail(); }
  int32_t GetMaxCryptoParamNameLength() override { Fail(); }
  int32_t GetMaxCryptoParamValueLength() override { Fail(); }
  int32_t GetMaxErrorStringLength() override { Fail(); }
  int32_t GetMaxPasswordLength() override { Fail(); }
  int32_t GetCryptoParamNumber() override { Fail(); }
  // The name and value readers never write into the caller's char16_t buffer, not even a
  // terminator, so it keeps its earlier contents.
  void GetCryptoParamName(int32_t i, char16_t* Name) override { Fail(); }
  void GetCryptoParamValue(int32_t i, char16_t* Value) override { Fail(); }
  int32_t SetCryptoParamValue(int32_t i, const char16_t* Value) override { Fail(); }
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override { Fail(); }
  int32_t GetCurrentUID(char16_t* CurrentUID) override { Fail(); }
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override { Fail(); }
  // mSize is not changed on the way out. A caller that reads it after the failure sees the size it
  // passed in, not an encoded length.
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override { Fail(); }
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override { Fail(); }
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize, const char16_t* UID) override { Fail(); }
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize, char16_t* UID) override { Fail(); }
  int32_t IncludePublicKey(const char16_t* aFileName) override { Fail(); }
  // ResetAllKeys raises even though it has no result to report.
  void ResetAllKeys() override { Fail(); }
  int32_t UpdateCertificateCash(const char16_t* aUID) override { Fail(); }
  int32_t RemoveCertificate(const char16_t* UID) override { Fail(); }
  int32_t IncludeCRL(const char16_t* aCRLFileName) override { Fail(); }
  void GetLastErrorMessage(char16_t* ErrorStr) override { Fail(); }
  int32_t GenerateNewSSK() override { Fail(); }
  int32_t GenerateNewSEK() override { Fail(); }
  // IsDifferentKeys returns bool but still throws. The guard test counts it among the size
  // queries, which answer -1.
  bool IsDifferentKeys() override { Fail(); }
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override { Fail(); }
  int32_t SignFile(const char16_t* aFileName) override { Fail(); }
  int32_t VerifyFile(const char16_t* aFileName, char16_t* aUID) override { Fail(); }
  int32_t RemoveSignaturesFromFile(const char16_t* aFileName) override { Fail(); }
  int32_t TransPrivateKeyFromFileToTM() override { Fail(); }
  int32_t TransSignatureFromFileToTM() override { Fail(); }
  int32_t GetMaxPublicKeyTransferSize() override { Fail(); }
  // The remote-generation and transfer operations take raw char buffers, which are never read or
  // written here.
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override { Fail(); }
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override { Fail(); }
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override { Fail(); }
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override { Fail(); }
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override { Fail(); }
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override { Fail(); }
  // aStep is never advanced, so a caller that runs steps in a loop gets the exception on its first
  // call.
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override { Fail(); }
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override { Fail(); }
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override { Fail(); }
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override { Fail(); }
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override { Fail(); }
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override { Fail(); }
  int32_t GetMaxSignAddition() override { Fail(); }
  int32_t GetMaxMultiEncodeAddition(int32_t aUserCount) override { Fail(); }
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize, const char16_t* FileName) override { Fail(); }
  int32_t GetRemoteGenType() override { Fail(); }
  int32_t GetMaxReportSize() override { Fail(); }
  int32_t GetReport(const char16_t* UID, char16_t* Report) override { Fail(); }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override { Fail(); }
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override { Fail(); }
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override { Fail(); }
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override { Fail(); }
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override { Fail(); }
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize, char16_t* UID) override { Fail(); }
  // aMatchResult is never assigned before the throw.
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer, CxBool32& aMatchResult) override { Fail(); }
  int32_t ConvertTransferToSignedRequest(char* aRequestTransfer) override { Fail(); }
  // The buffer size here, and in GetPureSign, is uint32_t rather than int32_t. The throw happens
  // before it is used, so no conversion of it takes place.
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer, int32_t& aHashSize) override { Fail(); }
  int32_t ShowCertificate(const char16_t* aUID) override { Fail(); }
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign, int32_t& aPureSignLen) override { Fail(); }
  int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) override { Fail(); }
  int32_t InstallCertsInMyStore(const char16_t* aEKUoids) override { Fail(); }
  int32_t RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName) override { Fail(); }
  // GetParamInfo, Import and ExportObject throw like the rest. In the guard test these three keep
  // the library's own code, even for libraries flagged onlyThreeGuarded.
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override { Fail(); }
  int32_t Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize) override { Fail(); }
  int32_t ExportObject(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize) override { Fail(); }
  // The std::string output is left exactly as the caller passed it.
  int32_t GetTokenID(std::string& sID) override { Fail(); }

 private:
  // Static because it touches no member. The [[noreturn]] attribute lets the value-returning
  // overrides above compile with no return statement. The same message is thrown for every
  // operation, so the message alone does not tell a catch site which operation failed.
  [[noreturn]] static void Fail() { throw Exception(u"engine failure"); }
};
