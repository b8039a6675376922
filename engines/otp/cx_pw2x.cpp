// The engine library cx_pw2x (engine type "Password"): the common export
// layer over TPassEngine. GetCryptObj makes a new engine whatever name it is
// given.
#include "EngineExports.h"
#include "ce_pass.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new otp::TPassEngine; }
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kPw2xLibrary, CreateEngine)
