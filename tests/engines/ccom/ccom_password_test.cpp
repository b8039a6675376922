// The token password callback the engine hands to the Crypto-COM library:
// where the PIN comes from, what the library's buffer receives, and the
// process-wide password slots that the first key contexts fill. ctest runs
// every case in a process of its own, so each starts with empty slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ccm3x_h.h"

using namespace ccom;

namespace {

int gSimpleCalls, gExCalls;
std::u16string gExKeyName;
const char16_t* gAnswer = u"1234";

CxBool32 CX_STDCALL Simple(char16_t* buf, int32_t size) {
  ++gSimpleCalls;
  if (!gAnswer || size < 1) return 0;
  std::u16string(gAnswer).copy(buf, size_t(size) - 1);
  return -1;
}

CxBool32 CX_STDCALL Extended(const char16_t* keyName, char16_t* buf, int32_t size) {
  ++gExCalls;
  gExKeyName = keyName ? keyName : u"";
  if (!gAnswer || size < 1) return 0;
  std::u16string(gAnswer).copy(buf, size_t(size) - 1);
  return -1;
}

CxBool32 CX_STDCALL OtherSimple(char16_t*, int32_t) { return 0; }
CxBool32 CX_STDCALL OtherExtended(const char16_t*, char16_t*, int32_t) { return 0; }

// The PIN the library would receive in a buffer of aSize bytes.
std::string Pin(int aSize, int* aResult = nullptr, const char* aKeyPath = "ETOKEN0:\\0A1B\\") {
  std::string buf(size_t(aSize), '#');
  const int r = SetPaswordForToken(buf.data(), aSize, 0, aKeyPath);
  if (aResult) *aResult = r;
  return r > 0 ? std::string(buf.c_str()) : std::string();
}

class CcomPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    gSimpleCalls = gExCalls = 0;
    gAnswer = u"1234";
    // No on-screen keyboard unless a case brings it back.
    setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  }
  void TearDown() override {
    unsetenv("CX_LIBRARY_ALIASES");
    unsetenv("CX_KXVK_AUTO");
  }
};

}  // namespace

TEST(CcomTokenKeyName, LastComponentOfTheKeyPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"ETOKEN0:\\0A1B\\", "0A1B"}, {"ETOKEN0:\\0A1B", "0A1B"},   {"RUTOKEN:\\DIR\\SUB\\", "SUB"},
      {"plain", "plain"},           {"plain\\", "plain\\"},       {"\\", "\\"},
      {"", ""},                     {"ETOKEN1:/0A1B/", "ETOKEN1:/0A1B/"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(ExtractKeyNameFromTokenPath(path), name) << path;
}

TEST_F(CcomPassword, TheFirstContextsFillTheSlotsForTheWholeProcess) {
  TCCom3x_DLL first;
  first.SetPasswordCallbacks(nullptr, nullptr);
  int r = -1;
  EXPECT_EQ(Pin(16, &r), "");  // no source at all
  EXPECT_EQ(r, 0);

  // Empty slots take the next context's callbacks; the extended one wins.
  TCCom3x_DLL second;
  second.SetPasswordCallbacks(Simple, Extended);
  EXPECT_EQ(second.OnPasswordRequestEx, Extended);
  EXPECT_EQ(Pin(16, &r), "1234");
  EXPECT_EQ(r, 4);
  EXPECT_EQ(gExKeyName, u"0A1B");
  EXPECT_EQ(gExCalls, 1);
  EXPECT_EQ(gSimpleCalls, 0);

  // Later contexts keep their own callbacks but do not replace the slots.
  TCCom3x_DLL third;
  third.SetPasswordCallbacks(OtherSimple, OtherExtended);
  EXPECT_EQ(third.OnPasswordRequest, OtherSimple);
  EXPECT_EQ(Pin(16), "1234");
  EXPECT_EQ(gExCalls, 2);
}

TEST_F(CcomPassword, ExtendedCallbackRefusingGivesNoPassword) {
  TCCom3x_DLL ctx;
  ctx.SetPasswordCallbacks(Simple, Extended);
  gAnswer = nullptr;
  int r = -1;
  EXPECT_EQ(Pin(16, &r), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(gExCalls, 1);
  EXPECT_EQ(gSimpleCalls, 0);  // the simple callback is not asked
}

TEST_F(CcomPassword, TheLibrarysBufferIsNeverOverrun) {
  TCCom3x_DLL ctx;
  ctx.SetPasswordCallbacks(nullptr, Extended);
  gAnswer = u"123456";
  std::string buf(8, '#');
  EXPECT_EQ(SetPaswordForToken(buf.data(), 3, 0, "ETOKEN:\\0A1B\\"), 2);
  EXPECT_EQ(buf.substr(0, 4), std::string("12\0#", 4));
  EXPECT_EQ(SetPaswordForToken(buf.data(), 0, 0, "ETOKEN:\\0A1B\\"), 0);
  EXPECT_EQ(SetPaswordForToken(nullptr, 16, 0, "ETOKEN:\\0A1B\\"), 0);
  // A key path without backslashes is shown whole; a nil one as empty.
  EXPECT_EQ(Pin(16, nullptr, "token"), "123456");
  EXPECT_EQ(gExKeyName, u"token");
  EXPECT_EQ(Pin(16, nullptr, nullptr), "123456");
  EXPECT_EQ(gExKeyName, u"");
}

TEST_F(CcomPassword, SimpleCallbackWithoutKeyboard) {
  TCCom3x_DLL ctx;
  ctx.SetPasswordCallbacks(Simple, nullptr);
  EXPECT_EQ(Pin(16), "1234");
  EXPECT_EQ(gSimpleCalls, 1);
}

TEST_F(CcomPassword, KeyboardComesBeforeTheSimpleCallback) {
  if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/KxVK.so")) GTEST_SKIP() << "no on-screen keyboard";
  unsetenv("CX_LIBRARY_ALIASES");
  setenv("CX_KXVK_AUTO", "answer:4321", 1);
  TCCom3x_DLL ctx;
  ctx.SetPasswordCallbacks(Simple, nullptr);
  EXPECT_EQ(Pin(16), "4321");
  EXPECT_EQ(gSimpleCalls, 0);
}
