// The thread's last error is one value per thread for the whole process:
// set in one library, it is read in another, in the program and through
// kernel32.so's own entries; each thread has its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// One of the fixture libraries, loaded by path.
struct TFixture {
  // Each entry stays null if dlopen or its symbol lookup fails, and Ready reports this.
  void* handle = nullptr;
  void (*Set)(uint32_t) = nullptr;
  uint32_t (*Get)() = nullptr;
  void (*FailLoad)(const char16_t*) = nullptr;
  void (*Message)(char*, size_t) = nullptr;

  explicit TFixture(const char* file) {
    const std::string path = std::string(CX_BIN_DIR) + "/platform_lasterror/" + file;
    // RTLD_LOCAL keeps each fixture's symbols from resolving the other's, so a value seen in both
    // comes through the shared last-error storage.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    Set = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "LastErrorFixtureSet"));
    Get = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "LastErrorFixtureGet"));
    FailLoad = reinterpret_cast<void (*)(const char16_t*)>(dlsym(handle, "LastErrorFixtureFailLoad"));
    Message = reinterpret_cast<void (*)(char*, size_t)>(dlsym(handle, "LastErrorFixtureMessage"));
  }
  ~TFixture() {
    if (handle) dlclose(handle);
  }
  // All four entries must be found, and the tests assert this before calling any of them.
  bool Ready() const { return handle && Set && Get && FailLoad && Message; }
  std::string Text() const {
    char buf[1024];
    // Message fills buf with the text for the calling thread's current last error, as the tests
    // compare it after each set.
    Message(buf, sizeof buf);
    return buf;
  }
};

struct TKernel32 {
  void* handle = nullptr;
  uint32_t (*Get)() = nullptr;
  void (*Set)(uint32_t) = nullptr;
  TKernel32() {
    // Already loaded with the program: found, not loaded a second time.
    handle = dlopen("kernel32.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return;
    Get = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "GetLastError"));
    Set = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "SetLastError"));
  }
  ~TKernel32() {
    // A successful RTLD_NOLOAD open still adds a reference, and this close gives it back.
    if (handle) dlclose(handle);
  }
};

// Counts the loaded objects whose file name, without its directory, equals file. dl_iterate_phdr
// calls the lambda once per object and goes on while it returns 0.
int LoadedCopies(const char* file) {
  struct TCount {
    const char* file;
    int n;
  } count{file, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* c = static_cast<TCount*>(data);
        const char* slash = std::strrchr(info->dlpi_name, '/');
        if (std::strcmp(slash ? slash + 1 : info->dlpi_name, c->file) == 0) ++c->n;
        return 0;
      },
      &count);
  return count.n;
}

}  // namespace

TEST(ProcessLastError, OneValuePerThreadAcrossLibraries) {
  TFixture one("lasterror_one.so"), two("lasterror_two.so");
  ASSERT_TRUE(one.Ready()) << dlerror();
  ASSERT_TRUE(two.Ready()) << dlerror();
  TKernel32 kernel;
  ASSERT_NE(kernel.Get, nullptr);
  ASSERT_NE(kernel.Set, nullptr);
  // Exactly one copy of kernel32.so is loaded, so there is only one place where the shared value
  // can live.
  EXPECT_EQ(LoadedCopies("kernel32.so"), 1);

  const uint32_t kBadKeyset = 0x80090016, kExists = 0x8009000F;
  one.Set(kBadKeyset);
  // A value set through one fixture is seen by the other fixture, by the platform layer in the
  // program and by kernel32.so's GetLastError.
  EXPECT_EQ(two.Get(), kBadKeyset);
  EXPECT_EQ(plat::GetLastError(), kBadKeyset);
  EXPECT_EQ(kernel.Get(), kBadKeyset);
  kernel.Set(kExists);
  EXPECT_EQ(one.Get(), kExists);
  // The fixture's message text follows the code that was set through kernel32.so.
  EXPECT_EQ(two.Text(), "Object already exists.");

  // Another thread starts at 0, and what it sets stays its own.
  uint32_t seenByThread = 12345, afterOwnSet = 0;
  // seenByThread starts at 12345, so the 0 expected below must have been written by the thread.
  std::thread([&] {
    seenByThread = two.Get();
    one.Set(plat::ERROR_INVALID_PARAMETER);
    afterOwnSet = two.Get();
  }).join();
  EXPECT_EQ(seenByThread, 0u);
  EXPECT_EQ(afterOwnSet, plat::ERROR_INVALID_PARAMETER);
  // The main thread still holds kExists after the other thread set its own code.
  EXPECT_EQ(two.Get(), kExists);
}

TEST(ProcessLastError, LoaderTextIsSharedWithItsCode) {
  TFixture one("lasterror_one.so"), two("lasterror_two.so");
  ASSERT_TRUE(one.Ready() && two.Ready()) << dlerror();
  // A failed load of a .dll path stores ERROR_MOD_NOT_FOUND and the loader's text, with the name
  // mapped to .so, for the calling thread.
  one.FailLoad(u"/no/such/folder/lib.dll");
  EXPECT_EQ(two.Get(), plat::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(two.Text(), "/no/such/folder/lib.so: cannot open shared object file: No such file or directory");
  // Asked from the program for the current code, SystemErrorMessage returns the same stored loader
  // text.
  EXPECT_EQ(plat::Utf16ToUtf8(plat::SystemErrorMessage(plat::GetLastError())), two.Text());
  // A code set anew has the system's standard text, in every library.
  two.Set(plat::ERROR_MOD_NOT_FOUND);
  // Setting the code again drops the loader text, so even the same code now gives the standard
  // text.
  EXPECT_EQ(one.Text(), "The specified module could not be found.");
  // Each thread keeps its own loader text.
  one.FailLoad(u"/no/such/folder/first.dll");
  // The main thread failed on first.dll and the other thread on second.dll, and each reads back
  // only its own failure.
  std::string otherThread;
  std::thread([&] {
    two.FailLoad(u"/no/such/folder/second.dll");
    otherThread = one.Text();
  }).join();
  EXPECT_NE(otherThread.find("second.so"), std::string::npos) << otherThread;
  EXPECT_NE(two.Text().find("first.so"), std::string::npos) << two.Text();
}

TEST(ProcessLastError, SystemTextsOfTheCryptographicCodes) {
  struct {
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {0x80090016, u"Keyset does not exist"},                            // NTE_BAD_KEYSET
      {0x8009000F, u"Object already exists."},                           // NTE_EXISTS
      {0x80090008, u"Invalid algorithm specified."},                     // NTE_BAD_ALGID
      {0x8009000D, u"Key does not exist."},                              // NTE_NO_KEY
      {0x80090017, u"Provider type not defined."},                       // NTE_PROV_TYPE_NOT_DEF
      {0x8009001B, u"Provider type does not match registered value."},   // NTE_PROV_TYPE_NO_MATCH
      {0x80090009, u"Invalid flags specified."},                         // NTE_BAD_FLAGS
      {0x80090006, u"Invalid Signature."},                               // NTE_BAD_SIGNATURE
      {0x80092004, u"Cannot find object or property."},                  // CRYPT_E_NOT_FOUND
      {0x80092010, u"The certificate is revoked."},                      // CRYPT_E_REVOKED
      {234, u"More data is available."},                                 // ERROR_MORE_DATA
      {259, u"No more data is available."},                              // ERROR_NO_MORE_ITEMS
      {120, u"This function is not supported on this system."},         // ERROR_CALL_NOT_IMPLEMENTED
      {87, u"The parameter is incorrect."},                              // ERROR_INVALID_PARAMETER
      {0, u"The operation completed successfully."},                     // ERROR_SUCCESS
      {0x80090030, u"Unknown error 2148073520."},                        // none
      {4294967295u, u"Unknown error 4294967295."},
  };
  // Texts are compared exactly, punctuation included. Codes without a text give "Unknown error"
  // followed by the code as an unsigned decimal, 0x80090030 being 2148073520.
  for (const auto& c : cases) EXPECT_EQ(plat::SystemErrorMessage(c.code), c.text) << std::hex << c.code;
}
