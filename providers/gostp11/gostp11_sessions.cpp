// The state the GOST PKCS#11 module's sessions share (gostp11_sessions.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

#include "gostp11_sessions.h"

namespace gostp11 {

std::mutex gLock;
bool gInitialized = false;
std::map<CK_SLOT_ID, TTokenState> gTokens;
std::map<CK_SESSION_HANDLE, TSessionPtr> gSessions;
CK_SESSION_HANDLE gNextSession = 1;
std::uint64_t gNextEpoch = 1;

namespace {

CK_OBJECT_HANDLE gNextSessionObject = kSessionObjectBase;  // guarded by gLock

}  // namespace

void RequireInitialized() { Require(gInitialized, CKR_CRYPTOKI_NOT_INITIALIZED); }

// ---- Sessions and objects of a session ----

TSessionPtr SessionOf(CK_SESSION_HANDLE h) {
  RequireInitialized();
  auto it = gSessions.find(h);
  Require(it != gSessions.end(), CKR_SESSION_HANDLE_INVALID);
  return it->second;
}

TSessionPtr FindSession(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> lock(gLock);
  return SessionOf(h);
}

TLoginView LoginOfLocked(CK_SLOT_ID slot) {
  const TTokenState& t = gTokens[slot];
  return {t.Login, t.Epoch, t.TokenKey};
}

TLoginView LoginOf(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> lock(gLock);
  return LoginOfLocked(slot);
}

// The fast path uses the kept snapshot only when it had settled and was read from the same root,
// and it rechecks this slot's own slot.conf stamp. If that stamp moved, the loop breaks and the
// slots are read again through Slots(). A slot that is missing or marked not present fails with
// CKR_DEVICE_REMOVED.
TSlot SlotOf(const TSession& s) {
  // The slot of a session needs only its own slot.conf as it was read:
  // other slots coming and going leave it as it is.
  std::shared_ptr<const TSlotsSnapshot> snap = KeptSlots();
  if (snap && snap->Settled && snap->Root == SlotsRoot()) {
    for (const TSlot& slot : snap->Slots)
      if (slot.Id == s.Slot) {
        if (StampOf(slot.Dir + "/" + kSlotFile) != slot.Conf) break;
        Require(slot.Present, CKR_DEVICE_REMOVED);
        return slot;
      }
  }
  snap = Slots();
  for (const TSlot& slot : snap->Slots)
    if (slot.Id == s.Slot) {
      Require(slot.Present, CKR_DEVICE_REMOVED);
      return slot;
    }
  Fail(CKR_DEVICE_REMOVED);
}

bool ReadWrite(const TSession& s) { return (s.Flags & CKF_RW_SESSION) != 0; }

TObjectPtr ObjectOf(TSession& s, const TSlot& slot, const TLoginView& login, CK_OBJECT_HANDLE h) {
  // Session objects live in the token state under gLock and are never cached per session. A
  // private one is reported as an unknown handle unless the user is logged in now.
  if (h >= kSessionObjectBase) {
    std::lock_guard<std::mutex> lock(gLock);
    const TTokenState& t = gTokens[s.Slot];
    auto it = t.SessionObjects.find(h);
    Require(it != t.SessionObjects.end(), CKR_OBJECT_HANDLE_INVALID);
    Require(!BoolAttr(it->second->Attrs, CKA_PRIVATE, false) || LoginOfLocked(s.Slot).User(),
            CKR_OBJECT_HANDLE_INVALID);
    return it->second;
  }
  Require(h != 0, CKR_OBJECT_HANDLE_INVALID);
  // Dropping the cache of an older login here means a private object decrypted under an earlier
  // login is never returned.
  s.Cache.Sync(login.Epoch);
  const timespec now = Now();
  std::optional<TStamp> stamp = StampOf(ObjectPath(slot, h));
  // A vanished file also evicts the cached copy, so a later file with the same number is read
  // afresh.
  if (!stamp) {
    s.Cache.Objects.erase(h);
    Fail(CKR_OBJECT_HANDLE_INVALID);
  }
  auto it = s.Cache.Objects.find(h);
  // A cached copy is returned only while the file's whole stamp (device, inode, mode, size, times)
  // matches what was recorded.
  if (it != s.Cache.Objects.end() && it->second.Stamp == *stamp) return it->second.Object;
  std::optional<TObject> o = ReadObject(slot, login.UserKey(), h);
  if (!o) {
    s.Cache.Objects.erase(h);
    Fail(CKR_OBJECT_HANDLE_INVALID);
  }
  TObjectPtr object = std::make_shared<const TObject>(std::move(*o));
  // A stamp too young to tell a later change apart is not kept.
  if (Settled(*stamp, now))
    s.Cache.Objects[h] = {*stamp, object};
  else
    s.Cache.Objects.erase(h);
  return object;
}

std::vector<CK_OBJECT_HANDLE> ObjectNumbersOf(TSession& s, const TSlot& slot,
                                              const TLoginView& login) {
  s.Cache.Sync(login.Epoch);
  const timespec now = Now();
  std::optional<TStamp> stamp = StampOf(slot.Dir);
  // A missing folder gives a null stamp; HaveNumbers then stays false, so the next call lists
  // again.
  if (s.Cache.HaveNumbers && stamp == s.Cache.FolderStamp) return s.Cache.Numbers;
  std::vector<CK_OBJECT_HANDLE> numbers = ObjectNumbers(slot);
  // The numbers are reused later only if the folder stamp was old enough to be trusted; otherwise
  // the next call relists even when the stamp looks equal.
  s.Cache.HaveNumbers = stamp && Settled(*stamp, now);
  s.Cache.FolderStamp = stamp;
  s.Cache.Numbers = numbers;
  return numbers;
}

CK_OBJECT_HANDLE StoreObject(TSession& s, CK_SESSION_HANDLE sh, const TSlot& slot,
                             const TLoginView& login, TAttrs a) {
  bool token = BoolAttr(a, CKA_TOKEN, false);
  bool priv = BoolAttr(a, CKA_PRIVATE, false);
  // Token objects need a read-write session and private ones a user login; session objects only
  // need the login check.
  Require(!token || ReadWrite(s), CKR_SESSION_READ_ONLY);
  Require(!priv || login.User(), CKR_USER_NOT_LOGGED_IN);
  if (token) return WriteObject(slot, login, a);
  auto o = std::make_shared<TObject>();
  o->Attrs = std::move(a);
  o->Owner = sh;
  std::lock_guard<std::mutex> lock(gLock);
  // Handles come from one counter shared by all tokens, starting at kSessionObjectBase, and Owner
  // lets CloseOne drop them with their session.
  o->Handle = gNextSessionObject++;
  gTokens[s.Slot].SessionObjects[o->Handle] = o;
  return o->Handle;
}

void RemoveObject(const TSession& s, const TSlot& slot, CK_OBJECT_HANDLE h) {
  if (h >= kSessionObjectBase) {
    std::lock_guard<std::mutex> lock(gLock);
    gTokens[s.Slot].SessionObjects.erase(h);
    return;
  }
  // A file that is already gone counts as removed; any other unlink error becomes
  // CKR_DEVICE_ERROR.
  Require(::unlink(ObjectPath(slot, h).c_str()) == 0 || errno == ENOENT, CKR_DEVICE_ERROR);
}

void EndLogin(CK_SLOT_ID slot, TSessionWipes& wipes) {
  TTokenState& t = gTokens[slot];
  // The ended epoch goes with each queued session, so the wipes reset only caches and sign
  // operations from that login or earlier, not ones begun under the new epoch.
  const std::uint64_t ended = t.Epoch;
  t.Login = kNoLogin;
  t.TokenKey.reset();
  t.Epoch = gNextEpoch++;
  for (auto& [h, s] : gSessions)
    if (s->Slot == slot) wipes.LoginEnded.emplace_back(s, ended);
}

void CloseOne(std::map<CK_SESSION_HANDLE, TSessionPtr>::iterator it, TSessionWipes& wipes) {
  CK_SLOT_ID slot = it->second->Slot;
  CK_SESSION_HANDLE h = it->first;
  // Pushing the pointer first keeps the session alive after the map entry is erased, so the wipes
  // can still lock and clear it.
  wipes.Closed.push_back(it->second);
  gSessions.erase(it);
  TTokenState& t = gTokens[slot];
  for (auto o = t.SessionObjects.begin(); o != t.SessionObjects.end();)
    o = o->second->Owner == h ? t.SessionObjects.erase(o) : std::next(o);
  // The last session of a token ends its login.
  bool any = std::any_of(gSessions.begin(), gSessions.end(),
                         [&](const auto& e) { return e.second->Slot == slot; });
  if (!any) EndLogin(slot, wipes);
}

namespace {

// The signers the sessions keep hold OpenSSL objects: at exit, when a host
// ends without C_Finalize, they go before OpenSSL ends.
void ReleaseSessionCaches() {
  std::vector<TSessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Pointers are copied under gLock and each session's lock is taken only after gLock is
    // released, following the lock order in the header.
    for (const auto& [h, s] : gSessions) sessions.push_back(s);
  }
  for (const TSessionPtr& s : sessions) {
    std::lock_guard<std::mutex> lock(s->Lock);
    s->Cache.Wipe();
  }
}

}  // namespace

cx::TExitRelease gSessionCachesAtExit(&ReleaseSessionCaches);

bool SessionsOn(CK_SLOT_ID slot, bool readOnlyOnly) {
  return std::any_of(gSessions.begin(), gSessions.end(), [&](const auto& e) {
    return e.second->Slot == slot && (!readOnlyOnly || !ReadWrite(*e.second));
  });
}

namespace {

// The removals seen when the sessions were last looked at.
std::atomic<std::uint64_t> gRemovalsEnded{0};

}  // namespace

void EndSessionsOfRemovedTokens() {
  const std::uint64_t seen = RemovalsSeen();
  // The fast path skips gLock entirely when no removal has been counted since the last completed
  // pass.
  if (seen == gRemovalsEnded.load()) return;
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  std::vector<CK_SESSION_HANDLE> ended;
  for (const auto& [h, sess] : gSessions)
    if (sess->Removals != RemovalsOf(sess->Slot)) ended.push_back(h);
  // Handles are collected first because CloseOne erases from gSessions, which would invalidate the
  // loop's iterator.
  for (CK_SESSION_HANDLE h : ended) CloseOne(gSessions.find(h), wipes);
  for (auto& [slot, t] : gTokens)
    if (t.Login != kNoLogin && t.LoginRemovals != RemovalsOf(slot)) EndLogin(slot, wipes);
  // A removal seen meanwhile is looked at by the next call.
  std::uint64_t done = gRemovalsEnded.load();
  // The compare-and-swap only raises the counter to this pass's value and never lowers it below
  // what a later pass already stored.
  while (done < seen && !gRemovalsEnded.compare_exchange_weak(done, seen)) {
  }
}

}  // namespace gostp11
