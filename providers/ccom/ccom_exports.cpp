// The library's entry points outside the I/O group (ccom_exports_io.cpp
// holds that group). Each runs inside the guard: a failure sets the calling
// thread's code and answers 0 or nil. This unit includes no OpenSSL
// header: RAND_bytes here is the library's own.
#include "ccom_api.h"
#include "ccom_core.h"
#include "ccom_error.h"

using ccom::Guard;
using ccom::GuardVoid;

// Turns a void core call into an entry point that answers 1 when the call returns and 0 when the
// guard catches a failure; body is one expression, run inside a lambda that captures by reference.
#define CCOM_OK(function, body) \
  Guard(function, 0, [&] {      \
    body;                       \
    return 1;                   \
  })

// ---- Key containers ----

CX_EXPORT void CCOM_CALL PSE_CTX_free(PSE_CTX* ctx) {
  GuardVoid("PSE_CTX_free", [&] { ccom::PseCtxFree(ctx); });
}

// Each wrapper hands its own exported name to the guard, so a failure here later reads as
// "PSE_CTX_set_path: error <code>" from ERR_get_errors.
CX_EXPORT int CCOM_CALL PSE_CTX_set_path(PSE_CTX* ctx, const char* path, int len) {
  return CCOM_OK("PSE_CTX_set_path", ccom::PseCtxSetPath(ctx, path, len));
}

CX_EXPORT int CCOM_CALL PSE_CTX_set_rand_user_data(PSE_CTX* ctx, void* userData) {
  return CCOM_OK("PSE_CTX_set_rand_user_data", ccom::PseCtxSetRandUserData(ctx, userData));
}

CX_EXPORT int CCOM_CALL PSE_CTX_set_rand_callback(PSE_CTX* ctx, PSE_RAND_CALLBACK callback) {
  return CCOM_OK("PSE_CTX_set_rand_callback", ccom::PseCtxSetRandCallback(ctx, callback));
}

// Once this succeeds, PSE_rand_inited turns non-zero and RAND_bytes starts answering bytes.
CX_EXPORT int CCOM_CALL PSE_CTX_generate(PSE_CTX* ctx) {
  return CCOM_OK("PSE_CTX_generate", ccom::PseCtxGenerate(ctx));
}

CX_EXPORT PSE* CCOM_CALL PSE_CTX_get_pse(PSE_CTX* ctx) {
  // Pointer results use a typed nil as the fail value, so Guard deduces R as PSE* rather than
  // std::nullptr_t.
  return Guard("PSE_CTX_get_pse", static_cast<PSE*>(nullptr), [&] { return ccom::PseCtxGetPse(ctx); });
}

// No guard: RandInited is noexcept, so this never changes the thread's code.
CX_EXPORT int CCOM_CALL PSE_rand_inited(void) { return ccom::RandInited() ? 1 : 0; }

// Answers the core's count rather than 1: n on success, 0 with the thread's code on failure, for
// example code 4 before any container was generated or read.
CX_EXPORT int CCOM_CALL RAND_bytes(void* buf, int n) {
  return Guard("RAND_bytes", 0, [&] { return ccom::RandBytesExport(buf, n); });
}

// Defines a get/set export pair for one record; CCOM_RECORD_PAIR(kek, ...) defines PSE_CTX_get_kek
// and PSE_CTX_set_kek, which report under those names through the stringized #name.
#define CCOM_RECORD_PAIR(name, which)                                                     \
  CX_EXPORT int CCOM_CALL PSE_CTX_get_##name(PSE_CTX* ctx, void* buf, int* len) {         \
    return CCOM_OK("PSE_CTX_get_" #name, ccom::PseCtxGetRecord(ctx, which, buf, len));    \
  }                                                                                       \
  CX_EXPORT int CCOM_CALL PSE_CTX_set_##name(PSE_CTX* ctx, const void* buf, int len) {    \
    return CCOM_OK("PSE_CTX_set_" #name, ccom::PseCtxSetRecord(ctx, which, buf, len));    \
  }
// The in/out length rule applies: a get of masks with *len 100 fails with code 1 and leaves *len
// at 224.
CCOM_RECORD_PAIR(kek, ccom::Record::kKek)
CCOM_RECORD_PAIR(masks, ccom::Record::kMasks)
CCOM_RECORD_PAIR(rand, ccom::Record::kRand)
CCOM_RECORD_PAIR(mkey, ccom::Record::kMkey)
#undef CCOM_RECORD_PAIR

// ---- GOST R 34.10-2001 ----

CX_EXPORT int CCOM_CALL ECGOST_generate_key(PSE* pse, int alg, void* priv36, unsigned char* pub,
                                            int* len, int flags) {
  return CCOM_OK("ECGOST_generate_key", ccom::EcgostGenerateKey(pse, alg, priv36, pub, len));
}

CX_EXPORT int CCOM_CALL ECGOST_generate_public_key(PSE* pse, int alg, const void* priv36,
                                                   unsigned char* pub, int* len, int flags) {
  return CCOM_OK("ECGOST_generate_public_key",
                 ccom::EcgostGeneratePublicKey(pse, alg, priv36, pub, len));
}

// The constructors take no arguments, so their lambdas capture nothing; an exhausted heap answers
// nil with code 11.
CX_EXPORT ECGOST_SIGN* CCOM_CALL ECGOST_SIGN_new(void) {
  return Guard("ECGOST_SIGN_new", static_cast<ECGOST_SIGN*>(nullptr), [] { return ccom::EcgostSignNew(); });
}

// The free functions run without a guard because the core's free functions are noexcept.
CX_EXPORT void CCOM_CALL ECGOST_SIGN_free(ECGOST_SIGN* s) { ccom::EcgostSignFree(s); }

CX_EXPORT int CCOM_CALL ECGOST_update(ECGOST_SIGN* s, const void* data, int n) {
  return CCOM_OK("ECGOST_update", ccom::EcgostUpdate(s, data, n));
}

CX_EXPORT int CCOM_CALL ECGOST_sign_init(ECGOST_SIGN* s, PSE* pse, int alg, const void* priv36,
                                         int hash, const void* sbox, int flags) {
  return CCOM_OK("ECGOST_sign_init", ccom::EcgostSignInit(s, pse, alg, priv36, hash, sbox));
}

CX_EXPORT int CCOM_CALL ECGOST_sign_final(ECGOST_SIGN* s, unsigned char* sig, int* len) {
  return CCOM_OK("ECGOST_sign_final", ccom::EcgostSignFinal(s, sig, len));
}

CX_EXPORT int CCOM_CALL ECGOST_verify_init(ECGOST_SIGN* s, int alg, const unsigned char* pub65,
                                           int hash, const void* sbox) {
  return CCOM_OK("ECGOST_verify_init", ccom::EcgostVerifyInit(s, alg, pub65, hash, sbox));
}

CX_EXPORT int CCOM_CALL ECGOST_verify_final(ECGOST_SIGN* s, const unsigned char* sig, int len) {
  // A signature that does not hold is a Failure in the core (code 7), so this answers 0 for that
  // case and for every other error; ERR_get_last_error tells them apart.
  return CCOM_OK("ECGOST_verify_final", ccom::EcgostVerifyFinal(s, sig, len));
}

// An alg other than 11 fails with code 13 and answers nil.
CX_EXPORT ECGOST_DH* CCOM_CALL ECGOST_DH_new(int alg) {
  return Guard("ECGOST_DH_new", static_cast<ECGOST_DH*>(nullptr), [&] { return ccom::EcgostDhNew(alg); });
}

CX_EXPORT void CCOM_CALL ECGOST_DH_free(ECGOST_DH* dh) { ccom::EcgostDhFree(dh); }

CX_EXPORT int CCOM_CALL ECGOST_DH_generate_key(ECGOST_DH* dh, PSE* pse, const void* priv36,
                                               const unsigned char* pub65, unsigned char* out,
                                               int* len, int flags) {
  return CCOM_OK("ECGOST_DH_generate_key",
                 ccom::EcgostDhGenerateKey(dh, pse, priv36, pub65, out, len));
}

CX_EXPORT int CCOM_CALL ECGOST_DH_compute_key(ECGOST_DH* dh, const unsigned char* peer65,
                                              unsigned char* key, int* len) {
  return CCOM_OK("ECGOST_DH_compute_key", ccom::EcgostDhComputeKey(dh, peer65, key, len));
}

// ---- GOST R 34.11-94 ----

CX_EXPORT GOSTH_CTX* CCOM_CALL GOSTH_new(void) {
  return Guard("GOSTH_new", static_cast<GOSTH_CTX*>(nullptr), [] { return ccom::GosthNew(); });
}

CX_EXPORT void CCOM_CALL GOSTH_free(GOSTH_CTX* h) { ccom::GosthFree(h); }

CX_EXPORT int CCOM_CALL GOSTH_hash_init(GOSTH_CTX* h, const void* sbox, int id) {
  return CCOM_OK("GOSTH_hash_init", ccom::GosthHashInit(h, sbox, id));
}

// The hash and cipher updates answer the core's byte count, so a zero-length update answers 0, the
// same as a failure.
CX_EXPORT int CCOM_CALL GOSTH_update(GOSTH_CTX* h, const void* data, int n) {
  return Guard("GOSTH_update", 0, [&] { return ccom::GosthUpdate(h, data, n); });
}

// Answers 32, the digest length, on success.
CX_EXPORT int CCOM_CALL GOSTH_final(GOSTH_CTX* h, unsigned char* digest) {
  return Guard("GOSTH_final", 0, [&] { return ccom::GosthFinal(h, digest); });
}

// ---- GOST 28147-89 ----

CX_EXPORT GOSTE_CTX* CCOM_CALL GOSTE_new(void) {
  return Guard("GOSTE_new", static_cast<GOSTE_CTX*>(nullptr), [] { return ccom::GosteNew(); });
}

CX_EXPORT void CCOM_CALL GOSTE_free(GOSTE_CTX* e) { ccom::GosteFree(e); }

CX_EXPORT int CCOM_CALL GOSTE_init(GOSTE_CTX* e, int mode, int enc, const unsigned char* key32,
                                   const unsigned char* iv8, int sbox) {
  return CCOM_OK("GOSTE_init", ccom::GosteInit(e, mode, enc, key32, iv8, sbox));
}

CX_EXPORT int CCOM_CALL GOSTE_update(GOSTE_CTX* e, const void* in, void* out, int n) {
  return Guard("GOSTE_update", 0, [&] { return ccom::GosteUpdate(e, in, out, n); });
}

CX_EXPORT int CCOM_CALL GOSTE_mac_update(GOSTE_CTX* e, const void* data, int n) {
  return Guard("GOSTE_mac_update", 0, [&] { return ccom::GosteMacUpdate(e, data, n); });
}

CX_EXPORT int CCOM_CALL GOSTE_mac_final(GOSTE_CTX* e, unsigned char* mac, int size) {
  // Answers 4, the MAC length, on success.
  return Guard("GOSTE_mac_final", 0, [&] { return ccom::GosteMacFinal(e, mac, size); });
}

// ---- Start and end ----

CX_EXPORT int CCOM_CDECL CADB_init(void) {
  // Loads the GOST engine provider; a failure answers 0 and sets the thread's code.
  return CCOM_OK("CADB_init", ccom::ProviderOpen());
}

// No guard: both closers are noexcept, so this always answers 1. The token sessions and modules
// are closed first, then the provider.
CX_EXPORT int CCOM_CDECL CADB_close(void) {
  ccom::TokenCloseAll();
  ccom::ProviderClose();
  return 1;
}

// ---- Names no caller uses ----

#define CCOM_UNSUPPORTED(name)                      \
  CX_EXPORT int CCOM_CALL name(void) {              \
    ccom::SetError(#name, ccom::kNotSupported);     \
    return 0;                                       \
  }
#include "ccom_unsupported.inc"
#undef CCOM_UNSUPPORTED
