// Engine calls that a host makes from inside one of its callbacks (a debug
// line, a password request), on the thread the engine called it on, while
// other threads of the host call the engine too. Such a call must return,
// with an answer the host header documents: never a wait without end, an
// endless reload or the exception code.
//
// A scenario runs in a child process that the test waits for a bounded
// time: a call that never returns fails the test (the child is killed and
// the answer says so) instead of holding the test program for good.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_answer.h"
#include "cx_callbacks.h"

namespace cxtest {

// aWork run in a child process: its text, or "no answer within N s" when it
// had not answered by then (the child is killed), or what else ended it.
inline std::string TextWithinSeconds(int aSeconds, const std::function<std::string()>& aWork) {
  int in = -1;
  std::string fault;
  const pid_t pid = ForkWithPipe(
      [&](int aWrite) {
        // The child never returns into the test program: whatever ends the
        // work ends the child here.
        std::string text;
        try {
          text = aWork();
        } catch (const std::exception& e) {
          text = std::string("exception: ") + e.what();
        } catch (...) {
          text = "exception";
        }
        size_t done = 0;
        while (done < text.size()) {
          const ssize_t n = write(aWrite, text.data() + done, text.size() - done);
          if (n <= 0) return 1;
          done += size_t(n);
        }
        return 0;
      },
      in, fault);
  if (pid < 0) return fault;
  std::string text;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timedOut = false;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (start.tv_sec + aSeconds - now.tv_sec) * 1000LL + (start.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{in, POLLIN, 0};
    const int r = poll(&p, 1, int(left > 1000 ? 1000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(in);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) return "no answer within " + std::to_string(aSeconds) + " s";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return text;
}

// The answers of a kind of call, counted by code: "0x12 -3x1".
class TAnswerCount {
 public:
  void Add(int32_t aCode) {
    std::lock_guard<std::mutex> lock(FLock);
    ++FCount[aCode];
  }
  int Total() const {
    std::lock_guard<std::mutex> lock(FLock);
    int n = 0;
    for (const auto& [code, count] : FCount) n += count;
    return n;
  }
  // Whether every answer is one of aAllowed.
  bool Only(const std::set<int32_t>& aAllowed) const {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& [code, count] : FCount)
      if (aAllowed.count(code) == 0) return false;
    return true;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(FLock);
    std::string text;
    for (const auto& [code, count] : FCount)
      text += (text.empty() ? "" : " ") + std::to_string(code) + "x" + std::to_string(count);
    return text.empty() ? "none" : text;
  }

 private:
  mutable std::mutex FLock;
  std::map<int32_t, int> FCount;
};

// The answer recorded for a nested call that the test itself failed to
// make (its own code raised).
constexpr int32_t kTestFault = 2000000;

// The call a host makes from inside its callback, on the calling thread's
// second handle (aThread: the thread's number), and its answer (0 for a
// call that answers nothing).
using TNestedCall = std::function<int32_t(int aThread)>;

// What the host's callbacks do: on each thread that runs a scenario, the
// nested call, made at most once at a time on the thread (the lines the
// nested call logs make no call of their own) and at most aPerOuter times
// within one outer call.
struct TNestedHost {
  static TNestedHost& Get() {
    static TNestedHost host;
    return host;
  }
  TNestedCall Nested;
  TAnswerCount Answers;
  int PerOuter = 1000000;

  struct TThread {
    int Number = -1;
    bool Inside = false;
    int MadeInOuter = 0;
  };
  static TThread& This() {
    thread_local TThread t;
    return t;
  }

  // Called from inside a host callback.
  void MaybeCall() {
    TThread& t = This();
    if (t.Number < 0 || t.Inside || !Nested || t.MadeInOuter >= PerOuter) return;
    t.Inside = true;
    ++t.MadeInOuter;
    // Nothing of the test's own may leave through the engine's frames.
    int32_t answer = kTestFault;
    try {
      answer = Nested(t.Number);
    } catch (...) {
    }
    t.Inside = false;
    Answers.Add(answer);
  }
};

// The debug callback that calls in; two of them, so that a nested
// SetCryptDebugCallBackProc can replace one by the other.
inline void CX_STDCALL NestingDebugLine(const char16_t*) { TNestedHost::Get().MaybeCall(); }
inline void CX_STDCALL NestingDebugLineToo(const char16_t*) { TNestedHost::Get().MaybeCall(); }

// The password callbacks that call in, then give aPassword (ASCII).
inline std::string& NestingPassword() {
  static std::string password;
  return password;
}
inline CxBool32 GivePassword(char16_t* aBuff, int32_t aBuffSize) {
  const std::string& p = NestingPassword();
  if (aBuffSize < int32_t(p.size())) return 0;
  for (size_t i = 0; i < p.size(); ++i) aBuff[i] = char16_t(p[i]);
  aBuff[p.size()] = 0;
  return 1;
}
// The password requests made so far.
inline std::atomic<int>& PasswordRequests() {
  static std::atomic<int> count{0};
  return count;
}
inline CxBool32 CX_STDCALL NestingPasswordRequest(char16_t* aBuff, int32_t aBuffSize) {
  ++PasswordRequests();
  TNestedHost::Get().MaybeCall();
  return GivePassword(aBuff, aBuffSize);
}
inline CxBool32 CX_STDCALL NestingPasswordRequestEx(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  ++PasswordRequests();
  TNestedHost::Get().MaybeCall();
  return GivePassword(aBuff, aBuffSize);
}

// A nested call's answer compared with the answer the same call gives
// alone (outside any callback): 0 when they are the same, else the nested
// answer (kUnlikeAlone for a nested 0 where the call alone answers
// otherwise).
constexpr int32_t kUnlikeAlone = 1000000;
inline int32_t AsAlone(int32_t aNested, int32_t aAlone) {
  if (aNested == aAlone) return 0;
  return aNested == 0 ? kUnlikeAlone : aNested;
}

// The kinds of nested call the engine tests make, by the entry's name.
inline constexpr const char* kNestedKinds[] = {"ClearCash", "IncludeCRL", "VerifyData", "SetCryptDebugCallBackProc"};

// Sets the host's debug callback, through the dispatcher's
// SetCryptDebugCallBackProc (aSet), to the one of the two that call in
// which this thread did not set last.
inline void SwapNestingDebugLine(void(CX_STDCALL* aSet)(TCryptDebugCallBackProc)) {
  static thread_local bool flip = false;
  flip = !flip;
  aSet(flip ? NestingDebugLineToo : NestingDebugLine);
}

// The nested call of a kind (kNestedKinds) on thread t's second handle:
// ClearCash (aClear(t)) answers 0; IncludeCRL (aInclude(t)) and VerifyData
// (aVerify(t)) answer AsAlone of their answer and the one the call gives
// on thread 0's handle, asked here, outside any callback (and given in
// aAlone); SetCryptDebugCallBackProc swaps the debug callback through
// aSetDebug and answers 0. The calls may refer to the caller's handles:
// they must outlive the nested call.
inline TNestedCall NestedCallOfKind(const std::string& aKind, const std::function<void(int)>& aClear,
                                    const std::function<int32_t(int)>& aInclude,
                                    const std::function<int32_t(int)>& aVerify,
                                    void(CX_STDCALL* aSetDebug)(TCryptDebugCallBackProc), int32_t* aAlone = nullptr) {
  if (aKind == "ClearCash")
    return [aClear](int t) {
      aClear(t);
      return 0;
    };
  if (aKind == "IncludeCRL" || aKind == "VerifyData") {
    const std::function<int32_t(int)> call = aKind == "IncludeCRL" ? aInclude : aVerify;
    const int32_t alone = call(0);
    if (aAlone) *aAlone = alone;
    return [call, alone](int t) { return AsAlone(call(t), alone); };
  }
  return [aSetDebug](int) {
    SwapNestingDebugLine(aSetDebug);
    return 0;
  };
}

// A scenario: aThreads threads make aRounds outer calls each (aOuter(thread,
// round)), while the host's callbacks make the nested call. Answers
// "outer <counts>; nested <counts>" (see TAnswerCount::Text).
inline std::string RunNested(int aThreads, int aRounds, const std::function<int32_t(int, int)>& aOuter,
                             const TNestedCall& aNested, int aPerOuter = 1000000) {
  TNestedHost& host = TNestedHost::Get();
  host.Nested = aNested;
  host.PerOuter = aPerOuter;
  TAnswerCount outer;
  std::vector<std::thread> threads;
  for (int t = 0; t < aThreads; ++t)
    threads.emplace_back([&, t] {
      TNestedHost::This().Number = t;
      for (int r = 0; r < aRounds; ++r) {
        TNestedHost::This().MadeInOuter = 0;
        outer.Add(aOuter(t, r));
      }
      TNestedHost::This().Number = -1;
    });
  for (auto& th : threads) th.join();
  return "outer " + outer.Text() + "; nested " + host.Answers.Text();
}

// The text RunNested gives when the outer calls answered as aOuter says (in
// TAnswerCount's form: "0x24", "0x12 18x12") and every nested call one of
// aNested, at least one nested call made: the test compares the two texts,
// so that a failure shows what was answered.
inline std::string Expected(const std::string& aGot, const std::string& aOuter, const std::set<int32_t>& aNested) {
  const std::string outer = "outer " + aOuter + "; nested ";
  const std::string unlike = outer + "(only the documented answers)";
  const size_t at = aGot.find("; nested ");
  if (at == std::string::npos) return unlike;
  const std::string nested = aGot.substr(at + 9);
  if (nested == "none") return unlike;
  size_t from = 0;
  while (from < nested.size()) {
    size_t end = nested.find(' ', from);
    if (end == std::string::npos) end = nested.size();
    const std::string item = nested.substr(from, end - from);
    const size_t x = item.find('x');
    if (x == std::string::npos || aNested.count(std::stoi(item.substr(0, x))) == 0) return unlike;
    from = end + 1;
  }
  return outer + nested;
}
inline std::string Expected(const std::string& aGot, int32_t aOuter, int aOuterCount, const std::set<int32_t>& aNested) {
  return Expected(aGot, std::to_string(aOuter) + "x" + std::to_string(aOuterCount), aNested);
}

}  // namespace cxtest
