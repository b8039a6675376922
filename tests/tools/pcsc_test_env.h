// Test support for PC/SC: a private pcscd with the virtual reader driver
// (tests/tools/pcscd-private.sh) and virtual cards that answer APDUs from a
// table (tests/tools/virtual-card.py), as a GoogleTest fixture.
//
// Usage: derive the test's fixture from cxtest::PcscTest (it skips the test
// with a message when no private pcscd can run on the machine), then call
// StartDaemon() and StartCard(slot, table) as needed; TearDown stops both.
// The ctest entries must carry RESOURCE_LOCK "pcscd" (see PcscTests.cmake).
//
// pcsc-lite's client library reads its socket path once per load, so every
// test of the process uses the same private socket, chosen before the first
// test runs (PCSCLITE_CSOCK_NAME).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "../support/test_paths.h"

namespace cxtest {

inline std::string PcscToolPath(const char* name) {
  return std::string(CX_SOURCE_DIR) + "/tests/tools/" + name;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process started with fork/exec; it receives SIGTERM when the
// test process dies, and Stop() ends it by its process id.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& logPath) {
    Stop();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    FPid = pid;
    FExitStatus = -1;
    return true;
  }

  // True while the child runs; otherwise its exit status is kept.
  bool Running() {
    if (FPid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r == 0) return true;
    FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = -1;
    return false;
  }
  int ExitStatus() const { return FExitStatus; }
  pid_t Pid() const { return FPid; }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (!Running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FExitStatus = -1;
};

// The per-process choice made before the first test: a work directory and
// the client socket path, or the reason why no private pcscd can run.
struct PcscSetup {
  bool usable = false;
  std::string reason;
  std::string workDir;
  std::string socketPath;
};

inline const PcscSetup& PcscPrepare() {
  static const PcscSetup setup = [] {
    PcscSetup s;
    // The work directory goes when the process ends (the fixtures have
    // stopped their daemons and cards by then).
    static std::unique_ptr<cxtest::TTempFolder> folder;
    try {
      folder = std::make_unique<cxtest::TTempFolder>("cx-pcsc-");
    } catch (const std::exception&) {
      s.reason = "cannot create a work directory";
      return s;
    }
    s.workDir = folder->Path();
    std::string out = s.workDir + "/probe.out";
    std::string cmd = "bash '" + PcscToolPath("pcscd-private.sh") + "' probe '" + s.workDir +
                      "' >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string text = ReadTextFile(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (rc != 0) {
      s.reason = "pcscd cannot run here: " + text;
      return s;
    }
    s.socketPath = text;
    s.usable = true;
    setenv("PCSCLITE_CSOCK_NAME", s.socketPath.c_str(), 1);
    return s;
  }();
  return setup;
}

// Two free TCP ports P and P+1 (the virtual reader's two slots).
inline int FindFreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port <= 0 || port >= 65535) continue;
    int fd2 = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd2, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a.sin_port = htons(static_cast<uint16_t>(port + 1));
    bool ok = bind(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd2);
    if (ok) return port;
  }
  return 0;
}

inline bool UnixSocketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    return false;
  }
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One APDU of a card's table: command and response, hexadecimal.
using ApduTable = std::vector<std::pair<std::string, std::string>>;

class PcscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const PcscSetup& s = PcscPrepare();
    if (!s.usable) GTEST_SKIP() << s.reason;
  }

  void TearDown() override {
    for (auto& c : FCards) c->Stop();
    FCards.clear();
    StopDaemon();
  }

  // The prepared environment (work folder, socket); not named Setup, which
  // GoogleTest keeps as a guard against misspelling SetUp.
  const PcscSetup& Env() const { return PcscPrepare(); }

  // Starts pcscd with the two-slot virtual reader ("Virtual PCD 00 00" and
  // "Virtual PCD 00 01"), or with no reader at all; waits until clients can
  // connect.
  void StartDaemon(bool withReader = true) {
    StopDaemon();
    FPort = withReader ? FindFreePortPair() : 0;
    ASSERT_TRUE(!withReader || FPort > 0) << "no free TCP port pair";
    std::string log = Env().workDir + "/pcscd.log";
    std::remove(log.c_str());
    ASSERT_TRUE(FDaemon.Start({"bash", PcscToolPath("pcscd-private.sh"), "run", Env().workDir,
                               std::to_string(FPort)},
                              log));
    for (int i = 0; i < 500; ++i) {
      if (UnixSocketAnswers(Env().socketPath)) {
        // Readers of the configuration are set up before the socket opens;
        // a short grace lets the driver start listening.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      if (!FDaemon.Running()) {
        if (FDaemon.ExitStatus() == 77) GTEST_SKIP() << "pcscd cannot run here: " << ReadTextFile(log);
        FAIL() << "pcscd ended with status " << FDaemon.ExitStatus() << ":\n" << ReadTextFile(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FDaemon.Stop();
    FAIL() << "pcscd did not open its socket:\n" << ReadTextFile(log);
  }

  void StopDaemon() { FDaemon.Stop(); }
  bool DaemonRunning() { return FDaemon.Running(); }
  int ReaderPort() const { return FPort; }

  // Inserts a virtual card into the reader's slot (0 or 1). It answers the
  // table's commands and 6D 00 to anything else. Returns the card's log
  // path (one line per control message and APDU). Waits until the reader
  // has read the card's ATR.
  std::string StartCard(int slot, const ApduTable& table,
                        const std::string& atrHex = "3B80800101") {
    std::string log = Env().workDir + "/card" + std::to_string(slot) + ".log";
    std::remove(log.c_str());
    std::vector<std::string> argv = {"python3", PcscToolPath("virtual-card.py"),
                                     "--port", std::to_string(FPort + slot),
                                     "--atr", atrHex, "--log", log};
    for (const auto& [cmd, resp] : table) {
      argv.push_back("--apdu");
      argv.push_back(cmd + "=" + resp);
    }
    auto card = std::make_unique<ChildProcess>();
    EXPECT_TRUE(card->Start(argv, Env().workDir + "/card" + std::to_string(slot) + ".err"));
    for (int i = 0;; ++i) {
      if (ReadTextFile(log).find("control 4") != std::string::npos) break;
      if (!card->Running()) {
        ADD_FAILURE() << "virtual card ended: "
                      << ReadTextFile(Env().workDir + "/card" + std::to_string(slot) + ".err");
        break;
      }
      if (i == 500) {
        ADD_FAILURE() << "the reader did not ask the virtual card in slot " << slot << " for its ATR";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FCards.push_back(std::move(card));
    return log;
  }

 private:
  ChildProcess FDaemon;
  std::vector<std::unique_ptr<ChildProcess>> FCards;
  int FPort = 0;
};

}  // namespace cxtest
