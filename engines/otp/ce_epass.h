// TEPassEngine: the one-time-password engine of cx_epw2x (engine type "eToken Pass").
// UIDs are "ETOKEN:" followed by the user identifier; signatures carry
// the sign type "ETOKEN".
#pragma once

#include "ce_otp.h"

namespace otp {

class TEPassEngine : public TOTPEngine {
 public:
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  std::u16string MakeUID(const std::string& UserID) override;
  // The transfer always names the "User ID" of the engine; the new UID
  // asked for is not used.
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer,
                                int32_t& aStep) override;
};

}  // namespace otp
