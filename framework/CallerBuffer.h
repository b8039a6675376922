// The one protocol by which an operation hands bytes or a text to a buffer
// the caller owns:
//   - nil buffer: the size receives the needed size, the answer is 0;
//   - a size below the needed size: the size receives the needed size, the
//     answer is the operation's short-buffer code, nothing is written;
//   - enough room: the data is copied and the size receives the size
//     written.
// Sizes count bytes or characters, and a text's terminator is left out,
// counted, or written but left out of the size after the copy, as each
// operation documents. Header-only, so that the stand-in libraries that do
// not link the framework use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace cx {

// What the sizes of a text output count.
enum class TSizeUnit {
  Bytes,  // bytes (two a UTF-16 character)
  Chars,  // characters (for 8-bit text the same as bytes)
};

// What happens with a text's terminating zero.
enum class TTerminator {
  None,             // not written, not counted
  Counted,          // written and counted in every size
  NotCountedAfter,  // written and counted in the needed size, but the size
                    // after a successful copy is the text's without it
};

// How one operation returns a text.
struct TTextRule {
  int32_t ShortCode;  // the answer for a buffer that is too small
  TSizeUnit Unit;
  TTerminator Terminator;
};

// The first two steps of the protocol for an output of aNeeded units.
// False when the caller gets no copy: aResult then holds the answer (0 for
// a nil buffer, aShortCode for a short one) and aBufferSize the needed
// size. True when the buffer has room; aBufferSize is then unchanged.
inline bool CheckCallerRoom(int32_t aShortCode, int64_t aNeeded, const void* aBuffer,
                            int32_t& aBufferSize, int32_t& aResult) noexcept {
  if (aNeeded > std::numeric_limits<int32_t>::max()) {
    // Cannot be stated in the interface's size: refused in every case.
    aBufferSize = std::numeric_limits<int32_t>::max();
    aResult = aShortCode;
    return false;
  }
  if (!aBuffer) {
    aBufferSize = int32_t(aNeeded);
    aResult = 0;
    return false;
  }
  if (aBufferSize < aNeeded) {
    aBufferSize = int32_t(aNeeded);
    aResult = aShortCode;
    return false;
  }
  return true;
}

// An output whose room the operation fixes (a documented maximum such as
// 2048 bytes or 8 characters) instead of the size of what it writes.
struct TFixedRoom {
  int32_t Room;  // in the units of the output's size
  // The answer to a nil buffer (a size query): 0 unless the operation
  // documents another.
  int32_t NilAnswer = 0;
  // When set, a buffer below the room is refused with this code before
  // anything is made, its size receiving the room; when not, the operation
  // checks the room of what it writes itself.
  std::optional<int32_t> ShortCode = std::nullopt;
};

// The first steps of the protocol for a fixed room: for a nil buffer the
// size receives the room and the answer is NilAnswer; for a buffer below the
// room, where ShortCode is set, the size receives the room and the answer is
// ShortCode. Empty when the operation goes on; the size is then unchanged.
//   if (const auto answer = cx::CheckFixedRoom({2048}, aData, aDataSize)) return *answer;
inline std::optional<int32_t> CheckFixedRoom(const TFixedRoom& aRoom, const void* aBuffer,
                                             int32_t& aBufferSize) noexcept {
  if (!aBuffer) {
    aBufferSize = aRoom.Room;
    return aRoom.NilAnswer;
  }
  if (aRoom.ShortCode && aBufferSize < aRoom.Room) {
    aBufferSize = aRoom.Room;
    return *aRoom.ShortCode;
  }
  return std::nullopt;
}

namespace detail {

inline int32_t ReturnUnits(int32_t aShortCode, const void* aData, size_t aDataBytes,
                           size_t aTermBytes, size_t aUnitBytes, bool aCountTermAfter,
                           void* aBuffer, int32_t& aBufferSize) noexcept {
  constexpr size_t kMax = size_t(std::numeric_limits<int32_t>::max());
  if (aDataBytes > kMax * 2) {
    aBufferSize = int32_t(kMax);
    return aShortCode;
  }
  const int64_t needed = int64_t((aDataBytes + aTermBytes) / aUnitBytes);
  int32_t result = 0;
  if (!CheckCallerRoom(aShortCode, needed, aBuffer, aBufferSize, result)) return result;
  auto* out = static_cast<unsigned char*>(aBuffer);
  if (aDataBytes && aData) std::memcpy(out, aData, aDataBytes);
  if (aTermBytes) std::memset(out + aDataBytes, 0, aTermBytes);
  aBufferSize = aCountTermAfter ? int32_t(needed) : int32_t(aDataBytes / aUnitBytes);
  return 0;
}

template <class Char>
int32_t ReturnTextOf(const TTextRule& aRule, std::basic_string_view<Char> aText, void* aBuffer,
                     int32_t& aBufferSize) noexcept {
  const size_t unit = aRule.Unit == TSizeUnit::Bytes ? 1 : sizeof(Char);
  const size_t term = aRule.Terminator == TTerminator::None ? 0 : sizeof(Char);
  return ReturnUnits(aRule.ShortCode, aText.data(), aText.size() * sizeof(Char), term, unit,
                     aRule.Terminator != TTerminator::NotCountedAfter, aBuffer, aBufferSize);
}

}  // namespace detail

// aSize bytes, sizes in bytes, no terminator. A nil aData with a positive
// size reports the size and copies nothing.
inline int32_t ReturnBytes(int32_t aShortCode, const void* aData, size_t aSize, void* aBuffer,
                           int32_t& aBufferSize) noexcept {
  return detail::ReturnUnits(aShortCode, aData, aSize, 0, 1, true, aBuffer, aBufferSize);
}

// A UTF-16 text.
inline int32_t ReturnText(const TTextRule& aRule, std::u16string_view aText, void* aBuffer,
                          int32_t& aBufferSize) noexcept {
  return detail::ReturnTextOf(aRule, aText, aBuffer, aBufferSize);
}

// An 8-bit text (bytes and characters are the same unit).
inline int32_t ReturnText(const TTextRule& aRule, std::string_view aText, void* aBuffer,
                          int32_t& aBufferSize) noexcept {
  return detail::ReturnTextOf(aRule, aText, aBuffer, aBufferSize);
}

}  // namespace cx
