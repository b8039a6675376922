// The state the GOST PKCS#11 module's sessions share: the login of each
// token, the sessions with what each keeps of the token's objects, and the
// session objects.
//
// Per session the token objects it read are kept while their files stay as
// they are, the private ones only for the login they were read in. A
// logout, the session's close and C_Finalize drop them. One lock guards the
// state the sessions share; each session has a lock of its own for its
// operations, and signatures and hashing run outside the shared one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ExitRelease.h"
#include "gostp11_store.h"

namespace gostp11 {

// Session objects have handles from here up; token objects below.
inline constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x80000000UL;

// The state of one token in this process. Each login and each logout
// starts a new epoch: what a session keeps for one login is known by it.
struct TTokenState {
  CK_ULONG Login = kNoLogin;
  std::uint64_t Epoch = 0;
  std::uint64_t LoginRemovals = 0;  // the slot's removals when the login was made
  std::shared_ptr<const TSecret> TokenKey;  // while someone is logged in
  std::map<CK_OBJECT_HANDLE, TObjectPtr> SessionObjects;
};

struct TKeyOp {
  bool Active = false;
  std::uint64_t Epoch = 0;  // of the login it began in (signatures)
  CK_MECHANISM_TYPE Mechanism = 0;
  TKeyParams Params;
  TSecret Private;
  TBytes Public;
  TSecret Data;                   // the digest given, for the raw mechanisms
  std::unique_ptr<TDigest> Hash;  // the hash of CKM_GOSTR3410_WITH_GOSTR3411
  void Reset() { *this = TKeyOp(); }
};

// A token object as a session read it from its file, kept while the file's
// stamp stays.
struct TCachedObject {
  TStamp Stamp;
  TObjectPtr Object;
};

// A certificate and private key made ready for PKCS#7 signatures, kept
// while both objects stay the ones it was made of.
struct TCachedSigner {
  TObjectPtr Certificate, Key;
  std::shared_ptr<const TCmsSigner> Signer;
};

// What a session keeps of the token's objects for one epoch of the token's
// login: the objects decrypted with the user's login go with the login.
// Private values are in memory that is wiped when freed; the signer's
// private value in locked memory.
struct TObjectCache {
  std::uint64_t Epoch = 0;
  std::map<CK_OBJECT_HANDLE, TCachedObject> Objects;
  std::map<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>, TCachedSigner> Signers;
  // The object numbers of the slot folder, while the folder's stamp stays.
  std::optional<TStamp> FolderStamp;
  std::vector<CK_OBJECT_HANDLE> Numbers;
  bool HaveNumbers = false;

  void Wipe() {
    Objects.clear();
    Signers.clear();
    Numbers.clear();
    HaveNumbers = false;
  }
  // Keeps what belongs to the login the caller sees, drops the rest.
  void Sync(std::uint64_t epoch) {
    if (Epoch == epoch) return;
    Wipe();
    Epoch = epoch;
  }
};

// A session: its slot and flags stay as opened; the rest is guarded by its
// own lock, which a call holds while it works on the session.
struct TSession {
  CK_SLOT_ID Slot = 0;
  CK_FLAGS Flags = 0;
  std::uint64_t Removals = 0;  // the slot's removals when it was opened
  std::mutex Lock;
  bool Closed = false;
  bool Finding = false;
  std::vector<CK_OBJECT_HANDLE> Found;
  std::size_t FoundPos = 0;
  std::unique_ptr<TDigest> Digest;
  TKeyOp SignOp, VerifyOp;
  TObjectCache Cache;

  void Clear() {
    Finding = false;
    Found.clear();
    Digest.reset();
    SignOp.Reset();
    VerifyOp.Reset();
    Cache.Wipe();
  }
};
using TSessionPtr = std::shared_ptr<TSession>;

// Locks: a session's lock may be held while gLock is taken, never the other
// way round; gLock is held only around the shared state below, never
// across cryptography or file reads of objects. The slot and trusted-folder
// snapshots have locks of their own, taken last.
extern std::mutex gLock;
extern bool gInitialized;
extern std::map<CK_SLOT_ID, TTokenState> gTokens;
extern std::map<CK_SESSION_HANDLE, TSessionPtr> gSessions;
extern CK_SESSION_HANDLE gNextSession;
extern std::uint64_t gNextEpoch;

void RequireInitialized();

// ---- Sessions and objects of a session ----

// The session of a handle; gLock held.
TSessionPtr SessionOf(CK_SESSION_HANDLE h);
TSessionPtr FindSession(CK_SESSION_HANDLE h);
// The login of a token now; gLock held.
TLoginView LoginOfLocked(CK_SLOT_ID slot);
TLoginView LoginOf(CK_SLOT_ID slot);
// Runs body(session) with the session's lock held.
template <class F>
CK_RV OnSession(CK_SESSION_HANDLE h, F&& body) {
  TSessionPtr s = FindSession(h);
  std::lock_guard<std::mutex> lock(s->Lock);
  Require(!s->Closed, CKR_SESSION_HANDLE_INVALID);
  return body(*s);
}

// The slot of a session as it is now: CKR_DEVICE_REMOVED when it went or
// lost its token.
TSlot SlotOf(const TSession& s);
bool ReadWrite(const TSession& s);
// An object the session may see; the session's lock held. A token object
// comes from the session's cache while its file's stamp stays, else from
// its file.
TObjectPtr ObjectOf(TSession& s, const TSlot& slot, const TLoginView& login, CK_OBJECT_HANDLE h);
// The object numbers of the slot folder; the session's lock held. Listed
// again only when the folder's stamp moved.
std::vector<CK_OBJECT_HANDLE> ObjectNumbersOf(TSession& s, const TSlot& slot,
                                              const TLoginView& login);
// Adds an object to the token or the session; its handle.
CK_OBJECT_HANDLE StoreObject(TSession& s, CK_SESSION_HANDLE sh, const TSlot& slot,
                             const TLoginView& login, TAttrs a);
void RemoveObject(const TSession& s, const TSlot& slot, CK_OBJECT_HANDLE h);

// What a change of the shared state leaves for the sessions it touches,
// done once gLock is released (a session's lock is never taken under it):
// closed sessions lose all they hold; sessions of a token whose login ended
// lose what they kept for that login and the signatures under way in it.
// Declared before the lock guard, so it runs after the guard let go.
struct TSessionWipes {
  std::vector<TSessionPtr> Closed;
  std::vector<std::pair<TSessionPtr, std::uint64_t>> LoginEnded;

  TSessionWipes() = default;
  TSessionWipes(const TSessionWipes&) = delete;
  TSessionWipes& operator=(const TSessionWipes&) = delete;
  ~TSessionWipes() {
    for (const TSessionPtr& s : Closed) {
      std::lock_guard<std::mutex> lock(s->Lock);
      s->Closed = true;
      s->Clear();
    }
    for (const auto& [s, ended] : LoginEnded) {
      std::lock_guard<std::mutex> lock(s->Lock);
      if (s->SignOp.Active && s->SignOp.Epoch <= ended) s->SignOp.Reset();
      if (s->Cache.Epoch <= ended) s->Cache.Wipe();
    }
  }
};

// Ends the login of a token; gLock held. The token key goes (wiped when
// the last call using it ends), and with the wipes the sessions' objects
// kept for the login and the signatures under way on its sessions.
void EndLogin(CK_SLOT_ID slot, TSessionWipes& wipes);
// Closes a session; gLock held.
void CloseOne(std::map<CK_SESSION_HANDLE, TSessionPtr>::iterator it, TSessionWipes& wipes);
// Whether sessions are open on the slot (read-only ones only, when asked);
// gLock held.
bool SessionsOn(CK_SLOT_ID slot, bool readOnlyOnly);

// Closes the sessions and ends the logins of tokens taken out since they
// were made (gostp11_store.h), when a removal was seen since the last
// time; the calling thread holds neither gLock nor a session's lock. Every
// entry point runs it before and after its operation, so that the call
// that finds a token out leaves its sessions closed, and a token put back
// is not logged in.
void EndSessionsOfRemovedTokens();

// An entry point's operation inside Guard, with the sessions of tokens
// taken out ended before and after it.
template <class F>
CK_RV RunEntry(F&& body) {
  Guard([] {
    EndSessionsOfRemovedTokens();
    return CKR_OK;
  });
  const CK_RV rv = Guard(std::forward<F>(body));
  Guard([] {
    EndSessionsOfRemovedTokens();
    return CKR_OK;
  });
  return rv;
}

// Releases what the sessions keep at exit, before OpenSSL ends: armed
// whenever a session keeps OpenSSL objects.
extern cx::TExitRelease gSessionCachesAtExit;

}  // namespace gostp11
