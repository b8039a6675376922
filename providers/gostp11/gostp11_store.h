// The token's files as the GOST PKCS#11 module keeps them, and the
// attributes of its objects.
//
// Each slot is a folder "slot<N>" below CX_GOSTP11_DIR with its slot.conf.
// An initialised token keeps token.dat there (label and the token key sealed
// under the SO PIN and, once set, under the user PIN) and one file per token
// object, "obj<number>.p11", whose number is the object's handle. A private
// object's file is sealed under the token key, so it can be read only while
// the user is logged in. The PKCS#7 verification reads only the folder "ca"
// beside the slots: the certificates it trusts.
//
// What the files say is kept while they stay as they are (their stat
// stamps): the slots and the trusted certificates here, the token objects
// a session read in its cache (gostp11_sessions.h).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gostp11_core.h"

namespace gostp11 {

inline constexpr CK_ULONG kNoLogin = ~CK_ULONG(0);
inline constexpr CK_ULONG kMinPin = 4, kMaxPin = 64;
inline constexpr char kSlotFile[] = "slot.conf";

// ---- File stamps ----

// What tells one state of a file or folder from another: the stat fields a
// change moves (a new file, new bytes, a rename, any metadata change moves
// the change time).
struct TStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  mode_t Mode = 0;
  off_t Size = 0;
  timespec Mtime{}, Ctime{};

  bool operator==(const TStamp& o) const {
    return Dev == o.Dev && Ino == o.Ino && Mode == o.Mode && Size == o.Size &&
           Mtime.tv_sec == o.Mtime.tv_sec && Mtime.tv_nsec == o.Mtime.tv_nsec &&
           Ctime.tv_sec == o.Ctime.tv_sec && Ctime.tv_nsec == o.Ctime.tv_nsec;
  }
  bool operator!=(const TStamp& o) const { return !(*this == o); }
};

// The stamp of a path; none when it cannot be read.
std::optional<TStamp> StampOf(const std::string& path);
// The real-time clock, as file times count.
timespec Now();
// Whether a stamp taken at `now` tells every later change apart: file
// times come from a coarse clock (on some file systems whole seconds), so a
// change made within the same tick as the stamp may leave it as it was. A
// stamp whose change time lies a second or more before the moment it was
// taken is safe; a younger one is not trusted and its file is read again.
bool Settled(const TStamp& s, const timespec& now);

using TAttrs = std::map<CK_ATTRIBUTE_TYPE, TSecret>;

struct TObject {
  CK_OBJECT_HANDLE Handle = 0;
  TAttrs Attrs;
  CK_SESSION_HANDLE Owner = 0;  // session objects: the session that made it
};
using TObjectPtr = std::shared_ptr<const TObject>;

struct TSlot {
  CK_SLOT_ID Id = 0;
  std::string Dir, Description, Serial, Model;
  bool Present = true;
  TStamp Conf;  // of the slot.conf read
};

// The login of a token as one call sees it.
struct TLoginView {
  CK_ULONG Login = kNoLogin;
  std::uint64_t Epoch = 0;
  std::shared_ptr<const TSecret> TokenKey;
  bool User() const { return Login == CKU_USER && TokenKey && !TokenKey->empty(); }
  // The token key for reading private objects: only the user's login.
  const TSecret* UserKey() const { return User() ? TokenKey.get() : nullptr; }
};

// ---- Slots ----

// The slots of CX_GOSTP11_DIR, read again only when the folder changed: a
// snapshot keyed by the stamps of the folder, of every slot folder in it
// and of their slot.conf files.
struct TSlotsSnapshot {
  std::string Root;
  std::optional<TStamp> RootStamp;
  std::vector<std::pair<std::string, std::optional<TStamp>>> Watched;
  bool Settled = false;
  std::vector<TSlot> Slots;

  bool Current(const std::string& root) const {
    if (!Settled || root != Root || StampOf(root) != RootStamp) return false;
    for (const auto& [path, stamp] : Watched)
      if (StampOf(path) != stamp) return false;
    return true;
  }
};

// CX_GOSTP11_DIR, empty when it is not set.
std::string SlotsRoot();
// The last snapshot read, without a look at the folder (nullptr before
// the first).
std::shared_ptr<const TSlotsSnapshot> KeptSlots();
// The snapshot of the folder as it is now.
std::shared_ptr<const TSlotsSnapshot> Slots();
std::vector<TSlot> ScanSlots();
// CKR_SLOT_ID_INVALID for a slot that is not there; PresentSlot also
// CKR_TOKEN_NOT_PRESENT for one without its token.
TSlot FindSlot(CK_SLOT_ID id);
TSlot PresentSlot(CK_SLOT_ID id);
// Whether the slot is the reader with a display, which hashes what it shows.
bool DisplayReader(const TSlot& s);

// ---- Tokens taken out ----
// A token taken out of its reader ends its sessions and its login. The
// module sees a removal when a look at the slot folder finds a slot without
// its token (present=0, or its folder or slot.conf gone) that it had seen
// with its token: the slot's count of removals then grows. A session or a
// login made at an earlier count ended with the removal
// (gostp11_sessions.h).

// The removals of the slot seen so far.
std::uint64_t RemovalsOf(CK_SLOT_ID id);
// The removals of every slot seen so far: grows with each of them.
std::uint64_t RemovalsSeen();

// ---- The trusted certificates ----

// The store of CX_GOSTP11_DIR/ca/*, read again only when the folder or a
// file in it changed.
std::shared_ptr<const TTrustStore> TrustedStore();

// ---- The token record ----

struct TTokenRecord {
  bool Initialized = false;
  std::string Label;
  TBytes So, User;  // the token key sealed under each PIN
};

TTokenRecord ReadRecord(const TSlot& slot);
void WriteRecord(const TSlot& slot, const TTokenRecord& r);
// The label of C_InitToken (32 bytes padded with blanks), without the
// blanks.
std::string LabelText(CK_UTF8CHAR_PTR label);
// Text in a fixed field of an information record, padded with blanks.
void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text);
std::string PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len);
void CheckPinLength(CK_ULONG len);

// ---- Attributes ----

template <class T>
TSecret ValueOf(const T& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  return TSecret(p, p + sizeof v);
}

template <class B>
TSecret SecretOf(const B& b) {
  return TSecret(b.begin(), b.end());
}

bool HasAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t);
// The attribute's value, def when it is missing; CKR_ATTRIBUTE_VALUE_INVALID
// when its size is not its type's.
CK_ULONG UlongAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG def);
bool BoolAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, bool def);
TBytes BytesAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t);
void SetDefault(TAttrs& a, CK_ATTRIBUTE_TYPE t, TSecret v);
TSecret True();
TSecret False();
// The attributes of a caller's template, the typed ones checked.
TAttrs ParseTemplate(CK_ATTRIBUTE_PTR templ, CK_ULONG count);
// The key parameters of a GOST key object.
TKeyParams ParamsOf(const TAttrs& a);

// ---- Token objects on disk ----

std::string ObjectPath(const TSlot& slot, CK_OBJECT_HANDLE h);
// The object of a file, when this process may see it: a private object
// needs the token key of the user's login.
std::optional<TObject> ReadObject(const TSlot& slot, const TSecret* userKey, CK_OBJECT_HANDLE h);
// The numbers of the object files of the slot folder, in order.
std::vector<CK_OBJECT_HANDLE> ObjectNumbers(const TSlot& slot);
// Writes a new token object under the first free number; its handle.
CK_OBJECT_HANDLE WriteObject(const TSlot& slot, const TLoginView& login, const TAttrs& a);

}  // namespace gostp11
