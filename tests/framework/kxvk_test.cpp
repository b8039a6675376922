// Password entry through the on-screen keyboard library: the order of the
// calls, the results for an answer, a cancel, a failing step and a missing
// library or function, and where the library is taken from.
//
// The calls go through a fixture library that links the framework; each test
// copies it into a fresh folder, with keyboard libraries that record their
// calls next to it and/or in a folder on the loader's search path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KxVKCnst.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using TRequestPassword = int32_t (*)(const std::u16string*, const std::u16string*,
                                     const std::u16string*, std::u16string*, int32_t, bool);
using TRequestKeyPin = int32_t (*)(const std::u16string*, std::u16string*, int32_t, bool);
using TLoadedPath = void (*)(std::u16string*);

const std::string kFixtures = std::string(CX_BUILD_DIR) + "/kxvk_fixtures";
const char* const kSearchSetting = "CX_TEST_KXVK_SEARCH_DIR";

// The loader reads its search path (LD_LIBRARY_PATH) when the process
// starts, so the program puts a folder of its own in front of it and starts
// itself once more, before main. The folder is removed at exit.
__attribute__((constructor)) void StartWithSearchFolder() {
  if (getenv(kSearchSetting)) return;
  char pattern[4096];
  if (!CxMakeTempFolder(pattern, sizeof pattern, "cx-kxvk-search-", CX_TEMP_ON_DISK)) return;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
  if (args.empty()) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* old = getenv("LD_LIBRARY_PATH");
  std::string path = std::string(pattern) + (old && *old ? ":" + std::string(old) : "");
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv(kSearchSetting, pattern, 1);
  execv("/proc/self/exe", argv.data());
  rmdir(pattern);  // exec failed: carry on; the search-path cases will say so
  unsetenv(kSearchSetting);
}

struct RemoveSearchFolder {
  ~RemoveSearchFolder() {
    const char* dir = getenv(kSearchSetting);
    std::error_code ec;
    if (dir) fs::remove_all(dir, ec);
  }
} gRemoveSearchFolder;

std::string SearchDir() {
  const char* dir = getenv(kSearchSetting);
  return dir ? dir : "";
}

class KxVKRequest : public ::testing::Test {
 protected:
  // A fresh folder each time: the tables of cases start each case with
  // TearDown and SetUp.
  void SetUp() override {
    FTemp = std::make_unique<cxtest::TTempFolder>("cx-kxvk-");
    FDir = FTemp->Path();
    FLog = FDir + "/calls.log";
    setenv("CX_TEST_KXVK_LOG", FLog.c_str(), 1);
  }
  void TearDown() override {
    if (FCaller) dlclose(FCaller);
    FCaller = nullptr;
    std::error_code ec;
    fs::remove(SearchPath(), ec);
    for (const char* v : {"CX_TEST_KXVK_LOG", "CX_TEST_KXVK_SHOW", "CX_TEST_KXVK_TEXT",
                          "CX_TEST_KXVK_PARAM_FAIL"})
      unsetenv(v);
    FTemp.reset();
  }

  // Places a keyboard library variant next to the caller and/or on its
  // search path, then loads the caller. Empty variant: no copy there.
  void Arrange(const std::string& nearVariant, const std::string& searchVariant = "") {
    fs::copy_file(kFixtures + "/cx_test_kxvk_caller.so", FDir + "/cx_test_kxvk_caller.so");
    if (!nearVariant.empty())
      fs::copy_file(kFixtures + "/" + nearVariant + "/KxVK.so", NearPath());
    std::error_code ec;
    fs::remove(SearchPath(), ec);
    if (!searchVariant.empty()) {
      ASSERT_FALSE(SearchDir().empty()) << "no folder on the loader's search path";
      fs::copy_file(kFixtures + "/" + searchVariant + "/KxVK.so", SearchPath());
    }
    FCaller = dlopen((FDir + "/cx_test_kxvk_caller.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(FCaller, nullptr) << dlerror();
    FRequest = reinterpret_cast<TRequestPassword>(dlsym(FCaller, "CallRequestPasswordVK"));
    FKeyPin = reinterpret_cast<TRequestKeyPin>(dlsym(FCaller, "CallRequestKeyPinVK"));
    FLoadedPath = reinterpret_cast<TLoadedPath>(dlsym(FCaller, "CallLoadedVKLibraryPath"));
    ASSERT_TRUE(FRequest && FKeyPin && FLoadedPath);
  }

  std::string NearPath() const { return FDir + "/KxVK.so"; }
  std::string SearchPath() const { return SearchDir() + "/KxVK.so"; }

  int32_t Request(std::u16string& password, int32_t maxLength = 20, bool flag = true) {
    std::u16string caption = u"Caption", prompt = u"Prompt:", hint = u"Hint";
    return FRequest(&caption, &prompt, &hint, &password, maxLength, flag);
  }

  // The recorded calls, without the path prefix; paths go to *paths.
  std::vector<std::string> Calls(std::vector<std::string>* paths = nullptr) const {
    std::ifstream f(FLog);
    std::vector<std::string> calls;
    for (std::string line; std::getline(f, line);) {
      size_t bar = line.find('|');
      if (paths) paths->push_back(line.substr(0, bar));
      calls.push_back(line.substr(bar + 1));
    }
    return calls;
  }

  std::unique_ptr<cxtest::TTempFolder> FTemp;
  std::string FDir, FLog;
  void* FCaller = nullptr;
  TRequestPassword FRequest = nullptr;
  TRequestKeyPin FKeyPin = nullptr;
  TLoadedPath FLoadedPath = nullptr;
};

const std::vector<std::string> kSetParams = {
    R"(SetParamData 4711 101 1 "Pass" "Prompt:")",
    R"(SetParamData 4711 109 20 "Pass" nil)",
    R"(SetParamData 4711 113 0 nil "TRUE")",
    R"(SetParamData 4711 105 0 nil "Caption")",
    R"(SetParamData 4711 106 0 nil "Hint")",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(KxVKRequest, AnswerIsReadInTheLibrarysOrder) {
  Arrange("complete");
  setenv("CX_TEST_KXVK_TEXT", "пароль1", 1);
  std::u16string password = u"old";
  EXPECT_EQ(Request(password), 0);
  EXPECT_EQ(password, u"пароль1");
  std::vector<std::string> paths;
  EXPECT_EQ(Calls(&paths), Join({{"NewForm"},
                                 kSetParams,
                                 {"Show 4711", R"(GetInputValue 4711 "Pass" nil 0)",
                                  R"(GetInputValue 4711 "Pass" buffer 7)", "Close 4711"}}));
  for (const auto& p : paths) EXPECT_EQ(p, NearPath());
  // Freed at the end of the request.
  EXPECT_EQ(plat::GetModuleHandle(u"KxVK.so"), nullptr);
}

TEST_F(KxVKRequest, KeyPinAndUnlimitedLength) {
  Arrange("complete");
  setenv("CX_TEST_KXVK_TEXT", "1234", 1);
  std::u16string pin;
  std::u16string key = u"Key 1";
  EXPECT_EQ(FKeyPin(&key, &pin, -1, false), 0);
  EXPECT_EQ(pin, u"1234");
  std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 6),
            (std::vector<std::string>{
                R"(SetParamData 4711 101 1 "Pass" "Pin code for the key: Key 1")",
                R"(SetParamData 4711 109 255 "Pass" nil)",
                R"(SetParamData 4711 113 0 nil "FALSE")",
                R"(SetParamData 4711 105 0 nil "Password")",
                R"(SetParamData 4711 106 0 nil "You may use system keyboard, but it is not recommended...")"}));

  // A maximum length of -1 sends no length at all.
  fs::remove(FLog);
  std::u16string password;
  EXPECT_EQ(Request(password, -1), 0);
  for (const auto& c : Calls()) EXPECT_EQ(c.find("SetParamData 4711 109"), std::string::npos);
}

TEST_F(KxVKRequest, CancelAndFailingStepsStopTheRequest) {
  Arrange("complete");
  struct Case {
    const char* env;
    const char* value;
    int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"CX_TEST_KXVK_SHOW", "2", 2, Join({{"NewForm"}, kSetParams, {"Show 4711", "Close 4711"}})},
      {"CX_TEST_KXVK_PARAM_FAIL", "113", 7,
       Join({{"NewForm"}, {kSetParams[0], kSetParams[1], kSetParams[2]}, {"Close 4711"}})},
  };
  for (const auto& c : cases) {
    setenv(c.env, c.value, 1);
    setenv("CX_TEST_KXVK_TEXT", "never read", 1);
    fs::remove(FLog);
    std::u16string password = u"unchanged";
    EXPECT_EQ(Request(password), c.result) << c.env;
    EXPECT_EQ(password, u"unchanged") << c.env;
    EXPECT_EQ(Calls(), c.calls) << c.env;
    unsetenv(c.env);
  }
}

TEST_F(KxVKRequest, MissingLibraryOrFunctionGivesItsCode) {
  struct Case {
    std::string variant;
    int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"", VK_ERROR_LOAD_LIBRARY, {}},
      {"newform", VK_ERROR_NO_FUNCTION, {}},
      {"setparamdata", VK_ERROR_NO_SET_PARAM_DATA, {"NewForm", "Close 4711"}},
      {"show", VK_ERROR_NO_SHOW, Join({{"NewForm"}, kSetParams, {"Close 4711"}})},
      {"getinputvalue", VK_ERROR_NO_FUNCTION,
       Join({{"NewForm"}, kSetParams, {"Show 4711", "Close 4711"}})},
      {"close", VK_ERROR_NO_FUNCTION,
       Join({{"NewForm"},
             kSetParams,
             {"Show 4711", R"(GetInputValue 4711 "Pass" nil 0)",
              R"(GetInputValue 4711 "Pass" buffer 6)"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant.empty() ? "no library" : c.variant);
    TearDown();
    SetUp();
    Arrange(c.variant);
    setenv("CX_TEST_KXVK_TEXT", "secret", 1);
    std::u16string password = u"unchanged";
    EXPECT_EQ(Request(password), c.result);
    EXPECT_EQ(password, u"unchanged");
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(plat::GetModuleHandle(u"KxVK.so"), nullptr);
  }
}

TEST_F(KxVKRequest, CopyNextToTheCallerWinsOverTheSearchPath) {
  struct Case {
    std::string nearVariant, searchVariant;
    bool expectNear;
  } cases[] = {{"complete", "complete", true}, {"", "complete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nearVariant + "/" + c.searchVariant);
    TearDown();
    SetUp();
    Arrange(c.nearVariant, c.searchVariant);
    std::u16string path;
    FLoadedPath(&path);
    EXPECT_EQ(plat::Utf16ToUtf8(path), c.expectNear ? NearPath() : SearchPath());
    setenv("CX_TEST_KXVK_TEXT", "x", 1);
    std::u16string password;
    EXPECT_EQ(Request(password), 0);
    std::vector<std::string> paths;
    Calls(&paths);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), c.expectNear ? NearPath() : SearchPath());
  }
}

}  // namespace
