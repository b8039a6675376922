// Opening a file for reading that is known to be a regular file. A name
// given by a user or a parameter may lead to a FIFO or a device, whose
// open or read would wait for a peer for ever; such a file is refused
// without waiting.
#pragma once

#include <sys/stat.h>

#include <time.h>

#include <cstdint>
#include <string>

namespace cx {

// Opens the file nativeName (a native path) read-only without waiting on a
// special file (a node that is not a regular file is not opened at all); a
// descriptor (blocking reads, close-on-exec) when it is a regular file, with
// its length in *size when size is given. -1 otherwise, errno telling why
// (EINVAL for a file that is not a regular file). Never throws; not noexcept,
// since a cancelled thread unwinds out of the open.
int OpenRegularFile(const std::string& nativeName, int64_t* size = nullptr);

// The whole content of the regular file nativeName (opened as above, so a
// symbolic link leads to the file it names), at most maxSize bytes of it:
// 0, or EINVAL for what is not a regular file, EFBIG for a larger file, or
// the errno of the failed open or read. st, when given, receives its status.
int ReadRegularFile(const std::string& nativeName, std::string& out, int64_t maxSize,
                    struct stat* st = nullptr);

// Whether nativeName is a regular file or a symbolic link to one (looked at
// without opening it).
bool IsRegularFile(const std::string& nativeName) noexcept;
// Whether nativeName itself is a regular file: not a symbolic link, even to
// one (a name that may be renamed over or removed without touching what a
// link of someone else's leads to).
bool IsRegularFileNotLink(const std::string& nativeName) noexcept;

// The most a named input (a CRL, a certificate delivered as a file) may
// hold when it is read or copied whole: more than the largest CRL a bank
// publishes.
inline constexpr int64_t kMaxNamedInputSize = 64ll << 20;

// Whether a file whose times were read at aNow tells every later change
// apart by its status: file times come from a coarse clock (a tick of some
// milliseconds, whole seconds on some file systems), so a file rewritten in
// place within the tick of its last change may keep its size, times and
// inode. A status whose change and modification times lie a second or more
// before aNow is safe to keep a file's content by; a younger one is not,
// and its file is read again the next time.
inline bool FileTimesSettled(const timespec& aModified, const timespec& aChanged, const timespec& aNow) noexcept {
  const auto longBefore = [&](const timespec& t) {
    return t.tv_sec + 1 < aNow.tv_sec || (t.tv_sec + 1 == aNow.tv_sec && t.tv_nsec <= aNow.tv_nsec);
  };
  return longBefore(aModified) && longBefore(aChanged);
}

// Whether two statuses are those of one file, unchanged since: the same
// inode, size and modification and change times.
inline bool SameFileStatus(const struct stat& aOne, const struct stat& aOther) noexcept {
  return aOne.st_dev == aOther.st_dev && aOne.st_ino == aOther.st_ino && aOne.st_size == aOther.st_size &&
         aOne.st_mtim.tv_sec == aOther.st_mtim.tv_sec && aOne.st_mtim.tv_nsec == aOther.st_mtim.tv_nsec &&
         aOne.st_ctim.tv_sec == aOther.st_ctim.tv_sec && aOne.st_ctim.tv_nsec == aOther.st_ctim.tv_nsec;
}

// The real-time clock, as file times count.
inline timespec FileClockNow() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace cx
