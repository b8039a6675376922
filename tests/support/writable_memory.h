// The process's writable memory read as it is, for the tests that look for
// copies of decrypted content left behind: every mapping the process can
// read and write (the heap and the allocator's other arenas, every thread's
// stack, the writable data of the program and of each library), scanned
// for a tag. Under a sanitizer, whose shadow memory is too large to read
// and whose allocator keeps freed blocks elsewhere, the scan means nothing:
// CX_TEST_NO_MEMORY_SCAN is defined there.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_TEST_NO_MEMORY_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CX_TEST_NO_MEMORY_SCAN 1
#endif
#endif

namespace cxtest {

// A range of memory a scan leaves out (the test's own copies of the tag).
struct TOwnBytes {
  const void* At;
  size_t Size;
};

// The mappings of the process that it may read and write.
inline std::vector<std::pair<uintptr_t, uintptr_t>> WritableMappings() {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms;
    in >> span >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const size_t dash = span.find('-');
    ranges.emplace_back(std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16));
  }
  return ranges;
}

// Copies of the tag aTag (aSize bytes) in the process's writable memory,
// those inside aOwn left out.
inline size_t TagsInWritableMemory(const void* aTag, size_t aSize, const std::vector<TOwnBytes>& aOwn) {
  size_t n = 0;
  for (const auto& [from, to] : WritableMappings()) {
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto* end = reinterpret_cast<const unsigned char*>(to);
    while (p < end) {
      const void* hit = memmem(p, size_t(end - p), aTag, aSize);
      if (!hit) break;
      bool own = false;
      for (const TOwnBytes& o : aOwn)
        own = own || (hit >= o.At && static_cast<const unsigned char*>(hit) < static_cast<const unsigned char*>(o.At) + o.Size);
      if (!own) ++n;
      p = static_cast<const unsigned char*>(hit) + aSize;
    }
  }
  return n;
}

}  // namespace cxtest
