// The library cx_ssl2x itself: its exports, and how it binds the OpenSSL
// library it is given. Every case that depends on which library stands
// behind "libeay32.dll" runs in a child process of its own: the binding is
// made once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cx_engine.h"
#include "cx_results.h"
#include "ssl_test_util.h"

namespace {

const std::string kLib = std::string(CX_BIN_DIR) + "/cx_ssl2x.so";

struct TSsl {
  void* Lib = nullptr;
  TGetCryptObj GetCryptObj = nullptr;
  TDoneEngine DoneEngine = nullptr;
  THashData HashData = nullptr;
  TGetMaxEncodeAddition GetMaxEncodeAddition = nullptr;
  TGetCryptoErrorString GetCryptoErrorString = nullptr;
  TSetCryptoParamValue SetCryptoParamValue = nullptr;
  TCheckCompatibles CheckCompatibles = nullptr;
  TSetCryptDebugCallBackProc SetCryptDebugCallBackProc = nullptr;

  bool Open() {
    Lib = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Lib) return false;
#define BIND(n) n = reinterpret_cast<T##n>(dlsym(Lib, #n));
    BIND(GetCryptObj)
        BIND(DoneEngine) BIND(HashData) BIND(GetMaxEncodeAddition) BIND(GetCryptoErrorString)
            BIND(SetCryptoParamValue) BIND(CheckCompatibles) BIND(SetCryptDebugCallBackProc)
#undef BIND
                return GetCryptObj &&
        DoneEngine && HashData && GetMaxEncodeAddition && GetCryptoErrorString &&
        SetCryptoParamValue && CheckCompatibles && SetCryptDebugCallBackProc;
  }
};

// Runs the body in a child process; its result is the child's exit code
// (non-zero codes name the failed check).
template <class F>
int InChild(F aBody) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int r = 99;
    try {
      r = aBody();
    } catch (...) {
    }
    fflush(nullptr);
    _exit(r);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

void UseLibrary(const std::string& file) {
  setenv("CX_LIBRARY_ALIASES", ("libeay32.dll=" + file).c_str(), 1);
}

std::mutex gLinesLock;
std::vector<std::u16string>& Lines() {
  static std::vector<std::u16string> lines;
  return lines;
}
void CX_STDCALL Collect(const char16_t* text) {
  std::lock_guard<std::mutex> lock(gLinesLock);
  Lines().emplace_back(text ? text : u"");
}

// SHA-0 of "abc" through the engine in hex: 0 when it matches, else the code.
int HashAbc(TSsl& s, void* e) {
  char out[64] = {};
  int32_t size = sizeof out;
  const int32_t r = s.HashData(e, const_cast<char*>("abc"), 3, 2, out, &size);
  if (r != 0) return r;
  return std::string(out, size_t(size)) == "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880" ? 0 : 1;
}

TEST(OpenSSLLibrary, SeventyNineExportsAndNoLinkToLibcrypto) {
  const std::string exports =
      ssltest::Run("nm -D --defined-only " + kLib + " | grep ' T ' | awk '{print $3}' | sort");
  const std::string expected = ssltest::Run(std::string("grep -E '^[A-Za-z_][A-Za-z0-9_]*$' ") + CX_SOURCE_DIR +
                                            "/framework/engine_exports.txt | sort");
  EXPECT_EQ(exports, expected);
  EXPECT_EQ(std::count(exports.begin(), exports.end(), '\n'), 79);
  const std::string needed = ssltest::Run("readelf -d " + kLib + " | grep NEEDED");
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
}

TEST(OpenSSLLibrary, CompatiblesObjectsAndDebugLine) {
  TSsl s;
  ASSERT_TRUE(s.Open()) << dlerror();
  struct {
    const char16_t* Name;
    int32_t Answer;
  } const kCases[] = {
      {u"OpenSSL", 1}, {u"Ms Crypto API 2.0", 1}, {u"openssl", 0}, {u"M-Pro v2.x", 0}, {u"", 0}};
  for (const auto& c : kCases) EXPECT_EQ(s.CheckCompatibles(c.Name), c.Answer);

  std::set<void*> objects;
  for (const char16_t* name : {u"OpenSSL", u"Ms Crypto API 2.0", u"", u"anything"}) {
    void* e = s.GetCryptObj(name);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(objects.insert(e).second) << "the same object twice";
  }
  for (void* e : objects) s.DoneEngine(e);

  s.SetCryptDebugCallBackProc(&Collect);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(gLinesLock);
    for (const std::u16string& l : Lines())
      if (l.rfind(u"SetCryptDebugCallBackProc to : ", 0) == 0 &&
          l.find(u"cx_ssl2x.so") != std::u16string::npos)
        found = true;
  }
  EXPECT_TRUE(found);
  s.SetCryptDebugCallBackProc(nullptr);
}

TEST(OpenSSLLibrary, MissingLibraryGivesMinus65) {
  EXPECT_EQ(
      InChild([] {
        UseLibrary("/nonexistent/libcrypto_none.so");
        TSsl s;
        if (!s.Open()) return 2;
        void* e = s.GetCryptObj(u"OpenSSL");
        if (HashAbc(s, e) != CX_SSL_NO_LIBRARY) return 3;
        if (s.GetMaxEncodeAddition(e) != -1) return 4;
        char16_t text[256] = {};
        s.GetCryptoErrorString(e, -65, text);
        if (std::u16string(text) != u"Невозможно загрузить библиотеку ПБЗИ libeay32.dll") return 5;
        // Without a provider a library code has the fixed text.
        s.GetCryptoErrorString(e, 5, text);
        if (std::u16string(text) != u"Вывод сообщения невозможен: ошибка инициализации криптоядра.")
          return 6;
        s.DoneEngine(e);
        return 0;
      }),
      0);
}

TEST(OpenSSLLibrary, VersionsBeforeZeroNineSevenAreRefused) {
  struct {
    const char* File;
    int Expected;
  } const kCases[] = {{"ssl_fake_096.so", CX_SSL_INCOMPLETE_LIBRARY},
                      {"ssl_fake_097.so", 0},
                      {"ssl_fake_102.so", 0},
                      {"ssl_fake_few.so", CX_SSL_INCOMPLETE_LIBRARY}};
  for (const auto& c : kCases) {
    EXPECT_EQ(InChild([&] {
                UseLibrary(std::string(CX_BIN_DIR) + "/" + c.File);
                TSsl s;
                if (!s.Open()) return 2;
                void* e = s.GetCryptObj(u"OpenSSL");
                const int r = HashAbc(s, e);
                s.DoneEngine(e);
                return r == c.Expected ? 0 : 3;
              }),
              0)
        << c.File;
  }
}

// A library without any of the algorithm set-up calls: the context is
// incomplete and the debug channel names the call that is missing.
TEST(OpenSSLLibrary, MissingAlgorithmSetUpIsLogged) {
  EXPECT_EQ(InChild([] {
              UseLibrary(std::string(CX_BIN_DIR) + "/ssl_fake_few.so");
              TSsl s;
              if (!s.Open()) return 2;
              s.SetCryptDebugCallBackProc(&Collect);
              void* e = s.GetCryptObj(u"OpenSSL");
              const int r = HashAbc(s, e);
              s.SetCryptDebugCallBackProc(nullptr);
              s.DoneEngine(e);
              if (r != CX_SSL_INCOMPLETE_LIBRARY) return 3;
              int found = 0;
              for (const std::u16string& l : Lines())
                if (l == u"OpenSSL_add_all_algorithms Exception exception: "
                         u"OpenSSL_add_all_algorithms procedure not defined in libeay32.dll")
                  ++found;
              return found == 1 ? 0 : 4;
            }),
            0);
}

// Unloading the engine library gives back exactly the references it took:
// a library the host holds stays loaded, and one nobody else holds goes.
TEST(OpenSSLLibrary, UnloadReleasesOnlyItsOwnReferences) {
  EXPECT_EQ(InChild([] {
              const std::string fake = std::string(CX_BIN_DIR) + "/ssl_fake_102.so";
              UseLibrary(fake);
              void* mine = dlopen(fake.c_str(), RTLD_NOW | RTLD_LOCAL);
              if (!mine) return 2;
              auto alive = reinterpret_cast<int (*)()>(dlsym(mine, "FakeSSLeayAlive"));
              TSsl s;
              if (!s.Open()) return 3;
              s.SetCryptDebugCallBackProc(&Collect);
              // Two contexts (different CRL folders), one load of the library.
              void* e1 = s.GetCryptObj(u"OpenSSL");
              void* e2 = s.GetCryptObj(u"OpenSSL");
              s.SetCryptoParamValue(e2, 5, u"/tmp/other_crl");
              if (HashAbc(s, e1) != 0 || HashAbc(s, e2) != 0) return 4;
              int loads = 0;
              for (const std::u16string& l : Lines())
                if (l == u"Start exec LoadLibrary: libeay32.dll") ++loads;
              if (loads != 1) return 5;
              s.SetCryptDebugCallBackProc(nullptr);
              s.DoneEngine(e1);
              s.DoneEngine(e2);
              // The random source is loaded with the engine library.
              void* probe = dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
              if (!probe) return 6;
              dlclose(probe);
              dlclose(s.Lib);
              if (dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD)) return 7;
              // Our reference is still good.
              if (!dlopen(fake.c_str(), RTLD_NOW | RTLD_NOLOAD)) return 8;
              dlclose(mine);  // the NOLOAD probe took one
              if (!alive || alive() != 1) return 9;
              // The random source went with the engine library.
              if (dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) return 10;
              // And no reference was left behind.
              dlclose(mine);
              if (dlopen(fake.c_str(), RTLD_NOW | RTLD_NOLOAD)) return 11;
              return 0;
            }),
            0);
}

}  // namespace
