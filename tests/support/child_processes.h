// Work run in child processes at once, for tests of what several processes
// do to the same files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace cxtest {

// Runs aWork(0) .. aWork(aCount - 1), each in a child process of its own, all
// at the same time; true when every child answered true. The children end
// with _exit, so nothing of the test's own is torn down twice.
inline bool InProcesses(int aCount, const std::function<bool(int)>& aWork) {
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < aCount; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(aWork(i) ? 0 : 1);
    if (pid < 0) {
      ok = false;
      break;
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

}  // namespace cxtest
