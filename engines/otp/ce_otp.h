// TOTPEngine: the engine class of the one-time-password engine libraries.
//
// The engine keeps no keys. To sign, it asks the host through four
// callbacks (include/cx_otp.h) for a password identifier and for the
// one-time password the user types, derives the key pair from that password
// (TOTPCrypto) and writes the public key, wrapped in a small
// pseudo-certificate, into the signature. To verify, it needs the
// certificates the host loaded into its cache (Import type 11).
//
// Signature block (little-endian, at most 3072 bytes), "z" a terminator:
//   1 SignVersion  int32 (1)
//   2 sign type    8-bit text z ("ETOKEN", "TANKEY", "SMS")
//   3 UID          UTF-16 text z
//   4 password id  8-bit text z
//   5 sign time    IEEE double: UTC days since 30.12.1899
//   6 hash alg     8-bit text z ("GOST R 34.11-94")
//   7 certificate  certificate text z
//   8 R, 9 S       six-bit texts z
// The signed bytes are the data, the UID's UTF-16 characters, the password
// identifier and the 8 bytes of the sign time.
//
// Certificate block (its base64 text is the certificate text):
//   version int32 (1); UID UTF-16 z; PKeyAlg 8-bit z; DateStart int32;
//   DateFinish int32 (day numbers); public key six-bit text z.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LIntLib.h"
#include "cryptobj.h"
#include "cx_otp.h"
#include "cx_results.h"
#include "sysutilm.h"

namespace otp {

// Source of the current UTC date and time. The engine reads the clock only
// through UtcNow, so that tests can put a clock of their own in its place;
// nullptr restores the system clock. Answers the previous source.
using TUtcNowFunc = TDateTime (*)();
TUtcNowFunc SetUtcNowFunc(TUtcNowFunc aFunc) noexcept;
// The current UTC date and time with milliseconds.
TDateTime UtcNow();

// A cached or decoded certificate.
struct TCertificateNode {
  std::u16string UID;
  std::string PKeyAlg;
  TSysDate DateStart = 0;
  TSysDate DateFinish = 0;
  THInt PublicKey;
};

// The signature parameters of the engine at the time of an operation.
struct TOTPParam {
  std::u16string UID;
  int32_t SignVersion = 1;
  std::string HashAlg;
  std::string PKeyAlg;
};

// The nine fields of a signature, the certificate decoded.
struct TOTPSignature {
  int32_t SignVersion = 0;
  std::string SignType;
  std::u16string UID;
  std::string PasswordID;
  TDateTime SignTime = 0;
  std::string HashAlg;
  std::string CertText;
  TCertificateNode Cert;
  std::string R;
  std::string S;
};

inline constexpr char kOTPHashAlg[] = "GOST R 34.11-94";
inline constexpr char kOTPPKeyAlg[] = "GOST R 34.10-94";

class TOTPEngine : public TCryptoEngine {
 public:
  TOTPEngine();
  ~TOTPEngine() override;

  // Every exception text of the engine and its variants names this class.
  const char16_t* ClassName() const override { return u"TOTPEngine"; }
  int32_t ExceptionCode() const override { return CX_OTP_EXCEPTION; }

  // ---- Imports --------------------------------------------------------------
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;

  // ---- Exports --------------------------------------------------------------
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                              void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                  void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                    void* aData, int32_t& aDataSize) override;
  int32_t ExportOTPCertificate(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize) override;
  int32_t ReplaceOTPSignCertData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                 void* aData, int32_t& aDataSize) override;
  int32_t ExportOTPSignReport(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                              void* aData, int32_t& aDataSize) override;

  // ---- Limits ---------------------------------------------------------------
  int32_t GetMaxSignatureLength() override { return 3072; }
  int32_t GetMaxUIDLength() override { return 104; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 4; }
  int32_t GetMaxReportSize() override { return 2048; }
  int32_t GetMaxPublicKeyTransferSize() override { return 2048; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override { return -1; }

  // ---- Core operations ------------------------------------------------------
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  using TCryptoEngine::SignData;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;

  // ---- Further operations ---------------------------------------------------
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  void ResetAllKeys() override;
  int32_t GenerateNewSSK() override;
  int32_t GenerateNewSEK() override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                    int32_t mSignSize, char16_t* UID) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;

  // The UID of a user identifier (8-bit text); each variant puts its prefix
  // in front.
  virtual std::u16string MakeUID(const std::string& UserID);

  // ---- Operations of the class ----------------------------------------------
  void ClearCertificates();
  int32_t AddCertificateFromBuffer(void* aData, int32_t aDataSize);
  std::u16string GetErrorString(int32_t ErrorCode);
  TOTPParam GetOTPParam();
  static int32_t CheckOTPParam(int32_t SignVersion, const std::string& HashAlg,
                               const std::string& PKeyAlg);
  int32_t MakePublicKeyTransfer(const std::string& UserID, char* aPublicKeyTransfer);

  // Certificates.
  int32_t GenerateCertificate(const std::string& Psw, TCertificateNode& Cert);
  int32_t MakeCertificate(const TOTPParam& Param, const THInt& PublicKey, TCertificateNode& Cert);
  static std::string EncodeCertificate(const TCertificateNode& Cert);
  int32_t DecodeBase64Certificate(const void* aData, int32_t aLen, TCertificateNode& Cert);
  int32_t GetKeyValidity(TSysDate& NotBefore, TSysDate& NotAfter);
  static int32_t CheckCertParam(const TOTPParam& Param);
  int32_t CheckCertificate(const TCertificateNode& Cert);
  static std::u16string GetKeyReport(const TCertificateNode& Cert);

  // Signature format.
  static std::u16string GetVisualInfo(const void* mData, int32_t mSize);
  static std::string BuildSignedData(const void* mData, int32_t mSize, const std::u16string& UID,
                                     const std::string& PasswordID, TDateTime SignTime);
  static std::string WriteSignature(const TOTPSignature& Sign);
  int32_t ParseSignature(const void* aSign, int64_t aSize, TOTPSignature& Sign);

  size_t CertificateCount() const { return CertificatesList.size(); }
  int32_t LastGetPasswordCode() const { return FLastGetPasswordCode; }
  int32_t LastInputPasswordCode() const { return FLastInputPasswordCode; }

 protected:
  // The signing operation behind the SignData of every variant.
  int32_t SignData(const std::string& SignType, void* mData, int32_t mSize, void* mSignData,
                   int32_t& mSignSize);
  int32_t RequestPassword(const std::string& SignType, const std::u16string& VisualText,
                          std::string& Password, std::string& PasswordID, const TOTPParam& Param);
  // The check callback handed to the host's InputPassword.
  static int32_t CX_STDCALL otpCheckPasswordCallBack(TOTPPasswordInput* Input);

  TOTPGetPassword FGetPassword = nullptr;
  TOTPFreePassword FFreePassword = nullptr;
  TOTPInputPassword FInputPassword = nullptr;
  TOTPCheckPassword FCheckPassword = nullptr;
  int32_t FLastGetPasswordCode = 0;
  std::u16string FLastGetPasswordError;
  int32_t FLastInputPasswordCode = 0;
  std::u16string FLastInputPasswordError;
  std::vector<std::unique_ptr<TCertificateNode>> CertificatesList;

 private:
  int32_t Verify(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize, char16_t* aUID,
                 bool aCheckValidity);
  std::u16string ParamValue(size_t aIndex) const;
};

}  // namespace otp
