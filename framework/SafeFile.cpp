#include "SafeFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

TSafeWriteResult SafeWriteFile(const std::string& nativeName, std::string_view data, bool secret) {
  if (nativeName.empty()) return {ENOENT, TSafeWriteStep::Create};

  struct stat old {};
  const bool replacing = ::stat(nativeName.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // The creation mode: a new plain file gets 0666 less the umask (applied by
  // the system); anything else starts private and is widened below.
  const mode_t createMode = (secret || replacing) ? 0600 : 0666;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = nativeName + ".tmp." + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd < 0 && errno != EEXIST) return {errno, TSafeWriteStep::Create};
  }
  if (fd < 0) return {EEXIST, TSafeWriteStep::Create};

  auto fail = [&](int err, TSafeWriteStep step) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());   // ours: made above with O_EXCL
    return TSafeWriteResult{err, step};
  };

  if (replacing) {
    if (::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
      (void)::fchown(fd, old.st_uid, old.st_gid);
    mode_t mode = old.st_mode & 07777;
    if (secret) mode &= 0600;
    // Where the file system refuses modes the file stays private.
    (void)::fchmod(fd, mode);
  }

  if (int e = WriteAll(fd, data)) return fail(e, TSafeWriteStep::Write);
  if (::fsync(fd) != 0) return fail(errno, TSafeWriteStep::Write);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno, TSafeWriteStep::Write);
  if (::rename(tmp.c_str(), nativeName.c_str()) != 0) return fail(errno, TSafeWriteStep::Replace);

  // Make the new name durable too; the data already is.
  const int dir = ::open(FolderOf(nativeName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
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

}  // namespace cx
