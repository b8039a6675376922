// The engine object of the library cx_ssl2x (engine type "OpenSSL"): RSA
// keys, X.509 certificates, requests and CRLs kept in files, through the
// OpenSSL crypto library. The object holds only its parameters; the
// provider context for a set of parameters comes from a process-wide cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RWSyncs.h"
#include "cryptobj.h"
#include "ossl_h.h"

namespace ossl {

// Parameter numbers (1-based, as the host addresses them).
enum TOsslParam : int32_t {
  kParamUserSecretKey = 1,
  kParamUserCertificate = 2,
  kParamAbonentsDir = 3,
  kParamCADir = 4,
  kParamCRLDir = 5,
  kParamRndFile = 6,
  kParamHashMethod = 7,
  kParamEncryptMethod = 8,
  kParamEncryptForUID = 9,
  kParamKeyRequestTimeOut = 10,
  kParamLastOperationTimeOut = 11,
  kParamKeyLength = 12,
  kParamKeyGenCommonName = 13,
  kParamKeyGenEmail = 14,
  kParamKeyGenCompany = 15,
  kParamKeyGenDepartment = 16,
  kParamKeyGenCity = 17,
  kParamKeyGenState = 18,
  kParamKeyGenCountry = 19,
  kParamKeyGenPKeyFile = 20,
  kParamKeyGenSKeyFile = 21,
  kParamSignMode = 22,
  kParamCount = 22
};

// The folder part of a path with its trailing separator; empty for a bare
// name.
std::u16string FolderOf(const std::u16string& path);

// The text of a code from the engine's own tables; nullptr when it has none.
const char16_t* FindErrorText(int32_t aCode);

// Keeps the release of the context cache ahead, at process exit, of the
// libraries loaded so far (see cx::TExitRelease).
void ArmEngineUnitRelease() noexcept;
// Moves on whenever the context cache frees its contexts: a context kept
// outside the cache is valid only with the generation it was found in.
uint64_t ContextCacheGeneration() noexcept;

class TOSSLEngine : public TCryptoEngine {
 public:
  TOSSLEngine();
  const char16_t* ClassName() const override { return u"TOSSLEngine"; }
  int32_t ExceptionCode() const override { return CX_SSL_EXCEPTION; }

  int32_t GetMaxEncodeAddition() override;
  int32_t GetMaxSignatureLength() override { return 3072; }
  int32_t GetMaxUIDLength() override { return 50; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 4; }
  int32_t GetMaxReportSize() override { return 2048; }
  int32_t GetMaxPublicKeyTransferSize() override { return 2 * GetMaxSignAddition() + 8192; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;

  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                  void* aData, int32_t& aDataSize) override;
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  // Local key generation: a key and its request (or, in sign mode "5", a
  // bare key pair) into the key-generation files.
  int32_t GenerateNewSEK() override;
  int32_t GenerateNewSSK() override;
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // Signatures with the user's own key and their verification, in the
  // format of the sign mode; the own UID.
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                    int32_t mSignSize, char16_t* UID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  // Attached signatures: data, signature, data length (4 bytes, little
  // endian); the RSA value alone, of the own format or of a PKCS#7's first
  // signer.
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  void ResetAllKeys() override;
  // Envelopes: for the recipients named (or "Encrypt for UID") under the
  // cipher of "Encrypt Method"; opened with the user's own key.
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;

  // Certificates and CRLs of the stores, with their folders.
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  // UIDs, reports and the exports of the stores.
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName,
                                 const std::u16string& aUID, bool& aCompatible) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                             int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t OpenSSLSignData(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                          int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // The remote-generation folder of a base folder (ending with a
  // separator): its "RG" + own UID sub-folder when that exists, else the
  // key template path.
  std::u16string GetRemoteGenDir(const std::u16string& aBaseDir);

  // Public-key transfers: the certificate or request with the user's
  // attached signature, as one base64 text.
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize) override;
  // Remote regeneration in two calls driven by aStep; the older pair of
  // calls is not supported.
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                int32_t& aStep) override;
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;

  // The transfer text of a content of aSize bytes, signed with the user's
  // key, with its zero into aText (GetMaxPublicKeyTransferSize + 1 bytes).
  int32_t GetPublicKeyTransferByBuffer(char* aText, const void* aContent, int32_t aSize);
  // The content of a transfer text whose signature checks out; at most
  // kMaxTransferContent bytes.
  int32_t WriteTransferContainInBuffer(const char* aText, std::vector<uint8_t>& aContent);
  static constexpr int32_t kMaxTransferContent = 4096;
  // The content of a transfer and the context for the current parameters.
  int32_t ReadTransfer(const char* aText, std::vector<uint8_t>& aContent,
                       TOpenSSL_DLL*& aContext);

  // The operation's parameters from the engine's current values.
  TOSSLParam GetOSSLParam();
  // The shared context of the parameters (aFake: the parameter-independent
  // one): 0, -65 (no library), -66 (incomplete library) or -14.
  int32_t GetCryptoAPI(const TOSSLParam& aParam, TOpenSSL_DLL*& aContext, bool aFake);
  // Hash number for the sign mode and hash method; 0 when not allowed.
  uint8_t GetHashAlg();
  // Key-cache time-outs in seconds: 0 or -26.
  int32_t ReadTimeOuts(int32_t& aLastLoad, int32_t& aLastReq);
  // RSA key length for key generation: 0, -26 or -58.
  int32_t ReadKeyLength(int32_t& aBits);
  // The sign mode as the format version a verification reads: its number,
  // 2 when it is none.
  int32_t SignFormatVersion() const;
  // VerifyData with or without the certificate checks.
  int32_t Verify(std::u16string_view aName, bool aValChk, void* mData, int32_t mSize,
                 void* mSignData, int32_t mSignSize, char16_t* UID);
  // The subject of a new request from the key-generation parameters.
  TKeyGenSubject KeyGenSubject() const;

 private:
  std::u16string Param(int32_t aNumber) const;
  // Every operation may have loaded or started the library: the release of
  // the engine's process-wide state is armed after it.
  int32_t OperationFrame(TGuardedCall aGuarded) override {
    const int32_t r = aGuarded();
    ArmEngineUnitRelease();
    return r;
  }
  // The context for the current parameters, or its code.
  int32_t Context(TOpenSSL_DLL*& aContext, bool aFake = false);

  // HashData's hash number and context as found for a parameter revision
  // (ParamsRevision) and a cache generation: a digest needs the library
  // binding of the context only, so repeated calls skip deriving the
  // parameters, their texts and the cache's search.
  struct THashMemo {
    uint64_t Revision = 0;
    uint64_t Generation = 0;
    uint8_t HashAlg = 0;
    TOpenSSL_DLL* Context = nullptr;
  };
  TEngineMutex FHashMemoLock;
  THashMemo FHashMemo;
};

// The process-wide context cache: created when the library starts, freed
// (every context first) when it stops.
void StartEngineUnit();
void StopEngineUnit();
// Number of contexts in the cache.
size_t CachedContextCount();

}  // namespace ossl
