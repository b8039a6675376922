// The token logins of the process (tok_login.h).
#include "tok_login.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/kernel32.h"

namespace token {

namespace {

// One token's login as the engine's contexts see it.
struct TLoginRecord {
  uint64_t Id = 0;          // this record (a record made again for the token has another)
  bool LoggedIn = false;    // a login made by a context stands
  uint64_t Login = 0;       // that login, kept through new logins with a right PIN
  uint64_t Generation = 0;  // changes with every logout of the token
  int Holders = 0;          // logins held (one per context session)
  int Running = 0;          // operations under way
  int LoginsWaiting = 0;    // logins waiting for the operations to end
  bool LoggingIn = false;   // a login is being made (outside the lock)
};

using TKey = std::pair<uintptr_t, CK_SLOT_ID>;

struct TLogins {
  std::mutex Lock;
  std::condition_variable Changed;
  std::map<TKey, TLoginRecord> Records;
  uint64_t NextStamp = 1;
  uint64_t Stamp() { return NextStamp++; }
};

// The operations the calling thread runs, by record: such a thread begins
// further ones without waiting for a login, and its own login does not
// wait for them (the thread is not using the token while it logs in).
// Plain data, as the library may be unloaded while the thread lives; a
// thread runs operations on a few tokens at most (one per nested host
// call), and one past the room is not noted (it then waits as any other).
struct TThreadOperation {
  uint64_t Record;
  int Count;
};
constexpr size_t kThreadOperationRoom = 16;
thread_local TThreadOperation tThreadOperations[kThreadOperationRoom];

int ThreadOperationsOn(uint64_t aRecord) {
  for (const TThreadOperation& op : tThreadOperations)
    if (op.Record == aRecord) return op.Count;
  return 0;
}

void NoteThreadOperation(uint64_t aRecord, int aChange) {
  TThreadOperation* free = nullptr;
  for (TThreadOperation& op : tThreadOperations) {
    if (op.Record == aRecord) {
      op.Count += aChange;
      if (op.Count <= 0) op = TThreadOperation{};
      return;
    }
    if (!free && op.Record == 0) free = &op;
  }
  if (aChange > 0 && free) *free = {aRecord, aChange};
}

// Made on first use and never torn down: a context's logout at library
// unload or process exit finds the table whatever order static objects end
// in. The entries are freed as the logins end.
TLogins& Logins() {
  alignas(TLogins) static unsigned char storage[sizeof(TLogins)];
  static TLogins* logins = new (storage) TLogins;
  return *logins;
}

// The table's lock for a scope, counted as an engine lock of the thread
// (RWSyncs.h) for the whole scope, also while a wait lets the mutex go:
// the lines the thread logs meanwhile wait for its locks to go.
class TTableLock {
 public:
  TTableLock() : FLock(Logins().Lock) { CxEngineLockTaken(); }
  ~TTableLock() { CxEngineLockLeft(); }
  TTableLock(const TTableLock&) = delete;
  TTableLock& operator=(const TTableLock&) = delete;
  std::unique_lock<std::mutex>& Held() { return FLock; }

 private:
  std::unique_lock<std::mutex> FLock;
};

// The module (the address its C_Login has: one per loaded module, the same
// for every device name served by the same file) and the slot.
TKey KeyOf(const TDllPKCS11& aDll, CK_SLOT_ID aSlot) {
  return {reinterpret_cast<uintptr_t>(aDll.P.FC_Login), aSlot};
}

// Lock held.
TLoginRecord* FindRecord(const TKey& aKey) {
  auto it = Logins().Records.find(aKey);
  return it == Logins().Records.end() ? nullptr : &it->second;
}

TLoginRecord& RecordOf(const TKey& aKey) {
  TLoginRecord* r = FindRecord(aKey);
  if (r) return *r;
  TLoginRecord& made = Logins().Records[aKey];
  made.Id = Logins().Stamp();
  made.Generation = Logins().Stamp();
  return made;
}

// The record goes once nothing holds or uses it.
void FreeIfIdle(const TKey& aKey) {
  const TLoginRecord* r = FindRecord(aKey);
  if (r && !r->LoggedIn && r->Holders == 0 && r->Running == 0 && r->LoginsWaiting == 0 && !r->LoggingIn)
    Logins().Records.erase(aKey);
}

TLoginState StateOf(const TLoginRecord* aRecord, const TLoginTicket& aTicket) {
  if (!aRecord || !aRecord->LoggedIn || aTicket.Login == 0 || aRecord->Login != aTicket.Login)
    return TLoginState::Gone;
  return aRecord->Generation == aTicket.Generation ? TLoginState::Current : TLoginState::HandlesStale;
}

CK_RV UserLogin(TDllPKCS11& aDll, CK_SESSION_HANDLE aSession, const std::string& aPin) {
  // C_Login takes a non-const pointer; the PKCS#11 module only reads it.
  return aDll.P.FC_Login(aSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(aPin.data())),
                         CK_ULONG(aPin.size()));
}

}  // namespace

int32_t LogInOnToken(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession, const std::string& aPin,
                     const std::string& aStep, TLoginTicket& aTicket, TOperationMark* aFirstOperation) {
  if (aFirstOperation) *aFirstOperation = TOperationMark{};
  TLogins& logins = Logins();
  const TKey key = KeyOf(aDll, aSlot);
  TTableLock table;
  std::unique_lock<std::mutex>& lock = table.Held();
  // Left by an exception or a thread's end, the login gives back its
  // place among the waiting ones, and a login whose outcome is unknown
  // counts as ended: nobody waits for it for good.
  struct TUnderWay {
    std::unique_lock<std::mutex>& Lock;
    const TKey& Key;
    bool Waiting = false;
    bool LoggingIn = false;
    ~TUnderWay() {
      if (!Waiting && !LoggingIn) return;
      if (!Lock.owns_lock()) Lock.lock();
      TLoginRecord& rec = RecordOf(Key);
      if (Waiting) --rec.LoginsWaiting;
      if (LoggingIn) {
        rec.LoggingIn = false;
        rec.LoggedIn = false;
        rec.Login = 0;
        rec.Holders = 0;
        rec.Generation = Logins().Stamp();
      }
      Logins().Changed.notify_all();
      FreeIfIdle(Key);
    }
  } underWay{lock, key};
  // New operations wait from now on; the ones under way end first (those
  // of this thread are not under way: it is here).
  ++RecordOf(key).LoginsWaiting;
  underWay.Waiting = true;
  logins.Changed.wait(lock, [&] {
    const TLoginRecord& r = RecordOf(key);
    return r.Running == ThreadOperationsOn(r.Id) && !r.LoggingIn;
  });
  TLoginRecord* record = &RecordOf(key);
  --record->LoginsWaiting;
  underWay.Waiting = false;
  record->LoggingIn = true;
  underWay.LoggingIn = true;
  const bool engineLogin = record->LoggedIn;
  lock.unlock();

  // The token judges the PIN: a login it has is ended first (C_Login on a
  // token logged in would answer "already logged in" without a look at
  // the PIN).
  int32_t r = 0;
  bool loggedOut = false;
  CK_RV logout = CKR_USER_NOT_LOGGED_IN;
  if (engineLogin) {
    logout = aDll.P.FC_Logout(aSession);
    aDll.CheckExec(aStep, r, "C_Logout (the token judges the PIN)", logout);
    loggedOut = true;
  }
  CK_RV rv = UserLogin(aDll, aSession, aPin);
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    // A login no context holds, made outside the engine: ended too.
    aDll.CheckExec(aStep, r, "C_Login", rv);
    aDll.CheckExec(aStep, r, "C_Logout (a login no context holds)", aDll.P.FC_Logout(aSession));
    loggedOut = true;
    logout = CKR_USER_NOT_LOGGED_IN;
    rv = UserLogin(aDll, aSession, aPin);
  }
  const bool ok = aDll.CheckExec(aStep, r, "C_Login", rv);

  lock.lock();
  record = &RecordOf(key);
  record->LoggingIn = false;
  underWay.LoggingIn = false;
  if (loggedOut) record->Generation = logins.Stamp();
  if (ok) {
    // The contexts that held the login keep it when it was theirs and the
    // token took this PIN; any other login is a new one.
    if (!(engineLogin && logout == CKR_OK && record->LoggedIn)) {
      record->Login = logins.Stamp();
      record->Holders = 0;
    }
    record->LoggedIn = true;
    ++record->Holders;
    aTicket.Login = record->Login;
    aTicket.Generation = record->Generation;
    if (aFirstOperation) {
      // Begun before the logins waiting are woken: they wait for its end.
      ++record->Running;
      NoteThreadOperation(record->Id, 1);
      *aFirstOperation = {key.first, key.second, record->Id};
    }
  } else {
    // The token has no login now: nobody holds one.
    record->LoggedIn = false;
    record->Login = 0;
    record->Holders = 0;
  }
  logins.Changed.notify_all();
  FreeIfIdle(key);
  return ok ? 0 : r;
}

int32_t LeaveTokenLogin(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession, const TLoginTicket& aTicket,
                        const std::string& aStep) {
  TLogins& logins = Logins();
  const TKey key = KeyOf(aDll, aSlot);
  int32_t r = 0;
  TTableLock table;
  std::unique_lock<std::mutex>& lock = table.Held();
  // A login being made decides who holds the token's login: this waits for
  // it.
  logins.Changed.wait(lock, [&] {
    const TLoginRecord* rec = FindRecord(key);
    return !rec || !rec->LoggingIn;
  });
  TLoginRecord* record = FindRecord(key);
  if (record && StateOf(record, aTicket) != TLoginState::Gone && record->Holders > 0 &&
      --record->Holders == 0) {
    record->LoggedIn = false;
    record->Login = 0;
    record->Generation = logins.Stamp();
    aDll.CheckExec(aStep, r, "C_Logout", aDll.P.FC_Logout(aSession));
  }
  // Under the lock: no login is made on the token while its last session
  // may be closing.
  aDll.CheckExec(aStep, r, "C_CloseSession", aDll.P.FC_CloseSession(aSession));
  logins.Changed.notify_all();
  FreeIfIdle(key);
  return r;
}

TLoginState TokenLoginState(const TDllPKCS11& aDll, CK_SLOT_ID aSlot, const TLoginTicket& aTicket) {
  TTableLock table;
  return StateOf(FindRecord(KeyOf(aDll, aSlot)), aTicket);
}

bool BeginTokenOperation(const TDllPKCS11& aDll, CK_SLOT_ID aSlot, const TLoginTicket& aTicket,
                         bool aHandlesMayBeStale, TOperationMark& aMark, uint64_t* aGeneration) {
  TLogins& logins = Logins();
  const TKey key = KeyOf(aDll, aSlot);
  aMark = TOperationMark{};
  TTableLock table;
  std::unique_lock<std::mutex>& lock = table.Held();
  TLoginRecord* record = nullptr;
  logins.Changed.wait(lock, [&] {
    record = FindRecord(key);
    return !record ||
           (!record->LoggingIn && (record->LoginsWaiting == 0 || ThreadOperationsOn(record->Id) > 0));
  });
  const TLoginState state = StateOf(record, aTicket);
  if (state == TLoginState::Gone || (state == TLoginState::HandlesStale && !aHandlesMayBeStale)) return false;
  ++record->Running;
  NoteThreadOperation(record->Id, 1);
  if (aGeneration) *aGeneration = record->Generation;
  aMark = {key.first, key.second, record->Id};
  return true;
}

void EndTokenOperation(TOperationMark& aMark) {
  if (aMark.Record == 0) return;
  TLogins& logins = Logins();
  const TKey key{aMark.Module, aMark.Slot};
  const uint64_t id = aMark.Record;
  aMark = TOperationMark{};
  NoteThreadOperation(id, -1);
  TTableLock table;
  TLoginRecord* record = FindRecord(key);
  if (!record || record->Id != id || record->Running == 0) return;
  if (--record->Running == 0) logins.Changed.notify_all();
  FreeIfIdle(key);
}

size_t TokenLoginRecords() {
  TTableLock table;
  return Logins().Records.size();
}

}  // namespace token
