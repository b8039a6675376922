// The token record: one present token, its slot and the two information
// records read from the token library, and the list the token context owns.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

namespace token {

class TToken {
 public:
  TToken(CK_SLOT_ID aSlotID, const CK_SLOT_INFO& aSlotInfo, const CK_TOKEN_INFO& aTokenInfo)
      : FSlotID(aSlotID), FSlotInfo(aSlotInfo), FTokenInfo(aTokenInfo) {}

  // The trimmed slot description: the smart-card reader's name.
  std::string DisplayName() const;
  std::string SerialNo() const;
  // The trimmed slot description, upper-cased, begins with aReaderName
  // upper-cased.
  bool ReaderMatch(const std::string& aReaderName) const;

  CK_SLOT_ID FSlotID;
  CK_SLOT_INFO FSlotInfo;
  CK_TOKEN_INFO FTokenInfo;
};

using TTokenList = std::vector<std::unique_ptr<TToken>>;

}  // namespace token
