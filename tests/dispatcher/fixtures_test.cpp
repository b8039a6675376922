// The dispatcher against test engine libraries: each case runs in a process
// of its own (the process root can be set once per process), with the
// dispatcher and the host copied into a fresh folder and the libraries
// placed in the EXE folder of a fresh root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int exitCode = -1;
  std::string output;
};

Result RunCase(const std::string& which) {
  const cxtest::TTempFolder folder("cxhub_fixture_");
  const fs::path base = folder.Path();
  const fs::path host = base / "host", exe = base / "root" / "EXE";
  fs::create_directories(host);
  fs::create_directories(exe);
  // The dispatcher with kernel32.so, which it needs beside it.
  fs::copy_file(fs::path(CX_BIN_DIR) / "cxhub2x.so", host / "cxhub2x.so");
  fs::copy_file(fs::path(CX_BIN_DIR) / "kernel32.so", host / "kernel32.so");
  fs::copy_file(fs::path(CX_BIN_DIR) / "dispatcher_fixture_host", host / "fixture_host");
  for (const char* lib : {"cx_capi2x.so", "cx_ssl2x.so", "cx_token2x.so", "cx_mpro2x.so",
                          "cx_ccom2x.so"})
    fs::copy_file(fs::path(CX_BUILD_DIR) / "dispatcher_fixtures" / lib, exe / lib);

  Result r;
  const std::string cmd =
      (host / "fixture_host").string() + " " + which + " " + (base / "root").string() + " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

class DispatcherFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(DispatcherFixtures, CasePasses) {
  const Result r = RunCase(GetParam());
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find(" passed, 0 failed"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherFixtures,
                         ::testing::Values("libraries", "callback", "unload"));

}  // namespace
