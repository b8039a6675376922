#include "SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace cx {

namespace {

std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// Six characters of [A-Za-z0-9] from the system's random source.
std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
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

// The temporary names this unit gives: <target>.tmp.<six of [A-Za-z0-9]>.
bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp.";
  if (name.size() < kMark.size() + 6 + 1) return false;
  const size_t at = name.size() - 6 - kMark.size();
  if (name.substr(at, kMark.size()) != kMark) return false;
  for (char c : name.substr(name.size() - 6))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The whole content of a regular file; errno on failure.
int ReadWhole(const std::string& name, std::string& out, struct stat& st) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    out.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return err;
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
    FTemp = nativeName + ".tmp." + RandomSuffix();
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
  if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
    const int err = errno;
    ::unlink(FTemp.c_str());
    FTemp.clear();
    return FResult = {err, TSafeWriteStep::Replace};
  }
  FTemp.clear();
  // Make the new name durable too; the data already is.
  SyncFolderOf(FTarget);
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

TSafeWriteResult SafeWriteFile(const std::string& nativeName, std::string_view data, bool secret) {
  TStagedFile staged(nativeName, data, secret);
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
  if (from.empty() || to.empty()) return ENOENT;
  int err = replace ? (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno)
                    : RenameNoReplace(from, to);
  if (err == 0) {
    SyncFolderOf(to);
    return 0;
  }
  if (err != EXDEV) return err;
  // Another file system: a whole copy named in one step, then the source
  // given up.
  std::string bytes;
  struct stat st {};
  if ((err = ReadWhole(from, bytes, st)) != 0) return err;
  TStagedFile staged(to, bytes, false, &st);
  if (replace) {
    const TSafeWriteResult r = staged.Replace();
    if (!r.Ok()) return r.Error;
  } else if ((err = staged.PlaceAs(to)) != 0) {
    return err;
  }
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
  int i = 0;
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
  // Another file system: a whole copy claims the name, then the source goes.
  std::string bytes;
  struct stat st {};
  if ((err = ReadWhole(from, bytes, st)) != 0) return done(err);
  TStagedFile staged(names.NameOf(names.First + i), bytes, false, &st);
  for (; i < names.Count; ++i) {
    const std::string name = names.NameOf(names.First + i);
    err = staged.PlaceAs(name);
    if (err == EEXIST) continue;
    if (err != 0) return done(err);
    if (::unlink(from.c_str()) != 0) {
      err = errno;
      ::unlink(name.c_str());   // the copy made above
      return done(err);
    }
    return name;
  }
  return done(err);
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

}  // namespace cx
