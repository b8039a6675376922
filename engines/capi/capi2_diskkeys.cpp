// Keys on disk: a key pair kept as two key blobs in a folder (often on a
// removable drive), imported into a context of memory only to be used,
// written from a container's key and erased when the key is deleted; the
// password prompts for key files and PFX files through the host's
// callbacks or the on-screen keyboard.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "RWSyncs.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "KxVKLib.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

#ifndef SYMMETRICWRAPKEYBLOB
#define SYMMETRICWRAPKEYBLOB 0xB
#endif

namespace capi {

namespace {

constexpr char16_t kCaption[] = u"Пароль";
constexpr char16_t kHint[] = u"Вы можете использовать системную клавиатуру, но это не рекомендуется...";
// The host's password buffer: 65 characters, 64 offered.
constexpr int32_t kPasswordRoom = 64;


// Destroys a key handle when set, logging a failure with the text.
void DestroyKey(const TAdvapi32Entries& aApi, HCRYPTKEY& aKey, const char16_t* aText) {
  if (!aKey) return;
  if (!aApi.FCryptDestroyKey(aKey)) TCryptoAPI20_DLL::LogLastError(aText);
  aKey = 0;
}

// The drive of the list a folder lies below (the longest match) and the
// folder's path below it; false when it lies below none.
bool SplitRemovablePath(const std::vector<std::u16string>& aDrives, const std::u16string& aDir, size_t& aDrive,
                        std::u16string& aRest) {
  const std::u16string dir = plat::NormalizePath(aDir);
  size_t best = std::u16string::npos;
  for (size_t i = 0; i < aDrives.size(); ++i) {
    const std::u16string& d = aDrives[i];
    const bool below = dir.size() > d.size() && dir.compare(0, d.size(), d) == 0 &&
                       (dir[d.size()] == u'/' || d.back() == u'/');
    if ((below || dir == d) && (best == std::u16string::npos || d.size() > aDrives[best].size())) best = i;
  }
  if (best == std::u16string::npos) return false;
  aDrive = best;
  aRest = dir.substr(aDrives[best].size());
  return true;
}

// ---- Work folders of password changes ----

// A work folder (never a file of that name) removed with what it holds.
void RemoveFolder(const std::string& aPath) {
  struct stat st {};
  if (::lstat(aPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  std::filesystem::remove_all(aPath, ec);
}

// A key file copied as a secret file (written beside the target and renamed
// over it), its bytes wiped after.
bool CopySecretFile(const std::string& aFrom, const std::string& aTo) {
  TWipedBytes bytes;
  if (!ReadFileToBytes(plat::Utf8ToUtf16(aFrom), bytes.Value)) return false;
  const std::string_view data(reinterpret_cast<const char*>(bytes.Value.data()), bytes.Value.size());
  return cx::SafeWriteFile(aTo, data, true).Ok();
}

bool RemoveIfThere(const std::string& aPath) { return ::unlink(aPath.c_str()) == 0 || errno == ENOENT; }

// What the erasure of one key file left.
enum class TFileErasure {
  kAbsent,          // no key file by that name (nor a link to one)
  kErased,          // overwritten with zeros, flushed and removed
  kRemovedUnwiped,  // removed, its bytes not overwritten (a read-only file)
  kWipedLeft,       // overwritten with zeros, its name left (a read-only folder)
  kWhole            // neither overwritten nor removed
};

// A key file erased: its bytes overwritten with zeros and flushed, then its
// name removed (a link to the file: the file it leads to overwritten, the
// link removed). A name that is no regular file, nor a link to one, is no
// key file and stays.
TFileErasure EraseFile(const std::string& aPath) {
  struct stat named {};
  // A name that cannot be looked at (a folder that cannot be searched) may
  // hide a whole key file.
  if (::lstat(aPath.c_str(), &named) != 0)
    return errno == ENOENT || errno == ENOTDIR ? TFileErasure::kAbsent : TFileErasure::kWhole;
  struct stat target {};
  if (::stat(aPath.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return TFileErasure::kAbsent;
  bool overwritten = false;
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      static const char kZeros[4096] = {};
      overwritten = true;
      for (off_t at = 0; overwritten && at < opened.st_size;) {
        const size_t n = size_t(std::min<off_t>(opened.st_size - at, off_t(sizeof kZeros)));
        const ssize_t written = ::pwrite(fd, kZeros, n, at);
        if (written > 0)
          at += written;
        else if (written < 0 && errno == EINTR)
          continue;
        else
          overwritten = false;
      }
      overwritten = overwritten && ::fsync(fd) == 0;
    }
    ::close(fd);
  }
  // The name goes even when the bytes could not be overwritten: a load
  // then no longer finds the key; the answer still says it was not wiped.
  const bool removed = RemoveIfThere(aPath);
  if (overwritten) return removed ? TFileErasure::kErased : TFileErasure::kWipedLeft;
  return removed ? TFileErasure::kRemovedUnwiped : TFileErasure::kWhole;
}

// What the erasure of a key's pair of files in one folder left of the key.
TDiskKeyErasure PairErasure(TFileErasure aKey, TFileErasure aMk) {
  const auto named = [](TFileErasure e) { return e == TFileErasure::kWhole || e == TFileErasure::kWipedLeft; };
  // A load still finds the key: the ".key" file whole, and its ".mk" whole
  // or never there (an unprotected key).
  if (aKey == TFileErasure::kWhole && (aMk == TFileErasure::kWhole || aMk == TFileErasure::kAbsent))
    return TDiskKeyErasure::kWhole;
  // The key no longer loads (a file of the pair zeroed or gone), but names
  // are left.
  if (named(aKey) || named(aMk)) return TDiskKeyErasure::kFilesLeft;
  if (aKey == TFileErasure::kRemovedUnwiped || aMk == TFileErasure::kRemovedUnwiped)
    return TDiskKeyErasure::kNotWiped;
  return TDiskKeyErasure::kErased;
}

// The same key folder on the other removable drives, in their list order,
// when the folder lies below one of them: the folders a load looks in
// after the folder itself.
std::vector<std::u16string> OtherDriveFolders(const std::u16string& aKeyDir) {
  std::vector<std::u16string> folders;
  const std::vector<std::u16string> drives = plat::RemovableDrives();
  size_t own = 0;
  std::u16string rest;
  if (!SplitRemovablePath(drives, aKeyDir, own, rest)) return folders;
  const std::u16string upperDir = cx::UpperText(plat::NormalizePath(aKeyDir));
  for (size_t i = 0; i < drives.size(); ++i) {
    if (i == own) continue;
    const std::u16string candidate = drives[i] + rest;
    if (cx::UpperText(candidate) == upperDir) continue;
    folders.push_back(candidate);
  }
  return folders;
}

// The own work folder of a password change: this and six random characters.
constexpr std::string_view kWorkPrefix = "new.";

// The names of the own work folders of password changes in the key folder
// aDir (kWorkPrefix and the six characters mkdtemp adds).
std::vector<std::string> WorkFolderNames(const std::string& aDir) {
  std::vector<std::string> work;
  if (DIR* dir = ::opendir(aDir.c_str())) {
    for (const dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
      const std::string_view name(entry->d_name);
      if (name.size() == kWorkPrefix.size() + 6 && name.substr(0, kWorkPrefix.size()) == kWorkPrefix)
        work.emplace_back(name);
    }
    ::closedir(dir);
  }
  return work;
}

// Temporary containers that an earlier loader left in the provider are
// looked for once a process per provider and key folder.
TEngineMutex gSweptLock;
std::set<std::u16string> gSwept;

}  // namespace

TKeyFolderChange::TKeyFolderChange(const std::u16string& aDir, const std::u16string& aName)
    : FName(plat::Utf16ToUtf8(aName)) {
  // The folder as the key files are opened: the path of a file in it
  // without the file's name.
  const std::string probe = plat::ToNativePath(KeyFilePath(aDir, u"k"));
  FDir = probe.substr(0, probe.size() - 1);
  while (FDir.size() > 1 && FDir.back() == '/') FDir.pop_back();
  if (FDir.empty()) FDir = ".";
}

TKeyFolderChange::~TKeyFolderChange() {
  if (!FWork.empty()) RemoveFolder(FWork);
  if (FWorkFd >= 0) ::close(FWorkFd);
}

std::u16string TKeyFolderChange::MakeWorkFolder() {
  std::string name = FDir + "/" + std::string(kWorkPrefix) + "XXXXXX";
  if (!::mkdtemp(name.data())) return {};
  FWork = name;
  // Held while the change lives: a work folder nobody holds is a killed
  // change's.
  FWorkFd = ::open(FWork.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FWorkFd >= 0) ::flock(FWorkFd, LOCK_EX | LOCK_NB);
  return plat::Utf8ToUtf16(FWork + "/");
}

void TKeyFolderChange::ReadPair(TSecretString& aPair) const {
  aPair.Value.clear();
  for (const char* ext : {".key", ".mk"}) {
    const std::string file = FDir + "/" + FName + ext;
    TWipedBytes bytes;
    if (!cx::IsRegularFileNotLink(file) || !ReadFileToBytes(plat::Utf8ToUtf16(file), bytes.Value)) {
      aPair.Value += "-";
      continue;
    }
    aPair.Value += "+" + std::to_string(bytes.Value.size()) + ":";
    aPair.Value.append(reinterpret_cast<const char*>(bytes.Value.data()), bytes.Value.size());
  }
}

TKeyFolderChange::TLock::TLock(const TKeyFolderChange& aChange) {
  FFd = ::open(aChange.FDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) return;  // no folder: nothing to guard
  while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

TKeyFolderChange::TLock::~TLock() {
  if (FFd >= 0) ::close(FFd);
}

bool TKeyFolderChange::Finish() const {
  const std::string fresh = FDir + "/new/" + FName;
  if (!cx::IsRegularFileNotLink(fresh + ".key")) return false;
  // The new pair in place; without a new ".mk" the key is unprotected and
  // the old ".mk" goes.
  if (cx::IsRegularFileNotLink(fresh + ".mk")) {
    if (!CopySecretFile(fresh + ".mk", FDir + "/" + FName + ".mk")) return false;
  }
  if (!CopySecretFile(fresh + ".key", FDir + "/" + FName + ".key")) return false;
  if (!cx::IsRegularFileNotLink(fresh + ".mk") && !RemoveIfThere(FDir + "/" + FName + ".mk")) return false;
  return true;
}

bool TKeyFolderChange::Undo() const {
  const std::string backup = FDir + "/bak/" + FName;
  // "bak" is whole once its ".key" copy is there (written last).
  if (!cx::IsRegularFileNotLink(backup + ".key")) return false;
  if (cx::IsRegularFileNotLink(backup + ".mk")) {
    if (!CopySecretFile(backup + ".mk", FDir + "/" + FName + ".mk")) return false;
  } else if (!RemoveIfThere(FDir + "/" + FName + ".mk")) {
    return false;
  }
  return CopySecretFile(backup + ".key", FDir + "/" + FName + ".key");
}

void TKeyFolderChange::End() const {
  // The commit goes first: work folders without it are left-overs.
  ::unlink((FDir + "/new/" + FName + ".done").c_str());
  RemoveWorkFolders();
}

void TKeyFolderChange::RemoveWorkFolders() const {
  RemoveFolder(FDir + "/new");
  RemoveFolder(FDir + "/bak");
}

void TKeyFolderChange::Recover(long aStaleSeconds) const {
  if (cx::IsRegularFileNotLink(FDir + "/new/" + FName + ".done")) {
    SendDebugMessage(u"Key files - finishing an interrupted password change in " + plat::Utf8ToUtf16(FDir));
    if (Finish() || Undo()) End();
    return;
  }
  const time_t now = ::time(nullptr);
  const auto RemoveIfStale = [&](const std::string& aFolder) {
    struct stat st {};
    if (::lstat(aFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && now - st.st_mtime > aStaleSeconds)
      RemoveFolder(aFolder);
  };
  RemoveIfStale(FDir + "/new");
  RemoveIfStale(FDir + "/bak");
  // The own work folders of changes that were killed before their commit:
  // those nobody holds any longer, and stale ones where the file system
  // has no locks.
  for (const std::string& name : WorkFolderNames(FDir)) {
    const std::string folder = FDir + "/" + name;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      RemoveFolder(folder);
    else if (errno != EWOULDBLOCK)
      RemoveIfStale(folder);
    ::close(fd);
  }
  cx::RemoveStaleTemporaries(FDir, aStaleSeconds);
}

bool TKeyFolderChange::Commit(const TSecretString& aStart) const {
  const std::string current = FDir + "/" + FName, backup = FDir + "/bak/" + FName;
  if (FWork.empty() || !cx::IsRegularFileNotLink(FWork + "/" + FName + ".key")) return false;
  // Another change committed since this one read the files: the files stay
  // as that change left them.
  {
    TSecretString now;
    ReadPair(now);
    if (now.Value != aStart.Value) {
      SendDebugMessage(u"Key files - changed by another process meanwhile, this password change is not made: " +
                       plat::Utf8ToUtf16(FDir));
      return false;
    }
  }
  // The current pair copied, its ".key" last; the new pair moved to "new".
  RemoveWorkFolders();
  const bool saved = ForceDirs(plat::Utf8ToUtf16(FDir + "/bak"), 0700) &&
                     (!cx::IsRegularFileNotLink(current + ".mk") || CopySecretFile(current + ".mk", backup + ".mk")) &&
                     cx::IsRegularFileNotLink(current + ".key") && CopySecretFile(current + ".key", backup + ".key") &&
                     ::rename(FWork.c_str(), (FDir + "/new").c_str()) == 0;
  // One file switches: from here on the change is finished, if need be by
  // the next use of the folder.
  if (!saved || !cx::SafeWriteFile(FDir + "/new/" + FName + ".done", std::string_view()).Ok()) {
    RemoveWorkFolders();
    return false;
  }
  if (Finish()) {
    End();
    return true;
  }
  if (Undo()) End();
  return false;
}

TDiskKeyErasure TKeyFolderChange::Erase() const {
  TDiskKeyErasure erased = TDiskKeyErasure::kErased;
  const auto EraseIn = [&](const std::string& aFolder) {
    const TFileErasure key = EraseFile(aFolder + "/" + FName + ".key");
    const TFileErasure mk = EraseFile(aFolder + "/" + FName + ".mk");
    erased = std::max(erased, PairErasure(key, mk));
  };
  EraseIn(FDir);
  // The copies a change keeps: those of a change that was cut short ("new",
  // "bak"), and the new pair of one under way in its own work folder (its
  // commit then finds no pair to put in place).
  EraseIn(FDir + "/new");
  EraseIn(FDir + "/bak");
  for (const std::string& name : WorkFolderNames(FDir)) {
    struct stat st {};
    if (::lstat((FDir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) EraseIn(FDir + "/" + name);
  }
  // A committed change of this key has nothing left to finish; the work
  // folders go when nothing else is in them.
  ::unlink((FDir + "/new/" + FName + ".done").c_str());
  ::rmdir((FDir + "/new").c_str());
  ::rmdir((FDir + "/bak").c_str());
  // The removals made durable with the folder.
  const int fd = ::open(FDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return erased;
}

std::u16string KeyFilePath(const std::u16string& aDir, const std::u16string& aFile) {
  if (aDir.empty()) return aFile;
  if (aDir.back() == u'\\' || aDir.back() == u'/') return aDir + aFile;
  if (aDir.size() == 1) return aDir + u":\\" + aFile;
  return aDir + u"/" + aFile;
}

int32_t TCryptoAPI20_DLL::GetPkeyThmbPrint(const void* aKeyBits, uint32_t aLength, std::u16string& aKeyName) {
  char text[64] = {};
  int32_t size = int32_t(sizeof text) - 1;
  if (const int32_t r = HashData(aKeyBits, aLength, "1.3.14.3.2.26", 2, text, size)) return r;
  aKeyName = plat::AnsiToUtf16(std::string_view(text, size_t(size)));
  return 0;
}

int32_t TCryptoAPI20_DLL::CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const std::u16string& aKeyDir,
                                                     bool Exportable, uint32_t& aKeySpec, HCRYPTPROV& aProv,
                                                     std::u16string& aContainerName, cx::TKeyFileOrigin* aFiles) {
  const std::u16string keyDir = aKeyDir;
  std::u16string keyName;
  const CRYPT_BIT_BLOB& bits = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (const int32_t r = GetPkeyThmbPrint(bits.pbData, bits.cbData, keyName)) return r;
  SendDebugMessage(u"CheckAndAcquireContextDisk - try FCryptAcquireContext " + keyDir + u"(" + FProviderName +
                   u"): " + keyName);

  // One folder: an interrupted password change finished first; 91 without
  // its ".key" file, else the key imported into a temporary context named
  // after the folder and checked.
  const auto CheckOneKey = [&](const std::u16string& aDir) -> int32_t {
    const std::u16string keyFile = KeyFilePath(aDir, keyName + u".key");
    const std::u16string mkFile = KeyFilePath(aDir, keyName + u".mk");
    TWipedBytes keyBlob, mkBlob;
    bool read = true;
    // The ".key" file as it is before it is read: a cache of the key looks
    // at it before each use. Every change that takes the key away or puts
    // another in its place goes through it (a deletion erases it first; a
    // new key, or the same key under a new password, is a new ".key" file
    // with a new export key), so one look per use is enough.
    cx::TKeyFileOrigin files;
    {
      // Both files are read as one pair, never half-way through a change.
      const TKeyFolderChange change(aDir, keyName);
      const TKeyFolderChange::TLock lock(change);
      change.Recover(TKeyFolderChange::kStaleSeconds);
      if (!plat::FileExists(keyFile)) return CX_CAPI_SECRET_KEY_NOT_FOUND;
      const bool protectedKey = plat::FileExists(mkFile);
      files.Add(plat::ToNativePath(keyFile));
      read = ReadFileToBytes(keyFile, keyBlob.Value) && (!protectedKey || ReadFileToBytes(mkFile, mkBlob.Value));
    }
    SendDebugMessage(u"CheckAndAcquireContextDisk - CheckOneKey " + keyFile);
    // The decrypted key lives in memory only: a context of the provider's
    // that is never written. A provider without such contexts gets a
    // temporary container, the first free of the folder's name and the
    // folder's name followed by 1, 2, ...
    HCRYPTPROV prov = 0;
    std::u16string container = aDir;
    const bool inMemory = FAdvapi32.FCryptAcquireContextW(&prov, container.c_str(), FProviderName.c_str(),
                                                          FProviderType, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET);
    for (int64_t n = 0; !inMemory; ++n) {
      container = n == 0 ? aDir : aDir + Dec(n);
      if (FAdvapi32.FCryptAcquireContextW(&prov, container.c_str(), FProviderName.c_str(), FProviderType,
                                          CRYPT_NEWKEYSET))
        break;
      const int32_t code = LogLastError(u"CheckAndAcquireContextDisk - CryptAcquireContext");
      if (uint32_t(code) != NTE_EXISTS) return code;
    }
    int32_t result = 0;
    HCRYPTKEY pswKey = 0, expKey = 0, cryptKey = 0;
    if (!read) {
      result = CX_CAPI_READ_SECRET_KEY_FAILED;
    } else {
      if (!mkBlob.Value.empty()) {
        const std::u16string uid = GetUIDFromName(Cert->pCertInfo->Subject, Oid16(TSubjectAttr::CN));
        TSecretU16String password;
        if (AskKeyPassword(password, aKeyDir, uid, false, Exportable, false) == kNoPassword)
          result = CX_CAPI_CANCELLED;
        else
          result = DeriveKeyFromPassword(prov, password.Value, pswKey);
        if (result == 0 &&
            !FAdvapi32.FCryptImportKey(prov, mkBlob.Value.data(), DWORD(mkBlob.Value.size()), pswKey, 0, &expKey)) {
          LogLastError(u"CheckAndAcquireContextDisk - FCryptImportKey (ExpKey)");
          result = CX_CAPI_BAD_PASSWORD;
        }
      }
      if (result == 0 && !FAdvapi32.FCryptImportKey(prov, keyBlob.Value.data(), DWORD(keyBlob.Value.size()), expKey,
                                                    Exportable ? CRYPT_EXPORTABLE : 0, &cryptKey)) {
        LogLastError(u"CheckAndAcquireContextDisk - FCryptImportKey (CryptKey)");
        result = CX_CAPI_CONTAINER_DAMAGED;
      }
      DestroyKey(FAdvapi32, cryptKey, u"CheckAndAcquireContextDisk - CryptDestroyKey CryptKey");
      DestroyKey(FAdvapi32, expKey, u"CheckAndAcquireContextDisk - CryptDestroyKey ExpKey");
      DestroyKey(FAdvapi32, pswKey, u"CheckAndAcquireContextDisk - CryptDestroyKey PswKey");
      if (result == 0) result = CertMatchKey(prov, Cert, aKeySpec);
    }
    if (result != 0) {
      FAdvapi32.FCryptReleaseContext(prov, 0);
      HCRYPTPROV gone = 0;
      if (!inMemory && !FAdvapi32.FCryptAcquireContextW(&gone, container.c_str(), FProviderName.c_str(), FProviderType,
                                           CRYPT_DELETEKEYSET))
        LogLastError(u"CheckAndAcquireContextDisk - Delete keys");
    } else {
      aProv = prov;
      aContainerName = container;
      if (aFiles) *aFiles = std::move(files);
    }
    SendDebugMessage(u"CheckAndAcquireContextDisk - CheckOneKey " + keyFile + u" (Result=" + Dec(result) + u")");
    return result;
  };

  RemoveLeftTemporaryContainers(keyDir);
  int32_t result = CheckOneKey(keyDir);
  if (result == 0) return 0;
  for (const std::u16string& candidate : OtherDriveFolders(keyDir)) {
    const int32_t r = CheckOneKey(candidate);
    if (r == 0) return 0;
    if (r != CX_CAPI_SECRET_KEY_NOT_FOUND) result = r;
  }
  return result;
}

int32_t TCryptoAPI20_DLL::EraseDiskKey(PCCERT_CONTEXT Cert, const std::u16string& aKeyDir) {
  std::u16string keyName;
  const CRYPT_BIT_BLOB& bits = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (GetPkeyThmbPrint(bits.pbData, bits.cbData, keyName) != 0 || keyName.empty()) return CX_CAPI_DISK_KEY_NOT_ERASED;
  std::vector<std::u16string> folders{aKeyDir};
  for (std::u16string& other : OtherDriveFolders(aKeyDir)) folders.push_back(std::move(other));
  TDiskKeyErasure erased = TDiskKeyErasure::kErased;
  for (const std::u16string& dir : folders) {
    // Under the folder's lock, as loads and password changes read and
    // change the files.
    const TKeyFolderChange change(dir, keyName);
    const TKeyFolderChange::TLock lock(change);
    const TDiskKeyErasure here = change.Erase();
    static constexpr const char16_t* kHow[] = {u" erased", u" removed, NOT wiped (read-only files)",
                                               u" destroyed, files left (read-only folder)", u" NOT erased"};
    SendDebugMessage(u"EraseDiskKey - " + KeyFilePath(dir, keyName) + kHow[int(here)]);
    erased = std::max(erased, here);
  }
  // The worst a folder left decides: a whole key anywhere a load looks is a
  // key that still signs.
  switch (erased) {
    case TDiskKeyErasure::kErased:
      return 0;
    case TDiskKeyErasure::kNotWiped:
      return CX_CAPI_DISK_KEY_NOT_WIPED;
    case TDiskKeyErasure::kFilesLeft:
      return CX_CAPI_DISK_KEY_FILES_LEFT;
    case TDiskKeyErasure::kWhole:
      break;
  }
  return CX_CAPI_DISK_KEY_NOT_ERASED;
}

void TCryptoAPI20_DLL::RemoveLeftTemporaryContainers(const std::u16string& aKeyDir) {
  {
    TEngineGuard<TEngineMutex> lock(gSweptLock);
    if (!gSwept.insert(FProviderName + u'\n' + Dec(int64_t(FProviderType)) + u'\n' + aKeyDir).second) return;
  }
  // Loaders that imported disk keys into containers named after the key
  // folder (the folder's name, then followed by 1, 2, ...) and were killed
  // left the decrypted key there.
  std::vector<std::u16string> names;
  if (GetContainerNamesList(names, nullptr, 0) != 0) return;
  for (const std::u16string& name : names) {
    if (name.size() < aKeyDir.size() || name.compare(0, aKeyDir.size(), aKeyDir) != 0) continue;
    const std::u16string tail = name.substr(aKeyDir.size());
    if (!tail.empty() && (tail[0] == u'0' || tail.find_first_not_of(u"0123456789") != std::u16string::npos)) continue;
    HCRYPTPROV gone = 0;
    if (FAdvapi32.FCryptAcquireContextW(&gone, name.c_str(), FProviderName.c_str(), FProviderType, CRYPT_DELETEKEYSET))
      SendDebugMessage(u"CheckAndAcquireContextDisk - left temporary container removed: " + name);
  }
}

int32_t TCryptoAPI20_DLL::ExportKeysInDir(HCRYPTPROV aProv, HCRYPTKEY aKey, bool Protect, bool Change,
                                          const std::u16string& UID, const std::u16string& aKeyName,
                                          const std::u16string& aKeyDir) {
  // The checks that can fail come before the password prompt.
  const std::u16string keyFile = KeyFilePath(aKeyDir, aKeyName + u".key");
  const std::u16string mkFile = KeyFilePath(aKeyDir, aKeyName + u".mk");
  if (plat::FileExists(keyFile)) return int32_t(NTE_EXISTS);
  if (!ForceDirs(plat::NormalizePath(aKeyDir), 0700)) return CX_CAPI_WRITE_SECRET_KEY_FAILED;
  HCRYPTKEY pswKey = 0, expKey = 0;
  if (Protect)
    if (const int32_t r = GetExportMasterKeys(aProv, aKeyDir, Change, pswKey, expKey, UID)) return r;
  int32_t result = 0;
  {
    // The ".mk" file goes first, so that no ".key" file is ever left
    // without the export key it needs.
    if (expKey) result = ExportOneKey(expKey, pswKey, mkFile, SYMMETRICWRAPKEYBLOB);
    if (result == 0) {
      result = ExportOneKey(aKey, expKey, keyFile, PRIVATEKEYBLOB);
      if (result != 0 && expKey) std::remove(plat::ToNativePath(mkFile).c_str());
    }
  }
  DestroyKey(FAdvapi32, expKey, u"ExportKeysInDir - CryptDestroyKey ExpKey");
  DestroyKey(FAdvapi32, pswKey, u"ExportKeysInDir - CryptDestroyKey PswKey");
  return result;
}

int32_t TCryptoAPI20_DLL::GetExportMasterKeys(HCRYPTPROV aProv, const std::u16string& aKeyDir, bool Change,
                                              HCRYPTKEY& aPswKey, HCRYPTKEY& aExpKey, const std::u16string& UID) {
  aPswKey = 0;
  aExpKey = 0;
  TSecretU16String password;
  if (AskKeyPassword(password, aKeyDir, UID, false, Change, true) == kNoPassword) return CX_CAPI_CANCELLED;
  if (password.Value.empty()) return 0;
  if (const int32_t r = DeriveKeyFromPassword(aProv, password.Value, aPswKey)) return r;
  if (!FAdvapi32.FCryptGenKey(aProv, CALG_RC4, CRYPT_EXPORTABLE, &aExpKey)) {
    const int32_t code = LogLastError(u"GetExportMasterKeys - CryptGenKey ExpKey");
    aExpKey = 0;
    DestroyKey(FAdvapi32, aPswKey, u"GetExportMasterKeys - CryptDestroyKey PswKey");
    return code;
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::ExportOneKey(HCRYPTKEY aKey, HCRYPTKEY aExpKey, const std::u16string& aFileName,
                                       uint32_t aBlobType) {
  DWORD size = 0;
  if (!FAdvapi32.FCryptExportKey(aKey, aExpKey, aBlobType, 0, nullptr, &size))
    return LogLastError(u"ExportOneKey - CryptExportKey1");
  TWipedBytes blob;
  blob.Value.assign(size, 0);
  int32_t result = 0;
  if (!FAdvapi32.FCryptExportKey(aKey, aExpKey, aBlobType, 0, blob.Value.data(), &size))
    result = LogLastError(u"ExportOneKey - CryptExportKey2");
  else if (!WriteBufferToFile(aFileName, blob.Value.data(), int32_t(size), true))
    result = CX_CAPI_WRITE_SECRET_KEY_FAILED;
  return result;
}

int32_t TCryptoAPI20_DLL::DeriveKeyFromPassword(HCRYPTPROV aProv, const std::u16string& aPassword, HCRYPTKEY& aKey) {
  aKey = 0;
  if (aPassword.empty()) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  HCRYPTHASH hash = 0;
  if (!FAdvapi32.FCryptCreateHash(aProv, CALG_MD5, 0, 0, &hash))
    return LogLastError(u"DeriveKeyFromPassword - FCryptCreateHash");
  TSecretString ansi;
  ansi.Value = plat::Utf16ToAnsi(aPassword);
  int32_t result = 0;
  if (!FAdvapi32.FCryptHashData(hash, reinterpret_cast<const BYTE*>(ansi.Value.data()), DWORD(ansi.Value.size()), 0))
    result = LogLastError(u"DeriveKeyFromPassword - FCryptHashData");
  else if (!FAdvapi32.FCryptDeriveKey(aProv, CALG_RC4, hash, CRYPT_EXPORTABLE, &aKey)) {
    result = LogLastError(u"DeriveKeyFromPassword - FCryptDeriveKey");
    aKey = 0;
  }
  if (!FAdvapi32.FCryptDestroyHash(hash)) LogLastError(u"DeriveKeyFromPassword - FCryptDestroyHash");
  return result;
}

// ---- Password prompts -------------------------------------------------------------------

int32_t TCryptoAPI20_DLL::GetPasswordEx(TSecretU16String& aPassword, const std::u16string& aCaption,
                                        const std::u16string& aPrompt, bool NewPassword,
                                        const std::u16string& aHint) {
  // The host writes into a zero-filled buffer of 65 characters; only
  // whether a password came is logged, never its length.
  char16_t buffer[kPasswordRoom + 1] = {};
  struct TWipe {
    char16_t* p;
    ~TWipe() { SecureZero(p, sizeof(char16_t) * (kPasswordRoom + 1)); }
  } wipe{buffer};
  const auto Take = [&]() {
    buffer[kPasswordRoom] = 0;
    aPassword.Value.assign(buffer);
    return int32_t(aPassword.Value.size());
  };
  if (const auto ex = InternalPasswordCallbackEx(); ex) {
    SendDebugMessage(u"GetPasswordEx. beg-Call FPasswordExCallBack");
    const bool ok = ex(aPrompt.c_str(), buffer, kPasswordRoom) != 0;
    SendDebugMessage(std::u16string(u"GetPasswordEx. end-Call FPasswordExCallBack. Result=") + (ok ? u"1" : u"-1"));
    return ok ? Take() : kNoPassword;
  }
  if (LoadVKLibrary()) {
    SendDebugMessage(u"GetPasswordEx. beg-Call RequestPassword");
    const bool ok = RequestPasswordVK(aCaption, aPrompt, aHint, aPassword.Value, 255, NewPassword) == 0;
    SendDebugMessage(std::u16string(u"GetPasswordEx. end-Call RequestPin. Result=") + (ok ? u"1" : u"-1"));
    return ok ? int32_t(aPassword.Value.size()) : kNoPassword;
  }
  if (const auto plain = InternalPasswordCallback(); plain) {
    SendDebugMessage(u"GetPasswordEx. beg-Call FPasswordCallBack");
    const bool ok = plain(buffer, kPasswordRoom) != 0;
    SendDebugMessage(std::u16string(u"GetPasswordEx. end-Call FPasswordCallBack. Result=") + (ok ? u"1" : u"-1"));
    return ok ? Take() : kNoPassword;
  }
  return kNoPassword;
}

int32_t TCryptoAPI20_DLL::AskKeyPassword(TSecretU16String& aPassword, const std::u16string& aPlace,
                                         const std::u16string& UID, bool Mismatch, bool Change, bool NewPassword) {
  constexpr char16_t kEmptyAllowed[] = u" (оставьте пустым, если пароль не нужен)\r\n";
  for (;;) {
    std::u16string prompt;
    if (NewPassword && Mismatch)
      prompt = std::u16string(Change ? u"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей "
                                     : u"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей ") +
               UID + kEmptyAllowed + aPlace;
    else if (NewPassword)
      prompt = std::u16string(Change ? u"Задайте новый пароль для ключей " : u"Задайте пароль для новых ключей ") + UID +
               kEmptyAllowed + aPlace;
    else
      prompt = std::u16string(Change ? u"Введите старый пароль для ключей " : u"Введите пароль для ключей ") + UID +
               u"\r\n" + aPlace;
    const int32_t result = GetPasswordEx(aPassword, kCaption, prompt, NewPassword, kHint);
    if (!NewPassword || result == kNoPassword || aPassword.Value.empty()) return result;
    TSecretU16String confirmation;
    const std::u16string confirm =
        std::u16string(Change ? u"Подтвердите ввод нового пароля для ключей " : u"Подтвердите ввод пароля для новых ключей ") +
        UID + u"\r\n" + aPlace;
    const int32_t second = GetPasswordEx(confirmation, kCaption, confirm, false, kHint);
    if (second == kNoPassword || confirmation.Value == aPassword.Value) return second;
    Mismatch = true;
  }
}

int32_t TCryptoAPI20_DLL::AskPfxPassword(TSecretU16String& aPassword) {
  return GetPasswordEx(aPassword, kCaption, u"Введите пароль для импорта файла PFX/PKCS#12", false, kHint);
}

}  // namespace capi
