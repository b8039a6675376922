// The token's files of the GOST PKCS#11 module: the slots, the trusted
// certificates, the token record and the objects on disk, and the
// attributes of objects (gostp11_store.h).
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "ExitRelease.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "gostp11_store.h"

namespace gostp11 {

namespace {

// The four leading bytes every object file must start with; ReadObject rejects files that lack
// them.
constexpr char kObjectMagic[4] = {'G', 'P', '1', '1'};
constexpr char kTokenFile[] = "token.dat";
constexpr char kTrustedFolder[] = "ca";
// The reader with a display, which hashes what it shows.
constexpr char kDisplayReader[] = "SAFETECH SAFETOUCH";

}  // namespace

// ---- File stamps ----

std::optional<TStamp> StampOf(const std::string& path) {
  struct stat st;
  // An empty path or a failed stat gives no stamp, which compares unequal to any real stamp.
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

timespec Now() { return cx::FileClockNow(); }

bool Settled(const TStamp& s, const timespec& now) { return cx::FileTimesSettled(s.Mtime, s.Ctime, now); }

namespace {

// ---- Text and files ----

std::string Trim(const std::string& s) {
  // A string of only blanks, tabs and line breaks trims to empty.
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<TBytes> ReadWholeFile(const std::string& path) {
  int64_t size = 0;
  // The file size reported by the open is not used; reading continues until end of file.
  int fd = cx::OpenRegularFile(path, &size);
  if (fd < 0) return std::nullopt;
  TBytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Reads interrupted by a signal are retried. On end of file or error the descriptor is closed,
    // and an error discards all data read so far.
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
  // Any failure of the safe write becomes CKR_DEVICE_ERROR.
  Require(r.Ok(), CKR_DEVICE_ERROR);
}

std::map<std::string, std::string> ReadNameValues(const std::string& path) {
  std::map<std::string, std::string> out;
  std::optional<TBytes> bytes = ReadWholeFile(path);
  // A missing or unreadable file yields an empty map, so every lookup sees an empty value.
  if (!bytes) return out;
  std::string text(bytes->begin(), bytes->end());
  std::size_t pos = 0;
  // Using <= lets a final line without a newline be parsed; a trailing newline yields an empty
  // last line that is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Keys and values are trimmed, and a repeated key keeps its last value; for example, "  serial
    // = 12 " maps serial to "12".
    out[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string Hex(const TBytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    // Each byte becomes two lowercase digits, high nibble first; for example, 0x3A becomes "3a".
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
  // A trailing odd digit is ignored, so "3A7" gives one byte, 0x3A; any non-hex character in a
  // pair makes the whole result empty.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(std::uint8_t(hi * 16 + lo));
  }
  return out;
}

}  // namespace

void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
  // The fixed-size PKCS#11 field is filled with spaces, and longer text is cut to fit with no
  // terminator written.
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// ---- Slots ----

namespace {

// ---- Tokens taken out ----
// Whether each slot had its token at the last look, and its removals.
// Looks are numbered as they begin: a look that began before the one
// already counted read the folder earlier, and is passed over (two threads
// may read the folder at once and finish in either order).
struct TPresence {
  bool Present = true;
  std::uint64_t Removals = 0;
};
std::mutex gPresenceLock;  // taken last, like the snapshots' locks
std::map<CK_SLOT_ID, TPresence> gPresence;
std::uint64_t gPresenceLook = 0;  // the last look counted
std::atomic<std::uint64_t> gNextLook{1};
std::atomic<std::uint64_t> gRemovalsSeen{0};

void CountRemovals(std::uint64_t look, const std::vector<TSlot>& slots) {
  std::lock_guard<std::mutex> lock(gPresenceLock);
  // A look that began earlier than the last one counted is ignored, so a slower reader of an older
  // folder state cannot undo newer presence.
  if (look < gPresenceLook) return;
  gPresenceLook = look;
  // A removal is counted only on a change from present to absent, so a token staying out across
  // many looks counts once.
  const auto removed = [](TPresence& p) {
    if (!p.Present) return;
    p.Present = false;
    ++p.Removals;
    gRemovalsSeen.fetch_add(1);
  };
  for (auto& entry : gPresence) {
    const CK_SLOT_ID id = entry.first;
    // A slot whose folder disappeared counts as a removal, just like one marked not present.
    if (std::none_of(slots.begin(), slots.end(), [id](const TSlot& s) { return s.Id == id; })) removed(entry.second);
  }
  for (const TSlot& s : slots) {
    auto [it, added] = gPresence.try_emplace(s.Id);
    // On first sight a slot only records its presence; an absent token seen for the first time
    // counts no removal.
    if (added)
      it->second.Present = s.Present;
    else if (!s.Present)
      removed(it->second);
    else
      it->second.Present = true;
  }
}

std::shared_ptr<const TSlotsSnapshot> ReadSlots(const std::string& root) {
  // The look number is taken before the folder is read, which is the order CountRemovals relies
  // on.
  const std::uint64_t look = gNextLook.fetch_add(1);
  auto snap = std::make_shared<TSlotsSnapshot>();
  snap->Root = root;
  const timespec now = Now();
  snap->RootStamp = StampOf(root);
  // The snapshot is settled only if the root, each slot folder and each slot.conf have stamps old
  // enough; a missing path does not unsettle it.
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
      // Only names of the form "slot" plus one to nine digits qualify, so the number always fits
      // the strtoul result.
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
      // Without a regular slot.conf the folder is not a slot, but its stamps stay watched so that
      // adding the file is noticed.
      if (!st || !S_ISREG(st->Mode)) continue;
      s.Conf = *st;
      std::map<std::string, std::string> v = ReadNameValues(conf);
      s.Description = v["description"];
      s.Serial = v["serial"];
      s.Model = v["model"];
      // A slot is present unless its file says present=0.
      s.Present = v.count("present") == 0 || v["present"] != "0";
      snap->Slots.push_back(s);
    }
    ::closedir(d);
  }
  std::sort(snap->Slots.begin(), snap->Slots.end(),
            [](const TSlot& a, const TSlot& b) { return a.Id < b.Id; });
  snap->Settled = settled;
  CountRemovals(look, snap->Slots);
  return snap;
}

std::mutex gSlotsLock;
std::shared_ptr<const TSlotsSnapshot> gSlots;  // guarded by gSlotsLock

}  // namespace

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
  // A kept snapshot is reused while it is current for the root; otherwise the folder is read
  // again. The newest read replaces the kept one, and concurrent readers may each read.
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
  // An unknown id fails with CKR_SLOT_ID_INVALID; PresentSlot adds CKR_TOKEN_NOT_PRESENT for a
  // known slot without its token.
  Fail(CKR_SLOT_ID_INVALID);
}

TSlot PresentSlot(CK_SLOT_ID id) {
  TSlot s = FindSlot(id);
  Require(s.Present, CKR_TOKEN_NOT_PRESENT);
  return s;
}

std::uint64_t RemovalsOf(CK_SLOT_ID id) {
  std::lock_guard<std::mutex> lock(gPresenceLock);
  auto it = gPresence.find(id);
  // A slot never seen has had no removals.
  return it == gPresence.end() ? 0 : it->second.Removals;
}

std::uint64_t RemovalsSeen() { return gRemovalsSeen.load(); }

bool DisplayReader(const TSlot& s) {
  // The prefix length excludes the terminator, so any description starting with the reader's name
  // matches.
  return s.Description.compare(0, sizeof kDisplayReader - 1, kDisplayReader) == 0;
}

// ---- The trusted certificates ----

namespace {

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
    // Reuse needs a settled snapshot for the same folder with unchanged stamps on the folder and
    // every file recorded.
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
  // The old snapshot is moved out under the lock, but `old` is declared before the guard, so it is
  // freed only after the lock is released.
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
    // Sorting fixes the order in which certificates reach the trust store.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The stamp before the bytes: a change while reading shows at the
      // next call.
      const std::string path = dir + "/" + name;
      std::optional<TStamp> stamp = StampOf(path);
      // A file that vanished between listing and stat leaves the snapshot unsettled, so it is read
      // again next time.
      if (!stamp) {
        settled = false;
        continue;
      }
      settled = settled && Settled(*stamp, now);
      snap->Files.emplace_back(path, *stamp);
      // An unreadable file stays in Files by its stamp but adds no certificate.
      if (std::optional<TBytes> bytes = ReadWholeFile(path)) files.push_back(std::move(*bytes));
    }
  }
  snap->Settled = settled;
  snap->Store = MakeTrustStore(files);
  return snap;
}

}  // namespace

std::shared_ptr<const TTrustStore> TrustedStore() {
  const char* root = std::getenv(GOSTP11_DIR_VARIABLE);
  // With the variable unset the folder is empty, and ReadTrusted builds a store from no files.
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
  // Arming after storing makes sure the snapshot, which holds OpenSSL objects, is released at
  // exit.
  gTrustedAtExit.Arm();
  return snap->Store;
}

// ---- The token record ----

TTokenRecord ReadRecord(const TSlot& slot) {
  TTokenRecord r;
  std::string path = slot.Dir + "/" + kTokenFile;
  // Without a token file the default record is returned, and it is not initialized.
  if (::access(path.c_str(), F_OK) != 0) return r;
  std::map<std::string, std::string> v = ReadNameValues(path);
  TBytes label = Unhex(v["label"]);
  r.Label.assign(label.begin(), label.end());
  r.So = Unhex(v["so"]);
  r.User = Unhex(v["user"]);
  // A record counts as initialized exactly when its so value decodes to at least one byte; bad hex
  // therefore reads as uninitialized.
  r.Initialized = !r.So.empty();
  return r;
}

void WriteRecord(const TSlot& slot, const TTokenRecord& r) {
  // Each value is written as hex on a name=value line, which is the format ReadRecord parses back.
  std::string text = "label=" + Hex(TBytes(r.Label.begin(), r.Label.end())) + "\nso=" + Hex(r.So) +
                     "\nuser=" + Hex(r.User) + "\n";
  WriteWholeFile(slot.Dir + "/" + kTokenFile, TBytes(text.begin(), text.end()));
}

std::string LabelText(CK_UTF8CHAR_PTR label) {
  // The label is the fixed 32-byte PKCS#11 field; trailing spaces are cut, and an all-space label
  // becomes empty.
  std::string s(reinterpret_cast<const char*>(label), 32);
  std::size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  Require(pin != nullptr || len == 0, CKR_ARGUMENTS_BAD);
  return std::string(reinterpret_cast<const char*>(pin), len);
}

// Both bounds are inclusive.
void CheckPinLength(CK_ULONG len) { Require(len >= kMinPin && len <= kMaxPin, CKR_PIN_LEN_RANGE); }

// ---- Attributes ----

bool HasAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t) { return a.count(t) != 0; }

CK_ULONG UlongAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG def) {
  auto it = a.find(t);
  if (it == a.end()) return def;
  // A present value of the wrong size is rejected rather than read partly; the value is copied in
  // native byte order.
  Require(it->second.size() == sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}

bool BoolAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t, bool def) {
  auto it = a.find(t);
  if (it == a.end()) return def;
  Require(it->second.size() == sizeof(CK_BBOOL), CKR_ATTRIBUTE_VALUE_INVALID);
  // Any nonzero first byte counts as true.
  return it->second[0] != 0;
}

TBytes BytesAttr(const TAttrs& a, CK_ATTRIBUTE_TYPE t) {
  auto it = a.find(t);
  return it == a.end() ? TBytes() : TBytes(it->second.begin(), it->second.end());
}

void SetDefault(TAttrs& a, CK_ATTRIBUTE_TYPE t, TSecret v) {
  // An attribute already given by the caller is kept.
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
    // Values of 16777216 bytes or more are rejected. A type repeated in the template keeps its
    // last value.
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

namespace {

// Attributes as bytes: per attribute its type and length (8 bytes each,
// little-endian) and its value.
TSecret Serialize(const TAttrs& a) {
  TSecret out;
  auto put = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  // For example, a 2-byte value of type 0x100 gives 8 type bytes, 8 length bytes and then the 2
  // value bytes. Entries follow the map's ascending type order.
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
    // A truncated header or a length past the remaining bytes fails the whole parse; empty input
    // succeeds with no attributes, and parsed entries are added to what `a` holds.
    if (!get(type) || !get(len) || len > size) return false;
    a[CK_ATTRIBUTE_TYPE(type)] = TSecret(p, p + len);
    p += len;
    size -= len;
  }
  return true;
}

TKeyKind KindOf(const TAttrs& a) {
  // A missing key type takes the unavailable value, which fails the check below with
  // CKR_KEY_TYPE_INCONSISTENT.
  CK_KEY_TYPE type = UlongAttr(a, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
  if (type == CKK_GOSTR3410_512) return TKeyKind::Gost2012_512;
  Require(type == CKK_GOSTR3410, CKR_KEY_TYPE_INCONSISTENT);
  // A CKK_GOSTR3410 key is 2012-256 only when its hash parameters equal that OID; any other or
  // absent hash parameters make it 2001.
  return BytesAttr(a, CKA_GOSTR3411_PARAMS) == TBytes GOSTP11_OID_GOSTR3411_12_256_DER
             ? TKeyKind::Gost2012_256
             : TKeyKind::Gost2001;
}

}  // namespace

TKeyParams ParamsOf(const TAttrs& a) {
  TKeyParams p;
  p.Kind = KindOf(a);
  p.Curve = BytesAttr(a, CKA_GOSTR3410_PARAMS);
  p.Hash = BytesAttr(a, CKA_GOSTR3411_PARAMS);
  // Missing hash parameters take the default for the key kind.
  if (p.Hash.empty()) p.Hash = DefaultHashParams(p.Kind);
  return p;
}

// ---- Token objects on disk ----

std::string ObjectPath(const TSlot& slot, CK_OBJECT_HANDLE h) {
  char name[32];
  // The number is zero-padded to six digits; for example, handle 42 gives obj000042.p11.
  std::snprintf(name, sizeof name, "obj%06lu.p11", static_cast<unsigned long>(h));
  return slot.Dir + "/" + name;
}

std::optional<TObject> ReadObject(const TSlot& slot, const TSecret* userKey, CK_OBJECT_HANDLE h) {
  std::optional<TBytes> bytes = ReadWholeFile(ObjectPath(slot, h));
  if (!bytes || bytes->size() < 5 || std::memcmp(bytes->data(), kObjectMagic, 4) != 0)
    return std::nullopt;
  TObject o;
  o.Handle = h;
  // Byte 4 is the flag WriteObject writes: 0 means plain attributes, anything else means encrypted
  // ones.
  if ((*bytes)[4] == 0) {
    if (!Deserialize(bytes->data() + 5, bytes->size() - 5, o.Attrs)) return std::nullopt;
  } else {
    // An encrypted object without a user key reads as absent, so callers report it as an unknown
    // handle.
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
    // Only names of exactly 13 characters, "obj" plus six digits plus ".p11", are listed; a
    // missing folder gives no numbers.
    if (n.size() != 13 || n.compare(0, 3, "obj") != 0 || n.compare(9, 4, ".p11") != 0) continue;
    if (!std::all_of(n.begin() + 3, n.begin() + 9, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.push_back(std::strtoul(n.c_str() + 3, nullptr, 10));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

CK_OBJECT_HANDLE WriteObject(const TSlot& slot, const TLoginView& login, const TAttrs& a) {
  bool priv = BoolAttr(a, CKA_PRIVATE, false);
  TBytes file(kObjectMagic, kObjectMagic + 4);
  file.push_back(priv ? 1 : 0);
  TSecret plain = Serialize(a);
  if (priv) {
    // The login is checked before TokenKey is dereferenced.
    Require(login.User(), CKR_USER_NOT_LOGGED_IN);
    TBytes sealed = EncryptObject(*login.TokenKey, plain);
    file.insert(file.end(), sealed.begin(), sealed.end());
  } else {
    file.insert(file.end(), plain.begin(), plain.end());
  }
  cx::TNumberedNames names;
  names.NameOf = [&](int n) { return ObjectPath(slot, CK_OBJECT_HANDLE(n)); };
  // WriteNumberedFile picks a number from 1 to 999999, the range whose names keep the six-digit
  // form ObjectNumbers lists.
  names.First = 1;
  names.Count = 999999;
  int error = 0;
  std::string name = cx::WriteNumberedFile(
      names, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), true,
      &error);
  // An EEXIST error maps to CKR_DEVICE_MEMORY; any other failure maps to CKR_DEVICE_ERROR.
  Require(!name.empty(), error == EEXIST ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR);
  // The returned path ends in the 13-character object name, and the handle is parsed from its six
  // digits.
  std::string base = name.substr(name.size() - 13);
  return std::strtoul(base.c_str() + 3, nullptr, 10);
}

// ---- The token's files read directly ----

std::vector<TStoredKey> ReadStoredPrivateKeys(const std::string& slotDir,
                                              const std::string& userPin) {
  TSlot slot;
  // A bare slot with only its folder set is enough for the record and object reads below.
  slot.Dir = slotDir;
  TTokenRecord record = ReadRecord(slot);
  Require(record.Initialized, CKR_TOKEN_NOT_RECOGNIZED);
  TSecret tokenKey;
  // A wrong user PIN fails with CKR_PIN_INCORRECT before any object is read.
  Require(OpenTokenKey(userPin, record.User, "user", tokenKey), CKR_PIN_INCORRECT);
  std::vector<TStoredKey> keys;
  for (CK_OBJECT_HANDLE h : ObjectNumbers(slot)) {
    std::optional<TObject> o = ReadObject(slot, &tokenKey, h);
    // Objects that cannot be read or decrypted, are not private keys, or have no CKA_VALUE are
    // skipped.
    if (!o || UlongAttr(o->Attrs, CKA_CLASS, 0) != CKO_PRIVATE_KEY || !HasAttr(o->Attrs, CKA_VALUE))
      continue;
    keys.push_back({BytesAttr(o->Attrs, CKA_ID), ParamsOf(o->Attrs), o->Attrs.at(CKA_VALUE)});
  }
  return keys;
}

}  // namespace gostp11
