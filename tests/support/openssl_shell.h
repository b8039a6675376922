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

// The bytes of a file (none when it cannot be read), read in one call: the
// tests compile unoptimised, where reading through a stream iterator is
// slow for files of a few MiB.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = f ? std::streamoff(f.tellg()) : std::streamoff(-1);
  if (size < 0 || !f.seekg(0)) {
    f.clear();
    f.seekg(0);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::vector<uint8_t> bytes(size_t(size) + 1);
  f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  bytes.resize(size_t(f.gcount()));
  if (f.gcount() == std::streamsize(size) + 1) {  // it grew while read: the rest too
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return bytes;
}

}  // namespace cxtest
