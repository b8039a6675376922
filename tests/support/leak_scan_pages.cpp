// Linked into every test program and test host of an AddressSanitizer
// build. The leak check at a program's exit reads every writable segment of
// every module, the sanitizer run-time's own among them: some 10 MB of
// zero-initialised tables of which a short test touches little. Each
// untouched page it reads costs a page fault of its own (some 2,600 a
// process, about a third of a short test's processor time on a virtual
// machine, where faults are dear). At start the run-time's zero-initialised
// data is offered huge pages and mapped in one call, so that the check
// reads the same bytes with a handful of faults. Nothing is left out of the
// check: it scans what it scanned before.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it, which costs nothing
#endif

namespace {

bool IsSanitizerRuntime(const char* aName) {
  return aName && (std::strstr(aName, "libclang_rt.asan") || std::strstr(aName, "/libasan.so"));
}

int MapRuntimeZeroPages(dl_phdr_info* aInfo, size_t, void*) {
  if (!IsSanitizerRuntime(aInfo->dlpi_name)) return 0;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < aInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = aInfo->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || !(p.p_flags & PF_W) || p.p_memsz <= p.p_filesz) continue;
    // The zero-initialised part past the segment's last file page.
    const uintptr_t start = aInfo->dlpi_addr + p.p_vaddr;
    const uintptr_t from = (start + p.p_filesz + page - 1) & ~(page - 1);
    const uintptr_t to = (start + p.p_memsz + page - 1) & ~(page - 1);
    if (to <= from) continue;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
  }
  return 1;
}

__attribute__((constructor)) void MapLeakScanPages() { dl_iterate_phdr(&MapRuntimeZeroPages, nullptr); }

}  // namespace
