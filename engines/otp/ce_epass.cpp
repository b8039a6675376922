#include "ce_epass.h"

#include "platform/platform.h"

namespace otp {

// The signer is always the engine's current user: the UID argument is not
// used.
int32_t TEPassEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                        const char16_t*) {
  return TOTPEngine::SignData("ETOKEN", mData, mSize, mSignData, mSignSize);
}

std::u16string TEPassEngine::MakeUID(const std::string& UserID) {
  return u"ETOKEN:" + plat::AnsiToUtf16(UserID);
}

int32_t TEPassEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  // An empty new UID makes the transfer take the value of "User ID".
  return TOTPEngine::RemoteGenerateStartEx(u"", aPublicKeyTransfer, aStep);
}

}  // namespace otp
