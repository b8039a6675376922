// Engine library for the dispatcher benchmark: the export layer around the
// same engine class that serves "Emulation/2.0" inside the dispatcher, so
// that both roads do the same work.
#include "EngineExports.h"
#include "ce_emul2.h"

namespace {

TCryptoEngine* CreateEngine(const char16_t*) { return new cxhub::TEmu2CryptoEngine; }

}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kSsl2xLibrary, CreateEngine)
