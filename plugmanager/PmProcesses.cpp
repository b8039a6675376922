/*
 * Lists processes from /proc, reads each one's executable base name, start time and mapped shared
 * libraries, and ends a process through a process file descriptor after rechecking that it is
 * still the listed one. ReadProcessEntry combines the exe link, ReadProcessStartTime and
 * ReadModules. KillVerifiedProcess calls the last two again on the process its descriptor pins, so
 * the check and the signal concern the same process. ReadElfExports reads a whole library file
 * into memory and walks its section table with bounds-checked ReadAt copies to list the defined
 * dynamic symbols, answering with the Windows codes 2, 5 or 193 on failure.
 */
#include "PmProcesses.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "PmCommon.h"
#include "platform/platform.h"

namespace pm {

namespace {

// The name is upper-cased before the ".SO." search so that the search ignores letter case;
// "libx.so.6" matches through the inner ".SO.", "libx.so" through the suffix, and "libx.sox"
// matches neither.
bool IsSharedObjectName(std::u16string_view baseName) {
  std::u16string up = UpperCase(baseName);
  return EndsText(u".so", up) || up.find(u".SO.") != std::u16string::npos;
}

// Shared libraries mapped into the process, by /proc/<pid>/maps.
bool ReadModules(uint32_t pid, std::vector<TModuleEntry>& modules) {
  std::string maps;
  // False when the map cannot be read, which happens when the process is gone or belongs to
  // another user.
  if (ReadFileBytes("/proc/" + std::to_string(pid) + "/maps", maps) != 0) return false;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    // address perms offset dev inode path
    std::istringstream ls(line);
    std::string range, perms, offset, dev, inode;
    // Each map line holds at least the five fixed fields; a shorter line is skipped rather than
    // ending the read.
    if (!(ls >> range >> perms >> offset >> dev >> inode)) continue;
    std::string path;
    // The path is the rest of the line after the inode; anonymous mappings leave it blank, and
    // pseudo entries such as "[heap]" or "[stack]" do not start with '/', so both are skipped.
    std::getline(ls, path);
    size_t b = path.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    path = path.substr(b);
    if (path.empty() || path[0] != '/') continue;
    // The kernel appends " (deleted)" to files unlinked after mapping; stripping it keeps the name
    // comparable with the file's real name.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    std::u16string file = plat::Utf8ToUtf16(path);
    if (!IsSharedObjectName(ExtractFileName(file))) continue;
    // The range looks like "7f12a000-7f12c000"; strtoull reads hex digits up to the '-', giving
    // the start 0x7f12a000.
    uint64_t start = std::strtoull(range.c_str(), nullptr, 16);
    // One library is mapped in several segments; they merge into one entry that keeps the lowest
    // start. Entries stay in the order of each file's first line, and the maps file lists
    // ascending addresses.
    bool seen = false;
    for (auto& m : modules)
      if (m.FileName == file) {
        m.Base = std::min(m.Base, start);
        seen = true;
      }
    if (!seen) modules.push_back({start, file});
  }
  return true;
}

}  // namespace

// Only names made of digits are kept, so "self" and "sys" drop out. 0 and values above the 32-bit
// range are dropped too. The result is empty when /proc cannot be opened, and it is sorted because
// readdir gives no order.
std::vector<uint32_t> EnumProcessIds() {
  std::vector<uint32_t> ids;
  DIR* d = opendir("/proc");
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (!*n) continue;
    bool digits = true;
    for (const char* p = n; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (!digits) continue;
    unsigned long v = std::strtoul(n, nullptr, 10);
    if (v > 0 && v <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(v));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ReadProcessStartTime(uint32_t pid, uint64_t& startTime) {
  std::string stat;
  if (ReadFileBytes("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return false;
  // The command name in parentheses may hold blanks and parentheses: fields
  // are counted after the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ")"; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(in >> field)) return false;
  // Field 22 is the start time in clock ticks after boot; a field that is not a number reads as 0.
  startTime = std::strtoull(field.c_str(), nullptr, 10);
  return true;
}

bool ReadProcessEntry(uint32_t pid, TProcessEntry& entry) {
  // The entry is cleared first. ImageName and Modules are set only after all three reads succeed,
  // while StartTime may already be set when a later read fails.
  entry = {};
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  // readlink adds no terminating zero, so n bytes are copied. It fails for kernel threads and for
  // processes the caller may not inspect.
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (!ReadProcessStartTime(pid, entry.StartTime)) return false;
  std::vector<TModuleEntry> modules;
  if (!ReadModules(pid, modules)) return false;
  entry.ImageName = ExtractFileName(plat::Utf8ToUtf16(exe));
  entry.Modules = std::move(modules);
  return true;
}

bool KillVerifiedProcess(uint32_t pid, uint64_t startTime, const std::u16string& moduleBaseName) {
  // A zero start time marks a process whose entry was never read, so it is refused along with pid
  // 0.
  if (pid == 0 || startTime == 0) return false;
  // From here the descriptor refers to one process; if that process ends, later checks and the
  // signal fail on it instead of reaching a newcomer with the same identifier.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // The descriptor now pins one process; make sure it is the one listed.
  uint64_t now = 0;
  // A pid reused before pidfd_open belongs to a process with another start time, so this
  // comparison rejects it.
  if (!ReadProcessStartTime(pid, now) || now != startTime) return false;
  if (!moduleBaseName.empty()) {
    std::vector<TModuleEntry> modules;
    if (!ReadModules(pid, modules)) return false;
    bool mapped = false;
    // The library is matched by base name with letter case ignored, so "/usr/lib/libX.so" matches
    // "libx.so".
    for (const auto& m : modules) mapped = mapped || SameText(ExtractFileName(m.FileName), moduleBaseName);
    if (!mapped) return false;
  }
  // The signal goes through the descriptor, not the numeric pid, so it reaches only the checked
  // process.
  if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) return false;
  // The descriptor becomes readable once the process has ended.
  pollfd p{fd, POLLIN, 0};
  // Waits without a timeout and retries after a signal interruption. Any other poll error ends the
  // wait, and the kill still counts as done.
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) break;
  return true;
}

namespace {

#if defined(__x86_64__)
// The architecture is fixed at compile time; libraries built for another machine are rejected with
// 193.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unsupported architecture"
#endif

// The bounds test subtracts instead of adding, so a huge offset cannot wrap around. With 100
// bytes, offset 96 and an 8-byte T, 100 - 96 = 4 < 8 and the read fails. memcpy avoids unaligned
// access.
template <class T>
bool ReadAt(const std::string& data, uint64_t offset, T& out) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

}  // namespace

uint32_t ReadElfExports(const std::u16string& fileName, std::vector<std::string>& exports) {
  exports.clear();
  std::string native = plat::ToNativePath(fileName);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  // A permission error maps to 5 (access denied); every other open failure maps to 2 (not found).
  if (fd < 0) return errno == EACCES || errno == EPERM ? 5 : 2;
  struct stat st;
  // Directories, devices and files over 1 GiB are rejected before any memory is reserved for them.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1LL << 30)) {
    close(fd);
    return 193;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // Reads until the whole size is in, retrying interrupted reads; end of file or an error stops
  // early, and the short result is rejected as 193.
  while (done < data.size()) {
    ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != data.size()) return 193;

  Elf64_Ehdr eh;
  // Only 64-bit, little-endian, shared-object files of this machine pass; executables (ET_EXEC)
  // and 32-bit libraries give 193.
  if (!ReadAt(data, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_type != ET_DYN || eh.e_machine != kMachine)
    return 193;
  if (eh.e_shoff == 0 || eh.e_shnum == 0) return 0;   // no section table: nothing to list
  // A smaller entry size would make each ReadAt of an Elf64_Shdr overlap the next entry.
  if (eh.e_shentsize < sizeof(Elf64_Shdr)) return 193;
  // Checks the index against e_shnum as well as the file bounds, because sh_link is taken from the
  // file and may point past the table.
  auto section = [&](uint32_t i, Elf64_Shdr& sh) {
    return i < eh.e_shnum && ReadAt(data, eh.e_shoff + uint64_t(i) * eh.e_shentsize, sh);
  };
  for (uint32_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!section(i, sh)) return 193;
    // Only dynamic symbol tables hold the exports; if there are several, their names are all
    // appended.
    if (sh.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strs;
    // The linked section is the table's string table; its whole extent must lie inside the file
    // before any name is read from it.
    if (!section(sh.sh_link, strs) || strs.sh_offset > data.size() ||
        data.size() - strs.sh_offset < strs.sh_size)
      return 193;
    if (sh.sh_entsize < sizeof(Elf64_Sym) || sh.sh_offset > data.size() ||
        data.size() - sh.sh_offset < sh.sh_size)
      return 193;
    // With sh_size 240 and sh_entsize 24 this gives 10 symbols; a larger entry size steps over the
    // extra bytes of each entry.
    uint64_t count = sh.sh_size / sh.sh_entsize;
    for (uint64_t s = 0; s < count; ++s) {
      Elf64_Sym sym;
      if (!ReadAt(data, sh.sh_offset + s * sh.sh_entsize, sym)) return 193;
      unsigned bind = ELF64_ST_BIND(sym.st_info), type = ELF64_ST_TYPE(sym.st_info);
      unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
      // Keeps defined, named symbols with global, weak or unique binding and default or protected
      // visibility; section and file symbols are not exports.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
      if (type == STT_SECTION || type == STT_FILE) continue;
      // The name offset must fall inside the string table, and strnlen is capped at the table's
      // end so a missing terminator cannot run past it.
      if (sym.st_name >= strs.sh_size) continue;
      const char* base = data.data() + strs.sh_offset + sym.st_name;
      size_t maxLen = strs.sh_size - sym.st_name;
      size_t len = strnlen(base, maxLen);
      if (len == maxLen) continue;   // not terminated inside the table
      exports.emplace_back(base, len);
    }
  }
  // Also reached when the file has no dynamic symbol table, with exports left empty.
  return 0;
}

}  // namespace pm
