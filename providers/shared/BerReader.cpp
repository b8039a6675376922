#include "BerReader.h"

#include <cstring>
#include <string>

#include "DerHeader.h"
#include "DerReader.h"

namespace cx {

namespace {

constexpr size_t kMaxTagBytes = 5;  // the first byte and four of a tag number
// Room kept for a length written once the content is known: the long form
// of any size_t.
constexpr size_t kLengthRoom = 1 + sizeof(size_t);

// Universal types whose constructed form is a string in pieces, joined
// into one primitive string: OCTET STRING and the types encoded as one
// (ObjectDescriptor, the character strings, the times).
bool JoinedWhenConstructed(unsigned aNumber) {
  switch (aNumber) {
    case 4: case 7: case 12: case 14: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25:
    case 26: case 27: case 28: case 30:
      return true;
    default: return false;
  }
}

// Universal types that are never constructed (BOOLEAN, INTEGER, NULL, the
// identifiers, REAL, ENUMERATED, the reserved 15) or whose pieces this
// reader does not join (BIT STRING).
bool RefusedWhenConstructed(unsigned aNumber) {
  switch (aNumber) {
    case 1: case 2: case 3: case 5: case 6: case 9: case 10: case 13: case 15: return true;
    default: return false;
  }
}

bool Skip(const uint8_t* aData, size_t aAt, size_t aEnd, int aDepth, size_t& aNext) {
  TBerHeader h;
  if (!ReadBerHeader(aData, aAt, aEnd, h)) return false;
  if (!h.Indefinite) {
    aNext = h.ContentEnd();
    return true;
  }
  if (aDepth == 0) return false;
  size_t at = h.ContentAt;
  while (!BerEndOfContents(aData, at, aEnd))
    if (!Skip(aData, at, aEnd, aDepth - 1, at)) return false;
  aNext = at + 2;
  return true;
}

// The content of aOut from aContentAt on gets its length, written in the
// kLengthRoom bytes kept before it, the content moved up to the length.
void PutLength(std::vector<uint8_t>& aOut, size_t aContentAt) {
  const size_t length = aOut.size() - aContentAt;
  std::string bytes;  // at most kLengthRoom bytes
  AppendDerLength(bytes, length);
  const size_t n = bytes.size();
  const size_t lengthAt = aContentAt - kLengthRoom;
  std::memcpy(aOut.data() + lengthAt, bytes.data(), n);
  if (n < kLengthRoom) {
    std::memmove(aOut.data() + lengthAt + n, aOut.data() + aContentAt, length);
    aOut.resize(lengthAt + n + length);
  }
}

struct TDerWriter {
  const uint8_t* Data;
  std::vector<uint8_t>& Out;
  const TBerSubstitute* Substitute;

  bool Element(size_t aAt, size_t aEnd, int aDepth, size_t& aNext) {
    if (Substitute && aAt == Substitute->At) {
      if (Substitute->End > aEnd || Substitute->End <= aAt) return false;
      Out.insert(Out.end(), Substitute->Bytes.begin(), Substitute->Bytes.end());
      aNext = Substitute->End;
      return true;
    }
    TBerHeader h;
    if (!ReadBerHeader(Data, aAt, aEnd, h)) return false;
    const uint8_t* const tag = Data + aAt;
    size_t tagSize = 1;
    if ((h.Tag & 0x1F) == 0x1F)
      while (tag[tagSize++] & 0x80) {
      }
    const bool universal = (h.Tag & 0xC0) == 0;
    const unsigned number = h.Tag & 0x1F;
    if (!h.Constructed) {
      Out.insert(Out.end(), tag, tag + tagSize);
      AppendDerLength(Out, h.Length);
      Out.insert(Out.end(), Data + h.ContentAt, Data + h.ContentEnd());
      aNext = h.ContentEnd();
      return true;
    }
    if (aDepth == 0 || (universal && RefusedWhenConstructed(number))) return false;
    const bool joined = universal && JoinedWhenConstructed(number);
    if (joined)
      Out.push_back(uint8_t(h.Tag & ~0x20));
    else
      Out.insert(Out.end(), tag, tag + tagSize);
    Out.resize(Out.size() + kLengthRoom);
    const size_t contentAt = Out.size();
    size_t at = h.ContentAt;
    if (joined) {
      TBerOctets pieces(Data, h, aEnd);
      const uint8_t* bytes = nullptr;
      size_t size = 0;
      while (pieces.Next(bytes, size)) Out.insert(Out.end(), bytes, bytes + size);
      if (pieces.Fault()) return false;
      at = pieces.At();
    } else {
      const size_t limit = h.Indefinite ? aEnd : h.ContentEnd();
      for (;;) {
        if (h.Indefinite ? BerEndOfContents(Data, at, limit) : at == limit) break;
        if (!Element(at, limit, aDepth - 1, at)) return false;
      }
      if (h.Indefinite) at += 2;
    }
    PutLength(Out, contentAt);
    aNext = at;
    return true;
  }
};

}  // namespace

bool ReadBerHeader(const uint8_t* aData, size_t aAt, size_t aEnd, TBerHeader& aOut) noexcept {
  if (!aData || aAt >= aEnd) return false;
  size_t at = aAt;
  const uint8_t tag = aData[at++];
  if (tag == 0) return false;
  if ((tag & 0x1F) == 0x1F) {
    // The tag number in base 128 in the bytes that follow, no leading
    // zero digit.
    for (size_t i = 1;; ++i) {
      if (at >= aEnd || i == kMaxTagBytes) return false;
      const uint8_t digit = aData[at++];
      if (i == 1 && digit == 0x80) return false;
      if (!(digit & 0x80)) break;
    }
  }
  if (at >= aEnd) return false;
  const bool constructed = (tag & 0x20) != 0;
  size_t length = 0;
  bool indefinite = false;
  if (aData[at] == 0x80) {
    if (!constructed) return false;
    indefinite = true;
    ++at;
  } else {
    size_t size = 0;
    if (!ReadDerLength(aData, at, aEnd, length, size, TDerLengths::Padded)) return false;
    at += size;
  }
  if (!indefinite && length > aEnd - at) return false;
  aOut = TBerHeader{tag, aAt, at, length, constructed, indefinite};
  return true;
}

bool SkipBerElement(const uint8_t* aData, size_t aAt, size_t aEnd, size_t& aNext) noexcept {
  return Skip(aData, aAt, aEnd, kMaxBerNesting, aNext);
}

bool AppendBerAsDer(const uint8_t* aData, size_t aAt, size_t aEnd, std::vector<uint8_t>& aOut, size_t& aNext,
                    const TBerSubstitute* aSubstitute) {
  TDerWriter writer{aData, aOut, aSubstitute};
  return aData && writer.Element(aAt, aEnd, kMaxBerNesting, aNext);
}

TBerOctets::TBerOctets(const uint8_t* aData, const TBerHeader& aString, size_t aEnd) noexcept
    : FData(aData), FAt(aString.ContentAt) {
  if (!aString.Constructed) {
    FPrimitive = true;
    FPrimitiveSize = aString.Length;
    return;
  }
  FLevels[0] = TLevel{aString.Indefinite ? aEnd : aString.ContentEnd(), aString.Indefinite};
  FDepth = 1;
}

bool TBerOctets::Next(const uint8_t*& aBytes, size_t& aSize) noexcept {
  if (FFault) return false;
  if (FPrimitive) {
    FPrimitive = false;
    aBytes = FData + FAt;
    aSize = FPrimitiveSize;
    FAt += FPrimitiveSize;
    return true;
  }
  while (FDepth > 0) {
    const TLevel& level = FLevels[FDepth - 1];
    if (level.Indefinite ? BerEndOfContents(FData, FAt, level.End) : FAt == level.End) {
      if (level.Indefinite) FAt += 2;
      --FDepth;
      continue;
    }
    TBerHeader piece;
    if (!ReadBerHeader(FData, FAt, level.End, piece) || (piece.Tag != 0x04 && piece.Tag != 0x24)) {
      FFault = true;
      return false;
    }
    if (!piece.Constructed) {
      aBytes = FData + piece.ContentAt;
      aSize = piece.Length;
      FAt = piece.ContentEnd();
      return true;
    }
    if (FDepth == kMaxBerStringNesting) {
      FFault = true;
      return false;
    }
    FLevels[FDepth] = TLevel{piece.Indefinite ? level.End : piece.ContentEnd(), piece.Indefinite};
    ++FDepth;
    FAt = piece.ContentAt;
  }
  return false;
}

}  // namespace cx
