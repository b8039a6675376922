// Helpers of the one-time-password core tests: running a helper program
// and reading its output, hexadecimal conversions, temporary files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/temp_folder.h"
#include "LIntLib.h"

namespace otptest {

// Runs a shell command and returns its standard output; fails the test
// when the command does not exit with 0.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "command failed: " << cmd << "\n" << out;
  return out;
}

inline std::vector<std::string> Split(const std::string& s, char sep = ' ') {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) parts.push_back(item);
  return parts;
}

inline std::string ToHex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  return ToHex(std::string(bytes.begin(), bytes.end()));
}

inline std::string FromHex(std::string hex) {
  if (hex.size() % 2) hex.insert(hex.begin(), '0');
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Signed hexadecimal ("-1f") to THInt through the big-endian byte string.
inline otp::THInt ParseHex(const std::string& token) {
  bool neg = !token.empty() && token[0] == '-';
  otp::THInt v;
  otp::HIntFromByteString(FromHex(neg ? token.substr(1) : token), v);
  v.Sign = neg ? otp::TSign::negative : otp::TSign::positive;
  return v;
}

// Signed hexadecimal of a value; zero prints as "0" whatever its sign.
inline std::string HexOf(const otp::THInt& v) {
  std::string hex = ToHex(otp::HIntToByteString(v));
  std::size_t nz = hex.find_first_not_of('0');
  hex = nz == std::string::npos ? "0" : hex.substr(nz);
  if (hex != "0" && v.Sign == otp::TSign::negative) hex.insert(hex.begin(), '-');
  return hex;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

inline std::string Python() { return "python3"; }

}  // namespace otptest
