// The emulation engines' outputs through the dispatcher, as a host calls
// them: caller buffers follow the one protocol, and the sizes the host gets
// from the GetMax... queries bound what is written.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/caller_buffer_check.h"
#include "cx_results.h"
#include "cxhub2x.h"

namespace {

void* Lib() {
  static void* lib = dlopen((std::string(CX_BIN_DIR) + "/cxhub2x.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return lib;
}

template <class F>
F* Sym(const char* name) {
  return reinterpret_cast<F*>(dlsym(Lib(), name));
}
#define FN(name) Sym<decltype(::name)>(#name)

class EmulationThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Lib(), nullptr) << dlerror(); }
  CxhubEngine* Open(const char16_t* type) {
    CxhubEngine* h = FN(InitCryptoEngine)(type);
    EXPECT_NE(h, nullptr);
    if (h) Opened.push_back(h);
    return h;
  }
  void TearDown() override {
    for (CxhubEngine* h : Opened) FN(DoneCryptoEngine)(h);
  }
  std::vector<CxhubEngine*> Opened;
};

TEST_F(EmulationThroughDispatcher, PureSignatureFollowsTheCallerBufferSteps) {
  for (const char16_t* type : {u"Emulation/1.0", u"Emulation/2.0"}) {
    SCOPED_TRACE(type == std::u16string(u"Emulation/1.0") ? "Emulation/1.0" : "Emulation/2.0");
    CxhubEngine* h = Open(type);
    ASSERT_NE(h, nullptr);
    const std::string sign = "client_1";
    // The upper-case hexadecimal text of the signature, with its zero.
    cxtest::ExpectCallerBufferSteps(
        [&](void* b, int32_t& size) {
          return FN(GetPureSign)(h, sign.data(), uint32_t(sign.size()), 2, b, &size);
        },
        {-1, 1, cxtest::BytesOf(std::string_view("636C69656E745F31"), true), -1});
  }
}

// The signature size is only written: 0 on entry still gives the sign word
// in a buffer of GetMaxSignatureLength bytes.
TEST_F(EmulationThroughDispatcher, SignatureSizeZeroGivesTheSignWord) {
  CxhubEngine* h = Open(u"Emulation/2.0");
  ASSERT_NE(h, nullptr);
  const int32_t max = FN(GetMaxSignatureLength)(h);
  ASSERT_EQ(max, 255);
  std::vector<char> buf(size_t(max) + 8, '#');
  for (int32_t onEntry : {0, 1, 7}) {
    int32_t size = onEntry;
    char data[] = "d";
    EXPECT_EQ(FN(SignData)(h, data, 1, buf.data(), &size, nullptr), CX_EMUL_OK);
    EXPECT_EQ(std::string(buf.data(), size_t(size)), "client_1");
    EXPECT_EQ(buf[8], '#');
  }
  // A sign word longer than the maximum is cut to it, never written past.
  const std::u16string longWord(300, u'w');
  ASSERT_EQ(FN(SetCryptoParamValue)(h, 3, longWord.c_str()), 0);
  int32_t size = 0;
  char data[] = "d";
  EXPECT_EQ(FN(SignData)(h, data, 1, buf.data(), &size, nullptr), CX_EMUL_OK);
  EXPECT_EQ(size, max);
  for (size_t i = size_t(max); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << i;
}

// A parameter value of 255 characters reads back as its first 254 and the
// terminator into the 255-character buffer, nothing written behind it; a
// name is read into a buffer of GetMaxCryptoParamNameLength characters and
// the terminator.
TEST_F(EmulationThroughDispatcher, ParameterTextsStayInsideTheirBuffers) {
  CxhubEngine* h = Open(u"Emulation/2.0");
  ASSERT_NE(h, nullptr);
  const int32_t valueMax = FN(GetMaxCryptoParamValueLength)(h);
  ASSERT_EQ(valueMax, 255);
  const std::u16string value(255, u'v');
  ASSERT_EQ(FN(SetCryptoParamValue)(h, 2, value.c_str()), 0);
  std::vector<char16_t> buf(size_t(valueMax) + 4, u'#');
  FN(GetCryptoParamValue)(h, 2, buf.data());
  EXPECT_EQ(std::u16string(buf.data()), std::u16string(254, u'v'));
  EXPECT_EQ(buf[255], u'#');
  EXPECT_EQ(FN(SetCryptoParamValue)(h, 7, u"x"), CX_EMUL_PARAM_OUT_OF_RANGE);
  const int32_t nameMax = FN(GetMaxCryptoParamNameLength)(h);
  ASSERT_EQ(nameMax, 255);
  std::vector<char16_t> name(size_t(nameMax) + 4, u'#');
  FN(GetCryptoParamName)(h, 3, name.data());
  EXPECT_EQ(std::u16string(name.data()), u"Sign word");
}

}  // namespace
