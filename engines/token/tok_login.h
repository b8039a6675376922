// The token logins of the process. PKCS#11 keeps one login per token for
// the whole application, shared by every session open on it: a C_Login on
// a token already logged in answers CKR_USER_ALREADY_LOGGED_IN without
// looking at the PIN, and a C_Logout on any session ends the login of all
// of them. The token engine's contexts each log in on a session of their
// own, and every PIN a host gives is judged by the token (its retry
// counter counts a wrong one): this record of each token's login lets the
// contexts share it safely.
//   - A login waits until no operation that needs the token's login runs
//     (and new ones wait for it), ends the token's login when it has one,
//     and logs in with the PIN given. A right PIN, also one changed outside
//     the host, logs in; a wrong one leaves the token logged out.
//   - The contexts that held the login before a right PIN keep it: their
//     object handles may have gone with the logout (PKCS#11 lets a module
//     drop the handles of private objects then), so they find them again
//     before their next operation, without a PIN. After a wrong PIN, no
//     context holds the login any more: each asks for its PIN again at its
//     next operation.
//   - The login is ended (C_Logout) only by the last context that holds
//     it, so that no context's operation loses the login under it.
// A token's record lives while a context holds its login or a call works
// with it: the table grows with the tokens logged in at once and frees the
// entries nobody uses. No host code runs here: the PIN is asked before.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include "tok_pkcs11_library.h"

namespace token {

// What a context holds of a token's login: the login (0: none) and the
// generation of the token's login in which its object handles were found.
// A login that other contexts keep through a new login with a right PIN
// stays the same; its generation changes with every logout of the token.
struct TLoginTicket {
  uint64_t Login = 0;
  uint64_t Generation = 0;
};

enum class TLoginState {
  Current,       // the ticket's login stands, its handles found in this generation
  HandlesStale,  // the login stands; the token was logged out and in since the handles were found
  Gone,          // the login has ended
};

struct TOperationMark;

// Logs the user in on aSession of aSlot with aPin, the token judging the
// PIN: waits until no operation on the token runs (other than the calling
// thread's own), ends the token's login when it has one (a login of the
// engine's contexts, or one made outside the engine), and logs in. On 0
// the caller holds the login (aTicket) and, with aFirstOperation, the
// login's first operation has begun in the same step (the caller ends it):
// a login another thread was already waiting with comes after it, so that
// the operation the PIN was given for is made on the login it made (else
// two threads that log in on every signature, or a thread that gives
// wrong PINs without pause, could end each other's logins before any
// signature began). On failure the PKCS#11 answer (CKR_PIN_INCORRECT for a
// wrong PIN), and the token is left logged out when it had a login. aStep
// names the caller's step in the log.
int32_t LogInOnToken(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession,
                     const std::string& aPin, const std::string& aStep, TLoginTicket& aTicket,
                     TOperationMark* aFirstOperation = nullptr);

// The holder of aTicket's login on aSession gives it up and closes
// aSession: the last holder ends the token's login first. A ticket whose
// login has ended only closes the session. The answer of C_CloseSession.
int32_t LeaveTokenLogin(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession,
                        const TLoginTicket& aTicket, const std::string& aStep);

// The ticket's login as it is now (no wait).
TLoginState TokenLoginState(const TDllPKCS11& aDll, CK_SLOT_ID aSlot, const TLoginTicket& aTicket);

// One operation that needs the token's login (a signature, the search of
// the key after a login, a key generation): once begun, no new login of
// the token comes until it ends. Begin waits while a login is being made or
// waits on the token, unless the calling thread already runs an operation
// there (the login waits for that one: waiting for the login would wait
// for ever); it begins nothing (false) when the ticket's login is not
// Current, or is Gone when aHandlesMayBeStale (the operation that finds the
// handles again): aGeneration then receives the generation now. The mark
// is plain data (a thread may keep one in thread-local storage), ended on
// the thread that began it. A thread that runs an operation never waits
// for a context's lock: it holds that lock from the operation's beginning
// to its end, else a login waiting for the operation under another
// context's lock would wait for ever.
struct TOperationMark {
  uintptr_t Module = 0;
  CK_SLOT_ID Slot = 0;
  uint64_t Record = 0;  // the record it counts in (0: no operation)
};
bool BeginTokenOperation(const TDllPKCS11& aDll, CK_SLOT_ID aSlot, const TLoginTicket& aTicket,
                         bool aHandlesMayBeStale, TOperationMark& aMark, uint64_t* aGeneration = nullptr);
// Ends the operation of the mark (nothing for an empty mark) and empties it.
void EndTokenOperation(TOperationMark& aMark);

// The same for a scope.
class TTokenOperation {
 public:
  TTokenOperation() = default;
  ~TTokenOperation() { End(); }
  TTokenOperation(const TTokenOperation&) = delete;
  TTokenOperation& operator=(const TTokenOperation&) = delete;

  bool Begin(const TDllPKCS11& aDll, CK_SLOT_ID aSlot, const TLoginTicket& aTicket,
             bool aHandlesMayBeStale = false, uint64_t* aGeneration = nullptr) {
    End();
    return BeginTokenOperation(aDll, aSlot, aTicket, aHandlesMayBeStale, FMark, aGeneration);
  }
  void End() { EndTokenOperation(FMark); }
  bool Running() const { return FMark.Record != 0; }
  // The mark to begin an operation into (LogInOnToken): the one running
  // ends first.
  TOperationMark* Fresh() {
    End();
    return &FMark;
  }
  // Hands the running operation over (its mark), not ended.
  TOperationMark Release() {
    const TOperationMark mark = FMark;
    FMark = TOperationMark{};
    return mark;
  }

 private:
  TOperationMark FMark;
};

// The records of the table (for checks and tests).
size_t TokenLoginRecords();

}  // namespace token
