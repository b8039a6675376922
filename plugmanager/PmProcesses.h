// Processes and their loaded shared libraries, read from /proc, and ending a
// process safely; the exported names of a shared library read from its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pm {

struct TModuleEntry {
  uint64_t Base = 0;          // lowest address the file is mapped at
  std::u16string FileName;    // full path
};

struct TProcessEntry {
  std::u16string ImageName;   // base name of the executable
  uint64_t StartTime = 0;     // clock ticks after boot (/proc/<pid>/stat)
  std::vector<TModuleEntry> Modules;   // shared libraries, in address order
};

// Identifiers of all processes, ascending.
std::vector<uint32_t> EnumProcessIds();
// False when the process is gone or its executable and memory map cannot be
// read (another user's process, a kernel thread).
bool ReadProcessEntry(uint32_t pid, TProcessEntry& entry);
// False when the process is gone.
bool ReadProcessStartTime(uint32_t pid, uint64_t& startTime);

// Ends the process with SIGKILL through a process file descriptor and waits
// until it has ended. Before the signal it checks, on the descriptor's
// process, that the start time still equals startTime and that a library of
// the base name moduleBaseName (letter case ignored; skipped when empty) is
// still mapped, so a reused process identifier is never hit. False when the
// check fails or the signal cannot be sent.
bool KillVerifiedProcess(uint32_t pid, uint64_t startTime, const std::u16string& moduleBaseName);

// Exported names of an ELF shared library of this machine's architecture,
// from its dynamic symbol table, without loading it. Returns 0, or the
// Windows error code of the failed load: 2 file not found, 5 access denied,
// 193 not a valid shared library.
uint32_t ReadElfExports(const std::u16string& fileName, std::vector<std::string>& exports);

}  // namespace pm
