// Reading BER from outside input: the messages a peer's software writes
// with indefinite lengths and strings in pieces (openssl's streamed CMS
// among them). Every length is checked against the bytes that hold it and
// nesting is bounded; nothing is copied unless asked for. The strict DER
// reader is framework/DerReader.h.
//
// Accepted beyond DER: the indefinite form of length on constructed
// elements (ended by the end-of-contents 00 00), definite lengths in any
// long form (leading zero bytes; read by the framework's ReadDerLength,
// under its bound on the value), tags of several bytes, and constructed
// strings, whose pieces are OCTET STRINGs, primitive or constructed again
// (X.690 8.7.3, 8.23.6). A constructed BIT STRING is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cx {

// Constructed elements inside one another beyond this depth are refused.
inline constexpr int kMaxBerNesting = 32;
// Pieces of a constructed string inside one another beyond this depth are
// refused.
inline constexpr int kMaxBerStringNesting = 8;

// The tag and length of one element. Offsets count from the start of the
// bytes read.
struct TBerHeader {
  uint8_t Tag = 0;          // the first tag byte (class, constructed bit, number or 0x1F)
  size_t At = 0;            // where the tag begins
  size_t ContentAt = 0;     // where the content begins
  size_t Length = 0;        // the content's length (definite lengths only)
  bool Constructed = false;
  bool Indefinite = false;  // the content ends with 00 00
  // Where the content ends for a definite length.
  size_t ContentEnd() const { return ContentAt + Length; }
};

// The header of the element at aAt of aData, reading no byte at or past
// aEnd; a definite length must fit before aEnd. False when the header
// breaks the rules above (the tag 00 of an end-of-contents included).
bool ReadBerHeader(const uint8_t* aData, size_t aAt, size_t aEnd, TBerHeader& aOut) noexcept;

// Whether the end-of-contents 00 00 lies at aAt, before aEnd.
inline bool BerEndOfContents(const uint8_t* aData, size_t aAt, size_t aEnd) noexcept {
  return aEnd >= aAt && aEnd - aAt >= 2 && aData[aAt] == 0 && aData[aAt + 1] == 0;
}

// Where the element at aAt ends (past the end-of-contents of an indefinite
// length), the element walked whole before aEnd; false when it is not
// well-formed.
bool SkipBerElement(const uint8_t* aData, size_t aAt, size_t aEnd, size_t& aNext) noexcept;

// An element of the input written as other bytes by AppendBerAsDer: the
// element that begins at At (and ends at End) is replaced by Bytes.
struct TBerSubstitute {
  size_t At = 0;
  size_t End = 0;
  std::vector<uint8_t> Bytes;
};

// Appends the DER form of the element at aAt (whole before aEnd) to aOut
// and sets aNext past it: definite lengths in their shortest form, each
// constructed string joined into one primitive string of its tag, the
// content of primitive elements as it was. With aSubstitute, the element
// of the input it names is written as its bytes. False when the element is
// not well-formed (aOut then holds part of the form).
bool AppendBerAsDer(const uint8_t* aData, size_t aAt, size_t aEnd, std::vector<uint8_t>& aOut, size_t& aNext,
                    const TBerSubstitute* aSubstitute = nullptr);

// The bytes of an OCTET STRING in BER (or of an implicitly tagged one) in
// their pieces: a primitive string is one piece; a constructed one gives
// the primitive pieces inside it in order. The bytes are not copied.
class TBerOctets {
 public:
  // The string whose header aString was read from aData (its content
  // before aEnd).
  TBerOctets(const uint8_t* aData, const TBerHeader& aString, size_t aEnd) noexcept;

  // The next piece; false at the end of the string or on a fault.
  bool Next(const uint8_t*& aBytes, size_t& aSize) noexcept;
  // Whether a piece did not read, or the string did not end as it must.
  bool Fault() const noexcept { return FFault; }
  // Where the reading stands: past the whole string once Next answered
  // false without a fault.
  size_t At() const noexcept { return FAt; }

 private:
  struct TLevel {
    size_t End;  // the content's end (definite), the limit of its search (indefinite)
    bool Indefinite;
  };
  const uint8_t* FData;
  size_t FAt;
  TLevel FLevels[kMaxBerStringNesting];
  int FDepth = 0;
  bool FPrimitive = false;  // a primitive string not yet given
  size_t FPrimitiveSize = 0;
  bool FFault = false;
};

}  // namespace cx
