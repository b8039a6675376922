#define OPENSSL_SUPPRESS_DEPRECATED
#include "GostEngine.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include <mutex>

namespace cx {

namespace {

std::mutex gEngineMutex;
ENGINE* gEngine = nullptr;

// The reference goes when the library unloads.
__attribute__((destructor)) void ReleaseAtUnload() { ReleaseGostEngine(); }

// Whether OpenSSL finds the engine's key methods. Libraries loaded from
// different files each link this unit, but they share the one "gost"
// ENGINE, and the one that unloads first unregisters its methods for all.
bool Registered(ENGINE* e) {
  ENGINE* meth = ENGINE_get_pkey_meth_engine(NID_id_GostR3410_2012_256);
  if (meth) ENGINE_finish(meth);
  ENGINE* asn1 = ENGINE_get_pkey_asn1_meth_engine(NID_id_GostR3410_2012_256);
  if (asn1) ENGINE_finish(asn1);
  return meth == e && asn1 == e;
}

}  // namespace

ENGINE* GostEngine() noexcept {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  if (gEngine) {
    // Registered again when another library's unloading took them away.
    if (!Registered(gEngine) &&
        (!ENGINE_register_pkey_asn1_meths(gEngine) || !ENGINE_register_pkey_meths(gEngine)))
      return nullptr;
    return gEngine;
  }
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

void ReleaseGostEngine(bool aOpensslEnding) noexcept {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  if (!gEngine) return;
  if (aOpensslEnding || OPENSSL_init_crypto(0, nullptr) == 1) {
    ENGINE_unregister_pkey_asn1_meths(gEngine);
    ENGINE_unregister_pkey_meths(gEngine);
    ENGINE_finish(gEngine);
    ENGINE_free(gEngine);
  }
  gEngine = nullptr;
}

TBioChain DetachedContentBio(const void* aData, std::size_t aSize) noexcept {
  if (aSize > std::size_t(INT_MAX)) return nullptr;
  BIO* memory = BIO_new_mem_buf(aSize ? aData : "", int(aSize));
  if (!memory) return nullptr;
  TBioChain chain(BIO_new(BIO_f_buffer()));
  if (!chain) {
    BIO_free(memory);
    return nullptr;
  }
  BIO_push(chain.get(), memory);
  return chain;
}

}  // namespace cx
