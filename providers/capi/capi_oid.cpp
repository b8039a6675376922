// OID information: a built-in table of hash, encryption and signature
// algorithms and enhanced key usages, and the registrations kept in
// $CX_CAPI_HOME/oidinfo.conf.
#include "capi_prelude.h"

#include <cstring>
#include <fstream>
#include <list>
#include <sstream>

#include "SafeFile.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Key-usage rows carry ALG_ID 0, which the algid search skips, so they are found only by OID or
// name.
struct TBuiltInOid {
  const char* Oid;
  const char16_t* Name;
  DWORD Group;
  ALG_ID Alg;
};

constexpr TBuiltInOid kBuiltInOids[] = {
    // Hash algorithms.
    {"1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5},
    {"1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256},
    {"1.2.643.2.2.9", u"ГОСТ Р 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411},
    {"1.2.643.7.1.1.2.2", u"ГОСТ Р 34.11-2012 256 бит", CRYPT_HASH_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.2.3", u"ГОСТ Р 34.11-2012 512 бит", CRYPT_HASH_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512},
    // Encryption algorithms.
    {"1.2.643.2.2.21", u"ГОСТ 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147},
    {"1.2.840.113549.3.2", u"rc2", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC2},
    {"1.2.840.113549.3.4", u"rc4", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC4},
    {"1.3.14.3.2.7", u"des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_DES},
    {"1.2.840.113549.3.7", u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES},
    {"2.16.840.1.101.3.4.1.2", u"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_128},
    {"2.16.840.1.101.3.4.1.42", u"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256},
    // Signature algorithms (the hash's identifier).
    {"1.2.840.113549.1.1.4", u"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5},
    {"1.2.840.113549.1.1.5", u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1},
    {"1.2.840.113549.1.1.11", u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256},
    {"1.2.643.2.2.3", u"ГОСТ Р 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411},
    {"1.2.643.7.1.1.3.2", u"ГОСТ Р 34.11-2012/34.10-2012 256 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.3.3", u"ГОСТ Р 34.11-2012/34.10-2012 512 бит", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512},
    // Enhanced key usages.
    {"1.3.6.1.5.5.7.3.1", u"Проверка подлинности сервера", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.3.6.1.5.5.7.3.2", u"Проверка подлинности клиента", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.3.6.1.5.5.7.3.3", u"Подписывание кода", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.3.6.1.5.5.7.3.4", u"Защищенная электронная почта", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.3.6.1.5.5.7.3.8", u"Установка штампа времени", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.2.643.2.2.34.2", u"Временный доступ к Центру Регистрации", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
    {"1.2.643.2.2.34.6", u"Пользователь Центра Регистрации, HTTP, TLS клиент",
     CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0},
};

// One entry as the callers see it; its texts live as long as the entry.
struct TEntry {
  std::string Oid;
  std::u16string Name;
  CRYPT_OID_INFO Info{};
  TEntry(std::string oid, std::u16string name, DWORD group, ALG_ID alg)
      : Oid(std::move(oid)), Name(std::move(name)) {
    Info.cbSize = sizeof(CRYPT_OID_INFO);
    // pszOID and pwszName point into this entry's own strings. Entries are therefore kept in
    // std::list, whose elements keep their addresses as the list grows.
    Info.pszOID = Oid.c_str();
    Info.pwszName = Name.c_str();
    Info.dwGroupId = group;
    Info.u.Algid = alg;
  }
};

// Every entry ever handed out stays until the library unloads, so the
// pointers CryptFindOIDInfo answers stay good; a registration read again
// from the file reuses its entry.
std::mutex gOidMutex;
// gBuiltIn is filled on the first Snapshot. gRegistered only ever grows. Both are read and changed
// only under gOidMutex.
std::list<TEntry> gBuiltIn;
std::list<TEntry> gRegistered;

std::string ConfPath() { return Home() + "/oidinfo.conf"; }

// Accepts only digits and single dots, with no dot at either end. For example, "1.2..3" and ".1"
// are refused. Since the last character is never a dot here, oid[i + 1] stays inside the string.
bool ValidOid(const std::string& oid) {
  if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (oid[i] == '.') {
      if (oid[i + 1] == '.') return false;
    } else if (oid[i] < '0' || oid[i] > '9') {
      return false;
    }
  }
  return true;
}

struct TLine {
  DWORD Group;
  std::string Oid;
  std::string Name;  // UTF-8
};

// "group;oid;name" a line.
std::vector<TLine> ReadConf() {
  // A missing file gives no lines. A line needs two semicolons, and the name is everything after
  // the second, so it may hold more. For example, "1;1.2.3;My name" gives group 1, OID "1.2.3" and
  // name "My name". A group is 1 to 9 digits, so std::stoul cannot throw and the value fits a
  // DWORD.
  std::vector<TLine> lines;
  std::ifstream in(ConfPath());
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(';');
    const size_t b = a == std::string::npos ? a : line.find(';', a + 1);
    if (b == std::string::npos) continue;
    const std::string group = line.substr(0, a);
    if (group.empty() || group.find_first_not_of("0123456789") != std::string::npos || group.size() > 9)
      continue;
    TLine l{DWORD(std::stoul(group)), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    if (ValidOid(l.Oid)) lines.push_back(std::move(l));
  }
  return lines;
}

// The built-in entries, then the registrations of the file (lock held).
std::vector<const TEntry*> Snapshot() {
  if (gBuiltIn.empty())
    for (const TBuiltInOid& b : kBuiltInOids) gBuiltIn.emplace_back(b.Oid, b.Name, b.Group, b.Alg);
  std::vector<const TEntry*> all;
  for (const TEntry& e : gBuiltIn) all.push_back(&e);
  // The file is read again on every call, so changes made by another process show up. A line
  // reuses the registered entry with the same group, OID and name. A changed name gets a new
  // entry, and the old one stays alive for any pointer already handed out.
  for (const TLine& l : ReadConf()) {
    const std::u16string name = plat::Utf8ToUtf16(l.Name);
    const TEntry* found = nullptr;
    for (const TEntry& e : gRegistered)
      if (e.Info.dwGroupId == l.Group && e.Oid == l.Oid && e.Name == name) found = &e;
    if (!found) found = &gRegistered.emplace_back(l.Oid, name, l.Group, 0);
    all.push_back(found);
  }
  return all;
}

// A wanted group of 0 matches every group.
bool GroupMatches(DWORD want, DWORD group) { return want == 0 || want == group; }

}  // namespace

// Returns a pointer into an entry that is never freed. OIDs must match exactly, names match after
// FoldCase, and an ALG_ID must be nonzero to match. An unknown keyType fails only once some entry
// passes the group filter; otherwise the result is CRYPT_E_NOT_FOUND.
PCCRYPT_OID_INFO FindOidInfo(DWORD keyType, const void* key, DWORD group) {
  Require(key != nullptr, CRYPT_E_NOT_FOUND);
  std::lock_guard<std::mutex> lock(gOidMutex);
  const std::vector<const TEntry*> all = Snapshot();
  // A registration wins over the built-in entry of the same OID: search
  // from the end.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const TEntry& e = **it;
    if (!GroupMatches(group, e.Info.dwGroupId)) continue;
    switch (keyType) {
      case CRYPT_OID_INFO_OID_KEY:
        if (e.Oid == static_cast<const char*>(key)) return &e.Info;
        break;
      case CRYPT_OID_INFO_NAME_KEY:
        if (FoldCase(e.Name) == FoldCase(static_cast<const char16_t*>(key))) return &e.Info;
        break;
      case CRYPT_OID_INFO_ALGID_KEY:
        if (e.Info.u.Algid != 0 && e.Info.u.Algid == *static_cast<const ALG_ID*>(key)) return &e.Info;
        break;
      default: Fail(CAPI_ERROR_INVALID_PARAMETER);
    }
  }
  Fail(CRYPT_E_NOT_FOUND);
}

// The snapshot is taken under the lock, but the callback runs outside it, so the callback may call
// FindOidInfo without blocking on the non-recursive std::mutex. Built-ins come first, then the
// lines in file order. A callback returning FALSE stops the walk.
void EnumOidInfo(DWORD group, void* arg, PFN_CRYPT_ENUM_OID_INFO callback) {
  Require(callback != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::vector<const TEntry*> all;
  {
    std::lock_guard<std::mutex> lock(gOidMutex);
    all = Snapshot();
  }
  for (const TEntry* e : all)
    if (GroupMatches(group, e->Info.dwGroupId) && !callback(&e->Info, arg)) return;
}

// Rewrites the whole file. Every line with the same group and OID is dropped and the new line goes
// last, so the latest registration wins. Only group, OID and UTF-8 name are saved, so the supplied
// ALG_ID is lost and a registered entry always reads back with Algid 0.
void RegisterOidInfo(const CRYPT_OID_INFO& info) {
  Require(info.cbSize == sizeof(CRYPT_OID_INFO), CAPI_ERROR_INVALID_PARAMETER);
  Require(info.pszOID != nullptr && info.pwszName != nullptr && info.pwszName[0] != 0,
          CAPI_ERROR_INVALID_PARAMETER);
  const std::string oid = info.pszOID;
  Require(ValidOid(oid), CRYPT_E_OID_FORMAT);
  const std::string name = plat::Utf16ToUtf8(info.pwszName);
  // One line each: a name with a line break would make two.
  Require(name.find_first_of("\r\n") == std::string::npos, CAPI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(gOidMutex);
  MakeHome();
  // Both the process mutex and the file update lock are held across the read, the rebuild and the
  // write, so two registrations cannot drop each other's lines.
  cx::TFileUpdateLock fileLock(ConfPath(), 0600);
  Require(fileLock.Error() == 0, NTE_FAIL);
  std::ostringstream out;
  for (const TLine& l : ReadConf())
    if (!(l.Group == info.dwGroupId && l.Oid == oid)) out << l.Group << ';' << l.Oid << ';' << l.Name << '\n';
  out << info.dwGroupId << ';' << oid << ';' << name << '\n';
  Require(cx::SafeWriteFile(ConfPath(), out.str()).Ok(), NTE_FAIL);
}

}  // namespace capi
