// The on-screen keyboard library KxVK.so, called the way the engines call
// it (through the password entry binding) with automatic answers, and its
// functions called directly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "KxVKCnst.h"
#include "KxVKLib.h"
#include "platform/platform.h"

namespace {

const std::string kLibrary = std::string(CX_BIN_DIR) + "/KxVK.so";

class KxVKStandIn : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("CX_KXVK_AUTO"); }
};

TEST_F(KxVKStandIn, AutomaticAnswerAndCancelThroughTheBinding) {
  // The test program lives next to the library, so that copy is taken.
  ASSERT_TRUE(LoadVKLibrary());
  EXPECT_EQ(plat::Utf16ToUtf8(GetVKLibraryPath()), kLibrary);
  UnloadVKLibrary();

  struct Case {
    const char* setting;
    int32_t maxLength;
    int32_t result;
    std::u16string password;
  } cases[] = {
      {"answer:Pa55wörd", 32, 0, u"Pa55wörd"},
      {"answer:1234567890", 4, 0, u"1234"},  // the field holds at most maxLength
      {"answer:", -1, 0, u""},
      {"cancel", 32, 2, u"unchanged"},
      {"bogus", 32, -7, u"unchanged"},
  };
  for (const auto& c : cases) {
    setenv("CX_KXVK_AUTO", c.setting, 1);
    std::u16string password = u"unchanged";
    EXPECT_EQ(RequestPasswordVK(u"Caption", u"Prompt", u"Hint", password, c.maxLength, true),
              c.result)
        << c.setting;
    EXPECT_EQ(password, c.password) << c.setting;
  }
  setenv("CX_KXVK_AUTO", "answer:0000", 1);
  std::u16string pin;
  EXPECT_EQ(RequestKeyPinVK(u"key", pin, -1, false), 0);
  EXPECT_EQ(pin, u"0000");
}

TEST_F(KxVKStandIn, WithoutDisplayShowFailsCleanly) {
  for (const char* v : {"CX_KXVK_AUTO", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
  std::u16string password = u"unchanged";
  EXPECT_EQ(RequestPasswordVK(u"Caption", u"Prompt", u"Hint", password, 8, false), -6);
  EXPECT_EQ(password, u"unchanged");
}

TEST_F(KxVKStandIn, FunctionsCheckTheirArguments) {
  void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto newForm = reinterpret_cast<TVKNewForm>(dlsym(lib, "NewForm"));
  auto setParam = reinterpret_cast<TVKSetParamData>(dlsym(lib, "SetParamData"));
  auto show = reinterpret_cast<TVKShow>(dlsym(lib, "Show"));
  auto getInput = reinterpret_cast<TVKGetInputValue>(dlsym(lib, "GetInputValue"));
  auto close = reinterpret_cast<TVKClose>(dlsym(lib, "Close"));
  ASSERT_TRUE(newForm && setParam && show && getInput && close);

  int32_t form = newForm();
  EXPECT_NE(newForm(), form);  // every form its own handle
  struct Case {
    int32_t id, value;
    const char16_t* name;
    const char16_t* text;
    int32_t result;
  } params[] = {
      {VK_PARAM_INPUT_FIELD, 1, u"Pass", u"Prompt", 0},
      {VK_PARAM_INPUT_FIELD, 1, nullptr, u"Prompt", -3},
      {VK_PARAM_MAX_LENGTH, 6, u"Pass", nullptr, 0},
      {VK_PARAM_MAX_LENGTH, 6, u"Other", nullptr, -4},
      {VK_PARAM_FLAG, 0, nullptr, u"TRUE", 0},
      {VK_PARAM_FLAG, 0, nullptr, u"maybe", -3},
      {VK_PARAM_CAPTION, 0, nullptr, u"Caption", 0},
      {VK_PARAM_HINT, 0, nullptr, nullptr, 0},
      {999, 0, nullptr, nullptr, -2},
  };
  for (const auto& p : params)
    EXPECT_EQ(setParam(form, p.id, p.value, p.name, p.text), p.result) << p.id;
  EXPECT_EQ(setParam(123456, VK_PARAM_CAPTION, 0, nullptr, u"x"), -1);

  setenv("CX_KXVK_AUTO", "answer:secret-text", 1);
  ASSERT_EQ(show(form), 0);
  int32_t length = -1;
  EXPECT_EQ(getInput(form, u"Pass", nullptr, &length), 0);
  EXPECT_EQ(length, 6);  // cut to the maximum length
  char16_t small[3] = {};
  int32_t smallLength = 3;
  EXPECT_EQ(getInput(form, u"Pass", small, &smallLength), -5);
  EXPECT_EQ(smallLength, 6);
  char16_t exact[6];
  int32_t exactLength = 6;
  EXPECT_EQ(getInput(form, u"Pass", exact, &exactLength), 0);
  EXPECT_EQ(std::u16string(exact, 6), u"secret");
  EXPECT_EQ(getInput(form, u"Other", nullptr, &length), -4);
  EXPECT_EQ(getInput(form, u"Pass", nullptr, nullptr), -3);

  close(form);
  EXPECT_EQ(getInput(form, u"Pass", nullptr, &length), -1);
  EXPECT_EQ(show(form), -1);
  close(form);  // a second close is harmless
  dlclose(lib);
}

}  // namespace
