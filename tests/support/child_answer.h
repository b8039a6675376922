// Calls run in child processes, for tests of input that once crashed the
// process: a crash then fails the one check instead of ending the test
// program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cxtest {

// What ended a child (status of waitpid) that did not hand its answer back.
inline std::string ChildEnd(int aStatus) {
  if (WIFSIGNALED(aStatus)) return "killed by signal " + std::to_string(WTERMSIG(aStatus));
  return "exit " + std::to_string(WIFEXITED(aStatus) ? WEXITSTATUS(aStatus) : -1);
}

// A child process that runs aChild with the write end of a pipe and ends
// with _exit of what aChild returns, so that nothing of the test's own is
// torn down twice; in the parent, the child's pid, the pipe's read end in
// aRead. -1 when there is no child, the reason in aFault ("no pipe", "no
// child").
inline pid_t ForkWithPipe(const std::function<int(int aWrite)>& aChild, int& aRead, std::string& aFault) {
  int fds[2];
  if (pipe(fds) != 0) {
    aFault = "no pipe";
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    aFault = "no child";
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    _exit(aChild(fds[1]));
  }
  close(fds[1]);
  aRead = fds[0];
  return pid;
}

// "answer N" with the call's result, or what ended the child instead
// ("killed by signal S", "exit S"). The child ends with _exit, so nothing
// of the test's own is torn down twice.
inline std::string AnswerInChild(const std::function<int32_t()>& aCall) {
  int in = -1;
  std::string fault;
  const pid_t pid = ForkWithPipe(
      [&](int aWrite) {
        const int32_t answer = aCall();
        return write(aWrite, &answer, sizeof answer) == ssize_t(sizeof answer) ? 0 : 1;
      },
      in, fault);
  if (pid < 0) return fault;
  int32_t answer = 0;
  const bool got = read(in, &answer, sizeof answer) == ssize_t(sizeof answer);
  close(in);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost child";
  if (WIFSIGNALED(status) || !got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return ChildEnd(status);
  return "answer " + std::to_string(answer);
}

// aCall(0) to aCall(aCount - 1), each entry as AnswerInChild gives it, in
// as few child processes as crashes allow: a child makes the calls in turn
// and hands each answer back as it has it; when a call ends the child, its
// entry says what ended it and a new child goes on with the next call.
inline std::vector<std::string> AnswersInChildren(size_t aCount, const std::function<int32_t(size_t)>& aCall) {
  std::vector<std::string> out(aCount);
  for (size_t next = 0; next < aCount;) {
    int in = -1;
    std::string fault;
    const pid_t pid = ForkWithPipe(
        [&](int aWrite) {
          for (size_t i = next; i < aCount; ++i) {
            const int32_t answer = aCall(i);
            if (write(aWrite, &answer, sizeof answer) != ssize_t(sizeof answer)) return 1;
          }
          return 0;
        },
        in, fault);
    if (pid < 0) return std::vector<std::string>(aCount, fault);
    int32_t answer = 0;
    while (next < aCount && read(in, &answer, sizeof answer) == ssize_t(sizeof answer))
      out[next++] = "answer " + std::to_string(answer);
    close(in);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) status = -1;
    if (next < aCount) out[next++] = ChildEnd(status);
  }
  return out;
}

// aCall in a child process placed as a daemon or a service started from a
// pipe is: without a controlling terminal (a session of its own) and with a
// line waiting on its standard input. "answer N" when the call answered and
// left the line unread; "standard input read" when it took some of the
// line; "still waiting after S s" when the watchdog (an alarm after
// aSeconds) ended it; otherwise what ended the child (AnswerInChild).
inline std::string AnswerWithoutTerminal(const std::function<int32_t()>& aCall, unsigned aSeconds = 20) {
  static constexpr char kLine[] = "a pass phrase\n";
  constexpr int kNoSetUp = 3, kLineTaken = 4;
  const std::string answer = AnswerInChild([&]() -> int32_t {
    int input[2];
    if (setsid() < 0 || pipe(input) != 0 || write(input[1], kLine, sizeof kLine - 1) != ssize_t(sizeof kLine - 1) ||
        close(input[1]) != 0 || dup2(input[0], 0) < 0)
      _exit(kNoSetUp);
    signal(SIGALRM, SIG_DFL);
    alarm(aSeconds);
    const int32_t r = aCall();
    alarm(0);
    char left[sizeof kLine] = {};
    if (read(0, left, sizeof left) != ssize_t(sizeof kLine - 1) || std::string(left) != kLine) _exit(kLineTaken);
    return r;
  });
  if (answer == "exit " + std::to_string(kLineTaken)) return "standard input read";
  if (answer == "exit " + std::to_string(kNoSetUp)) return "no child without a terminal";
  if (answer == "killed by signal " + std::to_string(SIGALRM))
    return "still waiting after " + std::to_string(aSeconds) + " s";
  return answer;
}

}  // namespace cxtest
