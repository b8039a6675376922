// The readers of pkcs11-tool's listings (softhsm_tokens.h), compiled once.
#include "softhsm_tokens.h"

#include <regex>

namespace softhsm {

// The initialised tokens in slot order, as pkcs11-tool lists them.
std::vector<TToken> ListTokens() {
  const std::string out = Run(std::string("pkcs11-tool --module ") + kModule + " -L");
  std::vector<TToken> r;
  std::istringstream in(out);
  std::string line;
  TToken cur;
  bool initialised = false, inSlot = false;
  auto flush = [&] {
    if (inSlot && initialised) r.push_back(cur);
    cur = {};
    initialised = false;
  };
  const std::regex field(R"(^\s*(token label|serial num|token flags)\s*:\s*(.*?)\s*$)");
  while (std::getline(in, line)) {
    if (line.rfind("Slot ", 0) == 0) {
      flush();
      inSlot = true;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, field)) continue;
    if (m[1] == "token label")
      cur.Label = m[2];
    else if (m[1] == "serial num")
      cur.Serial = m[2];
    else
      initialised = m[2].str().find("token initialized") != std::string::npos;
  }
  flush();
  return r;
}

// The labels pkcs11-tool prints for the objects of a listing (in quotes
// for data objects, bare for keys and certificates).
std::vector<std::string> ObjectLabels(const std::string& aListing) {
  std::vector<std::string> labels;
  const std::regex label(R"(^\s*label:\s*(?:'(.*)'|(.*?))\s*$)");
  std::istringstream in(aListing);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, label)) labels.push_back(m[1].matched ? m[1] : m[2]);
  }
  return labels;
}

}  // namespace softhsm
