// The token logins of the process (tok_login.h).
#include "tok_login.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "GostHash.h"
#include "RWSyncs.h"
#include "SecureWipe.h"

namespace token {

namespace {

constexpr size_t kSaltSize = 32;
constexpr size_t kDigestSize = 32;

// One token's login held by contexts of the engine. Plain data in a fixed
// table, made at compile time and never torn down: the record outlives any
// context, whatever order the library's static objects end in.
struct TLoginRecord {
  // The module (the address its C_Login has: one per loaded module, the
  // same for every device name served by the same file) and the slot.
  uintptr_t Module = 0;
  CK_SLOT_ID Slot = 0;
  int Holders = 0;  // 0: a free entry
  uint8_t Salt[kSaltSize] = {};
  uint8_t Digest[kDigestSize] = {};
};

// More tokens logged in at once than any host has readers for.
constexpr int kRecordRoom = 64;

struct TLogins {
  TEngineMutex Lock;
  TLoginRecord Records[kRecordRoom];
};
constinit TLogins gLogins;

uintptr_t ModuleOf(const TDllPKCS11& aDll) { return reinterpret_cast<uintptr_t>(aDll.P.FC_Login); }

// Lock held.
TLoginRecord* FindRecord(uintptr_t aModule, CK_SLOT_ID aSlot) {
  for (TLoginRecord& r : gLogins.Records)
    if (r.Holders > 0 && r.Module == aModule && r.Slot == aSlot) return &r;
  return nullptr;
}

TLoginRecord* FreeRecord() {
  for (TLoginRecord& r : gLogins.Records)
    if (r.Holders == 0) return &r;
  return nullptr;
}

void DropRecord(TLoginRecord& aRecord) { SecureZero(&aRecord, sizeof aRecord); }

bool RandomBytes(uint8_t* aOut, size_t aSize) {
  size_t got = 0;
  while (got < aSize) {
    const ssize_t n = ::getrandom(aOut + got, aSize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  return true;
}

// GOST R 34.11-94 of the salt and the PIN.
void PinDigest(const uint8_t (&aSalt)[kSaltSize], const std::string& aPin, uint8_t (&aDigest)[kDigestSize]) {
  cx::TGOSTHash hash;  // wipes its state when it ends
  hash.Update(aSalt, kSaltSize);
  hash.Update(reinterpret_cast<const uint8_t*>(aPin.data()), aPin.size());
  hash.Final(aDigest);
}

// Whether aPin is the PIN of the record, comparing every byte.
bool SamePin(const TLoginRecord& aRecord, const std::string& aPin) {
  uint8_t digest[kDigestSize];
  PinDigest(aRecord.Salt, aPin, digest);
  uint8_t differ = 0;
  for (size_t i = 0; i < kDigestSize; ++i) differ |= uint8_t(digest[i] ^ aRecord.Digest[i]);
  SecureZero(digest, sizeof digest);
  return differ == 0;
}

// The record of a login the token checked aPin for (a new salt each time);
// false, and the record as it was, when no salt could be had.
bool StorePin(TLoginRecord& aRecord, const std::string& aPin) {
  uint8_t salt[kSaltSize];
  if (!RandomBytes(salt, kSaltSize)) return false;
  std::memcpy(aRecord.Salt, salt, kSaltSize);
  PinDigest(aRecord.Salt, aPin, aRecord.Digest);
  return true;
}

CK_RV UserLogin(TDllPKCS11& aDll, CK_SESSION_HANDLE aSession, const std::string& aPin) {
  // C_Login takes a non-const pointer; the PKCS#11 module only reads it.
  return aDll.P.FC_Login(aSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(aPin.data())),
                         CK_ULONG(aPin.size()));
}

}  // namespace

int32_t LogInOnToken(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession, const std::string& aPin,
                     const std::string& aStep) {
  int32_t r = 0;
  TEngineGuard<TEngineMutex> lock(gLogins.Lock);
  const uintptr_t module = ModuleOf(aDll);
  TLoginRecord* record = FindRecord(module, aSlot);
  CK_RV rv = UserLogin(aDll, aSession, aPin);
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    aDll.CheckExec(aStep, r, "C_Login", rv);
    if (record) {
      // The login of other contexts: the PIN must be the one that made it.
      if (!SamePin(*record, aPin)) {
        aDll.CheckExec(aStep, r, "C_Login (not the PIN of the token's login)", CKR_PIN_INCORRECT);
        return int32_t(CKR_PIN_INCORRECT);
      }
      ++record->Holders;
      return 0;
    }
    // A login no context holds, made outside the engine, with a PIN
    // nobody here knows: made anew, so that the token checks this one.
    aDll.CheckExec(aStep, r, "C_Logout (a login no context holds)", aDll.P.FC_Logout(aSession));
    rv = UserLogin(aDll, aSession, aPin);
  }
  if (!aDll.CheckExec(aStep, r, "C_Login", rv)) return r;
  // The token checked the PIN: it is the PIN of the login from now on (a
  // login other contexts held had ended without them: the token was
  // taken out, or the login was ended outside the engine).
  if (!record) {
    record = FreeRecord();
    if (!record) {
      aDll.CheckExec(aStep, r, "C_Logout (no room to record the login)", aDll.P.FC_Logout(aSession));
      return int32_t(CKR_HOST_MEMORY);
    }
    record->Module = module;
    record->Slot = aSlot;
  }
  if (!StorePin(*record, aPin)) {
    // Without a salt the PIN cannot be kept: the login is ended unless
    // other contexts hold it.
    if (record->Holders == 0) {
      aDll.CheckExec(aStep, r, "C_Logout (no random salt)", aDll.P.FC_Logout(aSession));
      DropRecord(*record);
    }
    return int32_t(CKR_FUNCTION_FAILED);
  }
  ++record->Holders;
  return 0;
}

int32_t LeaveTokenLogin(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession, const std::string& aStep) {
  int32_t r = 0;
  TEngineGuard<TEngineMutex> lock(gLogins.Lock);
  TLoginRecord* record = FindRecord(ModuleOf(aDll), aSlot);
  if (record && --record->Holders == 0) {
    DropRecord(*record);
    aDll.CheckExec(aStep, r, "C_Logout", aDll.P.FC_Logout(aSession));
  }
  // Under the lock: no login is made on the token while its last session
  // may be closing.
  aDll.CheckExec(aStep, r, "C_CloseSession", aDll.P.FC_CloseSession(aSession));
  return r;
}

}  // namespace token
