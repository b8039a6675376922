// Two processes in turn, for tests of what one process's change of shared
// files does to what another process holds (a cached key):
//   process 2 (a child) runs aHold, then waits;
//   process 1 (the caller) runs aChange once process 2 has held;
//   process 2 then runs aThen.
// Each step's text is handed back: "<aHold>; <aChange>; <aThen>". Process 2
// ends with _exit, so nothing of the test's own is torn down twice. Run it
// inside a bounded child (TextWithinSeconds), which a hang then ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace cxtest {

inline std::string InProcessPair(const std::function<std::string()>& aHold,
                                 const std::function<std::string()>& aChange,
                                 const std::function<std::string()>& aThen) {
  int held[2], changed[2], answer[2];
  if (pipe(held) != 0 || pipe(changed) != 0 || pipe(answer) != 0) return "no pipes";
  const auto writeAll = [](int aFd, const std::string& aText) {
    for (size_t done = 0; done < aText.size();) {
      const ssize_t n = write(aFd, aText.data() + done, aText.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  const pid_t second = fork();
  if (second < 0) return "no child";
  if (second == 0) {
    close(held[0]);
    close(changed[1]);
    close(answer[0]);
    std::string text = aHold();
    char c = 0;
    if (write(held[1], "h", 1) != 1 || read(changed[0], &c, 1) != 1) _exit(1);
    text += '\0' + aThen();
    _exit(writeAll(answer[1], text) ? 0 : 1);
  }
  close(held[1]);
  close(changed[0]);
  close(answer[1]);
  char c = 0;
  std::string change = "process 2 did not hold";
  if (read(held[0], &c, 1) == 1) change = aChange();
  const bool told = write(changed[1], "c", 1) == 1;
  close(changed[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(answer[0]);
  close(held[0]);
  int status = 0;
  waitpid(second, &status, 0);
  if (!told) text += " (process 2 not told)";
  // Process 2's text holds its two steps, a NUL between them; process 1's
  // change goes between.
  const size_t cut = text.find('\0');
  if (cut == std::string::npos) return text + "; " + change;
  return text.substr(0, cut) + "; " + change + "; " + text.substr(cut + 1);
}

}  // namespace cxtest
