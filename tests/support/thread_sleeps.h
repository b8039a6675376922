// Whether another thread of this process sleeps in a timed sleep right now
// (nanosleep, clock_nanosleep), as /proc/self/task/<id>/syscall shows it.
// A change of a host callback sends the host nothing while it waits for
// the calls into the callback it replaced, and a timed sleep is the only
// place where it waits: a test sees the wait there, on the changing
// thread, without a line.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace cxtest {

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread aTid sleeps in a timed sleep now.
inline bool ThreadSleeps(pid_t aTid) {
  std::ifstream in("/proc/self/task/" + std::to_string(aTid) + "/syscall");
  long number = -1;
  // "running" (or nothing) when the thread is not inside a system call.
  if (!(in >> number)) return false;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Waits until thread aTid sleeps in a timed sleep (true), or aLimit has
// passed (false).
inline bool WaitUntilThreadSleeps(pid_t aTid, std::chrono::milliseconds aLimit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!ThreadSleeps(aTid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace cxtest
