#include "ce_pass.h"

#include "platform/platform.h"

namespace otp {

// The signer is always the engine's current user: the UID argument is not
// used.
int32_t TPassEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                        const char16_t*) {
  return TOTPEngine::SignData("TANKEY", mData, mSize, mSignData, mSignSize);
}

std::u16string TPassEngine::MakeUID(const std::string& UserID) {
  return u"TANKEY:" + plat::AnsiToUtf16(UserID);
}

}  // namespace otp
