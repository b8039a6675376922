// Loading and binding a vendor library from one list: names tried in turn,
// shims bound only when what they call is bound, missing required names
// reported by name, load failures logged with the loader's error text, and
// module references released only by the holder that took them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Cryp_dll.h"
#include "DbugIntf.h"
#include "KxSysTools.h"
#include "loader_testutil.h"

using namespace testutil;

namespace {

int ShimTwice(int x);

#define BIND_FIXTURE_ENTRIES(X)                                                          \
  X(BindAdd, int, (int a, int b), CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                   \
  X(BindOldName, int, (void), CX_REQUIRED, CX_ALSO("BindMiddleName", "BindNewName"),     \
    CX_NO_SHIM)                                                                          \
  X(BindTwice, int, (int x), CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimTwice, "BindBase"))   \
  X(BindBase, int, (int x), CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                         \
  X(BindAbsent, void, (void), CX_OPTIONAL, CX_ALSO("BindAbsentToo"), CX_NO_SHIM)
CX_DECLARE_BINDING(TFixtureEntries, BIND_FIXTURE_ENTRIES);

// A provider wrapper as an engine writes one.
class TFixtureDLL : public TCrypto_DLL {
 public:
  explicit TFixtureDLL(const std::u16string& name) { LoadAndBind(name, Entries, &Result); }
  TFixtureEntries Entries;
  TBindResult Result;
  plat::HMODULE Module() const { return FLibrary.Get(); }
};

TFixtureDLL* gCurrent = nullptr;
int ShimTwice(int x) { return gCurrent->Entries.FBindBase(x) + 1; }

class LibraryBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    First().Take();
    SetCryptDebugCallBackProcImpl(CollectFirst);
    First().Take();
  }
  void TearDown() override { SetCryptDebugCallBackProcImpl(nullptr); }

  static bool Loaded(const std::string& file) {
    return plat::GetLoadedModuleByPath(U16(BinDir() + "/" + file)) != nullptr;
  }
  static bool Logged(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(LibraryBinding, CompleteLibraryBindsEveryRow) {
  TFixtureDLL dll(u"bind_fixture_full.dll");
  gCurrent = &dll;
  EXPECT_TRUE(dll.IsLibraryLoaded());
  EXPECT_TRUE(dll.IsAllFunctionInited());
  EXPECT_TRUE(dll.Result.MissingRequired.empty());
  EXPECT_EQ(dll.Result.MissingOptional, std::vector<std::string>{"BindAbsent"});
  ASSERT_NE(dll.Entries.FBindAdd, nullptr);
  EXPECT_EQ(dll.Entries.FBindAdd(2, 3), 5);
  // Bound under the later name.
  ASSERT_NE(dll.Entries.FBindOldName, nullptr);
  EXPECT_EQ(dll.Entries.FBindOldName(), 42);
  EXPECT_EQ(reinterpret_cast<void*>(dll.Entries.FBindOldName),
            plat::GetProcAddress(dll.Module(), "BindNewName"));
  // The shim, over what it calls.
  EXPECT_EQ(dll.Entries.FBindTwice, &ShimTwice);
  EXPECT_EQ(dll.Entries.FBindTwice(20), 41);
  EXPECT_EQ(dll.Entries.FBindAbsent, nullptr);
  for (const std::string& line : First().Take())
    EXPECT_EQ(line.find("Can not load"), std::string::npos) << line;
  gCurrent = nullptr;
}

TEST_F(LibraryBinding, MissingRequiredNamesAreReportedByName) {
  TFixtureDLL dll(u"bind_fixture_lacking.dll");
  EXPECT_TRUE(dll.IsLibraryLoaded());
  EXPECT_FALSE(dll.IsAllFunctionInited());
  // BindTwice's shim calls BindBase, which is missing: not bound either.
  EXPECT_EQ(dll.Result.MissingRequired, (std::vector<std::string>{"BindAdd", "BindTwice"}));
  EXPECT_EQ(dll.Entries.FBindTwice, nullptr);
  EXPECT_NE(dll.Entries.FBindOldName, nullptr);
  const std::vector<std::string> lines = First().Take();
  EXPECT_TRUE(Logged(lines, "Can not load \"BindAdd\" from \"bind_fixture_lacking.dll\""));
  EXPECT_TRUE(Logged(lines, "Can not load \"BindTwice\" from \"bind_fixture_lacking.dll\""));
  EXPECT_FALSE(Logged(lines, "Can not load \"BindBase\" from \"bind_fixture_lacking.dll\""));
}

TEST_F(LibraryBinding, LoadFailureLogsTheNameAndTheLoadersError) {
  TFixtureDLL dll(u"bind_fixture_absent.dll");
  EXPECT_FALSE(dll.IsLibraryLoaded());
  EXPECT_FALSE(dll.IsAllFunctionInited());
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MOD_NOT_FOUND);
  const std::vector<std::string> lines = First().Take();
  ASSERT_FALSE(lines.empty());
  const std::string prefix =
      "Can not load library \"bind_fixture_absent.dll\". System error 126. ";
  EXPECT_EQ(lines.back().substr(0, prefix.size()), prefix) << lines.back();
  // The loader's own text names the file it tried.
  EXPECT_NE(lines.back().find("bind_fixture_absent.so"), std::string::npos) << lines.back();
}

TEST_F(LibraryBinding, HolderReleasesOnlyTheReferenceItTook) {
  // Not loaded before: the holder's reference is the only one.
  {
    TFixtureDLL dll(u"bind_fixture_full.dll");
    ASSERT_TRUE(dll.IsLibraryLoaded());
    EXPECT_TRUE(Loaded("bind_fixture_full.so"));
  }
  EXPECT_FALSE(Loaded("bind_fixture_full.so"));

  // Already loaded by someone else: the logged loader hands the module back
  // without a reference, so the holder takes its own; each release leaves
  // the others' references alone.
  plat::HMODULE host = plat::LoadLibrary(U16(BinDir() + "/bind_fixture_full.so"));
  ASSERT_NE(host, nullptr);
  {
    TFixtureDLL first(u"bind_fixture_full.dll");
    TFixtureDLL second(u"bind_fixture_full.dll");
    EXPECT_EQ(first.Module(), host);
    EXPECT_EQ(second.Module(), host);
    ASSERT_TRUE(plat::FreeLibrary(host));
    EXPECT_TRUE(Loaded("bind_fixture_full.so"));
    {
      TLibraryRef extra = TLibraryRef::Take(first.Module());
      EXPECT_EQ(extra.Get(), host);
    }
    EXPECT_TRUE(Loaded("bind_fixture_full.so"));
  }
  EXPECT_FALSE(Loaded("bind_fixture_full.so"));
}

TEST_F(LibraryBinding, LibraryReferenceMovesAndResets) {
  TLibraryRef ref = TLibraryRef::Load(u"bind_fixture_full.dll");
  ASSERT_TRUE(ref);
  TLibraryRef moved = std::move(ref);
  EXPECT_FALSE(ref);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(Loaded("bind_fixture_full.so"));
  moved.Reset();
  moved.Reset();
  EXPECT_FALSE(Loaded("bind_fixture_full.so"));
  EXPECT_FALSE(TLibraryRef::Take(nullptr));
}

}  // namespace
