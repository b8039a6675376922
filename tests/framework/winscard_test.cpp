// The PC/SC binding without a daemon: which names bind from pcsc-lite and
// what a missing library gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "DbugIntf.h"
#include "KxStrings.h"
#include "WinSCard.h"

namespace {

std::vector<std::u16string> gLog;
void CX_STDCALL Capture(const char16_t* text) { gLog.emplace_back(text); }

class WinSCardBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    SetCryptDebugCallBackProcImpl(Capture);
    gLog.clear();
  }
  void TearDown() override {
    unsetenv("CX_LIBRARY_ALIASES");
    UnloadWinSCard();
    SetCryptDebugCallBackProcImpl(nullptr);
  }
};

TEST_F(WinSCardBinding, BindsWhatPcscLiteOffersUnderTheWindowsNames) {
  ASSERT_TRUE(LoadWinSCard());
  EXPECT_TRUE(IsWinSCardReady());
  // pcsc-lite names the 8-bit functions without the "A" suffix.
  struct Case {
    const char* name;
    bool bound;
  } cases[] = {
      {"SCardEstablishContext", true}, {"SCardReleaseContext", true},
      {"SCardListReadersA", true},     {"SCardListReaderGroupsA", true},
      {"SCardConnectA", true},         {"SCardStatusA", true},
      {"SCardGetStatusChangeA", true}, {"SCardTransmit", true},
      {"SCardControl", true},          {"SCardGetAttrib", true},
      {"SCardIsValidContext", true},   {"SCardFreeMemory", true},
      // Not offered by pcsc-lite: they stay unbound.
      {"SCardListCardsA", false},      {"SCardIntroduceReaderA", false},
      {"SCardLocateCardsByATRA", false}, {"SCardAccessStartedEvent", false},
      {"SCardListInterfacesALib", false}, {"NoSuchName", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SCardIsBound(c.name), c.bound) << c.name;
  // An unbound entry answers instead of crashing.
  UnloadWinSCard();
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr),
            SCARD_E_UNSUPPORTED_FEATURE);
}

TEST_F(WinSCardBinding, MissingLibraryGivesFalseWithoutLogLine) {
  UnloadWinSCard();
  setenv("CX_LIBRARY_ALIASES", "winscard.dll=/nonexistent/libpcsclite.so.1", 1);
  EXPECT_FALSE(LoadWinSCard());
  EXPECT_FALSE(IsWinSCardReady());
  TKxANSIStringList list;
  list.Add("untouched");
  EXPECT_FALSE(SCardFillReaders(list));
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], "untouched");
  EXPECT_TRUE(gLog.empty());
  // Once the library is there again, the next call loads it.
  unsetenv("CX_LIBRARY_ALIASES");
  EXPECT_TRUE(LoadWinSCard());
}

}  // namespace
