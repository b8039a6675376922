// Hosts that end while their threads are inside engine calls through the
// dispatcher (exit_host.c, python_exit_host.py), with the OpenSSL, the
// Message-PRO and the CryptoAPI engines on keys of exit_fixture.sh. Many
// hosts each, side by side: every one must end with its own exit code,
// never by a signal, and within a bounded time. The C host also checks, in
// its last exit handler, that libcrypto was cleaned up only where the
// exiting thread was the process's only one (its cleanup frees every
// thread's state, under any thread that ends beside it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/fixture_cache.h"
#include "../support/sanitized_host.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

extern char** environ;

namespace {

constexpr char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
// A host that has not ended by then counts as hanging.
constexpr auto kRunLimit = std::chrono::seconds(60);
// The Python hosts that switch the debug callback, per engine: a fault that
// ends one host in ten or twenty shows in nearly every pass.
#if defined(CX_TEST_ADDRESS_SANITIZER)
constexpr int kSwitchingHosts = 24;
#else
constexpr int kSwitchingHosts = 80;
#endif

// The keys and certificates of all three engines, made once per test pass,
// in a folder of the test's own (the CryptoAPI stand-in's home among them).
class HostExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cxtest::CachedScriptFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR), FDir.Path(), std::string(CX_TEST_SOURCE_DIR) + "/exit_fixture.sh",
        "'" + std::string(CX_BIN_DIR) + "' '" + CX_SOURCE_DIR + "/tests/engines/capi/capi_fixture.sh'"));
    setenv("CX_CAPI_HOME", (FDir / "capi").c_str(), 1);
  }

  std::string Ssl() const {
    const std::string d = FDir / "ssl";
    return "OpenSSL;1=" + d + "/keys/;2=" + d + "/ab/83.cer;3=" + d + "/ab;4=" + d + "/ca;5=" + d + "/crl;22=4";
  }
  std::string Mpro() const {
    const std::string d = FDir / "mpro";
    return "M-Pro v2.x;1=" + d + "/self.pem;2=" + d + "/certs;3=" + d + "/keys;25=" + d + "/ca;26=" + d +
           "/crl;22=3600";
  }
  std::string Capi() const {
    const std::string d = FDir / "capi";
    return std::string("Ms Crypto API 2.0;1=") + kGostProvider + ";3=" + d + "/one.pem;4=" + d + "/ca;5=" + d + "/ab";
  }

  // Runs aRuns hosts `exit_host <mode> <10 + run> <engines...>`, aAtOnce at
  // a time, and answers what went wrong: for each host that did not end
  // with its own code, how it ended and its output.
  std::string RunHosts(const char* aMode, int aRuns, int aAtOnce, const std::vector<std::string>& aEngines) {
    struct TRun {
      pid_t Pid = -1;
      int Code = 0;
      std::string Log;
      std::chrono::steady_clock::time_point Started;
    };
    std::vector<TRun> running;
    std::string failures;
    const auto finish = [&](TRun& r, int status) {
      std::string how;
      if (WIFEXITED(status) && WEXITSTATUS(status) == r.Code) return;
      if (WIFEXITED(status))
        how = "exit " + std::to_string(WEXITSTATUS(status)) + ", not " + std::to_string(r.Code);
      else if (WIFSIGNALED(status))
        how = "signal " + std::to_string(WTERMSIG(status));
      else
        how = "no end within the limit";
      const auto out = cxtest::files::ReadFile(r.Log);
      failures += "host " + std::to_string(r.Code - 10) + ": " + how + "\n" +
                  std::string(out.begin(), out.end()).substr(0, 4000) + "\n";
    };
    // Waits for one host to end (or kills the first that ran too long).
    const auto reap = [&] {
      for (;;) {
        for (size_t i = 0; i < running.size(); ++i) {
          int status = 0;
          if (waitpid(running[i].Pid, &status, WNOHANG) == running[i].Pid) {
            finish(running[i], status);
            running.erase(running.begin() + long(i));
            return;
          }
          if (std::chrono::steady_clock::now() - running[i].Started > kRunLimit) {
            kill(running[i].Pid, SIGKILL);
            waitpid(running[i].Pid, &status, 0);
            finish(running[i], -1);
            running.erase(running.begin() + long(i));
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    const std::string host = std::string(CX_BIN_DIR) + "/dispatcher_exit_host";
    for (int run = 0; run < aRuns; ++run) {
      while (int(running.size()) >= aAtOnce) reap();
      TRun r;
      r.Code = 10 + run;
      r.Log = FDir / ("host" + std::to_string(run) + ".log");
      std::vector<std::string> args = {host, aMode, std::to_string(r.Code)};
      args.insert(args.end(), aEngines.begin(), aEngines.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t io;
      posix_spawn_file_actions_init(&io);
      posix_spawn_file_actions_addopen(&io, 1, r.Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&io, 1, 2);
      r.Started = std::chrono::steady_clock::now();
      const int spawned = posix_spawn(&r.Pid, host.c_str(), &io, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&io);
      if (spawned != 0) return "cannot start " + host;
      running.push_back(r);
    }
    while (!running.empty()) reap();
    return failures;
  }

  cxtest::TTempFolder FDir{"cx_host_exit_"};
};

// The main thread calls exit while three threads per engine sign and verify
// (libcrypto's exit handler, the dispatcher's unloading and the engines'
// caches went under the running calls: most hosts died by a signal, some
// hung). libcrypto is left as it is: the threads are still there.
TEST_F(HostExit, CHostEndsWithItsCodeWhileItsThreadsSignAndVerify) {
  EXPECT_EQ(RunHosts("exit", 24, 8, {Ssl(), Mpro(), Capi()}), "");
}

// One more thread per engine stays in the host's debug callback for good:
// the process ends without waiting for it, and frees nothing it may use.
TEST_F(HostExit, CHostEndsWithItsCodeWhileAThreadStaysInTheCallback) {
  EXPECT_EQ(RunHosts("blocked", 6, 6, {Mpro(), Capi()}), "");
}

// One more thread per engine stays in the host's debug callback until the
// process has begun to end, then returns and its call goes on: no line of
// any library reaches the host any more (a host may have released what its
// callback uses by then, as an interpreter has; the first exit handler of a
// library stopped only that library's lines, and the end waited for the
// calls while the others went on logging).
TEST_F(HostExit, NoLineReachesTheHostOnceTheProcessBeganToEnd) {
  EXPECT_EQ(RunHosts("returning", 8, 8, {Mpro(), Capi()}), "");
}

// A thread ended from inside the debug callback (as Python ends a daemon
// thread) at any line of a signature and its verification unwinds through
// the engines and the dispatcher, leaves no lock held, and the engines go
// on working. (Not a leak check: what a call ended half way holds by raw
// handle, a certificate found, stays with it.)
TEST_F(HostExit, ThreadEndedInsideTheCallbackAtAnyLineUnwinds) {
  int status = -1;
  const std::string out = cxtest::files::Shell(std::string("(ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0 '") +
                                                   CX_BIN_DIR + "/dispatcher_exit_host' unwind '" +
                                                   Mpro() + "' '" + Capi() + "' 2>&1)",
                                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

// A thread ended from inside the debug callback at any line of a change of
// that callback, while another thread is inside the callback it replaces
// (the change waits for that one): the change sent the new callback a line
// of its own from inside its wait, a frame no unwind may leave, and a
// thread ended there ended the whole process ("terminate called without an
// active exception").
TEST_F(HostExit, ThreadEndedAtAnyLineOfACallbackChangeUnwinds) {
  int status = -1;
  const std::string out = cxtest::files::Shell(std::string("(ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0 '") +
                                                   CX_BIN_DIR + "/dispatcher_exit_host' changeunwind '" +
                                                   Mpro() + "' '" + Capi() + "' 2>&1)",
                                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

// Python hosts (ctypes) whose daemon threads are inside engine calls, one
// of each engine staying in the debug callback, when the interpreter ends.
TEST_F(HostExit, PythonHostEndsWithItsCodeWithDaemonThreadsInsideCalls) {
  int status = -1;
  const std::string out = cxtest::files::Shell(
      "(" + cxtest::SanitizedModuleHostPrefix() + "python3 '" + CX_TEST_SOURCE_DIR + "/python_exit_host.py' '" +
          CX_BIN_DIR + "' 20 '" + Ssl() + "' '" + Mpro() + "' '" + Capi() + "' 2>&1)",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("python exit host passed"), std::string::npos) << out;
}

// Python hosts whose daemon threads switch the debug callback A -> B -> nil
// without end, while four more verify, when the interpreter ends (the main
// thread leaves as soon as a switching thread is inside a change): the
// interpreter ends a switching thread from inside the line a change hands
// the new callback. A change that sent the host its own line from inside
// its wait ended the process so in a few hosts of a hundred; the runs are
// many, so that such a fault shows (it showed in 5 to 15 of 120).
TEST_F(HostExit, PythonHostEndsWithItsCodeWhileItsThreadsSwitchTheCallback) {
  for (const std::string& engine : {Capi(), Mpro()}) {
    SCOPED_TRACE(engine.substr(0, engine.find(';')));
    int status = -1;
    const std::string out = cxtest::files::Shell(
        "(" + cxtest::SanitizedModuleHostPrefix() + "python3 '" + CX_TEST_SOURCE_DIR + "/python_exit_host.py' '" +
            CX_BIN_DIR + "' switch " + std::to_string(kSwitchingHosts) + " '" + engine + "' 2>&1)",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("python switching exit host passed"), std::string::npos) << out;
  }
}

}  // namespace
