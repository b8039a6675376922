#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cx {

int OpenRegularFile(const std::string& nativeName, int64_t* size) noexcept {
  if (nativeName.empty()) {
    errno = ENOENT;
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

}  // namespace cx
