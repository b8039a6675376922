#define OPENSSL_SUPPRESS_DEPRECATED
#include "GostEngine.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <mutex>

namespace cx {

namespace {

std::mutex gEngineMutex;
ENGINE* gEngine = nullptr;

__attribute__((destructor)) void ReleaseGostEngine() {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  if (!gEngine) return;
  if (OPENSSL_init_crypto(0, nullptr) == 1) {
    ENGINE_unregister_pkey_asn1_meths(gEngine);
    ENGINE_unregister_pkey_meths(gEngine);
    ENGINE_finish(gEngine);
    ENGINE_free(gEngine);
  }
  gEngine = nullptr;
}

}  // namespace

ENGINE* GostEngine() noexcept {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  if (gEngine) return gEngine;
  if (OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr) != 1) return nullptr;
  ENGINE* e = ENGINE_by_id("gost");
  if (!e) return nullptr;
  if (!ENGINE_init(e)) {
    ENGINE_free(e);
    return nullptr;
  }
  if (!ENGINE_register_pkey_asn1_meths(e) || !ENGINE_register_pkey_meths(e)) {
    ENGINE_finish(e);
    ENGINE_free(e);
    return nullptr;
  }
  gEngine = e;
  return e;
}

}  // namespace cx
