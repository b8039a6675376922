// The files of one slot of the GOST PKCS#11 module as one fuzz input: the
// slot's slot.conf, its token.dat and its object files obj000001.p11,
// obj000002.p11 ..., in that order, joined by kGostp11Separator (the
// targets and fuzz_make_inputs share the layout).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::string_view kGostp11Separator = "\n%%gostp11%%\n";
inline constexpr size_t kGostp11MaxObjects = 8;

inline std::vector<std::string_view> SplitSlotFiles(std::string_view aInput) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = aInput.find(kGostp11Separator);
    parts.push_back(aInput.substr(0, at));
    if (at == std::string_view::npos || parts.size() == 2 + kGostp11MaxObjects) break;
    aInput.remove_prefix(at + kGostp11Separator.size());
  }
  return parts;
}

inline std::string ObjectFileName(size_t aNumber) {
  char name[32];
  std::snprintf(name, sizeof name, "obj%06zu.p11", aNumber);
  return name;
}

// The files of a slot folder joined as one input.
inline std::string JoinSlotFiles(const std::string& aSlotDir, std::string (*aRead)(const std::string&)) {
  std::string joined = aRead(aSlotDir + "/slot.conf");
  joined += kGostp11Separator;
  if (std::filesystem::exists(aSlotDir + "/token.dat")) joined += aRead(aSlotDir + "/token.dat");
  for (size_t n = 1; n <= kGostp11MaxObjects && std::filesystem::exists(aSlotDir + "/" + ObjectFileName(n)); ++n) {
    joined += kGostp11Separator;
    joined += aRead(aSlotDir + "/" + ObjectFileName(n));
  }
  return joined;
}

}  // namespace fuzz
