// Two host threads sign on the token engine ("ZAZ Token GOST", through the
// dispatcher, on this build's GOST module) while PKCS#11 keeps one login
// per token for the whole process: one thread with the right PIN, the
// other with a wrong one or the right one, on handles of one context or of
// a context each, at time-outs 0 (every signature logs in) and 3,600. No
// wrong-PIN attempt signs and no right-PIN signature fails. And ClearCash
// made on a third thread while a thread signs: every signature begun after
// a clear that came after the last PIN request asks for the PIN again.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cx_results_token.h"
#include "../../support/token_signer.h"

namespace tokenloginmt {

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

class TokenLoginThreads : public cxtest::tokensigner::TSignerTokenTest {};

// Each thread signs kRounds times, switching between two handles of its
// settings (the same handle and a new one). A wrong-PIN signature is one
// that answers 0 on the thread that gives the wrong PIN, when its handles
// have a context of their own (whose login only its PINs can make) or when
// the signature asked for the PIN (the handles of one context share its
// login, made by the other thread's right PIN, as long as its time-outs
// let them). At time-outs 0 every signature asks for the PIN once: it is
// made on the login its PIN made, whatever the other thread's logins.
// Before, at time-outs 0 a right-PIN signature failed beside a wrong PIN
// of the same context (179, its session closed between its login and its
// signature) and beside a right one of another context (-24 or 257, the
// token logged out under it), and wrong PINs signed beside a login of
// another context; then the other thread's logins came between a thread's
// login and its signature, which logged in again with a new PIN request
// (123 requests for 80 signatures beside a wrong PIN, 208 and 130 for two
// right PINs of two contexts), without end under ThreadSanitizer.
TEST_F(TokenLoginThreads, WrongPinsNeverSignAndRightOnesNeverFail) {
  struct Case {
    const char* name;
    bool oneContext;
    bool secondRight;
  } cases[] = {
      {"one context, a right and a wrong PIN", true, false},
      {"a context each, a right and a wrong PIN", false, false},
      {"a context each, two right PINs", false, true},
      {"one context, two right PINs", true, true},
  };
  constexpr int kRounds = 80;
  int n = 0;
  for (const int timeOut : {0, 3600})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", time-outs " + std::to_string(timeOut));
      const std::string first = "ctx" + std::to_string(n++);
      const std::string second = c.oneContext ? first : "ctx" + std::to_string(n++);
      CxhubEngine* handles[2][2] = {{Token->Signer(first, timeOut), Token->Signer(first, timeOut)},
                                    {Token->Signer(second, timeOut), Token->Signer(second, timeOut)}};
      std::map<int32_t, int> answers[2];
      int requests[2] = {0, 0};
      int wrongSigned = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          const bool right = t == 0 || c.secondRight;
          ThreadPin() = right ? kUserPin : kWrongPin;
          ThreadPinRequests() = 0;
          for (int r = 0; r < kRounds; ++r) {
            const int requests = ThreadPinRequests();
            const int32_t answer = TSignerToken::Sign(handles[t][r % 2]);
            ++answers[t][answer];
            if (!right && answer == 0 && (!c.oneContext || ThreadPinRequests() != requests)) ++wrongSigned;
          }
          requests[t] = ThreadPinRequests();
        });
      for (auto& th : threads) th.join();
      const auto text = [](const std::map<int32_t, int>& aCounts) {
        std::string s;
        for (const auto& [code, count] : aCounts) s += " " + std::to_string(code) + "x" + std::to_string(count);
        return s;
      };
      EXPECT_EQ(wrongSigned, 0) << "wrong-PIN signatures of " << kRounds << "; answers" << text(answers[1]);
      EXPECT_EQ(text(answers[0]), " 0x" + std::to_string(kRounds)) << "the right PIN's answers";
      if (timeOut == 0) {
        EXPECT_EQ(requests[0], kRounds) << "PIN requests of the right PIN's signatures";
        EXPECT_EQ(requests[1], kRounds) << "PIN requests of the second thread's signatures";
      }
      if (c.secondRight)
        EXPECT_EQ(text(answers[1]), " 0x" + std::to_string(kRounds)) << "the second right PIN's answers";
      else
        for (const auto& [code, count] : answers[1])
          EXPECT_TRUE(code == 0 || code == kWrongPinAnswer) << code << "x" << count;
      // The contexts log out: each case begins with the token logged out.
      for (auto& pair : handles) Hub().ClearCash(pair[0]);
    }
}

// One thread signs on two handles of one context while another clears the
// context again and again. The signer's PIN request notes how many clears
// had begun; a signature begun once a clear that began after that request
// has returned must ask for the PIN again (that clear could only come once
// the login the request made was in place). Before, ClearCash changed
// nothing and the signatures after it asked for no PIN.
TEST_F(TokenLoginThreads, ClearCashFromAnotherThreadAsksThePinAgain) {
  CxhubEngine* handles[2] = {Token->Signer("cleared", 3600), Token->Signer("cleared", 3600)};
  std::atomic<int> clearsBegun{0}, clearsDone{0};
  std::atomic<bool> signing{true};
  int signedWithoutPin = 0, failed = 0, mustAsk = 0;
  std::thread signer([&] {
    ThreadPin() = kUserPin;
    int begunAtPin = -1;
    ThreadPinHook() = [&] { begunAtPin = clearsBegun.load(); };
    constexpr int kRounds = 120;
    for (int r = 0; r < kRounds; ++r) {
      // Every other round waits for a clear begun after the last PIN
      // request to be done (the other thread clears until the signer is
      // through), so that many signatures must ask.
      if (r % 2 == 0)
        while (clearsDone.load() <= begunAtPin) std::this_thread::yield();
      const int done = clearsDone.load();
      const int lastPinAfter = begunAtPin;
      const int requests = ThreadPinRequests();
      if (TSignerToken::Sign(handles[r % 2]) != 0) ++failed;
      if (done > lastPinAfter) {
        ++mustAsk;
        if (ThreadPinRequests() == requests) ++signedWithoutPin;
      }
      std::this_thread::yield();
    }
    ThreadPinHook() = nullptr;
    signing = false;
  });
  std::thread clearer([&] {
    while (signing.load()) {
      ++clearsBegun;
      Hub().ClearCash(handles[clearsBegun.load() % 2]);
      ++clearsDone;
      for (int i = 0; i < 50 && signing.load(); ++i) std::this_thread::yield();
    }
  });
  signer.join();
  clearer.join();
  EXPECT_GT(clearsDone.load(), 0);
  EXPECT_GT(mustAsk, 0);
  EXPECT_EQ(signedWithoutPin, 0) << "of " << mustAsk << " signatures after a clear";
  EXPECT_EQ(failed, 0);
}

// A context that holds the token's login (an hour's time-outs) signs on
// one thread while another context (time-outs 0: every signature logs in)
// signs on a second thread, its PIN right and wrong by turns. Every PIN of
// the second thread is judged by the token, which logs the token out and
// in under the first context's feet: the first context's signatures wait
// for no login under way and are made on a login that stands; after a
// wrong PIN it asks for its PIN again, and none of its signatures fails.
// The second context's right PINs sign and its wrong ones answer the
// token's code.
TEST_F(TokenLoginThreads, OtherContextsLoginsNeverFailASignature) {
  CxhubEngine* holder = Token->Signer("holder", 3600);
  CxhubEngine* other = Token->Signer("other", 0);
  constexpr int kRounds = 60;
  std::map<int32_t, int> holderAnswers, rightAnswers, wrongAnswers;
  int holderRequests = 0;
  std::atomic<bool> otherDone{false};
  std::thread first([&] {
    ThreadPin() = kUserPin;
    ThreadPinRequests() = 0;
    int r = 0;
    while (!otherDone.load() || r < kRounds) {
      ++holderAnswers[TSignerToken::Sign(holder)];
      ++r;
    }
    holderRequests = ThreadPinRequests();
  });
  std::thread second([&] {
    for (int r = 0; r < kRounds; ++r) {
      const bool right = r % 3 != 2;
      ThreadPin() = right ? kUserPin : kWrongPin;
      ++(right ? rightAnswers : wrongAnswers)[TSignerToken::Sign(other)];
    }
    otherDone = true;
  });
  first.join();
  second.join();
  const auto text = [](const std::map<int32_t, int>& aCounts) {
    std::string s;
    for (const auto& [code, count] : aCounts) s += " " + std::to_string(code) + "x" + std::to_string(count);
    return s;
  };
  EXPECT_EQ(holderAnswers.size(), 1u) << text(holderAnswers);
  EXPECT_GT(holderAnswers[0], 0);
  EXPECT_EQ(text(rightAnswers), " 0x" + std::to_string(kRounds - kRounds / 3));
  EXPECT_EQ(text(wrongAnswers), " " + std::to_string(kWrongPinAnswer) + "x" + std::to_string(kRounds / 3));
  // The holder asks again only after a wrong PIN ended the token's login.
  EXPECT_GE(holderRequests, 1);
  EXPECT_LE(holderRequests, 1 + kRounds / 3);
  Hub().ClearCash(holder);
  Hub().ClearCash(other);
}

}  // namespace tokenloginmt
