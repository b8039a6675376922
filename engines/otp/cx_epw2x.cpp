// The engine library cx_epw2x (engine type "eToken Pass"): the common export
// layer over TEPassEngine. GetCryptObj makes a new engine whatever name it is
// given.
#include "EngineExports.h"
#include "ce_epass.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new otp::TEPassEngine; }
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kEpw2xLibrary, CreateEngine)
