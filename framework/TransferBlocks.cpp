/*
 * Writes and reads the three fixed-layout transfer blocks. Builders first check every field
 * against its room, then fill a zero-initialised vector with PutBytes and PutInt32, so unused
 * bytes and the terminator of each text stay zero. A visual block is the display template followed
 * by an MPro1 block at offset 256, both written by the same helpers. Readers go through ReadInt32,
 * ReadText and ReadBytes, which clip every access to the content's size and return zeros for the
 * bytes it lacks, so a short content yields shortened fields rather than a read past its end.
 */
#include "TransferBlocks.h"

#include <algorithm>
#include <cstring>

namespace cx::transfer {

namespace {

// Tag, 2-byte big-endian length, value (texts in code page 1251), then the
// closing bytes.
const uint8_t kDisplayTemplate[kDisplayTemplateSize] = {
    0x01, 0x00, 0x02, '5',  '5',                                                  // format
    0x02, 0x00, 0x01, 0xFF,                                                       //
    0xF1, 0x00, 0x11, 0xC7, 0xE0, 0xEF, 0xF0, 0xEE, 0xF1, 0x20, 0xED, 0xE0, 0x20,  // "Запрос на подпись"
    0xEF, 0xEE, 0xE4, 0xEF, 0xE8, 0xF1, 0xFC,                                     //
    0xF2, 0x00, 0x0F, 0xEE, 0xF2, 0xEA, 0xF0, 0xFB, 0xF2, 0xEE, 0xE3, 0xEE, 0x20,  // "открытого ключа"
    0xEA, 0xEB, 0xFE, 0xF7, 0xE0,                                                 //
    0xF3, 0x00, 0x13, 0xE4, 0xEB, 0xFF, 0x20, 0xEE, 0xF2, 0xEF, 0xF0, 0xE0, 0xE2,  // "для отправки в банк"
    0xEA, 0xE8, 0x20, 0xE2, 0x20, 0xE1, 0xE0, 0xED, 0xEA,                         //
    0xF4, 0x00, 0x01, 0x20,                                                       // " "
    0xF5, 0x00, 0x0A, 0xCF, 0xEE, 0xE4, 0xEF, 0xE8, 0xF1, 0xE0, 0xF2, 0xFC, 0x3F,  // "Подписать?"
    0xFF, 0x21, 0xAB,
};

// Least significant byte first: 3072 (0x0C00) is written as 00 0C 00 00.
void PutInt32(Bytes& aBlock, std::size_t aOffset, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aBlock[aOffset + std::size_t(i)] = uint8_t(aValue >> (8 * i));
}

void PutBytes(Bytes& aBlock, std::size_t aOffset, const void* aData, std::size_t aLength) {
  // The zero-length skip lets callers pass a null pointer with length 0.
  if (aLength) std::memcpy(aBlock.data() + aOffset, aData, aLength);
}

// An MPro1 block written at aOffset of aBlock.
bool PutMPro1(Bytes& aBlock, std::size_t aOffset, std::string_view aUid, const void* aData, std::size_t aLength) {
  // A UID of 256 bytes or more is refused so that at least one zero byte ends it in its field.
  if (aUid.size() >= kUidFieldSize || aLength > kMPro1DataMax || (aLength && !aData)) return false;
  PutBytes(aBlock, aOffset, aUid.data(), aUid.size());
  PutInt32(aBlock, aOffset + kMPro1LengthOffset, uint32_t(aLength));
  PutBytes(aBlock, aOffset + kMPro1DataOffset, aData, aLength);
  return true;
}

}  // namespace

const uint8_t* DisplayTemplate() { return kDisplayTemplate; }

Bytes BuildCrProBlock(std::string_view aUid, std::string_view aFileName, const void* aData, std::size_t aLength,
                      std::string_view aSignedRequest) {
  // The same rule as PutMPro1, plus a signed request under 10240 bytes, checked before any
  // allocation.
  if (aUid.size() >= kUidFieldSize || aFileName.size() >= kUidFieldSize || aLength > kCrProDataMax ||
      aSignedRequest.size() >= kCrProSignedRequestSize || (aLength && !aData))
    return {};
  Bytes block(kCrProBlockSize, 0);
  PutBytes(block, 0, aUid.data(), aUid.size());
  PutBytes(block, kCrProFileNameOffset, aFileName.data(), aFileName.size());
  PutInt32(block, kCrProLengthOffset, uint32_t(aLength));
  PutBytes(block, kCrProDataOffset, aData, aLength);
  PutBytes(block, kCrProSignedRequestOffset, aSignedRequest.data(), aSignedRequest.size());
  return block;
}

Bytes BuildMPro1Block(std::string_view aUid, const void* aData, std::size_t aLength) {
  Bytes block(kMPro1BlockSize, 0);
  // On failure the zeroed block is dropped and an empty vector signals the error.
  if (!PutMPro1(block, 0, aUid, aData, aLength)) return {};
  return block;
}

Bytes BuildVisualBlock(std::string_view aUid, const void* aData, std::size_t aLength) {
  Bytes block(kVisualBlockSize, 0);
  PutBytes(block, 0, kDisplayTemplate, kDisplayTemplateSize);
  // The MPro1 part starts at 256, so its length lands at 512 and its data at 516 of the visual
  // block.
  if (!PutMPro1(block, kVisualHeadSize, aUid, aData, aLength)) return {};
  return block;
}

Bytes ReadBytes(const void* aContent, std::size_t aSize, std::size_t aOffset, std::size_t aLength) {
  // The result always has aLength bytes; whatever the content cannot supply stays zero.
  Bytes out(aLength, 0);
  // An empty field copies nothing (its vector has no storage to copy to).
  if (aContent && aOffset < aSize && aLength > 0) {
    // Example: content of 600 bytes, offset 516, length 200 gives n = 84, so the last 116 bytes
    // stay zero.
    const std::size_t n = std::min(aLength, aSize - aOffset);
    std::memcpy(out.data(), static_cast<const uint8_t*>(aContent) + aOffset, n);
  }
  return out;
}

std::string ReadText(const void* aContent, std::size_t aSize, std::size_t aOffset, std::size_t aFieldSize) {
  if (!aContent || aOffset >= aSize) return {};
  const char* p = static_cast<const char*>(aContent) + aOffset;
  // The text ends at the first zero, at the field's end or at the content's end, whichever comes
  // first.
  const std::size_t room = std::min(aFieldSize, aSize - aOffset);
  const void* zero = std::memchr(p, 0, room);
  return std::string(p, zero ? static_cast<const char*>(zero) - p : room);
}

int32_t ReadInt32(const void* aContent, std::size_t aSize, std::size_t aOffset) {
  const Bytes b = ReadBytes(aContent, aSize, aOffset, 4);
  // ReadBytes always returns four bytes, so b[0..3] exist even for a content shorter than the
  // offset.
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

bool ReadCrProBlock(const void* aContent, std::size_t aSize, TBlockFields& aFields) {
  const int32_t length = ReadInt32(aContent, aSize, kCrProLengthOffset);
  // The length is checked before any field is written, so on false aFields keeps its previous
  // values; a stored 0xFFFFFFFF reads as -1 and is refused.
  if (length < 0 || std::size_t(length) > kCrProDataMax) return false;
  aFields.Uid = ReadText(aContent, aSize, 0, kUidFieldSize);
  aFields.FileName = ReadText(aContent, aSize, kCrProFileNameOffset, kUidFieldSize);
  // Data holds exactly the declared length even when the content ends earlier; the missing tail is
  // zeros.
  aFields.Data = ReadBytes(aContent, aSize, kCrProDataOffset, std::size_t(length));
  aFields.SignedRequest = ReadText(aContent, aSize, kCrProSignedRequestOffset, kCrProSignedRequestSize);
  return true;
}

bool ReadMPro1Block(const void* aContent, std::size_t aSize, std::size_t aOffset, TBlockFields& aFields) {
  const int32_t length = ReadInt32(aContent, aSize, aOffset + kMPro1LengthOffset);
  if (length < 0 || std::size_t(length) > kMPro1DataMax) return false;
  aFields.Uid = ReadText(aContent, aSize, aOffset, kUidFieldSize);
  // The CrPro-only fields are cleared so that a reused TBlockFields carries no values from an
  // earlier CrPro read.
  aFields.FileName.clear();
  aFields.Data = ReadBytes(aContent, aSize, aOffset + kMPro1DataOffset, std::size_t(length));
  aFields.SignedRequest.clear();
  return true;
}

}  // namespace cx::transfer
