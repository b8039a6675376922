// Reading DER (and BER's definite lengths) from outside input: one element
// at a time, every length checked against the bytes that hold it. The
// writer's side is DerHeader.h.
//
// An element here has a tag of one byte (the high-tag-number form is
// refused) and a definite length of at most kMaxDerLengthBytes length
// bytes: no input of this system comes near 4 GiB, so a longer form is
// either padded with zero bytes or past the input. The indefinite form
// (0x80) and the reserved 0xFF are refused. The BER reader of the
// stand-ins (providers/shared/BerReader.h) reads its definite lengths with
// ReadDerLength too, under the same bound on their value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cx {

inline constexpr size_t kMaxDerLengthBytes = 4;

// How the length of an element may be written.
enum class TDerLengths {
  Shortest,  // DER: the short form below 128, else the long form with no
             // leading zero byte
  Definite,  // any definite form BER allows (a long form for a short
             // length, leading zero bytes) in at most kMaxDerLengthBytes
             // length bytes
  Padded     // the same with any number of leading zero bytes, as a
             // streaming peer may write them; the value still fits
             // kMaxDerLengthBytes bytes
};

// One element: where its tag is, how long its header (tag and length bytes)
// and its content are. Offsets count from the start of the bytes read.
struct TDerElement {
  uint8_t Tag = 0;
  size_t At = 0;
  size_t Head = 0;
  size_t Length = 0;
  size_t ContentAt() const { return At + Head; }
  size_t End() const { return At + Head + Length; }
};

// The header of the element at aAt of aData, reading no byte at or past
// aEnd; the content is not required to fit before aEnd (a caller that
// knows no end of its input reads only the header this way). False when
// the header does not fit or breaks the rules above.
// The definite length whose first byte is at aAt of aData, reading no byte
// at or past aEnd: its value in aLength, the bytes it takes in aSize. False
// for the indefinite form (0x80, which a BER reader handles before), the
// reserved 0xFF, length bytes past aEnd and a form the rule refuses.
inline bool ReadDerLength(const uint8_t* aData, size_t aAt, size_t aEnd, size_t& aLength, size_t& aSize,
                          TDerLengths aLengths = TDerLengths::Shortest) noexcept {
  if (!aData || aAt >= aEnd) return false;
  const uint8_t first = aData[aAt];
  if (!(first & 0x80)) {
    aLength = first;
    aSize = 1;
    return true;
  }
  size_t bytes = first & 0x7F;
  if (bytes == 0 || first == 0xFF || aEnd - aAt - 1 < bytes) return false;
  if (aLengths != TDerLengths::Padded && bytes > kMaxDerLengthBytes) return false;
  size_t at = aAt + 1;
  if (aLengths == TDerLengths::Shortest && aData[at] == 0) return false;
  const size_t end = at + bytes;
  while (at < end && aData[at] == 0) ++at;
  if (end - at > kMaxDerLengthBytes) return false;
  size_t length = 0;
  for (; at < end; ++at) length = (length << 8) | aData[at];
  if (aLengths == TDerLengths::Shortest && length < 0x80) return false;
  aLength = length;
  aSize = 1 + bytes;
  return true;
}

inline bool ReadDerHeader(const uint8_t* aData, size_t aAt, size_t aEnd, TDerElement& aOut,
                          TDerLengths aLengths = TDerLengths::Shortest) noexcept {
  if (!aData || aAt >= aEnd || aEnd - aAt < 2) return false;
  const uint8_t tag = aData[aAt];
  if ((tag & 0x1F) == 0x1F) return false;
  size_t length = 0, size = 0;
  if (!ReadDerLength(aData, aAt + 1, aEnd, length, size, aLengths)) return false;
  aOut = TDerElement{tag, aAt, 1 + size, length};
  return true;
}

// The element at aAt of aData, header and content before aEnd.
inline bool ReadDerElement(const uint8_t* aData, size_t aAt, size_t aEnd, TDerElement& aOut,
                           TDerLengths aLengths = TDerLengths::Shortest) noexcept {
  TDerElement e;
  if (!ReadDerHeader(aData, aAt, aEnd, e, aLengths) || e.Length > aEnd - aAt - e.Head) return false;
  aOut = e;
  return true;
}

// The elements of a byte range one after another, each taken only when it
// has the tag asked for: a strict walk through a structure of known form.
class TDerCursor {
 public:
  TDerCursor() = default;
  TDerCursor(const uint8_t* aData, size_t aSize, TDerLengths aLengths = TDerLengths::Shortest)
      : FData(aData), FSize(aData ? aSize : 0), FLengths(aLengths) {}

  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  // Whether an element follows and its tag is aTag.
  bool Next(uint8_t aTag) const { return FSize > 0 && FData[0] == aTag; }

  // Takes the next element when it is whole and its tag is aTag: its
  // content in aContent, its whole encoding in aWhole (when given).
  bool Take(uint8_t aTag, TDerCursor& aContent, TDerCursor* aWhole = nullptr) {
    TDerElement e;
    if (!Next(aTag) || !ReadDerElement(FData, 0, FSize, e, FLengths)) return false;
    if (aWhole) *aWhole = TDerCursor(FData, e.End(), FLengths);
    aContent = TDerCursor(FData + e.ContentAt(), e.Length, FLengths);
    FData += e.End();
    FSize -= e.End();
    return true;
  }
  // Takes the next element whatever its tag.
  bool TakeAny(TDerCursor& aContent, TDerCursor* aWhole = nullptr) { return FSize > 0 && Take(FData[0], aContent, aWhole); }
  // Takes an OCTET STRING of exactly aSize bytes.
  bool TakeOctets(size_t aSize) {
    TDerCursor octets;
    return Take(0x04, octets) && octets.Size() == aSize;
  }

 private:
  const uint8_t* FData = nullptr;
  size_t FSize = 0;
  TDerLengths FLengths = TDerLengths::Shortest;
};

}  // namespace cx
