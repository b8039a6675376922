// Providers (the built-in table and providers.conf) and key containers as
// folders under the stand-in's home.
#include "capi_prelude.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SafeFile.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace capi {

// Never returns: the code leaves as a TCapiError exception, which is why helpers such as
// SignAlgFor, UserHome and FindProvider can end in Fail without a return statement.
void Fail(uint32_t code) { throw TCapiError{code}; }

// Sets the last-error code without throwing, for callers that return a failure value themselves,
// such as the weak stubs.
void SetError(uint32_t code) { plat::SetLastError(code); }

// Follows the CryptoAPI size protocol. For a 20-byte result: with out null, *outLen becomes 20 and
// nothing is copied; with *outLen 16, *outLen becomes 20 and CAPI_ERROR_MORE_DATA is thrown; with
// *outLen 32, the 20 bytes are copied and *outLen becomes 20.
void ReturnBytes(const void* data, size_t size, BYTE* out, DWORD* outLen) {
  Require(outLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  // A length that does not fit in a DWORD cannot be reported to the caller at all.
  Require(size <= 0xFFFFFFFFu, NTE_FAIL);
  if (!out) {
    *outLen = DWORD(size);
    return;
  }
  if (*outLen < size) {
    *outLen = DWORD(size);
    Fail(CAPI_ERROR_MORE_DATA);
  }
  // The copy is skipped for an empty result, so data may then be null.
  if (size) std::memcpy(out, data, size);
  *outLen = DWORD(size);
}

// ---- Home ----

namespace {

// Creates one folder with mode 0700. An existing path is accepted only if lstat shows a real
// directory, so a symlink there fails with NTE_FAIL even when it points at a directory.
void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return;
  if (errno != EEXIST) Fail(NTE_FAIL);
  struct stat st{};
  Require(lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode), NTE_FAIL);
}

// Creates every missing folder of the path (the new ones 0700).
void MakeFolders(const std::string& path) {
  // The search starts at index 1 so that the leading slash of an absolute path yields no empty
  // prefix. For "/a/b/c" it makes "/a" and "/a/b", then MakeFolder makes and checks "/a/b/c".
  // Intermediate folders are only required to exist; only the last one is type-checked.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) Fail(NTE_FAIL);
  MakeFolder(path);
}

// HOME wins unless it is unset or empty; the password database is the fallback, and failing both
// throws NTE_FAIL.
std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  Fail(NTE_FAIL);
}

}  // namespace

// CX_CAPI_HOME overrides the per-user default.
std::string Home() {
  std::string home;
  if (const char* h = std::getenv("CX_CAPI_HOME"); h && *h)
    home = h;
  else
    home = UserHome() + "/.local/share/cx_capi";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// Called before any folder under the home is created.
void MakeHome() { MakeFolders(Home()); }

// ---- Providers ----

namespace {

// Name, provider type and key family of a provider available without providers.conf.
struct TBuiltInProvider {
  const char16_t* Name;
  DWORD Type;
  TFamily Family;
};
// These entries start every list Providers returns; providers.conf lines may replace or remove
// them.
constexpr TBuiltInProvider kBuiltInProviders[] = {
    {MS_DEF_PROV_W, PROV_RSA_FULL, TFamily::Rsa},
    {MS_ENHANCED_PROV_W, PROV_RSA_FULL, TFamily::Rsa},
    {MS_STRONG_PROV_W, PROV_RSA_FULL, TFamily::Rsa},
    {CP_DEF_PROV_W, PROV_GOST_2001_DH, TFamily::Gost2001},
    {CP_GR3410_2001_PROV_W, PROV_GOST_2001_DH, TFamily::Gost2001},
    {CP_GR3410_2012_PROV_W, PROV_GOST_2012_256, TFamily::Gost2012_256},
    {CP_GR3410_2012_STRONG_PROV_W, PROV_GOST_2012_512, TFamily::Gost2012_512},
};

// The default provider of each type that has one.
const char16_t* DefaultProviderName(DWORD type) {
  // FindProvider uses this when no name is given. Each default also appears in kBuiltInProviders,
  // though providers.conf can remove it.
  switch (type) {
    case PROV_RSA_FULL: return MS_DEF_PROV_W;
    case PROV_GOST_2001_DH: return CP_GR3410_2001_PROV_W;
    case PROV_GOST_2012_256: return CP_GR3410_2012_PROV_W;
    case PROV_GOST_2012_512: return CP_GR3410_2012_STRONG_PROV_W;
    default: return nullptr;
  }
}

// Case-insensitive only as far as FoldCase goes: ASCII and the basic Cyrillic range.
bool SameName(std::u16string_view a, std::u16string_view b) { return FoldCase(a) == FoldCase(b); }

// Strips only space, tab, CR and LF; a blank string gives "".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The reader, token type and serial of a token provider's line; false when
// one is missing or malformed (the reader name is part of container paths,
// so it holds no backslash).
bool TokenFields(const std::vector<std::string>& parts, TProvider& entry) {
  // parts[i] must begin with the exact, case-sensitive "key=": after trimming, "reader=R" matches
  // but "reader = R" does not. Callers pass only six-part lines, so indexes 3 to 5 exist.
  const auto value = [&](size_t i, const char* key) -> std::optional<std::string> {
    const std::string prefix = std::string(key) + "=";
    if (parts[i].compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return Trim(parts[i].substr(prefix.size()));
  };
  // The three fields are positional and must appear in the order reader, token, serial.
  const auto reader = value(3, "reader"), token = value(4, "token"), serial = value(5, "serial");
  if (!reader || !token || !serial || reader->empty() || serial->empty()) return false;
  if (reader->find('\\') != std::string::npos) return false;
  // The token kind is stored upper-cased, so "rutoken" and "RuToken" name the same token folder in
  // TContainerStore.
  std::string upper = *token;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (upper != "ETOKEN" && upper != "RUTOKEN") return false;
  // The serial must be non-empty and hexadecimal; its case is normalized later, in
  // TContainerStore.
  for (char c : *serial)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  entry.Reader = *reader;
  entry.Token = upper;
  entry.Serial = *serial;
  return true;
}

}  // namespace

// These names form the third field of providers.conf and appear in capitool's messages; a value
// outside the four enumerators also yields "rsa".
const char* FamilyName(TFamily family) {
  switch (family) {
    case TFamily::Rsa: return "rsa";
    case TFamily::Gost2001: return "gost2001";
    case TFamily::Gost2012_256: return "gost2012_256";
    case TFamily::Gost2012_512: return "gost2012_512";
  }
  return "rsa";
}

// The match is exact and case-sensitive: "RSA" is not a family.
std::optional<TFamily> FamilyByName(const std::string& name) {
  for (TFamily f : {TFamily::Rsa, TFamily::Gost2001, TFamily::Gost2012_256, TFamily::Gost2012_512})
    if (name == FamilyName(f)) return f;
  return std::nullopt;
}

// providers.conf: one entry a line, "name;type;family" adds or replaces the
// provider of that name, "name;0" removes it; "#" starts a comment line.
// "name;type;family;reader=R;token=ETOKEN|RUTOKEN;serial=HEX" is a token
// provider whose containers are on that token in reader R. Lines that do
// not parse are skipped.
std::vector<TProvider> Providers() {
  // providers.conf is read again on each call. A missing or unreadable file leaves just the
  // built-in list.
  std::vector<TProvider> list;
  for (const TBuiltInProvider& b : kBuiltInProviders) list.push_back({b.Name, b.Type, b.Family, {}, {}, {}});
  std::ifstream conf(Home() + "/providers.conf");
  for (std::string line; std::getline(conf, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    std::stringstream ss(line);
    // getline drops a trailing empty field, so "n;75;rsa;" still splits into three parts.
    for (std::string p; std::getline(ss, p, ';');) parts.push_back(Trim(p));
    if (parts.size() < 2 || parts[0].empty()) continue;
    const std::u16string name = plat::Utf8ToUtf16(parts[0]);
    char* end = nullptr;
    // The whole field must be decimal digits within DWORD range: "75" passes, while "75x" and ""
    // skip the line.
    const unsigned long type = std::strtoul(parts[1].c_str(), &end, 10);
    if (parts[1].empty() || *end || type > 0xFFFFFFFFu) continue;
    auto same = [&](const TProvider& p) { return SameName(p.Name, name); };
    // Removal takes only the exact two-field form, so "n;0;rsa" is skipped entirely. It drops
    // every entry of that folded name; a later line can add it back, so line order matters.
    if (type == 0) {
      if (parts.size() == 2) list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
      continue;
    }
    // Four- or five-field lines match neither form and are skipped.
    if (parts.size() != 3 && parts.size() != 6) continue;
    const std::optional<TFamily> family = FamilyByName(parts[2]);
    if (!family) continue;
    TProvider entry{name, DWORD(type), *family, {}, {}, {}};
    if (parts.size() == 6 && !TokenFields(parts, entry)) continue;
    // A redefinition overwrites the first entry of that name in place, keeping its position in the
    // list; a new name is appended.
    auto it = std::find_if(list.begin(), list.end(), same);
    if (it != list.end())
      *it = entry;
    else
      list.push_back(entry);
  }
  return list;
}

// A null or empty name selects the type's default provider. The first entry whose name matches
// must also have the requested type, else NTE_PROV_TYPE_NO_MATCH.
TProvider FindProvider(const char16_t* name, DWORD type) {
  const std::vector<TProvider> list = Providers();
  std::u16string wanted = name ? std::u16string(name) : std::u16string();
  if (wanted.empty()) {
    const char16_t* def = DefaultProviderName(type);
    Require(def != nullptr, NTE_PROV_TYPE_NOT_DEF);
    wanted = def;
  }
  for (const TProvider& p : list) {
    if (!SameName(p.Name, wanted)) continue;
    Require(p.Type == type, NTE_PROV_TYPE_NO_MATCH);
    return p;
  }
  // A named provider that is absent gives NTE_KEYSET_NOT_DEF; a default provider removed by
  // providers.conf gives NTE_PROV_TYPE_NOT_DEF.
  Fail(name && *name ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
}

// ---- Container names ----

std::u16string FoldCase(std::u16string_view text) {
  // Maps U+0041–005A and U+0410–042F up by 32, and U+0400–040F up by 80 (U+0401 becomes U+0451).
  // Every other code unit is unchanged.
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z')
      c = char16_t(c + 32);
    else if (c >= 0x0410 && c <= 0x042F)  // Cyrillic А..Я
      c = char16_t(c + 32);
    else if (c >= 0x0400 && c <= 0x040F)  // Ѐ..Џ
      c = char16_t(c + 80);
  }
  return out;
}

// The login name of the current user, or "default" when it cannot be found.
std::u16string DefaultContainerName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
    return plat::Utf8ToUtf16(pw->pw_name);
  return u"default";
}

namespace {

// A container's folder is named by the SHA-256 of its case-folded name, so
// no name reaches the file system as a path.
std::string FolderName(std::u16string_view name) {
  // Asked for the same container on every use of its key: the thread's
  // last answer is kept (the name alone gives it). Plain arrays, with no
  // destructor: a host's exit handler that releases its containers runs
  // after the thread's objects are destroyed and still finds them sound.
  constexpr size_t kKeptName = 256, kFolderChars = 64;
  // The cache holds one entry per thread, keyed by the exact name: "Key" and "key" are each hashed
  // once, although both give the same folder.
  thread_local char16_t lastName[kKeptName];
  thread_local size_t lastNameSize = 0;
  thread_local char lastFolder[kFolderChars];
  thread_local bool kept = false;
  if (kept && name == std::u16string_view(lastName, lastNameSize)) return std::string(lastFolder, kFolderChars);
  // Folding before hashing gives every case variant of a name the same folder.
  const std::string folded = plat::Utf16ToUtf8(FoldCase(name));
  unsigned char md[32];
  unsigned int len = 0;
  // 32 digest bytes become 64 lowercase hex characters; List relies on this length to recognise
  // container folders.
  Require(EVP_Digest(folded.data(), folded.size(), md, &len, EVP_sha256(), nullptr) == 1, NTE_FAIL);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  // An oversized name clears kept rather than leaving the previous entry in place, because
  // lastName no longer matches what was just computed.
  kept = name.size() <= kKeptName && out.size() == kFolderChars;
  if (kept) {
    std::copy(name.begin(), name.end(), lastName);
    lastNameSize = name.size();
    std::copy(out.begin(), out.end(), lastFolder);
  }
  return out;
}

// Returns the whole file as binary bytes; nullopt only when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any write failure becomes NTE_FAIL; secret is passed through to SafeWriteFile unchanged.
void WriteOrFail(const std::string& path, const std::string& data, bool secret) {
  Require(cx::SafeWriteFile(path, data, secret).Ok(), NTE_FAIL);
}

// A container exists exactly while this regular file is in its folder. It holds the name as given
// at creation.
constexpr const char* kNameFile = "name";

// A process-wide count of changes to containers. Delete, WriteFile and RemoveFile bump it before
// they touch files.
std::atomic<uint64_t> gGeneration{0};

// Counts a change; also when the change then fails half-way.
void Changed() { gGeneration.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

// This acquire load pairs with the acq_rel increment in Changed.
uint64_t TContainerStore::Generation() { return gGeneration.load(std::memory_order_acquire); }

// Only regular files get a stamp, and stat follows symlinks. Device, inode, size and nanosecond
// mtime and ctime together tell apart two writes of the same size within one second.
std::optional<TContainerStore::TStamp> TContainerStore::FileStamp(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  TStamp s;
  s.Dev = uint64_t(st.st_dev);
  s.Ino = uint64_t(st.st_ino);
  s.Size = uint64_t(st.st_size);
  s.MtimeSec = int64_t(st.st_mtim.tv_sec);
  s.MtimeNsec = int64_t(st.st_mtim.tv_nsec);
  s.CtimeSec = int64_t(st.st_ctim.tv_sec);
  s.CtimeNsec = int64_t(st.st_ctim.tv_nsec);
  return s;
}

// Provider type 75 gives "<home>/type75". The home is resolved once here, so a later change of
// CX_CAPI_HOME does not move an existing store.
TContainerStore::TContainerStore(DWORD providerType) {
  FTypeDir = Home() + "/type" + std::to_string(providerType);
}

// Gives "<home>/token_RUTOKEN_AB12" for serial "ab12". The provider type is not part of this path,
// so providers of different types on the same token share one folder.
TContainerStore::TContainerStore(const TProvider& provider) : TContainerStore(provider.Type) {
  // A token's serial compares without regard to case.
  if (provider.Token.empty()) return;
  std::string serial = provider.Serial;
  for (char& c : serial) c = char(std::toupper(static_cast<unsigned char>(c)));
  FTypeDir = Home() + "/token_" + provider.Token + "_" + serial;
}

std::string TContainerStore::Folder(std::u16string_view name) const {
  return FTypeDir + "/" + FolderName(name);
}

// lstat means a name file that is a symlink does not count. A folder whose name file is gone, such
// as one from a half-finished Delete, is not a container.
bool TContainerStore::Exists(std::u16string_view name) const {
  struct stat st{};
  return lstat((Folder(name) + "/" + kNameFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The type folder must exist before the lock file can be made inside it. The name file is written
// last, so the folder counts as a container only once that write succeeds.
void TContainerStore::Create(std::u16string_view name) {
  Require(!name.empty(), NTE_BAD_KEYSET_PARAM);
  MakeHome();
  MakeFolder(FTypeDir);
  cx::TFileUpdateLock lock(FTypeDir + "/containers", 0600);
  Require(lock.Error() == 0, NTE_FAIL);
  // The check is made under the lock; case variants of an existing name fail here too, since they
  // map to the same folder.
  Require(!Exists(name), NTE_EXISTS);
  const std::string folder = Folder(name);
  MakeFolder(folder);
  WriteOrFail(folder + "/" + kNameFile, plat::Utf16ToUtf8(name), true);
}

void TContainerStore::Delete(std::u16string_view name) {
  // The first check fails early without taking the lock; the second, made under the lock, catches
  // a removal that happened between the two checks.
  Require(Exists(name), NTE_BAD_KEYSET);
  cx::TFileUpdateLock lock(FTypeDir + "/containers", 0600);
  Require(lock.Error() == 0, NTE_FAIL);
  Require(Exists(name), NTE_BAD_KEYSET);
  const std::string folder = Folder(name);
  Changed();
  // The name goes first: a container whose removal stops half-way is gone.
  Require(unlink((folder + "/" + kNameFile).c_str()) == 0, NTE_FAIL);
  // Only plain entries are removed, and neither unlink nor rmdir is checked: once the name file is
  // gone, the container no longer exists whatever remains.
  if (DIR* d = opendir(folder.c_str())) {
    std::vector<std::string> files;
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        files.push_back(e->d_name);
    closedir(d);
    for (const std::string& f : files) unlink((folder + "/" + f).c_str());
  }
  rmdir(folder.c_str());
}

// Reads without the lock. A missing type folder gives an empty list, and folders whose name file
// is absent or empty are skipped.
std::vector<std::u16string> TContainerStore::List() const {
  std::vector<std::u16string> names;
  DIR* d = opendir(FTypeDir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::strlen(e->d_name) != 64) continue;
    if (auto n = ReadWholeFile(FTypeDir + "/" + e->d_name + "/" + kNameFile); n && !n->empty())
      names.push_back(plat::Utf8ToUtf16(*n));
  }
  closedir(d);
  // Names are sorted by their folded form, so "alpha" comes before "Beta".
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return FoldCase(a) < FoldCase(b); });
  return names;
}

// Any case variant finds the name as written at Create: asked for "mykey", it returns "MyKey" if
// that is how it was created.
std::u16string TContainerStore::StoredName(std::u16string_view name) const {
  auto n = ReadWholeFile(Folder(name) + "/" + kNameFile);
  Require(n.has_value(), NTE_BAD_KEYSET);
  return plat::Utf8ToUtf16(*n);
}

// Reads without the lock or an existence check; a missing file gives nullopt.
std::optional<std::string> TContainerStore::ReadFile(std::u16string_view name,
                                                     const std::string& file) const {
  return ReadWholeFile(Folder(name) + "/" + file);
}

// Checks the container twice, as Delete does, and counts the change before writing.
void TContainerStore::WriteFile(std::u16string_view name, const std::string& file,
                                const std::string& data, bool secret) {
  Require(Exists(name), NTE_BAD_KEYSET);
  cx::TFileUpdateLock lock(FTypeDir + "/containers", 0600);
  Require(lock.Error() == 0, NTE_FAIL);
  Require(Exists(name), NTE_BAD_KEYSET);
  Changed();
  WriteOrFail(Folder(name) + "/" + file, data, secret);
}

// A missing container is a silent no-op, and so is a missing file, since the unlink result is
// ignored.
void TContainerStore::RemoveFile(std::u16string_view name, const std::string& file) {
  if (!Exists(name)) return;
  cx::TFileUpdateLock lock(FTypeDir + "/containers", 0600);
  Require(lock.Error() == 0, NTE_FAIL);
  Changed();
  unlink((Folder(name) + "/" + file).c_str());
}

}  // namespace capi
