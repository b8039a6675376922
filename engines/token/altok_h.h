// The token context of the token engine, TARDToken_DLL, over one vendor
// PKCS#11 library (tok_pkcs11_library.h): token list, sessions, PIN login
// with its cache and time-outs, the user's certificate and key pair on the
// token, key generation and certificate requests, signatures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Co_types.h"
#include "HostCallback.h"
#include "RWSyncs.h"
#include "SecureWipe.h"
#include "U_PKCS11_Helpers.h"
#include "U_Tokens.h"
#include "crtstore.h"
#include "subject_attributes.h"
#include "tok_certinfo.h"
#include "tok_login.h"
#include "tok_pkcs11_library.h"

namespace token {

// The parameters of one token context.
struct TUserParam {
  std::string SerialNo;  // "Device ID"
  std::u16string CacheID;
  std::u16string PubKey;  // "Current certificate", root-expanded
  std::u16string AbonentDir;
  std::u16string CADir;
  int32_t LRK_TO = 60;
  int32_t LOK_TO = 5;
  std::u16string DeviceName;
  int32_t SafeDevice = 0;
  int32_t SignMode = 0;
  std::u16string HashAlg;
  std::u16string SignAlg;
};

// The settings of one engine call: the calling handle's own time-outs, safe
// device flag, sign mode and algorithms. Handles that share a context (the
// same device, certificate and Cache ID) each sign with their own settings,
// passed with the call; the context is never rewritten with them.
struct TCallSettings {
  int32_t LRK_TO = 60;
  int32_t LOK_TO = 5;
  int32_t SafeDevice = 0;
  int32_t SignMode = 0;
  std::u16string HashAlg;
  std::u16string SignAlg;
};
TCallSettings CallSettingsOf(const TUserParam& aParam);

// Subject of a request, by index: CN, E, O, OU, L, S, C, T, OGRN, OGRNIP,
// SNILS, INN, STREET.
inline constexpr int kSubjectCount = 13;
extern const cx::x509::TSubjectAttr kSubjectOrder[kSubjectCount];

struct TKeyGenParam {
  std::string SerialNo;  // "Key gen - Device ID"
  std::u16string CertReq;
  std::string Subject[kSubjectCount];  // UTF-8 values
  int32_t DeviceScanDepth = 32;
  std::u16string DeviceName;
  int32_t KeyAlg = 0;
  int32_t SafeDevice = 0;
  // Sets a subject value by short name (exact comparison); unknown names
  // are ignored.
  void SetSubject(const std::string& aName, const std::string& aValue);
};

struct TPubData {
  std::vector<uint8_t> Buf;
  TCertInfo Info;
};

// Milliseconds on a clock that never goes back.
using TMonotonicClock = std::function<int64_t()>;
int64_t SteadyMilliseconds();

class TARDToken_DLL : public TCrypto_DLL {
 public:
  TARDToken_DLL(int32_t& aLoadDllErrorCode, const TUserParam& aParam);
  ~TARDToken_DLL() override;

  // The context's own settings, for calls that bring none (under the
  // context's lock).
  void SetupUserParams(const TUserParam& aParam);
  TCallSettings OwnSettings();
  // The engine's callbacks: put in the process-wide slots while these are
  // empty (the first engine that brings one decides). The context keeps no
  // copy of its own: a host callback is called only through a place whose
  // changes wait for the calls (HostCallback.h).
  void SetInternalPasswordCallback(TPassRequestFunc aCallBack, TPassRequestExFunc aCallBackEx);
  void SetInternalPasswordCallback(const cx::THostCallback<TPassRequestFunc>& aCallBack,
                                   const cx::THostCallback<TPassRequestExFunc>& aCallBackEx);
  // The process-wide slots.
  static cx::TPasswordRequestCopies& PasswordRequestCopies();
  // The clock of the login time-outs (monotonic by default; settable so the
  // time-outs can be driven without waiting).
  void SetClock(TMonotonicClock aClock) { FClock = std::move(aClock); }

  // Token list. GetTokenSerialList and GetMechanismInfo (and key
  // generation) take the context's write lock themselves.
  int32_t LoadTokens();
  int32_t FindSlotBySerial(const std::string& aSerial, int32_t& aIndex);
  int32_t GetTokenSerialList(std::string& aList);
  int32_t GetMechanismInfo(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                           CK_MECHANISM_INFO& aInfo);
  const TTokenList& Tokens() const { return FTokenList; }

  // Sessions and login. The token's login is one for the whole process
  // (tok_login.h): a context logs in on a new session of its own, the token
  // judging every PIN (a login the token has is ended first, once no
  // operation on the token runs), and only once the new login stands does
  // the context give up its former session.
  int32_t GetPaswordForToken(const std::string& aKeyName, TSecretString& aPin);
  // With aFirst, the login's first operation on the token runs in it once
  // the login stands (LogInOnToken): no other login comes before it ends.
  int32_t InitTokenWork(const std::string& aSerial, int32_t aSafeDevice, TTokenOperation* aFirst = nullptr);
  int32_t Login(int32_t aIndex, int32_t aSafeDevice, TTokenOperation* aFirst = nullptr);
  // Gives up the context's sessions and its login (the token's login ends
  // with the last context that holds it).
  int32_t Logout();
  // ClearCash: the context's login is given up once no operation of the
  // context runs (under its write lock), so that its next signature asks
  // for the PIN again.
  void ClearLogin();
  // Whether the calling thread reads or writes the context's lock.
  bool HeldByThisThread() { return TokenCache.ThisThreadHolds(); }
  // A call the token answered CKR_FUNCTION_FAILED logs the context out.
  // Made under the read lock (a signature, a verification, the cache
  // test), the logout waits: LogoutWanted() tells that it does, and
  // LogoutAfterFailedCall, called once the thread holds no lock of the
  // engine, makes it under the write lock when the other threads'
  // operations on the context's sessions have ended (if the sessions are
  // still those the call failed on). No operation begins on those sessions
  // meanwhile: the cache test refuses them, and the load that follows
  // makes the logout first.
  bool LogoutWanted() const { return FFailedEpoch.load() != 0; }
  void LogoutAfterFailedCall();
  // The context's hold of the token's login as it is now.
  TLoginState LoginState() const;
  int32_t OpenSessionForVerify();
  bool CheckSession(CK_SESSION_HANDLE aSession, bool aNeedUser);
  // The cache test and load with the time-outs and safe device flag of the
  // call's settings.
  bool GetCryptodataFromCache(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore,
                              bool aNeedVerify);
  // With aThenRead, a load that succeeded leaves the context's lock held
  // for reading there, no other writer coming in between, and the token
  // operation that its login or its search of the key began goes on as the
  // thread's key operation (UnLockCryptoOperations ends it): the key is
  // used on the login and handles the load made, whatever logins other
  // contexts are waiting with.
  int32_t LoadCryptoDataInCache(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore,
                                bool aNeedVerify, std::optional<TLoggedReadLock>* aThenRead = nullptr);
  // On true the context's read lock stays held until
  // UnLockCryptoOperations, with what the operation needs in the cache.
  bool LockCryptoOperations(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore,
                            bool aNeedVerify, int32_t& aResult);
  void UnLockCryptoOperations();

  // The session one operation under the read lock works on: aBase (the
  // context's signing or verification session) while no other operation
  // of the context has it, else a spare one opened on the same slot with
  // aFlags. PKCS#11 runs one operation at a time on a session, and host
  // threads sign and verify on a context at once. Spare sessions are kept
  // for the next operations and closed with the context's login.
  class TSessionLease {
   public:
    TSessionLease(TARDToken_DLL& aOwner, CK_SESSION_HANDLE aBase, CK_FLAGS aFlags, const std::string& aStep);
    ~TSessionLease();
    TSessionLease(const TSessionLease&) = delete;
    TSessionLease& operator=(const TSessionLease&) = delete;
    // 0 when aBase was 0, or when no spare session could be opened
    // (Result() is then the library's answer).
    CK_SESSION_HANDLE Session() const { return FSession; }
    int32_t Result() const { return FResult; }

   private:
    TARDToken_DLL& FOwner;
    CK_SESSION_HANDLE FSession = 0;
    CK_FLAGS FFlags = 0;
    bool FSpare = false;
    uint64_t FGeneration = 0;
    int32_t FResult = 0;
  };
  // The login has run out: a time-out is 0, or more seconds than it allows
  // have passed since the login (LRK_TO) or the last use (LOK_TO). Without
  // settings: the context's own.
  bool LoginExpired(const TCallSettings& aCall) const;
  bool LoginExpired();
  // Marks a fresh login (both times now) and a use of it (the idle time).
  void MarkLoggedIn();
  void MarkUsed();

  // Own certificate.
  int32_t LoadSelfPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength);
  int32_t ILoadSelfPubKeyFromFile(const std::u16string& aName);
  bool CheckSelfCertificateLoaded();
  int32_t GetCurrentUID(std::string& aUID);
  int32_t GetUIDByCertFile(const std::u16string& aFile, std::string& aUID);
  int32_t GetCertUIDBuffer(const std::vector<uint8_t>& aBytes, std::string& aUID);
  bool LockSelfCertificate(std::vector<uint8_t>& aBytes);
  void UnLockSelfCertificate();

  // Other certificates.
  int32_t LoadPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength);
  int32_t LoadCAPubKeyBuffer(const uint8_t*, int32_t) { return 0; }
  bool FindCertInStore(const std::string& aUID, std::vector<uint8_t>& aBytes);
  cx::x509::TCertificatesStore& Store() { return PubStore; }

  // Token objects.
  int32_t FindObject(TAttrTemplate& aTemplate, CK_OBJECT_HANDLE& aObject);
  int32_t PrivKeyExist(const std::string& aID, bool& aExists);
  int32_t FindTokenPublicKey(const std::vector<uint8_t>& aValue, CK_OBJECT_HANDLE& aObject);
  int32_t LoadKeyPair();
  int32_t FindCertByName(const std::string& aUID, CK_OBJECT_HANDLE& aObject);
  int32_t LoadCER(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo,
                  CK_OBJECT_HANDLE& aObject, const std::string& aUID);
  int32_t LoadCERJC2(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo,
                     CK_OBJECT_HANDLE& aObject, const std::string& aUID);
  // The key is loaded on a login of its own; aHold runs on that login from
  // the login on, for the caller to keep as long as it uses the key.
  int32_t LoadSelfPrivateKey(const TCallSettings& aCall, TTokenOperation& aHold);
  // The key pair and certificate handles found again on the context's
  // session, without a login, when another context's login with a right
  // PIN logged the token out and in since they were found (the login goes
  // on; PKCS#11 lets a module drop the handles of private objects at a
  // logout). -1 when the login has ended meanwhile; on any failure the
  // caller logs in anew. aHold runs on the login while the handles are
  // found, for the caller to keep as long as it uses them.
  int32_t FindKeyHandlesAgain(TTokenOperation& aHold);

  // Key generation.
  int32_t CheckVendorVersion(const TKeyGenParam& aKGParam);
  int32_t CheckKeyPairMechanism(CK_MECHANISM_TYPE aMechanism);
  // aHold, when given, keeps the token's login against other contexts'
  // logins once the key pair is made (for the request that follows); else
  // it is kept for the generation alone.
  int32_t GenerateKeyPair(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE& aPrivateKey,
                          CK_OBJECT_HANDLE& aPublicKey, TTokenOperation* aHold = nullptr);
  int32_t CreateCertReq(const TKeyGenParam& aKGParam, CK_OBJECT_HANDLE aPublicKey,
                        CK_OBJECT_HANDLE aPrivateKey, int32_t& aSize, char* aBuffer);
  int32_t GenerateNewKeyBuffer(const TKeyGenParam& aKGParam, char* aBuffer, int32_t& aSize);
  int32_t GenerateNewKey(const TKeyGenParam& aKGParam);
  int32_t ReadRemoteKeyGenParams(TKeyGenParam& aKGParam);
  int32_t RemoteGenerateNewKey(TKeyGenParam& aKGParam, char* aBuffer, int32_t& aSize);

  // Signatures: a detached CMS with the sign-device attribute ("Sign
  // mode" 0) or the raw "KxSIGN:1;" form (1); verification of both.
  // The call's settings choose the format, the algorithms and the login's
  // time-outs; without settings, the context's own.
  int32_t SignData(const TCallSettings& aCall, const uint8_t* aData, int32_t aSize,
                   uint8_t* aSignData, int32_t& aSignSize);
  int32_t SignData(const uint8_t* aData, int32_t aSize, uint8_t* aSignData, int32_t& aSignSize);
  int32_t VerifyData(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData, int32_t aSignSize,
                     std::string& aUID);
  int32_t CheckSelfPrivKeyExist(const TCallSettings& aCall);
  int32_t CheckSelfPrivKeyExist();
  int32_t ISignDataPkcs7(const TCallSettings& aCall, const uint8_t* aData, int32_t aSize,
                         uint8_t* aSignData, int32_t& aSignSize);
  int32_t ISignDataKx1(const TCallSettings& aCall, const uint8_t* aData, int32_t aSize,
                       uint8_t* aSignData, int32_t& aSignSize);
  int32_t IVerifyDataPkcs7(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                           int32_t aSignSize, std::string& aUID);
  int32_t IVerifyDataKx1(const uint8_t* aData, int32_t aSize, const uint8_t* aSignData,
                         int32_t aSignSize, std::string& aUID);
  struct TKxSignHeader {
    std::string HashAlg, SignAlg, UID;
    CK_KEY_TYPE KeyType = 0;
    std::vector<uint8_t> Signature;
  };
  int32_t ParseSignKx1(const uint8_t* aSign, int32_t aSignSize, TKxSignHeader& aHeader);
  int32_t CreatePubKeyByUID(CK_SESSION_HANDLE aSession, const std::string& aUID, CK_KEY_TYPE aKeyType,
                            CK_OBJECT_HANDLE& aObject);
  // The mechanisms of the algorithm texts (names or numbers): -35, -36.
  static int32_t AlgorithmMechanisms(const std::string& aHash, const std::string& aSign,
                                     CK_MECHANISM_TYPE& aHashMech, CK_MECHANISM_TYPE& aSignMech);
  // At least 10 bytes beginning "KxSIGN:1;".
  static bool IsKxSign(const uint8_t* aSign, int32_t aSignSize);
  // The sign-device attribute's value: "[reader]:" and a zero byte.
  std::string SignDeviceText() const;

  // The file version reader of CheckVendorVersion (the platform's file
  // version by default; settable, so the check can be run for any version).
  using TVersionReader = std::function<bool(const std::u16string&, int (&)[4])>;
  void SetVersionReader(TVersionReader aReader) { FVersionReader = std::move(aReader); }
  // The reader of certificate information (cx_crtinfo by default; settable
  // so the engine can run with another reader).
  using TCertInfoReader = std::function<int32_t(const std::vector<uint8_t>&, TCertInfo&)>;
  void SetCertInfoReader(TCertInfoReader aReader) { FCertInfoReader = std::move(aReader); }

  TDllPKCS11* dll = nullptr;
  TUserParam Params;
  CK_SESSION_HANDLE FSession = 0;
  CK_SESSION_HANDLE FVerifySession = 0;
  int32_t FTokenIndex = -1;
  CK_SLOT_ID FSlotID = 0;
  bool FSafeTouch = false;
  bool FHardwareHashOn = false;
  CK_OBJECT_HANDLE FPrivateKey = 0, FPublicKey = 0;
  CK_KEY_TYPE FPublicKeyType = 0;
  CK_OBJECT_HANDLE FhSelfCrt = 0;
  std::string FReaderName;
  bool FSelfPubKeyChanged = true;

  void Log(const std::string& aText) const;
  void StepLog(const std::string& aStep, const std::string& aText) const;

 private:
  // A PKCS#11 result through CheckExec under the step; CKR_FUNCTION_FAILED
  // logs out unless aNoLogout: at once under the write lock, else once the
  // operations under way end (LogoutAfterFailedCall).
  bool Exec(const std::string& aStep, const char* aFunc, CK_RV aResult, int32_t& aError,
            bool aNoLogout = false);
  // Whether the calling thread writes the context's lock (not only reads it).
  bool WritesContext();
  // Whether a call failed on the context's sessions as they are now.
  bool FailedCallPending() const;
  // Under the write lock: the logout a failed call asked for, when the
  // sessions it failed on are still the context's.
  void DropFailedLogin(const std::string& aStep);
  int32_t DigestData(const std::string& aStep, CK_SESSION_HANDLE aSession, CK_MECHANISM_TYPE aMech,
                     const uint8_t* aData, int32_t aSize, std::vector<uint8_t>& aDigest);
  int32_t LoadCERWith(const char* aStep, TAttrTemplate& aTemplate, const std::vector<uint8_t>& aCert,
                      CK_OBJECT_HANDLE& aObject);
  int32_t ReadAttribute(const std::string& aStep, CK_OBJECT_HANDLE aObject,
                        CK_ATTRIBUTE_TYPE aType, std::vector<uint8_t>& aValue);
  int32_t EnsureSelfCertificate();
  int32_t GetTokenSerialListLocked(std::string& aList);
  int32_t GetMechanismInfoLocked(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                                 CK_MECHANISM_INFO& aInfo);
  int32_t GenerateNewKeyBufferLocked(const TKeyGenParam& aKGParam, char* aBuffer, int32_t& aSize);
  // Runs the body under the context's write lock.
  template <class F>
  int32_t Exclusive(const std::string& aStep, F&& aBody) {
    TLoggedWriteLock lock = WriteScope(aStep);
    return aBody();
  }
  // The context's lock for the scope, logged with the step: "Try
  // Cache-BeginRead. ", "Cache-BeginRead. ", "Cache-EndRead. " (Write alike).
  TLoggedReadLock ReadScope(const std::string& aStep);
  TLockLogLines ReadLines(const std::string& aStep) const;
  TLoggedWriteLock WriteScope(const std::string& aStep);
  // The load of LoadCryptoDataInCache, under its write lock: the token
  // operation its login or search of the key begins runs in aKeyOperation.
  int32_t LoadUnderWriteLock(const std::string& aStep, const TCallSettings& aCall, bool aNeedPrivate,
                             bool aNeedStore, bool aNeedVerify, TTokenOperation& aKeyOperation);
  // Ends a read lock that a ReadScope kept.
  void EndKeptRead(const std::string& aStep);
  TLockLogSink LockLog() const;
  // The cache test; aCheckTimeOuts false for an operation whose own load
  // has just been made (a time-out of 0 has always run out): then it
  // tests what that load provides.
  bool CacheHolds(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore, bool aNeedVerify,
                  bool aCheckTimeOuts);
  // Closes the spare sessions (and those in use once given back).
  void CloseSpareSessions(const std::string& aStep);
  // InitTokenWork with aHold begun by the login it made, in the same step:
  // no other context's login comes before aHold ends.
  int32_t InitTokenWorkHeld(const std::string& aSerial, int32_t aSafeDevice, TTokenOperation& aHold);
  // The operation of LockCryptoOperations that needs the key begins on the
  // token's login (tok_login.h), so that no other context's login ends it
  // midway: false when the context's login is no longer the token's or its
  // handles went with a logout. UnLockCryptoOperations ends it.
  bool BeginKeyOperation(bool aNeedPrivate);
  // Whether the handles of the context's login went with another
  // context's new login while the login and the time-outs of the call go
  // on.
  bool KeyHandlesStale(const TCallSettings& aCall);

  TMonotonicClock FClock = SteadyMilliseconds;
  TVersionReader FVersionReader;
  TCertInfoReader FCertInfoReader = IntelGetCertInfo;
  // The times of the login and of its last use: every signature under the
  // read lock marks the use, so several threads write and read them at once.
  std::atomic<int64_t> LOKtime{0};
  std::atomic<int64_t> LRKtime{0};
  TRWCriticalSection TokenCache;
  // The context's sessions as they are: changes with every logout (and so
  // with every login and verification session, each made after one).
  // Written under the write lock.
  std::atomic<uint64_t> FSessionsEpoch{1};
  // The sessions a call failed on under the read lock (their epoch; 0:
  // none): set by the failing call, taken under the write lock.
  std::atomic<uint64_t> FFailedEpoch{0};
  // The slot of the token login FSession holds (LogInOnToken), when it
  // holds one, and the context's ticket of that login.
  CK_SLOT_ID FLoginSlot = 0;
  bool FLoginHeld = false;
  TLoginTicket FLoginTicket;
  // The sessions of TSessionLease: the base sessions in use, the spare
  // ones free (with the flags they were opened with), and the generation
  // that CloseSpareSessions ends.
  TEngineMutex FLeaseLock;
  std::vector<CK_SESSION_HANDLE> FBusyBases;
  std::vector<std::pair<CK_SESSION_HANDLE, CK_FLAGS>> FSpareSessions;
  uint64_t FLeaseGeneration = 0;
  TPubData SelfPubData;
  cx::x509::TCertificatesStore PubStore{cx::x509::kTokenStoreRules};
  TTokenList FTokenList;
};

// Clears the process-wide PIN callbacks (library load).
void ResetProcessPinCallbacks();

}  // namespace token

