// Shell commands (openssl making fixtures and checking results) and whole
// files for tests that compare with the openssl CLI.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cxtest {

// Runs a command (standard error dropped) and answers its standard output;
// a non-zero exit status fails the test.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// The bytes of a file (none when it cannot be read).
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace cxtest
