// The engine library cx_ccom2x (engine type "CryptoCom 32x"): the common
// export layer over TCryptoCom3xEngine. GetCryptObj makes a new engine
// whatever name it is given.
#include "EngineExports.h"
#include "ce_ccm3x.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new ccom::TCryptoCom3xEngine; }
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kCcom2xLibrary, CreateEngine)
