// The Message-PRO library ("mespro3.dll") bound once per process, and the
// provider context TMProDLL: one per distinct set of engine settings, with
// its library initialisation, crypto-data cache, certificate stores and the
// signing, verification and envelope operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Co_types.h"
#include "Cryp_dll.h"
#include "HostCallback.h"
#include "KeyFileOrigin.h"
#include "KxText.h"
#include "RWSyncs.h"
#include "crtstore.h"
#include "mespro3_api.h"
#include "platform/platform.h"

namespace mpro {

#define MPRO_NEED_R CX_REQUIRED
#define MPRO_NEED_O CX_OPTIONAL
#define MPRO_ROW_CX_BIND_FIELD_(n, r, p, k) CX_BIND_FIELD_(n, r, p, MPRO_NEED_##k, CX_NO_ALSO, CX_NO_SHIM)
#define MPRO_ROW_CX_BIND_ROW_(n, r, p, k) CX_BIND_ROW_(n, r, p, MPRO_NEED_##k, CX_NO_ALSO, CX_NO_SHIM)
#define MPRO_ROW_CX_BIND_STORE_(n, r, p, k) CX_BIND_STORE_(n, r, p, MPRO_NEED_##k, CX_NO_ALSO, CX_NO_SHIM)
#define MPRO_ENTRIES(X) MESPRO3_ENTRIES(MPRO_ROW_##X)
CX_DECLARE_BINDING(TMProEntries, MPRO_ENTRIES);
// The library's sessions, bound apart from the entries above: a library
// without them keeps one set of keys and CAs for the whole process.
#define MPRO_SESSION_ENTRIES(X) MESPRO3_SESSION_ENTRIES(MPRO_ROW_##X)
CX_DECLARE_BINDING(TMProSessionEntries, MPRO_SESSION_ENTRIES);
// The library's check of the key that issued a CRL, bound apart as well:
// without it IncludeCRL cannot tell which CRL a new one replaces.
#define MPRO_CRL_ENTRIES(X) MESPRO3_CRL_ENTRIES(MPRO_ROW_##X)
CX_DECLARE_BINDING(TMProCrlEntries, MPRO_CRL_ENTRIES);

inline constexpr const char16_t* kMProLibraryName = u"mespro3.dll";

// Key and certificate settings of a context.
struct TMProSecKeysParams {
  std::u16string SelfCert;
  std::u16string IniSecDir;
  std::u16string RealSecDir;
  bool UseRealSecKey = false;
  std::u16string RealSecKey;
  std::u16string PubDir;
  std::u16string CADir;
  std::u16string CRLDir;
  std::u16string CipherAlg;
  std::u16string DigestAlg;
  std::u16string UIDType;
  std::u16string TokenPrefix;
  int32_t TokenSlot = -1;
  std::string ReaderName;
  bool UseHardwareDigest = false;
  bool IncludeCertInSign = false;
  uint32_t CertificateVerifyFlagOnSign = 0x80000000u;
  bool CheckKeyTimeOut = true;
  std::string TokenID;
};

// Runs Release when the scope ends: the context's read lock of an
// operation, the library settings of a generation. Release may log, so a
// thread the host's callback ends unwinds out of here.
struct TCryptoLock {
  std::function<void()> Release;
  ~TCryptoLock() noexcept(false) {
    if (Release) Release();
  }
};

// The library session of a context selected on the calling thread for the
// scope, and the one selected before restored at its end (nothing when the
// library has no sessions).
class TLibrarySession {
 public:
  explicit TLibrarySession(void* aSession);
  ~TLibrarySession();
  TLibrarySession(const TLibrarySession&) = delete;
  TLibrarySession& operator=(const TLibrarySession&) = delete;

 private:
  void* FPrevious = nullptr;
  bool FSelected = false;
};

// Settings of one key generation and its certificate request.
struct TMProKeyGenParams {
  bool SetKeyPassword = false;
  std::u16string ReqPath;
  std::u16string NewKeysPath;
  std::u16string NewKeysSlot;
  std::u16string Country, State, Locality, Organization, OrganizationUnit, CommonName, EMail;
  int32_t RequestType = 0;
  std::u16string Title;
  int32_t NewKeysAlg = -1;
  std::u16string OGRN, SNILS, INN, OGRNIP, SURNAME, GIVENNAME, STREETADDRESS;
  int32_t SetSubjectSignTool = 0;
  std::u16string KeyUsage, ExtendedKeyUsage, CertificatePolicy;
  std::string TokenID;
};

// Text helpers of the engine's parameters.
std::u16string Trim(const std::u16string& s);
// An integer text (optional sign, decimal digits); false for anything else.
bool ToInt64(const std::u16string& s, int64_t& v);

// Key locations.
std::u16string GetTokenPrefix(const std::u16string& aLocation);
std::u16string NormalizeKeyPath(const std::u16string& aLocation);
bool IsTokenPath(const std::u16string& aText);
// "ETOKEN3:\keys" gives type ETOKEN, slot 3, rest "\keys" (slot -1 when the
// location names none); false for a location that is no token path.
bool SplitTokenPath(const std::u16string& aLocation, std::u16string& aType, std::u16string& aRest, int32_t& aSlot);
// The location with slot n: the type word, n, ":" and the rest.
std::u16string WithSlot(const std::u16string& aLocation, int32_t n);
// The folder of a key file, with its separator; see the engine's rules.
std::string GetKeyFileDir(const std::string& aKeyFile);

// Library time: days since 1899-12-30, as the engine's time-outs count.
double NowMoment();

// The library's 8-bit text of a UTF-16 one; the UTF-16 text of the library's
// UTF-8 answer (empty for none).
inline std::string Ansi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
inline std::u16string FromUtf8(const char* s) { return s ? plat::Utf8ToUtf16(s) : std::u16string(); }

class TMProDLL : public TCrypto_DLL {
 public:
  explicit TMProDLL(const TMProSecKeysParams& aParams);
  ~TMProDLL() override;

  // The context's library session selected on the calling thread for the
  // scope. Every operation runs in it from its start to its end (the
  // engine selects it once, where each operation looks its context up):
  // every call of the library that adds, uses or clears keys, CAs, CRLs or
  // certificates then works with the context's own, so that its keys open
  // only its envelopes and sign only for it, and only its CA and CRL
  // folders vouch for a signer. A call outside it would run in the
  // library-wide session, which signs and decrypts with every session's
  // keys.
  TLibrarySession InSession() const { return TLibrarySession(FSession); }

  void SetParams(const TMProSecKeysParams& aParams);
  void SetUserParams(const TMProSecKeysParams& aParams);
  const TMProSecKeysParams& Params() const { return FParams; }

  int32_t EnsureInitialized();
  // The engine's callbacks become the process-wide ones the library's
  // password requests call (those of the engine that called last).
  void SetInternalPasswordCallback(const cx::THostCallback<TPassRequestFunc>& aCallBack,
                                   const cx::THostCallback<TPassRequestExFunc>& aCallBackEx);
  // Those process-wide callbacks.
  static cx::TPasswordRequestCopies& PasswordRequestCopies();
  int32_t ImportNeedThreadFlag(bool aFlag) {
    FNeedThreadFlag = aFlag;
    return 0;
  }
  std::u16string GetLastErrorMessage() const { return FLastError; }
  void PrintDetailErrors(const std::u16string& aPath);
  // The text of a context or library code (empty for 0).
  std::u16string MakeCryptoMessage(int32_t aMessageID) const;

  // Signing, verification, envelopes.
  int32_t SignData(double aTimeOut, void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize);
  int32_t VerifyData(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData, int32_t aSignSize,
                     char16_t* aUID, int32_t aUIDRoom);
  int32_t VerifyDataWOCheckValidity(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData,
                                    int32_t aSignSize, char16_t* aUID, int32_t aUIDRoom);
  int32_t EncodeData(double aTimeOut, void* aData, int32_t& aSize, const std::u16string& aUIDs);
  int32_t DecodeData(double aTimeOut, void* aData, int32_t& aSize);
  int32_t GetSignatureValue(const void* aCms, int32_t aCmsLen, void* aSign, int32_t& aSignLen);

  // Certificates and UIDs.
  int32_t GetCurrentUID(std::u16string& aUID);
  int32_t GetCertificateByUID(double aTimeOut, const std::u16string& aUID, std::vector<uint8_t>& aCert);
  int32_t ParseCertificate(const void* aCert, int32_t aSize, std::u16string& aUID, std::u16string& aSN);
  void ClearEngineCash();
  // Whether a clear of this context's cache, asked now on the calling
  // thread, cannot be made now: the thread is inside a host callback that
  // an operation holding this cache (or, with a library without sessions,
  // the library's) called, a password request (RWSyncs.h,
  // ENestedWriteRefused).
  bool ClearMustWait();
  // Whether the calling thread reads or writes this context's cache lock.
  bool CacheHeldByThisThread() { return MesproCache.ThisThreadHolds(); }
  // Drops both cache flags: the library's CAs, CRLs and keys, which another
  // context cleared for the whole process (a library without sessions),
  // are loaded again before the next operation.
  void DropPublicCache();
  int32_t GetUIDByCertFile(const std::u16string& aFile, std::u16string& aUID);
  // Adds the certificate to the correspondents' store.
  int32_t ReloadCertificate(const void* aCert, int32_t aSize);
  void RemoveCertificate(const std::u16string& aUID) { CertStorePub.RemoveCertificate(aUID); }
  int32_t GetCRLIssuerName(const std::u16string& aFile, std::u16string& aName);
  // Which trusted CA key issued the CRL file (a text naming the key, equal
  // for two CRLs of one key), the trusted CAs being those of the folder
  // aCADir and the context's own: a library code when the CRL counts for no
  // trusted key (a delta CRL, one no trusted key verifies),
  // CX_MPRO_CTX_NOT_SUPPORTED when the library cannot tell.
  int32_t GetCRLIssuerKey(const std::u16string& aFile, const std::u16string& aCADir, std::u16string& aKey);

  // Key generation and the certificate request of the new key. With
  // aChangeSubj the subject comes from the parameters; without it from the
  // current certificate, its common name renewed with the current time
  // stamp, which aNewUID receives (UID modes other than "SN").
  int32_t GenerateNewSEK(double aNewSKeyTimeOut, TMProKeyGenParams& aKeyGenParams, bool aChangeSubj,
                         std::u16string& aNewUID);
  int32_t GenerateNewSEK(double aNewSKeyTimeOut, TMProKeyGenParams& aKeyGenParams) {
    std::u16string newUID;
    return GenerateNewSEK(aNewSKeyTimeOut, aKeyGenParams, true, newUID);
  }
  int32_t GenerateNewSSK(double aNewSKeyTimeOut, TMProKeyGenParams& aKeyGenParams) {
    return GenerateNewSEK(aNewSKeyTimeOut, aKeyGenParams);
  }
  // The same with the request in the caller's buffer of aResBufSize bytes;
  // aResBufSize receives the request's length (-117 when it does not fit).
  int32_t GenerateNewSEKBuffer(double aNewSKeyTimeOut, TMProKeyGenParams& aKeyGenParams, void* aResBuffer,
                               int32_t& aResBufSize, bool aChangeSubj, std::u16string& aNewUID);
  // The subject of the certificate as "name=value" CR LF lines, the names
  // taken from the engine's parameter names by the attribute's OID.
  int32_t GetCertKeyGenParams(const void* aCertBuf, int32_t aCertLen, const std::vector<std::u16string>& aParamNames,
                              std::string& aInfo);
  // Does the certificate belong to a key set of the key location (-119 no).
  int32_t CertificateBufAndPSePrivateKeysMatch(const void* aCert, int32_t aSize);
  // The own certificate held in memory instead of a file.
  int32_t LoadSelfCertificate(const void* aCert, int32_t aSize);
  // A CA certificate added to the library's CAs and the CA store once per
  // serial number; the result is that of reading the certificate.
  int32_t LoadCACertificate(const void* aCert, int32_t aSize);
  // True when the own certificate is held in memory.
  bool CheckSelfCertificateLoaded();
  // The normalised serial of the token of the key location; empty and 0 for
  // a key on disk.
  int32_t GetTokenID(std::string& sID);
  // The own UID once the key location is reachable and holds the key of the
  // own certificate.
  int32_t GetCheckedUID(double aTimeOut, std::u16string& aUID);
  // Token information records of the tokens in the readers (all, or those
  // of one serial number); aCode receives the PC/SC code of the listing.
  int32_t GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo);
  // The record of the device that holds the key.
  int32_t GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode);
  // Whether a signature of the own key suits a correspondent served by the
  // engine type EngineName.
  int32_t CheckSignAlgCompatible(double aTimeOut, const std::u16string& EngineName, const std::u16string& UID,
                                 bool& bCompatible);
  // The key file of the own certificate.
  int32_t GetSecKeyPath(double aTimeOut, std::string& sPath);
  // Deletes the key file of the own certificate when the callback (if any)
  // confirms it with 1; -10 when the file is not there. aErased receives
  // the file's name (8-bit, as the library gave it) once it was erased.
  int32_t DeleteSelfKey(double aTimeOut, const cx::THostCallback<TDelKeyRequestFunc>& aAskDelKeyRequest,
                        void* aData, int32_t aSize, std::string& aErased);
  // Whether the key file aFile (8-bit, as the library names it) is one this
  // context may load: a file of its key folder or of a folder one level
  // down, its key file, or, for a context whose keys are on a token, any
  // key on a token.
  bool MayLoadKeyFile(const std::string& aFile);

  // Does the certificate carry the public key of the request.
  int32_t CertificateAndRequestMatchBuffer(const void* aCert, int32_t aCertLen, const void* aReq, int32_t aReqLen,
                                           CxBool32& aMatchResult);

  // Reports: mode 1 the certificate information reader's report, any
  // other mode the fixed name=value report.
  int32_t GetFixedCertificateReport(const void* aCert, int32_t aLn, std::u16string& aReport, int32_t aMode);
  int32_t GetFixedRequestReport(const void* aReq, int32_t aLn, std::u16string& aReport, int32_t aMode);
  // The library's whole text of a certificate or a request.
  int32_t GetFixedCertificateText(const void* aCert, int32_t aLn, std::u16string& aReport);
  int32_t GetFixedRequestText(const void* aReq, int32_t aLn, std::u16string& aReport);
  // The certificate information reader's report of the bytes, as a
  // certificate or as a request.
  int32_t IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::u16string& ReportStr);
  static int32_t GetMaxCertificateLength() { return 16384; }

 private:
  // Lock and load of the crypto data.
  bool LockCryptoOperations(bool aNeedKeys, bool aNeedPub, int32_t& aCode, double aTimeOut);
  void UnLockCryptoOperations();
  int32_t LoadCryptoDataInCache(bool aNeedKeys, bool aNeedPub, double aTimeOut);
  bool GetCryptodataFromCache(bool aNeedKeys, bool aNeedPub);
  // The CAs, own certificate and CRLs are in the library as of its current
  // generation (and the public store loaded, when needed).
  bool PublicCacheValid(bool aNeedPub);
  // The private keys are in the library and still usable (a token whose
  // keys' time is up is logged out).
  bool KeysCacheValid();
  int32_t RepaireCryptoParamsForContext(bool aNeedKeys);
  int32_t CheckSelfPrivateKeyPresent(std::string* aKeyFile);
  int32_t KeysRenewal(bool aWithKeys);
  void LoadPublicDir();
  int32_t InitializeThreadData();
  std::u16string ResolvedKeyLocation() const;
  bool IsPrivateKeyRequired();

  int32_t ISignData(void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize);
  int32_t SignBuffer(void* aCtx, const void* aIn, int32_t aInLen, void* aOut, int32_t* aOutLen, int32_t aDetach);
  // The token slot number of a path, or kNoTokenSlot.
  static constexpr int32_t kNoTokenSlot = -1;
  int32_t IGetTokenSlot(const std::u16string& aPath, const std::u16string& aPrefix, int32_t aDefault);
  int32_t ReadTokenInfo(const std::u16string& aLocation, int aType, std::string& aText);
  // The public-key algorithm OID of the certificate of a UID.
  int32_t GetPKeyAlgOIDByUID(const std::u16string& aUID, double aTimeOut, std::string& aOID);
  // -9 for a PKCS#11 token whose reader cannot hash on its own display.
  int32_t CheckHardwareDigestReader(const std::u16string& aLocation);
  int32_t CheckSecretKeyDeviceID(const std::u16string& aPrefix, const std::u16string& aPath, std::string& aTokenID);
  int32_t VerifyBuffer(void* aData, int32_t& aSize, std::u16string& aUID, const void* aSign, int32_t aSignSize);
  int32_t CodeOrLast(int32_t aCode);
  int32_t GetCertInfoBuffer(const void* aCert, int32_t aSize, MP_CERT_INFO& aInfo);
  // The request information record of the bytes, zeroed first (the caller
  // releases it in every case).
  int32_t GetReqInfoBuffer(const void* aReq, int32_t aLn, MP_REQUEST_INFO& aInfo);
  int32_t NameLines(const void* aName, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport);
  void SignToolLine(void* aData, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport);
  void Log(const std::u16string& aText);
  int32_t LastTokenError();
  int32_t OnDeviceWorker(const std::function<int32_t()>& aCall);
  int32_t IGenerateNewSEK(double aTimeOut, TMProKeyGenParams& aKGP, bool aChangeSubj, std::u16string& aNewUID);
  int32_t PrepareNewKeyLocation(double aTimeOut, TMProKeyGenParams& aKGP, std::u16string& aLocation,
                                std::u16string& aKeyFile);
  int32_t MakeNewKeyRequest(const TMProKeyGenParams& aKGP, const std::u16string& aLocation,
                            const std::u16string& aKeyFile);
  int32_t MakePSECertificateRequest(const char* aReqFile, const char* aReqKeyPSEDir, const char* aReqKeyFile,
                                    const char* aSgnKeyPSEDir, const char* aSgnKeyFile, int32_t aCertParamType,
                                    const void* aCertParam1, const void* aCertParam2);
  int32_t SetDNFromParams(const TMProKeyGenParams& aKGP);
  int32_t SetDNFromCurrentCert(std::u16string& aNewUID);
  // The own certificate as a library certificate context, or none with the
  // code.
  void* GetCurrentCertContext(int32_t& aCode);
  // The subject's attributes (dotted OID, UTF-8 value) in order, the common
  // name renewed with the current time stamp outside the "SN" UID mode.
  int32_t SubjectAttributes(void* aCertContext, std::vector<std::pair<std::string, std::string>>& aAttributes);
  bool DetectTokenSlotForNewPSE(const std::u16string& aReader, std::u16string& aLocation);
  int32_t SetRequestExtensions(const TMProKeyGenParams& aKGP);
  int32_t SetKeyUsageFromText(const std::u16string& aText);
  int32_t AddOidListFromText(const std::u16string& aText, bool aPolicies);

  TMProEntries& L() const;
  // The bound library's module.
  plat::HMODULE LibraryModule() const;
  void* FSession = nullptr;
  std::u16string FLastError;
  bool FIsPKCS7Inited = false;
  std::atomic<bool> FInitialized{false};
  TEngineMutex FInitCritSect;
  TRWCriticalSection MesproCache;
  bool FBadKeyPasswordFlag = false;
  std::atomic<bool> FNeedThreadFlag{false};
  TMProSecKeysParams FParams;
  TEngineSharedMutex FParamsLock;
  struct TCertData {
    std::vector<uint8_t> Buf;
    std::u16string SN, UID;
  } SelfCertData;
  cx::x509::TCertificatesStore CertStoreCA, CertStorePub;
  bool FPubCryptodataCacheExists = false;
  // The library's generation when the CAs, own certificate and CRLs were
  // added.
  uint64_t FPubGeneration = 0;
  bool FSecCryptodataCacheExists = false;
  double SKeyTimeOut = 0;
  // The own key file the private keys were loaded with (keys on disk; under
  // MesproCache): removed or replaced since (another process deleted the
  // key or wrote a new one), the keys are loaded again at the next use.
  cx::TKeyFileOrigin FKeyFiles;
};

// Whether the library keeps keys, CAs and CRLs per context (sessions).
bool LibraryHasSessions();
// Whether a clear of aFrom's cache (nil: of every context's) asked now on
// the calling thread must wait for the end of the operation that holds it:
// the thread is inside a host callback that came under engine locks (a
// password request) and holds, for reading or writing, the lock the clear
// takes (with sessions aFrom's cache, or any context's for a clear of
// every one; without sessions the library's or any context's). Defined
// with the engine object (ce_mp2x.cpp).
bool ClearMustWaitFor(TMProDLL* aFrom);
// The key file aFile (8-bit, as the library named it), just deleted
// through aFrom, goes from every cache of the process: from aFrom's and
// from that of every other context that may have loaded it. From inside a
// host callback under the locks of an operation that holds one of them,
// that one goes when the operation ends. Defined with the engine object.
void DropDeletedKey(TMProDLL& aFrom, const std::string& aFile);
// Held for reading by every operation that loads or uses the library's
// keys, CAs and CRLs, for writing while the engine clears those of the
// whole process (a library without sessions). A waiting writer keeps new
// readers out.
TRWCriticalSection& LibraryCacheLock();
// The generation of the library's keys, CAs and CRLs: moved on by every
// clear the engine makes (LibraryCacheChanged). A context checks it at the
// start of each operation and adds its CAs, own certificate and CRLs again
// when they were added before the last clear.
uint64_t LibraryGeneration();
void LibraryCacheChanged();

// Key-password state shared with the library callbacks.
void ResetKeyPasswordState();
bool TakeKeyPasswordRejected();
// Display name of a key for the password request.
std::u16string PasswordDisplayName(const std::string& aKeyName);

}  // namespace mpro
