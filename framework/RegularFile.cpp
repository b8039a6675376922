#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CatchAll.h"

namespace cx {

int OpenRegularFile(const std::string& nativeName, int64_t* size) {
  if (nativeName.empty()) {
    errno = ENOENT;
    return -1;
  }
  // What is not a regular file is not even opened (opening a device may
  // act on it); the look after the open covers a change in between.
  struct stat before {};
  if (::stat(nativeName.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; it is
  // taken off again once the file is known to be regular.
  const int fd = ::open(nativeName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    const int err = statted ? EINVAL : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (size) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

bool IsRegularFile(const std::string& nativeName) noexcept {
  struct stat st {};
  return !nativeName.empty() && ::stat(nativeName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFileNotLink(const std::string& nativeName) noexcept {
  struct stat st {};
  return !nativeName.empty() && ::lstat(nativeName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int ReadRegularFile(const std::string& nativeName, std::string& out, int64_t maxSize,
                    struct stat* st) {
  out.clear();
  int64_t size = 0;
  const int fd = OpenRegularFile(nativeName, &size);
  if (fd < 0) return errno;
  int err = 0;
  if (st && ::fstat(fd, st) != 0) err = errno;
  if (err == 0 && size > maxSize) err = EFBIG;
  if (err == 0) {
    try {
      out.resize(static_cast<size_t>(size));
      size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;  // the file shrank while it was read
        done += static_cast<size_t>(n);
      }
      out.resize(done);
    } CX_CATCH_ALL {
      err = ENOMEM;
    }
  }
  ::close(fd);
  if (err != 0) out.clear();
  return err;
}

}  // namespace cx
