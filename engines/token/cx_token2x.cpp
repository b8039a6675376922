// The engine library cx_token2x (engine type "ZAZ Token GOST"): the common
// export layer over TARDTokenEngine. GetCryptObj makes a new engine
// whatever name it is given.
//
// Load and unload order: when the library loads, the process-wide PIN
// callbacks are cleared and the library cache and the engine cache exist
// (static objects). When it unloads, every cached token context is freed
// first (each logs out), then every library object (each finalised when
// this process initialised it, then unloaded).
#include "EngineExports.h"
#include "ce_altok.h"

namespace {

TCryptoEngine* CreateEngine(const char16_t*) { return new token::TARDTokenEngine; }

struct TLibraryLife {
  TLibraryLife() { token::ResetProcessPinCallbacks(); }
  ~TLibraryLife() { token::FreeContextCache(); }
};
TLibraryLife gLife;

}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kToken2xLibrary, CreateEngine)
