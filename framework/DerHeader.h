// The tag and definite length of a DER element, for code that assembles
// DER around bytes it already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cx {

// Appends aTag and the shortest definite length form of aLen.
inline void AppendDerHeader(std::vector<uint8_t>& aOut, uint8_t aTag, size_t aLen) {
  aOut.push_back(aTag);
  if (aLen < 0x80) {
    aOut.push_back(uint8_t(aLen));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = aLen; v; v >>= 8) bytes[n++] = uint8_t(v);
  aOut.push_back(uint8_t(0x80 | n));
  while (n) aOut.push_back(bytes[--n]);
}

// The number of bytes AppendDerHeader writes for aLen.
inline size_t DerHeaderSize(size_t aLen) {
  size_t n = 2;
  if (aLen >= 0x80)
    for (size_t v = aLen; v; v >>= 8) ++n;
  return n;
}

}  // namespace cx
