// Opening a file for reading that is known to be a regular file. A name
// given by a user or a parameter may lead to a FIFO or a device, whose
// open or read would wait for a peer for ever; such a file is refused
// without waiting.
#pragma once

#include <sys/stat.h>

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

// The most a named input (a CRL, a certificate delivered as a file) may
// hold when it is read or copied whole: more than the largest CRL a bank
// publishes.
inline constexpr int64_t kMaxNamedInputSize = 64ll << 20;

}  // namespace cx
