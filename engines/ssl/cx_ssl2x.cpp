// The engine library cx_ssl2x (engine type "OpenSSL"): the common export
// layer over TOSSLEngine. GetCryptObj makes a new engine whatever name it is
// given.
//
// The units start in order when the library loads (random sources, library
// binding, context cache) and stop in reverse order when it unloads, so the
// cached contexts are freed before the binding gives its module back.
#include "EngineExports.h"
#include "OSSLRand.h"
#include "ce_ossl.h"
#include "ossl_h.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t*) { return new ossl::TOSSLEngine; }

struct TLibraryFrame {
  TLibraryFrame() {
    ossl::StartRandomUnit();
    ossl::StartBindingUnit();
    ossl::StartEngineUnit();
  }
  ~TLibraryFrame() {
    ossl::StopEngineUnit();
    ossl::StopBindingUnit();
    ossl::StopRandomUnit();
  }
};
TLibraryFrame gFrame;
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kSsl2xLibrary, CreateEngine)
