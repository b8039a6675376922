// The engine library cx_sms2x (engine type "SMS"): the common export
// layer over TSMSEngine. GetCryptObj makes a new engine whatever name it is
// given.
#include "EngineExports.h"
#include "ce_sms.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new otp::TSMSEngine; }
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kSms2xLibrary, CreateEngine)
