// The peak of the heap during a call, counted by the program's own malloc,
// calloc, realloc, free and aligned allocations, which hand every block to
// the C library's allocator (__libc_malloc and its kind) and count the
// bytes of the live blocks (malloc_usable_size). Every library the program
// loads allocates through them: operator new, libcrypto and the C library's
// own callers of malloc among them. Include this header in one source of a
// program of its own (it replaces the allocator of the whole process).
// Under a sanitizer, whose allocator cannot be replaced, nothing is
// replaced and CX_TEST_NO_HEAP_PEAK is defined.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_TEST_NO_HEAP_PEAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CX_TEST_NO_HEAP_PEAK 1
#endif
#endif

namespace cxtest::heap {

inline std::atomic<int64_t> gLive{0};
inline std::atomic<int64_t> gPeak{0};

inline void Count(int64_t aBytes) {
  const int64_t live = gLive.fetch_add(aBytes) + aBytes;
  for (int64_t peak = gPeak.load(); live > peak && !gPeak.compare_exchange_weak(peak, live);) {
  }
}

inline void* Counted(void* aBlock) {
  if (aBlock) Count(int64_t(malloc_usable_size(aBlock)));
  return aBlock;
}

// The bytes of live blocks now.
inline int64_t Live() { return gLive.load(); }

// The highest count of live bytes that aCall reached beyond the count
// before it.
template <class F>
int64_t PeakGrowth(F aCall) {
  const int64_t before = gLive.load();
  gPeak.store(before);
  aCall();
  return gPeak.load() - before;
}

}  // namespace cxtest::heap

#ifndef CX_TEST_NO_HEAP_PEAK
extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(size_t aSize) noexcept { return cxtest::heap::Counted(__libc_malloc(aSize)); }
void* calloc(size_t aCount, size_t aSize) noexcept { return cxtest::heap::Counted(__libc_calloc(aCount, aSize)); }
void free(void* aBlock) noexcept {
  if (!aBlock) return;
  cxtest::heap::Count(-int64_t(malloc_usable_size(aBlock)));
  __libc_free(aBlock);
}
void* realloc(void* aBlock, size_t aSize) noexcept {
  const int64_t old = aBlock ? int64_t(malloc_usable_size(aBlock)) : 0;
  void* block = __libc_realloc(aBlock, aSize);
  if (block || aSize == 0) cxtest::heap::Count(-old);
  return cxtest::heap::Counted(block);
}
void* memalign(size_t aAlignment, size_t aSize) noexcept { return cxtest::heap::Counted(__libc_memalign(aAlignment, aSize)); }
void* aligned_alloc(size_t aAlignment, size_t aSize) noexcept { return memalign(aAlignment, aSize); }
int posix_memalign(void** aOut, size_t aAlignment, size_t aSize) noexcept {
  if (aAlignment < sizeof(void*) || (aAlignment & (aAlignment - 1)) != 0) return EINVAL;
  void* block = memalign(aAlignment, aSize);
  if (!block) return ENOMEM;
  *aOut = block;
  return 0;
}
void* valloc(size_t aSize) noexcept { return memalign(4096, aSize); }
}
#endif
