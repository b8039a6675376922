/*
 * Gives a token its reader name and serial number, trimmed from its slot and token records, and
 * matches reader names by prefix regardless of letter case.
 */
#include "U_Tokens.h"

#include "U_PKCS11_Helpers.h"

namespace token {

namespace {
// Upper case of 8-bit (Windows-1251) text: Latin and Cyrillic letters.
std::string Upper(std::string s) {
  for (char& ch : s) {
    // Unsigned, so bytes from 0x80 up compare as high values instead of negative ones.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || c >= 0xE0)
      ch = char(c - 0x20);
    else if (c == 0xB8)
      ch = char(0xA8);
  }
  return s;
}
}  // namespace

std::string TToken::DisplayName() const {
  return TrimField(FSlotInfo.slotDescription, sizeof FSlotInfo.slotDescription);
}

std::string TToken::SerialNo() const {
  return TrimField(FTokenInfo.serialNumber, sizeof FTokenInfo.serialNumber);
}

bool TToken::ReaderMatch(const std::string& aReaderName) const {
  // rfind from position 0 tests only the start: "SafeTech SafeTouch 1" matches "SAFETECH
  // SAFETOUCH", and an empty name matches any reader.
  return Upper(DisplayName()).rfind(Upper(aReaderName), 0) == 0;
}

}  // namespace token
