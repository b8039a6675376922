/*
 * Stores each registry root as a text file: a header line, then "K" lines naming key paths and "V"
 * lines holding a value of the key above them as name, type letter (D for a number, S for text)
 * and data, separated by tabs. Names and text are UTF-8, with backslash escapes for tab, CR, LF
 * and backslash. TRegistry loads the whole hive when a key is opened and answers reads from that
 * copy. Each write goes through Modify, which takes the invoking user's identity under pkexec,
 * creates the folder, locks the file, rereads it, applies the change, refreshes the copy and
 * rewrites the file. Key paths are normalized, and all names are compared with SameText.
 */
#include "PmRegistry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "PmCommon.h"
#include "SafeFile.h"
#include "platform/platform.h"

namespace pm {

namespace {

constexpr char kHeader[] = "ValtorPlugInManager registry 1";

// Drops leading, repeated and trailing backslashes: "\\A\\\\B\\" becomes "A\\B", and "\\" alone
// becomes the empty root path.
std::u16string NormalizeKey(std::u16string_view path) {
  std::u16string r;
  for (char16_t c : path) {
    if (c == u'\\' && (r.empty() || r.back() == u'\\')) continue;   // no empty components
    r += c;
  }
  while (!r.empty() && r.back() == u'\\') r.pop_back();
  return r;
}

// After escaping, a field holds no raw tab or line break, so SplitTabs and getline in ParseHive
// split exactly where the writer put separators.
std::string Escape(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\t': r += "\\t"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  return r;
}

// An unknown escape yields the character itself ("\\x" gives "x"), and a lone backslash at the end
// is kept as is.
std::string Unescape(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      r += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Keeps empty fields: "a\t\tb" gives three parts, and a line without a tab gives one.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = line.find('\t', start);
    if (p == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

std::string HomeOfUser(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Empty when the user is unknown or the entry does not fit the 4096-byte buffer.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

// The user who started an elevated instance through pkexec, or -1.
long PkexecUid() {
  const char* s = std::getenv("PKEXEC_UID");
  // The variable counts only when the process really runs as root, so setting it in an ordinary
  // session changes nothing.
  if (!s || !*s || geteuid() != 0) return -1;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // The whole text must be a non-negative decimal number: "12x" and "-5" both give -1.
  return (*end == 0 && v >= 0) ? v : -1;
}

// Creates every prefix ending before a '/', then the full path, each with mode 0700; index 0 is
// skipped so "/" itself is never created. For "/h/u/x" it tries "/h", "/h/u" and "/h/u/x".
// Existing folders are accepted unchanged, and the first other failure returns its errno.
int MakeDirs(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

}  // namespace

// Keys are written in vector order, which is their creation order, and each key's values follow
// its K line; numbers are written in decimal and need no escaping.
void SerializeHive(const TRegHive& hive, std::string& out) {
  out = kHeader;
  out += '\n';
  for (const auto& k : hive.Keys) {
    out += "K\t" + Escape(plat::Utf16ToUtf8(k.Path)) + "\n";
    for (const auto& v : k.Values) {
      out += "V\t" + Escape(plat::Utf16ToUtf8(v.Name));
      if (v.Type == TRegDataType::rdInteger)
        out += "\tD\t" + std::to_string(v.Number);
      else
        out += "\tS\t" + Escape(plat::Utf16ToUtf8(v.Text));
      out += '\n';
    }
  }
}

// The header and any malformed line have the wrong field count and are skipped. A V line before
// the first K line is dropped because cur is still null. A type letter other than D reads as text,
// and a number that does not parse reads as 0.
TRegHive ParseHive(const std::string& text) {
  TRegHive hive;
  std::istringstream in(text);
  std::string line;
  TRegKeyData* cur = nullptr;
  while (std::getline(in, line)) {
    auto parts = SplitTabs(line);
    if (parts.size() == 2 && parts[0] == "K") {
      hive.Keys.push_back({NormalizeKey(plat::Utf8ToUtf16(Unescape(parts[1]))), {}});
      // cur is taken again after each push_back, so a reallocation of Keys never leaves it
      // pointing at freed storage.
      cur = &hive.Keys.back();
    } else if (parts.size() == 4 && parts[0] == "V" && cur) {
      TRegValue v;
      v.Name = plat::Utf8ToUtf16(Unescape(parts[1]));
      if (parts[2] == "D") {
        v.Type = TRegDataType::rdInteger;
        // Numbers are stored unescaped, since decimal digits never need escaping.
        v.Number = StrToIntDef(plat::Utf8ToUtf16(parts[3]), 0);
      } else {
        v.Type = TRegDataType::rdString;
        v.Text = plat::Utf8ToUtf16(Unescape(parts[3]));
      }
      cur->Values.push_back(std::move(v));
    }
  }
  return hive;
}

// Returns the first key whose path matches with letter case ignored; a duplicate K line in the
// file is never found.
TRegKeyData* TRegHive::Find(std::u16string_view path) {
  for (auto& k : Keys)
    if (SameText(k.Path, path)) return &k;
  return nullptr;
}

const TRegKeyData* TRegHive::Find(std::u16string_view path) const {
  // The non-const Find does not change the hive, so casting away const here only reuses its
  // search.
  return const_cast<TRegHive*>(this)->Find(path);
}

// True for a stored key and for every key above one: a stored "A\\B\\C" makes "A" and "A\\B"
// exist. The character after the prefix must be '\\', so "A\\Bx" does not make "A\\B" exist. The
// empty root always exists.
bool TRegHive::Exists(std::u16string_view path) const {
  if (path.empty()) return true;
  for (const auto& k : Keys) {
    if (SameText(k.Path, path)) return true;
    if (k.Path.size() > path.size() && k.Path[path.size()] == u'\\' &&
        SameText(std::u16string_view(k.Path).substr(0, path.size()), path))
      return true;
  }
  return false;
}

std::string RegistryDirectory() {
  // Precedence: the override variable, then the home of the pkexec user, then XDG_CONFIG_HOME,
  // then HOME, then the password entry of the effective user. Under pkexec, root's own environment
  // is ignored.
  if (const char* d = std::getenv("VALTOR_PM_REGISTRY_DIR"); d && *d) return d;
  std::string base;
  if (long uid = PkexecUid(); uid >= 0) {
    std::string home = HomeOfUser(static_cast<uid_t>(uid));
    if (!home.empty()) base = home + "/.config";
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = HomeOfUser(geteuid()) + "/.config";
  }
  return base + "/ValtorPlugInManager/registry";
}

std::string HiveFileName(TRegRoot root) {
  return RegistryDirectory() +
         (root == TRegRoot::CurrentUser ? "/HKEY_CURRENT_USER.reg" : "/HKEY_CLASSES_ROOT.reg");
}

TRegHive LoadHive(TRegRoot root) {
  std::string text;
  // A missing or unreadable file reads as an empty hive; only Modify treats an unreadable file as
  // an error.
  if (ReadFileBytes(HiveFileName(root), text) != 0) return {};
  return ParseHive(text);
}

TRegistry::TRegistry(TRegRoot root) : FRoot(root) {}
TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(std::u16string_view path, bool canCreate) {
  // Opening always drops the previous key first, so a failed open leaves the object closed.
  CloseKey();
  std::u16string key = NormalizeKey(path);
  FHive = LoadHive(FRoot);
  if (!FHive.Exists(key)) {
    if (!canCreate) return false;
    // The open state is set before Modify because Modify refuses a key that is not open for
    // writing. The empty change still makes Modify store the key and its parents and refresh
    // FHive.
    FPath = key;
    FOpen = FWritable = true;
    Modify([&](TRegHive&) {});   // creates the key and the keys above it
    return true;
  }
  FPath = key;
  FOpen = FWritable = true;
  return true;
}

// FWritable stays false, so every write through this key throws from Modify.
bool TRegistry::OpenKeyReadOnly(std::u16string_view path) {
  CloseKey();
  std::u16string key = NormalizeKey(path);
  FHive = LoadHive(FRoot);
  if (!FHive.Exists(key)) return false;
  FPath = key;
  FOpen = true;
  FWritable = false;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = FWritable = false;
  FPath.clear();
  FHive.Keys.clear();
}

bool TRegistry::KeyExists(std::u16string_view path) const {
  // Reads the file afresh and does not depend on the open key or its loaded copy.
  return LoadHive(FRoot).Exists(NormalizeKey(path));
}

// Searches the copy in FHive, so changes made by other writers after the open are not seen until
// the next write or reopen. A key that exists only as a parent of others has no entry here and
// therefore no values.
const TRegValue* TRegistry::FindValue(std::u16string_view name) const {
  if (!FOpen) return nullptr;
  const TRegKeyData* k = FHive.Find(FPath);
  if (!k) return nullptr;
  for (const auto& v : k->Values)
    if (SameText(v.Name, name)) return &v;
  return nullptr;
}

bool TRegistry::ValueExists(std::u16string_view name) const { return FindValue(name) != nullptr; }

TRegDataType TRegistry::GetDataType(std::u16string_view name) const {
  const TRegValue* v = FindValue(name);
  return v ? v->Type : TRegDataType::rdUnknown;
}

// A missing value gives empty text, but a numeric value of that name throws.
std::u16string TRegistry::ReadString(std::u16string_view name) const {
  const TRegValue* v = FindValue(name);
  if (!v) return {};
  if (v->Type != TRegDataType::rdString)
    throw ERegistryException(u"Invalid data type for '" + std::u16string(name) + u"'");
  return v->Text;
}

// Unlike ReadString, a missing value throws too, so callers check GetDataType first.
int32_t TRegistry::ReadInteger(std::u16string_view name) const {
  const TRegValue* v = FindValue(name);
  if (!v || v->Type != TRegDataType::rdInteger)
    throw ERegistryException(u"Invalid data type for '" + std::u16string(name) + u"'");
  return v->Number;
}

namespace {
// An instance elevated through pkexec writes the registry of the user who
// started it with that user's identity, so that it creates nothing as root
// in a folder the user controls.
class TUserIdentity {
 public:
  // Does nothing unless the process runs as root under pkexec. The group is switched first: once
  // the effective user is no longer root, setegid to the user's group would no longer be
  // permitted.
  TUserIdentity() {
    long uid = PkexecUid();
    if (uid < 0) return;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &res) != 0 || !res)
      throw ERegistryException(u"Unknown user of the elevated instance");
    // If only the group switch succeeded, Restore puts root back before the error is thrown.
    if (setegid(res->pw_gid) != 0 || seteuid(static_cast<uid_t>(uid)) != 0) {
      Restore();
      throw ERegistryException(u"Cannot take the identity of the user of the elevated instance");
    }
    FSwitched = true;
  }
  ~TUserIdentity() {
    if (FSwitched) Restore();
  }

 private:
  // The user goes back to root first, because only root may set the group back to 0. A failure
  // aborts rather than letting the process run on under a mixed identity.
  static void Restore() {
    if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
  }
  // Set only after both switches succeed, so the destructor restores only what was changed.
  bool FSwitched = false;
};
}  // namespace

template <class F>
void TRegistry::Modify(F&& change) {
  // Callers reach here only through an open writable key; every write method and the creating
  // OpenKey depend on this check.
  if (!FOpen || !FWritable) throw ERegistryException(u"Registry key is not open for writing");
  TUserIdentity identity;
  std::string dir = RegistryDirectory();
  if (int e = MakeDirs(dir)) RaiseFileError(e, u"Cannot create folder", plat::Utf8ToUtf16(dir));
  std::string file = HiveFileName(FRoot);
  // The lock object lives until Modify returns, so the reread, the change and the rewrite all
  // happen under it.
  cx::TFileUpdateLock lock(file, 0600);
  if (lock.Error()) RaiseFileError(lock.Error(), u"Cannot lock", plat::Utf8ToUtf16(lock.LockName()));

  // Apply the change to the current content, not to what was read at open
  // time, so that changes of other writers are kept. The open key and the
  // keys above it are stored from now on; the root itself is stored as the
  // key of empty name, so that it can hold values too. A file that exists
  // but cannot be read stops the change: writing would replace it with the
  // changed key alone.
  std::string current;
  // ENOENT only means that no file exists yet, and the change starts from an empty hive.
  if (int e = ReadFileBytes(file, current); e != 0 && e != ENOENT)
    RaiseFileError(e, u"Cannot read", plat::Utf8ToUtf16(file));
  // The fresh content replaces FHive, so after a write the copy also reflects other writers'
  // changes.
  FHive = ParseHive(current);
  // Adds each missing prefix that ends before a '\\', then the full path. For FPath "A\\B" it adds
  // "A", then "A\\B". For the empty root path the loop ends at once and adds the key of empty
  // name.
  for (size_t p = 0; p <= FPath.size(); ++p) {
    if (p == FPath.size() || FPath[p] == u'\\') {
      std::u16string key = FPath.substr(0, p);
      if ((p == FPath.size() || !key.empty()) && !FHive.Find(key)) FHive.Keys.push_back({key, {}});
    }
  }
  // The change runs after the keys are ensured, so its Find(FPath) is never null.
  change(FHive);

  std::string text;
  SerializeHive(FHive, text);
  // The registry files are private to their user.
  RaiseOnWriteFailure(cx::SafeWriteFile(file, text, true), plat::Utf8ToUtf16(file));
}

// An existing value is matched with letter case ignored and keeps its stored name; otherwise the
// value is appended under the given name.
void TRegistry::WriteString(std::u16string_view name, std::u16string_view value) {
  Modify([&](TRegHive& h) {
    TRegKeyData* k = h.Find(FPath);
    for (auto& v : k->Values)
      if (SameText(v.Name, name)) {
        v.Type = TRegDataType::rdString;
        v.Text = std::u16string(value);
        return;
      }
    k->Values.push_back({std::u16string(name), TRegDataType::rdString, std::u16string(value), 0});
  });
}

// Text is cleared so that a value that used to be text keeps no stale data.
void TRegistry::WriteInteger(std::u16string_view name, int32_t value) {
  Modify([&](TRegHive& h) {
    TRegKeyData* k = h.Find(FPath);
    for (auto& v : k->Values)
      if (SameText(v.Name, name)) {
        v.Type = TRegDataType::rdInteger;
        v.Text.clear();
        v.Number = value;
        return;
      }
    k->Values.push_back({std::u16string(name), TRegDataType::rdInteger, {}, value});
  });
}

bool TRegistry::DeleteValue(std::u16string_view name) {
  // Checked against the loaded copy, so a missing value or a closed key returns false without
  // touching the file. A key opened read-only that holds the value throws from Modify instead.
  if (!ValueExists(name)) return false;
  bool removed = false;
  // Removes only the first match in the reread content; removed stays false if another writer
  // already deleted the value.
  Modify([&](TRegHive& h) {
    TRegKeyData* k = h.Find(FPath);
    for (size_t i = 0; i < k->Values.size(); ++i)
      if (SameText(k->Values[i].Name, name)) {
        k->Values.erase(k->Values.begin() + static_cast<long>(i));
        removed = true;
        return;
      }
  });
  return removed;
}

// Child names come from the stored key paths: with "A" open, "A\\B\\C" yields "B". Names are
// deduplicated with letter case ignored and keep the order of first appearance. At the root, every
// path gives its first component and the empty root key is skipped.
std::vector<std::u16string> TRegistry::GetKeyNames() const {
  std::vector<std::u16string> names;
  if (!FOpen) return names;
  for (const auto& k : FHive.Keys) {
    std::u16string_view rest;
    if (FPath.empty()) {
      rest = k.Path;
    } else if (k.Path.size() > FPath.size() && k.Path[FPath.size()] == u'\\' &&
               SameText(std::u16string_view(k.Path).substr(0, FPath.size()), FPath)) {
      rest = std::u16string_view(k.Path).substr(FPath.size() + 1);
    } else {
      continue;
    }
    std::u16string first(rest.substr(0, rest.find(u'\\')));
    if (first.empty()) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || SameText(n, first);
    if (!seen) names.push_back(first);
  }
  return names;
}

std::vector<std::u16string> TRegistry::GetValueNames() const {
  std::vector<std::u16string> names;
  if (!FOpen) return names;
  // Empty when the open key has no entry of its own, as for a key that exists only through its
  // children.
  if (const TRegKeyData* k = FHive.Find(FPath))
    for (const auto& v : k->Values) names.push_back(v.Name);
  return names;
}

}  // namespace pm
