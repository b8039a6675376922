// The fixed-layout blocks of public-key transfers: the certificate or
// request of a key owner in a zero-filled block that the sender signs.
//
// Three layouts (32-bit little-endian integers, texts zero-terminated inside
// their fields and padded with zeros):
//   CrPro  13828 bytes: UID[256] @0, file name[256] @256, length @512
//          (0..3072), data[3072] @516, signed-request area[10240] @3588
//   MPro1   8452 bytes: UID[256] @0, length @256 (0..8192), data[8192] @260
//   Visual  8708 bytes: display head[256] @0 (the display template, then
//          zeros), an MPro1 block @256
//
// Readers take the content as it came out of the signature: a field reads
// only the bytes the content holds, missing bytes read as zero. Which block
// a content size means, and the codes, are each engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cx::transfer {

inline constexpr std::size_t kUidFieldSize = 256;
inline constexpr std::size_t kCrProBlockSize = 13828;
inline constexpr std::size_t kCrProFileNameOffset = 256;
inline constexpr std::size_t kCrProLengthOffset = 512;
inline constexpr std::size_t kCrProDataOffset = 516;
inline constexpr std::size_t kCrProDataMax = 3072;
inline constexpr std::size_t kCrProSignedRequestOffset = 3588;
inline constexpr std::size_t kCrProSignedRequestSize = 10240;
inline constexpr std::size_t kMPro1BlockSize = 8452;
inline constexpr std::size_t kMPro1LengthOffset = 256;
inline constexpr std::size_t kMPro1DataOffset = 260;
inline constexpr std::size_t kMPro1DataMax = 8192;
inline constexpr std::size_t kVisualHeadSize = 256;
inline constexpr std::size_t kVisualBlockSize = kVisualHeadSize + kMPro1BlockSize;  // 8708
inline constexpr std::size_t kDisplayTemplateSize = 89;

using Bytes = std::vector<uint8_t>;

// The 89 bytes a reader with a display shows before it signs a block.
const uint8_t* DisplayTemplate();

// Builders: a zero-filled block, or an empty vector when a field does not
// fit (UID or file name over 255 bytes, data over the layout's maximum, a
// signed request that leaves no room for its zero).
Bytes BuildCrProBlock(std::string_view aUid, std::string_view aFileName, const void* aData, std::size_t aLength,
                      std::string_view aSignedRequest = {});
Bytes BuildMPro1Block(std::string_view aUid, const void* aData, std::size_t aLength);
Bytes BuildVisualBlock(std::string_view aUid, const void* aData, std::size_t aLength);

// Field access over a content of aSize bytes.
// The text of a field up to its first zero, within the field and the content.
std::string ReadText(const void* aContent, std::size_t aSize, std::size_t aOffset, std::size_t aFieldSize);
// A 32-bit little-endian integer; bytes beyond the content read as zero.
int32_t ReadInt32(const void* aContent, std::size_t aSize, std::size_t aOffset);
// aLength bytes from aOffset; bytes beyond the content read as zero.
Bytes ReadBytes(const void* aContent, std::size_t aSize, std::size_t aOffset, std::size_t aLength);

struct TBlockFields {
  std::string Uid;
  std::string FileName;       // CrPro only
  Bytes Data;                 // exactly the declared length
  std::string SignedRequest;  // CrPro only
};
// The fields of a CrPro block at the start of the content; false when the
// declared data length is outside 0..3072.
bool ReadCrProBlock(const void* aContent, std::size_t aSize, TBlockFields& aFields);
// The fields of an MPro1 block at aOffset (0, or 256 inside a visual block);
// false when the declared data length is outside 0..8192.
bool ReadMPro1Block(const void* aContent, std::size_t aSize, std::size_t aOffset, TBlockFields& aFields);

}  // namespace cx::transfer
