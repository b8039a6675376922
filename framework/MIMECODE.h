// Base64 codec (standard alphabet, "=" padding, no line breaks on output).
//
// Buffers returned through the "out" arguments are allocated with std::malloc
// and belong to the caller, who frees them with std::free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CxExcept.h"

CX_DECLARE_EXCEPTION(EMimeException, Exception);

// Encodes length bytes into 4 * ceil(length / 3) characters (no terminator).
// Nothing (nullptr, 0) for a nil buffer or a length <= 0. Raises
// EMimeException when the output cannot be allocated.
void EncodeBuffer(const void* data, int32_t length, uint8_t*& out, int32_t& outLength);

// Decodes base64 text. "=" ends the decoding, CR and LF are skipped, any
// other character outside the alphabet raises EMimeException naming the
// character and its 1-based position. Trailing groups of 2 or 3 characters
// give 1 or 2 bytes, so unpadded text decodes completely. (nullptr, 0) when
// nothing was produced.
void DecodeBuffer(const char* text, int32_t length, uint8_t*& out, int32_t& outLength);

// As above with every exception swallowed: (nullptr, 0) on failure.
void TryEncodeBuffer(const void* data, int32_t length, uint8_t*& out, int32_t& outLength) noexcept;
void TryDecodeBuffer(const char* text, int32_t length, uint8_t*& out, int32_t& outLength) noexcept;

// Base64 of the bytes as one 8-bit text; empty for length <= 0.
std::string EncodeBufferToString(const void* data, int32_t length);
// Base64 of the bytes of an 8-bit text.
std::string EncodeAnsiStringToBase64(std::string_view text);
// Base64 of the UTF-16 bytes of a text (two bytes a character, low byte first).
std::string EncodeUnicodeStringToBase64(std::u16string_view text);
// Decodes base64 text into bytes; empty for an empty text. Raises as DecodeBuffer.
std::vector<uint8_t> DecodeBase64ToBytes(std::string_view text);
// Decodes base64 text as DecodeBuffer does, straight into out, which holds
// 3 * ceil(text.size() / 4) bytes (no block of the codec's own holds the
// bytes, for a caller that wipes them); answers the number of bytes
// written. Raises as DecodeBuffer, leaving what it wrote in out.
size_t DecodeBase64Into(std::string_view text, uint8_t* out);
// The alphabet character of a 6-bit value (only the low 6 bits are used).
char EncodeBase64Char(uint8_t value);
