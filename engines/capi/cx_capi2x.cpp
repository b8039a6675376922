// The engine library cx_capi2x: the common export layer over the CryptoAPI
// engine, "Ms Crypto API 2.0", and its CryptoPro flavour, "CryptoPro
// CSP/1.1". Any other name gives no engine.
#include <string_view>

#include "EngineExports.h"
#include "ce_cpro.h"

namespace {
TCryptoEngine* CreateEngine(const char16_t* aEngineName) {
  const std::u16string_view name = aEngineName ? aEngineName : u"";
  if (name == u"Ms Crypto API 2.0") return new capi::TCryptoAPI20Engine;
  if (name == u"CryptoPro CSP/1.1") return new capi::TCryptoPro11Engine;
  return nullptr;
}
}  // namespace

CX_DEFINE_ENGINE_EXPORTS(cx::kCapi2xLibrary, CreateEngine)
