// Nodes that are not regular files, made by a test in its own folder: device
// nodes, FIFOs, sockets, folders; the kind of node a path holds afterwards,
// and the bytes of a FIFO's reader. Nothing here ever opens a node that is
// not a regular file for reading or writing on its own.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cxtest {

// The kind of node at a path, a last link not followed: 'f' a regular
// file, 'l' a symbolic link, 'c' and 'b' devices, 'p' a FIFO, 's' a socket,
// 'd' a folder, '-' nothing.
inline char NodeKind(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISCHR(st.st_mode)) return 'c';
  if (S_ISBLK(st.st_mode)) return 'b';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISSOCK(st.st_mode)) return 's';
  if (S_ISDIR(st.st_mode)) return 'd';
  return '?';
}

// The text of a symbolic link; empty when the path is none.
inline std::string LinkText(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The bytes of a regular file (through links); a marker text for anything
// else, which is never opened.
inline std::string RegularFileText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "<not a regular file>";
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Makes a node of the kind ('c': the null device's numbers, 'b': the first
// loop device's, 'p', 's', 'd') at path; false with the reason where the
// system refuses (device nodes need the superuser).
inline bool MakeNode(char kind, const std::string& path, std::string& why) {
  int r = -1;
  switch (kind) {
    case 'c': r = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)); break;
    case 'b': r = mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)); break;
    case 'p': r = mkfifo(path.c_str(), 0600); break;
    case 'd': r = mkdir(path.c_str(), 0700); break;
    case 's': {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        break;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int err = errno;
      close(fd);
      errno = err;
      break;
    }
  }
  if (r != 0) why = std::string("cannot make node '") + kind + "' (" + std::strerror(errno) + ")";
  return r == 0;
}

// A reader of a FIFO, opened without waiting for a writer; Drain takes what
// was written so far.
struct TFifoReader {
  int Fd;
  explicit TFifoReader(const std::string& path) : Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~TFifoReader() {
    if (Fd >= 0) close(Fd);
  }
  TFifoReader(const TFifoReader&) = delete;
  TFifoReader& operator=(const TFifoReader&) = delete;
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(Fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

}  // namespace cxtest
