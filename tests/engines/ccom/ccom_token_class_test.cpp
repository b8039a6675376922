// The token slot search and the erasure of a key set on a token, in the key
// context itself. The Crypto-COM library is loaded in its split 3.2 form
// with a ccomio.so that records every name the context asks it to erase or
// remove; SoftHSM2 stands for both token modules, and pkcs11-tool checks
// what is left on the token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ccm3x_token.h"
#include "ccom_engine_util.h"
#include "../../support/softhsm_tokens.h"

using namespace ccom;
using ccomtest::Collect;
using ccomtest::CountLog;

namespace {

const char* kPin = "1234";
int gPinRequests = 0;

int CCOM_CDECL GivePin(char* aBuf, int aSize, int, const char*) {
  ++gPinRequests;
  if (aSize <= 4) return 0;
  memcpy(aBuf, kPin, 5);
  return 4;
}

class CcomTokenContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!softhsm::Available()) return;
    Store = new softhsm::TTokenStore({{"tokenA", kPin}, {"tokenB", kPin}});
    const std::string bin = CX_BIN_DIR;
    setenv("CX_LIBRARY_ALIASES",
           ("ccom.dll=" + bin + "/ccom_flavours/v32/ccom.so;ccomio.dll=" + bin +
            "/ccom_test_recording/ccomio.so;eTPKCS11.dll=" + softhsm::kModule +
            ";rtPKCS11ECP.dll=" + softhsm::kModule)
               .c_str(),
           1);
    setenv("CCOM_TEST_RECORD_FILE", (Store->Dir + "/erased.txt").c_str(), 1);
    SetCryptDebugCallBackProcImpl(&Collect);
    Dll = new TCCom3x_DLL;
  }
  static void TearDownTestSuite() {
    delete Dll;
    Dll = nullptr;
    TCCom3xDll_loader::Release();  // closes the library's sessions
    delete Store;
    Store = nullptr;
    unsetenv("CX_LIBRARY_ALIASES");
    unsetenv("CCOM_TEST_RECORD_FILE");
  }
  void SetUp() override {
    if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_EQ(Store->Tokens.size(), 2u);
    ASSERT_TRUE(Dll->IsLibraryLoaded());
    ASSERT_TRUE(Dll->IsAllFunctionInited()) << Dll->FirstMissingName();
    reinterpret_cast<decltype(&::CCOM_TokenSetPasswordCallback)>(
        Dll->Entry(TCComEntry::kETOKEN_set_passwd_callback))(GivePin);
  }

  int Write(const std::string& aName, const std::string& aValue) {
    return reinterpret_cast<decltype(&::CADB_write_file)>(
        Dll->Entry(TCComEntry::kCADB_write_file))(aName.c_str(), aValue.data(), int(aValue.size()));
  }
  std::vector<std::string> Recorded() {
    std::ifstream f(Store->Dir + "/erased.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  static inline softhsm::TTokenStore* Store = nullptr;
  static inline TCCom3x_DLL* Dll = nullptr;
};

TEST_F(CcomTokenContext, SlotByDirectoryOrSerial) {
  const std::string serial0 = Store->Tokens[0].Serial, serial1 = Store->Tokens[1].Serial;
  // 0A1B on both tokens, 0C0D on the second only (public objects).
  ASSERT_EQ(Write("ETOKEN0:/0A1B/AAAA", "a"), 1);
  ASSERT_EQ(Write("ETOKEN1:/0A1B/AAAA", "b"), 1);
  ASSERT_EQ(Write("ETOKEN1:\\0C0D\\AAAA", "c"), 1);

  struct Case {
    std::string object, serial;
    int32_t preferred;
    bool unique;
    int32_t result, slot;
  } cases[] = {
      {"0A1B\\", "", -1, true, -47, 0},        // both tokens hold it
      {"0A1B\\", "", -1, false, 0, 0},         // the first one does
      {"0A1B/", "", 1, true, 0, 1},            // the preferred slot holds it
      {"0C0D\\", "", 0, true, 0, 1},           // not the preferred, but another
      {"0C0D/AAAA", "", -1, true, 0, 1},
      {"0E0F\\", "", -1, true, -46, -1},       // none holds it
      {"0E0F\\", serial1, -1, true, 0, 1},     // a serial number: the object is not looked at
      {"", "000" + serial0, 1, true, 0, 0},    // leading zeros and the case do not count
      {"0A1B\\", "DEADBEEF", -1, true, -45, -1},
  };
  for (const Case& c : cases) {
    int32_t slot = 99;
    EXPECT_EQ(Dll->FindTokenSlot("ETOKEN", c.object, c.preferred, c.serial, c.unique, slot),
              c.result)
        << c.object << " " << c.serial;
    EXPECT_EQ(slot, c.slot) << c.object << " " << c.serial;
  }
  EXPECT_EQ(CountLog(u"GetSlotNumberForTokenObject - Token not unique"), 1);

  std::string id = "x";
  EXPECT_EQ(Dll->GetTokenIDBySlot("ETOKEN", 1, id), 0);
  EXPECT_EQ(id, NormalizeSerialStr(serial1));
  EXPECT_EQ(Dll->GetTokenIDBySlot("RUTOKEN", 0, id), 0);
  EXPECT_EQ(id, NormalizeSerialStr(serial0));
  EXPECT_EQ(Dll->GetTokenIDBySlot("DISK", 0, id), 0);
  EXPECT_EQ(id, "");
  const std::u16string noToken = u"GetTokenIDBySlot - KeyDevice=ETOKEN, TokenSlot=5, Error=-1";
  const int before = CountLog(noToken);
  EXPECT_EQ(Dll->GetTokenIDBySlot("ETOKEN", 5, id), -1);  // no token there
  EXPECT_EQ(CountLog(noToken), before + 1);
}

TEST_F(CcomTokenContext, RutokenKeySetIsErasedOnTheRutokenOnly) {
  const softhsm::TToken& t = Store->Tokens[0];
  for (const char* name : {"AAAA", "A001", "B001", "C001", "D001", "DDDD/0001", "DDDD/0002",
                           "DDDD/0003", "EEEE/0001"})
    ASSERT_EQ(Write(std::string("RUTOKEN0:/0F1E/") + name, "key"), 3) << name;
  ASSERT_EQ(Write("RUTOKEN0:/0F1F/AAAA", "other"), 5);
  std::remove((Store->Dir + "/erased.txt").c_str());

  EXPECT_EQ(Dll->DeleteTokenKeySet("RUTOKEN", "0F1E\\", -1, ""), 0);
  const std::vector<std::string> names = Recorded();
  ASSERT_FALSE(names.empty());
  for (const std::string& line : names) {
    const std::string name = line.substr(line.find(' ') + 1);
    EXPECT_EQ(name.rfind("RUTOKEN0:/0F1E", 0), 0u) << line;
  }
  // The key directory itself is erased and removed last, on the Rutoken.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "erase RUTOKEN0:/0F1E");
  EXPECT_EQ(names.back(), "rmdir RUTOKEN0:/0F1E");
  // Nothing of the key set is left; the other directory is.
  const auto labels = softhsm::ObjectLabels(Store->Objects(t, true));
  for (const std::string& label : labels) EXPECT_EQ(label.find("0F1E"), std::string::npos) << label;
  EXPECT_NE(std::find(labels.begin(), labels.end(), "0F1F/AAAA"), labels.end());
  // A key set that is not there.
  EXPECT_EQ(Dll->DeleteTokenKeySet("RUTOKEN", "0F1E\\", -1, ""), -46);
}

TEST_F(CcomTokenContext, TokenErrorsComeBeforeAnyPin) {
  gPinRequests = 0;
  // The own public key for another kind of token than the key set's.
  TCCom3x_KeyGenParam KG;
  KG.UID = "Mixed";
  KG.PKeyFilename = "RUTOKEN";
  KG.KeyDevice = "ETOKEN";
  KG.SKeyPath = "0D0D\\";
  EXPECT_EQ(Dll->GenerateNewKey(KG), -42);
  // No free name for a secret key file when none may be tried.
  opaque_priv_key_t key{};
  EXPECT_EQ(Dll->WriteSecretKeyFile("ETOKEN", "0D0D\\", key, 0, u"", 0), -38);
  // A public key that is not there, or not on a token that is there.
  TCCom3x_CashNode node;
  EXPECT_EQ(Dll->ReadTokenPublicKey(u"", 0, node, "0D0D/AAAA", "ETOKEN"), -34);
  EXPECT_EQ(Dll->ReadTokenPublicKey(u"", 7, node, "0D0D/AAAA", "ETOKEN"), -34);
  EXPECT_EQ(gPinRequests, 0);
  for (const auto& label : softhsm::ObjectLabels(Store->Objects(Store->Tokens[0], true)))
    EXPECT_EQ(label.find("0D0D"), std::string::npos) << label;
}

}  // namespace
