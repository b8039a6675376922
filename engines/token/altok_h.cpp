// The token context: its life and logging, the token list, the PIN and
// the login, the sessions and the cache of what a login loaded
// (altok_h.h).
#include "altok_h.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "DbugIntf.h"
#include "KxText.h"
#include "KxVKLib.h"
#include "RGenUtil.h"
#include "cx_results_token.h"
#include "tok_text.h"

namespace token {

namespace {

// The operation on the token's login that the calling thread's
// LockCryptoOperations began, ended by its UnLockCryptoOperations (plain
// data: the library may be unloaded).
thread_local TOperationMark tKeyOperation;

// ---- Process-wide PIN callbacks ------------------------------------------------
// The first engine that brings a callback fills them; an engine that
// changes its callback changes the copy here too.
cx::TPasswordRequestCopies gPassReq;

constexpr char kSafeTouchReader[] = "SAFETECH SAFETOUCH";

}  // namespace

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ResetProcessPinCallbacks() {
  gPassReq.Func.Change(nullptr);
  gPassReq.FuncEx.Change(nullptr);
}

// ---- TARDToken_DLL: life and logging ------------------------------------------

TARDToken_DLL::TARDToken_DLL(int32_t& aLoadDllErrorCode, const TUserParam& aParam) {
  dll = LoadDLLForDevice(aParam.DeviceName, aLoadDllErrorCode);
  FIsLibraryLoaded = dll->LibraryLoaded;
  FIsAllFunctionInited = dll->AllFunctionInited;
  Log("Init engine");
  Params = aParam;
}

TARDToken_DLL::~TARDToken_DLL() {
  if (FIsAllFunctionInited) Logout();
}

void TARDToken_DLL::Log(const std::string& aText) const {
  if (!IsDebugCallbackSet()) return;
  LogAnsi("[" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "] " + aText);
}

void TARDToken_DLL::StepLog(const std::string& aStep, const std::string& aText) const {
  if (!IsDebugCallbackSet()) return;
  Log(Fmt("[%lu][%lu][%s] ", static_cast<unsigned long>(FSlotID),
          static_cast<unsigned long>(FSession), aStep.c_str()) +
      aText);
}

bool TARDToken_DLL::Exec(const std::string& aStep, const char* aFunc, CK_RV aResult,
                         int32_t& aError, bool aNoLogout) {
  const bool ok = dll->CheckExec(aStep, aError, aFunc, aResult);
  if (aResult == CKR_FUNCTION_FAILED && !aNoLogout) {
    // The sessions, the login and the key handles are written under the
    // write lock only: under the read lock other threads sign and verify
    // on the same sessions, and a logout here would close them and end
    // the login under those operations.
    if (WritesContext()) {
      Logout();
    } else {
      FFailedEpoch.store(FSessionsEpoch.load());
      StepLog(aStep, "The context logs out once the operations on its sessions have ended");
    }
  }
  return ok;
}

bool TARDToken_DLL::WritesContext() { return TokenCache.ThisThreadHolds() && !TokenCache.ThisThreadReads(); }

bool TARDToken_DLL::FailedCallPending() const {
  const uint64_t failed = FFailedEpoch.load();
  return failed != 0 && failed == FSessionsEpoch.load();
}

void TARDToken_DLL::DropFailedLogin(const std::string& aStep) {
  // Taken whatever it was: a failure on sessions given up since then no
  // longer concerns the context.
  const uint64_t failed = FFailedEpoch.exchange(0);
  if (failed == 0 || failed != FSessionsEpoch.load()) return;
  StepLog(aStep, "A call failed on the context's sessions: logout");
  Logout();
}

void TARDToken_DLL::LogoutAfterFailedCall() {
  if (!LogoutWanted()) return;
  const std::string step = "LogoutAfterFailedCall";
  TLoggedWriteLock lock = WriteScope(step);
  DropFailedLogin(step);
}

TCallSettings CallSettingsOf(const TUserParam& aParam) {
  TCallSettings s;
  s.LRK_TO = aParam.LRK_TO;
  s.LOK_TO = aParam.LOK_TO;
  s.SafeDevice = aParam.SafeDevice;
  s.SignMode = aParam.SignMode;
  s.HashAlg = aParam.HashAlg;
  s.SignAlg = aParam.SignAlg;
  return s;
}

void TARDToken_DLL::SetupUserParams(const TUserParam& aParam) {
  TWriteLock lock(TokenCache);
  Params.LRK_TO = aParam.LRK_TO;
  Params.LOK_TO = aParam.LOK_TO;
  Params.SafeDevice = aParam.SafeDevice;
  Params.SignMode = aParam.SignMode;
  Params.HashAlg = aParam.HashAlg;
  Params.SignAlg = aParam.SignAlg;
}

TCallSettings TARDToken_DLL::OwnSettings() {
  TReadLock lock(TokenCache);
  return CallSettingsOf(Params);
}

void TARDToken_DLL::SetInternalPasswordCallback(TPassRequestFunc aCallBack,
                                                TPassRequestExFunc aCallBackEx) {
  if (aCallBack) gPassReq.Func.StoreIfEmpty(aCallBack);
  if (aCallBackEx) gPassReq.FuncEx.StoreIfEmpty(aCallBackEx);
}

void TARDToken_DLL::SetInternalPasswordCallback(const cx::THostCallback<TPassRequestFunc>& aCallBack,
                                                const cx::THostCallback<TPassRequestExFunc>& aCallBackEx) {
  cx::CopyPasswordRequests(aCallBack, aCallBackEx, [this](TPassRequestFunc aCopy, TPassRequestExFunc aCopyEx) {
    SetInternalPasswordCallback(aCopy, aCopyEx);
  });
}

cx::TPasswordRequestCopies& TARDToken_DLL::PasswordRequestCopies() { return gPassReq; }

TLockLogSink TARDToken_DLL::LockLog() const {
  return [this](const std::string& aLine) { Log(aLine); };
}
TLockLogLines TARDToken_DLL::ReadLines(const std::string& aStep) const {
  return {"Try Cache-BeginRead. " + aStep, "Cache-BeginRead. " + aStep, "Cache-EndRead. " + aStep};
}
TLoggedReadLock TARDToken_DLL::ReadScope(const std::string& aStep) {
  return TLoggedReadLock(TokenCache, ReadLines(aStep), LockLog());
}
TLoggedWriteLock TARDToken_DLL::WriteScope(const std::string& aStep) {
  return TLoggedWriteLock(
      TokenCache,
      {"Try Cache-BeginWrite. " + aStep, "Cache-BeginWrite. " + aStep, "Cache-EndWrite. " + aStep},
      LockLog());
}
void TARDToken_DLL::EndKeptRead(const std::string& aStep) {
  TLoggedReadLock::EndKept(TokenCache, "Cache-EndRead. " + aStep, LockLog());
}

// ---- Token list -------------------------------------------------------------------

int32_t TARDToken_DLL::LoadTokens() {
  const std::string step = "LoadTokens";
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  FTokenList.clear();
  CK_ULONG count = 0;
  if (!Exec(step, "C_GetSlotList (count)", dll->P.FC_GetSlotList(CK_TRUE, nullptr, &count), r))
    return r;
  StepLog(step, Fmt("Slots count %lu:", static_cast<unsigned long>(count)));
  std::vector<CK_SLOT_ID> ids(count);
  std::vector<CK_SLOT_INFO> slots(count);
  std::vector<CK_TOKEN_INFO> infos(count);
  std::vector<bool> present(count, false);
  if (count != 0) {
    // The second listing may differ from the first (a token plugged in or
    // out meanwhile): the library is given the array's room and only the
    // entries it filled are read.
    CK_ULONG recount = count;
    if (!Exec(step, "C_GetSlotList", dll->P.FC_GetSlotList(CK_TRUE, ids.data(), &recount), r))
      return r;
    if (recount > count) recount = count;
    StepLog(step, Fmt("Slots re-count %lu:", static_cast<unsigned long>(recount)));
    ids.resize(recount);
    for (CK_ULONG i = 0; i < recount; ++i) {
      StepLog(step, Fmt("Read info from Slot %lu", static_cast<unsigned long>(ids[i])));
      if (!Exec(step, "C_GetSlotInfo", dll->P.FC_GetSlotInfo(ids[i], &slots[i]), r)) return r;
      StepLog(step, Fmt("Slot %lu:\r\n", static_cast<unsigned long>(ids[i])) + SlotInfoText(slots[i]));
      if (slots[i].flags & CKF_TOKEN_PRESENT) {
        if (!Exec(step, "C_GetTokenInfo", dll->P.FC_GetTokenInfo(ids[i], &infos[i]), r)) return r;
        present[i] = true;
        StepLog(step, Fmt("Token in slot %lu:\r\n", static_cast<unsigned long>(ids[i])) +
                          TokenInfoText(infos[i]));
      } else {
        StepLog(step, Fmt("No Token in slot %lu", static_cast<unsigned long>(ids[i])));
      }
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!present[i]) continue;
    FTokenList.push_back(std::make_unique<TToken>(ids[i], slots[i], infos[i]));
    StepLog(step, "Add token SerialNo=\"" + FTokenList.back()->SerialNo() + "\"");
  }
  return 0;
}

int32_t TARDToken_DLL::FindSlotBySerial(const std::string& aSerial, int32_t& aIndex) {
  const std::string step = "FindSlotBySerial";
  StepLog(step, "Try find token SerialNo=\"" + aSerial + "\"");
  aIndex = -1;
  if (aSerial.empty()) return CX_TOKEN_NO_SERIAL;
  const std::string wanted = NormalizeSerialStr(aSerial);
  for (size_t i = 0; i < FTokenList.size(); ++i) {
    const std::string s = NormalizeSerialStr(FTokenList[i]->SerialNo());
    StepLog(step, "Compare to \"" + s + "\"");
    if (cx::SameText(Wide(s), Wide(wanted))) {
      aIndex = int32_t(i);
      StepLog(step, Fmt("Found index=\"%d\"", aIndex));
      return 0;
    }
  }
  return CX_TOKEN_SERIAL_NOT_FOUND;
}

int32_t TARDToken_DLL::GetTokenSerialListLocked(std::string& aList) {
  aList.clear();
  const int32_t r = LoadTokens();
  if (r != 0) return r;
  for (size_t i = 0; i < FTokenList.size(); ++i) {
    if (i) aList += "\r\n";
    aList += FTokenList[i]->SerialNo();
  }
  return 0;
}

int32_t TARDToken_DLL::GetMechanismInfoLocked(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                                              CK_MECHANISM_INFO& aInfo) {
  const std::string step = "GetMechanismInfo";
  int32_t r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  if (!aSerial.empty()) {
    r = FindSlotBySerial(aSerial, index);
    if (r != 0) return r;
  } else {
    if (FTokenList.empty()) return CX_TOKEN_NO_TOKEN;
    if (FTokenList.size() > 1) return CX_TOKEN_SEVERAL_TOKENS;
    index = 0;
  }
  if (!Exec(step, "C_GetMechanismInfo",
            dll->P.FC_GetMechanismInfo(FTokenList[size_t(index)]->FSlotID, aType, &aInfo), r))
    return r;
  StepLog(step, Fmt("MECHANISM_INFO of type $%lx: MinKeySize=%lu, MaxKeySize=%lu, flags=$%lx",
                    static_cast<unsigned long>(aType), static_cast<unsigned long>(aInfo.ulMinKeySize),
                    static_cast<unsigned long>(aInfo.ulMaxKeySize),
                    static_cast<unsigned long>(aInfo.flags)));
  return 0;
}

// ---- Operations that rebuild the token list ------------------------------------
// They run under the context's write lock: the token list, the session and
// the key handles belong to the context, and host threads share contexts.

int32_t TARDToken_DLL::GetTokenSerialList(std::string& aList) {
  return Exclusive("GetTokenSerialList", [&] { return GetTokenSerialListLocked(aList); });
}

int32_t TARDToken_DLL::GetMechanismInfo(CK_MECHANISM_TYPE aType, const std::string& aSerial,
                                        CK_MECHANISM_INFO& aInfo) {
  return Exclusive("GetMechanismInfo", [&] { return GetMechanismInfoLocked(aType, aSerial, aInfo); });
}

// ---- PIN and login ------------------------------------------------------------------

int32_t TARDToken_DLL::GetPaswordForToken(const std::string& aKeyName, TSecretString& aPin) {
  Log("GetPaswordForToken - KeyName=" + aKeyName);
  int32_t result = CX_TOKEN_PIN_CANCELLED;
  constexpr int32_t kRoom = 512;
  std::vector<char16_t> buf(kRoom + 1, u'\0');  // one more: always terminated
  TSecretU16String pin;
  auto fromBuffer = [&] {
    pin.Value.assign(buf.data());
    SecureZero(buf.data(), buf.size() * sizeof(char16_t));
  };
  const std::u16string keyName = Wide(aKeyName);
  const cx::THostCallback<TPassRequestExFunc>::TUse ex(gPassReq.FuncEx);
  const cx::THostCallback<TPassRequestFunc>::TUse simple(gPassReq.Func);
  if (ex) {
    if (ex(keyName.c_str(), buf.data(), kRoom)) {
      fromBuffer();
      result = 0;
    }
  } else if (LoadVKLibrary()) {
    if (RequestKeyPinVK(keyName, pin.Value, -1, false) == 0) result = 0;
  } else if (simple) {
    if (simple(buf.data(), kRoom)) {
      fromBuffer();
      result = 0;
    }
  } else {
    result = CX_TOKEN_NO_PIN_SOURCE;
  }
  SecureZero(buf.data(), buf.size() * sizeof(char16_t));
  if (result == 0 && pin.Value.empty()) result = CX_TOKEN_EMPTY_PIN;
  if (result == 0) aPin.Value = plat::Utf16ToAnsi(pin.Value);
  return result;
}

int32_t TARDToken_DLL::Login(int32_t aIndex, int32_t aSafeDevice, TTokenOperation* aFirst) {
  const std::string step = "Login";
  if (aIndex < 0 || size_t(aIndex) >= FTokenList.size()) return CX_TOKEN_NO_TOKEN;
  // A copy: the PIN request runs host code, and a call the host makes from
  // there on a handle of this context rebuilds the token list.
  const TToken tok = *FTokenList[size_t(aIndex)];
  if (aSafeDevice == 1 && !tok.ReaderMatch(kSafeTouchReader)) return CX_TOKEN_READER_NOT_SAFE;
  int32_t r = 0;
  // The login is made on a session of its own: the context's present
  // session and login stay as they are until it stands.
  CK_SESSION_HANDLE session = 0;
  if (!Exec(step, "C_OpenSession",
            dll->P.FC_OpenSession(tok.FSlotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session), r))
    return r;
  StepLog(step, Fmt("Session %lu OPENED", static_cast<unsigned long>(session)));
  TLoginTicket ticket;
  {
    TSecretString pin;
    r = GetPaswordForToken(tok.DisplayName() + " " + tok.SerialNo(), pin);
    // The token's login is one for the process: the token judges the PIN
    // once no operation on it runs, whoever held its login (tok_login.h).
    if (r == 0)
      r = LogInOnToken(*dll, tok.FSlotID, session, pin.Value, step, ticket, aFirst ? aFirst->Fresh() : nullptr);
  }
  if (r != 0) {
    // The new session goes; the context keeps what it had.
    int32_t ignored = 0;
    Exec(step, "C_CloseSession", dll->P.FC_CloseSession(session), ignored, true);
    return r;
  }
  // The new login stands (counted among the token's holders): the
  // context's former sessions and login are given up.
  Logout();
  FSession = session;
  FLoginSlot = tok.FSlotID;
  FLoginHeld = true;
  FLoginTicket = ticket;
  FTokenIndex = aIndex;
  FSlotID = tok.FSlotID;
  FSafeTouch = tok.ReaderMatch(kSafeTouchReader);
  FReaderName = tok.DisplayName();
  FHardwareHashOn = false;
  if (FSafeTouch && dll->C_useHardwareHash) {
    int32_t hr = 0;
    FHardwareHashOn = Exec(step, "useHardwareHash", dll->C_useHardwareHash(1), hr);
  }
  FVerifySession = FSession;
  StepLog(step, Fmt("Currently logged: Session=%lu, Slot=%lu, Reader=%s",
                    static_cast<unsigned long>(FSession), static_cast<unsigned long>(FSlotID),
                    FReaderName.c_str()));
  return 0;
}

int32_t TARDToken_DLL::InitTokenWork(const std::string& aSerial, int32_t aSafeDevice, TTokenOperation* aFirst) {
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  r = FindSlotBySerial(aSerial, index);
  if (r != 0) return r;
  return Login(index, aSafeDevice, aFirst);
}

int32_t TARDToken_DLL::Logout() {
  const std::string step = "Logout";
  int32_t r = 0;
  FSessionsEpoch.fetch_add(1);
  CloseSpareSessions(step);
  if (FVerifySession != 0 && FVerifySession != FSession) {
    Exec(step, "C_CloseSession", dll->P.FC_CloseSession(FVerifySession), r, true);
    FVerifySession = 0;
  }
  if (FSession != 0) {
    FTokenIndex = -1;
    FSlotID = 0;
    StepLog(step, Fmt("Start Logout Session %lu", static_cast<unsigned long>(FSession)));
    // The token's login ends with the last context that holds it.
    if (FLoginHeld)
      r = LeaveTokenLogin(*dll, FLoginSlot, FSession, FLoginTicket, step);
    else
      Exec(step, "C_CloseSession", dll->P.FC_CloseSession(FSession), r, true);
    FLoginHeld = false;
    FLoginSlot = 0;
    FLoginTicket = TLoginTicket{};
    if (FVerifySession == FSession) FVerifySession = 0;
    FSession = 0;
    FPrivateKey = FPublicKey = FhSelfCrt = 0;
  }
  return r;
}

void TARDToken_DLL::ClearLogin() {
  TLoggedWriteLock lock = WriteScope("ClearLogin");
  Logout();
}

int32_t TARDToken_DLL::OpenSessionForVerify() {
  const std::string step = "OpenSessionForVerify";
  int32_t r = dll->Initialize();
  if (r != 0) return r;
  Logout();
  r = LoadTokens();
  if (r != 0) return r;
  int32_t index = -1;
  r = FindSlotBySerial(Params.SerialNo, index);
  if (r != 0) return r;
  const CK_SLOT_ID slot = FTokenList[size_t(index)]->FSlotID;
  if (!Exec(step, "C_OpenSession",
            dll->P.FC_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &FVerifySession), r))
    return r;
  FTokenIndex = index;
  FSlotID = slot;
  StepLog(step, Fmt("Verify Session %lu OPENED (SlotID=%lu)",
                    static_cast<unsigned long>(FVerifySession), static_cast<unsigned long>(slot)));
  return 0;
}

bool TARDToken_DLL::CheckSession(CK_SESSION_HANDLE aSession, bool aNeedUser) {
  const std::string step = "CheckSession";
  if (aSession == 0) return false;
  CK_SESSION_INFO info{};
  int32_t r = 0;
  if (!Exec(step, "C_GetSessionInfo", dll->P.FC_GetSessionInfo(aSession, &info), r)) {
    StepLog(step, Fmt("Get Session %lu info failed", static_cast<unsigned long>(aSession)));
    return false;
  }
  StepLog(step, Fmt("Session %lu state is ", static_cast<unsigned long>(aSession)) +
                    SessionStateText(info.state));
  if (aNeedUser && info.state != CKS_RW_USER_FUNCTIONS) {
    StepLog(step, Fmt("No access to Session %lu", static_cast<unsigned long>(aSession)));
    return false;
  }
  return true;
}

bool TARDToken_DLL::LoginExpired(const TCallSettings& aCall) const {
  // Elapsed time on a monotonic clock: a login is never reused a day later
  // because the time of day happens to match.
  const int64_t now = FClock();
  if (aCall.LRK_TO <= 0 || aCall.LOK_TO <= 0) return true;
  if (now - LRKtime.load(std::memory_order_relaxed) > int64_t(aCall.LRK_TO) * 1000) return true;
  if (now - LOKtime.load(std::memory_order_relaxed) > int64_t(aCall.LOK_TO) * 1000) return true;
  return false;
}

bool TARDToken_DLL::LoginExpired() { return LoginExpired(OwnSettings()); }

void TARDToken_DLL::MarkLoggedIn() {
  const int64_t now = FClock();
  LRKtime.store(now, std::memory_order_relaxed);
  LOKtime.store(now, std::memory_order_relaxed);
}
void TARDToken_DLL::MarkUsed() { LOKtime.store(FClock(), std::memory_order_relaxed); }

bool TARDToken_DLL::GetCryptodataFromCache(const TCallSettings& aCall, bool aNeedPrivate,
                                           bool aNeedStore, bool aNeedVerify) {
  return CacheHolds(aCall, aNeedPrivate, aNeedStore, aNeedVerify, true);
}

bool TARDToken_DLL::CacheHolds(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore,
                               bool aNeedVerify, bool aCheckTimeOuts) {
  const std::string step = "GetCryptodataFromCache";
  // A load for neither the key nor a verification session leaves the
  // library as it is: after such a load, only the store counts.
  if (!dll->IsInitialized() && (aCheckTimeOuts || aNeedPrivate || aNeedVerify)) return false;
  if (aNeedStore && !PubStore.GetIsDirLoaded()) return false;
  // A call failed on the sessions: the context logs out before they serve
  // again.
  if ((aNeedPrivate || aNeedVerify) && FailedCallPending()) {
    StepLog(step, "A call failed on the context's sessions");
    return false;
  }
  // The key's checks are made on the token's login as it stands: a login
  // of another context under way (the token logged out for a moment) is
  // waited for, and none begins until they are made.
  TTokenOperation probe;
  uint64_t generation = 0;
  const bool loginStands =
      aNeedPrivate && FLoginHeld && probe.Begin(*dll, FLoginSlot, FLoginTicket, true, &generation);
  if (aNeedPrivate && !CheckSession(FSession, true)) return false;
  if (aNeedVerify && (!aNeedPrivate || FVerifySession != FSession) &&
      !CheckSession(FVerifySession, false))
    return false;
  if (aNeedPrivate) {
    if (FSelfPubKeyChanged) {
      StepLog(step, "Self PubKey Changed");
      return false;
    }
    if (FPrivateKey && FPublicKey && FhSelfCrt && FSession) {
      if (!loginStands || generation != FLoginTicket.Generation) {
        StepLog(step, "The token's login changed since the key was found");
        return false;
      }
      if (aCheckTimeOuts && LoginExpired(aCall)) {
        StepLog(step, "SecKey Timeout is finised");
        return false;
      }
      MarkUsed();
      return true;
    }
    StepLog(step, "Secret CryptodataCache not Exists");
    return false;
  }
  if (aNeedVerify && FVerifySession == 0) {
    StepLog(step, "VerifySession CryptodataCache not Exists");
    return false;
  }
  return true;
}

int32_t TARDToken_DLL::LoadCryptoDataInCache(const TCallSettings& aCall, bool aNeedPrivate, bool aNeedStore,
                                             bool aNeedVerify, std::optional<TLoggedReadLock>* aThenRead) {
  const std::string step = "LoadCryptoDataInCache";
  TLoggedWriteLock lock = WriteScope(step);
  // Ends before the lock goes, unless handed over.
  TTokenOperation keyOperation;
  const int32_t r = LoadUnderWriteLock(step, aCall, aNeedPrivate, aNeedStore, aNeedVerify, keyOperation);
  if (r == 0 && aThenRead) {
    if (keyOperation.Running() && tKeyOperation.Record == 0) tKeyOperation = keyOperation.Release();
    aThenRead->emplace(lock, ReadLines("LockCryptoOperations after " + step), LockLog());
  }
  return r;
}

int32_t TARDToken_DLL::LoadUnderWriteLock(const std::string& aStep, const TCallSettings& aCall, bool aNeedPrivate,
                                          bool aNeedStore, bool aNeedVerify, TTokenOperation& aKeyOperation) {
  DropFailedLogin(aStep);
  if (GetCryptodataFromCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify)) return 0;
  StepLog(aStep, "Cache not Exist");
  int32_t r = 0;
  if (aNeedPrivate) {
    // The login goes on after another context's login with a right PIN:
    // only the handles are found again, and its time-outs count on.
    r = KeyHandlesStale(aCall) ? FindKeyHandlesAgain(aKeyOperation) : -1;
    if (r == 0) {
      StepLog(aStep, "Self Private Key found again");
    } else {
      r = LoadSelfPrivateKey(aCall, aKeyOperation);
      if (r == 0) {
        MarkLoggedIn();
        StepLog(aStep, "Self Private Key Loaded");
      }
    }
  } else if (aNeedVerify) {
    r = OpenSessionForVerify();
    if (r == 0) StepLog(aStep, "VerifySession opened");
  }
  if (r == 0 && aNeedStore && !PubStore.GetIsDirLoaded()) {
    PubStore.StartDirLoad();
    PubStore.CommitDirLoad();
  }
  StepLog(aStep, Fmt("Result=%d", r));
  return r;
}

bool TARDToken_DLL::LockCryptoOperations(const TCallSettings& aCall, bool aNeedPrivate,
                                         bool aNeedStore, bool aNeedVerify, int32_t& aResult) {
  const std::string step = "LockCryptoOperations";
  {
    TLoggedReadLock lock = ReadScope(step);
    if (GetCryptodataFromCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify) && BeginKeyOperation(aNeedPrivate)) {
      lock.Keep();  // held until UnLockCryptoOperations
      aResult = 0;
      return true;
    }
  }
  // The load holds the write lock and ends it into the read lock, with the
  // token operation its login or search began: no other thread of the
  // context and no other context's login comes between the load and the
  // operation, which is made on the login and handles the load made. A
  // load that found the cache filled by another handle of the context
  // uses it as it is (its PIN was checked as this one's was, and a
  // time-out of 0 has always run out); a cache that no longer holds (a
  // failed call on its sessions) is loaded once more, the read lock left
  // first. The lines the load logged wait until the read lock is held (or
  // the operation fails), so that no host callback runs in between.
  TCountedHold<> hold;
  for (;;) {
    std::optional<TLoggedReadLock> lock;
    // The key operation the load hands over ends before the read lock
    // goes, unless the operation goes on.
    struct TKeyOperationScope {
      bool Own = tKeyOperation.Record == 0;
      ~TKeyOperationScope() {
        if (Own) EndTokenOperation(tKeyOperation);
      }
    } keyOperation;
    aResult = LoadCryptoDataInCache(aCall, aNeedPrivate, aNeedStore, aNeedVerify, &lock);
    if (aResult != 0) return false;
    if (CacheHolds(aCall, aNeedPrivate, aNeedStore, aNeedVerify, false) && BeginKeyOperation(aNeedPrivate)) {
      keyOperation.Own = false;
      lock->Keep();
      return true;
    }
    StepLog(step, "The cache went after LoadCryptoDataInCache: loaded once more");
  }
}

void TARDToken_DLL::UnLockCryptoOperations() {
  EndTokenOperation(tKeyOperation);
  EndKeptRead("UnLockCryptoOperations");
}

bool TARDToken_DLL::BeginKeyOperation(bool aNeedPrivate) {
  // One at a time per thread: no host code runs between LockCryptoOperations
  // and UnLockCryptoOperations, so no operation nests in another.
  if (!aNeedPrivate || tKeyOperation.Record != 0) return true;
  if (FLoginHeld && BeginTokenOperation(*dll, FLoginSlot, FLoginTicket, false, tKeyOperation)) return true;
  StepLog("LockCryptoOperations", "The token's login changed since the cache was checked");
  return false;
}

TLoginState TARDToken_DLL::LoginState() const {
  if (!FLoginHeld) return TLoginState::Gone;
  return TokenLoginState(*dll, FLoginSlot, FLoginTicket);
}

bool TARDToken_DLL::KeyHandlesStale(const TCallSettings& aCall) {
  return FLoginHeld && FSession && !FSelfPubKeyChanged && FPrivateKey && FPublicKey && FhSelfCrt &&
         !LoginExpired(aCall) && LoginState() == TLoginState::HandlesStale;
}

int32_t TARDToken_DLL::InitTokenWorkHeld(const std::string& aSerial, int32_t aSafeDevice, TTokenOperation& aHold) {
  aHold.End();
  // The hold begins with the login, before any login another thread waits
  // with: the work is made on the login its PIN made.
  return InitTokenWork(aSerial, aSafeDevice, &aHold);
}

// ---- Sessions of the operations -------------------------------------------------------

TARDToken_DLL::TSessionLease::TSessionLease(TARDToken_DLL& aOwner, CK_SESSION_HANDLE aBase, CK_FLAGS aFlags,
                                            const std::string& aStep)
    : FOwner(aOwner), FFlags(aFlags) {
  if (aBase == 0) return;
  {
    TEngineGuard<TEngineMutex> lock(FOwner.FLeaseLock);
    FGeneration = FOwner.FLeaseGeneration;
    auto& busy = FOwner.FBusyBases;
    if (std::find(busy.begin(), busy.end(), aBase) == busy.end()) {
      busy.push_back(aBase);
      FSession = aBase;
      return;
    }
    FSpare = true;
    auto& spares = FOwner.FSpareSessions;
    for (auto it = spares.begin(); it != spares.end(); ++it)
      if ((it->second & aFlags) == aFlags) {
        FSession = it->first;
        FFlags = it->second;
        spares.erase(it);
        return;
      }
  }
  CK_SESSION_HANDLE session = 0;
  if (FOwner.Exec(aStep, "C_OpenSession (another operation works on the session)",
                  FOwner.dll->P.FC_OpenSession(FOwner.FSlotID, aFlags, nullptr, nullptr, &session), FResult, true))
    FSession = session;
}

TARDToken_DLL::TSessionLease::~TSessionLease() {
  if (FSession == 0) return;
  bool close = false;
  {
    TEngineGuard<TEngineMutex> lock(FOwner.FLeaseLock);
    if (FGeneration != FOwner.FLeaseGeneration) {
      // The context gave its sessions up meanwhile: a spare one goes
      // now, a base one went with them.
      close = FSpare;
    } else if (FSpare) {
      FOwner.FSpareSessions.emplace_back(FSession, FFlags);
    } else {
      auto& busy = FOwner.FBusyBases;
      busy.erase(std::remove(busy.begin(), busy.end(), FSession), busy.end());
    }
  }
  if (close) {
    int32_t ignored = 0;
    FOwner.dll->CheckExec("TSessionLease", ignored, "C_CloseSession", FOwner.dll->P.FC_CloseSession(FSession));
  }
}

void TARDToken_DLL::CloseSpareSessions(const std::string& aStep) {
  std::vector<std::pair<CK_SESSION_HANDLE, CK_FLAGS>> spares;
  {
    TEngineGuard<TEngineMutex> lock(FLeaseLock);
    ++FLeaseGeneration;
    spares.swap(FSpareSessions);
    FBusyBases.clear();
  }
  for (const auto& spare : spares) {
    int32_t ignored = 0;
    Exec(aStep, "C_CloseSession", dll->P.FC_CloseSession(spare.first), ignored, true);
  }
}

}  // namespace token
