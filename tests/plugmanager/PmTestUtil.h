// Helpers shared by the plug-in manager tests: a private temporary folder
// that also holds the registry files and the hosts file, file access and
// running programs with an argument vector.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PmCommon.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

extern char** environ;

namespace pmtest {

inline std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// A fresh folder; the registry and the hosts file of the process point into
// it while the object lives. InMemory: under /dev/shm where the machine has
// it, for tests whose many flushed writes would otherwise wait for the disk.
class TempDir : public cxtest::TTempFolder {
 public:
  enum TWhere { OnDisk = CX_TEMP_ON_DISK, InMemory = CX_TEMP_IN_MEMORY };
  explicit TempDir(TWhere aWhere = OnDisk) : cxtest::TTempFolder("pmtest.", aWhere) {
    setenv("VALTOR_PM_REGISTRY_DIR", (Path() + "/registry").c_str(), 1);
    setenv("VALTOR_PM_HOSTS_FILE", (Path() + "/hosts").c_str(), 1);
  }
  std::u16string U(const std::string& name) const { return plat::Utf8ToUtf16(Path() + "/" + name); }
};

// Records the message boxes shown while it lives and answers questions with
// the given answer.
class MessageRecorder {
 public:
  struct Box {
    pm::TMsgKind Kind;
    std::u16string Text;
  };
  explicit MessageRecorder(pm::TMsgResult answer = pm::TMsgResult::No) {
    pm::SetMessageHandler([this, answer](pm::TMsgKind kind, std::u16string_view text) {
      FBoxes.push_back({kind, std::u16string(text)});
      return kind == pm::TMsgKind::Confirmation ? answer : pm::TMsgResult::OK;
    });
  }
  ~MessageRecorder() { pm::SetMessageHandler(nullptr); }
  const std::vector<Box>& Boxes() const { return FBoxes; }
  void Clear() { FBoxes.clear(); }

 private:
  std::vector<Box> FBoxes;
};

inline std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& name, const std::string& data) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << data;
}

// Runs a program and returns its exit code (-1 when it did not run or did
// not exit normally); standard output goes into *out when given.
inline int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = output;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child process as an unprivileged user and returns its
// exit code (-1 when it did not exit normally). The superuser reads and
// writes any file, so when the tests run as root the child becomes the user
// "nobody", who is given the listed paths first.
template <class Body>
int RunUnprivileged(Body body, const std::vector<std::string>& ownedPaths = {}) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0) {
      const uid_t nobody = 65534;
      for (const auto& p : ownedPaths)
        if (chown(p.c_str(), nobody, nobody) != 0) _exit(120);
      if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(121);
    }
    int rc = 122;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pmtest
