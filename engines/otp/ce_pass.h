// TPassEngine: the one-time-password engine of cx_pw2x (engine type "Password").
// UIDs are "TANKEY:" followed by the user identifier; signatures carry
// the sign type "TANKEY".
#pragma once

#include "ce_otp.h"

namespace otp {

class TPassEngine : public TOTPEngine {
 public:
  int32_t SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  std::u16string MakeUID(const std::string& UserID) override;
};

}  // namespace otp
