// Decrypted content in the memory of the CryptoAPI engine and its stand-in:
// a decryption through the dispatcher frees no block that still holds the
// content and, once the host wiped its buffer, leaves no copy of it in the
// process's writable memory (stacks included), and a length query of the stand-in's CryptEncryptMessage that no
// call follows keeps no copy of the content.
//
// This program's own operator new and delete keep every live block in a
// list and look into each block freed while a case watches; the engine and
// the stand-in, loaded at run time, allocate through them too. Under a
// sanitizer, whose allocator cannot be replaced, the cases are skipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "capi_api.h"
#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "../../support/writable_memory.h"
#include "capi_home.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_TEST_NO_OWN_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CX_TEST_NO_OWN_NEW 1
#endif
#endif

namespace {

// The content the cases look for: 64 cells of 32 bytes, each beginning with
// the tag, so that any copy of 48 bytes or more of it holds the tag whole.
constexpr char kTag[] = "<plaintext-cell>";
constexpr size_t kTagSize = sizeof kTag - 1;
constexpr size_t kContentSize = 64 * 32;

// A block of the program's operator new: the header, then the caller's
// bytes. Live blocks form a ring around gLive.
struct alignas(16) TBlock {
  TBlock* Prev;
  TBlock* Next;
  size_t Size;
};
TBlock gLive{&gLive, &gLive, 0};
std::mutex gLiveLock;
std::atomic<bool> gWatching{false};
std::atomic<int> gFreedWithTag{0};

bool HoldsTag(const void* p, size_t n) { return memmem(p, n, kTag, kTagSize) != nullptr; }

}  // namespace

#ifndef CX_TEST_NO_OWN_NEW
void* operator new(std::size_t aSize) {
  auto* b = static_cast<TBlock*>(std::malloc(sizeof(TBlock) + aSize));
  if (!b) throw std::bad_alloc();
  // Zeroed, so that a block holds only what its owner wrote, never what an
  // earlier owner of the memory (libcrypto's buffers among them) left.
  std::memset(b + 1, 0, aSize);
  b->Size = aSize;
  {
    std::lock_guard<std::mutex> lock(gLiveLock);
    b->Prev = &gLive;
    b->Next = gLive.Next;
    gLive.Next->Prev = b;
    gLive.Next = b;
  }
  return b + 1;
}
void operator delete(void* aPtr) noexcept {
  if (!aPtr) return;
  TBlock* b = static_cast<TBlock*>(aPtr) - 1;
  {
    std::lock_guard<std::mutex> lock(gLiveLock);
    b->Prev->Next = b->Next;
    b->Next->Prev = b->Prev;
  }
  if (gWatching.load() && HoldsTag(aPtr, b->Size)) ++gFreedWithTag;
  std::free(b);
}
void operator delete(void* aPtr, std::size_t) noexcept { operator delete(aPtr); }
#endif

namespace {

#define CAPI_WIPE_ENTRIES(X) \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(EncodeData) X(DecodeData)

CX_TEST_HUB(CAPI_WIPE_ENTRIES)

constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

// Live blocks of the program's operator new that hold the tag.
int LiveBlocksWithTag() {
  std::lock_guard<std::mutex> lock(gLiveLock);
  int n = 0;
  for (const TBlock* b = gLive.Next; b != &gLive; b = b->Next)
    if (HoldsTag(b + 1, b->Size)) ++n;
  return n;
}

// The content and the buffers that carry it lie outside the heap, so that
// only the copies of the engine and the stand-in are found there.
unsigned char gContent[kContentSize];
unsigned char gBuffer[kContentSize + 8192];

class CapiWipe : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_wipe_"};

 protected:
  void SetUp() override {
#ifdef CX_TEST_NO_OWN_NEW
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#endif
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    for (size_t i = 0; i < kContentSize; i += 32) {
      std::memcpy(gContent + i, kTag, kTagSize);
      for (size_t k = kTagSize; k < 32; ++k) gContent[i + k] = static_cast<unsigned char>(std::rand());
    }
    cxtest::Shell("cd '" + FDir + "' && mkdir -p home && " + capitest::CaAndUserOneCommand(kProvider) +
                  " && openssl x509 -in one.pem -outform DER -out one.der");
  }
  void TearDown() override {
    if (FEngine) Hub().DoneCryptoEngine(FEngine);
  }

  CxhubEngine* Engine() { return FEngine = capitest::OpenUserOne(Hub(), kProvider, FDir); }

  const std::string FDir = FHome.Dir();
  CxhubEngine* FEngine = nullptr;
};

// An envelope to the own user opened through the dispatcher: the content
// comes back, and no block freed during the decryption held it.
TEST_F(CapiWipe, DecryptionFreesNoBlockHoldingTheContent) {
  CxhubEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  std::memcpy(gBuffer, gContent, kContentSize);
  int32_t size = int32_t(kContentSize);
  ASSERT_EQ(Hub().EncodeData(e, gBuffer, &size, u"User One"), 0);
  ASSERT_EQ(memmem(gBuffer, size_t(size), kTag, kTagSize), nullptr);
  gFreedWithTag = 0;
  gWatching = true;
  const int32_t r = Hub().DecodeData(e, gBuffer, &size, nullptr);
  gWatching = false;
  ASSERT_EQ(r, 0);
  ASSERT_EQ(size, int32_t(kContentSize));
  EXPECT_EQ(std::memcmp(gBuffer, gContent, kContentSize), 0);
  EXPECT_EQ(gFreedWithTag.load(), 0);
  EXPECT_EQ(LiveBlocksWithTag(), 0);
}

// An envelope of openssl's to the own user opened through the dispatcher:
// once the host wiped its buffer, no copy of the content is left in the
// process's writable memory (writable_memory.h: the heap, the stacks, the
// data of every library), nor after DoneCryptoEngine. The envelope is made
// by the openssl command, so that no encryption in this process leaves
// copies of its own.
TEST_F(CapiWipe, DecodeDataLeavesNoCopyOfTheContentInWritableMemory) {
  const int fd = ::open((FDir + "/data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, gContent, kContentSize), ssize_t(kContentSize));
  ::close(fd);
  cxtest::Shell("cd '" + FDir + "' && openssl cms -encrypt -engine gost -gost89 -binary -outform DER -in data"
                " -out env one.pem && rm data");
  const std::vector<uint8_t> env = cxtest::ReadBytes(FDir + "/env");
  ASSERT_FALSE(env.empty());
  ASSERT_LE(env.size(), sizeof gBuffer);
  std::memcpy(gBuffer, env.data(), env.size());
  const auto tagsLeft = [] {
    return cxtest::TagsInWritableMemory(kTag, kTagSize, {{gContent, sizeof gContent}, {gBuffer, sizeof gBuffer}});
  };
  CxhubEngine* e = Engine();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(tagsLeft(), 0u);
  int32_t size = int32_t(env.size());
  ASSERT_EQ(Hub().DecodeData(e, gBuffer, &size, nullptr), 0);
  ASSERT_EQ(size, int32_t(kContentSize));
  EXPECT_EQ(std::memcmp(gBuffer, gContent, kContentSize), 0);
  explicit_bzero(gBuffer, sizeof gBuffer);
  EXPECT_EQ(tagsLeft(), 0u) << "after the host wiped its buffer";
  Hub().DoneCryptoEngine(e);
  FEngine = nullptr;
  EXPECT_EQ(tagsLeft(), 0u) << "after DoneCryptoEngine";
}

// The stand-in's CryptEncryptMessage asked for the length only, the call
// never made: no block, live or freed, holds the content, and the call with
// the buffer still answers the envelope of that length.
TEST_F(CapiWipe, LengthQueryKeepsNoCopyOfTheContent) {
  void* lib = dlopen((std::string(CX_BIN_DIR) + "/crypt32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto encrypt = reinterpret_cast<PFN_CryptEncryptMessage>(dlsym(lib, "CryptEncryptMessage"));
  const auto create = reinterpret_cast<PFN_CertCreateCertificateContext>(dlsym(lib, "CertCreateCertificateContext"));
  const auto release = reinterpret_cast<PFN_CertFreeCertificateContext>(dlsym(lib, "CertFreeCertificateContext"));
  ASSERT_TRUE(encrypt && create && release);
  const std::vector<uint8_t> der = cxtest::ReadBytes(FDir + "/one.der");
  PCCERT_CONTEXT cert = create(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), DWORD(der.size()));
  ASSERT_NE(cert, nullptr);
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.643.2.2.21");
  gFreedWithTag = 0;
  gWatching = true;
  DWORD length = 0;
  const BOOL asked = encrypt(&para, 1, &cert, gContent, DWORD(kContentSize), nullptr, &length);
  gWatching = false;
  ASSERT_TRUE(asked);
  EXPECT_GT(length, DWORD(kContentSize));
  EXPECT_EQ(LiveBlocksWithTag(), 0);
  EXPECT_EQ(gFreedWithTag.load(), 0);
  // The call that follows gets an envelope of the length answered.
  DWORD size = length;
  ASSERT_TRUE(encrypt(&para, 1, &cert, gContent, DWORD(kContentSize), gBuffer, &size));
  EXPECT_EQ(size, length);
  release(cert);
  dlclose(lib);
}

}  // namespace
