// The token engine ("ZAZ Token GOST", through the dispatcher, on this
// build's GOST module) and what happens to the token outside the host: its
// PIN changed by another program (pkcs11-tool --change-pin, in a process of
// its own) and the token taken out of its reader and put back. Every PIN a
// host gives is judged by the token itself: the engine's debug lines show
// the module's answer to C_Login for each PIN request, and pkcs11-tool,
// another process, confirms which PIN the token takes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cx_results_token.h"
#include "../../support/token_signer.h"

namespace tokenoutside {

using cxtest::tokensigner::Hub;
using cxtest::tokensigner::kUserPin;
using cxtest::tokensigner::kWrongPinAnswer;
using cxtest::tokensigner::ThreadPin;
using cxtest::tokensigner::ThreadPinRequests;
using cxtest::tokensigner::TSignerToken;

constexpr char kNewPin[] = "246813";

// The debug lines of the engine while a test runs.
std::mutex gLinesLock;
std::vector<std::string> gLines;

void CX_STDCALL KeepLine(const char16_t* aLine) {
  std::string line;
  for (const char16_t* p = aLine; *p; ++p) line.push_back(char(*p));
  std::lock_guard<std::mutex> lock(gLinesLock);
  gLines.push_back(line);
}

// The answers the module gave to the engine's C_Login calls since the last
// look (the lines "[Login][C_Login] Result=..., Error=<code>").
std::vector<int> LoginAnswers() {
  static const std::string kMark = "[Login][C_Login] Result=";
  std::vector<int> codes;
  std::lock_guard<std::mutex> lock(gLinesLock);
  for (const std::string& line : gLines) {
    const size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    const size_t code = line.find("Error=", at);
    if (code != std::string::npos) codes.push_back(std::stoi(line.substr(code + 6)));
  }
  gLines.clear();
  return codes;
}

// pkcs11-tool, in a process of its own, on the module and the slot folder
// of the test.
std::string Pkcs11Tool(const std::string& aArgs) {
  return softhsm::Run(softhsm::ModuleHostPrefix() + "pkcs11-tool --module " + cxtest::GostModule() + " " + aArgs);
}

// Whether the token takes aPin, as another process sees it: logged in,
// pkcs11-tool lists the private key.
bool TokenTakes(const std::string& aPin) {
  return Pkcs11Tool("--login --pin " + aPin + " --list-objects --type privkey").find("Private Key Object") !=
         std::string::npos;
}

class TokenOutside : public cxtest::tokensigner::TSignerTokenTest {
 protected:
  void SetUp() override {
    TSignerTokenTest::SetUp();
    LoginAnswers();
    Hub().SetCryptDebugCallBackProc(&KeepLine);
  }

  // The PIN changed by pkcs11-tool while the host runs.
  void ChangePinOutside(const std::string& aOld, const std::string& aNew) {
    const std::string out = Pkcs11Tool("--login --pin " + aOld + " --change-pin --new-pin " + aNew);
    ASSERT_NE(out.find("PIN successfully changed"), std::string::npos) << out;
  }

  // A signature with aPin on the thread, and what the module answered to
  // its PIN: the call's answer, the C_Login answers and whether it asked.
  struct TSigned {
    int32_t Answer;
    std::vector<int> Logins;
    bool Asked;
  };
  TSigned SignWith(CxhubEngine* e, const std::string& aPin) {
    ThreadPin() = aPin;
    const int requests = ThreadPinRequests();
    TSigned s;
    s.Answer = TSignerToken::Sign(e);
    s.Logins = LoginAnswers();
    s.Asked = ThreadPinRequests() != requests;
    return s;
  }

  // A signature whose PIN request the token judged: the module answered
  // C_Login once, with the code the call answers (0 or the wrong-PIN code).
  static void ExpectJudgedByToken(const TSigned& s, int32_t aAnswer) {
    EXPECT_TRUE(s.Asked);
    EXPECT_EQ(s.Answer, aAnswer);
    ASSERT_EQ(s.Logins.size(), 1u) << "C_Login calls of one PIN";
    EXPECT_EQ(s.Logins[0], aAnswer) << "the module's answer to the PIN";
  }
};

// One context whose key time-out has passed (0: at once; 1 second: after a
// wait) logs in again after the PIN was changed outside: the new PIN signs
// and the old one is refused, each with the module's own answer. Before,
// the context's login of the old PIN still stood when it logged in again,
// so C_Login answered "already logged in" and the engine compared the PIN
// with the old one: the new PIN was answered 160 and the old one signed.
TEST_F(TokenOutside, APinChangedOutsideIsJudgedByTheTokenAfterTheKeyTimeOut) {
  for (const int timeOut : {0, 1}) {
    SCOPED_TRACE("time-outs " + std::to_string(timeOut));
    const std::string oldPin = timeOut == 0 ? kUserPin : kNewPin;
    const std::string newPin = timeOut == 0 ? kNewPin : kUserPin;
    CxhubEngine* h = Token->Signer("alone " + std::to_string(timeOut), timeOut);
    const auto afterTimeOut = [&] {
      if (timeOut > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeOut * 1000 + 200));
    };
    ExpectJudgedByToken(SignWith(h, oldPin), 0);
    ChangePinOutside(oldPin, newPin);
    afterTimeOut();
    ExpectJudgedByToken(SignWith(h, newPin), 0);
    afterTimeOut();
    ExpectJudgedByToken(SignWith(h, oldPin), kWrongPinAnswer);
    ExpectJudgedByToken(SignWith(h, newPin), 0);
    EXPECT_TRUE(TokenTakes(newPin));
    EXPECT_FALSE(TokenTakes(oldPin));
    Hub().ClearCash(h);
  }
}

// A second context holds the token's login (its time-out an hour) while a
// context whose time-out is 0 logs in again after the PIN was changed
// outside. The new PIN signs and the holder goes on signing without a PIN
// request; the old PIN is refused by the token, which then has no login,
// and the holder is asked for its PIN again at its next signature, which
// signs. Before, the new PIN was answered 160 as long as the holder held
// the login, and the old PIN signed.
TEST_F(TokenOutside, APinChangedOutsideIsJudgedByTheTokenBesideAnotherContextsLogin) {
  CxhubEngine* holder = Token->Signer("holder", 3600);
  CxhubEngine* late = Token->Signer("late", 0);
  ExpectJudgedByToken(SignWith(holder, kUserPin), 0);
  ExpectJudgedByToken(SignWith(late, kUserPin), 0);
  ChangePinOutside(kUserPin, kNewPin);

  ExpectJudgedByToken(SignWith(late, kNewPin), 0);
  TSigned held = SignWith(holder, "");
  EXPECT_EQ(held.Answer, 0);
  EXPECT_FALSE(held.Asked) << "the holder's login goes on";
  EXPECT_TRUE(held.Logins.empty());

  ExpectJudgedByToken(SignWith(late, kUserPin), kWrongPinAnswer);
  EXPECT_EQ(TSignerToken::UserLoggedIn(), 0);
  ExpectJudgedByToken(SignWith(holder, kNewPin), 0);
  held = SignWith(holder, "");
  EXPECT_EQ(held.Answer, 0);
  EXPECT_FALSE(held.Asked);
  ExpectJudgedByToken(SignWith(late, kNewPin), 0);
  EXPECT_TRUE(TokenTakes(kNewPin));
  EXPECT_FALSE(TokenTakes(kUserPin));
  Hub().ClearCash(holder);
  Hub().ClearCash(late);
}

// The token taken out of its reader and put back (slot.conf present=0,
// then 1) while a context is logged in with an hour's time-out: while it is
// out no signature is made; put back, the token has lost its login, and
// the next signature asks for the PIN and signs. The removal is seen by a
// signature or by a look at the token list. Before, the module kept the
// login and the sessions across the absence: put back, the context signed
// without a PIN request.
TEST_F(TokenOutside, ATokenTakenOutAndPutBackAsksForThePinAgain) {
  const std::string conf = std::string(getenv("CX_GOSTP11_DIR")) + "/slot0/slot.conf";
  const auto present = [&](bool aPresent) {
    // A new file in place of the old, as a reader's state changes at once.
    std::ofstream(conf + ".new") << "description=Virtual Reader 00\nserial=" << cxtest::tokensigner::kSerial
                                 << "\nmodel=Rutoken ECP\npresent=" << (aPresent ? 1 : 0) << "\n";
    ASSERT_EQ(std::rename((conf + ".new").c_str(), conf.c_str()), 0);
  };
  for (const char* seenBy : {"a signature", "the token list"}) {
    SCOPED_TRACE(seenBy);
    CxhubEngine* h = Token->Signer(std::string("removed by ") + seenBy, 3600);
    ExpectJudgedByToken(SignWith(h, kUserPin), 0);
    EXPECT_EQ(SignWith(h, "").Answer, 0);
    present(false);
    if (std::string(seenBy) == "a signature") {
      EXPECT_NE(SignWith(h, "").Answer, 0);
    } else {
      std::vector<char16_t> list(1024, 0);
      int32_t size = int32_t(list.size() * 2);
      EXPECT_EQ(Hub().ExportObject(h, CX_EXPORT_TOKEN_SERIAL_LIST, nullptr, 0, 0, list.data(), &size), 0);
      EXPECT_EQ(list[0], 0) << "no token while it is out";
    }
    present(true);
    EXPECT_EQ(TSignerToken::UserLoggedIn(), 0) << "the login ended with the removal";
    ExpectJudgedByToken(SignWith(h, kUserPin), 0);
    EXPECT_EQ(SignWith(h, "").Answer, 0);
    Hub().ClearCash(h);
  }
}

}  // namespace tokenoutside
