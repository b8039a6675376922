// Library loading, module names, last error and environment.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// Conversions between the platform's UTF-16 strings and the UTF-8 that the C library uses.
std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// The directory of the test program; the tests expect plat_fixture.so there.
std::string BinDir() {
  std::string exe = U8(plat::GetExecutablePath());
  return exe.substr(0, exe.find_last_of('/'));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because setenv may invalidate the pointer getenv
    // returned. had_ tells an unset variable apart from an empty one.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // Restores the old value, or removes a variable that did not exist before, so later tests see
    // the environment unchanged.
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace

TEST(MapLibraryName, MapsWindowsNamesToLinuxFiles) {
  // With the alias variable removed, only the built-in table is in effect for these cases.
  unsetenv("CX_LIBRARY_ALIASES");
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"cx_capi2x.dll", "cx_capi2x.so"},
      {u"CX_CAPI2X.DLL", "CX_CAPI2X.so"},  // the case of the name itself is kept
      {u"mespro3.Dll", "mespro3.so"},
      {u"C:\\Program Files\\App\\x.dll", "C:/Program Files/App/x.so"},
      {u"/opt/lib/y.DLL", "/opt/lib/y.so"},
      {u"libfoo.so.1", "libfoo.so.1"},
      {u"noext", "noext"},
      {u".dll", ".dll"},
      {u"winscard.dll", "libpcsclite.so.1"},
      {u"WinSCard.DLL", "libpcsclite.so.1"},
      {u"libeay32.dll", "libcrypto.so.3"},
      {u"eTPKCS11.dll", "libeTPkcs11.so"},
      {u"rtPKCS11ECP.dll", "librtpkcs11ecp.so"},
      {u"jcPKCS11y.dll", "libjcPKCS11-2.so"},
      {u"jcPKCS11-2.dll", "libjcPKCS11-2.so"},
      {u"\\sys\\winscard.dll", "/sys/libpcsclite.so.1"},
  };
  // A trailing .dll in any case becomes .so, and the stem keeps its case. Backslashes become
  // slashes, other names pass unchanged, and ".dll" alone has no stem to map. Table names match in
  // any case on the file part only, and any directory is kept, as with \sys\winscard.dll.
  for (const Case& c : cases) EXPECT_EQ(plat::MapLibraryName(c.in), c.out) << U8(c.in);
}

TEST(MapLibraryName, EnvironmentOverridesTheAliasTableAtEveryCall) {
  {
    // Entries are split at ';', and spaces around name and value are dropped. An entry without '='
    // or with an empty name is skipped, and names match in any case.
    ScopedEnv env("CX_LIBRARY_ALIASES", " winscard.dll = /tmp/fake-pcsc.so ;broken;=x;Extra.DLL=e.so");
    EXPECT_EQ(plat::MapLibraryName(u"WINSCARD.dll"), "/tmp/fake-pcsc.so");
    EXPECT_EQ(plat::MapLibraryName(u"extra.dll"), "e.so");
    EXPECT_EQ(plat::MapLibraryName(u"libeay32.dll"), "libcrypto.so.3");  // table still used
  }
  // Once the scope ends the variable is gone and the table answers again, so the variable is read
  // at each call, not cached.
  EXPECT_EQ(plat::MapLibraryName(u"winscard.dll"), "libpcsclite.so.1");
}

TEST(Loader, LoadsBindsAndFreesAFixtureByItsWindowsName) {
  const std::string file = BinDir() + "/plat_fixture.so";
  plat::HMODULE h = plat::LoadLibrary(U16(BinDir()) + u"\\PLAT_FIXTURE.dll");
  // The directory part and stem are used as given; on a case-sensitive file
  // system the upper-case stem is another file.
  EXPECT_EQ(h, nullptr);
  // A failed load sets ERROR_MOD_NOT_FOUND, and the message names the mapped .so path that was
  // tried.
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MOD_NOT_FOUND);
  EXPECT_NE(U8(plat::SystemErrorMessage(plat::GetLastError())).find("PLAT_FIXTURE.so"),
            std::string::npos);

  // Before loading, the fixture is not found by name.
  EXPECT_EQ(plat::GetModuleHandle(u"plat_fixture.dll"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MOD_NOT_FOUND);
  h = plat::LoadLibrary(U16(BinDir()) + u"\\plat_fixture.dll");
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<int (*)()>(plat::GetProcAddress(h, "PlatFixtureValue"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(plat::GetProcAddress(h, "NoSuchExport"), nullptr);
  // A missing export gives null and sets ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_PROC_NOT_FOUND);

  // The module file name is the real path, with slashes and the .so name.
  EXPECT_EQ(U8(plat::GetModuleFileName(h)), file);
  EXPECT_EQ(plat::ModuleFromAddress(reinterpret_cast<const void*>(fn)), h);
  // Found by file name in any case and under its Windows name, with no
  // reference added: one free unloads it.
  EXPECT_EQ(plat::GetModuleHandle(u"PLAT_FIXTURE.DLL"), h);
  EXPECT_EQ(plat::GetModuleHandle(u"c:\\elsewhere\\plat_fixture.so"), h);
  EXPECT_EQ(plat::GetModuleHandle(u"plat_fixture.so"), h);
  EXPECT_EQ(plat::GetLoadedModuleByPath(U16(file)), h);
  EXPECT_EQ(plat::GetLoadedModuleByPath(u"/nonexistent/plat_fixture.so"), nullptr);
  // The name lookups added no reference, so this single free unloads the library, and both kinds
  // of lookup fail afterwards.
  EXPECT_TRUE(plat::FreeLibrary(h));
  EXPECT_EQ(plat::GetModuleHandle(u"plat_fixture.dll"), nullptr);
  EXPECT_EQ(plat::GetLoadedModuleByPath(U16(file)), nullptr);
  // Freeing a null handle fails.
  EXPECT_FALSE(plat::FreeLibrary(nullptr));
}

TEST(Loader, AliasFromTheEnvironmentIsLoaded) {
  std::string aliases = "Fixture-Alias.DLL=" + BinDir() + "/plat_fixture.so";
  ScopedEnv env("CX_LIBRARY_ALIASES", aliases.c_str());
  // The lower-case name finds the mixed-case alias, and GetModuleHandle resolves the same alias to
  // the loaded handle.
  plat::HMODULE h = plat::LoadLibrary(u"fixture-alias.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GetModuleHandle(u"fixture-alias.dll"), h);
  EXPECT_TRUE(plat::FreeLibrary(h));
}

TEST(Loader, ExecutableAndOwnModule) {
  std::string exe = U8(plat::GetExecutablePath());
  // The name ctest started the program by, as the C library has it.
  EXPECT_EQ(exe.substr(exe.find_last_of('/') + 1), program_invocation_short_name);
  // A null module stands for the executable itself.
  EXPECT_EQ(plat::GetModuleFileName(nullptr), plat::GetExecutablePath());
  static int anchor;
  // A static in the test program maps to the main program's module, the same handle
  // dlopen(nullptr) returns; dlclose gives back that extra reference.
  plat::HMODULE self = plat::ModuleFromAddress(&anchor);
  ASSERT_NE(self, nullptr);
  void* main = dlopen(nullptr, RTLD_NOW);
  EXPECT_EQ(self, main);
  dlclose(main);
  EXPECT_EQ(plat::GetModuleFileName(self), plat::GetExecutablePath());
  // A system library loaded by the process is found by its file name.
  EXPECT_NE(plat::GetModuleHandle(u"libc.so.6"), nullptr);
}

TEST(LastError, IsPerThreadWithSystemTexts) {
  plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
  uint32_t other = 12345;
  // A new thread starts with 0, whatever the main thread has set.
  std::thread([&] { other = plat::GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::SystemErrorMessage(2), u"The system cannot find the file specified.");
  // After a failed load the loader's own text; once the code is set anew,
  // the standard text again.
  EXPECT_EQ(plat::LoadLibrary(u"/no/such/thing.dll"), nullptr);
  // The name was mapped from .dll to .so before the loader failed, and the loader's text is what
  // the message returns.
  EXPECT_EQ(U8(plat::SystemErrorMessage(plat::GetLastError())),
            "/no/such/thing.so: cannot open shared object file: No such file or directory");
  plat::SetLastError(plat::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(plat::SystemErrorMessage(plat::GetLastError()),
            u"The specified module could not be found.");
}

TEST(Environment, NamesAreExact) {
  unsetenv("Path");
  ScopedEnv keepPath("PATH", "/usr/bin:/bin");
  // Names are case-sensitive: PATH has a value while Path, removed above, has none.
  EXPECT_EQ(plat::GetEnvironmentVariable(u"Path"), u"");
  EXPECT_TRUE(plat::SetEnvironmentVariable(u"Path", u"/a/;/b/ü"));
  // The UTF-16 value is stored in the process environment as UTF-8.
  EXPECT_STREQ(getenv("Path"), "/a/;/b/\xC3\xBC");
  EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(plat::GetEnvironmentVariable(u"Path"), u"/a/;/b/ü");
  // Names containing '=' and empty names are refused.
  EXPECT_FALSE(plat::SetEnvironmentVariable(u"A=B", u"x"));
  EXPECT_FALSE(plat::SetEnvironmentVariable(u"", u"x"));
  // Path is removed again, and PATH is restored when keepPath goes out of scope.
  unsetenv("Path");
}

TEST(Paths, AcceptBothSeparatorsAndWriteSlashes) {
  EXPECT_EQ(plat::NormalizePath(u"C:\\a\\b/c"), u"C:/a/b/c");
  // Backslashes become slashes, and the result is UTF-8.
  EXPECT_EQ(plat::ToNativePath(u"\\tmp\\ж"), "/tmp/\xD0\xB6");
  EXPECT_TRUE(plat::DirectoryExists(u"\\tmp"));
  // FileExists is false for a folder and DirectoryExists is false for a file, whichever separator
  // is used.
  EXPECT_FALSE(plat::FileExists(u"/tmp"));
  EXPECT_TRUE(plat::FileExists(U16(BinDir()) + u"\\plat_fixture.so"));
  EXPECT_FALSE(plat::DirectoryExists(U16(BinDir()) + u"/plat_fixture.so"));
  // An empty path is neither a file nor a folder.
  EXPECT_FALSE(plat::FileExists(u""));
  EXPECT_FALSE(plat::DirectoryExists(u"/no/such/dir"));
}
