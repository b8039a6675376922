// A process that holds a folder's lock and is stopped while it holds it
// (SIGSTOP: a debugger, Ctrl-Z in a terminal, a paused container), and a
// call made meanwhile, waited for with a bound, for tests of what other
// processes do while the holder never lets go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace cxtest {

// A child process that takes the exclusive flock on the folder aDir (the
// lock the engines' CRL intakes and readers take on their CRL folder) and
// then stops itself. Ended (SIGKILL, which lets the lock go) by Kill or
// when the object ends.
class TStoppedLockHolder {
 public:
  explicit TStoppedLockHolder(const std::string& aDir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(fds[0]);
      const int fd = open(aDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'h' : 'n';
      if (write(fds[1], &held, 1) != 1) _exit(2);
      raise(SIGSTOP);
      for (;;) pause();
    }
    close(fds[1]);
    if (FPid < 0) {
      close(fds[0]);
      return;
    }
    // Its word that it holds the lock, then its stop, each waited for with
    // a bound.
    pollfd p{fds[0], POLLIN, 0};
    char held = 0;
    const bool told = poll(&p, 1, 30000) == 1 && read(fds[0], &held, 1) == 1;
    close(fds[0]);
    int status = 0;
    FHolding = told && held == 'h' && waitpid(FPid, &status, WUNTRACED) == FPid && WIFSTOPPED(status);
  }
  ~TStoppedLockHolder() { Kill(); }
  TStoppedLockHolder(const TStoppedLockHolder&) = delete;
  TStoppedLockHolder& operator=(const TStoppedLockHolder&) = delete;

  // Whether the child holds the lock and is stopped.
  bool Holding() const { return FHolding; }
  void Kill() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    FHolding = false;
  }

 private:
  pid_t FPid = -1;
  bool FHolding = false;
};

// aCall on a thread of its own: "answer N" when it answered within
// aSeconds; else "no answer within S s", after aUnblock (which ends what
// the call waits for, as killing a stopped lock holder does) has let the
// call end, so that nothing outlives the test.
inline std::string AnswerWithin(const std::function<int32_t()>& aCall, int aSeconds,
                                const std::function<void()>& aUnblock) {
  std::packaged_task<int32_t()> task(aCall);
  std::future<int32_t> answer = task.get_future();
  std::thread worker(std::move(task));
  std::string out;
  if (answer.wait_for(std::chrono::seconds(aSeconds)) == std::future_status::ready) {
    out = "answer " + std::to_string(answer.get());
  } else {
    aUnblock();
    out = "no answer within " + std::to_string(aSeconds) + " s";
  }
  worker.join();
  return out;
}

}  // namespace cxtest
