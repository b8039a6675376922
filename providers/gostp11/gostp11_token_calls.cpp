// The GOST PKCS#11 module's calls on the library, its slots and tokens,
// the PINs, the sessions and the login (gostp11_module.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gostp11_module.h"
#include "gostp11_sessions.h"

namespace gostp11 {

namespace {

// A list the PKCS#11 way: a null list gives the count; a list too short
// gives the count and CKR_BUFFER_TOO_SMALL.
template <class T>
CK_RV ReturnList(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
  // Null list means a size query: *count is overwritten with the item count whatever it held.
  if (!list) {
    *count = items.size();
    return CKR_OK;
  }
  // For example the mechanism table has nine rows; a caller passing *count 4 gets *count 9 and
  // CKR_BUFFER_TOO_SMALL with nothing copied, and can call again with room for nine.
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(items.begin(), items.end(), list);
  *count = items.size();
  return CKR_OK;
}

// One row of the mechanism table: type, smallest and largest key size, and the flags
// GetMechanismInfo hands back.
struct TMechanism {
  CK_MECHANISM_TYPE Type;
  CK_ULONG Min, Max;
  CK_FLAGS Flags;
};
// GetMechanismList returns the types in this order; digest rows carry 0 for both key sizes, the
// signing and key-pair rows 256 or 512.
const TMechanism kMechanisms[] = {
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 256, 256, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_WITH_GOSTR3411, 256, 256, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
    {CKM_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410_512, 512, 512, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3411_12_256, 0, 0, CKF_DIGEST},
    {CKM_GOSTR3411_12_512, 0, 0, CKF_DIGEST},
};

// The checks a login makes before the PIN is tried; gLock held. The sealed
// token key for the user type.
TBytes LoginChecks(const TSession& s, const TSlot& slot, CK_USER_TYPE user, CK_RV& early) {
  const TTokenState& t = gTokens[s.Slot];
  // Already-logged-in cases come back through early rather than through Require, with empty bytes
  // returned; the caller must test early before using the result.
  early = CKR_OK;
  // A token holds one login at a time: the same user type again gives CKR_USER_ALREADY_LOGGED_IN,
  // the other type gives CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
  if (t.Login != kNoLogin) {
    early = t.Login == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    return {};
  }
  // Only an SO login is held to this check, paired with CKR_SESSION_READ_ONLY_EXISTS; a user login
  // skips it.
  Require(user != CKU_SO || !SessionsOn(s.Slot, true), CKR_SESSION_READ_ONLY_EXISTS);
  TTokenRecord r = ReadRecord(slot);
  Require(r.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  // The record keeps one token key sealed twice, under the SO PIN (So) and under the user PIN
  // (User); an empty one means that PIN was never set.
  const TBytes& sealed = user == CKU_SO ? r.So : r.User;
  Require(!sealed.empty(), CKR_USER_PIN_NOT_INITIALIZED);
  return sealed;
}

}  // namespace

// ---- General ----

CK_RV Initialize(void* args) {
  std::lock_guard<std::mutex> lock(gLock);
  // args may be null; when given, only pReserved is checked and no other field of the structure is
  // read.
  if (args) {
    const CK_C_INITIALIZE_ARGS* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
    Require(a->pReserved == nullptr, CKR_ARGUMENTS_BAD);
  }
  Require(!gInitialized, CKR_CRYPTOKI_ALREADY_INITIALIZED);
  OpenProvider();
  gInitialized = true;
  return CKR_OK;
}

CK_RV Finalize(void* reserved) {
  // Declared before the lock, so it is destroyed after gLock is released; the sessions copied into
  // it are let go outside the lock.
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  Require(reserved == nullptr, CKR_ARGUMENTS_BAD);
  RequireInitialized();
  for (auto& [h, s] : gSessions) wipes.Closed.push_back(s);
  gSessions.clear();
  // Clearing the token states drops every login and the opened token keys they hold.
  gTokens.clear();
  gInitialized = false;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  // Zeroed first so the padded text fields and unset members hold no leftover bytes.
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 20};
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Valtor");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "GOST PKCS#11 module");
  info->libraryVersion = {2, 0};
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  {
    // gLock is held only for the initialized check; the slot scan below runs without it.
    std::lock_guard<std::mutex> lock(gLock);
    RequireInitialized();
  }
  Require(count != nullptr, CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
  // With tokenPresent false every scanned slot is listed, with true only those holding a token.
  for (const TSlot& s : ScanSlots())
    if (!tokenPresent || s.Present) ids.push_back(s.Id);
  return ReturnList(ids, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    RequireInitialized();
  }
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  // FindSlot accepts an empty reader, unlike PresentSlot in GetTokenInfo, so slot info is given
  // with or without a token.
  TSlot s = FindSlot(slot);
  std::memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, s.Description);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Valtor");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s.Present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  TSlot s = PresentSlot(slot);
  TTokenRecord r = ReadRecord(s);
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, r.Label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Valtor");
  Pad(info->model, sizeof info->model, s.Model);
  Pad(info->serialNumber, sizeof info->serialNumber, s.Serial);
  // Login is always flagged as required; the user PIN flag follows from whether a user-sealed key
  // exists in the record.
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | (r.Initialized ? CKF_TOKEN_INITIALIZED : 0) |
                (r.User.empty() ? 0 : CKF_USER_PIN_INITIALIZED);
  CK_ULONG mine = 0, rw = 0;
  // Counts the open sessions on this slot and, among them, the read-write ones.
  for (const auto& [h, sess] : gSessions)
    if (sess->Slot == slot) {
      ++mine;
      if (ReadWrite(*sess)) ++rw;
    }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = mine;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw;
  info->ulMaxPinLen = kMaxPin;
  info->ulMinPinLen = kMinPin;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    RequireInitialized();
  }
  Require(count != nullptr, CKR_ARGUMENTS_BAD);
  // The result is discarded: the call only validates the slot, and the list is the same for every
  // slot.
  FindSlot(slot);
  std::vector<CK_MECHANISM_TYPE> types;
  for (const TMechanism& m : kMechanisms) types.push_back(m.Type);
  return ReturnList(types, list, count);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    RequireInitialized();
  }
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  FindSlot(slot);
  // Linear search of the table; a type not in it gives CKR_MECHANISM_INVALID.
  for (const TMechanism& m : kMechanisms)
    if (m.Type == type) {
      info->ulMinKeySize = m.Min;
      info->ulMaxKeySize = m.Max;
      info->flags = m.Flags;
      return CKR_OK;
    }
  return CKR_MECHANISM_INVALID;
}

// ---- Token set-up and PINs ----
// These change the token's record and run seldom: they hold gLock
// throughout, so no login or other set-up comes between their steps.

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(label != nullptr, CKR_ARGUMENTS_BAD);
  ::TSecretString soPin;
  // The PIN is copied into a TSecretString before the slot checks, so it is held there whichever
  // check stops the call.
  soPin.Value = PinText(pin, pinLen);
  TSlot s = PresentSlot(slot);
  // No session of any kind may be open on the slot while it is reinitialized.
  Require(!SessionsOn(slot, false), CKR_SESSION_EXISTS);
  CheckPinLength(pinLen);
  TTokenRecord old = ReadRecord(s);
  // Reinitializing an initialized token needs its current SO PIN; a first initialization takes any
  // PIN that passes the length check.
  if (old.Initialized) {
    TSecret key;
    Require(OpenTokenKey(soPin.Value, old.So, "so", key), CKR_PIN_INCORRECT);
  }
  // A fresh 32-byte token key; the new record has no User entry, so the user PIN must be set again
  // through InitPIN after an SO login.
  TSecret tokenKey(32);
  RandomBytes(tokenKey.data(), tokenKey.size());
  TTokenRecord r;
  r.Initialized = true;
  r.Label = LabelText(label);
  r.So = SealTokenKey(soPin.Value, tokenKey, "so");
  // The new record first, then the old objects go (their key is gone).
  WriteRecord(s, r);
  for (CK_OBJECT_HANDLE h : ObjectNumbers(s)) ::unlink(ObjectPath(s, h).c_str());
  // Any login on the slot ends, since its opened key belongs to the record just replaced.
  EndLogin(slot, wipes);
  return CKR_OK;
}

CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  std::lock_guard<std::mutex> lock(gLock);
  TSessionPtr s = SessionOf(session);
  ::TSecretString userPin;
  userPin.Value = PinText(pin, pinLen);
  TSlot slot = SlotOf(*s);
  TLoginView login = LoginOfLocked(s->Slot);
  Require(ReadWrite(*s), CKR_SESSION_READ_ONLY);
  // Only an SO login holding an opened token key may set the user PIN; sealing that same key under
  // the user PIN lets either PIN open it.
  Require(login.Login == CKU_SO && login.TokenKey && !login.TokenKey->empty(),
          CKR_USER_NOT_LOGGED_IN);
  CheckPinLength(pinLen);
  TTokenRecord r = ReadRecord(slot);
  // Any earlier user PIN is overwritten without being asked for.
  r.User = SealTokenKey(userPin.Value, *login.TokenKey, "user");
  WriteRecord(slot, r);
  return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
  std::lock_guard<std::mutex> lock(gLock);
  TSessionPtr s = SessionOf(session);
  ::TSecretString oldText, newText;
  oldText.Value = PinText(oldPin, oldLen);
  newText.Value = PinText(newPin, newLen);
  TSlot slot = SlotOf(*s);
  Require(ReadWrite(*s), CKR_SESSION_READ_ONLY);
  CheckPinLength(newLen);
  // The SO PIN is changed while the SO is logged in on the token; otherwise, logged in as user or
  // not at all, the user PIN is changed.
  bool so = gTokens[s->Slot].Login == CKU_SO;
  TTokenRecord r = ReadRecord(slot);
  Require(r.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  TBytes& sealed = so ? r.So : r.User;
  Require(!sealed.empty(), CKR_USER_PIN_NOT_INITIALIZED);
  TSecret key;
  Require(OpenTokenKey(oldText.Value, sealed, so ? "so" : "user", key), CKR_PIN_INCORRECT);
  // The token key itself stays the same and only its sealing changes, so stored objects stay
  // readable.
  sealed = SealTokenKey(newText.Value, key, so ? "so" : "user");
  WriteRecord(slot, r);
  return CKR_OK;
}

// ---- Sessions and login ----

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(session != nullptr, CKR_ARGUMENTS_BAD);
  // Only serial sessions are accepted.
  Require((flags & CKF_SERIAL_SESSION) != 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  PresentSlot(slot);
  // A read-only session is refused while the SO is logged in on the token.
  Require((flags & CKF_RW_SESSION) != 0 || gTokens[slot].Login != CKU_SO,
          CKR_SESSION_READ_WRITE_SO_EXISTS);
  auto s = std::make_shared<TSession>();
  s->Slot = slot;
  s->Flags = flags;
  // Copied into the token state as LoginRemovals when a login is made through this session.
  s->Removals = RemovalsOf(slot);
  // Handles come from a running counter.
  CK_SESSION_HANDLE h = gNextSession++;
  gSessions.emplace(h, std::move(s));
  *session = h;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  // Validates the handle first, so the find below is only reached for a handle that was accepted.
  SessionOf(session);
  CloseOne(gSessions.find(session), wipes);
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  FindSlot(slot);
  // Handles are gathered first because CloseOne erases from gSessions, which would break a loop
  // still walking the map.
  std::vector<CK_SESSION_HANDLE> handles;
  for (const auto& [h, sess] : gSessions)
    if (sess->Slot == slot) handles.push_back(h);
  for (CK_SESSION_HANDLE h : handles) CloseOne(gSessions.find(h), wipes);
  // The login on the slot is ended even when no session was open there.
  EndLogin(slot, wipes);
  return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  std::lock_guard<std::mutex> lock(gLock);
  TSessionPtr s = SessionOf(session);
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  CK_ULONG login = gTokens[s->Slot].Login;
  bool rw = ReadWrite(*s);
  info->slotID = s->Slot;
  info->flags = s->Flags;
  info->ulDeviceError = 0;
  // The SO state is always the read-write one; user and public states follow the session's
  // read-write flag.
  if (login == CKU_SO)
    info->state = CKS_RW_SO_FUNCTIONS;
  else if (login == CKU_USER)
    info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else
    info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

// The PIN is tried (the slow key derivation) outside gLock; the checks are
// made again when the login is stored, in case another login came first.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  TSessionPtr s;
  TSlot slot;
  TBytes sealed;
  ::TSecretString text;
  {
    // First phase under gLock: validate the session and user type and fetch the sealed key to try.
    std::lock_guard<std::mutex> lock(gLock);
    s = SessionOf(session);
    text.Value = PinText(pin, pinLen);
    Require(user == CKU_USER || user == CKU_SO, CKR_USER_TYPE_INVALID);
    slot = SlotOf(*s);
    CK_RV early = CKR_OK;
    sealed = LoginChecks(*s, slot, user, early);
    if (early != CKR_OK) return early;
  }
  // Shared so the token state can take ownership below without copying the key.
  auto key = std::make_shared<TSecret>();
  Require(OpenTokenKey(text.Value, sealed, user == CKU_SO ? "so" : "user", *key),
          CKR_PIN_INCORRECT);
  std::lock_guard<std::mutex> lock(gLock);
  // The session may have been closed while gLock was released, so its handle is checked again.
  SessionOf(session);
  CK_RV early = CKR_OK;
  TBytes now = LoginChecks(*s, slot, user, early);
  if (early != CKR_OK) return early;
  // The PIN opened the record read before; a record changed meanwhile
  // (a new PIN) is tried again.
  if (now != sealed) {
    TSecret again;
    Require(OpenTokenKey(text.Value, now, user == CKU_SO ? "so" : "user", again),
            CKR_PIN_INCORRECT);
    // The key opened from the newer record replaces the one opened from the older.
    key->swap(again);
  }
  TTokenState& t = gTokens[s->Slot];
  t.TokenKey = std::move(key);
  t.Login = user;
  // Each login gets a fresh epoch number from the running counter.
  t.Epoch = gNextEpoch++;
  // A login made on a session of a token taken out meanwhile ends with it.
  t.LoginRemovals = s->Removals;
  return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  TSessionPtr s = SessionOf(session);
  // Logging out with no login on the token gives CKR_USER_NOT_LOGGED_IN.
  Require(gTokens[s->Slot].Login != kNoLogin, CKR_USER_NOT_LOGGED_IN);
  EndLogin(s->Slot, wipes);
  return CKR_OK;
}

// ---- Hashing on the reader ----

// Hashing on the reader is there only while a session is open on a token
// in the reader with a display; turning it off always succeeds.
CK_RV UseHardwareHash(CK_ULONG on) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  // Only 0 and 1 are accepted.
  Require(on == 0 || on == 1, CKR_ARGUMENTS_BAD);
  if (on == 0) return CKR_OK;
  for (const TSlot& slot : ScanSlots())
    if (slot.Present && DisplayReader(slot) && SessionsOn(slot.Id, false)) return CKR_OK;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace gostp11
