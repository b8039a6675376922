// Token serial through a PKCS#11 library: a SoftHSM2 token checked against
// pkcs11-tool, and a fixture module for the normalisation and failure paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "U_PKCS11.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace {

const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

std::vector<std::u16string> gLog;
void CX_STDCALL Capture(const char16_t* text) { gLog.emplace_back(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

class TokenSerial : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx-p11-"};
 protected:
  void SetUp() override {
    FDir = FTemp.Path();
    FCallLog = FDir + "/calls.log";
    setenv("CX_TEST_P11_LOG", FCallLog.c_str(), 1);
    SetCryptDebugCallBackProcImpl(Capture);
    gLog.clear();
  }
  void TearDown() override {
    SetCryptDebugCallBackProcImpl(nullptr);
    for (const char* v : {"CX_LIBRARY_ALIASES", "CX_TEST_P11_LOG", "CX_TEST_P11_SERIAL",
                          "CX_TEST_P11_TOKEN_RV", "CX_TEST_P11_SLOT_RV", "CX_TEST_P11_INIT_RV",
                          "SOFTHSM2_CONF"})
      unsetenv(v);
  }

  static std::string MockPath(const char* variant) {
    return std::string(CX_BIN_DIR) + "/cx_test_pkcs11_mock_" + variant + ".so";
  }
  static void UseLibrary(const std::string& path) {
    setenv("CX_LIBRARY_ALIASES", ("eTPKCS11.dll=" + path).c_str(), 1);
  }
  std::string Calls() const { return ReadFile(FCallLog); }

  std::string FDir, FCallLog;
};

TEST_F(TokenSerial, SoftHsmTokenSerialEqualsPkcs11Tool) {
  if (!std::filesystem::exists(kSoftHsm)) GTEST_SKIP() << "SoftHSM2 is not installed";
  std::filesystem::create_directory(FDir + "/tokens");
  std::ofstream(FDir + "/softhsm2.conf") << "directories.tokendir = " << FDir << "/tokens\n"
                                         << "objectstore.backend = file\nlog.level = ERROR\n";
  setenv("SOFTHSM2_CONF", (FDir + "/softhsm2.conf").c_str(), 1);
  int status = 0;
  std::string out = RunCommand(
      "softhsm2-util --init-token --free --label cxserial --pin 1234 --so-pin 12345678", &status);
  ASSERT_EQ(status, 0) << out;
  out = RunCommand(std::string("pkcs11-tool --module ") + kSoftHsm + " -L", &status);
  ASSERT_EQ(status, 0) << out;
  // "Slot 0 (0x693aa187): ..." followed by the token's lines, among them
  // "token label : cxserial" and "serial num : b0cedfbc693aa187".
  std::smatch m;
  std::regex slotRe(R"(Slot \d+ \((0x[0-9a-fA-F]+)\):[^\n]*\n  token label\s*: cxserial\n(?:  [^\n]*\n)*?  serial num\s*: (\S+))");
  ASSERT_TRUE(std::regex_search(out, m, slotRe)) << out;
  int32_t slot = static_cast<int32_t>(std::stoul(m[1].str(), nullptr, 16));
  std::string toolSerial = m[2].str();
  // The unit drops leading zeros; pkcs11-tool shows the field as it is.
  std::string expected = toolSerial.substr(std::min(toolSerial.find_first_not_of('0'), toolSerial.size()));

  UseLibrary(kSoftHsm);
  std::string serial = "old value";
  ASSERT_EQ(GetTokenSerialBySlot(slot, serial), 0);
  EXPECT_EQ(serial, expected);
  ASSERT_FALSE(gLog.empty());
  EXPECT_EQ(gLog.back(), plat::Utf8ToUtf16("GetTokenSerialBySlot - Code=0, SlotNumber=" +
                                           std::to_string(slot) + ", sID=" + expected));

  // A slot SoftHSM does not have: CKR_SLOT_ID_INVALID from both queries.
  gLog.clear();
  EXPECT_EQ(GetTokenSerialBySlot(0x7ffffff0, serial), 3);
  EXPECT_EQ(serial, "");
  std::vector<std::u16string> expectedLog = {
      u"GetSerialBySlot - C_GetTokenInfo(2147483632) Error=3",
      u"GetSerialBySlot - C_GetSlotInfo(2147483632) Error=3",
      u"GetTokenSerialBySlot - Code=3, SlotNumber=2147483632, sID="};
  EXPECT_EQ(gLog, expectedLog);
}

TEST_F(TokenSerial, SerialFieldIsTrimmedAndLosesLeadingZeros) {
  UseLibrary(MockPath("complete"));
  struct Case {
    const char* field;
    const char* serial;
  } cases[] = {{"0000000012AB3456", "12AB3456"},
               {"12AB3456        ", "12AB3456"},
               {"  00AB0  ", "AB0"},
               {"0000000000000000", ""}};
  for (const auto& c : cases) {
    setenv("CX_TEST_P11_SERIAL", c.field, 1);
    std::remove(FCallLog.c_str());
    std::string serial = "old";
    EXPECT_EQ(GetTokenSerialBySlot(5, serial), 0) << c.field;
    EXPECT_EQ(serial, c.serial) << c.field;
    // Initialised, asked, finalised and freed again within the call.
    EXPECT_EQ(Calls(), "C_Initialize\nC_GetTokenInfo 5\nC_Finalize\n") << c.field;
    EXPECT_EQ(plat::GetModuleHandle(u"cx_test_pkcs11_mock_complete.so"), nullptr);
  }
  EXPECT_EQ(gLog.back(), u"GetTokenSerialBySlot - Code=0, SlotNumber=5, sID=");
}

TEST_F(TokenSerial, TokenInfoFailureLogsTheSlot) {
  UseLibrary(MockPath("complete"));
  setenv("CX_TEST_P11_TOKEN_RV", "0xE0", 1);  // CKR_TOKEN_NOT_PRESENT
  std::string serial = "old";
  EXPECT_EQ(GetTokenSerialBySlot(5, serial), 0xE0);
  EXPECT_EQ(serial, "");
  std::vector<std::u16string> expected = {
      u"GetSerialBySlot - C_GetTokenInfo(5) Error=224",
      u"GetSerialBySlot - C_GetSlotInfo(5): Slot description: Mock Reader 1 Manufacturer: Cx Test "
      u"TokenPresent:False",
      u"GetTokenSerialBySlot - Code=224, SlotNumber=5, sID="};
  EXPECT_EQ(gLog, expected);
  EXPECT_EQ(Calls(), "C_Initialize\nC_GetTokenInfo 5\nC_GetSlotInfo 5\nC_Finalize\n");
}

TEST_F(TokenSerial, InitialiseFailureIsReturnedWithoutFurtherCalls) {
  UseLibrary(MockPath("complete"));
  setenv("CX_TEST_P11_INIT_RV", "5", 1);  // CKR_GENERAL_ERROR
  std::string serial = "old";
  EXPECT_EQ(GetTokenSerialBySlot(5, serial), 5);
  EXPECT_EQ(serial, "");
  EXPECT_EQ(Calls(), "C_Initialize\n");
  EXPECT_TRUE(gLog.empty());
}

TEST_F(TokenSerial, UnusableLibraryGivesMinusOne) {
  struct Case {
    std::string path;
  } cases[] = {{"/nonexistent/libeTPkcs11.so"}, {MockPath("noslotinfo")}};
  for (const auto& c : cases) {
    UseLibrary(c.path);
    gLog.clear();
    std::remove(FCallLog.c_str());
    std::string serial = "old";
    EXPECT_EQ(GetTokenSerialBySlot(5, serial), -1) << c.path;
    EXPECT_EQ(serial, "") << c.path;
    EXPECT_EQ(gLog, std::vector<std::u16string>{u"GetTokenSerialBySlot - Can not load eTPKCS11.dll"});
    EXPECT_EQ(Calls(), "") << c.path;
    EXPECT_EQ(plat::GetModuleHandle(u"cx_test_pkcs11_mock_noslotinfo.so"), nullptr);
  }
  // Outside a query no library is bound.
  std::string serial;
  EXPECT_EQ(GetSerialBySlot(5, serial), -1);
}

}  // namespace
