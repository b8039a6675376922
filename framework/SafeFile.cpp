#include "SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "RegularFile.h"
#include "SecureWipe.h"

namespace cx {

namespace {

std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// The mark of this unit's temporary names, <target>.cxhub-tmp.<suffix>:
// a host's own files beside the ones it asked for ("ledger.tmp.backup",
// "report.tmp.202512") never carry it, so the sweep of stale temporaries
// cannot take them for ours.
constexpr std::string_view kTempMark = ".cxhub-tmp.";
constexpr size_t kSuffixSize = 10;

// kSuffixSize characters of [A-Za-z0-9] from the system's random source.
std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixSize];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source: the process identifier and a counter still make
      // a name that O_EXCL either gets or refuses.
      static unsigned counter = 0;
      unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter * 40503u;
      for (auto& b : bytes) {
        b = static_cast<unsigned char>(v);
        v = v * 1103515245u + 12345u;
      }
      break;
    }
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void SyncFolderOf(const std::string& name) {
  const int dir = ::open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

// The temporary names this unit gives: <target><kTempMark><suffix>.
bool IsTemporaryName(std::string_view name) {
  if (name.size() < kTempMark.size() + kSuffixSize + 1) return false;
  const size_t at = name.size() - kSuffixSize - kTempMark.size();
  if (name.substr(at, kTempMark.size()) != kTempMark) return false;
  for (char c : name.substr(name.size() - kSuffixSize))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// No size limit for the copies of a move: the file is the caller's own.
constexpr int64_t kWholeFile = std::numeric_limits<int64_t>::max();

// Longest chain of symbolic links followed (the system's own limit).
constexpr int kMaxLinkHops = 40;

// Why a node that is not a regular file is refused.
int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

// The text of the symbolic link `name`.
int ReadLinkText(const std::string& name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    if (buf.size() >= 65536) return ENAMETOOLONG;
    buf.resize(buf.size() * 2);
  }
}

// Writes the bytes into a character device or a FIFO, in place. A FIFO
// without a reader answers at once (ENXIO) instead of waiting for one; a
// reader that goes away midway makes the write fail (EPIPE), never the
// host's process end by SIGPIPE.
TSafeWriteResult WriteIntoNode(const std::string& name, std::string_view data) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, TSafeWriteStep::Create};
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    err = EINVAL;   // replaced by something else since it was looked at
  } else {
    // Writes wait for a slow reader again.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return {err, TSafeWriteStep::Create};
  }
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigemptyset(&pending);
  (void)::sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  (void)::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  err = WriteAll(fd, data);
  if (err == EPIPE && !alreadyPending) {
    // The signal this write raised goes with it.
    const struct timespec none {};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const int closed = ::close(fd);
  if (err == 0 && closed != 0 && errno != EINTR) err = errno;
  return err == 0 ? TSafeWriteResult{} : TSafeWriteResult{err, TSafeWriteStep::Write};
}

// The bytes under the name `to`, written beside it first and then named in
// one step with the mode (and owner) of modeOf: replacing the file `to`
// leads to when replace is set (a link followed, anything but a regular file
// refused), else only when no file has that name (EEXIST).
int PlaceCopy(const std::string& to, std::string_view bytes, const struct stat& modeOf,
              bool replace) {
  if (!replace) {
    TStagedFile staged(to, bytes, false, &modeOf);
    return staged.PlaceAs(to);
  }
  std::string target;
  struct stat st {};
  bool exists = false;
  if (int err = ResolveLinks(to, target, &st, &exists)) return err;
  if (exists && !S_ISREG(st.st_mode)) return NotRegularError(st.st_mode);
  TStagedFile staged(target, bytes, false, &modeOf);
  return staged.Replace().Error;
}

// The bytes under the first free name of names from the index `from` on,
// as PlaceCopy places them: the name taken, or empty with err set.
std::string PlaceNumberedCopy(const TNumberedNames& names, int from, std::string_view bytes,
                              const struct stat& modeOf, int& err) {
  err = EEXIST;
  if (from >= names.Count) return {};
  TStagedFile staged(names.NameOf(names.First + from), bytes, false, &modeOf);
  for (int i = from; i < names.Count; ++i) {
    const std::string name = names.NameOf(names.First + i);
    err = staged.PlaceAs(name);
    if (err == 0) return name;
    if (err != EEXIST) break;
  }
  return {};
}

// What the source of a move is: 0 for a regular file or a symbolic link
// (whose file is then copied), else why it is refused; nothing changes.
int LookAtSource(const std::string& from, struct stat& st) {
  if (from.empty()) return ENOENT;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
  return NotRegularError(st.st_mode);
}

}  // namespace

int RemoveStaleTemporaries(const std::string& nativeFolder, long maxAgeSeconds) {
  DIR* dir = ::opendir(nativeFolder.empty() ? "." : nativeFolder.c_str());
  if (!dir) return 0;
  const time_t now = ::time(nullptr);
  int removed = 0;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (!IsTemporaryName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime <= maxAgeSeconds) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

TStagedFile::TStagedFile(const std::string& nativeName, std::string_view data, bool secret,
                         const struct stat* modeOf)
    : FTarget(nativeName) {
  if (nativeName.empty()) {
    FResult = {ENOENT, TSafeWriteStep::Create};
    return;
  }
  struct stat old {};
  const bool replacing =
      modeOf ? true : (::stat(nativeName.c_str(), &old) == 0 && S_ISREG(old.st_mode));
  if (modeOf) old = *modeOf;

  // The creation mode: a new plain file gets 0666 less the umask (applied by
  // the system); anything else starts private and is widened below.
  const mode_t createMode = (secret || replacing) ? 0600 : 0666;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    FTemp = nativeName;
    FTemp.append(kTempMark).append(RandomSuffix());
    fd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd < 0 && errno != EEXIST) {
      FResult = {errno, TSafeWriteStep::Create};
      FTemp.clear();
      return;
    }
  }
  if (fd < 0) {
    FResult = {EEXIST, TSafeWriteStep::Create};
    FTemp.clear();
    return;
  }
  // What a killed writer left in this folder goes now.
  RemoveStaleTemporaries(FolderOf(nativeName));

  auto fail = [&](int err, TSafeWriteStep step) {
    if (fd >= 0) ::close(fd);
    ::unlink(FTemp.c_str());   // ours: made above with O_EXCL
    FTemp.clear();
    FResult = {err, step};
  };

  if (replacing) {
    if (::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
      (void)::fchown(fd, old.st_uid, old.st_gid);
    mode_t mode = old.st_mode & 07777;
    if (secret) mode &= 0600;
    // Where the file system refuses modes the file stays private.
    (void)::fchmod(fd, mode);
  }

  if (int e = WriteAll(fd, data)) {
    fail(e, TSafeWriteStep::Write);
  } else if (::fsync(fd) != 0) {
    fail(errno, TSafeWriteStep::Write);
  } else {
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno, TSafeWriteStep::Write);
  }
}

TStagedFile::~TStagedFile() {
  if (!FTemp.empty()) ::unlink(FTemp.c_str());
}

TSafeWriteResult TStagedFile::Replace() {
  if (!FResult.Ok()) return FResult;
  if (FTemp.empty()) return {EINVAL, TSafeWriteStep::Replace};
  // Only a regular file is ever renamed over: a link is followed to the
  // file it leads to (which is replaced, the link kept), anything else is
  // refused.
  std::string target;
  struct stat st {};
  bool exists = false;
  int err = ResolveLinks(FTarget, target, &st, &exists);
  if (err == 0 && exists && !S_ISREG(st.st_mode)) err = NotRegularError(st.st_mode);
  if (err == 0 && ::rename(FTemp.c_str(), target.c_str()) != 0) err = errno;
  if (err == EXDEV) {
    // The link leads to another file system: a copy written there.
    TSecretString bytes;  // file contents, perhaps a key: wiped when done
    struct stat mode {};
    err = ReadRegularFile(FTemp, bytes.Value, kWholeFile, &mode);
    if (err == 0) err = TStagedFile(target, bytes.Value, false, &mode).Replace().Error;
    if (err == 0) ::unlink(FTemp.c_str());
  }
  if (err != 0) {
    ::unlink(FTemp.c_str());
    FTemp.clear();
    return FResult = {err, TSafeWriteStep::Replace};
  }
  FTemp.clear();
  // Make the new name durable too; the data already is.
  SyncFolderOf(target);
  return {};
}

int TStagedFile::PlaceAs(const std::string& aName) {
  if (!FResult.Ok()) return FResult.Error;
  if (FTemp.empty()) return EINVAL;
  const int err = RenameNoReplace(FTemp, aName);
  if (err != 0) return err;
  FTemp.clear();
  SyncFolderOf(aName);
  return 0;
}

int ResolveLinks(const std::string& nativeName, std::string& out, struct stat* st, bool* exists) {
  std::string name = nativeName;
  for (int hop = 0;; ++hop) {
    struct stat now {};
    if (::lstat(name.c_str(), &now) != 0) {
      if (errno != ENOENT) return errno;
      out = name;
      if (exists) *exists = false;
      return 0;
    }
    if (!S_ISLNK(now.st_mode)) {
      out = name;
      if (st) *st = now;
      if (exists) *exists = true;
      return 0;
    }
    if (hop >= kMaxLinkHops) return ELOOP;
    std::string text;
    if (int err = ReadLinkText(name, text)) return err;
    if (text.empty()) return ENOENT;
    // A relative link names its file from the link's own folder.
    name = text[0] == '/' ? text : FolderOf(name) + "/" + text;
  }
}

TSafeWriteResult SafeWriteFile(const std::string& nativeName, std::string_view data, bool secret) {
  if (nativeName.empty()) return {ENOENT, TSafeWriteStep::Create};
  std::string target;
  struct stat st {};
  bool exists = false;
  if (int err = ResolveLinks(nativeName, target, &st, &exists)) return {err, TSafeWriteStep::Create};
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return WriteIntoNode(target, data);
  if (exists && !S_ISREG(st.st_mode)) return {NotRegularError(st.st_mode), TSafeWriteStep::Create};
  TStagedFile staged(target, data, secret);
  if (!staged.Result().Ok()) return staged.Result();
  return staged.Replace();
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // No such rename here: a second name that the system refuses when taken,
  // then the first name given up.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      err = errno;
      ::unlink(to.c_str());
      return err;
    }
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  // No hard links either: the name claimed by an exclusive create, then the
  // file renamed over that claim of ours.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int MoveFile(const std::string& from, const std::string& to, bool replace) {
  struct stat source {};
  if (to.empty()) return ENOENT;
  int err = LookAtSource(from, source);
  if (err != 0) return err;
  std::string target = to;
  if (replace) {
    struct stat st {};
    bool exists = false;
    if ((err = ResolveLinks(to, target, &st, &exists)) != 0) return err;
    if (exists && !S_ISREG(st.st_mode)) return NotRegularError(st.st_mode);
  }
  if (S_ISREG(source.st_mode)) {
    err = replace ? (::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno)
                  : RenameNoReplace(from, to);
    if (err == 0) {
      SyncFolderOf(target);
      return 0;
    }
    if (err != EXDEV) return err;
  }
  // A link (the file it leads to stays where it is), or another file
  // system: a whole copy named in one step, then the source name given up.
  TSecretString bytes;
  struct stat st {};
  if ((err = ReadRegularFile(from, bytes.Value, kWholeFile, &st)) != 0) return err;
  if ((err = PlaceCopy(target, bytes.Value, st, replace)) != 0) return err;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    if (!replace) ::unlink(to.c_str());   // the copy made above
    return err;
  }
  return 0;
}

int WriteNewFile(const std::string& nativeName, std::string_view data, bool secret) {
  TStagedFile staged(nativeName, data, secret);
  return staged.PlaceAs(nativeName);
}

std::string WriteNumberedFile(const TNumberedNames& names, std::string_view data, bool secret,
                              int* error) {
  int err = EEXIST;
  if (names.NameOf && names.Count > 0) {
    TStagedFile staged(names.NameOf(names.First), data, secret);
    for (int i = 0; i < names.Count; ++i) {
      const std::string name = names.NameOf(names.First + i);
      err = staged.PlaceAs(name);
      if (err == 0) return name;
      if (err != EEXIST) break;
    }
  }
  if (error) *error = err;
  return {};
}

std::string MoveToNumberedFile(const std::string& from, const TNumberedNames& names, int* error) {
  int err = EEXIST;
  auto done = [&](int e) {
    if (error) *error = e;
    return std::string();
  };
  if (!names.NameOf || names.Count <= 0) return done(EEXIST);
  struct stat source {};
  if ((err = LookAtSource(from, source)) != 0) return done(err);
  int i = 0;
  if (S_ISREG(source.st_mode)) {
    for (; i < names.Count; ++i) {
      const std::string name = names.NameOf(names.First + i);
      err = RenameNoReplace(from, name);
      if (err == 0) {
        SyncFolderOf(name);
        return name;
      }
      if (err != EEXIST) break;
    }
    if (err != EXDEV) return done(err);
  }
  // A link, or another file system: a whole copy claims the name, then the
  // source name goes.
  TSecretString bytes;
  struct stat st {};
  if ((err = ReadRegularFile(from, bytes.Value, kWholeFile, &st)) != 0) return done(err);
  const std::string name = PlaceNumberedCopy(names, i, bytes.Value, st, err);
  if (name.empty()) return done(err);
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(name.c_str());   // the copy made above
    return done(err);
  }
  return name;
}

int TakeInFile(const std::string& from, const std::string& to, bool replace, int64_t maxSize) {
  struct stat source {};
  if (int err = LookAtSource(from, source)) return err;
  if (S_ISREG(source.st_mode)) return MoveFile(from, to, replace);
  TSecretString bytes;
  struct stat st {};
  if (int err = ReadRegularFile(from, bytes.Value, maxSize, &st)) return err;
  return to.empty() ? ENOENT : PlaceCopy(to, bytes.Value, st, replace);
}

std::string TakeInToNumberedFile(const std::string& from, const TNumberedNames& names,
                                 int64_t maxSize, int* error) {
  int err = EEXIST;
  struct stat source {};
  if (names.NameOf && names.Count > 0 && (err = LookAtSource(from, source)) == 0) {
    if (S_ISREG(source.st_mode)) return MoveToNumberedFile(from, names, error);
    TSecretString bytes;
    struct stat st {};
    if ((err = ReadRegularFile(from, bytes.Value, maxSize, &st)) == 0) {
      std::string name = PlaceNumberedCopy(names, 0, bytes.Value, st, err);
      if (!name.empty()) return name;
    }
  }
  if (error) *error = err;
  return {};
}

TFileUpdateLock::TFileUpdateLock(const std::string& nativeName, mode_t createMode)
    : FLockName(nativeName + ".lock") {
  // Read access is enough for flock, so a lock file made by another user
  // still serves.
  FFd = ::open(FLockName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, createMode);
  if (FFd < 0) {
    FError = errno;
    return;
  }
  while (::flock(FFd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    FError = errno;
    ::close(FFd);
    FFd = -1;
    return;
  }
}

TFileUpdateLock::~TFileUpdateLock() {
  if (FFd >= 0) ::close(FFd);   // closing releases the lock
}

TFolderLock::TFolderLock(const std::string& nativeDir, bool exclusive, int aWaitMs) {
  FFd = ::open(nativeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) {
    FError = errno;
    return;
  }
  // Asked without blocking, again and again at growing intervals (1 ms up
  // to 20 ms), until the lock is had or the wait's bound has passed: flock
  // itself has no time-out.
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseUs = 1000;
  while (::flock(FFd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long waitedMs =
          (long long)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waitedMs < aWaitMs) {
        const long long leftUs = ((long long)aWaitMs - waitedMs) * 1000;
        const timespec pause{0, long(std::min<long long>(pauseUs, leftUs)) * 1000};
        ::nanosleep(&pause, nullptr);
        pauseUs = std::min(pauseUs * 2, 20000L);
        continue;
      }
    }
    FError = error == EWOULDBLOCK ? ETIMEDOUT : error;
    ::close(FFd);
    FFd = -1;
    return;
  }
}

void TFolderLock::Release() {
  if (FFd < 0) return;
  ::close(FFd);   // closing releases the lock
  FFd = -1;
}

}  // namespace cx
