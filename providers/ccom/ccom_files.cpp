// Files of the library's callers (the CADB functions), the container's own
// file writes, secret wiping, and the token password setter.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "RegularFile.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "ccom_core.h"
#include "ccom_error.h"
#include "platform/platform.h"

namespace ccom {

namespace {

// Returns the caller's name as a string, failing with kBadArgument when it is null or empty, so
// every CADB function below rejects such names before touching disk or token.
std::string Name(const char* name) {
  Require(name != nullptr && *name != '\0', kBadArgument);
  return name;
}

bool OnToken(const char* name) { return IsTokenPath(Name(name)); }

// A disk path of a caller.
std::string DiskPath(const char* name) { return NativePath(Name(name)); }

}  // namespace

void WipeSecret(void* p, std::size_t size) noexcept { SecureZero(p, size); }

std::string NativePath(const std::string& ansiPath) {
  return plat::ToNativePath(plat::AnsiToUtf16(ansiPath));
}

// The match ignores case: a name is a token path when it starts with ETOKEN or RUTOKEN, then any
// digits, then a colon. For example "rutoken12:\key" matches, while "ETOKEN0" (no colon) and
// "ETOKENX:" do not.
bool IsTokenPath(const std::string& ansiPath) {
  std::string upper;
  for (char c : ansiPath) upper += char(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"ETOKEN", "RUTOKEN"}) {
    std::size_t n = std::strlen(device);
    if (upper.compare(0, n, device) != 0) continue;
    std::size_t i = n;
    while (i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i]))) ++i;
    if (i < upper.size() && upper[i] == ':') return true;
  }
  return false;
}

void WriteFileAtomic(const std::string& path, const void* data, std::size_t size, bool secret) {
  cx::TSafeWriteResult r =
      cx::SafeWriteFile(path, std::string_view(static_cast<const char*>(data), size), secret);
  Require(r.Ok(), kFileWrite);
}

// Creates missing parents first and then the folder with owner-only rights. For "/a/b", "/a" is
// made before "/a/b". A slash at position 0 stops the recursion at the root. An existing path must
// be a directory.
void MakeFolder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    Require(S_ISDIR(st.st_mode), kFileWrite);
    return;
  }
  if (std::size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0)
    MakeFolder(path.substr(0, slash));
  // EEXIST is accepted because the folder may appear between the stat above and this mkdir.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail(kFileWrite);
}

// Token names go to the token before buf and n are checked. A disk file must fit in n bytes or the
// call fails with kOverflow. The call returns the number of bytes read.
int CadbReadFile(const char* name, void* buf, int n) {
  if (OnToken(name)) return TokenReadFile(name, buf, n);
  std::string path = DiskPath(name);
  Require(buf != nullptr && n > 0, kBadArgument);
  int64_t fileSize = 0;
  int fd = cx::OpenRegularFile(path, &fileSize);
  // ENOENT or ENOTDIR left by the open is reported as a missing file; any other error counts as a
  // read failure.
  if (fd < 0) Fail(errno == ENOENT || errno == ENOTDIR ? kFileMissing : kFileRead);
  if (fileSize > n) {
    close(fd);
    Fail(kOverflow);
  }
  unsigned char* p = static_cast<unsigned char*>(buf);
  int done = 0;
  while (done < n) {
    ssize_t r = read(fd, p + done, std::size_t(n - done));
    // A read interrupted by a signal is retried rather than treated as an error.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      Fail(kFileRead);
    }
    if (r == 0) break;
    done += int(r);
  }
  close(fd);
  // An empty file fails with kFileRead, so a successful read always returns at least one byte.
  Require(done > 0, kFileRead);
  return done;
}

int CadbWriteFile(const char* name, const void* buf, int n) {
  if (OnToken(name)) return TokenWriteFile(name, buf, n);
  std::string path = DiskPath(name);
  Require(buf != nullptr && n > 0, kBadArgument);
  // The library cannot tell key files from others: every file it writes is
  // owner-only.
  WriteFileAtomic(path, buf, std::size_t(n), true);
  return n;
}

int CadbFileExists(const char* name) {
  if (OnToken(name)) return TokenExists(name);
  std::string path = DiskPath(name);
  struct stat st;
  // Any stat failure, not only a missing file, counts as absent.
  return stat(path.c_str(), &st) == 0 ? 1 : 0;
}

// Mode 0 checks only existence, 2 adds write, 4 adds read, and 6 adds both (F_OK|R_OK|W_OK). On a
// token only existence is checked.
int CadbAccess(const char* name, int mode) {
  Require(mode == 0 || mode == 2 || mode == 4 || mode == 6, kBadArgument);
  if (OnToken(name)) return TokenExists(name);
  std::string path = DiskPath(name);
  int how = F_OK;
  if (mode & 4) how |= R_OK;
  if (mode & 2) how |= W_OK;
  return access(path.c_str(), how) == 0 ? 1 : 0;
}

int CadbEraseFile(const char* name) {
  if (OnToken(name)) return TokenEraseFile(name);
  std::string path = DiskPath(name);
  if (unlink(path.c_str()) != 0) Fail(errno == ENOENT ? kFileMissing : kFileWrite);
  return 1;
}

int CadbRmdir(const char* name, int flags) {
  if (OnToken(name)) return TokenRmdir(name);
  std::string path = DiskPath(name);
  // A directory that is not empty makes rmdir fail, and that failure is reported as kFileWrite.
  if (rmdir(path.c_str()) != 0) Fail(errno == ENOENT ? kFileMissing : kFileWrite);
  return 1;
}

int CadbTokenGetText(const char* path, void* buf, int* len, bool label) {
  Require(OnToken(path), kBadArgument);
  return TokenGetText(path, buf, len, label);
}

// The device and slot with or without ":\" ("ETOKEN0", "ETOKEN0:\").
int CadbTokenLogout(const char* name) {
  std::string device = Name(name);
  // The colon is added so that a bare "ETOKEN0" passes IsTokenPath as "ETOKEN0:".
  if (device.find(':') == std::string::npos) device += ':';
  Require(IsTokenPath(device), kBadArgument);
  return TokenLogout(device.c_str());
}

}  // namespace ccom
