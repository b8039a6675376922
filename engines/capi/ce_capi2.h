// The engine class of cx_capi2x ("Ms Crypto API 2.0"): its 46 parameters
// and their descriptions, the records its provider wrapper takes, the
// process-wide cache that shares one wrapper among engine objects with
// equal settings, the size limits, the error texts and the operations that
// need no more than the provider binding (hashing, random bytes, OID
// registration).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "RWSyncs.h"
#include "CatchAll.h"
#include "TransferBlocks.h"
#include "capi2_h.h"
#include "cryptobj.h"
#include "cx_results_capi.h"

namespace capi {

// The container of a new key, taken back when the scope ends unless its
// request was handed out (Delivered): a key nobody can get a certificate
// for must not stay behind.
struct TNewKeyContainerGuard {
  TNewKeyContainer Container;
  bool Delivered = false;
  TNewKeyContainerGuard() = default;
  TNewKeyContainerGuard(const TNewKeyContainerGuard&) = delete;
  TNewKeyContainerGuard& operator=(const TNewKeyContainerGuard&) = delete;
  // Deleting the container logs: a forced unwind may leave it.
  ~TNewKeyContainerGuard() noexcept(false) {
    if (Delivered || !Container.Owner) return;
    try {
      Container.Owner->DeleteNewKeyContainer(Container);
    } CX_CATCH_ALL {
    }
  }
};

// Internal parameter indexes (the host's number minus one).
enum TCapiParam : int32_t {
  kParamCryptoProvider = 0,
  kParamUserUID,
  kParamUserCertFile,
  kParamCACertDir,
  kParamAbonentsDir,
  kParamHashAlgorithm,
  kParamEncryptAlgorithm,
  kParamEncryptForUID,
  kParamKeyRequestTimeOut,
  kParamLastOperationTimeOut,
  kParamKeyLength,  // 10
  kParamKeyGenCN,
  kParamKeyGenEMail,
  kParamKeyGenCompany,
  kParamKeyGenDepartment,
  kParamKeyGenCity,
  kParamKeyGenState,
  kParamKeyGenCountry,
  kParamKeyGenRequestFile,
  kParamKeyGenRequestType,
  kParamKeyGenExpirePeriod,  // 20
  kParamUserUIDLocation,
  kParamContainerNameLocation,
  kParamCRLDir,
  kParamKeyUsageOIDs,
  kParamSecretKeyUsageTypes,
  kParamIncludeSignerCert,  // 26
  kParamKeyGenExportable,
  kParamSecretKeyCashMethod,
  kParamKeyGenTitle,
  kParamKeyGenOGRN,  // 30
  kParamKeyGenSNILS,
  kParamKeyGenINN,
  kParamUseHardwareDigest,
  kParamKeyGenOGRNIP,
  kParamVerifyCertOnSign,
  kParamKeyGenStreet,
  kParamKeyGenFIO,
  kParamKeyGenSurName,
  kParamKeyGenRequestValidity,
  kParamKeyGenRequestPKeyValidity,  // 40
  kParamKeyGenBlankKarty,
  kParamKeyGenTemplateName,
  kParamKeyGenGivenName,
  kParamKeyGenSMIMECapabilities,
  kParamTokenID,  // 45
  kCapiParamCount
};

// Frees every cached wrapper and the OID lists (the library's unload
// sequence, with its log lines); any caller may call it again to start
// from an empty cache.
void FreeCryptoAPICache();
// How many wrappers the cache holds.
size_t CryptoAPICacheSize();
// The wrappers the cache holds now.
std::vector<TCryptoAPI20_DLL*> CachedCryptoAPIWrappers();
// The key of a deleted certificate out of every cache of the process: the
// wrapper that deleted it and every wrapper whose cached context holds the
// same key; from inside a host callback under the key lock, every
// wrapper's keys once the operation that asked ends.
void DropKeyFromEveryCache(TCryptoAPI20_DLL& aFrom, PCCERT_CONTEXT aCert);

// The file name of a UID taken from certificate content: only its last
// component after "/", "\\" or ":", + ".cer", so that no file lands outside
// its folder; nothing usable gives "cer.cer".
std::u16string CertFileNameOf(const std::u16string& aUID);
// The next-key report file of a UID: "RG" + the UID's last component +
// ".txt"; empty when the UID leaves no name.
std::u16string NewKeyReportFileNameOf(const std::u16string& aUID);
// The name, or when the folder holds it already the first free of
// base + "0" + extension, base + "1" + extension...
std::u16string GetFreeFileName(const std::u16string& aDir, const std::u16string& aName);

// Rewrites a certificate folder (the regeneration finish): a fresh sibling
// "<folder>.rg-new" gets the entries whose names begin with "." and then
// what aFill writes into it (given with a trailing "/"), and takes the
// folder's name only when complete. A failure leaves the old content; a
// kill at any moment leaves the old or the new content, a rewrite cut short
// being mended by the next one.
bool RewriteFolder(const std::u16string& aDir, const std::function<bool(const std::u16string&)>& aFill);

class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  TCryptoAPI20Engine();
  const char16_t* ClassName() const override { return u"TCryptoAPI20Engine"; }
  int32_t ExceptionCode() const override { return CX_CAPI_EXCEPTION; }

  // The value of the parameter at an internal index, unchanged. Every
  // reading of a parameter goes through here, so that a flavour can remap.
  virtual void GetParamByIndex(int32_t aIndex, std::u16string& aValue);
  // Replaces the value of "Include signer cert in sign" (a verification
  // does, while other threads may read the table through the same handle).
  virtual void SetIncludeSignerCert(const std::u16string& aValue);
  // The host's reads and writes of the table, under the table's lock.
  void GetCryptoParamValue(int32_t i, char16_t* Value) override;
  int32_t SetCryptoParamValue(int32_t i, const char16_t* Value) override;

  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                       int32_t& aInfoLength) override;
  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;

  // Limits.
  int32_t GetMaxEncodeAddition() override { return 5120; }
  int32_t GetMaxSignatureLength() override { return 6144; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 1024; }
  int32_t GetMaxPublicKeyTransferSize() override { return (GetMaxSignAddition() + 13828) * 2; }
  int32_t GetMaxReportSize() override { return 4096; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;

  // Provider services.
  int32_t HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t RegisterOIDInfo(const std::u16string& aOID, const std::u16string& aOIDName) override;
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override;

  // The user's UID, the certificate reports.
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  // The UID of a TLS client certificate the host describes.
  int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) override;
  // Correspondents' certificates and CRLs.
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  int32_t InternalIncludePublicKey(const std::u16string& aFile);
  // Moves the other certificate files of the UID in the abonents folder to
  // ".old" names.
  void RenameOldAbonentCerts(const std::u16string& UID, const std::u16string& aNewFile);
  int32_t RemoveCertificate(const char16_t* UID) override;
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  // The report of the last key generation (a UTF-16 file).
  int32_t GetNewKeyReport(char16_t* Report);
  // The report on a certificate in memory into Report (GetMaxReportSize
  // characters and a terminating zero).
  int32_t InternalGetReportByBuffer(const void* aBuffer, int32_t aSize, char16_t* Report);

  // ---- Certificates, CRLs and reports by import and export (ce_capi2_certs.cpp) ----
  int32_t IncludePKBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCABuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAFile(int32_t aFlags, void* aData) override;
  int32_t IncludeCRLBuffer(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludePKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeCAKeyBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t IncludeSelfPKBufferCashOnly(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t ExportOpenKey(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportRG_WO_dir_support(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportSignReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                   int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                 bool& aCompatible) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  // The PEM text of a UID's certificate (the user's own stores).
  int32_t GetCertificateByUID(const char16_t* aUID, std::string& aText);
  // A correspondent's certificate from memory: saved into the folder under
  // the name (its last component, a free one unless a request) and taken
  // into the stores; without folder or name into the store only.
  int32_t InternalIncludePKBuffer(const std::u16string& aDir, const void* aData, const std::u16string& aName,
                                  int32_t aLength);
  int32_t InternalSavePublicKeyBuffer(const std::u16string& aDir, const void* aData, const std::u16string& aName,
                                      int32_t aLength, std::u16string& aFile);
  // A CA certificate from memory: a root saved into the CA folder, any other
  // into the abonents folder; then into the root store and issuer list.
  int32_t InternalIncludeCAKeyBuffer(const void* aData, int32_t aLength, const std::u16string& aName);

  // The shared wrapper for the current parameters (see the cache).
  int32_t GetCryptoAPI(bool aCheckValidity, TCryptoAPI20_DLL*& aWrapper, bool aProviderOnly);

  // Record fillers and parameter readers used by the operations.
  // FillPubKeyIdentifiers answers from what it derived for the current
  // revision of the parameters (ParamsRevision).
  void FillPubKeyIdentifiers(TPubKeyIdentifiers& aRecord);
  int32_t FillKeyGenParameters(TKeyGenParameters& aRecord, bool aIgnoreKeyLength);
  int32_t GetKeyTimeOuts(int32_t& aLastOperationTimeOut, int32_t& aKeyRequestTimeOut);
  static std::u16string UIDLocationToOID(const std::u16string& aText);
  std::string GetHashAlgorithmOID();
  std::string GetEncryptAlgorithmOID();
  std::string GetRequestTypeOID();
  std::string GetKeyUsageOIDs(const std::u16string& aValue);
  std::string GetTokenIDParam();
  bool IsSafeTouchMode();

  // The text of a code without the exception text of 3 and -1.
  std::u16string ErrorText(int32_t aCode);

  int32_t FLastTokenError = 0;

  // ---- Key generation (ce_capi2_keygen.cpp) ----
  int32_t GenerateNewSEK() override;
  int32_t GenerateNewSSK() override;
  // New keys in a new container; the request as the wrapper made it.
  int32_t GenerateNewKeyInternal(std::string& aRequest, std::string& aTokenID,
                                 TNewKeyContainer* aContainer = nullptr);
  // Export 21.
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;

  // ---- Signing, verification, envelopes (ce_capi2_sign.cpp) ----
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                    char16_t* UID) override;
  int32_t InternalVerifyData(void* mData, int32_t mSize, bool aCheckValidity, char16_t* aUID,
                             int32_t mSignSize, void* mSignData);
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t InternalAddSign(void* mData, int32_t& mSize, bool aIncludeCert, int32_t aRoom);
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  int32_t GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  void ResetAllKeys() override;
  int32_t SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t TransPrivateKeyFromFileToTM() override { return CX_CAPI_EXCEPTION; }
  int32_t TransSignatureFromFileToTM() override { return CX_CAPI_EXCEPTION; }
  // Import 15 and 16.
  int32_t SetCallBackFunction(int32_t aFlags, void* aData) override;
  int32_t ImportNeedThreadFlag(bool aValue) override;
  // Export 7, 10, 19, 20, 33 (GetTokenID) and 42.
  int32_t ExportCertUIDBySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                              int32_t& aDataSize) override;
  int32_t ExportSignerDeviceName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                 void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                    void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t GetTokenID(std::string& sID) override;
  int32_t PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                       int32_t& aDataSize) override;
  // ---- Containers, system store, selection, PFX import, key names and
  // passwords (ce_capi2_store.cpp) ----
  int32_t ExportContainerNamesList(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize) override;
  int32_t ExportCertificatesFromContainer(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                          void* aData, int32_t& aDataSize) override;
  int32_t SelectCertificate(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                            int32_t& aDataSize) override;
  int32_t ExportFromPFX(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportKeyName(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportProvVersion(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                            int32_t& aDataSize) override;
  int32_t SetKeyNewPassword(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                            int32_t& aDataSize) override;
  int32_t GetPKeyAlgOID(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  int32_t ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;
  int32_t InstallSelfCertAndKey(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                int32_t& aDataSize) override;
  int32_t ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  int32_t ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t DeleteSelfKey(int32_t aFlags, void* aData, int32_t aDataSize) override;
  int32_t InstallCertsInMyStore(const char16_t* aEKUoids) override;

  // The debug line of an operation's heading and its first ten parameters.
  void LogParamDump(const std::u16string& aHeading);

  // ---- Public-key transfers (ce_capi2_transfer.cpp) ----
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t IncludePublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) override;
  int32_t GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) override;
  int32_t CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                      CxBool32& aMatchResult) override;
  int32_t ConvertTransferToSignedRequest(char* aRequestTransfer) override;
  // Export 6 and 16.
  int32_t ExportTransferContent(int32_t aFlags, void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportTransferByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  // The writer: the data in a block signed by the current key, as Base64
  // text and a zero byte into aOutput, which holds aCapacity bytes; with
  // aSignRequest the request also goes signed into the signed-request area.
  int32_t PreparePublicKeyTransferByBuffer(const std::u16string& aUID, char* aOutput, int32_t aCapacity,
                                           bool aSignRequest, const void* aData, int32_t aLength,
                                           const std::u16string& aFileName, int32_t& aOutLength);
  int32_t PreparePublicKeyTransferByFile(const std::u16string& aUID, char* aOutput, bool aSignRequest,
                                         const std::u16string& aFile, int32_t& aOutLength);
  // The reader: the block of a transfer (MPro and visual blocks converted);
  // 23 for a transfer that does not decode or a data length outside 0..3072.
  int32_t GetPublicKeyBlockByTransfer(const char* aTransfer, cx::transfer::TBlockFields& aBlock);
  // The request text replaced by the Base64 of its CMS signature by the
  // current key (over its UTF-16 bytes; over its DER for CCERT containers).
  int32_t SignAndPackRequest(std::string& aRequest);
  // The DER form of a certificate in DER or text; empty on any failure.
  std::vector<uint8_t> ConvertCertToDer(const void* aText, int32_t aLength);
  // A Base64 PKCS#10 request replaced by the Base64 of an attached CMS
  // signature of the current key over its DER.
  int32_t MakePKSC7FromPKCS10(std::string& aRequest);

  // ---- Remote key generation (ce_capi2_regen.cpp) ----
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  // aStep 10: a newly built subject; 20: the bare request; after the call 1.
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinish(char* aPublicKeyTransfer) override;
  // aStep 20: the bare certificate instead of a transfer; after the call 1.
  int32_t RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) override;
  // New keys for the current user under aNewUID; the request (bare, or in
  // a transfer with its signed copy) into aOutput of aCapacity bytes; the
  // next-key report beside the correspondents.
  int32_t InternalRemoteGenerateStart(char* aOutput, int32_t aCapacity, std::string& aTokenID, bool aRawRequest,
                                      bool aNewSubject, const std::u16string& aNewUID, int32_t& aTokenError);
  int32_t InternalRemoteGenerateFinish(char* aPublicKeyTransfer, bool aRawCertificate);
  // Export 11 and 39.
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyGenParams(int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                             int32_t& aDataSize) override;

 protected:
  std::u16string Param(int32_t aIndex);
  // Guards the parameter table: every read of a value (GetParamByIndex, the
  // host's reads) holds it for reading, every write for writing. Readers of
  // one handle on many threads share it without waiting for each other.
  TEngineSharedMutex FParamTableLock;
  // GetParamInfo of a number of the full 46-entry list.
  int32_t ParamInfoOf(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                      int32_t& aInfoLength);
  // What a call with the user's secret key works with: the key-cache
  // time-outs, the shared wrapper and the key's identifiers. (A name of its
  // own: inside the engine, capi::TKeyOperation is the key operation's lock.)
  struct TKeyCall {
    int32_t LastOperationTimeOut = 0;
    int32_t KeyRequestTimeOut = 0;
    TCryptoAPI20_DLL* Wrapper = nullptr;
    TPubKeyIdentifiers Ids;
  };
  // The checks such an operation starts with, in this order: the time-outs,
  // the UID location, the wrapper, then the caller's data (aDataOk: its
  // pointers and lengths are sound); 0 with aOp filled, or the first failure.
  int32_t BeginKeyOperation(bool aDataOk, TKeyCall& aOp);
  // The same record for the operations on the user's own key that check in
  // another order: the trimmed UID location, the wrapper, then the time-outs.
  int32_t BeginOwnKeyOperation(TKeyCall& aOp);
  // What the calls derive from the parameters, for one revision of them
  // (ParamsRevision; a value or the root path set moves it on): the
  // identifiers, and the wrappers of the three kinds of criteria with the
  // wrapper cache's generation they were found in (nil: not looked up yet).
  // Threads of one handle read it together; the first call after a change
  // derives it again.
  struct TDerivedParams {
    uint64_t Revision = 0;
    std::optional<TPubKeyIdentifiers> Ids;
    uint64_t WrapperGeneration = 0;
    TCryptoAPI20_DLL* Wrappers[3] = {};
  };
  TEngineSharedMutex FDerivedLock;
  TDerivedParams FDerived;
  void DerivePubKeyIdentifiers(TPubKeyIdentifiers& aRecord);
  // Password prompts during an operation reach this object's own callbacks.
  // (The key clears asked from inside its password requests are made once
  // it is done: GuardedOp's RunDeferredChanges.)
  int32_t OperationFrame(TGuardedCall aGuarded) override {
    const TPasswordCallbackScope callbacks(PassRequest(), PassRequestEx());
    return aGuarded();
  }
};

}  // namespace capi
