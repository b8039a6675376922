// The lines of a text report (CR LF between lines) and the value behind
// "=" in openssl's one-line answers, for the reader's tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace mptest {

inline std::vector<std::u16string> Lines(const std::u16string& text) {
  std::vector<std::u16string> out;
  size_t at = 0;
  for (size_t cr; (cr = text.find(u"\r\n", at)) != std::u16string::npos; at = cr + 2) out.push_back(text.substr(at, cr - at));
  out.push_back(text.substr(at));
  return out;
}

// "serial=3B05\n" gives "3B05": the text after the first "=", without
// blanks and line ends.
inline std::string AfterEquals(std::string s) {
  s = s.substr(s.find('=') + 1);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r' || c == ' '; }), s.end());
  return s;
}

}  // namespace mptest
