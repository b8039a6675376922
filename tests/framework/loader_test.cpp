// The logged loader end to end, with small fixture libraries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DbugIntf.h"
#include "KxSysTools.h"
#include "loader_testutil.h"

using namespace testutil;

namespace {

// This is the message for a module not loaded yet, and it is reused in many expected lines.
const std::string kNotFound = "System error 126. The specified module could not be found.";

class LoggedLoader : public ::testing::Test {
 protected:
  // First and Second are process-wide statics, so lines left by earlier tests are dropped. Setting
  // the callback itself writes a line (see the "SetCryptDebugCallBackProc to : own" line further
  // down), which the second Take drops, so each test starts with an empty log.
  void SetUp() override {
    First().Take();
    Second().Take();
    SetCryptDebugCallBackProcImpl(CollectFirst);
    First().Take();
  }
  // Cleared so that later tests' messages do not land in First.
  void TearDown() override { SetCryptDebugCallBackProcImpl(nullptr); }

  // This is the test program's folder, where the fixture libraries are built.
  const std::string bin = BinDir();
};

// Compares log lines; an expected line ending in "*" only gives the start.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Stops here rather than indexing past the end of got, and prints every line received.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    // Prefix match: a wanted "abc*" compares only the first 3 characters of got with "abc". A
    // shorter got line stays whole and so does not match.
    if (!want[i].empty() && want[i].back() == '*')
      EXPECT_EQ(got[i].substr(0, want[i].size() - 1), want[i].substr(0, want[i].size() - 1))
          << "line " << i;
    else
      EXPECT_EQ(got[i], want[i]) << "line " << i;
  }
}

TEST_F(LoggedLoader, NearSelfThenAlreadyLoadedThenMissing) {
  const std::string full = bin + "/loader_fixture_plain.so";
  // The name is asked for with ".dll". The log shows the near-self attempt with that name in bin,
  // while FullName reports the ".so" file that was actually opened.
  plat::HMODULE h = CxhubLoadLibrary(u"loader_fixture_plain.dll");
  ASSERT_NE(h, nullptr);
  ExpectLines(First().Take(),
              {"Start exec LoadLibrary: loader_fixture_plain.dll",
               "Check Library loader_fixture_plain.dll is loaded",
               "Library \"loader_fixture_plain.dll\" not loaded yet. " + kNotFound,
               "Try LoadLibrary near self: " + bin + "/loader_fixture_plain.dll",
               "SetCryptDebugCallBackProcToLib to: " + full,
               "Library " + bin + "/loader_fixture_plain.dll loaded Handle: " + HandleStr(h) +
                   " FullName: \"" + full + "\" version: 1.2.3.4"});

  // Only the file name counts, in any case; no reference is added.
  plat::HMODULE again = CxhubLoadLibrary(u"C:\\Other\\LOADER_FIXTURE_PLAIN.dll");
  // The same handle comes back, found by the file name alone, and no new load is logged.
  EXPECT_EQ(again, h);
  ExpectLines(First().Take(),
              {"Start exec LoadLibrary: C:\\Other\\LOADER_FIXTURE_PLAIN.dll",
               "Check Library LOADER_FIXTURE_PLAIN.dll is loaded",
               "Library LOADER_FIXTURE_PLAIN.dll already loaded Handle: " + HandleStr(h) +
                   " FullName: \"" + full + "\" version: 1.2.3.4"});
  // The handle is taken by reference and set to null. A single load means a single free unloads
  // it, as the next check shows.
  CxhubFreeLibrary(h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(plat::GetModuleHandle(u"loader_fixture_plain.dll"), nullptr);
  First().Take();

  // A missing file fails both near self and through KxLoadLibrary. The loader's own error text
  // after "System error 126." varies, so those lines end in a wildcard.
  plat::HMODULE missing = CxhubLoadLibrary(u"no_such_library.dll");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MOD_NOT_FOUND);
  ExpectLines(First().Take(),
              {"Start exec LoadLibrary: no_such_library.dll",
               "Check Library no_such_library.dll is loaded",
               "Library \"no_such_library.dll\" not loaded yet. " + kNotFound,
               "Try LoadLibrary near self: " + bin + "/no_such_library.dll",
               "Library \"" + bin + "/no_such_library.dll\" not loaded. System error 126. " + bin +
                   "/no_such_library.so: *",
               "Try KxLoadLibrary: no_such_library.dll",
               "Library \"no_such_library.dll\" not loaded. System error 126. no_such_library.so: *"});
}

TEST_F(LoggedLoader, ExecutableFolderIsSearchedAfterTheCallersFolder) {
  // A copy of the callback fixture in a folder of its own loads a library
  // that is not next to it: the loader finds it in the executable's folder.
  cxtest::TTempFolder tmp{"cxtest."};
  const std::string lib = tmp.Path() + "/loader_fixture_cb.so";
  CopyFile(bin + "/loader_fixture_cb.so", lib);
  // Opened directly rather than through the logged loader, so its folder is the temporary one.
  plat::HMODULE fixture = plat::LoadLibrary(U16(lib));
  ASSERT_NE(fixture, nullptr);
  // Its own channel now writes into First. The Take that follows drops the handover line.
  SetCryptDebugCallBackProcToLib(fixture);
  First().Take();
  auto load = reinterpret_cast<void*(CX_STDCALL*)(const char16_t*)>(
      plat::GetProcAddress(fixture, "FixtureLoadLibrary"));
  ASSERT_NE(load, nullptr);

  // Near self now means the temporary folder, which lacks the file, so the second step finds it.
  // That step's success line names the short name, not a tried path.
  plat::HMODULE h = load(u"loader_fixture_plain.dll");
  ASSERT_NE(h, nullptr);
  const std::string full = bin + "/loader_fixture_plain.so";
  ExpectLines(First().Take(),
              {"Start exec LoadLibrary: loader_fixture_plain.dll",
               "Check Library loader_fixture_plain.dll is loaded",
               "Library \"loader_fixture_plain.dll\" not loaded yet. " + kNotFound,
               "Try LoadLibrary near self: " + tmp.Path() + "/loader_fixture_plain.dll",
               "Library \"" + tmp.Path() + "/loader_fixture_plain.dll\" not loaded. System error 126. *",
               "Try KxLoadLibrary: loader_fixture_plain.dll",
               "SetCryptDebugCallBackProcToLib to: " + full,
               "Library loader_fixture_plain.dll loaded Handle: " + HandleStr(h) + " FullName: \"" +
                   full + "\" version: 1.2.3.4"});
  CxhubFreeLibrary(h);
  EXPECT_EQ(h, nullptr);
  // The fixture was opened directly, yet it is freed and nulled through the logged loader too.
  CxhubFreeLibrary(fixture);
  EXPECT_EQ(fixture, nullptr);
}

TEST_F(LoggedLoader, RootFoldersAreSearchedInOrder) {
  cxtest::TTempFolder tmp{"cxtest."};
  const std::string root = tmp.Path() + "/root";
  const std::string plain = bin + "/loader_fixture_plain.so";
  // twice.so lies under both USER and SYSTEM, so that the search order decides which one loads.
  CopyFile(plain, root + "/EXE/in_exe.so");
  CopyFile(plain, root + "/SYSTEM/in_system.so");
  CopyFile(plain, root + "/USER/in_user.so");
  CopyFile(plain, root + "/USER/twice.so");
  CopyFile(plain, root + "/SYSTEM/twice.so");
  // The root can be set only once per process, so this body runs in a child process and passes
  // through its exit code.
  EXPECT_IN_OWN_PROCESS([&] {
    SetGlobalRootPath(U16(root));
    First().Take();
    // Not in bin, so the near-self step fails and KxLoadLibrary finds it under root/SYSTEM.
    plat::HMODULE h = CxhubLoadLibrary(u"in_system.dll");
    ASSERT_NE(h, nullptr);
    const std::string full = root + "/SYSTEM/in_system.so";
    ExpectLines(First().Take(),
                {"Start exec LoadLibrary: in_system.dll", "Check Library in_system.dll is loaded",
                 "Library \"in_system.dll\" not loaded yet. " + kNotFound,
                 "Try LoadLibrary near self: " + bin + "/in_system.dll",
                 "Library \"" + bin + "/in_system.dll\" not loaded. System error 126. *",
                 "Try KxLoadLibrary: in_system.dll", "SetCryptDebugCallBackProcToLib to: " + full,
                 "Library in_system.dll loaded Handle: " + HandleStr(h) + " FullName: \"" + full +
                     "\" version: 1.2.3.4"});
    struct {
      const char16_t* name;
      std::string file;
    } cases[] = {{u"in_exe.dll", root + "/EXE/in_exe.so"},
                 {u"in_user.dll", root + "/USER/in_user.so"},
                 {u"twice.dll", root + "/SYSTEM/twice.so"}};  // SYSTEM before USER
    for (const auto& c : cases) {
      // FindLibraryFile gives the ".dll" form of the path found. For example, root +
      // "/USER/in_user.so" minus ".so" plus ".dll" gives root + "/USER/in_user.dll", while
      // GetModuleFileName gives the ".so" itself.
      EXPECT_EQ(U8(FindLibraryFile(c.name)), c.file.substr(0, c.file.size() - 3) + ".dll");
      plat::HMODULE m = CxhubLoadLibrary(c.name);
      ASSERT_NE(m, nullptr) << U8(c.name);
      EXPECT_EQ(U8(plat::GetModuleFileName(m)), c.file);
    }
  });
}

TEST_F(LoggedLoader, CallbackIsHandedOnAtLoadAndWhenItChanges) {
  const std::string own = U8(plat::GetExecutablePath());
  const std::string full = bin + "/loader_fixture_cb.so";
  plat::HMODULE h = CxhubLoadLibrary(u"loader_fixture_cb.dll");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> lines = First().Take();
  // Four lookup lines precede these three. The handover makes the library's own setter log a line
  // through the new callback.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "SetCryptDebugCallBackProcToLib to: " + full);
  EXPECT_EQ(lines[5], "SetCryptDebugCallBackProc to : " + full);  // written by the library itself
  EXPECT_EQ(lines[6], "Library " + bin + "/loader_fixture_cb.dll loaded Handle: " + HandleStr(h) +
                          " FullName: \"" + full + "\" version: 2.0.0.17");

  auto send = reinterpret_cast<void(CX_STDCALL*)(const char16_t*)>(
      plat::GetProcAddress(h, "FixtureSendLog"));
  auto current = reinterpret_cast<TCryptDebugCallBackProc(CX_STDCALL*)()>(
      plat::GetProcAddress(h, "FixtureGetCallback"));
  ASSERT_TRUE(send && current);
  // The library writes through its own channel, and the line arrives in First.
  send(u"from the library");
  ExpectLines(First().Take(), {"from the library"});

  // The change is logged to the new callback: once for the program itself, then handed to the
  // listed library, whose setter logs again. First receives none of it.
  SetCryptDebugCallBackProcImpl(CollectSecond);
  EXPECT_EQ(current(), &CollectSecond);
  ExpectLines(Second().Take(), {"SetCryptDebugCallBackProc to : " + own,
                                "SetCryptDebugCallBackProcToLib to: " + full,
                                "SetCryptDebugCallBackProc to : " + full});
  EXPECT_TRUE(First().Take().empty());
  send(u"again");
  ExpectLines(Second().Take(), {"again"});

  // Handing it on once more to a listed module does nothing.
  SetCryptDebugCallBackProcToLib(h);
  EXPECT_TRUE(Second().Take().empty());

  // Clearing it clears the library's copy as well, so its messages go nowhere.
  SetCryptDebugCallBackProcImpl(nullptr);
  EXPECT_EQ(current(), nullptr);
  send(u"nobody hears this");
  EXPECT_TRUE(First().Take().empty());
  EXPECT_TRUE(Second().Take().empty());

  // Once the library is gone, a new callback is not handed to it.
  SetCryptDebugCallBackProcImpl(CollectFirst);
  First().Take();
  CxhubFreeLibrary(h);
  EXPECT_EQ(h, nullptr);
  First().Take();
  SetCryptDebugCallBackProcImpl(CollectSecond);
  // Only the program's own line appears, so the freed library is no longer handed the callback.
  ExpectLines(Second().Take(), {"SetCryptDebugCallBackProc to : " + own});
}

TEST_F(LoggedLoader, LibraryOpenedThreeTimesIsGoneAfterThreeFrees) {
  const std::string full = bin + "/loader_fixture_plain.so";
  plat::HMODULE h = nullptr;
  // Each direct load adds a reference, so unloading takes three frees.
  for (int i = 0; i < 3; ++i) h = plat::LoadLibrary(U16(full));
  ASSERT_NE(h, nullptr);
  const std::string hs = HandleStr(h);
  First().Take();
  CxhubFreeLibrary(h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(plat::GetModuleHandle(u"loader_fixture_plain.dll"), nullptr);
  // Each attempt logs Before, After and Check. Check still shows the handle after the first two
  // attempts, and shows 0 with the not-found text after the third.
  std::vector<std::string> want = {"Start exec CxhubFreeLibrary: \"" + full + "\" Handle: " + hs};
  for (int i = 1; i <= 3; ++i) {
    const std::string at = std::to_string(i);
    want.push_back("Before FreeLibrary \"" + full + "\" Handle: " + hs + " Attempt: " + at);
    want.push_back("After FreeLibrary \"" + full + "\" Handle: " + hs + " Attempt: " + at +
                   ". System error *");
    want.push_back("Check loaded library \"loader_fixture_plain.so\" Handle: " +
                   (i < 3 ? hs : "0") + " Attempt: " + at + (i < 3 ? ". *" : ". " + kNotFound));
  }
  ExpectLines(First().Take(), want);
}

// Here frees never make the library vanish: the last Check line still shows its handle.
TEST_F(LoggedLoader, LibraryThatNeverUnloadsGetsFortyNineFrees) {
  const std::string full = bin + "/loader_fixture_nodelete.so";
  plat::HMODULE h = CxhubLoadLibrary(u"loader_fixture_nodelete.dll");
  ASSERT_NE(h, nullptr);
  const plat::HMODULE loaded = h;
  First().Take();
  CxhubFreeLibrary(h);
  // The handle is not nulled here.
  EXPECT_EQ(h, loaded);  // the last handle seen
  std::vector<std::string> lines = First().Take();
  // One start line plus three lines for each of the 49 attempts, which is 148.
  ASSERT_EQ(lines.size(), 1u + 3u * 49u);
  int before = 0;
  for (const std::string& l : lines)
    if (l.rfind("Before FreeLibrary", 0) == 0) ++before;
  EXPECT_EQ(before, 49);
  EXPECT_EQ(lines.back().substr(0, lines.back().find(". ")),
            "Check loaded library \"loader_fixture_nodelete.so\" Handle: " + HandleStr(loaded) +
                " Attempt: 49");
}

// With no handle, only the start line is logged, with the program's path and Handle 0.
TEST_F(LoggedLoader, NothingIsLoggedOrFreedWithoutAHandle) {
  plat::HMODULE h = nullptr;
  CxhubFreeLibrary(h);
  EXPECT_EQ(h, nullptr);
  ExpectLines(First().Take(), {"Start exec CxhubFreeLibrary: \"" + U8(plat::GetExecutablePath()) +
                                   "\" Handle: 0"});
}

}  // namespace
