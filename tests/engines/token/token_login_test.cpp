// The token login of the token engine ("ZAZ Token GOST") through the
// dispatcher, on this build's GOST module: PKCS#11 keeps one login per
// token for the whole process, and every context of the engine (a set of
// settings with its "Cache ID") logs in on it. A wrong PIN never signs,
// whatever other context is logged in, and ClearCash logs the handle's
// context out, so that its next signature asks for the PIN again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cx_results_token.h"
#include "../../support/token_signer.h"

namespace tokenlogin {

// Declared here: the tests of the folder share a translation unit, whose
// anonymous namespace has names of the same spelling.
using cxtest::tokensigner::Hub;
using cxtest::tokensigner::kUserPin;
using cxtest::tokensigner::kWrongPin;
using cxtest::tokensigner::kWrongPinAnswer;
using cxtest::tokensigner::ThreadPin;
using cxtest::tokensigner::ThreadPinHook;
using cxtest::tokensigner::ThreadPinRequests;
using cxtest::tokensigner::TSignerToken;

class TokenLogin : public cxtest::tokensigner::TSignerTokenTest {};

// Context X signs with the right PIN; a handle of context Y (another
// "Cache ID") and new handles of Y's settings are given a wrong one, round
// after round, the handle of X signing between them. Not one of Y's
// attempts signs (each answers the token's wrong-PIN code), and X's
// signatures and Y's with the right PIN afterwards all answer 0. Before,
// a context whose C_Login answered "already logged in" (X's login) took
// any PIN: at time-outs 0 every round's Y signed, at 3,600 Y's wrong PIN
// was kept and every attempt signed.
TEST_F(TokenLogin, AWrongPinNeverSignsBesideAnotherContextsLogin) {
  for (const int timeOut : {0, 3600}) {
    SCOPED_TRACE("time-outs " + std::to_string(timeOut));
    const std::string tag = std::to_string(timeOut);
    CxhubEngine* x = Token->Signer("x" + tag, timeOut);
    CxhubEngine* y = Token->Signer("y" + tag, timeOut);
    int wrongSigned = 0, rightFailed = 0, otherAnswers = 0;
    const auto wrong = [&](CxhubEngine* e) {
      ThreadPin() = kWrongPin;
      const int32_t r = TSignerToken::Sign(e);
      ThreadPin() = kUserPin;
      if (r == 0) ++wrongSigned;
      else if (r != kWrongPinAnswer) ++otherAnswers;
    };
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
      if (TSignerToken::Sign(x) != 0) ++rightFailed;
      wrong(y);
      wrong(Token->Signer("y" + tag, timeOut));
    }
    EXPECT_EQ(wrongSigned, 0) << "of " << 2 * kRounds << " wrong-PIN attempts";
    EXPECT_EQ(otherAnswers, 0);
    EXPECT_EQ(rightFailed, 0) << "of " << kRounds << " right-PIN signatures";
    // The right PIN is taken on Y's handles, and X still signs.
    EXPECT_EQ(TSignerToken::Sign(y), 0);
    EXPECT_EQ(TSignerToken::Sign(Token->Signer("y" + tag, timeOut)), 0);
    EXPECT_EQ(TSignerToken::Sign(x), 0);
  }
}

// ClearCash made from outside any call, from another thread, from inside
// the debug callback of a call on another handle, and from inside the PIN
// request of a signature on the same handle (made once that signature has
// ended): the handle's context is logged out (it was the only one logged
// in, so the token is), its next signature asks for the PIN again, and a
// wrong PIN then signs on no handle of its settings. Before, ClearCash left
// the token logged in and the next signatures asked for no PIN, the wrong
// ones signing too.
TEST_F(TokenLogin, ClearCashLogsTheContextOut) {
  for (const char* way : {"outside", "another thread", "debug callback", "PIN request"}) {
    SCOPED_TRACE(way);
    CxhubEngine* h = Token->Signer(std::string("cleared ") + way, 3600);
    CxhubEngine* other = Token->Signer(std::string("other ") + way, 3600);
    ASSERT_EQ(TSignerToken::Sign(other), 0);
    Hub().ClearCash(other);
    ThreadPinRequests() = 0;
    ASSERT_EQ(TSignerToken::Sign(h), 0);
    ASSERT_EQ(TSignerToken::Sign(h), 0);
    ASSERT_EQ(ThreadPinRequests(), 1);  // the login is kept within the time-out
    const std::string w = way;
    const auto clear = [&] {
      if (w == "outside") {
        Hub().ClearCash(h);
      } else if (w == "another thread") {
        std::thread([&] { Hub().ClearCash(h); }).join();
      } else if (w == "debug callback") {
        static CxhubEngine* gCleared = nullptr;
        gCleared = h;
        Hub().SetCryptDebugCallBackProc([](const char16_t*) {
          if (CxhubEngine* e = gCleared) {
            gCleared = nullptr;
            Hub().ClearCash(e);
          }
        });
        EXPECT_EQ(TSignerToken::Sign(other), 0);  // a login of its own: its lines call in
        Hub().SetCryptDebugCallBackProc(nullptr);
        EXPECT_EQ(gCleared, nullptr);
        Hub().ClearCash(other);
      } else {
        // The signature that asks for the PIN signs; the clear counts
        // from its end.
        Hub().ClearCash(h);
        ThreadPinHook() = [&] {
          ThreadPinHook() = nullptr;
          Hub().ClearCash(h);
        };
        EXPECT_EQ(TSignerToken::Sign(h), 0);
        EXPECT_EQ(ThreadPinHook(), nullptr);
      }
    };
    clear();
    EXPECT_EQ(TSignerToken::UserLoggedIn(), 0);
    ThreadPinRequests() = 0;
    EXPECT_EQ(TSignerToken::Sign(h), 0);
    EXPECT_EQ(ThreadPinRequests(), 1) << "the signature after the clear";
    clear();
    ThreadPin() = kWrongPin;
    EXPECT_EQ(TSignerToken::Sign(h), kWrongPinAnswer);
    EXPECT_EQ(TSignerToken::Sign(Token->Signer(std::string("cleared ") + way, 3600)), kWrongPinAnswer);
    ThreadPin() = kUserPin;
    EXPECT_EQ(TSignerToken::Sign(h), 0);
    Hub().ClearCash(h);
  }
}

// 65 tokens logged in at once, each by a context of its own that signs
// and stays logged in (an hour's time-outs): every one signs, and ClearCash
// logs each out again, after which each asks for its PIN again. The tokens
// are copies of the fixture's token (its record, key pair and certificate
// object) in slots 1 to 65. Before, the engine's record of the logins held
// 64 tokens: the 65th answered CKR_HOST_MEMORY (2) after its PIN request
// had been accepted.
TEST_F(TokenLogin, SixtyFiveTokensLoggedInAtOnce) {
  namespace fs = std::filesystem;
  const std::string slots = getenv("CX_GOSTP11_DIR");
  constexpr int kTokens = 65;
  const auto serial = [](int i) { return std::to_string(7000 + i); };
  // The first signature writes the certificate object onto the token, so
  // that the copies have it.
  CxhubEngine* first = Token->Signer("first", 3600);
  ASSERT_EQ(TSignerToken::Sign(first), 0);
  Hub().ClearCash(first);
  ThreadPinRequests() = 0;
  for (int i = 1; i <= kTokens; ++i) {
    const std::string dir = slots + "/slot" + std::to_string(i);
    fs::create_directories(dir);
    for (const fs::directory_entry& f : fs::directory_iterator(slots + "/slot0"))
      if (f.path().filename() != "slot.conf") fs::copy_file(f.path(), dir + "/" + f.path().filename().string());
    std::ofstream(dir + "/slot.conf") << "description=Reader " << i << "\nserial=" << serial(i)
                                      << "\nmodel=Rutoken ECP\n";
  }
  // The module reads a slot folder younger than a second again at every
  // call (its file times may not tell a change within the same tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<CxhubEngine*> handles;
  std::map<int32_t, int> answers;
  for (int i = 1; i <= kTokens; ++i) {
    handles.push_back(Token->Signer("many " + serial(i), 3600, serial(i)));
    ++answers[TSignerToken::Sign(handles.back())];
  }
  EXPECT_EQ(answers[0], kTokens) << "answers other than 0: " << answers.size() - 1;
  EXPECT_EQ(ThreadPinRequests(), kTokens);
  for (CxhubEngine* e : handles) EXPECT_EQ(TSignerToken::Sign(e), 0);
  EXPECT_EQ(ThreadPinRequests(), kTokens) << "the logins are kept";
  for (CxhubEngine* e : handles) Hub().ClearCash(e);
  for (int i : {0, kTokens - 1}) {
    EXPECT_EQ(TSignerToken::Sign(handles[size_t(i)]), 0);
    Hub().ClearCash(handles[size_t(i)]);
  }
  EXPECT_EQ(ThreadPinRequests(), kTokens + 2) << "each asks again after ClearCash";
}

}  // namespace tokenlogin
