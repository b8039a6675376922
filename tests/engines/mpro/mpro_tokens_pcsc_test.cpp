// Token information records of the Message-PRO engine (ExportObject 36)
// through cxhub2x.so against a private pcscd with two virtual cards: an
// eToken the library does not see, found by its Java applet's APDUs and
// matched to the library's token by serial, and a JaCarta the library names
// by its reader. Without pcscd the listing fails with -129.
#include <cstdlib>

#include "mpro_hub.h"
#include "pcsc_test_env.h"

namespace mptest {
namespace {

CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

class MproTokensPcsc : public cxtest::PcscTest {
 protected:
  void SetUp() override {
    cxtest::PcscTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    std::filesystem::create_directories(tmp / "jacarta");
    WriteFile(tmp / "tokens.ini",
              "[ETOKEN2:\\]\nname=eToken Java\nserial=12ab3456\nreader=Aladdin eToken 7\n"
              "[PKCS110:\\JCPKCS11\\]\nname=JaCarta GOST\nserial=0000A1B2\nreader=Virtual PCD 00 01\ndir=" +
                  (tmp / "jacarta") + "\n");
    setenv("CX_MESPRO_TOKENS", (tmp / "tokens.ini").c_str(), 1);
  }
  void TearDown() override {
    if (e_) Hub().DoneCryptoEngine(e_);
    unsetenv("CX_MESPRO_TOKENS");
    cxtest::PcscTest::TearDown();
  }
  CxhubEngine* Engine(const TUserDirs& u) {
    e_ = Hub().InitCryptoEngine(kType);
    EXPECT_NE(e_, nullptr);
    Hub().SetCryptoParamValue(e_, 1, U16(u.dir / "self.pem").c_str());
    Hub().SetCryptoParamValue(e_, 3, U16(u.dir / "keys").c_str());
    Hub().Import(e_, 15, 0, reinterpret_cast<void*>(&NoPassword), 0);
    return e_;
  }
  int32_t TokensInfo(std::string& text) {
    std::vector<char> buf(2048, 0);
    int32_t size = int32_t(buf.size());
    const int32_t r = Hub().ExportObject(e_, 36, nullptr, 0, 0, buf.data(), &size);
    text = buf.data();
    if (r == 0) {
      EXPECT_EQ(size, int32_t(text.size() + 1));
    }
    return r;
  }
  CxhubEngine* e_ = nullptr;
  cxtest::TTempFolder tmp;
};

// The device type field (the reader's interface-device type) is the virtual
// reader's own; the other fields are checked whole.
std::vector<std::string> Fields(const std::string& record) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= record.size(); ++i)
    if (i == record.size() || record[i] == ',') {
      out.push_back(record.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

TEST_F(MproTokensPcsc, TwoVirtualTokensGiveTwoRecordsAndNoDaemonGives129) {
  StartDaemon();
  // Slot 0: the eToken Java applet (select 90 00, get-serial 12 bytes and
  // 90 00); the GOST applet's select is unknown to the card.
  StartCard(0, {{"00A4040007A000000312020200", "9000"},
                {"00CA010700", "0001020312AB3456080900119000"}});
  StartCard(1, {});
  TUserDirs u("pse");
  Engine(u);
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(e_, 36, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
  std::string text;
  ASSERT_EQ(TokensInfo(text), 0);
  const size_t semi = text.find(';');
  ASSERT_NE(semi, std::string::npos) << text;
  ASSERT_EQ(text.back(), ';') << text;
  const std::vector<std::string> first = Fields(text.substr(0, semi));
  const std::vector<std::string> second = Fields(text.substr(semi + 1, text.size() - semi - 2));
  ASSERT_EQ(first.size(), 7u) << text;
  ASSERT_EQ(second.size(), 7u) << text;
  EXPECT_EQ(first[0], "12ab3456");
  EXPECT_EQ(first[2], "eToken+Java");
  EXPECT_EQ(first[3], "ETOKEN2%3a%5c");
  EXPECT_EQ(first[4], "2");
  EXPECT_EQ(first[5], "");
  EXPECT_EQ(first[6], "Virtual+PCD+00");
  EXPECT_EQ(second[0], "0000A1B2");
  EXPECT_EQ(second[2], "JaCarta+GOST");
  EXPECT_EQ(second[3], "PKCS110%3a%5cJCPKCS11%5c");
  EXPECT_EQ(second[4], "0");
  EXPECT_EQ(second[5], "");
  EXPECT_EQ(second[6], "Virtual+PCD+00");
  EXPECT_EQ(first[1], second[1]);  // the same reader type
  EXPECT_EQ(first[1].find_first_of(",;: \\"), std::string::npos);

  // Too small a buffer: -101 and the size with the zero.
  std::vector<char> small(text.size(), '#');
  size = int32_t(small.size());
  EXPECT_EQ(Hub().ExportObject(e_, 36, nullptr, 0, 0, small.data(), &size), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, int32_t(text.size() + 1));

  // ExportObject 38 for a key on the JaCarta (a token path without slot):
  // its record only, found by the serial of the token in the slot found.
  CxhubEngine* onToken = Hub().InitCryptoEngine(kType);
  ASSERT_NE(onToken, nullptr);
  Hub().SetCryptoParamValue(onToken, 3, u"PKCS11:\\JCPKCS11\\");
  Hub().Import(onToken, 15, 0, reinterpret_cast<void*>(&NoPassword), 0);
  std::vector<char> device(2048, 0);
  size = int32_t(device.size());
  const int32_t deviceResult = Hub().ExportObject(onToken, 38, nullptr, 0, 0, device.data(), &size);
  Hub().DoneCryptoEngine(onToken);
  ASSERT_EQ(deviceResult, 0);
  EXPECT_EQ(std::string(device.data()), text.substr(semi + 1));

  StopDaemon();
  EXPECT_EQ(TokensInfo(text), CX_MPRO_NO_TOKEN_SLOTS);
}

}  // namespace
}  // namespace mptest
