// Slots, tokens, sessions, login and objects of the GOST PKCS#11 module.
//
// Each slot is a folder "slot<N>" below CX_GOSTP11_DIR with its slot.conf.
// An initialised token keeps token.dat there (label and the token key sealed
// under the SO PIN and, once set, under the user PIN) and one file per token
// object, "obj<number>.p11", whose number is the object's handle. A private
// object's file is sealed under the token key, so it can be read only while
// the user is logged in. Session objects live in memory, with handles from
// kSessionObjectBase up. The PKCS#7 verification reads only the folder
// "ca" beside the slots: the certificates it trusts.
//
// What the files say is kept while they stay as they are (their stat
// stamps): the slots, the trusted certificates, and per session the token
// objects it read, the private ones only for the login they were read in.
// A logout, the session's close and C_Finalize drop them. One lock guards
// the state the sessions share; each session has a lock of its own for its
// operations, and signatures and hashing run outside the shared one.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "ExitRelease.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "gostp11_module.h"

namespace gostp11 {

namespace {

constexpr CK_ULONG kNoLogin = ~CK_ULONG(0);
constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x80000000UL;
constexpr CK_ULONG kMinPin = 4, kMaxPin = 64;
constexpr char kObjectMagic[4] = {'G', 'P', '1', '1'};
constexpr char kTokenFile[] = "token.dat";
constexpr char kSlotFile[] = "slot.conf";
constexpr char kTrustedFolder[] = "ca";
// The reader with a display, which hashes what it shows.
constexpr char kDisplayReader[] = "SAFETECH SAFETOUCH";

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

std::optional<TStamp> StampOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  TStamp s;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Mode = st.st_mode;
  s.Size = st.st_size;
  s.Mtime = st.st_mtim;
  s.Ctime = st.st_ctim;
  return s;
}

timespec Now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Whether a stamp taken at `now` tells every later change apart: file
// times come from a coarse clock (on some file systems whole seconds), so a
// change made within the same tick as the stamp may leave it as it was. A
// stamp whose change time lies a second or more before the moment it was
// taken is safe; a younger one is not trusted and its file is read again.
bool Settled(const TStamp& s, const timespec& now) {
  return s.Ctime.tv_sec + 1 < now.tv_sec ||
         (s.Ctime.tv_sec + 1 == now.tv_sec && s.Ctime.tv_nsec <= now.tv_nsec);
}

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

// The state of one token in this process. Each login and each logout
// starts a new epoch: what a session keeps for one login is known by it.
struct TTokenState {
  CK_ULONG Login = kNoLogin;
  std::uint64_t Epoch = 0;
  std::shared_ptr<const TSecret> TokenKey;  // while someone is logged in
  std::map<CK_OBJECT_HANDLE, TObjectPtr> SessionObjects;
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
std::mutex gLock;
bool gInitialized = false;
std::map<CK_SLOT_ID, TTokenState> gTokens;
std::map<CK_SESSION_HANDLE, TSessionPtr> gSessions;
CK_SESSION_HANDLE gNextSession = 1;
CK_OBJECT_HANDLE gNextSessionObject = kSessionObjectBase;
std::uint64_t gNextEpoch = 1;

void RequireInitialized() { Require(gInitialized, CKR_CRYPTOKI_NOT_INITIALIZED); }

// ---- Text and files ----

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::optional<TBytes> ReadWholeFile(const std::string& path) {
  int64_t size = 0;
  int fd = cx::OpenRegularFile(path, &size);
  if (fd < 0) return std::nullopt;
  TBytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

void WriteWholeFile(const std::string& path, const TBytes& data) {
  cx::TSafeWriteResult r = cx::SafeWriteFile(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), true);
  Require(r.Ok(), CKR_DEVICE_ERROR);
}

std::map<std::string, std::string> ReadNameValues(const std::string& path) {
  std::map<std::string, std::string> out;
  std::optional<TBytes> bytes = ReadWholeFile(path);
  if (!bytes) return out;
  std::string text(bytes->begin(), bytes->end());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string Hex(const TBytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TBytes Unhex(const std::string& s) {
  TBytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(std::uint8_t(hi * 16 + lo));
  }
  return out;
}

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

std::shared_ptr<const TSlotsSnapshot> ReadSlots(const std::string& root) {
  auto snap = std::make_shared<TSlotsSnapshot>();
  snap->Root = root;
  const timespec now = Now();
  snap->RootStamp = StampOf(root);
  bool settled = !snap->RootStamp || Settled(*snap->RootStamp, now);
  auto watch = [&](const std::string& path) {
    std::optional<TStamp> stamp = StampOf(path);
    settled = settled && (!stamp || Settled(*stamp, now));
    snap->Watched.emplace_back(path, stamp);
    return stamp;
  };
  DIR* d = root.empty() ? nullptr : ::opendir(root.c_str());
  if (d) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(0, 4, "slot") != 0 || name.size() > 4 + 9) continue;
      if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      TSlot s;
      s.Id = std::strtoul(name.c_str() + 4, nullptr, 10);
      s.Dir = root + "/" + name;
      watch(s.Dir);
      std::string conf = s.Dir + "/" + kSlotFile;
      // The stamp before the bytes: a change while reading shows next time.
      std::optional<TStamp> st = watch(conf);
      if (!st || !S_ISREG(st->Mode)) continue;
      s.Conf = *st;
      std::map<std::string, std::string> v = ReadNameValues(conf);
      s.Description = v["description"];
      s.Serial = v["serial"];
      s.Model = v["model"];
      s.Present = v.count("present") == 0 || v["present"] != "0";
      snap->Slots.push_back(s);
    }
    ::closedir(d);
  }
  std::sort(snap->Slots.begin(), snap->Slots.end(),
            [](const TSlot& a, const TSlot& b) { return a.Id < b.Id; });
  snap->Settled = settled;
  return snap;
}

std::mutex gSlotsLock;
std::shared_ptr<const TSlotsSnapshot> gSlots;  // guarded by gSlotsLock

std::string SlotsRoot() {
  const char* root = std::getenv(GOSTP11_DIR_VARIABLE);
  return root && *root ? std::string(root) : std::string();
}

std::shared_ptr<const TSlotsSnapshot> KeptSlots() {
  std::lock_guard<std::mutex> lock(gSlotsLock);
  return gSlots;
}

std::shared_ptr<const TSlotsSnapshot> Slots() {
  const std::string dir = SlotsRoot();
  std::shared_ptr<const TSlotsSnapshot> snap = KeptSlots();
  if (snap && snap->Current(dir)) return snap;
  snap = ReadSlots(dir);
  std::lock_guard<std::mutex> lock(gSlotsLock);
  gSlots = snap;
  return snap;
}

std::vector<TSlot> ScanSlots() { return Slots()->Slots; }

TSlot FindSlot(CK_SLOT_ID id) {
  std::shared_ptr<const TSlotsSnapshot> snap = Slots();
  for (const TSlot& s : snap->Slots)
    if (s.Id == id) return s;
  Fail(CKR_SLOT_ID_INVALID);
}

TSlot PresentSlot(CK_SLOT_ID id) {
  TSlot s = FindSlot(id);
  Require(s.Present, CKR_TOKEN_NOT_PRESENT);
  return s;
}

bool DisplayReader(const TSlot& s) {
  return s.Description.compare(0, sizeof kDisplayReader - 1, kDisplayReader) == 0;
}

// ---- The trusted certificates ----

// The trusted certificates, CX_GOSTP11_DIR/ca/*, decoded once per change of
// the folder: a snapshot keyed by the stamps of the folder and of every
// file read, shared by all verifications while the stamps stay.
struct TTrustedSnapshot {
  std::string Dir;
  std::optional<TStamp> DirStamp;
  std::vector<std::pair<std::string, TStamp>> Files;
  bool Settled = false;
  std::shared_ptr<const TTrustStore> Store;

  bool Current(const std::string& dir) const {
    if (!Settled || dir != Dir || StampOf(dir) != DirStamp) return false;
    for (const auto& [path, stamp] : Files)
      if (StampOf(path) != stamp) return false;
    return true;
  }
};

std::mutex gTrustedLock;
std::shared_ptr<const TTrustedSnapshot> gTrusted;  // guarded by gTrustedLock

// The snapshot holds OpenSSL objects: at exit it goes before OpenSSL ends.
void ReleaseTrusted() {
  std::shared_ptr<const TTrustedSnapshot> old;
  std::lock_guard<std::mutex> lock(gTrustedLock);
  old.swap(gTrusted);
}
cx::TExitRelease gTrustedAtExit(&ReleaseTrusted);

std::shared_ptr<const TTrustedSnapshot> ReadTrusted(const std::string& dir) {
  auto snap = std::make_shared<TTrustedSnapshot>();
  snap->Dir = dir;
  const timespec now = Now();
  snap->DirStamp = StampOf(dir);
  bool settled = !snap->DirStamp || Settled(*snap->DirStamp, now);
  std::vector<TBytes> files;
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The stamp before the bytes: a change while reading shows at the
      // next call.
      const std::string path = dir + "/" + name;
      std::optional<TStamp> stamp = StampOf(path);
      if (!stamp) {
        settled = false;
        continue;
      }
      settled = settled && Settled(*stamp, now);
      snap->Files.emplace_back(path, *stamp);
      if (std::optional<TBytes> bytes = ReadWholeFile(path)) files.push_back(std::move(*bytes));
    }
  }
  snap->Settled = settled;
  snap->Store = MakeTrustStore(files);
  return snap;
}

std::shared_ptr<const TTrustStore> TrustedStore() {
  const char* root = std::getenv(GOSTP11_DIR_VARIABLE);
  const std::string dir = root && *root ? std::string(root) + "/" + kTrustedFolder : std::string();
  std::shared_ptr<const TTrustedSnapshot> snap;
  {
    std::lock_guard<std::mutex> lock(gTrustedLock);
    snap = gTrusted;
  }
  if (snap && snap->Current(dir)) return snap->Store;
  snap = ReadTrusted(dir);
  {
    std::lock_guard<std::mutex> lock(gTrustedLock);
    gTrusted = snap;
  }
  gTrustedAtExit.Arm();
  return snap->Store;
}

// ---- The token record ----

struct TTokenRecord {
  bool Initialized = false;
  std::string Label;
  TBytes So, User;  // the token key sealed under each PIN
};

TTokenRecord ReadRecord(const TSlot& slot) {
  TTokenRecord r;
  std::string path = slot.Dir + "/" + kTokenFile;
  if (::access(path.c_str(), F_OK) != 0) return r;
  std::map<std::string, std::string> v = ReadNameValues(path);
  TBytes label = Unhex(v["label"]);
  r.Label.assign(label.begin(), label.end());
  r.So = Unhex(v["so"]);
  r.User = Unhex(v["user"]);
  r.Initialized = !r.So.empty();
  return r;
}

void WriteRecord(const TSlot& slot, const TTokenRecord& r) {
  std::string text = "label=" + Hex(TBytes(r.Label.begin(), r.Label.end())) + "\nso=" + Hex(r.So) +
                     "\nuser=" + Hex(r.User) + "\n";
  WriteWholeFile(slot.Dir + "/" + kTokenFile, TBytes(text.begin(), text.end()));
}

std::string LabelText(CK_UTF8CHAR_PTR label) {
  std::string s(reinterpret_cast<const char*>(label), 32);
  std::size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  Require(pin != nullptr || len == 0, CKR_ARGUMENTS_BAD);
  return std::string(reinterpret_cast<const char*>(pin), len);
}

void CheckPinLength(CK_ULONG len) { Require(len >= kMinPin && len <= kMaxPin, CKR_PIN_LEN_RANGE); }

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

bool HasAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t) { return a.count(t) != 0; }

CK_ULONG UlongAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG def) {
  auto it = a.find(t);
  if (it == a.end()) return def;
  Require(it->second.size() == sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}

bool BoolAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, bool def) {
  auto it = a.find(t);
  if (it == a.end()) return def;
  Require(it->second.size() == sizeof(CK_BBOOL), CKR_ATTRIBUTE_VALUE_INVALID);
  return it->second[0] != 0;
}

TBytes BytesAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t) {
  auto it = a.find(t);
  return it == a.end() ? TBytes() : TBytes(it->second.begin(), it->second.end());
}

void SetDefault(TAttrs& a, CK_ATTRIBUTE_TYPE t, TSecret v) {
  if (!HasAttr(a, t)) a[t] = std::move(v);
}

TSecret True() { return ValueOf(CK_BBOOL(CK_TRUE)); }
TSecret False() { return ValueOf(CK_BBOOL(CK_FALSE)); }

TAttrs ParseTemplate(CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Require(templ != nullptr || count == 0, CKR_ARGUMENTS_BAD);
  TAttrs a;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& t = templ[i];
    Require(t.pValue != nullptr || t.ulValueLen == 0, CKR_ARGUMENTS_BAD);
    Require(t.ulValueLen < (1UL << 24), CKR_ATTRIBUTE_VALUE_INVALID);
    const auto* p = static_cast<const std::uint8_t*>(t.pValue);
    a[t.type] = TSecret(p, p + t.ulValueLen);
  }
  // The typed attributes must have their type's size.
  for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE}) UlongAttr(a, t, 0);
  for (CK_ATTRIBUTE_TYPE t : {CKA_TOKEN, CKA_PRIVATE, CKA_SIGN, CKA_VERIFY, CKA_DERIVE,
                              CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_MODIFIABLE})
    BoolAttr(a, t, false);
  return a;
}

// Attributes as bytes: per attribute its type and length (8 bytes each,
// little-endian) and its value.
TSecret Serialize(const TAttrs& a) {
  TSecret out;
  auto put = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  for (const auto& [type, value] : a) {
    put(type);
    put(value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

bool Deserialize(const std::uint8_t* p, std::size_t size, TAttrs& a) {
  auto get = [&](std::uint64_t& v) {
    if (size < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    p += 8;
    size -= 8;
    return true;
  };
  while (size > 0) {
    std::uint64_t type, len;
    if (!get(type) || !get(len) || len > size) return false;
    a[CK_ATTRIBUTE_TYPE(type)] = TSecret(p, p + len);
    p += len;
    size -= len;
  }
  return true;
}

// ---- Token objects on disk ----

std::string ObjectPath(const TSlot& slot, CK_OBJECT_HANDLE h) {
  char name[32];
  std::snprintf(name, sizeof name, "obj%06lu.p11", static_cast<unsigned long>(h));
  return slot.Dir + "/" + name;
}

// The object of a file, when this process may see it: a private object
// needs the token key of the user's login.
std::optional<TObject> ReadObject(const TSlot& slot, const TSecret* userKey, CK_OBJECT_HANDLE h) {
  std::optional<TBytes> bytes = ReadWholeFile(ObjectPath(slot, h));
  if (!bytes || bytes->size() < 5 || std::memcmp(bytes->data(), kObjectMagic, 4) != 0)
    return std::nullopt;
  TObject o;
  o.Handle = h;
  if ((*bytes)[4] == 0) {
    if (!Deserialize(bytes->data() + 5, bytes->size() - 5, o.Attrs)) return std::nullopt;
  } else {
    if (!userKey) return std::nullopt;
    TSecret plain;
    if (!DecryptObject(*userKey, TBytes(bytes->begin() + 5, bytes->end()), plain) ||
        !Deserialize(plain.data(), plain.size(), o.Attrs))
      return std::nullopt;
  }
  return o;
}

std::vector<CK_OBJECT_HANDLE> ObjectNumbers(const TSlot& slot) {
  std::vector<CK_OBJECT_HANDLE> out;
  DIR* d = ::opendir(slot.Dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() != 13 || n.compare(0, 3, "obj") != 0 || n.compare(9, 4, ".p11") != 0) continue;
    if (!std::all_of(n.begin() + 3, n.begin() + 9, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.push_back(std::strtoul(n.c_str() + 3, nullptr, 10));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a new token object under the first free number; its handle.
CK_OBJECT_HANDLE WriteObject(const TSlot& slot, const TLoginView& login, const TAttrs& a) {
  bool priv = BoolAttr(a, CKA_PRIVATE, false);
  TBytes file(kObjectMagic, kObjectMagic + 4);
  file.push_back(priv ? 1 : 0);
  TSecret plain = Serialize(a);
  if (priv) {
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TBytes sealed = EncryptObject(*login.TokenKey, plain);
    file.insert(file.end(), sealed.begin(), sealed.end());
  } else {
    file.insert(file.end(), plain.begin(), plain.end());
  }
  cx::TNumberedNames names;
  names.NameOf = [&](int n) { return ObjectPath(slot, CK_OBJECT_HANDLE(n)); };
  names.First = 1;
  names.Count = 999999;
  int error = 0;
  std::string name = cx::WriteNumberedFile(
      names, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), true,
      &error);
  Require(!name.empty(), error == EEXIST ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR);
  std::string base = name.substr(name.size() - 13);
  return std::strtoul(base.c_str() + 3, nullptr, 10);
}

// Bytes handed to the caller in a buffer of the library, which the free
// function releases.
void LibraryBuffer(const TBytes& bytes, CK_BYTE_PTR* buffer, CK_ULONG_PTR length) {
  CK_BYTE_PTR out = static_cast<CK_BYTE_PTR>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  Require(out != nullptr, CKR_HOST_MEMORY);
  std::memcpy(out, bytes.data(), bytes.size());
  *buffer = out;
  *length = bytes.size();
}

// ---- Sessions and objects of a session ----

// The session of a handle; gLock held.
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

// The login of a token now; gLock held.
TLoginView LoginOfLocked(CK_SLOT_ID slot) {
  const TTokenState& t = gTokens[slot];
  return {t.Login, t.Epoch, t.TokenKey};
}

TLoginView LoginOf(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> lock(gLock);
  return LoginOfLocked(slot);
}

// Runs body(session) with the session's lock held.
template <class F>
CK_RV OnSession(CK_SESSION_HANDLE h, F&& body) {
  TSessionPtr s = FindSession(h);
  std::lock_guard<std::mutex> lock(s->Lock);
  Require(!s->Closed, CKR_SESSION_HANDLE_INVALID);
  return body(*s);
}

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

// An object the session may see; the session's lock held. A token object
// comes from the session's cache while its file's stamp stays, else from
// its file.
TObjectPtr ObjectOf(TSession& s, const TSlot& slot, const TLoginView& login, CK_OBJECT_HANDLE h) {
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
  s.Cache.Sync(login.Epoch);
  const timespec now = Now();
  std::optional<TStamp> stamp = StampOf(ObjectPath(slot, h));
  if (!stamp) {
    s.Cache.Objects.erase(h);
    Fail(CKR_OBJECT_HANDLE_INVALID);
  }
  auto it = s.Cache.Objects.find(h);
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

// The object numbers of the slot folder; the session's lock held. Listed
// again only when the folder's stamp moved.
std::vector<CK_OBJECT_HANDLE> ObjectNumbersOf(TSession& s, const TSlot& slot,
                                              const TLoginView& login) {
  s.Cache.Sync(login.Epoch);
  const timespec now = Now();
  std::optional<TStamp> stamp = StampOf(slot.Dir);
  if (s.Cache.HaveNumbers && stamp == s.Cache.FolderStamp) return s.Cache.Numbers;
  std::vector<CK_OBJECT_HANDLE> numbers = ObjectNumbers(slot);
  s.Cache.HaveNumbers = stamp && Settled(*stamp, now);
  s.Cache.FolderStamp = stamp;
  s.Cache.Numbers = numbers;
  return numbers;
}

// Adds an object to the token or the session; its handle.
CK_OBJECT_HANDLE StoreObject(TSession& s, CK_SESSION_HANDLE sh, const TSlot& slot,
                             const TLoginView& login, TAttrs a) {
  bool token = BoolAttr(a, CKA_TOKEN, false);
  bool priv = BoolAttr(a, CKA_PRIVATE, false);
  Require(!token || ReadWrite(s), CKR_SESSION_READ_ONLY);
  Require(!priv || login.User(), CKR_USER_NOT_LOGGED_IN);
  if (token) return WriteObject(slot, login, a);
  auto o = std::make_shared<TObject>();
  o->Attrs = std::move(a);
  o->Owner = sh;
  std::lock_guard<std::mutex> lock(gLock);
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
  Require(::unlink(ObjectPath(slot, h).c_str()) == 0 || errno == ENOENT, CKR_DEVICE_ERROR);
}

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
void EndLogin(CK_SLOT_ID slot, TSessionWipes& wipes) {
  TTokenState& t = gTokens[slot];
  const std::uint64_t ended = t.Epoch;
  t.Login = kNoLogin;
  t.TokenKey.reset();
  t.Epoch = gNextEpoch++;
  for (auto& [h, s] : gSessions)
    if (s->Slot == slot) wipes.LoginEnded.emplace_back(s, ended);
}

// Closes a session; gLock held.
void CloseOne(std::map<CK_SESSION_HANDLE, TSessionPtr>::iterator it, TSessionWipes& wipes) {
  CK_SLOT_ID slot = it->second->Slot;
  CK_SESSION_HANDLE h = it->first;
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

// The signers the sessions keep hold OpenSSL objects: at exit, when a host
// ends without C_Finalize, they go before OpenSSL ends.
void ReleaseSessionCaches() {
  std::vector<TSessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (const auto& [h, s] : gSessions) sessions.push_back(s);
  }
  for (const TSessionPtr& s : sessions) {
    std::lock_guard<std::mutex> lock(s->Lock);
    s->Cache.Wipe();
  }
}
cx::TExitRelease gSessionCachesAtExit(&ReleaseSessionCaches);

bool SessionsOn(CK_SLOT_ID slot, bool readOnlyOnly) {
  return std::any_of(gSessions.begin(), gSessions.end(), [&](const auto& e) {
    return e.second->Slot == slot && (!readOnlyOnly || !ReadWrite(*e.second));
  });
}

// ---- Keys ----

TKeyKind KindOf(const TAttrs& a) {
  CK_KEY_TYPE type = UlongAttr(a, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
  if (type == CKK_GOSTR3410_512) return TKeyKind::Gost2012_512;
  Require(type == CKK_GOSTR3410, CKR_KEY_TYPE_INCONSISTENT);
  return BytesAttr(a, CKA_GOSTR3411_PARAMS) == TBytes GOSTP11_OID_GOSTR3411_12_256_DER
             ? TKeyKind::Gost2012_256
             : TKeyKind::Gost2001;
}

TKeyParams ParamsOf(const TAttrs& a) {
  TKeyParams p;
  p.Kind = KindOf(a);
  p.Curve = BytesAttr(a, CKA_GOSTR3410_PARAMS);
  p.Hash = BytesAttr(a, CKA_GOSTR3411_PARAMS);
  if (p.Hash.empty()) p.Hash = DefaultHashParams(p.Kind);
  return p;
}

bool RawMechanism(CK_MECHANISM_TYPE m) { return m == CKM_GOSTR3410 || m == CKM_GOSTR3410_512; }

bool SignMechanism(CK_MECHANISM_TYPE m) {
  return RawMechanism(m) || m == CKM_GOSTR3410_WITH_GOSTR3411;
}

CK_MECHANISM_TYPE CheckMechanism(CK_MECHANISM_PTR m) {
  Require(m != nullptr, CKR_ARGUMENTS_BAD);
  Require(m->pParameter == nullptr && m->ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
  return m->mechanism;
}

// Prepares a sign or verify operation with a key object.
void StartKeyOp(TKeyOp& op, CK_MECHANISM_PTR mechanism, const TObject& key, bool sign,
                std::uint64_t epoch = 0) {
  Require(!op.Active, CKR_OPERATION_ACTIVE);
  CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
  Require(SignMechanism(m), CKR_MECHANISM_INVALID);
  CK_OBJECT_CLASS cls = UlongAttr(key.Attrs, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
  Require(cls == (sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY), CKR_KEY_TYPE_INCONSISTENT);
  Require(BoolAttr(key.Attrs, sign ? CKA_SIGN : CKA_VERIFY, true), CKR_KEY_FUNCTION_NOT_PERMITTED);
  TKeyParams p = ParamsOf(key.Attrs);
  Require((m == CKM_GOSTR3410_512) == (p.Kind == TKeyKind::Gost2012_512),
          CKR_KEY_TYPE_INCONSISTENT);
  TKeyOp fresh;
  fresh.Epoch = epoch;
  fresh.Mechanism = m;
  fresh.Params = p;
  if (sign)
    fresh.Private = key.Attrs.at(CKA_VALUE);
  else
    fresh.Public = BytesAttr(key.Attrs, CKA_VALUE);
  if (!RawMechanism(m)) fresh.Hash = TDigest::Make(CKM_GOSTR3411);
  fresh.Active = true;
  op = std::move(fresh);
}

void AddData(TKeyOp& op, CK_BYTE_PTR data, CK_ULONG len) {
  Require(data != nullptr || len == 0, CKR_ARGUMENTS_BAD);
  if (op.Hash) {
    op.Hash->Update(data, len);
  } else {
    // A raw mechanism takes one digest; more is no digest at all.
    Require(op.Data.size() + len <= 64, CKR_DATA_LEN_RANGE);
    op.Data.insert(op.Data.end(), data, data + len);
  }
}

TBytes OpDigest(TKeyOp& op) {
  if (op.Hash) return op.Hash->Final();
  Require(op.Data.size() == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
  return TBytes(op.Data.begin(), op.Data.end());
}

// An answer that leaves the operation running (a length query).
constexpr CK_RV kKeepRunning = CKR_VENDOR_DEFINED | 0x0FFFFFFFUL;

// Ends an operation whatever happens inside, except for the answers that
// leave it running: a length query, a buffer too small.
template <class F>
CK_RV RunOp(TKeyOp& op, F&& body) {
  try {
    CK_RV rv = body();
    if (rv == kKeepRunning) return CKR_OK;
    if (rv != CKR_BUFFER_TOO_SMALL) op.Reset();
    return rv;
  } catch (...) {
    op.Reset();
    throw;
  }
}

CK_RV FinishSign(TKeyOp& op, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return RunOp(op, [&]() -> CK_RV {
    Require(sigLen != nullptr, CKR_ARGUMENTS_BAD);
    CK_ULONG need = SignatureSize(op.Params.Kind);
    if (!sig) {
      *sigLen = need;
      return kKeepRunning;
    }
    if (*sigLen < need) {
      *sigLen = need;
      return CKR_BUFFER_TOO_SMALL;
    }
    TBytes digest = OpDigest(op);
    TBytes s = SignDigest(op.Params, op.Private, digest);
    std::memcpy(sig, s.data(), s.size());
    *sigLen = s.size();
    return CKR_OK;
  });
}

CK_RV FinishVerify(TKeyOp& op, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  return RunOp(op, [&]() -> CK_RV {
    Require(sig != nullptr || sigLen == 0, CKR_ARGUMENTS_BAD);
    TBytes digest = OpDigest(op);
    Require(sigLen == SignatureSize(op.Params.Kind), CKR_SIGNATURE_LEN_RANGE);
    bool ok = VerifyDigest(op.Params, op.Public, digest, TBytes(sig, sig + sigLen));
    return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
  });
}

// The running sign or verify operation of a session.
TKeyOp& ActiveOp(TSession& s, TKeyOp TSession::*which) {
  TKeyOp& op = s.*which;
  Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
  return op;
}

CK_RV UpdateOp(TKeyOp& op, CK_BYTE_PTR part, CK_ULONG partLen) {
  return RunOp(op, [&]() -> CK_RV {
    AddData(op, part, partLen);
    return kKeepRunning;
  });
}

CK_RV FinishDigest(TSession& s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  Require(outLen != nullptr, CKR_ARGUMENTS_BAD);
  CK_ULONG need = s.Digest->Size();
  if (!out) {
    *outLen = need;
    return CKR_OK;
  }
  if (*outLen < need) {
    *outLen = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  TBytes d = s.Digest->Final();
  s.Digest.reset();
  std::memcpy(out, d.data(), d.size());
  *outLen = d.size();
  return CKR_OK;
}

// A list the PKCS#11 way: a null list gives the count; a list too short
// gives the count and CKR_BUFFER_TOO_SMALL.
template <class T>
CK_RV ReturnList(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
  if (!list) {
    *count = items.size();
    return CKR_OK;
  }
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(items.begin(), items.end(), list);
  *count = items.size();
  return CKR_OK;
}

struct TMechanism {
  CK_MECHANISM_TYPE Type;
  CK_ULONG Min, Max;
  CK_FLAGS Flags;
};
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

}  // namespace

// ---- The token's files read directly ----

std::vector<TStoredKey> ReadStoredPrivateKeys(const std::string& slotDir,
                                              const std::string& userPin) {
  TSlot slot;
  slot.Dir = slotDir;
  TTokenRecord record = ReadRecord(slot);
  Require(record.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  TSecret tokenKey;
  Require(OpenTokenKey(userPin, record.User, "user", tokenKey), CKR_PIN_INCORRECT);
  std::vector<TStoredKey> keys;
  for (CK_OBJECT_HANDLE h : ObjectNumbers(slot)) {
    std::optional<TObject> o = ReadObject(slot, &tokenKey, h);
    if (!o || UlongAttr(o->Attrs, CKA_CLASS, 0) != CKO_PRIVATE_KEY || !HasAttr(o->Attrs, CKA_VALUE))
      continue;
    keys.push_back({BytesAttr(o->Attrs, CKA_ID), ParamsOf(o->Attrs), o->Attrs.at(CKA_VALUE)});
  }
  return keys;
}

// ---- General ----

CK_RV Initialize(void* args) {
  std::lock_guard<std::mutex> lock(gLock);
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
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  Require(reserved == nullptr, CKR_ARGUMENTS_BAD);
  RequireInitialized();
  for (auto& [h, s] : gSessions) wipes.Closed.push_back(s);
  gSessions.clear();
  gTokens.clear();
  gInitialized = false;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(info != nullptr, CKR_ARGUMENTS_BAD);
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 20};
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Valtor");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "GOST PKCS#11 module");
  info->libraryVersion = {2, 0};
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    RequireInitialized();
  }
  Require(count != nullptr, CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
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
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | (r.Initialized ? CKF_TOKEN_INITIALIZED : 0) |
                (r.User.empty() ? 0 : CKF_USER_PIN_INITIALIZED);
  CK_ULONG mine = 0, rw = 0;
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
  soPin.Value = PinText(pin, pinLen);
  TSlot s = PresentSlot(slot);
  Require(!SessionsOn(slot, false), CKR_SESSION_EXISTS);
  CheckPinLength(pinLen);
  TTokenRecord old = ReadRecord(s);
  if (old.Initialized) {
    TSecret key;
    Require(OpenTokenKey(soPin.Value, old.So, "so", key), CKR_PIN_INCORRECT);
  }
  TSecret tokenKey(32);
  RandomBytes(tokenKey.data(), tokenKey.size());
  TTokenRecord r;
  r.Initialized = true;
  r.Label = LabelText(label);
  r.So = SealTokenKey(soPin.Value, tokenKey, "so");
  // The new record first, then the old objects go (their key is gone).
  WriteRecord(s, r);
  for (CK_OBJECT_HANDLE h : ObjectNumbers(s)) ::unlink(ObjectPath(s, h).c_str());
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
  Require(login.Login == CKU_SO && login.TokenKey && !login.TokenKey->empty(),
          CKR_USER_NOT_LOGGED_IN);
  CheckPinLength(pinLen);
  TTokenRecord r = ReadRecord(slot);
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
  bool so = gTokens[s->Slot].Login == CKU_SO;
  TTokenRecord r = ReadRecord(slot);
  Require(r.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  TBytes& sealed = so ? r.So : r.User;
  Require(!sealed.empty(), CKR_USER_PIN_NOT_INITIALIZED);
  TSecret key;
  Require(OpenTokenKey(oldText.Value, sealed, so ? "so" : "user", key), CKR_PIN_INCORRECT);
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
  Require((flags & CKF_SERIAL_SESSION) != 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  PresentSlot(slot);
  Require((flags & CKF_RW_SESSION) != 0 || gTokens[slot].Login != CKU_SO,
          CKR_SESSION_READ_WRITE_SO_EXISTS);
  auto s = std::make_shared<TSession>();
  s->Slot = slot;
  s->Flags = flags;
  CK_SESSION_HANDLE h = gNextSession++;
  gSessions.emplace(h, std::move(s));
  *session = h;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  SessionOf(session);
  CloseOne(gSessions.find(session), wipes);
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  FindSlot(slot);
  std::vector<CK_SESSION_HANDLE> handles;
  for (const auto& [h, sess] : gSessions)
    if (sess->Slot == slot) handles.push_back(h);
  for (CK_SESSION_HANDLE h : handles) CloseOne(gSessions.find(h), wipes);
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
  if (login == CKU_SO)
    info->state = CKS_RW_SO_FUNCTIONS;
  else if (login == CKU_USER)
    info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else
    info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

// The checks a login makes before the PIN is tried; gLock held. The sealed
// token key for the user type.
TBytes LoginChecks(const TSession& s, const TSlot& slot, CK_USER_TYPE user, CK_RV& early) {
  const TTokenState& t = gTokens[s.Slot];
  early = CKR_OK;
  if (t.Login != kNoLogin) {
    early = t.Login == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    return {};
  }
  Require(user != CKU_SO || !SessionsOn(s.Slot, true), CKR_SESSION_READ_ONLY_EXISTS);
  TTokenRecord r = ReadRecord(slot);
  Require(r.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  const TBytes& sealed = user == CKU_SO ? r.So : r.User;
  Require(!sealed.empty(), CKR_USER_PIN_NOT_INITIALIZED);
  return sealed;
}

// The PIN is tried (the slow key derivation) outside gLock; the checks are
// made again when the login is stored, in case another login came first.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  TSessionPtr s;
  TSlot slot;
  TBytes sealed;
  ::TSecretString text;
  {
    std::lock_guard<std::mutex> lock(gLock);
    s = SessionOf(session);
    text.Value = PinText(pin, pinLen);
    Require(user == CKU_USER || user == CKU_SO, CKR_USER_TYPE_INVALID);
    slot = SlotOf(*s);
    CK_RV early = CKR_OK;
    sealed = LoginChecks(*s, slot, user, early);
    if (early != CKR_OK) return early;
  }
  auto key = std::make_shared<TSecret>();
  Require(OpenTokenKey(text.Value, sealed, user == CKU_SO ? "so" : "user", *key),
          CKR_PIN_INCORRECT);
  std::lock_guard<std::mutex> lock(gLock);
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
    key->swap(again);
  }
  TTokenState& t = gTokens[s->Slot];
  t.TokenKey = std::move(key);
  t.Login = user;
  t.Epoch = gNextEpoch++;
  return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  TSessionWipes wipes;
  std::lock_guard<std::mutex> lock(gLock);
  TSessionPtr s = SessionOf(session);
  Require(gTokens[s->Slot].Login != kNoLogin, CKR_USER_NOT_LOGGED_IN);
  EndLogin(s->Slot, wipes);
  return CKR_OK;
}

// ---- Objects ----

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(object != nullptr, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    TAttrs a = ParseTemplate(templ, count);
    Require(HasAttr(a, CKA_CLASS), CKR_TEMPLATE_INCOMPLETE);
    CK_OBJECT_CLASS cls = UlongAttr(a, CKA_CLASS, 0);
    SetDefault(a, CKA_TOKEN, False());
    SetDefault(a, CKA_PRIVATE, False());
    SetDefault(a, CKA_MODIFIABLE, True());
    SetDefault(a, CKA_LABEL, {});
    if (cls == CKO_CERTIFICATE) {
      Require(UlongAttr(a, CKA_CERTIFICATE_TYPE, CKC_X_509) == CKC_X_509,
              CKR_ATTRIBUTE_VALUE_INVALID);
      Require(HasAttr(a, CKA_VALUE) && !a[CKA_VALUE].empty(), CKR_TEMPLATE_INCOMPLETE);
      // The JaCarta-2 model keeps certificates only with serial and subject.
      if (slot.Model == GOSTP11_MODEL_JACARTA2)
        Require(HasAttr(a, CKA_SERIAL_NUMBER) && HasAttr(a, CKA_SUBJECT), CKR_TEMPLATE_INCOMPLETE);
      SetDefault(a, CKA_CERTIFICATE_TYPE, ValueOf(CK_CERTIFICATE_TYPE(CKC_X_509)));
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_TRUSTED, False());
    } else if (cls == CKO_PUBLIC_KEY) {
      Require(HasAttr(a, CKA_KEY_TYPE) && HasAttr(a, CKA_VALUE), CKR_TEMPLATE_INCOMPLETE);
      CK_KEY_TYPE type = UlongAttr(a, CKA_KEY_TYPE, 0);
      Require(type == CKK_GOSTR3410 || type == CKK_GOSTR3410_512, CKR_ATTRIBUTE_VALUE_INVALID);
      TKeyKind kind = type == CKK_GOSTR3410_512 ? TKeyKind::Gost2012_512 : TKeyKind::Gost2001;
      Require(a[CKA_VALUE].size() == PublicSize(kind), CKR_ATTRIBUTE_VALUE_INVALID);
      // Without a curve: CryptoPro A for 64 bytes, TC26 512 A for 128.
      if (!HasAttr(a, CKA_GOSTR3410_PARAMS))
        a[CKA_GOSTR3410_PARAMS] = kind == TKeyKind::Gost2012_512
                                      ? SecretOf(TBytes GOSTP11_OID_TC26_512_A_DER)
                                      : SecretOf(TBytes GOSTP11_OID_CRYPTOPRO_A_DER);
      TKeyParams p = ParamsOf(a);
      Require(CurveKnown(p.Kind, p.Curve), CKR_ATTRIBUTE_VALUE_INVALID);
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_VERIFY, True());
      SetDefault(a, CKA_DERIVE, False());
      SetDefault(a, CKA_LOCAL, False());
      SetDefault(a, CKA_ENCRYPT, False());
      SetDefault(a, CKA_WRAP, False());
    } else if (cls == CKO_DATA) {
      SetDefault(a, CKA_APPLICATION, {});
      SetDefault(a, CKA_VALUE, {});
    } else {
      Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    *object = StoreObject(s, session, slot, LoginOf(s.Slot), std::move(a));
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), object);
    Require(!BoolAttr(o->Attrs, CKA_TOKEN, false) || ReadWrite(s), CKR_SESSION_READ_ONLY);
    RemoveObject(s, slot, object);
    s.Cache.Objects.erase(object);
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(templ != nullptr || count == 0, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), object);
    bool sensitive = UlongAttr(o->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& t = templ[i];
      auto it = o->Attrs.find(t.type);
      if (sensitive && t.type == CKA_VALUE) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (it == o->Attrs.end()) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (!t.pValue) {
        t.ulValueLen = it->second.size();
      } else if (t.ulValueLen < it->second.size()) {
        t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!it->second.empty()) std::memcpy(t.pValue, it->second.data(), it->second.size());
        t.ulValueLen = it->second.size();
      }
    }
    return rv;
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(!s.Finding, CKR_OPERATION_ACTIVE);
    TSlot slot = SlotOf(s);
    Require(templ != nullptr || count == 0, CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < count; ++i)
      Require(templ[i].pValue != nullptr || templ[i].ulValueLen == 0, CKR_ARGUMENTS_BAD);
    auto matches = [&](const TObject& o) {
      for (CK_ULONG i = 0; i < count; ++i) {
        auto it = o.Attrs.find(templ[i].type);
        if (it == o.Attrs.end() || it->second.size() != templ[i].ulValueLen) return false;
        if (templ[i].ulValueLen &&
            std::memcmp(it->second.data(), templ[i].pValue, templ[i].ulValueLen))
          return false;
      }
      return true;
    };
    const TLoginView login = LoginOf(s.Slot);
    std::vector<CK_OBJECT_HANDLE> found;
    for (CK_OBJECT_HANDLE h : ObjectNumbersOf(s, slot, login)) {
      TObjectPtr o;
      try {
        o = ObjectOf(s, slot, login, h);
      } catch (const TRv&) {
        continue;  // gone meanwhile, or not to be seen
      }
      if (matches(*o)) found.push_back(h);
    }
    std::vector<TObjectPtr> sessionObjects;
    {
      std::lock_guard<std::mutex> lock(gLock);
      for (const auto& [h, o] : gTokens[s.Slot].SessionObjects) sessionObjects.push_back(o);
    }
    for (const TObjectPtr& o : sessionObjects)
      if ((!BoolAttr(o->Attrs, CKA_PRIVATE, false) || login.User()) && matches(*o))
        found.push_back(o->Handle);
    s.Found = std::move(found);
    s.FoundPos = 0;
    s.Finding = true;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Finding, CKR_OPERATION_NOT_INITIALIZED);
    Require(count != nullptr && (objects != nullptr || max == 0), CKR_ARGUMENTS_BAD);
    CK_ULONG n = 0;
    while (n < max && s.FoundPos < s.Found.size()) objects[n++] = s.Found[s.FoundPos++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Finding, CKR_OPERATION_NOT_INITIALIZED);
    s.Finding = false;
    s.Found.clear();
    return CKR_OK;
  });
}

// ---- Digests ----

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(!s.Digest, CKR_OPERATION_ACTIVE);
    CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
    std::unique_ptr<TDigest> d = TDigest::Make(m);
    Require(d != nullptr, CKR_MECHANISM_INVALID);
    s.Digest = std::move(d);
    return CKR_OK;
  });
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR digest,
             CK_ULONG_PTR digestLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    try {
      Require(digestLen != nullptr && (data != nullptr || dataLen == 0), CKR_ARGUMENTS_BAD);
      if (!digest || *digestLen < s.Digest->Size()) return FinishDigest(s, digest, digestLen);
      s.Digest->Update(data, dataLen);
      return FinishDigest(s, digest, digestLen);
    } catch (...) {
      s.Digest.reset();
      throw;
    }
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    if (part == nullptr && partLen != 0) {
      s.Digest.reset();
      Fail(CKR_ARGUMENTS_BAD);
    }
    s.Digest->Update(part, partLen);
    return CKR_OK;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(s.Digest != nullptr, CKR_OPERATION_NOT_INITIALIZED);
    return FinishDigest(s, digest, digestLen);
  });
}

// ---- Signatures ----

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr o = ObjectOf(s, slot, login, key);
    StartKeyOp(s.SignOp, mechanism, *o, true, login.Epoch);
    return CKR_OK;
  });
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TKeyOp& op = s.SignOp;
    Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
    if (signature == nullptr && signatureLen != nullptr) {
      // A length query, whatever the data.
      *signatureLen = SignatureSize(op.Params.Kind);
      return CKR_OK;
    }
    return RunOp(op, [&]() -> CK_RV {
      Require(signatureLen != nullptr && (data != nullptr || dataLen == 0), CKR_ARGUMENTS_BAD);
      if (RawMechanism(op.Mechanism))
        Require(dataLen == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
      const CK_ULONG need = SignatureSize(op.Params.Kind);
      if (*signatureLen < need) {
        // The data joins the operation only once the output fits.
        *signatureLen = need;
        return CKR_BUFFER_TOO_SMALL;
      }
      AddData(op, data, dataLen);
      TBytes sig = SignDigest(op.Params, op.Private, OpDigest(op));
      std::memcpy(signature, sig.data(), sig.size());
      *signatureLen = sig.size();
      return CKR_OK;
    });
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return UpdateOp(ActiveOp(s, &TSession::SignOp), part, partLen);
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return FinishSign(ActiveOp(s, &TSession::SignOp), signature, signatureLen);
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TSlot slot = SlotOf(s);
    TObjectPtr o = ObjectOf(s, slot, LoginOf(s.Slot), key);
    StartKeyOp(s.VerifyOp, mechanism, *o, false);
    return CKR_OK;
  });
}

CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
             CK_ULONG signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    TKeyOp& op = s.VerifyOp;
    Require(op.Active, CKR_OPERATION_NOT_INITIALIZED);
    try {
      if (RawMechanism(op.Mechanism))
        Require(dataLen == DigestSizeForSign(op.Params.Kind), CKR_DATA_LEN_RANGE);
      AddData(op, data, dataLen);
    } catch (...) {
      op.Reset();
      throw;
    }
    return FinishVerify(op, signature, signatureLen);
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return UpdateOp(ActiveOp(s, &TSession::VerifyOp), part, partLen);
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    return FinishVerify(ActiveOp(s, &TSession::VerifyOp), signature, signatureLen);
  });
}

// ---- Key pairs ----

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(publicKey != nullptr && privateKey != nullptr, CKR_ARGUMENTS_BAD);
    CK_MECHANISM_TYPE m = CheckMechanism(mechanism);
    Require(m == CKM_GOSTR3410_KEY_PAIR_GEN || m == CKM_GOSTR3410_512_KEY_PAIR_GEN,
            CKR_MECHANISM_INVALID);
    TSlot slot = SlotOf(s);
    TAttrs pub = ParseTemplate(publicTemplate, publicCount);
    TAttrs priv = ParseTemplate(privateTemplate, privateCount);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    const CK_KEY_TYPE type =
        m == CKM_GOSTR3410_512_KEY_PAIR_GEN ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    for (TAttrs* a : {&pub, &priv}) {
      Require(UlongAttr(*a, CKA_KEY_TYPE, type) == type, CKR_TEMPLATE_INCONSISTENT);
      Require(!HasAttr(*a, CKA_VALUE), CKR_TEMPLATE_INCONSISTENT);
    }
    Require(UlongAttr(pub, CKA_CLASS, CKO_PUBLIC_KEY) == CKO_PUBLIC_KEY &&
                UlongAttr(priv, CKA_CLASS, CKO_PRIVATE_KEY) == CKO_PRIVATE_KEY,
            CKR_TEMPLATE_INCONSISTENT);
    // The kind: 512 by mechanism; else 2012-256 when either template asks for
    // the 2012-256 hash, else 2001.
    TKeyParams p;
    const TBytes hash256 = GOSTP11_OID_GOSTR3411_12_256_DER;
    if (type == CKK_GOSTR3410_512)
      p.Kind = TKeyKind::Gost2012_512;
    else if (BytesAttr(pub, CKA_GOSTR3411_PARAMS) == hash256 ||
             BytesAttr(priv, CKA_GOSTR3411_PARAMS) == hash256)
      p.Kind = TKeyKind::Gost2012_256;
    else
      p.Kind = TKeyKind::Gost2001;
    TBytes curvePub = BytesAttr(pub, CKA_GOSTR3410_PARAMS);
    TBytes curvePriv = BytesAttr(priv, CKA_GOSTR3410_PARAMS);
    Require(!curvePub.empty() || !curvePriv.empty(), CKR_TEMPLATE_INCOMPLETE);
    Require(curvePub.empty() || curvePriv.empty() || curvePub == curvePriv,
            CKR_TEMPLATE_INCONSISTENT);
    p.Curve = curvePub.empty() ? curvePriv : curvePub;
    Require(CurveKnown(p.Kind, p.Curve), CKR_ATTRIBUTE_VALUE_INVALID);
    p.Hash = p.Kind == TKeyKind::Gost2012_256 ? hash256 : DefaultHashParams(p.Kind);
    if (p.Kind == TKeyKind::Gost2001) {
      // A 2001 key keeps the hash parameters a template names.
      TBytes given = BytesAttr(pub, CKA_GOSTR3411_PARAMS);
      if (given.empty()) given = BytesAttr(priv, CKA_GOSTR3411_PARAMS);
      if (!given.empty()) p.Hash = given;
    }

    TSecret privateValue;
    TBytes publicValue;
    gostp11::GenerateKeyPair(p, privateValue, publicValue);

    auto common = [&](TAttrs& a, CK_OBJECT_CLASS cls) {
      a[CKA_CLASS] = ValueOf(cls);
      a[CKA_KEY_TYPE] = ValueOf(type);
      a[CKA_GOSTR3410_PARAMS] = SecretOf(p.Curve);
      a[CKA_GOSTR3411_PARAMS] = SecretOf(p.Hash);
      a[CKA_LOCAL] = True();
      a[CKA_KEY_GEN_MECHANISM] = ValueOf(m);
      SetDefault(a, CKA_TOKEN, False());
      SetDefault(a, CKA_MODIFIABLE, True());
      SetDefault(a, CKA_LABEL, {});
      SetDefault(a, CKA_ID, {});
      SetDefault(a, CKA_DERIVE, False());
    };
    common(pub, CKO_PUBLIC_KEY);
    SetDefault(pub, CKA_PRIVATE, False());
    SetDefault(pub, CKA_VERIFY, True());
    SetDefault(pub, CKA_ENCRYPT, False());
    SetDefault(pub, CKA_WRAP, False());
    pub[CKA_VALUE] = SecretOf(publicValue);
    common(priv, CKO_PRIVATE_KEY);
    SetDefault(priv, CKA_PRIVATE, True());
    SetDefault(priv, CKA_SIGN, True());
    SetDefault(priv, CKA_DECRYPT, False());
    SetDefault(priv, CKA_UNWRAP, False());
    SetDefault(priv, CKA_SENSITIVE, True());
    SetDefault(priv, CKA_EXTRACTABLE, False());
    SetDefault(priv, CKA_ALWAYS_AUTHENTICATE, False());
    priv[CKA_ALWAYS_SENSITIVE] = ValueOf(CK_BBOOL(BoolAttr(priv, CKA_SENSITIVE, true)));
    priv[CKA_NEVER_EXTRACTABLE] = ValueOf(CK_BBOOL(!BoolAttr(priv, CKA_EXTRACTABLE, false)));
    priv[CKA_VALUE] = privateValue;

    // Both keys or neither: the private key goes again when the public one
    // cannot be stored.
    CK_OBJECT_HANDLE hPriv = StoreObject(s, session, slot, login, std::move(priv));
    try {
      *publicKey = StoreObject(s, session, slot, login, std::move(pub));
    } catch (...) {
      RemoveObject(s, slot, hPriv);
      throw;
    }
    *privateKey = hPriv;
    return CKR_OK;
  });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  FindSession(session);
  Require(data != nullptr || length == 0, CKR_ARGUMENTS_BAD);
  RandomBytes(data, length);
  return CKR_OK;
}

// ---- Requests ----

CK_RV CreateCsr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* subject,
                CK_ULONG subjectCount, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                CK_CHAR_PTR* extensions, CK_ULONG extensionCount) {
  return OnSession(session, [&](TSession& s) -> CK_RV {
    Require(csr != nullptr && csrLength != nullptr, CKR_ARGUMENTS_BAD);
    Require(attributes == nullptr && attributeCount == 0, CKR_ARGUMENTS_BAD);
    auto pairs = [](CK_CHAR_PTR* items, CK_ULONG n) {
      Require(n % 2 == 0 && (items != nullptr || n == 0), CKR_ARGUMENTS_BAD);
      std::vector<std::pair<std::string, std::string>> out;
      for (CK_ULONG i = 0; i < n; i += 2) {
        Require(items[i] != nullptr && items[i + 1] != nullptr, CKR_ARGUMENTS_BAD);
        out.emplace_back(reinterpret_cast<const char*>(items[i]),
                         reinterpret_cast<const char*>(items[i + 1]));
      }
      return out;
    };
    auto subjectPairs = pairs(subject, subjectCount);
    auto extensionPairs = pairs(extensions, extensionCount);
    TSlot slot = SlotOf(s);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr pub = ObjectOf(s, slot, login, publicKey);
    TObjectPtr priv = ObjectOf(s, slot, login, privateKey);
    Require(UlongAttr(pub->Attrs, CKA_CLASS, 0) == CKO_PUBLIC_KEY &&
                UlongAttr(priv->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY,
            CKR_KEY_HANDLE_INVALID);
    TKeyParams p = ParamsOf(priv->Attrs);
    const TSecret& value = priv->Attrs.at(CKA_VALUE);
    // The public key must be the private key's own.
    Require(PublicOfPrivate(p, value) == BytesAttr(pub->Attrs, CKA_VALUE), CKR_KEY_HANDLE_INVALID);
    LibraryBuffer(CreateRequest(p, value, subjectPairs, extensionPairs), csr, csrLength);
    return CKR_OK;
  });
}

void FreeBuffer(CK_BYTE_PTR buffer) noexcept { std::free(buffer); }

// ---- PKCS#7 signatures ----

CK_RV Pkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* signature, CK_ULONG_PTR signatureLength,
                CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR chain, CK_ULONG chainLength,
                CK_ULONG flags) {
  // The signer comes from the session's cache under its lock; the
  // signature is made after, so threads sharing a session sign side by side.
  std::shared_ptr<const TCmsSigner> signer;
  OnSession(session, [&](TSession& s) -> CK_RV {
    Require(signature != nullptr && signatureLength != nullptr, CKR_ARGUMENTS_BAD);
    Require(data != nullptr || dataLength == 0, CKR_ARGUMENTS_BAD);
    Require(chain == nullptr && chainLength == 0, CKR_ARGUMENTS_BAD);
    // 1: detached; 3: detached and hashed on the reader with a display.
    Require(flags == 1 || flags == 3, CKR_ARGUMENTS_BAD);
    TSlot slot = SlotOf(s);
    Require(flags != 3 || DisplayReader(slot), CKR_FUNCTION_NOT_SUPPORTED);
    const TLoginView login = LoginOf(s.Slot);
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TObjectPtr cert = ObjectOf(s, slot, login, certificate);
    Require(UlongAttr(cert->Attrs, CKA_CLASS, 0) == CKO_CERTIFICATE &&
                !BytesAttr(cert->Attrs, CKA_VALUE).empty(),
            CKR_OBJECT_HANDLE_INVALID);
    TObjectPtr priv = ObjectOf(s, slot, login, privateKey);
    Require(UlongAttr(priv->Attrs, CKA_CLASS, 0) == CKO_PRIVATE_KEY, CKR_KEY_HANDLE_INVALID);
    Require(BoolAttr(priv->Attrs, CKA_SIGN, true), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The pair is checked once per certificate and key object.
    TCachedSigner& cached = s.Cache.Signers[{certificate, privateKey}];
    if (cached.Certificate != cert || cached.Key != priv || !cached.Signer) {
      s.Cache.Signers.erase({certificate, privateKey});
      std::shared_ptr<const TCmsSigner> made = MakeCmsSigner(
          ParamsOf(priv->Attrs), priv->Attrs.at(CKA_VALUE), BytesAttr(cert->Attrs, CKA_VALUE));
      s.Cache.Signers[{certificate, privateKey}] = {cert, priv, made};
      signer = std::move(made);
      gSessionCachesAtExit.Arm();
    } else {
      signer = cached.Signer;
    }
    return CKR_OK;
  });
  LibraryBuffer(SignCms(*signer, data, dataLength), signature, signatureLength);
  return CKR_OK;
}

// Needs no C_Initialize: it reads neither slots nor sessions, only the
// trusted certificates of the folder.
CK_RV Pkcs7Verify(CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                  CK_ULONG dataLength) {
  Require(signature != nullptr && signatureLength != 0, CKR_ARGUMENTS_BAD);
  Require(data != nullptr || dataLength == 0, CKR_ARGUMENTS_BAD);
  return VerifyCms(signature, signatureLength, data, dataLength, *TrustedStore());
}

// Hashing on the reader is there only while a session is open on a token
// in the reader with a display; turning it off always succeeds.
CK_RV UseHardwareHash(CK_ULONG on) {
  std::lock_guard<std::mutex> lock(gLock);
  RequireInitialized();
  Require(on == 0 || on == 1, CKR_ARGUMENTS_BAD);
  if (on == 0) return CKR_OK;
  for (const TSlot& slot : ScanSlots())
    if (slot.Present && DisplayReader(slot) && SessionsOn(slot.Id, false)) return CKR_OK;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace gostp11
