// A host that loads the fixture engine library with dlopen and binds its
// exports by name, as the dispatcher does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "cx_engine.h"

namespace {

// Holds one typed function pointer per interface entry, made by expanding CX_ENGINE_ENTRIES so
// that each (n, name) pair becomes a member of type T##name. SetCryptDebugCallBackProc is added
// after the expanded entries. Every pointer starts null, so a bind that never ran stays visible.
struct TEntries {
#define CX_HOST_FIELD(n, name) T##name name = nullptr;
  CX_ENGINE_ENTRIES(CX_HOST_FIELD)
#undef CX_HOST_FIELD
  TSetCryptDebugCallBackProc SetCryptDebugCallBackProc = nullptr;
};

// The fixture engine library, built into the build's binaries.
std::string EngineFile() { return std::string(CX_BIN_DIR) + "/cx_test_engine.so"; }

// Keeps the lines in file order and drops empty ones, so a trailing blank line does not count. A
// missing file reads as an empty list, which then fails the comparison with the expected names.
std::vector<std::string> ReadLines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Copies a NUL-terminated UTF-16 buffer into a string, so that EXPECT_EQ compares the text rather
// than two pointers.
std::u16string Text(const char16_t* s) { return s; }

// Shared by every call of CollectLine because the debug callback gets only the text and no
// context. The test clears it before installing the callback.
std::vector<std::u16string> gLines;
void CX_STDCALL CollectLine(const char16_t* text) { gLines.emplace_back(text); }

// SetUp loads the library and binds every export by name, and the first name it cannot find fails
// the test. NewEngine records each object it creates. TearDown releases those objects through the
// library before unloading it.
class EngineLibraryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every reference at load time, so a library with an unresolved symbol fails
    // here rather than at its first call. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    lib = dlopen(EngineFile().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
// For each entry, looks up the stringified name and asserts that it was found. An ASSERT in SetUp
// returns from SetUp, so later pointers stay null and the test stops.
#define CX_HOST_BIND(n, name)                                      \
  fn.name = reinterpret_cast<T##name>(dlsym(lib, #name));          \
  ASSERT_NE(fn.name, nullptr) << #name;
    CX_ENGINE_ENTRIES(CX_HOST_BIND)
#undef CX_HOST_BIND
    fn.SetCryptDebugCallBackProc =
        reinterpret_cast<TSetCryptDebugCallBackProc>(dlsym(lib, "SetCryptDebugCallBackProc"));
    ASSERT_NE(fn.SetCryptDebugCallBackProc, nullptr);
  }
  // Releases the engine objects before dlclose, because DoneEngine is code inside the library.
  // After a failed SetUp the handle list is empty, so no null pointer is called.
  void TearDown() override {
    for (void* h : handles) fn.DoneEngine(h);
    if (lib) dlclose(lib);
  }
  // Only non-null handles are recorded, so TearDown releases only objects that were actually
  // created.
  void* NewEngine(const char16_t* name = u"Ms Crypto API 2.0") {
    void* h = fn.GetCryptObj(name);
    if (h) handles.push_back(h);
    return h;
  }
  // Reads through a fixed 1024-unit buffer and returns the text up to the first NUL. The tests
  // expect the form "cache=N;root=PATH".
  std::u16string Report(void* h) {
    char16_t buf[1024];
    EXPECT_EQ(fn.GetReport(h, u"", buf), 0);
    return buf;
  }
  void* lib = nullptr;
  TEntries fn;
  std::vector<void*> handles;
};

// Checks that three lists agree: the entry macro, the export list file the libraries are built
// from, and the built library's dynamic symbol table.
TEST(EngineLibraryExports, ExactlyTheInterfaceNames) {
  // The list the libraries are built with names every entry of the
  // interface header once, in interface order.
  std::vector<std::string> expected = {
#define CX_HOST_NAME(n, name) #name,
      CX_ENGINE_ENTRIES(CX_HOST_NAME)
#undef CX_HOST_NAME
      "SetCryptDebugCallBackProc"};
  // 79 is the macro's entries plus the debug-callback name appended by hand. An entry added to the
  // header therefore changes this count, the export list file and the exported set together.
  ASSERT_EQ(expected.size(), 79u);
  EXPECT_EQ(ReadLines(std::string(CX_SOURCE_DIR) + "/framework/engine_exports.txt"), expected);

  // nm -D --defined-only prints the symbols the library itself defines in its dynamic table, one
  // per line, with the name as the last space-separated field.
  std::string cmd = std::string("nm -D --defined-only '") + EngineFile() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // A line with no space is taken whole as the name.
    size_t pos = s.find_last_of(' ');
    exported.insert(pos == std::string::npos ? s : s.substr(pos + 1));
  }
  // A non-zero status (nm missing or failing) stops the test instead of comparing a partial set.
  ASSERT_EQ(pclose(p), 0);
  // Comparing sets fails on any extra export as well as on a missing one.
  EXPECT_EQ(exported, std::set<std::string>(expected.begin(), expected.end()));
}

TEST_F(EngineLibraryHost, EngineObjectsLiveFromGetCryptObjToDoneEngine) {
  void* a = NewEngine();
  void* b = NewEngine();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(fn.GetCryptObj(u"Throwing constructor"), nullptr);  // exception kept inside
  fn.DoneEngine(nullptr);                                        // nothing happens
  // These expect exactly 2 crypto parameters and a 255-unit path limit for the default engine.
  EXPECT_EQ(fn.GetCryptoParamNumber(a), 2);
  EXPECT_EQ(fn.GetMaxFilePathLength(a), 255);
  EXPECT_EQ(fn.CheckCompatibles(u"OpenSSL"), 1);
  EXPECT_EQ(fn.CheckCompatibles(u"Emulation/1.0"), 0);
  // CheckCompatibles matches only the exact spelling: a different case answers 0, and so does a
  // null name.
  EXPECT_EQ(fn.CheckCompatibles(u"openssl"), 0);
  EXPECT_EQ(fn.CheckCompatibles(nullptr), 0);
}

// With parameter 1 set to "Yes", operations raise inside the library. Entries that return a code
// give 3, size queries give -1, and procedures simply return.
TEST_F(EngineLibraryHost, ExceptionsStayInsideTheLibrary) {
  void* h = NewEngine();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fn.SetCryptoParamValue(h, 1, u"Yes"), 0);  // parameter "Fail"
  uint8_t data[4] = {1, 2, 3, 4}, sign[64];
  int32_t signSize = sizeof sign;
  EXPECT_EQ(fn.SignData(h, data, 4, sign, &signSize, u""), 3);  // the library's code
  EXPECT_EQ(fn.GetMaxSignatureLength(h), -1);                   // a size query
  EXPECT_EQ(fn.GetMaxSignAddition(h), -1);
  char16_t msg[8] = u"keep";
  fn.GetLastErrorMessage(h, msg);  // a procedure returns
  fn.ClearCash(h);
  // The core operations an engine leaves out raise inside; the host sees
  // the library's code.
  EXPECT_EQ(fn.VerifyData(h, data, 4, sign, 4, msg), 3);
  // Nil handles and nil references are caught the same way.
  EXPECT_EQ(fn.SignData(nullptr, data, 4, sign, &signSize, u""), 3);
  EXPECT_EQ(fn.SignData(h, data, 4, sign, nullptr, u""), 3);
  // With a nil handle, size queries return -1 instead of crashing, and the procedures on the next
  // lines return without effect.
  EXPECT_EQ(fn.GetMaxUIDLength(nullptr), -1);
  EXPECT_EQ(fn.IsDifferentKeys(nullptr), -1);
  EXPECT_EQ(fn.InstallCertsInMyStore(nullptr, u""), -1);
  fn.GetCryptoParamName(nullptr, 1, msg);
  fn.SetRootPath(nullptr, u"/tmp");
  int32_t size = 4;
  EXPECT_EQ(fn.ExportObject(h, CX_EXPORT_CERTIFICATE_FROM_SIGN, nullptr, 0, 0, nullptr, nullptr),
            3);
  EXPECT_EQ(fn.Import(h, CX_IMPORT_WINDOW_HANDLE, 0, nullptr, 0), 3);  // nil window handle pointer
  EXPECT_EQ(fn.ExportObject(h, 56, nullptr, 0, 0, nullptr, &size), -1);

  // Setting the parameter back to "No" makes the same object work again, so the earlier exceptions
  // left it usable. Signing 4 bytes then reports a 4-byte signature.
  ASSERT_EQ(fn.SetCryptoParamValue(h, 1, u"No"), 0);
  signSize = sizeof sign;
  EXPECT_EQ(fn.SignData(h, data, 4, sign, &signSize, u""), 0);
  EXPECT_EQ(signSize, 4);
}

// The same buffer imported twice gives cache=2, so a duplicate is stored again rather than merged.
TEST_F(EngineLibraryHost, UpdateCertificateCashEmptiesTheCachesWhenUnsupported) {
  void* h = NewEngine();
  ASSERT_NE(h, nullptr);
  char cert[] = "CERT";
  ASSERT_EQ(fn.Import(h, CX_IMPORT_PK_BUFFER, 0, cert, 4), 0);
  ASSERT_EQ(fn.Import(h, CX_IMPORT_PK_BUFFER, 0, cert, 4), 0);
  EXPECT_EQ(Report(h), u"cache=2;root=");
  EXPECT_EQ(fn.UpdateCertificateCash(h, u"some UID"), 0);
  EXPECT_EQ(Report(h), u"cache=0;root=");
  // Emptying the caches fails: still 0, the exception stays inside.
  ASSERT_EQ(fn.Import(h, CX_IMPORT_PK_BUFFER, 0, cert, 4), 0);
  // With parameter 1 set to "Yes", emptying the caches raises inside the library, so the one entry
  // imported just before stays.
  ASSERT_EQ(fn.SetCryptoParamValue(h, 1, u"Yes"), 0);
  EXPECT_EQ(fn.UpdateCertificateCash(h, u""), 0);
  EXPECT_EQ(Report(h), u"cache=1;root=");
}

// The root path is process-wide. The first SetRootPath stores it with a trailing "/" and puts its
// USER, SYSTEM and EXE sub-folders at the front of the Path environment variable. Another object
// can then set only that same root.
TEST_F(EngineLibraryHost, SecondDifferentRootChangesNothing) {
  void* a = NewEngine();
  void* b = NewEngine();
  ASSERT_TRUE(a && b);
  fn.SetRootPath(a, u"/tmp/cx_root_A");
  EXPECT_EQ(Report(a), u"cache=0;root=/tmp/cx_root_A/");
  const char* path = std::getenv("Path");
  ASSERT_NE(path, nullptr);
  const std::string pathAfterFirst = path;
  EXPECT_EQ(pathAfterFirst.rfind("/tmp/cx_root_A/USER/;/tmp/cx_root_A/SYSTEM/;/tmp/cx_root_A/EXE/", 0),
            0u)
      << pathAfterFirst;

  fn.SetRootPath(b, u"/tmp/cx_root_B");  // refused: the process root stays A
  EXPECT_EQ(Report(b), u"cache=0;root=");
  EXPECT_EQ(Report(a), u"cache=0;root=/tmp/cx_root_A/");
  EXPECT_EQ(std::string(std::getenv("Path")), pathAfterFirst);

  // The same root written with a trailing "/" counts as equal and is accepted without touching
  // Path again.
  fn.SetRootPath(b, u"/tmp/cx_root_A/");  // the same root is accepted
  EXPECT_EQ(Report(b), u"cache=0;root=/tmp/cx_root_A/");
  EXPECT_EQ(std::string(std::getenv("Path")), pathAfterFirst);
}

// The result is 0 for false and -1 (all 32 bits set) for true. Setting parameter 2 to "Yes"
// switches it.
TEST_F(EngineLibraryHost, IsDifferentKeysIsAThirtyTwoBitBoolean) {
  void* h = NewEngine();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fn.IsDifferentKeys(h), 0);
  ASSERT_EQ(fn.SetCryptoParamValue(h, 2, u"Yes"), 0);
  EXPECT_EQ(fn.IsDifferentKeys(h), -1);
}

// Installing the callback at once sends a line that names the library file. An ExportObject error
// then sends its own line, and a null callback stops further lines.
TEST_F(EngineLibraryHost, DebugCallbackAndHostCallbacks) {
  gLines.clear();
  fn.SetCryptDebugCallBackProc(CollectLine);
  ASSERT_FALSE(gLines.empty());
  EXPECT_EQ(gLines[0].rfind(u"SetCryptDebugCallBackProc to : ", 0), 0u);
  EXPECT_NE(gLines[0].find(u"cx_test_engine.so"), std::u16string::npos);
  void* h = NewEngine();
  ASSERT_NE(h, nullptr);
  int32_t size = 0;
  EXPECT_EQ(fn.ExportObject(h, CX_EXPORT_TOKEN_ID, nullptr, 0, 0, nullptr, &size), -1);
  EXPECT_EQ(gLines.back(), u"ExportTokenID - Error -1");
  fn.SetCryptDebugCallBackProc(nullptr);
  size_t count = gLines.size();
  EXPECT_EQ(fn.ExportObject(h, CX_EXPORT_TOKEN_ID, nullptr, 0, 0, nullptr, &size), -1);
  EXPECT_EQ(gLines.size(), count);  // no callback, no line

  // The callbacks are only stored; the error text is the base one.
  fn.SetPasswordRequestFunc(h, nullptr);
  fn.SetTMRequestFunc(h, nullptr);
  fn.SetRemoteGeneratePath(h, u"/tmp/templates");
  char16_t err[255];
  fn.GetCryptoErrorString(h, -106, err);
  EXPECT_EQ(Text(err), u"CRYPTO ENGINE ERROR : -106");
}

}  // namespace
