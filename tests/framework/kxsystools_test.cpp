// Process root, "Path", library search, file versions and error texts.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CxExcept.h"
#include "KxSysTools.h"
#include "loader_testutil.h"

using namespace testutil;

namespace {

// "<unset>" tells an unset variable apart from an empty one in the comparisons.
std::string PathVar() {
  const char* v = getenv("Path");
  return v ? v : "<unset>";
}

// A null value removes the variable instead of setting it empty.
void SetPathVar(const char* value) {
  if (value) setenv("Path", value, 1);
  else unsetenv("Path");
}

// Returns the exception's message, or "<no exception>" so that a missing throw still shows up in
// EXPECT_EQ.
std::string ExceptionText(const std::u16string& root) {
  try {
    SetGlobalRootPath(root);
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "<no exception>";
}

}  // namespace

TEST(ProcessRoot, IsSetOnceAndOnlyTheSameRootIsAcceptedAgain) {
  // The root can be set only once per process, as the checks below show, so they run inside
  // EXPECT_IN_OWN_PROCESS.
  EXPECT_IN_OWN_PROCESS([] {
    SetPathVar(nullptr);
    EXPECT_EQ(GetGlobalRootPath(), u"");
    EXPECT_TRUE(GetRootSearchList().empty());
    // The stored root gains a trailing slash. The search list is EXE, SYSTEM, USER, and "Path"
    // receives them in reverse.
    SetGlobalRootPath(u"/srv/Valtor");
    EXPECT_EQ(GetGlobalRootPath(), u"/srv/Valtor/");
    EXPECT_EQ(GetRootSearchList(),
              (std::vector<std::u16string>{u"/srv/Valtor/EXE/", u"/srv/Valtor/SYSTEM/",
                                           u"/srv/Valtor/USER/"}));
    // Without a "Path" before, no ";" at its end.
    EXPECT_EQ(PathVar(), "/srv/Valtor/USER/;/srv/Valtor/SYSTEM/;/srv/Valtor/EXE/");
    // The same root again, with or without the trailing slash or written with backslashes, is
    // accepted and leaves "Path" alone.
    SetGlobalRootPath(u"/srv/Valtor/");
    SetGlobalRootPath(u"\\srv\\Valtor\\");
    // The comparison is case-sensitive, and a subfolder also counts as a different root. The
    // message names the stored root.
    EXPECT_EQ(ExceptionText(u"/srv/valtor"),
              "Could not set ValtorRoot to '/srv/valtor'. Already set to '/srv/Valtor/'.");
    EXPECT_EQ(ExceptionText(u"/srv/Valtor/sub"),
              "Could not set ValtorRoot to '/srv/Valtor/sub'. Already set to '/srv/Valtor/'.");
    EXPECT_EQ(GetGlobalRootPath(), u"/srv/Valtor/");
    EXPECT_EQ(PathVar(), "/srv/Valtor/USER/;/srv/Valtor/SYSTEM/;/srv/Valtor/EXE/");
  });
}

TEST(ProcessRoot, GoesInFrontOfAnExistingPath) {
  EXPECT_IN_OWN_PROCESS([] {
    SetPathVar("/opt/bin;/r/EXE/");
    // "/r/EXE/" is already an element of "Path", so only USER and SYSTEM go in front. The
    // backslash root becomes "/r/".
    SetGlobalRootPath(u"\\r");
    EXPECT_EQ(GetGlobalRootPath(), u"/r/");
    EXPECT_EQ(PathVar(), "/r/USER/;/r/SYSTEM/;/opt/bin;/r/EXE/");
  });
}

TEST(ProcessRoot, EmptyRootIsTheFileSystemRoot) {
  EXPECT_IN_OWN_PROCESS([] {
    SetPathVar(nullptr);
    // An empty root becomes "/", and "\\" later counts as the same root.
    SetGlobalRootPath(u"");
    EXPECT_EQ(GetGlobalRootPath(), u"/");
    EXPECT_EQ(PathVar(), "/USER/;/SYSTEM/;/EXE/");
    SetGlobalRootPath(u"\\");
    EXPECT_EQ(ExceptionText(u"/x"), "Could not set ValtorRoot to '/x'. Already set to '/'.");
  });
}

TEST(AddDirsToPathEnv, PutsMissingDirectoriesInFront) {
  const std::vector<std::u16string> root = {u"/r/EXE/", u"/r/SYSTEM/", u"/r/USER/"};
  struct Case {
    const char* before;
    std::vector<std::u16string> dirs;
    const char* after;
  } cases[] = {
      {nullptr, root, "/r/USER/;/r/SYSTEM/;/r/EXE/"},
      {"", root, "/r/USER/;/r/SYSTEM/;/r/EXE/"},
      {"/usr/bin", root, "/r/USER/;/r/SYSTEM/;/r/EXE/;/usr/bin"},
      // Present as an element (at the end or before ";"), in any case.
      {"/r/EXE/", root, "/r/USER/;/r/SYSTEM/;/r/EXE/"},
      {"/R/exe/;/bin", root, "/r/USER/;/r/SYSTEM/;/R/exe/;/bin"},
      // Only a longer folder that starts with it: added.
      {"/r/EXE/sub", root, "/r/USER/;/r/SYSTEM/;/r/EXE/;/r/EXE/sub"},
      {"/r/EXE/sub;/r/EXE/", root, "/r/USER/;/r/SYSTEM/;/r/EXE/sub;/r/EXE/"},
      // Another folder that merely ends like it does not count.
      {"/a/r/EXE/", {u"/r/EXE/"}, "/r/EXE/;/a/r/EXE/"},
      // Nothing new, only another case: "Path" is left as it was.
      {"/R/USER/;/R/SYSTEM/;/R/EXE/", root, "/R/USER/;/R/SYSTEM/;/R/EXE/"},
      {nullptr, {}, "<unset>"},
      {"x;y", {u"Ж/"}, "Ж/;x;y"},
  };
  // Each row starts from its own "Path" value, set here first.
  for (const Case& c : cases) {
    SetPathVar(c.before);
    AddDirsToPathEnv(c.dirs);
    EXPECT_EQ(PathVar(), c.after) << (c.before ? c.before : "<unset>");
  }
  // Removes the variable so later tests do not see these values.
  SetPathVar(nullptr);
}

TEST(FindLibraryFile, LooksInTheExecutablesFolderThenLeavesItToTheSystem) {
  const std::string bin = BinDir();
  // Full paths come back unchanged, whether or not the file exists.
  EXPECT_EQ(FindLibraryFile(u"C:\\Missing\\x.dll"), u"C:\\Missing\\x.dll");
  EXPECT_EQ(FindLibraryFile(u"/missing/x.dll"), u"/missing/x.dll");
  // A bare name found in the executable's folder gets that folder prefixed. Otherwise the name is
  // returned as given, for the system loader to resolve.
  EXPECT_EQ(U8(FindLibraryFile(u"loader_fixture_plain.dll")), bin + "/loader_fixture_plain.dll");
  EXPECT_EQ(U8(FindLibraryFile(u"loader_fixture_plain.so")), bin + "/loader_fixture_plain.so");
  EXPECT_EQ(FindLibraryFile(u"not_here.dll"), u"not_here.dll");
}

TEST(KxLoadLibrary, KeepsTheCallersFloatingPointState) {
  // The rounding mode is set before the load, and it must still hold afterwards.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  plat::HMODULE h = KxLoadLibrary(u"loader_fixture_fpu.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // Rounding is restored to the default before the library is freed.
  std::fesetround(FE_TONEAREST);
  plat::FreeLibrary(h);
  EXPECT_EQ(KxLoadLibrary(u"not_here.dll"), nullptr);
  // A failed load returns null and leaves ERROR_MOD_NOT_FOUND as the last error.
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MOD_NOT_FOUND);
}

TEST(FileVersions, ComeFromTheBuildOrAreEmpty) {
  const std::string bin = BinDir();
  int a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(ReadFileVersionNumbers(U16(bin + "/loader_fixture_plain.so"), a, b, c, d));
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(U8(GetFileVersionStr(U16(bin + "/loader_fixture_cb.so"))), "2.0.0.17");
  EXPECT_EQ(U8(GetFileVersionStr(U16(bin + "/loader_fixture_nodelete.so"))), "5.6.7.8");
  cxtest::TTempFolder tmp{"cxtest."};
  const std::string text = tmp.Path() + "/notes.txt";
  std::ofstream(text) << "no version here\n";
  // A text file, a program with no version data and a missing file each give false and an empty
  // string.
  for (const std::string& f : {text, std::string("/bin/true"), tmp.Path() + "/missing.so"}) {
    EXPECT_FALSE(ReadFileVersionNumbers(U16(f), a, b, c, d)) << f;
    EXPECT_EQ(GetFileVersionStr(U16(f)), u"") << f;
  }
}

TEST(GetLastErrorText, GivesCodeAndSystemText) {
  plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
  // The text is "System error", the code, then the system's description.
  EXPECT_EQ(GetLastErrorText(), u"System error 2. The system cannot find the file specified.");
  plat::SetLastError(0);
  EXPECT_EQ(GetLastErrorText(), u"System error 0. The operation completed successfully.");
  EXPECT_EQ(plat::LoadLibrary(u"/no/such/lib.dll"), nullptr);
  // After a failed load, the code is 126 and the text is the loader's message, which names the .so
  // path it tried.
  EXPECT_EQ(U8(GetLastErrorText()),
            "System error 126. /no/such/lib.so: cannot open shared object file: No such file or "
            "directory");
}

TEST(ModulePaths, NameTheProgramForItsOwnCode) {
  // The test code runs inside the executable itself, so both calls give the executable's path.
  EXPECT_EQ(GetOwnModulePath(), plat::GetExecutablePath());
  EXPECT_EQ(GetModulePath(nullptr), plat::GetExecutablePath());
}
