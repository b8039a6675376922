// A call the token answers CKR_FUNCTION_FAILED logs the token context out
// (through the dispatcher, "ZAZ Token GOST" on a module over this build's
// GOST module whose C_Digest fails for marked data:
// failing_digest_module.h). A signature or verification fails while it
// holds the context's read lock, beside other threads' signatures on the
// same context: the logout waits for them (under the context's write lock)
// and is made before the failed call returns. Before, the failed call
// logged out under its read lock: it wrote the context's sessions and key
// handles while other threads read them, and closed the session and ended
// the login under their signatures.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failing_digest_module.h"
#include "../../support/token_signer.h"

namespace tokenfailedcallmt {

// Declared here: the tests of the folder share a translation unit, whose
// anonymous namespace has names of the same spelling.
using cxtest::kFailingDigestMark;
using cxtest::tokensigner::Hub;
using cxtest::tokensigner::kUserPin;
using cxtest::tokensigner::ThreadPin;
using cxtest::tokensigner::ThreadPinRequests;
using cxtest::tokensigner::TSignerToken;

const std::string kPlain = "Payment order 90";
const std::string kFailing = std::string(kFailingDigestMark) + "payment order 90";

std::string Answers(const std::map<int32_t, int>& aCounts) {
  std::string s;
  for (const auto& [code, count] : aCounts) s += " " + std::to_string(code) + "x" + std::to_string(count);
  return s;
}

class TokenFailedCall : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx-token-failed-call-"};

 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr);
    Token =
        std::make_unique<TSignerToken>(FTemp.Path(), std::string(CX_BIN_DIR) + "/cx_test_gostp11_failing_digest.so");
    ASSERT_TRUE(Token->Ready());
    ThreadPin() = kUserPin;
    ThreadPinRequests() = 0;
  }
  void TearDown() override {
    cxtest::tokensigner::ThreadPinHook() = nullptr;
    Token.reset();
  }
  std::unique_ptr<TSignerToken> Token;
};

// One thread: a signature and a verification that fail answer the token's
// code, and the token is logged out when they return; the next signature
// asks for the PIN and signs.
TEST_F(TokenFailedCall, FailedCallLogsTheContextOut) {
  CxhubEngine* h = Token->Signer("alone", 3600);
  std::string sig;
  ASSERT_EQ(TSignerToken::Sign(h, kPlain, &sig), 0);
  EXPECT_EQ(TSignerToken::Verify(h, kPlain, sig), 0);
  EXPECT_EQ(ThreadPinRequests(), 1);
  EXPECT_EQ(TSignerToken::UserLoggedIn(), 1);

  EXPECT_EQ(TSignerToken::Sign(h, kFailing), int32_t(CKR_FUNCTION_FAILED));
  EXPECT_EQ(TSignerToken::UserLoggedIn(), 0) << "after the failed signature";
  EXPECT_EQ(TSignerToken::Sign(h, kPlain), 0);
  EXPECT_EQ(ThreadPinRequests(), 2);

  EXPECT_EQ(TSignerToken::Verify(h, kFailing, sig), int32_t(CKR_FUNCTION_FAILED));
  EXPECT_EQ(TSignerToken::UserLoggedIn(), 0) << "after the failed verification";
  EXPECT_EQ(TSignerToken::Sign(h, kPlain), 0);
  EXPECT_EQ(ThreadPinRequests(), 3);
  Hub().ClearCash(h);
}

// The failed call made from inside the PIN request of another context's
// login (the thread holds that context's write lock): it answers the
// token's code at once, and its context logs out when the outer call
// ends; its next signature asks for the PIN again.
TEST_F(TokenFailedCall, FailedCallFromInsideAPinRequest) {
  CxhubEngine* failing = Token->Signer("inner", 3600);
  CxhubEngine* outer = Token->Signer("outer", 3600);
  ASSERT_EQ(TSignerToken::Sign(failing), 0);
  int32_t inner = -1;
  int calls = 0;
  cxtest::tokensigner::ThreadPinHook() = [&] {
    if (calls++ == 0) inner = TSignerToken::Sign(failing, kFailing);
  };
  EXPECT_EQ(TSignerToken::Sign(outer), 0);
  cxtest::tokensigner::ThreadPinHook() = nullptr;
  EXPECT_EQ(inner, int32_t(CKR_FUNCTION_FAILED));
  EXPECT_EQ(ThreadPinRequests(), 2);
  EXPECT_EQ(TSignerToken::Sign(failing), 0);
  EXPECT_EQ(ThreadPinRequests(), 3) << "the failed call's context asks again";
  EXPECT_EQ(TSignerToken::Sign(outer), 0);
  EXPECT_EQ(ThreadPinRequests(), 3) << "the other context keeps its login";
  Hub().ClearCash(failing);
  Hub().ClearCash(outer);
}

// Two threads sign without pause on two handles of one context, a third
// signs on a context of its own, while a fourth, on a third handle of the
// first context, makes signatures and verifications that fail, each
// followed by a signature that works. No signature of the other threads
// fails. Each failure ends the context's login, and only a failure does
// (time-outs of an hour): the first context asks for the PIN once more
// than calls failed, whichever thread asks; the other context keeps its
// login (a right PIN of the first context's logins leaves it in place) and
// asks once.
TEST_F(TokenFailedCall, OtherThreadsSignaturesNeverFail) {
  CxhubEngine* signers[2] = {Token->Signer("shared", 3600), Token->Signer("shared", 3600)};
  CxhubEngine* failing = Token->Signer("shared", 3600);
  CxhubEngine* beside = Token->Signer("beside", 3600);
  std::string sig;
  ASSERT_EQ(TSignerToken::Sign(beside, kPlain, &sig), 0);
  constexpr int kFailures = 12;
  constexpr int kMinRounds = 20;
  std::atomic<bool> failingDone{false};
  std::map<int32_t, int> signerAnswers[3], failedAnswers, afterAnswers;
  int requests[4] = {0, 0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      ThreadPin() = kUserPin;
      ThreadPinRequests() = 0;
      CxhubEngine* h = t < 2 ? signers[t] : beside;
      for (int r = 0; !failingDone.load() || r < kMinRounds; ++r) ++signerAnswers[t][TSignerToken::Sign(h)];
      // One more after the last failure: the first context's login is
      // made again whatever thread makes it.
      ++signerAnswers[t][TSignerToken::Sign(h)];
      requests[t] = ThreadPinRequests();
    });
  threads.emplace_back([&] {
    ThreadPin() = kUserPin;
    ThreadPinRequests() = 0;
    for (int r = 0; r < kFailures; ++r) {
      const int32_t answer =
          r % 2 == 0 ? TSignerToken::Sign(failing, kFailing) : TSignerToken::Verify(failing, kFailing, sig);
      ++failedAnswers[answer];
      ++afterAnswers[TSignerToken::Sign(failing)];
    }
    requests[3] = ThreadPinRequests();
    failingDone = true;
  });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t < 2 ? "a signer of the context whose calls fail" : "the signer of the other context");
    ASSERT_EQ(signerAnswers[t].size(), 1u) << Answers(signerAnswers[t]);
    EXPECT_EQ(signerAnswers[t].begin()->first, 0) << Answers(signerAnswers[t]);
  }
  EXPECT_EQ(Answers(failedAnswers), " " + std::to_string(CKR_FUNCTION_FAILED) + "x" + std::to_string(kFailures));
  EXPECT_EQ(Answers(afterAnswers), " 0x" + std::to_string(kFailures));
  EXPECT_EQ(requests[0] + requests[1] + requests[3], 1 + kFailures);
  EXPECT_EQ(requests[2], 0) << "the other context logged in before the threads began";
  Hub().ClearCash(failing);
  Hub().ClearCash(beside);
}

}  // namespace tokenfailedcallmt
