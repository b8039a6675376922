// Fixtures of the plug-in manager tests that need the plug-in installed: a
// copy of the fixture library registered as the plug-in, and host processes
// that have a library loaded.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PmRegistry.h"
#include "PmTestUtil.h"
#include "ServiceClasses.h"

namespace pmtest {

using pm::cPlugInAppName;
using pm::cPlugInClassName;
using pm::TRegistry;
using pm::TRegRoot;

inline const std::u16string kClsid = u"{8C3D1A52-0F6B-4E9A-9A61-2B7C55D0E1F3}";
inline const std::string kFixture = std::string(CX_BIN_DIR) + "/ValtorPlugInFixture.so";
inline const std::string kHostProgram = std::string(CX_BIN_DIR) + "/pm_plugin_host";

inline void SetValue(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  TRegistry reg(TRegRoot::ClassesRoot);
  ASSERT_TRUE(reg.OpenKey(key, true));
  reg.WriteString(name, value);
}

// A process of the host program that has loaded the given library.
class HostProcess {
 public:
  explicit HostProcess(const std::string& library, const std::string& program = kHostProgram) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()), nullptr};
    if (posix_spawn(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[8] = {};
    FReady = FPid > 0 && read(fds[0], buf, 6) == 6 && std::string(buf) == "ready\n";
    close(fds[0]);
  }
  ~HostProcess() {
    if (FPid > 0 && !FReaped) {
      kill(FPid, SIGKILL);
      Reap();
    }
  }
  bool Ready() const { return FReady; }
  uint32_t Pid() const { return static_cast<uint32_t>(FPid); }
  // Exit status of the ended process (it must have ended already).
  int Reap() {
    int status = 0;
    waitpid(FPid, &status, 0);
    FReaped = true;
    return status;
  }
  bool Alive() const { return waitpid(FPid, nullptr, WNOHANG) == 0; }

 private:
  pid_t FPid = -1;
  bool FReady = false, FReaped = false;
};

inline bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The plug-in registered under its MIME type (or its ProgID) with a copy of
// the fixture library; the copy that processes load has the name in another
// letter case. Names are unique per test, since tests run in parallel and
// processes are found by the library's file name.
struct Installation {
  TempDir tmp;
  std::string registeredName, loadedName;
  std::u16string path;
  std::string loadedCopy;
  explicit Installation(bool viaProgId = false) {
    std::string unique = std::to_string(getpid()) + "_" + std::to_string(++counter);
    registeredName = "VALTORPLUGIN_" + unique + ".so";
    loadedName = "valtorplugin_" + unique + ".so";
    pmtest::WriteFile(tmp / "hosts", "127.0.0.1 localhost\n");
    std::filesystem::copy_file(kFixture, tmp / registeredName);
    std::filesystem::copy_file(kFixture, tmp / loadedName);
    path = tmp.U(registeredName);
    loadedCopy = tmp / loadedName;
    if (viaProgId)
      SetValue(std::u16string(cPlugInClassName) + u"\\CLSID", u"", kClsid);
    else
      SetValue(u"MIME\\Database\\Content Type\\" + std::u16string(cPlugInAppName), u"CLSID", kClsid);
    SetValue(u"CLSID\\" + kClsid + u"\\InprocServer32", u"", path);
  }
  std::u16string Loaded() const { return plat::Utf8ToUtf16(loadedName); }
  static inline int counter = 0;
};

}  // namespace pmtest
