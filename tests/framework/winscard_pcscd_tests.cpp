// The PC/SC binding and the reader listing against a real pcscd with
// vsmartcard's virtual reader and a virtual card.
//
// (Registered through winscard.cmake with the ctest resource lock "pcscd".)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DbugIntf.h"
#include "KxStrings.h"
#include "WinSCard.h"
#include "pcsc_test_env.h"

namespace {

// Lines sent to the debug callback; the global is shared by every test of the fixture.
std::vector<std::u16string> gLog;
void CX_STDCALL Capture(const char16_t* text) { gLog.emplace_back(text); }

// Copies the entries into a vector so the whole list is compared in one assertion.
std::vector<std::string> Names(const TKxANSIStringList& list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.Count(); ++i) v.push_back(list[i]);
  return v;
}

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> v;
  // Two hex digits make each byte, and a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return v;
}

class WinSCardDaemon : public cxtest::PcscTest {
 protected:
  void SetUp() override {
    cxtest::PcscTest::SetUp();
    // When the base fixture has skipped the test, the callback is not installed.
    if (IsSkipped()) return;
    gLog.clear();
    SetCryptDebugCallBackProcImpl(Capture);
    // Cleared again after the callback is installed, so anything logged while installing it is not
    // counted.
    gLog.clear();
  }
  void TearDown() override {
    // Removed before the base tear-down, so later debug lines do not reach gLog.
    SetCryptDebugCallBackProcImpl(nullptr);
    cxtest::PcscTest::TearDown();
  }
};

TEST_F(WinSCardDaemon, ReaderListNamesTheVirtualReadersInOrder) {
  StartDaemon();
  StartCard(0, {});
  TKxANSIStringList list;
  list.Add("stale entry");
  // The stale entry is gone afterwards, so a successful fill empties the list first, and it leaves
  // no log line.
  ASSERT_TRUE(SCardFillReaders(list));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
  EXPECT_TRUE(gLog.empty());
}

TEST_F(WinSCardDaemon, StoppedDaemonFailsWithLogLine) {
  StartDaemon();
  StopDaemon();
  TKxANSIStringList list;
  list.Add("untouched");
  // With the daemon stopped, establishing the context fails before the list is touched, so the
  // list keeps its entry, unlike the listing failure in the next test.
  EXPECT_FALSE(SCardFillReaders(list));
  EXPECT_EQ(Names(list), std::vector<std::string>{"untouched"});
  // SCARD_E_NO_SERVICE, as the 32-bit Windows code.
  ASSERT_EQ(gLog.size(), 1u);
  // The error code appears in the log as a signed 32-bit decimal.
  EXPECT_EQ(gLog[0], u"SCardFillReaders - Error -2146435043 on SCardEstablishContext");
}

TEST_F(WinSCardDaemon, DaemonWithoutReadersReportsTheListingError) {
  // Without the virtual reader the context succeeds, but the length query of the listing fails
  // after the list has been emptied.
  StartDaemon(/*withReader=*/false);
  TKxANSIStringList list;
  list.Add("stale entry");
  EXPECT_FALSE(SCardFillReaders(list));
  EXPECT_EQ(list.Count(), 0);
  // SCARD_E_NO_READERS_AVAILABLE from the length query.
  ASSERT_EQ(gLog.size(), 1u);
  EXPECT_EQ(gLog[0], u"FillReadersList - Error -2146435026 on SCardListReaders (calc length)");
}

TEST_F(WinSCardDaemon, CardAnswersApdusThroughTheBoundEntries) {
  StartDaemon();
  const std::string select = "00A4040007A0000003120202";
  const std::string getId = "00CA010700";
  const std::string idResponse = "0102030405060708090A0B0C9000";
  // The card in slot 1 answers the two listed commands, and StartCard returns the path of the
  // card's own log, which is read at the end.
  std::string cardLog = StartCard(1, {{select, "9000"}, {getId, idResponse}});
  const char* reader = "Virtual PCD 00 01";

  ASSERT_TRUE(IsWinSCardReady());
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(ctx), SCARD_S_SUCCESS);

  // Wait until the daemon reports the card present.
  SCARD_READERSTATEA state{};
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int32_t r = SCARD_S_SUCCESS;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait lasts at most 500 ms and the loop gives up after 10 seconds, so a card that never
    // appears fails the assertion below instead of hanging.
    r = SCardGetStatusChangeA(ctx, 500, &state, 1);
    if (r == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT)) break;
    // Feeding back the event state without the changed flag makes the next call wait for a new
    // change rather than return at once for the same state.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  ASSERT_TRUE(state.dwEventState & SCARD_STATE_PRESENT) << "result " << r;
  EXPECT_EQ(std::vector<uint8_t>(state.rgbAtr, state.rgbAtr + state.cbAtr), Hex("3B80800101"));

  SCARDHANDLE card = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(SCardConnectA(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &card, &protocol),
            SCARD_S_SUCCESS);
  ASSERT_TRUE(protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1) << protocol;
  // The protocol header passed to SCardTransmit must match the protocol that connect negotiated.
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

  char name[256] = {};
  uint32_t nameLen = sizeof name;
  uint32_t cardState = 0, cardProtocol = 0;
  uint8_t atr[36] = {};
  uint32_t atrLen = sizeof atr;
  ASSERT_EQ(SCardStatusA(card, name, &nameLen, &cardState, &cardProtocol, atr, &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_STREQ(name, reader);
  EXPECT_EQ(cardProtocol, protocol);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLen), Hex("3B80800101"));

  struct Case {
    std::string command, response;
  } cases[] = {{select, "9000"}, {getId, idResponse}, {"00B0000010", "6D00"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> cmd = Hex(c.command);
    uint8_t resp[260];
    uint32_t respLen = sizeof resp;
    ASSERT_EQ(SCardTransmit(card, pci, cmd.data(), static_cast<uint32_t>(cmd.size()), nullptr,
                            resp, &respLen),
              SCARD_S_SUCCESS)
        << c.command;
    EXPECT_EQ(std::vector<uint8_t>(resp, resp + respLen), Hex(c.response)) << c.command;
  }
  // A receive buffer that is too small is reported, not overrun.
  {
    std::vector<uint8_t> cmd = Hex(getId);
    uint8_t resp[4];
    uint32_t respLen = sizeof resp;
    // The 14-byte answer to getId cannot fit in 4 bytes.
    EXPECT_EQ(SCardTransmit(card, pci, cmd.data(), static_cast<uint32_t>(cmd.size()), nullptr,
                            resp, &respLen),
              SCARD_E_INSUFFICIENT_BUFFER);
  }
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(ctx), SCARD_S_SUCCESS);
  // The card's own log shows that the command really reached the virtual card through the daemon.
  EXPECT_NE(cxtest::ReadTextFile(cardLog).find("apdu " + getId + " -> " + idResponse),
            std::string::npos);
}

}  // namespace
