/* Crypto-COM GOST library (ccom.so): the entry points the Crypto-COM engine
 * calls. Usable from C (C11) and C++.
 *
 * Conventions. int is 32 bits. A function answers 1 for success unless its
 * line says otherwise; after a failure ERR_get_last_error() gives the
 * calling thread's code (the library codes 1..90 of the engine's error
 * table) and ERR_get_errors() one text line for it, "<function>: error
 * <code>", released with CCLIB_mem_free(). Both keep the thread's last
 * failure until the next one; a thread without failures gets 0 and nil.
 * An "int* len" is in/out: on entry the capacity of the buffer, on return
 * the bytes written; too small a capacity fails with code 1, nothing
 * written, and *len the size needed.
 *
 * Names the engine binds but never calls (113 of them) exist and fail with
 * code 30. The exported names carry the symbol version CCOM_3.
 *
 * Tokens: a path "ETOKEN<n>:\DIR\NAME" or "RUTOKEN<n>:/DIR/NAME" names the
 * PKCS#11 data object labelled "DIR/NAME" on the n-th initialised token of
 * the module "eTPKCS11.dll" or "rtPKCS11ECP.dll" (loaded through the
 * platform loader and its alias table; no n: the first token). Folders are
 * public objects whose label ends in "/", created for every folder above a
 * written object. Container records (DIR/A001..D001) and secret key files
 * (DIR/DDDD/ + 4 hex digits other than 0001) are private: reaching them logs
 * in (CKU_USER) with the PIN of the token password callback, which is shown
 * the key path "ETOKEN<n>:\DIR\"; a wrong PIN fails with code 85, no
 * callback or no PIN with 86. The login lasts until CADB_token_logout or
 * CADB_close; PSE_CTX_read of a token container always logs in anew. A
 * container on a token is written and read as its four private records.
 * CADB_token_get_id / CADB_token_get_label give the token's serial number
 * and label without their padding (nil buffer: *len = length, 1; else a
 * buffer of length + 1 bytes). A missing token or object fails with 25, a
 * module that cannot be loaded or used with 28.
 *
 * Identifiers: 11 GOST R 34.10-2001 (CryptoPro-A curve), 21 GOST R 34.11-94
 * (CryptoPro parameters), 31 GOST 28147-89 (CryptoPro-A S-box); any other
 * gives code 13. GOSTE modes: 1 counter (gamma), 2 CFB (gamma with feedback),
 * 3 MAC (4 bytes); any other gives code 10.
 *
 * Formats: a public key is 65 bytes, 0x04 followed by X and Y, each 32
 * bytes least significant byte first (the content of the SubjectPublicKeyInfo
 * OCTET STRING of RFC 4491). A signature is 64 bytes (s then r, big-endian).
 * A private key (opaque_priv_key_t, 36 bytes) is the secret scalar encrypted
 * under the key container it was made in, with a 4-byte MAC; it works only
 * with that container (code 19 otherwise).
 *
 * RAND_bytes, ERR_remove_state and ERR_print_errors_fp carry the same names
 * as libcrypto functions: a program that includes OpenSSL headers defines
 * CCOM_API_NO_PROTOTYPES and binds the library by name. */
#ifndef CCOM_API_H
#define CCOM_API_H

#include <stdint.h>

#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's functions are stdcall where the platform has it; the CADB
 * functions and the token password callback are cdecl. */
#define CCOM_CALL CX_STDCALL
#define CCOM_CDECL

typedef struct ccom_pse_ctx_st PSE_CTX;    /* key container context */
typedef struct ccom_pse_st PSE;            /* its key store */
typedef struct ccom_ecgost_sign_st ECGOST_SIGN;
typedef struct ccom_ecgost_dh_st ECGOST_DH;
typedef struct ccom_gosth_st GOSTH_CTX;
typedef struct ccom_goste_st GOSTE_CTX;

/* The unit of every secret key file. */
typedef struct opaque_priv_key_st {
  unsigned char priv[32];
  unsigned char mac[4];
} opaque_priv_key_t;

#ifdef __cplusplus
static_assert(sizeof(opaque_priv_key_t) == 36, "opaque_priv_key_t is 36 bytes");
#else
_Static_assert(sizeof(opaque_priv_key_t) == 36, "opaque_priv_key_t is 36 bytes");
#endif

#define CCOM_ALG_GOST2001 11
#define CCOM_HASH_GOST94 21
#define CCOM_SBOX_GOST89 31
#define CCOM_GOSTE_MODE_GAMMA 1
#define CCOM_GOSTE_MODE_GAMMA_FB 2
#define CCOM_GOSTE_MODE_MAC 3
#define CCOM_PUBLIC_KEY_SIZE 65
#define CCOM_SIGNATURE_SIZE 64
#define CCOM_SHARED_KEY_SIZE 32
#define CCOM_HASH_SIZE 32
#define CCOM_MAC_SIZE 4
/* Container records as the get/set pairs copy them. */
#define CCOM_KEK_SIZE 36
#define CCOM_MASKS_SIZE 224
#define CCOM_RAND_SIZE 36
#define CCOM_MKEY_SIZE 262

/* Library codes this library sets (texts: the engine's error table). */
#define CCOM_E_BAD_ARGUMENT 1
#define CCOM_E_RAND_NOT_INITED 4
#define CCOM_E_CONTAINER 5
#define CCOM_E_BAD_SIGNATURE 7
#define CCOM_E_UNKNOWN_MODE 10
#define CCOM_E_NO_MEMORY 11
#define CCOM_E_INTERNAL 12
#define CCOM_E_UNKNOWN_PARAMS 13
#define CCOM_E_PUBLIC_KEY 17
#define CCOM_E_KEY_MISMATCH 19
#define CCOM_E_FILE_READ 23
#define CCOM_E_FILE_WRITE 24
#define CCOM_E_FILE_MISSING 25
#define CCOM_E_ACCESS 28
#define CCOM_E_NOT_SUPPORTED 30
#define CCOM_E_PIN_INCORRECT 85
#define CCOM_E_NO_PIN 86
#define CCOM_E_OVERFLOW 90

/* Random callback: called once per step while a container is generated
 * (steps 1..3) or first read (step 1 of 1); its answer is mixed into the
 * generator. */
typedef int(CCOM_CALL* PSE_RAND_CALLBACK)(int c, int step, int from, void* user_data);
/* Token password callback: writes the password into buf (size bytes with
 * the terminator) and answers its length, 0 for none. */
typedef int(CCOM_CDECL* CCOM_TOKEN_PASSWD_CALLBACK)(char* buf, int size, int flag,
                                                    const char* keypath);

#ifndef CCOM_API_NO_PROTOTYPES

/* ---- Key containers ---- */
PSE_CTX* CCOM_CALL PSE_CTX_new(void);
void CCOM_CALL PSE_CTX_free(PSE_CTX* ctx);
/* len -1: path is zero-terminated. 8-bit (Windows-1251) text, "\" or "/". */
int CCOM_CALL PSE_CTX_set_path(PSE_CTX* ctx, const char* path, int len);
int CCOM_CALL PSE_CTX_set_rand_user_data(PSE_CTX* ctx, void* user_data);
int CCOM_CALL PSE_CTX_set_rand_callback(PSE_CTX* ctx, PSE_RAND_CALLBACK callback);
int CCOM_CALL PSE_CTX_generate(PSE_CTX* ctx);
int CCOM_CALL PSE_CTX_write(PSE_CTX* ctx);
int CCOM_CALL PSE_CTX_read(PSE_CTX* ctx);
/* Nil until the container was generated or read. */
PSE* CCOM_CALL PSE_CTX_get_pse(PSE_CTX* ctx);
/* Non-zero once a container was generated or read in the process. */
int CCOM_CALL PSE_rand_inited(void);
/* Answers n; 0 and code 4 before any container was generated or read. */
int CCOM_CALL RAND_bytes(void* buf, int n);
int CCOM_CALL PSE_CTX_get_kek(PSE_CTX* ctx, void* buf, int* len);
int CCOM_CALL PSE_CTX_get_masks(PSE_CTX* ctx, void* buf, int* len);
int CCOM_CALL PSE_CTX_get_rand(PSE_CTX* ctx, void* buf, int* len);
int CCOM_CALL PSE_CTX_get_mkey(PSE_CTX* ctx, void* buf, int* len);
int CCOM_CALL PSE_CTX_set_kek(PSE_CTX* ctx, const void* buf, int len);
int CCOM_CALL PSE_CTX_set_masks(PSE_CTX* ctx, const void* buf, int len);
int CCOM_CALL PSE_CTX_set_rand(PSE_CTX* ctx, const void* buf, int len);
int CCOM_CALL PSE_CTX_set_mkey(PSE_CTX* ctx, const void* buf, int len);

/* ---- GOST R 34.10-2001 ---- */
/* priv36: an opaque_priv_key_t; pub: 65 bytes, *len at least 65. */
int CCOM_CALL ECGOST_generate_key(PSE* pse, int alg, void* priv36, unsigned char* pub, int* len,
                                  int flags);
int CCOM_CALL ECGOST_generate_public_key(PSE* pse, int alg, const void* priv36,
                                         unsigned char* pub, int* len, int flags);
ECGOST_SIGN* CCOM_CALL ECGOST_SIGN_new(void);
void CCOM_CALL ECGOST_SIGN_free(ECGOST_SIGN* s);
int CCOM_CALL ECGOST_update(ECGOST_SIGN* s, const void* data, int n);
int CCOM_CALL ECGOST_sign_init(ECGOST_SIGN* s, PSE* pse, int alg, const void* priv36, int hash,
                               const void* sbox, int flags);
/* sig: 64 bytes, *len at least 64. */
int CCOM_CALL ECGOST_sign_final(ECGOST_SIGN* s, unsigned char* sig, int* len);
int CCOM_CALL ECGOST_verify_init(ECGOST_SIGN* s, int alg, const unsigned char* pub65, int hash,
                                 const void* sbox);
/* 1 when the signature holds; 0 and code 7 when it does not. */
int CCOM_CALL ECGOST_verify_final(ECGOST_SIGN* s, const unsigned char* sig, int len);
ECGOST_DH* CCOM_CALL ECGOST_DH_new(int alg);
void CCOM_CALL ECGOST_DH_free(ECGOST_DH* dh);
/* pse, priv36 and pub65 all nil: a fresh key pair. Else the container's
 * key and its public key. out receives the pair's 65-byte public value. */
int CCOM_CALL ECGOST_DH_generate_key(ECGOST_DH* dh, PSE* pse, const void* priv36,
                                     const unsigned char* pub65, unsigned char* out, int* len,
                                     int flags);
/* VKO GOST R 34.10-2001 (RFC 4357) with UKM 1: 32 bytes. */
int CCOM_CALL ECGOST_DH_compute_key(ECGOST_DH* dh, const unsigned char* peer65,
                                    unsigned char* key, int* len);

/* ---- GOST R 34.11-94 ---- */
GOSTH_CTX* CCOM_CALL GOSTH_new(void);
void CCOM_CALL GOSTH_free(GOSTH_CTX* h);
int CCOM_CALL GOSTH_hash_init(GOSTH_CTX* h, const void* sbox, int id);
/* Answers n. */
int CCOM_CALL GOSTH_update(GOSTH_CTX* h, const void* data, int n);
/* Answers 32. */
int CCOM_CALL GOSTH_final(GOSTH_CTX* h, unsigned char* digest);

/* ---- GOST 28147-89 ---- */
GOSTE_CTX* CCOM_CALL GOSTE_new(void);
void CCOM_CALL GOSTE_free(GOSTE_CTX* e);
/* iv8: 8 bytes; nil means zeros. The MAC mode uses no vector. */
int CCOM_CALL GOSTE_init(GOSTE_CTX* e, int mode, int enc, const unsigned char* key32,
                         const unsigned char* iv8, int sbox);
/* Answers n. */
int CCOM_CALL GOSTE_update(GOSTE_CTX* e, const void* in, void* out, int n);
/* Answers n. */
int CCOM_CALL GOSTE_mac_update(GOSTE_CTX* e, const void* data, int n);
/* size: capacity of mac, at least 4. Answers 4. */
int CCOM_CALL GOSTE_mac_final(GOSTE_CTX* e, unsigned char* mac, int size);

/* ---- Errors ---- */
unsigned long CCOM_CALL ERR_get_last_error(void);
/* "<function>: error <code>" or nil; release with CCLIB_mem_free. */
char* CCOM_CALL ERR_get_errors(void);
void CCOM_CALL CCLIB_mem_free(void* p);

/* ---- Files (disk paths; token paths give code 30) ---- */
int CCOM_CDECL CADB_init(void);
int CCOM_CDECL CADB_close(void);
/* Bytes read (the file must fit n), below 1 on failure. */
int CCOM_CDECL CADB_read_file(const char* name, void* buf, int n);
/* Bytes written, below 1 on failure. */
int CCOM_CDECL CADB_write_file(const char* name, const void* buf, int n);
/* 0 when absent. */
int CCOM_CDECL CADB_file_exists(const char* name);
/* mode 4 read, 6 read and write: non-zero when allowed. */
int CCOM_CDECL CADB_access(const char* name, int mode);
/* Below 1 on failure. */
int CCOM_CDECL CADB_erase_file(const char* name);
/* Non-zero on success. */
int CCOM_CDECL CADB_rmdir(const char* name, int flags);
/* buf nil: *len := the length. */
int CCOM_CDECL CADB_token_get_id(const char* path, void* buf, int* len);
int CCOM_CDECL CADB_token_get_label(const char* path, void* buf, int* len);
int CCOM_CDECL CADB_token_logout(const char* name);
/* The token password setter, under both of its names. */
int CCOM_CDECL CCOM_TokenSetPasswordCallback(CCOM_TOKEN_PASSWD_CALLBACK callback);
int CCOM_CDECL ETOKEN_set_passwd_callback(CCOM_TOKEN_PASSWD_CALLBACK callback);

#endif /* CCOM_API_NO_PROTOTYPES */

#ifdef __cplusplus
}
#endif

#endif
