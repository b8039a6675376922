#include "MIMECODE.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/platform.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding tables: one per position in a group of four characters, each
// holding the character's 6 bits already shifted into place in a 24-bit
// group. Characters outside the alphabet carry kBad, which lies above the 24
// bits, so one OR of four look-ups both assembles a group and flags it.
constexpr uint32_t kBad = 0x01000000u;

struct DecodeTables {
  std::array<uint32_t, 256> t[4];
  constexpr DecodeTables() : t{} {
    for (auto& table : t)
      for (auto& v : table) v = kBad;
    for (uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<uint8_t>(kAlphabet[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
  }
};
constexpr DecodeTables kDecode;

// Allocates the output or raises the codec's allocation error naming the
// failing routine.
uint8_t* AllocateOutput(size_t size, const char* routine) {
  void* p = size <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::malloc(size)
                                                                              : nullptr;
  if (p == nullptr) {
    std::string text = std::string("Error in ") + routine + " on GetMem EOutOfMemory:Out of memory";
    throw EMimeException(plat::Utf8ToUtf16(text));
  }
  return static_cast<uint8_t*>(p);
}

// Encoding table: the two characters of every 12-bit value, so that a group
// of three bytes takes two look-ups.
struct PairTable {
  std::array<char, 2 * 4096> c;
  constexpr PairTable() : c{} {
    for (int i = 0; i < 4096; ++i) {
      c[2 * i] = kAlphabet[i >> 6];
      c[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// Encodes len bytes into 4 * ceil(len / 3) characters at dst.
void EncodeInto(const uint8_t* src, size_t len, char* dst) {
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    std::memcpy(dst, &kPairs.c[2 * (v >> 12)], 2);
    std::memcpy(dst + 2, &kPairs.c[2 * (v & 4095)], 2);
    dst += 4;
  }
  const size_t rest = len - i;
  if (rest != 0) {
    const uint32_t v = (uint32_t(src[i]) << 16) | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0u);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

[[noreturn]] void ThrowWrongSymbol(char c, size_t position) {
  std::u16string message = u"Error mime decode. Wrong symbol \"";
  message += plat::AnsiToUtf16(std::string_view(&c, 1));
  message += u"\" at position ";
  message += plat::Utf8ToUtf16(std::to_string(position));
  message += u".";
  throw EMimeException(message);
}

// Decodes text into dst (room for 3 * ceil(len / 4) bytes) and returns the
// number of bytes written.
size_t DecodeInto(const uint8_t* src, size_t len, uint8_t* dst) {
  uint8_t* const start = dst;
  uint32_t acc = 0;  // bits of the current group, most significant first
  int count = 0;     // characters in the current group
  size_t i = 0;
  while (i < len) {
    if (count == 0) {
      // Whole groups of four alphabet characters take the table path.
      while (i + 4 <= len) {
        const uint32_t v = kDecode.t[0][src[i]] | kDecode.t[1][src[i + 1]] |
                           kDecode.t[2][src[i + 2]] | kDecode.t[3][src[i + 3]];
        if (v & kBad) break;
        dst[0] = static_cast<uint8_t>(v >> 16);
        dst[1] = static_cast<uint8_t>(v >> 8);
        dst[2] = static_cast<uint8_t>(v);
        dst += 3;
        i += 4;
      }
      if (i >= len) break;
    }
    const uint8_t c = src[i];
    const uint32_t v = kDecode.t[3][c];
    if (v != kBad) {
      acc = (acc << 6) | v;
      if (++count == 4) {
        dst[0] = static_cast<uint8_t>(acc >> 16);
        dst[1] = static_cast<uint8_t>(acc >> 8);
        dst[2] = static_cast<uint8_t>(acc);
        dst += 3;
        acc = 0;
        count = 0;
      }
    } else if (c == '=') {
      break;
    } else if (c != '\r' && c != '\n') {
      ThrowWrongSymbol(static_cast<char>(c), i + 1);
    }
    ++i;
  }
  // A partial group: 2 characters carry one byte, 3 carry two; a single
  // character carries no whole byte.
  if (count == 2) {
    *dst++ = static_cast<uint8_t>(acc >> 4);
  } else if (count == 3) {
    *dst++ = static_cast<uint8_t>(acc >> 10);
    *dst++ = static_cast<uint8_t>(acc >> 2);
  }
  return static_cast<size_t>(dst - start);
}

}  // namespace

void EncodeBuffer(const void* data, int32_t length, uint8_t*& out, int32_t& outLength) {
  out = nullptr;
  outLength = 0;
  if (data == nullptr || length <= 0) return;
  const size_t size = 4 * ((static_cast<size_t>(length) + 2) / 3);
  uint8_t* buffer = AllocateOutput(size, "EncodeBuffer");
  EncodeInto(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
             reinterpret_cast<char*>(buffer));
  out = buffer;
  outLength = static_cast<int32_t>(size);
}

void DecodeBuffer(const char* text, int32_t length, uint8_t*& out, int32_t& outLength) {
  out = nullptr;
  outLength = 0;
  if (text == nullptr || length <= 0) return;
  // Rounded up: text without padding still yields its last bytes.
  const size_t capacity = 3 * ((static_cast<size_t>(length) + 3) / 4);
  uint8_t* buffer = AllocateOutput(capacity, "DecodeBuffer");
  size_t produced = 0;
  try {
    produced = DecodeInto(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(length),
                          buffer);
  } catch (...) {
    std::free(buffer);
    throw;
  }
  if (produced == 0) {
    std::free(buffer);
    return;
  }
  if (produced < capacity) {
    if (void* shrunk = std::realloc(buffer, produced)) buffer = static_cast<uint8_t*>(shrunk);
  }
  out = buffer;
  outLength = static_cast<int32_t>(produced);
}

void TryEncodeBuffer(const void* data, int32_t length, uint8_t*& out, int32_t& outLength) noexcept {
  try {
    EncodeBuffer(data, length, out, outLength);
  } catch (...) {
    out = nullptr;
    outLength = 0;
  }
}

void TryDecodeBuffer(const char* text, int32_t length, uint8_t*& out, int32_t& outLength) noexcept {
  try {
    DecodeBuffer(text, length, out, outLength);
  } catch (...) {
    out = nullptr;
    outLength = 0;
  }
}

std::string EncodeBufferToString(const void* data, int32_t length) {
  std::string result;
  if (data == nullptr || length <= 0) return result;
  const size_t size = 4 * ((static_cast<size_t>(length) + 2) / 3);
  result.resize(size);
  EncodeInto(static_cast<const uint8_t*>(data), static_cast<size_t>(length), result.data());
  return result;
}

std::string EncodeAnsiStringToBase64(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EMimeException(u"Error in EncodeBuffer on GetMem EOutOfMemory:Out of memory");
  return EncodeBufferToString(text.data(), static_cast<int32_t>(text.size()));
}

std::string EncodeUnicodeStringToBase64(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return EncodeAnsiStringToBase64(bytes);
}

size_t DecodeBase64Into(std::string_view text, uint8_t* out) {
  return DecodeInto(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
}

std::vector<uint8_t> DecodeBase64ToBytes(std::string_view text) {
  std::vector<uint8_t> result;
  if (text.empty()) return result;
  result.resize(3 * ((text.size() + 3) / 4));
  result.resize(DecodeInto(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           result.data()));
  return result;
}

char EncodeBase64Char(uint8_t value) { return kAlphabet[value & 63]; }
