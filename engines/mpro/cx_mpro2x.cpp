// The engine library cx_mpro2x (engine type "M-Pro v2.x"): the common export
// layer over TMPro2xCryptoEngine. GetCryptObj makes a new engine whatever
// name it is given.
#include "EngineExports.h"
#include "ce_mp2x.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new mpro::TMPro2xCryptoEngine; }
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kMpro2xLibrary, CreateEngine)
