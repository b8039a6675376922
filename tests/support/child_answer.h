// A call run in a child process of its own, for tests of input that once
// crashed the process: a crash then fails the one check instead of ending
// the test program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace cxtest {

// "answer N" with the call's result, or what ended the child instead
// ("killed by signal S", "exit S"). The child ends with _exit, so nothing
// of the test's own is torn down twice.
inline std::string AnswerInChild(const std::function<int32_t()>& aCall) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    close(fds[0]);
    const int32_t answer = aCall();
    const ssize_t written = write(fds[1], &answer, sizeof answer);
    _exit(written == ssize_t(sizeof answer) ? 0 : 1);
  }
  close(fds[1]);
  int32_t answer = 0;
  const bool got = read(fds[0], &answer, sizeof answer) == ssize_t(sizeof answer);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost child";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return "answer " + std::to_string(answer);
}

}  // namespace cxtest
