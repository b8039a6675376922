// Opening a file for reading that is known to be a regular file. A name
// given by a user or a parameter may lead to a FIFO or a device, whose
// open or read would wait for a peer for ever; such a file is refused
// without waiting.
#pragma once

#include <cstdint>
#include <string>

namespace cx {

// Opens the file nativeName (a native path) read-only without waiting on a
// special file; a descriptor (blocking reads, close-on-exec) when it is a
// regular file, with its length in *size when size is given. -1 otherwise,
// errno telling why (EINVAL for a file that is not a regular file).
int OpenRegularFile(const std::string& nativeName, int64_t* size = nullptr) noexcept;

}  // namespace cx
