#define OPENSSL_SUPPRESS_DEPRECATED
#include "GostEngine.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/kernel32.h"

namespace cx {

namespace {

std::mutex gEngineMutex;
// Set and cleared under the mutex; read without it by the calls that find
// the key methods still where this library last saw them.
std::atomic<ENGINE*> gEngine{nullptr};
// The process's count of withdrawals of the key methods (kernel32.so) read
// before this library last found them registered: while the count stays,
// no library has taken them away since.
std::atomic<uint64_t> gRegisteredAt{0};

// libcrypto is started without its own exit handler, which would free its
// locks under an engine call still running on another thread when the host
// exits; its cleanup runs at exit from kernel32 instead, when no call is
// left (CxOpensslCleanupAtExit). Only the process's first start decides
// (any libcrypto call starts it), so it is made when the library is
// loaded, before anything else of it runs. A host that started libcrypto
// before keeps the exit handler it got then.
__attribute__((constructor)) void StartOpensslWithoutExitHandler() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1) CxOpensslCleanupAtExit(&OPENSSL_cleanup);
}

// The reference goes when the library unloads; at exit only when no engine
// call of another thread is left running.
__attribute__((destructor)) void ReleaseAtUnload() {
  if (CxSharedStateReleasable()) ReleaseGostEngine();
}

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

// The OID of the MAC attribute of envelopes whose cipher has an OMAC
// (Magma and Kuznyechik CTR-ACPKM): the engine looks it up by its text at
// every such envelope it opens or makes, and OpenSSL, which does not know
// it, makes a new object each time, which the engine never frees. Once the
// OID is registered, the lookup hands out the one registered object.
void RegisterCmsMacOid() {
  static constexpr char kCmsMacOid[] = "1.2.643.7.1.0.6.1.1";
  if (OBJ_txt2nid(kCmsMacOid) == NID_undef) OBJ_create(kCmsMacOid, nullptr, nullptr);
  ERR_clear_error();  // another library of the process registered it first
}

}  // namespace

ENGINE* GostEngine() noexcept {
  // Every call of the stand-ins asks: while no library has withdrawn the
  // key methods since this one found them registered, the answer takes no
  // lock (OpenSSL's engine lock included).
  if (ENGINE* e = gEngine.load(std::memory_order_acquire);
      e && gRegisteredAt.load(std::memory_order_acquire) == CxGostMethodsGeneration())
    return e;
  std::lock_guard<std::mutex> lock(gEngineMutex);
  // Read before the look: a withdrawal after it moves the count on, and the
  // next call looks again.
  const uint64_t generation = CxGostMethodsGeneration();
  if (ENGINE* e = gEngine.load(std::memory_order_relaxed)) {
    // Registered again when another library's unloading took them away.
    if (!Registered(e) && (!ENGINE_register_pkey_asn1_meths(e) || !ENGINE_register_pkey_meths(e)))
      return nullptr;
    gRegisteredAt.store(generation, std::memory_order_release);
    return e;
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
  RegisterCmsMacOid();
  gRegisteredAt.store(generation, std::memory_order_release);
  gEngine.store(e, std::memory_order_release);
  return e;
}

void ReleaseGostEngine(bool aOpensslEnding) noexcept {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  ENGINE* e = gEngine.load(std::memory_order_relaxed);
  if (!e) return;
  gEngine.store(nullptr, std::memory_order_release);
  if (aOpensslEnding || OPENSSL_init_crypto(0, nullptr) == 1) {
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_finish(e);
    ENGINE_free(e);
  }
  // Counted once the methods are gone, for every library of the process.
  CxGostMethodsWithdrawn();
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
