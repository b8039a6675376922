// Inner working of the Crypto-COM library, called by the exporting units.
// Every function throws Failure (ccom_error.h) with the library's code;
// the exporting units run them inside the guard. No OpenSSL type appears
// here, so that the exporting units include no OpenSSL header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ccom_api.h"

namespace ccom {

// ---- Provider: OpenSSL's GOST engine, loaded once per process. ----
void ProviderOpen();
void ProviderClose() noexcept;

// ---- Secrets and files (one place each, see ccom_files.cpp). ----
void WipeSecret(void* p, std::size_t size) noexcept;
// A path of the library's callers (8-bit Windows-1251, "\" or "/") in the
// form the file system takes.
std::string NativePath(const std::string& ansiPath);
// "ETOKEN...:" or "RUTOKEN...:" (any case): a token object name.
bool IsTokenPath(const std::string& ansiPath);
// Writes the whole buffer by temporary file and rename (the framework's
// safe write); secret files are owner-only. Throws kFileWrite.
void WriteFileAtomic(const std::string& nativePath, const void* data, std::size_t size,
                     bool secret);
// Creates the folder and missing parents with mode 0700; an existing folder
// keeps its mode. Throws kFileWrite.
void MakeFolder(const std::string& nativePath);

// ---- Random numbers. ----
void RandomBytes(void* p, std::size_t size);  // OpenSSL's private DRBG
void MixIntoRandom(const void* p, std::size_t size) noexcept;
bool RandInited() noexcept;
void SetRandInited() noexcept;

// ---- GOST R 34.10-2001 over a 32-byte secret scalar (big-endian). ----
struct Scalar {
  unsigned char d[32];
  Scalar() : d{} {}
  ~Scalar() { WipeSecret(d, sizeof d); }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
};
void NewScalar(Scalar& s);
void PublicOfScalar(const Scalar& s, unsigned char pub65[65]);

// ---- GOST 28147-89 pieces used by the key container. ----
void MacGost89(const unsigned char key[32], const void* data, std::size_t size,
               unsigned char mac[4]);
void CfbGost89(bool encrypt, const unsigned char key[32], const unsigned char iv[8],
               const void* in, void* out, std::size_t size);
void Sha256(const void* data, std::size_t size, unsigned char out[32]);

// ---- Key containers (ccom_pse.cpp). ----
PSE_CTX* PseCtxNew();
void PseCtxFree(PSE_CTX* ctx) noexcept;
void PseCtxSetPath(PSE_CTX* ctx, const char* path, int len);
void PseCtxSetRandUserData(PSE_CTX* ctx, void* userData);
void PseCtxSetRandCallback(PSE_CTX* ctx, PSE_RAND_CALLBACK callback);
void PseCtxGenerate(PSE_CTX* ctx);
void PseCtxWrite(PSE_CTX* ctx);
void PseCtxRead(PSE_CTX* ctx);
PSE* PseCtxGetPse(PSE_CTX* ctx);
enum class Record { kKek, kMasks, kRand, kMkey };
void PseCtxGetRecord(PSE_CTX* ctx, Record which, void* buf, int* len);
void PseCtxSetRecord(PSE_CTX* ctx, Record which, const void* buf, int len);
// Opaque private keys of a container's store.
void PseWrapKey(PSE* pse, const Scalar& s, opaque_priv_key_t& out);
void PseUnwrapKey(PSE* pse, const opaque_priv_key_t& in, Scalar& s);  // kKeyMismatch
int RandBytesExport(void* buf, int n);

// ---- GOST R 34.10-2001 entry points (ccom_gost.cpp). ----
void EcgostGenerateKey(PSE* pse, int alg, void* priv36, unsigned char* pub, int* len);
void EcgostGeneratePublicKey(PSE* pse, int alg, const void* priv36, unsigned char* pub,
                             int* len);
ECGOST_SIGN* EcgostSignNew();
void EcgostSignFree(ECGOST_SIGN* s) noexcept;
void EcgostUpdate(ECGOST_SIGN* s, const void* data, int n);
void EcgostSignInit(ECGOST_SIGN* s, PSE* pse, int alg, const void* priv36, int hash,
                    const void* sbox);
void EcgostSignFinal(ECGOST_SIGN* s, unsigned char* sig, int* len);
void EcgostVerifyInit(ECGOST_SIGN* s, int alg, const unsigned char* pub65, int hash,
                      const void* sbox);
void EcgostVerifyFinal(ECGOST_SIGN* s, const unsigned char* sig, int len);
ECGOST_DH* EcgostDhNew(int alg);
void EcgostDhFree(ECGOST_DH* dh) noexcept;
void EcgostDhGenerateKey(ECGOST_DH* dh, PSE* pse, const void* priv36, const unsigned char* pub65,
                         unsigned char* out, int* len);
void EcgostDhComputeKey(ECGOST_DH* dh, const unsigned char* peer65, unsigned char* key, int* len);

// ---- GOST 28147-89 entry points (ccom_gost.cpp). ----
GOSTE_CTX* GosteNew();
void GosteFree(GOSTE_CTX* e) noexcept;
void GosteInit(GOSTE_CTX* e, int mode, int enc, const unsigned char* key32,
               const unsigned char* iv8, int sbox);
int GosteUpdate(GOSTE_CTX* e, const void* in, void* out, int n);
int GosteMacUpdate(GOSTE_CTX* e, const void* data, int n);
int GosteMacFinal(GOSTE_CTX* e, unsigned char* mac, int size);

// ---- GOST R 34.11-94 entry points (ccom_hash.cpp). ----
GOSTH_CTX* GosthNew();
void GosthFree(GOSTH_CTX* h) noexcept;
void GosthHashInit(GOSTH_CTX* h, const void* sbox, int id);
int GosthUpdate(GOSTH_CTX* h, const void* data, int n);
int GosthFinal(GOSTH_CTX* h, unsigned char* digest);

// ---- Files of the callers (ccom_files.cpp). ----
int CadbReadFile(const char* name, void* buf, int n);
int CadbWriteFile(const char* name, const void* buf, int n);
int CadbFileExists(const char* name);
int CadbAccess(const char* name, int mode);
int CadbEraseFile(const char* name);
int CadbRmdir(const char* name, int flags);
int CadbTokenGetText(const char* path, void* buf, int* len, bool label);
int CadbTokenLogout(const char* name);

// ---- Token store over PKCS#11 (ccom_token.cpp); names are token paths. ----
int TokenReadFile(const char* name, void* buf, int n);
int TokenWriteFile(const char* name, const void* buf, int n);
int TokenExists(const char* name);
int TokenEraseFile(const char* name);
int TokenRmdir(const char* name);
int TokenGetText(const char* path, void* buf, int* len, bool label);
int TokenLogout(const char* name);
// Logs out, closes every session and finalises the modules the store
// started (CADB_close).
void TokenCloseAll() noexcept;
// A container's four records below the folder of path (private objects);
// reading always logs in anew.
void TokenWriteContainer(const char* path, const unsigned char* const records[4],
                         const std::size_t sizes[4]);
void TokenReadContainer(const char* path, unsigned char* const records[4],
                        const std::size_t sizes[4]);
void SetTokenPasswordCallback(CCOM_TOKEN_PASSWD_CALLBACK callback) noexcept;

}  // namespace ccom
