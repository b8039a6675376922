// The tag and definite length of a DER element, for code that assembles
// DER around bytes it already holds. The reader's side is DerReader.h.
//
// The output is any container of bytes with push_back and insert: a
// std::vector of bytes (with its allocator: a wiping one for secrets) or a
// std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cx {

// The number of bytes AppendDerHeader writes for aLen.
inline size_t DerHeaderSize(size_t aLen) {
  size_t n = 2;
  if (aLen >= 0x80)
    for (size_t v = aLen; v; v >>= 8) ++n;
  return n;
}

// Appends the shortest definite length form of aLen (for a tag written
// apart, one of several bytes among them).
template <class TBytes>
void AppendDerLength(TBytes& aOut, size_t aLen) {
  using TByte = typename TBytes::value_type;
  if (aLen < 0x80) {
    aOut.push_back(TByte(aLen));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = aLen; v; v >>= 8) bytes[n++] = uint8_t(v);
  aOut.push_back(TByte(0x80 | n));
  while (n) aOut.push_back(TByte(bytes[--n]));
}

// Appends aTag and the shortest definite length form of aLen.
template <class TBytes>
void AppendDerHeader(TBytes& aOut, uint8_t aTag, size_t aLen) {
  aOut.push_back(typename TBytes::value_type(aTag));
  AppendDerLength(aOut, aLen);
}

// One whole element: aTag, the length of aContent, aContent; in a container
// of the type asked for (a std::vector of bytes unless told).
template <class TBytes = std::vector<uint8_t>, class TContent>
TBytes DerTlv(uint8_t aTag, const TContent& aContent) {
  TBytes out;
  out.reserve(DerHeaderSize(aContent.size()) + aContent.size());
  AppendDerHeader(out, aTag, aContent.size());
  out.insert(out.end(), aContent.begin(), aContent.end());
  return out;
}

}  // namespace cx
