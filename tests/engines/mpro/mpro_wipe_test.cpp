// Decrypted content in the memory of the Message-PRO engine and its library:
// after DecodeData through the dispatcher and the host's wiping of its own
// buffer, no copy of the content is left in the process's writable memory,
// the heap (live or freed blocks) and the stacks of its threads among it,
// nor after ClearCash and DoneCryptoEngine.
//
// The memory is read as it is (writable_memory.h), scanned for a tag that
// each 32-byte cell of the content begins with. The allocator writes its
// own links only into the first 16 bytes of a freed block, so a freed copy
// keeps nearly every tag; a stack keeps what the calls that ran on it left
// below the caller's frame. The content and the host's buffer lie outside
// the heap, and the envelope is made by the openssl command, so that only
// the engine's and the library's copies are found. Under a sanitizer the
// case is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "mpro_hub.h"
#include "../../support/writable_memory.h"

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

// Tags in the process's writable memory, the host's buffer left out.
size_t TagsLeft() { return cxtest::TagsInWritableMemory(kTag, kTagSize, {{gBuffer, sizeof gBuffer}}); }

class MproWipe : public MproHubTest {
 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_MEMORY_SCAN
    GTEST_SKIP() << "the sanitizer's memory cannot be scanned";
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
  ASSERT_EQ(TagsLeft(), 0u);
  int32_t size = int32_t(env.size());
  char16_t uid[800];
  ASSERT_EQ(Hub().DecodeData(e, gBuffer, &size, uid), 0);
  ASSERT_EQ(size, int32_t(kContentSize));
  EXPECT_TRUE(IsContent(gBuffer));
  explicit_bzero(gBuffer, sizeof gBuffer);
  EXPECT_EQ(TagsLeft(), 0u) << "after the host wiped its buffer";
  Hub().ClearCash(e);
  Hub().DoneCryptoEngine(e);
  engines_.clear();
  EXPECT_EQ(TagsLeft(), 0u) << "after ClearCash and DoneCryptoEngine";
}

}  // namespace
}  // namespace mptest
