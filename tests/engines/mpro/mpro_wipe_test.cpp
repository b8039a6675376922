// Decrypted content in the memory of the Message-PRO engine and its library:
// after DecodeData through the dispatcher and the host's wiping of its own
// buffer, no copy of the content is left in the process's heap, live or
// freed, nor after ClearCash and DoneCryptoEngine.
//
// The heap is read as it is: every private writable mapping of the process
// that no file backs (the main heap, the allocator's other arenas and large
// blocks), scanned for a tag that each 32-byte cell of the content begins
// with. The allocator writes its own links only into the first 16 bytes of
// a freed block, so a freed copy keeps nearly every tag. The content and the
// host's buffer lie outside the heap. Under a sanitizer, whose allocator
// keeps freed blocks elsewhere and whose shadow memory is too large to read,
// the case is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "mpro_hub.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_TEST_NO_HEAP_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CX_TEST_NO_HEAP_SCAN 1
#endif
#endif

namespace mptest {
namespace {

constexpr char kTag[] = "<mpro-plaintext>";
constexpr size_t kTagSize = sizeof kTag - 1;
constexpr size_t kCells = 256;
constexpr size_t kContentSize = kCells * 32;
static_assert(kTagSize == 16);

// The host's buffer: the content, then the envelope and the content again.
unsigned char gBuffer[kContentSize + 8192];

// The cell's bytes after the tag: its number and a fixed pattern.
unsigned char CellByte(size_t aCell, size_t aAt) { return static_cast<unsigned char>(aCell * 7 + aAt * 13 + 1); }

void FillContent(unsigned char* p) {
  for (size_t c = 0; c < kCells; ++c) {
    std::memcpy(p + c * 32, kTag, kTagSize);
    for (size_t k = kTagSize; k < 32; ++k) p[c * 32 + k] = CellByte(c, k);
  }
}

bool IsContent(const unsigned char* p) {
  for (size_t c = 0; c < kCells; ++c) {
    if (std::memcmp(p + c * 32, kTag, kTagSize) != 0) return false;
    for (size_t k = kTagSize; k < 32; ++k)
      if (p[c * 32 + k] != CellByte(c, k)) return false;
  }
  return true;
}

// Tags in the heap (the host's buffer left out).
size_t TagsInHeap() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms, offset, device, inode, path;
    in >> span >> perms >> offset >> device >> inode;
    std::getline(in >> std::ws, path);
    if (perms != "rw-p" || !(path.empty() || path == "[heap]")) continue;
    const size_t dash = span.find('-');
    ranges.emplace_back(std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16));
  }
  const auto own = reinterpret_cast<uintptr_t>(gBuffer);
  size_t n = 0;
  for (const auto& [from, to] : ranges) {
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const auto* end = reinterpret_cast<const unsigned char*>(to);
    while (p < end) {
      const void* hit = memmem(p, size_t(end - p), kTag, kTagSize);
      if (!hit) break;
      const auto at = reinterpret_cast<uintptr_t>(hit);
      if (at < own || at >= own + sizeof gBuffer) ++n;
      p = static_cast<const unsigned char*>(hit) + kTagSize;
    }
  }
  return n;
}

class MproWipe : public MproHubTest {
 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_HEAP_SCAN
    GTEST_SKIP() << "the sanitizer's heap cannot be scanned";
#endif
  }
};

TEST_F(MproWipe, DecodeDataLeavesNoCopyOfTheContentInTheHeap) {
  TUserDirs u("pse");
  // The content goes to the file from the host's buffer straight (a stream
  // would copy it into a heap buffer of its own).
  FillContent(gBuffer);
  const int fd = ::open((tmp / "data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, gBuffer, kContentSize), ssize_t(kContentSize));
  ::close(fd);
  explicit_bzero(gBuffer, sizeof gBuffer);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "data") +
        " -out " + (tmp / "env") + " " + (Pki::Get() / "Ivanov.pem"));
  std::filesystem::remove(tmp / "data");
  const Bytes env = ReadFile(tmp / "env");
  ASSERT_LE(env.size(), sizeof gBuffer);
  std::memcpy(gBuffer, env.data(), env.size());

  CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
  ASSERT_EQ(TagsInHeap(), 0u);
  int32_t size = int32_t(env.size());
  char16_t uid[800];
  ASSERT_EQ(Hub().DecodeData(e, gBuffer, &size, uid), 0);
  ASSERT_EQ(size, int32_t(kContentSize));
  EXPECT_TRUE(IsContent(gBuffer));
  explicit_bzero(gBuffer, sizeof gBuffer);
  EXPECT_EQ(TagsInHeap(), 0u) << "after the host wiped its buffer";
  Hub().ClearCash(e);
  Hub().DoneCryptoEngine(e);
  engines_.clear();
  EXPECT_EQ(TagsInHeap(), 0u) << "after ClearCash and DoneCryptoEngine";
}

}  // namespace
}  // namespace mptest
