// Text and bytes helpers shared by the Crypto-COM engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ccomtest {

// Widens an ASCII text to the engine's UTF-16.
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace ccomtest
