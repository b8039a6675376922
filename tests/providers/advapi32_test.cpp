// The advapi32 stand-in: a verify context of the base provider only, and
// random bytes for an open context only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "cx_callconv.h"

namespace {

using TAcquire = int32_t(CX_STDCALL*)(uintptr_t*, const char16_t*, const char16_t*, uint32_t,
                                      uint32_t);
using TRelease = int32_t(CX_STDCALL*)(uintptr_t, uint32_t);
using TGenRandom = int32_t(CX_STDCALL*)(uintptr_t, uint32_t, uint8_t*);

constexpr char16_t kBase[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr uint32_t kVerify = 0xF0000000;

// Each test opens the library by path, binds the three exports and closes it in TearDown; a failed
// ASSERT in SetUp ends the test, but TearDown still closes Lib.
class Advapi32StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    Lib = dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr) << dlerror();
    Acquire = reinterpret_cast<TAcquire>(dlsym(Lib, "CryptAcquireContextW"));
    Release = reinterpret_cast<TRelease>(dlsym(Lib, "CryptReleaseContext"));
    Gen = reinterpret_cast<TGenRandom>(dlsym(Lib, "CryptGenRandom"));
    ASSERT_TRUE(Acquire && Release && Gen);
  }
  void TearDown() override {
    if (Lib) dlclose(Lib);
  }
  void* Lib = nullptr;
  TAcquire Acquire = nullptr;
  TRelease Release = nullptr;
  TGenRandom Gen = nullptr;
};

// Acquire returns 1 on success and 0 on refusal. It refuses provider type 2, flag 8, a named
// container and a null handle pointer, with or without kVerify.
TEST_F(Advapi32StandIn, OnlyAVerifyOrDefaultContextOfTheBaseProvider) {
  uintptr_t h = 0;
  EXPECT_EQ(Acquire(&h, nullptr, kBase, 2, kVerify), 0);
  EXPECT_EQ(Acquire(&h, nullptr, kBase, 1, 8), 0);  // a new key set
  EXPECT_EQ(Acquire(&h, u"container", kBase, 1, 0), 0);
  ASSERT_EQ(Acquire(&h, nullptr, nullptr, 1, 0), 1);  // the default container
  uint8_t bytes[16];
  EXPECT_EQ(Gen(h, sizeof bytes, bytes), 1);
  EXPECT_EQ(Release(h, 0), 1);
  EXPECT_EQ(Acquire(&h, u"container", kBase, 1, kVerify), 0);
  EXPECT_EQ(Acquire(&h, nullptr, u"Other Provider", 1, kVerify), 0);
  EXPECT_EQ(Acquire(nullptr, nullptr, kBase, 1, kVerify), 0);
  ASSERT_EQ(Acquire(&h, nullptr, kBase, 1, kVerify), 1);
  uintptr_t h2 = 0;
  ASSERT_EQ(Acquire(&h2, nullptr, nullptr, 1, kVerify), 1);
  // Each acquire gives its own handle, so releasing one leaves the other usable.
  EXPECT_NE(h, h2);
  EXPECT_EQ(Release(h2, 0), 1);
  // A handle is released once: the second release of h2 is refused.
  EXPECT_EQ(Release(h2, 0), 0);
  // A release with nonzero flags is refused and leaves h open, as the next line shows.
  EXPECT_EQ(Release(h, 1), 0);
  EXPECT_EQ(Release(h, 0), 1);
}

TEST_F(Advapi32StandIn, RandomBytesForAnOpenContextOnly) {
  uintptr_t h = 0;
  ASSERT_EQ(Acquire(&h, nullptr, kBase, 1, kVerify), 1);
  uint8_t a[64] = {}, b[64] = {};
  EXPECT_EQ(Gen(h, sizeof a, a), 1);
  EXPECT_EQ(Gen(h, sizeof b, b), 1);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // A zero length needs no buffer; a nonzero length with a null buffer is refused.
  EXPECT_EQ(Gen(h, 0, nullptr), 1);
  EXPECT_EQ(Gen(h, 4, nullptr), 0);
  EXPECT_EQ(Release(h, 0), 1);
  EXPECT_EQ(Gen(h, sizeof a, a), 0);
  EXPECT_EQ(Gen(0, sizeof a, a), 0);
}

}  // namespace
