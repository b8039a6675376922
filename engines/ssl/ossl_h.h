// The OpenSSL engine's provider context: the binding to the OpenSSL crypto
// library (loaded at run time under the name "libeay32.dll"), the caches of
// one set of engine parameters, and the conversions the engine shares.
//
// The library is bound by name only: the OpenSSL headers give types and
// constants, never a direct call, so this code links no libcrypto. Every
// entry point is one row of OSSL_ENTRIES: the 1.0 name, the names tried
// after it (their later spelling in OpenSSL 3), an optional shim of our own
// for a function OpenSSL 3 no longer has, and whether the context needs it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "CrlFacts.h"
#include "RWSyncs.h"
#include "Cryp_dll.h"
#include "cx_results.h"
#include "Co_types.h"
#include "platform/platform.h"

namespace ossl {

// Result codes: the CX_SSL_ names of cx_results.h. Library errors are
// positive (LastOpenSSLError).

// The file name the library is loaded under; the platform maps it to
// libcrypto.so.3 unless CX_LIBRARY_ALIASES names another file.
inline constexpr char16_t kLibraryName[] = u"libeay32.dll";

// ---- Entry points ---------------------------------------------------------

// Types of the entries that OpenSSL 3's headers no longer declare.
using TVoidFn = void();
using TIntFn = int();
using TShaFn = unsigned char*(const unsigned char*, size_t, unsigned char*);
using TDsaGetExNewIndexFn = int(long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*);
using TI2cAsn1IntegerFn = int(ASN1_INTEGER*, unsigned char**);
using TRc5SetKeyFn = void(void*, int, const unsigned char*, int);
using TRc5EcbFn = void(const unsigned char*, unsigned char*, void*, int);
using TRc5CbcFn = void(const unsigned char*, unsigned char*, long, void*, unsigned char*, int);

// The function type of a name the OpenSSL 3 headers declare (a macro naming
// the later function where the name was renamed).
#define OSSL_F(n) std::remove_pointer_t<decltype(&::n)>

// Moves an existing file out of the way: to its folder, base name, the first
// number from 0 whose name is free, and its extension; the name is claimed,
// so a file another writer gives that name meanwhile is never replaced.
// True when moved (aKeptAs: where to) or when no file is there (any more);
// false when all 1001 numbers are taken or the move fails.
bool KeepOldFile(const std::u16string& aPath, std::u16string* aKeptAs = nullptr);

// SHA-0 (FIPS 180: SHA-1 without the rotation in the message schedule).
unsigned char* Sha0(const unsigned char* aData, size_t aSize, unsigned char* aDigest);
// SHA-0's compression of aBlocks whole 64-byte blocks into aState, on the
// processor's SHA extensions where it has them; aPortable: always the
// portable rounds (tests hold the two against each other).
void Sha0Blocks(uint32_t aState[5], const unsigned char* aData, size_t aBlocks,
                bool aPortable = false);

// Functions of our own for entries OpenSSL 3 no longer has. Those that call
// the library reach it through the bound rows (see SetShimTargets).
void ShimLoadCryptoStrings();
void ShimAddAllCiphers();
void ShimAddAllDigests();
void ShimNothing();
int ShimDsaGetExNewIndex(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                         CRYPTO_EX_free* free_func);
int ShimI2cAsn1Integer(ASN1_INTEGER* a, unsigned char** pp);

// X(name, function type, (no parameters: the type is whole), required,
//   names tried after it, shim and the rows it calls)
#define OSSL_ENTRIES(X)                                                                                                                               \
  /* error queue */                                                                                                                                   \
  X(ERR_load_crypto_strings, TVoidFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimLoadCryptoStrings, "OPENSSL_init_crypto"))                              \
  X(ERR_free_strings, TVoidFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimNothing))                                                                      \
  X(ERR_load_DSA_strings, OSSL_F(ERR_load_DSA_strings), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(ERR_get_error, OSSL_F(ERR_get_error), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(ERR_error_string, OSSL_F(ERR_error_string), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(ERR_load_RSA_strings, OSSL_F(ERR_load_RSA_strings), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  /* one-shot digests */                                                                                                                              \
  X(SHA, TShaFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&Sha0))                                                                                           \
  X(SHA1, OSSL_F(SHA1), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                        \
  X(MD5, OSSL_F(MD5), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                          \
  /* DSA */                                                                                                                                           \
  X(DSA_new, OSSL_F(DSA_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(DSA_free, OSSL_F(DSA_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(DSA_generate_parameters, OSSL_F(DSA_generate_parameters), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(DSA_generate_key, OSSL_F(DSA_generate_key), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(DSA_size, OSSL_F(DSA_size), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(DSA_sign_setup, OSSL_F(DSA_sign_setup), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(DSA_sign, OSSL_F(DSA_sign), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(DSA_verify, OSSL_F(DSA_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(DSA_get_ex_new_index, TDsaGetExNewIndexFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimDsaGetExNewIndex, "CRYPTO_get_ex_new_index"))                  \
  X(DSA_set_ex_data, OSSL_F(DSA_set_ex_data), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(DSA_get_ex_data, OSSL_F(DSA_get_ex_data), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(i2d_DSAPublicKey, OSSL_F(i2d_DSAPublicKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(i2d_DSAPrivateKey, OSSL_F(i2d_DSAPrivateKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                              \
  X(i2d_DSAparams, OSSL_F(i2d_DSAparams), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(d2i_DSAPublicKey, OSSL_F(d2i_DSAPublicKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(d2i_DSAPrivateKey, OSSL_F(d2i_DSAPrivateKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                              \
  X(d2i_DSAparams, OSSL_F(d2i_DSAparams), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  /* RSA */                                                                                                                                           \
  X(RSA_new, OSSL_F(RSA_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(RSA_free, OSSL_F(RSA_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(RSA_size, OSSL_F(RSA_size), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(RSA_public_encrypt, OSSL_F(RSA_public_encrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(RSA_private_encrypt, OSSL_F(RSA_private_encrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(RSA_public_decrypt, OSSL_F(RSA_public_decrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(RSA_private_decrypt, OSSL_F(RSA_private_decrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(RSA_generate_key, OSSL_F(RSA_generate_key), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(RSA_sign, OSSL_F(RSA_sign), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(RSA_verify, OSSL_F(RSA_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(RSA_print, OSSL_F(RSA_print), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(d2i_X509_SIG, OSSL_F(d2i_X509_SIG), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  /* version: looked up by the version check */                                                                                                       \
  X(SSLeay, OSSL_F(OpenSSL_version_num), , CX_OPTIONAL, CX_ALSO("OpenSSL_version_num"), CX_NO_SHIM)                                                   \
  /* ciphers */                                                                                                                                       \
  X(RC4_set_key, OSSL_F(RC4_set_key), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(RC4, OSSL_F(RC4), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                          \
  X(RC2_set_key, OSSL_F(RC2_set_key), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(RC2_ecb_encrypt, OSSL_F(RC2_ecb_encrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(RC2_cbc_encrypt, OSSL_F(RC2_cbc_encrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(RC5_32_set_key, TRc5SetKeyFn, , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(RC5_32_ecb_encrypt, TRc5EcbFn, , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                             \
  X(RC5_32_cbc_encrypt, TRc5CbcFn, , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                             \
  /* certificates */                                                                                                                                  \
  X(d2i_X509, OSSL_F(d2i_X509), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(i2d_X509, OSSL_F(i2d_X509), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(X509_free, OSSL_F(X509_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(X509_verify, OSSL_F(X509_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(X509_get_pubkey, OSSL_F(X509_get_pubkey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(X509_dup, OSSL_F(X509_dup), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(PEM_read_X509, OSSL_F(PEM_read_X509), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_get_serialNumber, OSSL_F(X509_get_serialNumber), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                      \
  X(X509_get_issuer_name, OSSL_F(X509_get_issuer_name), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_get_subject_name, OSSL_F(X509_get_subject_name), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                      \
  X(X509_certificate_type, OSSL_F(X509_certificate_type), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                      \
  X(X509_print, OSSL_F(X509_print), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(i2c_ASN1_INTEGER, TI2cAsn1IntegerFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimI2cAsn1Integer, "i2d_ASN1_INTEGER"))                                 \
  /* requests */                                                                                                                                      \
  X(X509_REQ_new, OSSL_F(X509_REQ_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(X509_REQ_free, OSSL_F(X509_REQ_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(i2d_X509_REQ, OSSL_F(i2d_X509_REQ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(d2i_X509_REQ, OSSL_F(d2i_X509_REQ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(X509_REQ_verify, OSSL_F(X509_REQ_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(X509_REQ_sign, OSSL_F(X509_REQ_sign), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_REQ_set_version, OSSL_F(X509_REQ_set_version), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_REQ_set_subject_name, OSSL_F(X509_REQ_set_subject_name), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                              \
  X(X509_REQ_set_pubkey, OSSL_F(X509_REQ_set_pubkey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_REQ_get_pubkey, OSSL_F(X509_REQ_get_pubkey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_REQ_extension_nid, OSSL_F(X509_REQ_extension_nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(X509_REQ_get_extension_nids, OSSL_F(X509_REQ_get_extension_nids), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                          \
  X(X509_REQ_set_extension_nids, OSSL_F(X509_REQ_set_extension_nids), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                          \
  X(X509_REQ_get_extensions, OSSL_F(X509_REQ_get_extensions), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(X509_REQ_add_extensions, OSSL_F(X509_REQ_add_extensions), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(X509_REQ_get_attr_count, OSSL_F(X509_REQ_get_attr_count), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(X509_REQ_get_attr_by_NID, OSSL_F(X509_REQ_get_attr_by_NID), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_REQ_get_attr_by_OBJ, OSSL_F(X509_REQ_get_attr_by_OBJ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_REQ_get_attr, OSSL_F(X509_REQ_get_attr), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                              \
  X(X509_REQ_delete_attr, OSSL_F(X509_REQ_delete_attr), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_REQ_add1_attr, OSSL_F(X509_REQ_add1_attr), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_REQ_add1_attr_by_OBJ, OSSL_F(X509_REQ_add1_attr_by_OBJ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                              \
  X(X509_REQ_add1_attr_by_NID, OSSL_F(X509_REQ_add1_attr_by_NID), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                              \
  X(X509_REQ_add1_attr_by_txt, OSSL_F(X509_REQ_add1_attr_by_txt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                              \
  /* objects */                                                                                                                                       \
  X(OBJ_dup, OSSL_F(OBJ_dup), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(OBJ_nid2obj, OSSL_F(OBJ_nid2obj), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_nid2ln, OSSL_F(OBJ_nid2ln), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(OBJ_nid2sn, OSSL_F(OBJ_nid2sn), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(OBJ_obj2nid, OSSL_F(OBJ_obj2nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_txt2obj, OSSL_F(OBJ_txt2obj), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_obj2txt, OSSL_F(OBJ_obj2txt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_txt2nid, OSSL_F(OBJ_txt2nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_ln2nid, OSSL_F(OBJ_ln2nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(OBJ_sn2nid, OSSL_F(OBJ_sn2nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(OBJ_cmp, OSSL_F(OBJ_cmp), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(OBJ_new_nid, OSSL_F(OBJ_new_nid), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(OBJ_add_object, OSSL_F(OBJ_add_object), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(OBJ_create, OSSL_F(OBJ_create), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(OBJ_cleanup, TVoidFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimNothing))                                                                           \
  X(OBJ_create_objects, OSSL_F(OBJ_create_objects), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(OBJ_NAME_init, OSSL_F(OBJ_NAME_init), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  /* start-up */                                                                                                                                      \
  X(SSL_library_init, TIntFn, , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(OpenSSL_add_all_ciphers, TVoidFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimAddAllCiphers, "OPENSSL_init_crypto"))                                  \
  X(OpenSSL_add_all_digests, TVoidFn, , CX_REQUIRED, CX_NO_ALSO, CX_SHIM(&ShimAddAllDigests, "OPENSSL_init_crypto"))                                  \
  /* digests and keys */                                                                                                                              \
  X(EVP_get_digestbyname, OSSL_F(EVP_get_digestbyname), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(EVP_DigestInit, OSSL_F(EVP_DigestInit), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(EVP_DigestUpdate, OSSL_F(EVP_DigestUpdate), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(EVP_DigestFinal, OSSL_F(EVP_DigestFinal), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(EVP_SignFinal, OSSL_F(EVP_SignFinal), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(EVP_VerifyFinal, OSSL_F(EVP_VerifyFinal), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(EVP_PKEY_new, OSSL_F(EVP_PKEY_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(EVP_PKEY_free, OSSL_F(EVP_PKEY_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(EVP_PKEY_decrypt, OSSL_F(EVP_PKEY_decrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(EVP_PKEY_encrypt, OSSL_F(EVP_PKEY_encrypt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(EVP_PKEY_type, OSSL_F(EVP_PKEY_type), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(EVP_PKEY_bits, OSSL_F(EVP_PKEY_get_bits), , CX_REQUIRED, CX_ALSO("EVP_PKEY_get_bits"), CX_NO_SHIM)                                                \
  X(EVP_PKEY_size, OSSL_F(EVP_PKEY_get_size), , CX_REQUIRED, CX_ALSO("EVP_PKEY_get_size"), CX_NO_SHIM)                                                \
  X(EVP_PKEY_assign, OSSL_F(EVP_PKEY_assign), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(EVP_PKEY_get1_RSA, OSSL_F(EVP_PKEY_get1_RSA), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                              \
  X(i2d_PrivateKey, OSSL_F(i2d_PrivateKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(d2i_PrivateKey, OSSL_F(d2i_PrivateKey), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(i2d_RSA_PUBKEY, OSSL_F(i2d_RSA_PUBKEY), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(d2i_RSA_PUBKEY, OSSL_F(d2i_RSA_PUBKEY), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  /* names */                                                                                                                                         \
  X(X509_NAME_new, OSSL_F(X509_NAME_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_NAME_free, OSSL_F(X509_NAME_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(X509_NAME_cmp, OSSL_F(X509_NAME_cmp), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_NAME_get_index_by_NID, OSSL_F(X509_NAME_get_index_by_NID), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_get_index_by_OBJ, OSSL_F(X509_NAME_get_index_by_OBJ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_get_entry, OSSL_F(X509_NAME_get_entry), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_NAME_delete_entry, OSSL_F(X509_NAME_delete_entry), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(X509_NAME_add_entry, OSSL_F(X509_NAME_add_entry), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_NAME_add_entry_by_OBJ, OSSL_F(X509_NAME_add_entry_by_OBJ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_add_entry_by_NID, OSSL_F(X509_NAME_add_entry_by_NID), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_add_entry_by_txt, OSSL_F(X509_NAME_add_entry_by_txt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_ENTRY_create_by_txt, OSSL_F(X509_NAME_ENTRY_create_by_txt), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  X(X509_NAME_ENTRY_create_by_NID, OSSL_F(X509_NAME_ENTRY_create_by_NID), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  X(X509_NAME_ENTRY_create_by_OBJ, OSSL_F(X509_NAME_ENTRY_create_by_OBJ), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  X(X509_NAME_ENTRY_set_object, OSSL_F(X509_NAME_ENTRY_set_object), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_ENTRY_set_data, OSSL_F(X509_NAME_ENTRY_set_data), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_NAME_ENTRY_get_object, OSSL_F(X509_NAME_ENTRY_get_object), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_NAME_ENTRY_get_data, OSSL_F(X509_NAME_ENTRY_get_data), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  /* memory and BIO */                                                                                                                                \
  X(BUF_MEM_new, OSSL_F(BUF_MEM_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(BUF_MEM_free, OSSL_F(BUF_MEM_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(BUF_MEM_grow, OSSL_F(BUF_MEM_grow), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(BIO_new, OSSL_F(BIO_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                  \
  X(BIO_free, OSSL_F(BIO_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(BIO_s_mem, OSSL_F(BIO_s_mem), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(BIO_new_file, OSSL_F(BIO_new_file), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(BIO_free_all, OSSL_F(BIO_free_all), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(BIO_read, OSSL_F(BIO_read), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  X(BIO_write, OSSL_F(BIO_write), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(BIO_ctrl, OSSL_F(BIO_ctrl), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                \
  /* PKCS#7 */                                                                                                                                        \
  X(PKCS7_sign, OSSL_F(PKCS7_sign), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(PKCS7_free, OSSL_F(PKCS7_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(i2d_PKCS7, OSSL_F(i2d_PKCS7), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(i2d_PKCS7_bio, OSSL_F(i2d_PKCS7_bio), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(d2i_PKCS7, OSSL_F(d2i_PKCS7), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(d2i_PKCS7_bio, OSSL_F(d2i_PKCS7_bio), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(PKCS7_get0_signers, OSSL_F(PKCS7_get0_signers), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(PKCS7_verify, OSSL_F(PKCS7_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  /* stacks and time */                                                                                                                               \
  X(sk_num, OSSL_F(OPENSSL_sk_num), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_num"), CX_NO_SHIM)                                                             \
  X(sk_value, OSSL_F(OPENSSL_sk_value), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_value"), CX_NO_SHIM)                                                       \
  X(sk_push, OSSL_F(OPENSSL_sk_push), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_push"), CX_NO_SHIM)                                                          \
  X(sk_new_null, OSSL_F(OPENSSL_sk_new_null), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_new_null"), CX_NO_SHIM)                                              \
  X(sk_free, OSSL_F(OPENSSL_sk_free), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_free"), CX_NO_SHIM)                                                          \
  X(sk_pop_free, OSSL_F(OPENSSL_sk_pop_free), , CX_REQUIRED, CX_ALSO("OPENSSL_sk_pop_free"), CX_NO_SHIM)                                              \
  X(ASN1_UTCTIME_print, OSSL_F(ASN1_UTCTIME_print), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  /* store */                                                                                                                                         \
  X(X509_STORE_new, OSSL_F(X509_STORE_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                    \
  X(X509_STORE_free, OSSL_F(X509_STORE_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(X509_STORE_set_flags, OSSL_F(X509_STORE_set_flags), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_STORE_add_cert, OSSL_F(X509_STORE_add_cert), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_STORE_add_crl, OSSL_F(X509_STORE_add_crl), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_STORE_CTX_new, OSSL_F(X509_STORE_CTX_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_STORE_CTX_free, OSSL_F(X509_STORE_CTX_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_STORE_CTX_init, OSSL_F(X509_STORE_CTX_init), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_STORE_CTX_trusted_stack, OSSL_F(X509_STORE_CTX_set0_trusted_stack), , CX_REQUIRED, CX_ALSO("X509_STORE_CTX_set0_trusted_stack"), CX_NO_SHIM) \
  X(X509_STORE_CTX_cleanup, OSSL_F(X509_STORE_CTX_cleanup), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(X509_STORE_CTX_get_error, OSSL_F(X509_STORE_CTX_get_error), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_STORE_CTX_get_error_depth, OSSL_F(X509_STORE_CTX_get_error_depth), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                    \
  X(X509_STORE_CTX_set_cert, OSSL_F(X509_STORE_CTX_set_cert), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(X509_STORE_CTX_set_chain, OSSL_F(X509_STORE_CTX_set0_untrusted), , CX_REQUIRED, CX_ALSO("X509_STORE_CTX_set0_untrusted"), CX_NO_SHIM)             \
  X(X509_STORE_CTX_set_purpose, OSSL_F(X509_STORE_CTX_set_purpose), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                            \
  X(X509_STORE_CTX_set_trust, OSSL_F(X509_STORE_CTX_set_trust), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_STORE_CTX_set_flags, OSSL_F(X509_STORE_CTX_set_flags), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_verify_cert, OSSL_F(X509_verify_cert), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  /* CRLs */                                                                                                                                          \
  X(X509_CRL_verify, OSSL_F(X509_CRL_verify), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(X509_CRL_new, OSSL_F(X509_CRL_new), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(X509_CRL_dup, OSSL_F(X509_CRL_dup), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(X509_CRL_free, OSSL_F(X509_CRL_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(i2d_X509_CRL, OSSL_F(i2d_X509_CRL), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  X(d2i_X509_CRL, OSSL_F(d2i_X509_CRL), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                        \
  /* accessors for what older code read from the structures */                                                                                        \
  X(X509_get0_notBefore, OSSL_F(X509_get0_notBefore), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_get0_notAfter, OSSL_F(X509_get0_notAfter), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_CRL_get_issuer, OSSL_F(X509_CRL_get_issuer), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(X509_CRL_get_REVOKED, OSSL_F(X509_CRL_get_REVOKED), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_REVOKED_get0_serialNumber, OSSL_F(X509_REVOKED_get0_serialNumber), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                    \
  X(X509_REQ_get_subject_name, OSSL_F(X509_REQ_get_subject_name), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                              \
  X(X509_NAME_entry_count, OSSL_F(X509_NAME_entry_count), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                      \
  X(X509_get_X509_PUBKEY, OSSL_F(X509_get_X509_PUBKEY), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                        \
  X(X509_PUBKEY_get0_param, OSSL_F(X509_PUBKEY_get0_param), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                    \
  X(ASN1_STRING_type, OSSL_F(ASN1_STRING_type), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                \
  X(ASN1_STRING_get0_data, OSSL_F(ASN1_STRING_get0_data), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                      \
  X(ASN1_STRING_length, OSSL_F(ASN1_STRING_length), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_SIG_get0, OSSL_F(X509_SIG_get0), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_ALGOR_get0, OSSL_F(X509_ALGOR_get0), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  X(RSA_get0_n, OSSL_F(RSA_get0_n), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                            \
  X(BN_cmp, OSSL_F(BN_cmp), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                                    \
  X(CRYPTO_free, OSSL_F(CRYPTO_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                          \
  X(X509_verify_cert_error_string, OSSL_F(X509_verify_cert_error_string), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  X(X509_NAME_ENTRY_free, OSSL_F(X509_NAME_ENTRY_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  X(X509_SIG_free, OSSL_F(X509_SIG_free), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(ASN1_TIME_cmp_time_t, OSSL_F(ASN1_TIME_cmp_time_t), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                            \
  X(X509_REVOKED_get0_revocationDate, OSSL_F(X509_REVOKED_get0_revocationDate), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                    \
  /* the issuer a chain check takes: the trusted certificate whose key verifies, among those of the issuer's name */                                    \
  X(X509_STORE_set_get_issuer, OSSL_F(X509_STORE_set_get_issuer), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(X509_STORE_CTX_get1_issuer, OSSL_F(X509_STORE_CTX_get1_issuer), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                                \
  X(X509_STORE_CTX_get_check_issued, OSSL_F(X509_STORE_CTX_get_check_issued), , CX_REQUIRED, CX_NO_ALSO, CX_NO_SHIM)                                      \
  /* a read-only memory BIO over the caller's data (signing and verifying read it in place) */                                                            \
  X(BIO_new_mem_buf, OSSL_F(BIO_new_mem_buf), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  /* counted references instead of copies of certificates and keys nobody changes */                                                                      \
  X(X509_up_ref, OSSL_F(X509_up_ref), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                              \
  X(X509_CRL_up_ref, OSSL_F(X509_CRL_up_ref), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  X(X509_STORE_CTX_get0_chain, OSSL_F(X509_STORE_CTX_get0_chain), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                              \
  X(EVP_PKEY_up_ref, OSSL_F(EVP_PKEY_up_ref), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                      \
  /* a private key read where its DER bytes lie (d2i_PrivateKey of libcrypto 3 copies them into a block it frees unwiped) */                          \
  X(d2i_RSAPrivateKey, OSSL_F(d2i_RSAPrivateKey), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                                  \
  /* what the shims call */                                                                                                                           \
  X(OPENSSL_init_crypto, OSSL_F(OPENSSL_init_crypto), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                          \
  X(CRYPTO_get_ex_new_index, OSSL_F(CRYPTO_get_ex_new_index), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)                                                  \
  X(i2d_ASN1_INTEGER, OSSL_F(i2d_ASN1_INTEGER), , CX_OPTIONAL, CX_NO_ALSO, CX_NO_SHIM)

CX_DECLARE_BINDING(TOsslEntries, OSSL_ENTRIES);

// Hands the shims the library functions they call, from a binding.
void SetShimTargets(const TOsslEntries& aEntries);

// ---- Conversions that need no library -------------------------------------

// Base64 body of a text, CR and LF skipped, decoded into aOut (emptied
// first, its bytes wiped) and into no other block, so that a key's bytes
// are wiped with aOut; errors give an empty result. Returns the number of
// bytes decoded.
int32_t DecodeBase64Body(const char* aText, int32_t aLength, std::vector<uint8_t>& aOut);
// Base64 in lines of 76 characters joined by CR LF, no line end at the end.
std::string EncodeBase64Lines(const void* aData, int32_t aLength);
// "Mar  5 07:08:09 2021 GMT" -> "05-03-21 07:08:09". Raises EConvertError
// when the day is no number.
std::u16string ConvertASN1TimeText(std::u16string_view s);
// The text as big-endian UTF-16 into the buffer; aSize in: the buffer's size
// in bytes, out: the number of characters. False when it does not fit.
bool StringToInverseUnicode(std::u16string_view aText, void* aBuffer, int32_t& aSize);
// The room an envelope for aAbonents recipients adds to the data.
int32_t GetMaxEncodeAdditionFor(int32_t aAbonents);
// Whether a signature begins as a ContentInfo does: a SEQUENCE whose
// length is not in the short form (an indefinite one included), or whose
// first element is an OBJECT IDENTIFIER. The own format begins with the
// signer's UID, upper-case hexadecimal text, which has neither.
bool BeginsAsContentInfo(const uint8_t* aSign, size_t aSize);

// ---- The provider context -------------------------------------------------

// Parameters of one operation, derived from the engine's parameters.
struct TOSSLParam {
  std::u16string SKDir, SKFile, SelfCertFilename, AbonentsDirName, CADirName, CRLDirName, SVMode;
};

// The subject values of a new certificate request.
struct TKeyGenSubject {
  std::u16string CN, C, S, L, O, OU, E;
  bool Empty() const {
    return CN.empty() && C.empty() && S.empty() && L.empty() && O.empty() && OU.empty() &&
           E.empty();
  }
};

// Ciphers of an envelope, by the number it carries.
enum TEnvelopeMethod : int32_t {
  kEnvelopeRC4 = 1,
  kEnvelopeRC2_ECB = 2,
  kEnvelopeRC2_CBC = 3,
  kEnvelopeRC5_ECB = 4,
  kEnvelopeRC5_CBC = 5
};

enum TOsslPkeyTypes : int32_t {
  osslIncorrectFormat = 0,
  osslRequest = 1,
  osslUserCertificate = 2,
  osslCACertificate = 3
};

class TOpenSSL_DLL : public TCrypto_DLL, public TOsslEntries {
 public:
  TOpenSSL_DLL();
  ~TOpenSSL_DLL() override;

  // 0, or -69 for a library older than 0.9.7 or one without a version.
  int32_t CheckSSLeayVersion();
  // 0 when the three RC5 entries are bound, else -66.
  int32_t CheckRC5Functions() const;
  // Empties the library's error queue; the last non-zero code read, 0 when
  // none. A system error comes back as ERR_PACK(ERR_LIB_SYS, 0, errno).
  uint32_t LastOpenSSLError();
  // "OpenSSL internal error: " + the library's text for the code.
  void MakeCryptoMessage(std::u16string& aErrorString, uint32_t aMessageID);
  // "Open SSL certificate verification error. " + the library's text for n.
  std::u16string VerifyErrorText(int32_t n);
  void ResetCash();

  // Readers: DER first, then PEM. The object, or nullptr with the code.
  X509* ReadCertificate(const void* aBuf, int32_t aSize, int32_t& aCode);
  X509_REQ* ReadRequest(const void* aBuf, int32_t aSize, int32_t& aCode);
  // The one CRL of a delivered file (cx::ReadOneCrl: one CRL, followed only
  // by white space or by copies of its own bytes).
  X509_CRL* ReadCRL(const void* aBuf, int32_t aSize, int32_t& aCode);
  // Every CRL of a file of the CRL folder as the folder reader finds them
  // (cx::ReadCrlFileContent), each decoded from its own DER, appended to
  // aCRLs (the caller frees them); false when the file holds no CRL that
  // reads or none of them decodes.
  bool ReadCRLs(std::string_view aFile, std::vector<X509_CRL*>& aCRLs);
  X509* LoadCertificateFromFile(const std::u16string& aFileName, int32_t& aCode);
  X509_REQ* LoadRequestFromFile(const std::u16string& aFileName, int32_t& aCode);
  X509_CRL* LoadCRLFromFile(const std::u16string& aFileName, int32_t& aCode);
  int32_t GetCertUID(X509* aCert, std::string& aUID);
  int32_t GetCertSerialText(X509* aCert, std::string& aText);
  std::u16string GetRSAKeyText(RSA* aKey);

  // Text reports of a certificate or request, lines of "key=value".
  int32_t GetCertReportByBuffer(const void* aBuf, int32_t aLen, std::u16string& aDump);
  int32_t GetCertReportByFile(const std::u16string& aFileName, std::u16string& aDump);
  int32_t GetReqReportByBuffer(const void* aBuf, int32_t aLen, std::u16string& aDump);
  int32_t GetReqReportByFile(const std::u16string& aFileName, std::u16string& aDump);

  // Digest by hash number 1 to 5 into 20 bytes: its length, or -30.
  int32_t CalcDigest(const void* aData, uint32_t aSize, int32_t aHashAlg, uint8_t* aDigest);
  int32_t HashData(const void* aBuffer, uint32_t aBufSize, int32_t aHashAlg, int32_t aOutType,
                   void* aHashBuffer, int32_t& aHashSize);
  int32_t GetMaxEncodeAddition(int32_t aAbonents) const { return GetMaxEncodeAdditionFor(aAbonents); }

  // Seeds the process's random generator: 0, -63, -64 or -10.
  int32_t InitRandomGenerator();

  // ---- RSA keys and certificate requests ----------------------------------
  // A new RSA key (exponent 65537) and its PKCS#10 request for aSubject,
  // signed md5WithRSAEncryption. The key goes as base64 lines of its DER
  // form to aSKDir + aKeyFileName ("new.key" when empty), an older file of
  // that name first renamed to the name with the first free number; the
  // request comes back as base64 lines in aRequest.
  int32_t GenerateKeyAndRequest(X509_NAME* aSubject, int32_t aKeyLength,
                                const std::u16string& aKeyFileName, const std::u16string& aSKDir,
                                std::string& aRequest);
  // The subject of the key-generation values, then GenerateKeyAndRequest.
  int32_t CreateNewRSAKey_Mem(const TKeyGenSubject& aSubject, int32_t aKeyLength,
                              const std::u16string& aSKDir, std::string& aRequest);
  // CreateNewRSAKey_Mem, the request text written to aReqFilename.
  int32_t CreateNewRSAKey(const TKeyGenSubject& aSubject, int32_t aKeyLength,
                          const std::u16string& aSKDir, const std::u16string& aReqFilename);
  // A bare key pair: the private key file text and the PEM public key.
  int32_t CreateNewRSAKeyPairMem(int32_t aKeyLength, std::string& aSecKey, std::string& aPubKey);
  // CreateNewRSAKeyPairMem, the public key written to aPubFilename and the
  // private key to aSKFile.
  int32_t CreateNewRSAKeyPair(int32_t aKeyLength, const std::u16string& aSKFile,
                              const std::u16string& aPubFilename);
  // The key of a private key file (the caller frees it), or nullptr with
  // -29, -23 or -67.
  EVP_PKEY* LoadPrivateKeyFile(const std::u16string& aFileName, int32_t& aCode);
  // The RSA private key of aSize DER bytes at aDer (the caller frees it),
  // or nullptr. A PKCS#1 key, and one in a PKCS#8 PrivateKeyInfo, is read
  // in place, with no copy of its bytes left in memory; what is neither
  // the library reads as before.
  EVP_PKEY* DecodePrivateKeyDer(const uint8_t* aDer, size_t aSize);
  // The RSA key of a key object (the caller frees it), or nullptr with -70.
  RSA* GetRSAFromPKey(EVP_PKEY* aKey, int32_t& aCode);
  // The subject of a new request: one entry per non-empty value, or nullptr
  // with -19, -21 or a library code.
  X509_NAME* BuildRequestSubject(const TKeyGenSubject& aSubject, int32_t& aCode);
  // The library's last error code, or aFallback when its queue is empty.
  int32_t LibraryFailure(int32_t aFallback);

  // ---- Certificate stores ---------------------------------------------------
  // Follows the parameters' folders and own certificate file; the caller
  // holds FOtherCertSection. 0 or the code of the own certificate.
  int32_t SyncCertStores(const TOSSLParam& aParam);
  // SyncCertStores under FOtherCertSection.
  int32_t SyncCertStoresLocked(const TOSSLParam& aParam);
  void ClearCertStores();
  // A copy of the certificate of a UID ("SELF_USER_UID": the own one) that
  // the caller frees, verified with aCheck; nullptr with -31, -32, -33 or
  // the code of the stores or of the verification.
  X509* GetCertificateByUID(const TOSSLParam& aParam, const std::string& aUID, bool aCheck,
                            int32_t& aCode);
  // The own UID; empty in sign mode "5".
  int32_t GetSelfSN(const TOSSLParam& aParam, std::string& aUID);
  // The certificate against the cached CA certificates and CRLs: 0,
  // -(200 + the library's error), -51, -56 (revoked) or -53 (a CRL of the
  // folder that may concern it cannot be read).
  // aDer: the certificate's DER when the caller has it at hand.
  int32_t VerifyCertificate(X509* aCert, std::string_view aDer = {});
  // Does one of the CRLs that count revoke the certificate at a time that
  // has passed? A CRL counts only for certificates of the key that verified
  // it, a key whose CA certificate may sign CRLs, and only when the CRL
  // judgement (CrlFacts.h) chooses it among the CRLs of that key.
  bool IsRevoked(X509* aCert, const std::vector<X509_CRL*>& aCRLs,
                 const std::vector<X509*>& aCAs);
  // The revoked serials of the CRLs of aCRLs that a CA key of aCAs verified,
  // by UID, grouped by that key, each CRL with what it says of its age and
  // scope: which of them count is chosen at each check.
  struct TRevocationIndex;
  void IndexCountingCRLs(TRevocationIndex& aIndex, const std::vector<X509_CRL*>& aCRLs,
                         const std::vector<X509*>& aCAs);
  bool IsRevoked(X509* aCert, const TRevocationIndex& aIndex);
  // Whether a CRL of the folder that cannot be read may concern the
  // certificate: one of its issuer's name, or one whose issuer is unknown.
  bool UnreadableCRLConcerns(X509* aCert, const TRevocationIndex& aIndex);
  // CX_SSL_CERT_REVOKED, CX_SSL_CRL_FILE_ERROR or CX_SSL_OK, in that order.
  int32_t RevocationCode(X509* aCert, const TRevocationIndex& aIndex);
  // The trusted certificate of aCAs that signed the CRL whose facts are
  // aFacts, as cx::FindCrlSigner finds it (its subject the CRL's issuer, a
  // certificate that may sign CRLs, its key verifying the CRL); aCAFacts,
  // when given, holds the facts of aCAs in their order (null where they do
  // not read). nullptr when none signed it.
  X509* FindCRLSigner(X509_CRL* aCRL, const cx::TCrlFacts& aFacts, const std::vector<X509*>& aCAs,
                      const std::vector<const cx::TCertFacts*>* aCAFacts = nullptr);
  // Does the key of aCA verify the CRL's signature?
  bool CRLVerifiesWith(X509_CRL* aCRL, X509* aCA);
  // The DER of the CRL object (the very one whose signature is verified)
  // and what it says of itself; false when the CRL judgement cannot read it.
  bool CRLFacts(X509_CRL* aCRL, cx::TCrlFacts& aFacts, std::string* aDer = nullptr);
  // What the certificate says of itself (cx::ReadCertFacts over its DER);
  // false when it does not read.
  bool CertFacts(X509* aCert, cx::TCertFacts& aFacts);

  // An abonent's certificate (DER or PEM) into the abonent list under its
  // UID; the own certificate is left out. aSaveFlag also stores it in the
  // remembered abonents' folder, replacing the files of an entry it
  // replaced. 0, -20 or the reading codes.
  int32_t IncludePKeyFromBuffer(const TOSSLParam& aParam, const void* aCertBuffer,
                                int32_t aCertBufferSize, bool aSaveFlag);
  // A new own certificate, in memory only: the key cache is emptied and the
  // own certificate file forgotten.
  int32_t IncludeSelfPKeyFromBufferInCash(const TOSSLParam& aParam, const void* aCertBuffer,
                                          int32_t aCertBufferSize);
  // A CA certificate into the CA list; aSaveFlag also stores it as the next
  // "c<N>.cer" of the parameters' CA folder (-20 when that fails).
  int32_t IncludeCACertFromBuffer(const TOSSLParam& aParam, const void* aCertBuffer,
                                  int32_t aCertBufferSize, bool aSaveFlag);
  // A delivered CRL file (one CRL, or copies of its bytes, each may be
  // followed by white space; -52 for anything else) signed by the key of a
  // cached CA certificate that may sign CRLs (-57 otherwise: a separate
  // CRL-signing certificate of the CA's name signs none that counts)
  // becomes the next "c<N>.crl" of the CRL folder. A delta CRL, and one with
  // a critical extension the engine does not process or a scope no
  // certificate falls in, are refused with -52. CRLs of another scope than
  // the ones held (user-only, CA-only, another distribution point) are taken
  // in beside them. Once the new file is in place, the files whose every
  // CRL the new one supersedes (cx::JudgeCrlIntake: a current CRL of the
  // same key and scope, newer) or repeats byte for byte are retired to
  // ".old" files; a CRL that is not current replaces nothing. A CRL older
  // than a current one of that key and scope already cached changes nothing
  // and answers 0. A refused or older CRL leaves the folder and the
  // delivered file as they were.
  int32_t IncludeCRLFile(const TOSSLParam& aParam, const std::u16string& aCRLFilename);
  // Reads the certificate of a UID again from the abonents' folder (-43
  // when none there); the own UID rereads every store.
  int32_t ReloadCertInCash(const TOSSLParam& aParam, const std::string& aSN);
  // Drops an abonent and deletes its files from the abonents' folder; the
  // own UID gives -44.
  int32_t RemoveAbonent(const TOSSLParam& aParam, const std::string& aSN);
  // Room of a certificate's transfer text, its zero byte included.
  static constexpr int32_t kCertTextSize = 4096;
  // The PEM text of a cached certificate with its zero byte into aBuf
  // (kCertTextSize bytes); -48 when it would not fit.
  int32_t WriteCertificateInBufferBySN(const TOSSLParam& aParam, const std::string& aSN,
                                       char* aBuf);
  // The UID of a certificate buffer, or "Certificate Request." for a
  // request; -13 for anything else.
  int32_t GetCertSNByBuffer(const void* aBuffer, int32_t aBufSize, std::string& aSN);
  TOsslPkeyTypes GetOSSLCertOrRequestTypeByBuffer(const void* aBuffer, int32_t aBufSize);
  bool IsSelfSignedCertificate(X509* aCert);
  // Do a certificate and a request carry the same RSA key? aMatchResult:
  // -1 (all bits set) or 0.
  int32_t CertAndRequestMatch(const void* aCertBuffer, int32_t aCertBufSize,
                              const void* aReqBuffer, int32_t aReqBufSize,
                              int32_t& aMatchResult);
  // May the engine named aEngineName check signatures of the user's key,
  // aUID naming the other party's certificate?
  int32_t CheckSignAlgCompatible(const TOSSLParam& aParam, const std::u16string& aEngineName,
                                 const std::string& aUID, bool& bCompatible);
  // The report of a cached certificate (no validity check).
  int32_t GetCertReportBySN(const TOSSLParam& aParam, const std::string& aSN,
                            std::u16string& aDump);

  // ---- The private key cache ------------------------------------------------
  // The key of the own certificate, from the cache while the time-outs
  // (seconds on a monotonic clock) allow, else found again in the key
  // folder. The caller frees it; nullptr with the code.
  EVP_PKEY* GetCachedPrivateKey(const TOSSLParam& aParam, int32_t aLastLoad, int32_t aLastReq,
                                int32_t& aCode);
  // Finds the key file of the certificate in the key folder and leaves it
  // as UID + ".key" there. The caller holds FSKSection.
  int32_t FindPrivateKeyForCert(const TOSSLParam& aParam, X509* aCert);
  // Reads a key file into the cache when its key belongs to the
  // certificate: 0, -71 (another key) or the reading codes.
  int32_t LoadMatchingKeyFile(const std::u16string& aFileName, X509* aCert);

  // Does a regenerated key (the text of its file) belong to the newly
  // issued certificate, and does that certificate verify? 0 or a code.
  int32_t CheckCertAndPrivateKeyPair(const TOSSLParam& aParam, const void* aCertBuffer,
                                     int32_t aCertBufSize, const char* aSKEncBuffer,
                                     int32_t aSKEncBufSize);
  // The certificate's subject as "name=value" lines (UTF-8, CR LF) of the
  // engine's key-generation parameters; aParamNames are the engine's
  // parameter names.
  int32_t GetCertKeyGenParams(const void* aCertBuf, int32_t aCertLen,
                              const std::vector<std::u16string>& aParamNames,
                              std::string& aInfo);

  // ---- Key regeneration -----------------------------------------------------
  // A new key for the subject of the own certificate: the key goes to
  // aSKDir + "__newsec.key" (an older file of that name kept under the
  // first free number), the request comes back as base64 lines.
  int32_t RegenerateRSAKey(const TOSSLParam& aParam, int32_t aKeyLength,
                           const std::u16string& aSKDir, std::string& aRequest);
  // Installs a newly issued own certificate and the regenerated key file
  // aNewKeyPath (renamed to the certificate's UID + ".key"): the old own
  // certificate goes to the abonents folder as "c" + N + ".cer" (or to
  // "oldcer.cer" without that folder) and comes back when the exchange
  // fails; the caches are emptied. 0, -20 or the reading codes.
  int32_t ExchangeKeysInCash(const TOSSLParam& aParam, const void* aSelfCert,
                             int32_t aSelfCertSize, const std::u16string& aNewKeyPath);

  // Signs in the format of the parameters' sign mode ("5" bare, "4"
  // PKCS#7, else own) with the user's key.
  int32_t SignData(const TOSSLParam& aParam, int32_t aHashAlg, int32_t aLastLoad,
                   int32_t aLastReq, const void* aData, uint32_t aSize, uint8_t* aSignData,
                   int32_t& aSignSize);
  // Checks a PKCS#7 (aVersion 4) or own-format signature; aValChk verifies
  // the signer's certificate as well.
  int32_t VerifySign(const TOSSLParam& aParam, int32_t aVersion, bool aValChk, const void* aData,
                     uint32_t aSize, const uint8_t* aSign, int32_t aSignSize,
                     std::string& aSignerUID);

  // ---- Signatures -----------------------------------------------------------
  // The digest type a hash number signs with: 41, 64 or 4 for 3, 4 and 5;
  // 0 for every other number.
  static int32_t RSA_verifyTypeByHashAlg(int32_t aHashAlg);
  // The digest type of a signature that names none: 404 or 645 for 0.9.7
  // and 0.9.8 libraries, otherwise 0.
  int32_t RSA_verifyTypeByVersion();
  // The digest type a PKCS#1 v1.5 signature names in its DigestInfo.
  int32_t RSA_verifyType(const uint8_t* aSig, int32_t aSigLen, RSA* aKey);
  // PKCS#1 v1.5 signature over a DigestInfo of digest type aType, built
  // here: the library's RSA_sign refuses the old types (0 and sha). 0 or a
  // code; aSigLen in: the room of aSig, out: the signature's length.
  int32_t RsaSignDigest(int32_t aType, const uint8_t* aDigest, int32_t aDigestLen, uint8_t* aSig,
                        int32_t& aSigLen, RSA* aKey);
  // 0 when the signature carries a DigestInfo of type aType (type 0 takes
  // an algorithm the library does not name) and the digest; else a code.
  int32_t RsaVerifyDigest(int32_t aType, const uint8_t* aDigest, int32_t aDigestLen,
                          const uint8_t* aSig, int32_t aSigLen, RSA* aKey);
  // The bare signature of sign mode "5" with the key of the file aSKFile;
  // aSignSize in: the room of aSignData, out: the signature's length.
  int32_t SignDataRSA(const std::u16string& aSKFile, int32_t aHashAlg, const void* aData,
                      uint32_t aSize, uint8_t* aSignData, int32_t& aSignSize);
  // The own format: the UID, a zero byte, the hash number and the RSA
  // signature of aKey.
  int32_t SignOwnFormat(const std::string& aUID, int32_t aHashAlg, EVP_PKEY* aKey,
                        const void* aData, uint32_t aSize, uint8_t* aSignData,
                        int32_t& aSignSize);
  // Checks an own-format signature; aFindSigner gives the certificate of a
  // UID (the caller keeps it) or nullptr with a code. aVersion 3 refuses
  // hash numbers 1 and 2.
  using TFindSigner = X509* (*)(void* aCtx, const std::string& aUID, int32_t& aCode);
  int32_t VerifyOwnFormat(int32_t aVersion, const void* aData, uint32_t aSize,
                          const uint8_t* aSign, int32_t aSignSize, TFindSigner aFindSigner,
                          void* aFindCtx, std::string& aSignerUID);
  // The detached PKCS#7 signature of sign mode "4" (flags 0xC0); a DER
  // form longer than aSignSize gives -48 and nothing is written.
  int32_t SignPkcs7(X509* aCert, EVP_PKEY* aKey, const void* aData, uint32_t aSize,
                    uint8_t* aSignData, int32_t& aSignSize);
  // Checks a detached PKCS#7 signature with the certificate it carries;
  // the signers' certificates go to aSigners (the caller frees them).
  // aSignerDers, when given, receives for each signer the DER bytes it was
  // decoded from within aSign (empty when not known).
  int32_t VerifyPkcs7(const void* aData, uint32_t aSize, const uint8_t* aSign,
                      int32_t aSignSize, std::vector<X509*>& aSigners,
                      std::vector<std::string_view>* aSignerDers = nullptr);
  // A PKCS#7 as the verification reads it, DER or BER (indefinite lengths);
  // with aWhole it must fill exactly aSize bytes. nullptr for anything else,
  // the library's error left queued. The caller frees it.
  PKCS7* ReadPkcs7(const uint8_t* aSign, int32_t aSize, bool aWhole);
  // The signature value of the first signer of a signed PKCS#7 that fills
  // exactly aSize bytes, read as the verification reads it; -60 for
  // anything else (other content, no signer, an empty value, a damaged or
  // cut structure, bytes after it), the library's queue emptied.
  int32_t Pkcs7SignatureValue(const uint8_t* aSign, int32_t aSize, std::vector<uint8_t>& aValue);
  // Another reference to a certificate nobody changes: a counted one where
  // the library counts references, else a copy; nullptr on failure. The
  // caller frees it.
  X509* ShareCertificate(X509* aCert);

  // ---- Envelopes -------------------------------------------------------------
  // A fresh random session key into the first 16 bytes of a key block, from
  // a generator the caller has just seeded: 0, -63, -64 or -10.
  int32_t DrawSessionKey(uint8_t* aKeyBlock);
  // The envelope of aBuffer's aBufSize bytes for the ";"-separated
  // recipients, in place: the buffer holds aBufSize plus
  // GetMaxEncodeAddition(number of recipients) bytes. aValidityCheck
  // verifies every recipient's certificate.
  int32_t EncryptData(const TOSSLParam& aParam, bool aValidityCheck, int32_t aMethod,
                      const std::string& aEncryptFor, uint8_t* aBuffer, int32_t& aBufSize);
  // Opens an envelope of aBufSize bytes for the own UID, in place, with the
  // key cache's time-outs.
  int32_t DecryptData(const TOSSLParam& aParam, int32_t aLastLoad, int32_t aLastReq,
                      uint8_t* aBuffer, int32_t& aBufSize);
  // 0 when the method is one of the five and its cipher is bound; -35 or -66.
  int32_t CheckEnvelopeMethod(int32_t aMethod) const;

 private:
  void Bind(plat::HMODULE aModule);
  void InitAllAlgorithms();
  int32_t AddKeyLines(EVP_PKEY* aKey, const char16_t* aNoText, std::u16string& aDump);
  int32_t CertReport(X509* aCert, std::u16string& aDump);
  int32_t ReqReport(X509_REQ* aReq, std::u16string& aDump);
  std::u16string NameLines(X509_NAME* aName, std::u16string_view aPrefix);
  std::u16string NameEntryText(X509_NAME_ENTRY* aEntry);
  std::u16string TimeText(const ASN1_TIME* aTime);
  // Encrypts or decrypts aSize bytes (a multiple of 8 for the block
  // methods) by an envelope method checked before.
  void EnvelopeCipher(int32_t aMethod, const uint8_t* aSessionKey, const uint8_t* aIn,
                      uint8_t* aOut, size_t aSize, bool aEncrypt);

  // Private key cache.
  std::u16string FSKDir;
  std::vector<uint8_t> FDerPrivateKey;
  int32_t FDerPrivateKeySize = 0;
  int32_t PreviousKeyRequestTimeOut = 0, PreviousLoadKeyTimeOut = 0;
  std::chrono::steady_clock::time_point LastLoadKeyTime{}, LastKeyRequestTime{};
  TEngineMutex FSKSection;
  // The key decoded from FDerPrivateKey and the bytes it came from (under
  // FSKSection): handed out again, counted, while the cached bytes stay the
  // same, as decoding and the key's blinding set-up cost about as much as a
  // signature. Only where the library counts key references.
  std::vector<uint8_t> FDecodedKeyDer;
  EVP_PKEY* FDecodedKey = nullptr;
  EVP_PKEY* DecodeCachedKey();
  void DropDecodedKey();
  // Certificate stores.
  std::u16string FSelfCertFilename;
  X509* FSelfCertificate = nullptr;
  std::u16string FAbonentsDirName, FCADirName, FCRLDirName;
  std::map<std::string, X509*> FDerAbonentsCert, FCACerts;
  // The CRLs of the CRL folder by the file that holds them (a file may hold
  // several), and those delivered since.
  std::map<std::u16string, std::vector<X509_CRL*>> FCRLs;
  // The CRLs of the folder that cannot be read (a file that cannot be read,
  // a CRL cut short): each one's issuer Name (DER) where its bytes show it,
  // empty where they do not. Each fails the checks of the certificates it
  // may concern with CX_SSL_CRL_FILE_ERROR.
  std::vector<std::string> FUnreadableCRLs;
  // Reads the CRLs of the folder aDir into FCRLs and FUnreadableCRLs
  // (SyncCertStores).
  void ReadCRLFolder(const std::u16string& aDir);
  TEngineMutex FOtherCertSection;
  // What certificate checks need from the CA certificates and CRLs, built
  // once per change of either and shared read-only by every check (under
  // FOtherCertSection; released by ResetCash).
  struct TVerifyState;
  std::shared_ptr<const TVerifyState> FVerifyState;
  // The state for the current stores: the kept one while they are the ones
  // it was built from, else a new one. Holds FOtherCertSection.
  std::shared_ptr<const TVerifyState> CurrentVerifyState(int32_t& aCode);
  // The stores synchronised with the parameters and the state built from
  // them, taken in one hold of FOtherCertSection: a check answers against
  // the stores of its own parameters even while another call changes them.
  std::shared_ptr<const TVerifyState> SyncedVerifyState(const TOSSLParam& aParam,
                                                        int32_t& aCode);
  // VerifyCertificate against a state taken before.
  int32_t VerifyCertificateWith(const TVerifyState& aState, X509* aCert, std::string_view aDer);
  // The issuer look-up of the state's store. libcrypto takes the first
  // trusted certificate whose name (and key identifier, where the
  // certificate names one) fits and never tries the next: beside a CA's key
  // change, a certificate without an authority key identifier would meet
  // the other key's certificate as often as its own. Among the CA
  // certificates aCAs that the check accepts as issuers of aCert, the one
  // whose key verifies aCert's signature is taken (one valid now first);
  // with fewer than two accepted, or none that verifies, the library's own
  // choice stands, and with it its error codes. Answers as the library's
  // look-up: 1 with a counted reference in aIssuer, 0 when there is none,
  // -1 on failure. IssuerOfChain is the function the store calls; it
  // reaches the check running on its thread (VerifyCertificateWith).
  int ChainIssuer(X509** aIssuer, X509_STORE_CTX* aCtx, X509* aCert,
                  const std::vector<X509*>& aCAs);
  static int IssuerOfChain(X509** aIssuer, X509_STORE_CTX* aCtx, X509* aCert);
  // Certificates decoded from signatures, by their DER bytes, so that a
  // signature carrying the same certificate again is checked with the
  // object decoded before (decoding costs most of a verification and
  // scales badly across threads). Counted references, at most
  // kMaxKnownSigners (emptied when full), dropped whenever the stores are
  // read again and by ResetCash. Only where the library counts certificate
  // references.
  static constexpr size_t kMaxKnownSigners = 1024;
  struct TDerHash {
    using is_transparent = void;
    size_t operator()(std::string_view aDer) const { return std::hash<std::string_view>{}(aDer); }
  };
  TEngineMutex FSignerSection;
  std::unordered_map<std::string, X509*, TDerHash, std::equal_to<>> FKnownSigners;
  // A counted reference to the certificate decoded from aDer, or nullptr.
  X509* FindKnownSigner(std::string_view aDer);
  void KeepKnownSigner(std::string_view aDer, X509* aCert);
  void ForgetKnownSigners();
};

// Starts and stops the unit's process-wide state (the module and its lock).
void StartBindingUnit();
void StopBindingUnit();

}  // namespace ossl
