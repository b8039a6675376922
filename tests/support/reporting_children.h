// Child processes that work while the test's own process drives (changes
// files, delivers CRLs) and hand back what they saw through a pipe: a race
// test whose parent ends the race, never a child. Each child is waited for
// with a bound, and how it ended is told: a child that crashes (an
// AddressSanitizer report, a signal) fails the check that waits for it with
// its end instead of leaving the others running until the test's time-out.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "child_answer.h"

namespace cxtest {

// A child process running aWork, whose result (a plain record) it writes
// into a pipe before it ends with _exit, so that nothing of the test's own
// is torn down twice. Killed, if still running, when the object ends.
template <class TReport>
class TReportingChild {
  static_assert(std::is_trivially_copyable_v<TReport>, "a report crosses a pipe byte for byte");

 public:
  explicit TReportingChild(const std::function<TReport()>& aWork) {
    FPid = ForkWithPipe(
        [&](int aWrite) {
          const TReport report = aWork();
          return write(aWrite, &report, sizeof report) == ssize_t(sizeof report) ? 0 : 4;
        },
        FRead, FFault);
  }
  ~TReportingChild() {
    if (FRead >= 0) close(FRead);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      int status = 0;
      waitpid(FPid, &status, 0);
    }
  }
  TReportingChild(const TReportingChild&) = delete;
  TReportingChild& operator=(const TReportingChild&) = delete;

  // Whether the child was made; else why not.
  bool Started() const { return FPid > 0; }
  const std::string& Fault() const { return FFault; }
  // Whether it has reported or ended (its pipe readable or closed).
  bool Done() const {
    if (FRead < 0) return true;
    pollfd p{FRead, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Its report, waited for at most aBoundMs; a child that has not reported
  // by then is killed. aEnd tells how it ended: "reported", "no report
  // within N ms", or what ended it ("killed by signal S", "exit S").
  std::optional<TReport> Report(int aBoundMs, std::string& aEnd) {
    if (FPid <= 0) {
      aEnd = FFault.empty() ? "no child" : FFault;
      return std::nullopt;
    }
    TReport report{};
    pollfd p{FRead, POLLIN, 0};
    const bool ready = poll(&p, 1, aBoundMs) == 1;
    const bool told = ready && read(FRead, &report, sizeof report) == ssize_t(sizeof report);
    close(FRead);
    FRead = -1;
    if (!ready) kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    aEnd = told ? "reported" : !ready ? "no report within " + std::to_string(aBoundMs) + " ms" : ChildEnd(status);
    if (!told) return std::nullopt;
    return report;
  }

 private:
  pid_t FPid = -1;
  int FRead = -1;
  std::string FFault;
};

// The parent's side of a race: aStep(round) for round = 1, 2, ... while
// aRunning() says a child still works, at most aBoundSeconds long (a child
// that hangs ends the race then, and its report's wait tells). Answers the
// rounds made.
inline int DriveWhile(const std::function<bool()>& aRunning, const std::function<void(int)>& aStep,
                      int aBoundSeconds = 300) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(aBoundSeconds);
  int round = 1;
  for (; aRunning() && std::chrono::steady_clock::now() < until; ++round) aStep(round);
  return round - 1;
}

}  // namespace cxtest
