// The Message-PRO engine class ("M-Pro v2.x"): 47 named parameters turned
// into the provider context's settings before each operation, a
// process-wide cache sharing one context among engines with the same
// settings, and the engine's operations.
#pragma once

#include "cx_results_mpro.h"

#include <cstdint>
#include <functional>
#include <string>

#include "cryptobj.h"
#include "mpro_h.h"

namespace mpro {

// Parameter numbers (1-based, as GetParamInfo counts them).
enum TMProParam : int32_t {
  kParamCurrentCertificate = 1,
  kParamCertificatesDir = 2,
  kParamPrivateDir = 3,
  kParamCipherAlg = 4,
  kParamDigestAlg = 5,
  kParamDetailErrorFile = 18,
  kParamEncryptForUID = 19,
  kParamUIDType = 20,
  kParamPrivateKeysTimeout = 22,
  kParamCADir = 25,
  kParamCRLDir = 26,
  kParamCertificateRequest = 9,
  kParamCountry = 11,
  kParamRequestSignatureType = 21,
  kParamNewKeysPath = 23,
  kParamTitle = 24,
  kParamNewKeysAlgorithm = 28,
  kParamOGRN = 30,
  kParamSurname = 36,
  kParamSetSubjectSignTool = 39,
  kParamKeyUsage = 41,
  kParamNewKeysSlot = 44,
  kParamSetKeysPassword = 46,
  kParamUseHardwareDigest = 29,
  kParamPrivateKeyMode = 34,
  kParamVerifyFlagOnSign = 35,
  kParamIncludeSignerCert = 40,
  kParamTokenID = 45,
  kParamReportMode = 47,
  kParamCount = 47
};

// Frees every cached context and then the library; run when the engine
// library unloads.
void FreeContextCache();
// The context key of a settings record (fields joined by a separator no
// path holds).
std::u16string MakeContextKey(const TMProSecKeysParams& aParams, bool aSetup);
// True when the data's first PEM block is a certificate request or PKCS#7.
bool IsRequestText(const void* aData, int32_t aSize);
// A UID that can name a file in the certificates directory: not empty, not
// "." or "..", without "\", "/", ":" or control characters.
bool IsFileNameUID(const std::u16string& aUID);

class TMPro2xCryptoEngine : public TCryptoEngine {
 public:
  TMPro2xCryptoEngine();
  // The last engine object of the process clears the library's keys.
  ~TMPro2xCryptoEngine() override;
  const char16_t* ClassName() const override { return u"TMPro2xCryptoEngine"; }
  int32_t ExceptionCode() const override { return CX_MPRO_EXCEPTION; }
  int32_t GetMaxCryptoParamNameLength() override { return 64; }
  int32_t GetMaxCryptoParamValueLength() override { return 260; }
  int32_t GetMaxEncodeAddition() override { return 1024; }
  int32_t GetMaxErrorStringLength() override { return 260; }
  int32_t GetMaxPasswordLength() override { return 64; }
  int32_t GetMaxSignatureLength() override { return 9216; }
  int32_t GetMaxUIDLength() override { return 778; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 8524; }
  int32_t GetMaxReportSize() override { return 8448; }
  int32_t GetMaxPublicKeyTransferSize() override { return 25096; }
  int32_t GetRemoteGenType() override { return 1; }

  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  void GetLastErrorMessage(char16_t* ErrorStr) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;

  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  int32_t ImportNeedThreadFlag(bool aValue) override;
  cx::TPasswordRequestCopies* PasswordRequestCopies() override { return &TMProDLL::PasswordRequestCopies(); }

  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                    char16_t* UID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  void ResetAllKeys() override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t GenerateNewSEK() override;
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  // Reports and texts of certificate or request bytes, the reader named in
  // a signature.
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportKeyTextByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t GenerateNewSSK() override { return GenerateNewSEK(); }
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  // Only the two "Ex" forms of the remote generation are served.
  int32_t RemoteGenerateStart(char*) override { return CX_MPRO_REMOTE_GEN_NOT_SERVED; }
  int32_t RemoteGenerateFinish(char*) override { return CX_MPRO_REMOTE_GEN_NOT_SERVED; }
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t TransPrivateKeyFromFileToTM() override { return 0; }
  int32_t TransSignatureFromFileToTM() override { return 0; }

  // Certificates into the caches, the own key deleted (ce_mp2x_objects.cpp).
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  // Export objects (ce_mp2x_objects.cpp).
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                              int32_t& aDataSize) override;
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t ExportTokensInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportKeyDeviceInfo(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                              void* aData, int32_t& aDataSize) override;
  int32_t ExportSecKeyPath(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                 bool& aCompatible) override;
  int32_t GetTokenID(std::string& sID) override;

  // The settings record of the current parameters.
  void FillSecKeysParams(TMProSecKeysParams& aParams) const;
  // The key generation settings of the current parameters.
  void FillKeyGenParams(TMProKeyGenParams& aParams) const;
  // The context of the current settings, created when new; 0 or the code.
  int32_t GetCryptoAPI(TMProDLL*& aContext, bool aSetup = false);
  double GetKeyTimeOutMoment() const;
  int32_t GetReportMode() const;

 private:
  const std::u16string& Param(int32_t aNo) const { return FParamValues[size_t(aNo - 1)]; }
  // aBody run on the context of the current settings (aSetup as for
  // GetCryptoAPI), in the context's library session; the lookup's code
  // when there is no context.
  template <class F>
  int32_t InContext(F&& aBody, bool aSetup = false) {
    TMProDLL* ctx = nullptr;
    const int32_t r = GetCryptoAPI(ctx, aSetup);
    if (r != 0) return r;
    const TLibrarySession session = ctx->InSession();
    return aBody(*ctx);
  }
  // An operation on the context: the lookup and aBody inside GuardedOp
  // aOperation.
  template <class F>
  int32_t WithContext(std::u16string_view aOperation, F&& aBody, bool aSetup = false) {
    return GuardedOp(aOperation, [&]() -> int32_t { return InContext(aBody, aSetup); });
  }
  void WriteDetailErrors(TMProDLL& aContext);
  int32_t InternalIncludePublicKey(TMProDLL& aContext, const std::u16string& aDir, const std::u16string& aFile,
                                   bool aMove);
  int32_t UpdateCertCashByFile(TMProDLL& aContext, const std::u16string& aFile);
  // New keys and their request, into aOutput (GetMaxPublicKeyTransferSize + 1
  // bytes) as a transfer, or with aBareRequest as the request's PEM text.
  int32_t RemoteGenerateKeys(char* aOutput, bool aNewSubject, bool aBareRequest);
  // "Tmp_cert.pem" beside the own certificate file; empty without one.
  std::u16string RequestCopyFile() const;
  // The certificate or request report of the bytes, cut to GetMaxReportSize.
  int32_t ReportOfData(TMProDLL& aContext, const uint8_t* aData, int32_t aSize, char16_t* aReport);
  int32_t CopyReport(const std::u16string& aText, char16_t* aReport);
  // The report or text of certificate or request bytes as UTF-16 without
  // terminator: request bytes by aReqText, others by aCertText and, when
  // that fails, by aReqText.
  using TTextOfBuffer = std::function<int32_t(TMProDLL&, std::u16string&)>;
  int32_t ExportTextOfBuffer(std::u16string_view aName, void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize, const TTextOfBuffer& aCertText, const TTextOfBuffer& aReqText);
  // The data of the owner aUID in a signed transfer text (the caller's
  // buffer holds GetMaxPublicKeyTransferSize + 1 bytes).
  int32_t MakeMProTransfer(const std::u16string& aUID, const void* aData, int32_t aSize, char* aOutput);
  // The owner's UID and the data of a transfer whose signature verifies.
  int32_t GetPublicKeyBlockByTransfer(const char* aTransfer, std::string& aUID, std::vector<uint8_t>& aData);
  // The class the exception texts of the context lookup (GetCryptoAPI),
  // RemoveSignature and GetPublicKeyBlockByTransfer name instead of the
  // engine's own.
  static constexpr char16_t kContextClassName[] = u"TMProCryptoEngine";
};

}  // namespace mpro
