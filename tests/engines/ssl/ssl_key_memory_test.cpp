// The OpenSSL engine's private key in the host's memory: after SignData on
// two handles of the same settings, ClearCash and DoneCryptoEngine through
// the dispatcher, no copy of the key's DER, nor of the private part of its
// base64 text as the key file holds it, is left in the process's writable
// memory (writable_memory.h: the heap with its freed blocks, the stacks, the
// data of every library).
//
// A freed block keeps its bytes but for the allocator's links at its start,
// so the scan looks for slices of the key's private part (from the private
// exponent on; the modulus is public and in the certificate too) of 24
// bytes, and of 32 characters of each base64 line that holds only private
// bytes: a copy is seen whole or in part. A copy planted in a freed block
// of the heap after the check must be seen, so that a scan that finds
// nothing shows the engine's copies gone, not a scan that cannot see them.
//
// The test's own copies of the key lie outside the heap (static buffers,
// read with read(2)); the key, its certificates and its files are made by
// the openssl command in child processes. Under a sanitizer, whose memory
// cannot be scanned, the calls still run (the sanitizer checks them) and
// the scan is left out.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DerReader.h"
#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "../../support/temp_folder.h"
#include "../../support/writable_memory.h"

namespace sslkeymemory {
namespace {

#define SSL_KEY_MEMORY_ENTRIES(X) \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(SignData) X(ClearCash) X(GetMaxSignatureLength) \
      X(GenerateNewSEK)

CX_TEST_HUB(SSL_KEY_MEMORY_ENTRIES)

// The key as the test knows it: its DER and its file's text, outside the
// heap.
unsigned char gDer[4096];
size_t gDerSize = 0;
char gText[4096];
size_t gTextSize = 0;
// Where the private part of the DER begins (the private exponent's tag).
size_t gPrivateAt = 0;

constexpr size_t kDerSlice = 24;
constexpr size_t kTextSlice = 32;

// A whole file into a static buffer with read(2): false when it does not fit.
bool ReadInto(const std::string& aPath, void* aBuf, size_t aRoom, size_t& aSize) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  aSize = 0;
  for (;;) {
    const ssize_t n = ::read(fd, static_cast<char*>(aBuf) + aSize, aRoom - aSize);
    if (n <= 0) break;
    aSize += size_t(n);
    if (aSize == aRoom) break;
  }
  ::close(fd);
  return aSize > 0 && aSize < aRoom;
}

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, ... }, alone (PKCS#1) or
// as the OCTET STRING of a PrivateKeyInfo (PKCS#8): the offset of d in the
// DER.
size_t PrivatePartAt() {
  cx::TDerCursor all(gDer, gDerSize, cx::TDerLengths::Definite), key;
  if (!all.Take(0x30, key) || !all.Empty()) return 0;
  cx::TDerCursor field, octets;
  if (cx::TDerCursor info = key; info.Take(0x02, field) && info.Next(0x30)) {
    // PrivateKeyInfo: version, algorithm, then the PKCS#1 key's octets.
    if (!info.Take(0x30, field) || !info.Take(0x04, octets)) return 0;
    cx::TDerCursor inner = octets;
    if (!inner.Take(0x30, key) || !inner.Empty()) return 0;
  }
  for (int i = 0; i < 3; ++i)
    if (!key.Take(0x02, field)) return 0;
  return key.Next(0x02) ? size_t(key.Data() - gDer) : 0;
}

// Slices of the key's private part found in the writable memory, the
// test's own copies left out: DER slices, then base64 slices; and how many
// slices of each a whole copy holds.
struct TFound {
  size_t Der = 0;
  size_t Text = 0;
  size_t DerSlices = 0;
  size_t TextSlices = 0;
};

TFound Scan() {
  const std::vector<cxtest::TOwnBytes> own = {{gDer, sizeof gDer}, {gText, sizeof gText}};
  TFound found;
  for (size_t at = gPrivateAt; at + kDerSlice <= gDerSize; at += kDerSlice, ++found.DerSlices)
    found.Der += cxtest::TagsInWritableMemory(gDer + at, kDerSlice, own);
  // A line of the text holds 3 key bytes for every 4 characters: slices are
  // taken from the lines that begin at or after d's tag.
  size_t chars = 0;
  for (size_t at = 0; at < gTextSize;) {
    size_t end = at;
    while (end < gTextSize && gText[end] != '\n' && gText[end] != '\r') ++end;
    if (chars / 4 * 3 >= gPrivateAt && end - at >= kTextSlice) {
      found.Text += cxtest::TagsInWritableMemory(gText + at, kTextSlice, own);
      ++found.TextSlices;
    }
    chars += end - at;
    while (end < gTextSize && (gText[end] == '\n' || gText[end] == '\r')) ++end;
    at = end;
  }
  return found;
}

// A CA, the user's certificate of serial 0x83 signed by it, an empty CRL
// of the CA, and the user's RSA key as the engine's key file (the base64
// lines of its PKCS#1 DER) under the name the engine looks for first; the
// same key as a PKCS#8 PrivateKeyInfo in db/key8.der, and its key file's
// text in db/83.key8.
constexpr char kMakeUser[] =
    "set -e; mkdir -p ab ca crl keys db; : > db/index.txt; echo 01 > db/crlnumber;"
    "printf '[ca]\\ndefault_ca=own\\n[own]\\ndatabase=db/index.txt\\ndefault_md=sha256\\n"
    "default_crl_days=30\\ncrlnumber=db/crlnumber\\n' > db/ca.cnf;"
    "openssl req -x509 -newkey rsa:1024 -nodes -keyout db/ca.key -subj /CN=CA/C=RU -days 3650"
    " -out db/ca.pem;"
    "openssl x509 -in db/ca.pem -outform DER -out ca/ca.cer;"
    "openssl req -new -newkey rsa:1024 -nodes -keyout db/user.pem -subj /CN=User -out db/user.req;"
    "openssl x509 -req -in db/user.req -CA db/ca.pem -CAkey db/ca.key -set_serial 0x83 -days 3650"
    " -outform DER -out ab/83.cer;"
    "openssl ca -gencrl -config db/ca.cnf -cert db/ca.pem -keyfile db/ca.key -out crl/c1.crl;"
    "openssl rsa -in db/user.pem -traditional -outform DER -out db/key.der;"
    "openssl base64 -in db/key.der -out keys/83.key;"
    "openssl pkcs8 -topk8 -nocrypt -inform DER -in db/key.der -outform DER -out db/key8.der;"
    "openssl base64 -in db/key8.der -out db/83.key8";

// The key of the DER file aDer and the key file aText, into the static
// buffers; false when they cannot be read or hold no RSA key (PKCS#1 or
// PKCS#8).
bool TakeKey(const std::string& aDer, const std::string& aText) {
  if (!ReadInto(aDer, gDer, sizeof gDer, gDerSize) || !ReadInto(aText, gText, sizeof gText, gTextSize))
    return false;
  gPrivateAt = PrivatePartAt();
  return gPrivateAt > 0;
}

// No slice of the key is left; and a whole copy planted in freed blocks of
// the heap is seen.
void ExpectNoCopyLeft() {
#ifndef CX_TEST_NO_MEMORY_SCAN
  const TFound left = Scan();
  EXPECT_EQ(left.Der, 0u) << "slices of the key's DER left";
  EXPECT_EQ(left.Text, 0u) << "slices of the key file's base64 left";

  // The DER and the text each in a block of its own, as the engine would
  // free them, a live block after them so that they stay heap blocks.
  void* der = std::malloc(gDerSize);
  void* text = std::malloc(gTextSize);
  void* fence = std::malloc(64);
  ASSERT_TRUE(der && text && fence);
  std::memcpy(der, gDer, gDerSize);
  std::memcpy(text, gText, gTextSize);
  // The copies are made before the blocks go (no store dropped as dead).
  asm volatile("" : : "r"(der), "r"(text) : "memory");
  std::free(der);
  std::free(text);
  const TFound seen = Scan();
  std::free(fence);
  EXPECT_GE(seen.Der, seen.DerSlices) << "the scan missed a freed copy of the DER";
  EXPECT_GE(seen.Text, seen.TextSlices) << "the scan missed a freed copy of the base64 text";
  EXPECT_GT(seen.DerSlices, 10u);
  EXPECT_GT(seen.TextSlices, 5u);
#endif
}

class SslKeyMemoryBase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Hub().Lib, nullptr) << dlerror(); }
  void TearDown() override { Done(); }

  // A handle with the parameters given.
  CxhubEngine* Engine(const std::vector<std::pair<int32_t, std::string>>& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"OpenSSL");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FEngines.push_back(e);
    for (const auto& [n, v] : aParams)
      EXPECT_EQ(Hub().SetCryptoParamValue(e, n, std::u16string(v.begin(), v.end()).c_str()), 0) << n;
    return e;
  }
  // ClearCash and DoneCryptoEngine on every handle.
  void Done() {
    for (CxhubEngine* e : FEngines) Hub().ClearCash(e);
    for (CxhubEngine* e : FEngines) Hub().DoneCryptoEngine(e);
    FEngines.clear();
  }

  cxtest::TTempFolder FTemp{"cx_ssl_keymem_"};
  const std::string FDir = FTemp.Path();
  std::vector<CxhubEngine*> FEngines;
};

class SslKeyMemory : public SslKeyMemoryBase, public ::testing::WithParamInterface<const char16_t*> {
 protected:
  void SetUp() override {
    SslKeyMemoryBase::SetUp();
    cxtest::Shell("cd '" + FDir + "' && (" + kMakeUser + ")");
    ASSERT_TRUE(TakeKey(FDir + FDerFile, FDir + "/keys/83.key"));
  }

  // A damaged key file: the DER whole, but the private exponent's tag not
  // an INTEGER's (written from the static buffer, so that no copy of the
  // test's own is in the heap). The engine refuses it, and its bytes are
  // read where they lie as a good key's are, never by a reader that copies
  // them.
  void DamagedKeyLeavesNoCopy() {
    gDer[gPrivateAt] = 0x04;
    const int fd = ::open((FDir + "/db/bad.der").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool written = ::write(fd, gDer, gDerSize) == ssize_t(gDerSize);
    ::close(fd);
    gDer[gPrivateAt] = 0x02;
    ASSERT_TRUE(written);
    cxtest::Shell("cd '" + FDir + "' && openssl base64 -in db/bad.der -out keys/83.key");
    ASSERT_TRUE(TakeKey(FDir + FDerFile, FDir + "/keys/83.key"));
    CxhubEngine* a = User();
    CxhubEngine* b = User();
    ASSERT_TRUE(a && b);
    EXPECT_NE(Sign(a), 0);
    EXPECT_NE(Sign(b), 0);
    Done();
    ExpectNoCopyLeft();
  }

  // Signs twice on two handles of the key file as it is, then ClearCash and
  // DoneCryptoEngine: no copy of the key is left.
  void SignTwiceOnTwoHandlesAndLookForCopies() {
#ifndef CX_TEST_NO_MEMORY_SCAN
    {
      const TFound before = Scan();
      ASSERT_EQ(before.Der + before.Text, 0u) << "the key is in memory before the engine read it";
    }
#endif
    CxhubEngine* a = User();
    CxhubEngine* b = User();
    ASSERT_TRUE(a && b);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Sign(a), 0);
      EXPECT_EQ(Sign(b), 0);
    }
    Done();
    ExpectNoCopyLeft();
  }

  // A handle over the folder in the sign mode of the case (5 names the key
  // file, the others its folder).
  CxhubEngine* User() {
    const std::u16string mode = GetParam();
    return Engine({{1, FDir + (mode == u"5" ? "/keys/83.key" : "/keys")},
                   {2, FDir + "/ab/83.cer"},
                   {3, FDir + "/ab"},
                   {4, FDir + "/ca"},
                   {5, FDir + "/crl"},
                   {22, std::string(mode.begin(), mode.end())}});
  }
  // The key's DER as the key file holds it (of the fixture's folder).
  std::string FDerFile = "/db/key.der";

  int32_t Sign(CxhubEngine* e) {
    static char data[] = "data signed with the key under watch";
    std::vector<char> sig(size_t(Hub().GetMaxSignatureLength(e)), 0);
    int32_t size = 0;
    return Hub().SignData(e, data, int32_t(sizeof data - 1), sig.data(), &size, u"");
  }
};

TEST_P(SslKeyMemory, NoCopyOfThePrivateKeyAfterClearCashAndDone) { SignTwiceOnTwoHandlesAndLookForCopies(); }

TEST_P(SslKeyMemory, NoCopyOfADamagedKeyTheEngineRefuses) { DamagedKeyLeavesNoCopy(); }

// The same key in the other form the engine reads, a PKCS#8 PrivateKeyInfo
// (the base64 lines of its DER), whose PKCS#1 key the engine unwraps where
// it lies.
class SslPkcs8KeyMemory : public SslKeyMemory {
 protected:
  void SetUp() override {
    SslKeyMemory::SetUp();
    if (HasFatalFailure()) return;
    cxtest::Shell("cd '" + FDir + "' && cp db/83.key8 keys/83.key");
    FDerFile = "/db/key8.der";
    ASSERT_TRUE(TakeKey(FDir + FDerFile, FDir + "/keys/83.key"));
    ASSERT_GT(gPrivateAt, 26u) << "no PKCS#8 wrapping";
  }
};

TEST_P(SslPkcs8KeyMemory, NoCopyOfThePrivateKeyAfterClearCashAndDone) { SignTwiceOnTwoHandlesAndLookForCopies(); }
TEST_P(SslPkcs8KeyMemory, NoCopyOfADamagedKeyTheEngineRefuses) { DamagedKeyLeavesNoCopy(); }

// Sign mode 2 (the engine's own format) and 4 (PKCS#7) read the key into
// the engine's key cache, 5 (bare RSA) reads the key file for each
// signature.
std::string ModeName(const ::testing::TestParamInfo<const char16_t*>& aInfo) {
  return "Mode" + std::string(1, char(aInfo.param[0]));
}
INSTANTIATE_TEST_SUITE_P(SignModes, SslKeyMemory, ::testing::Values(u"2", u"4", u"5"), ModeName);
INSTANTIATE_TEST_SUITE_P(SignModes, SslPkcs8KeyMemory, ::testing::Values(u"2", u"4", u"5"), ModeName);

// A key made by GenerateNewSEK, with its request (sign mode 2) or as a bare
// key pair (sign mode 5): once written to its file, no copy of it is left.
TEST_F(SslKeyMemoryBase, NoCopyOfAGeneratedKeyAfterClearCashAndDone) {
  struct {
    const char* Mode;
    const char* KeyParam;  // "Key gen - SKey filename"
    const char* KeyFile;
  } const kCases[] = {{"2", "/made", "/made/new.key"}, {"5", "/bare.key", "/bare.key"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Mode);
    CxhubEngine* e = Engine({{12, "1024"}, {13, "Made"}, {20, FDir + "/made.req"},
                             {21, FDir + c.KeyParam}, {22, c.Mode}});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Hub().GenerateNewSEK(e), 0);
    Done();
    cxtest::Shell("openssl base64 -d -in '" + FDir + c.KeyFile + "' -out '" + FDir + "/made.der'");
    ASSERT_TRUE(TakeKey(FDir + "/made.der", FDir + c.KeyFile));
    ExpectNoCopyLeft();
  }
}

}  // namespace
}  // namespace sslkeymemory
