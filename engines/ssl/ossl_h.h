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

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Cryp_dll.h"
#include "Co_types.h"
#include "platform/platform.h"

namespace ossl {

// Result codes of the engine and its provider context. Library errors are
// positive (LastOpenSSLError).
enum TOsslCode : int32_t {
  kOk = 0,
  kNotInitialised = -1,
  kNoMemory = -6,
  kRandomSeedFailed = -10,
  kBadCertFormat = -13,
  kException = -14,
  kCertFileError = -15,
  kNoPublicKey = -16,
  kNoSerial = -24,
  kBadPointerOrLength = -25,
  kBadTimeOutOrLength = -26,
  kBadHashAlg = -30,
  kNotSupported = -47,
  kBadCrlFormat = -52,
  kCrlFileError = -53,
  kBadKeyLength = -58,
  kNoSuchParam = -62,
  kRandomNoLibrary = -63,
  kRandomIncomplete = -64,
  kNoLibrary = -65,
  kIncompleteLibrary = -66,
  kUnsupportedVersion = -69,
  kNoRsaKey = -70,
  kCertVerifyBase = -200,  // -(200 + n) for the library's verification error n
};

// The file name the library is loaded under; the platform maps it to
// libcrypto.so.3 unless CX_LIBRARY_ALIASES names another file.
inline constexpr char16_t kLibraryName[] = u"libeay32.dll";

// ---- Entry points ------------------------------------------------------------

// Types of the entries that OpenSSL 3's headers no longer declare.
using TVoidFn = void (*)();
using TIntFn = int (*)();
using TShaFn = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
using TDsaGetExNewIndexFn = int (*)(long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*,
                                    CRYPTO_EX_free*);
using TI2cAsn1IntegerFn = int (*)(ASN1_INTEGER*, unsigned char**);
using TRc5SetKeyFn = void (*)(void*, int, const unsigned char*, int);
using TRc5EcbFn = void (*)(const unsigned char*, unsigned char*, void*, int);
using TRc5CbcFn = void (*)(const unsigned char*, unsigned char*, long, void*, unsigned char*,
                           int);

#define OSSL_H(n) decltype(&::n)
// X(name, type, required, names tried after ("a\0b\0"), shim)
#define OSSL_ENTRIES(X)                                                                       \
  /* error queue */                                                                          \
  X(ERR_load_crypto_strings, TVoidFn, true, nullptr, &kShimLoadCryptoStrings)                \
  X(ERR_free_strings, TVoidFn, true, nullptr, &kShimNothing)                                 \
  X(ERR_load_DSA_strings, OSSL_H(ERR_load_DSA_strings), true, nullptr, nullptr)              \
  X(ERR_get_error, OSSL_H(ERR_get_error), true, nullptr, nullptr)                            \
  X(ERR_error_string, OSSL_H(ERR_error_string), true, nullptr, nullptr)                      \
  X(ERR_load_RSA_strings, OSSL_H(ERR_load_RSA_strings), true, nullptr, nullptr)              \
  /* one-shot digests */                                                                     \
  X(SHA, TShaFn, true, nullptr, &kShimSha0)                                                  \
  X(SHA1, OSSL_H(SHA1), true, nullptr, nullptr)                                              \
  X(MD5, OSSL_H(MD5), true, nullptr, nullptr)                                                \
  /* DSA */                                                                                  \
  X(DSA_new, OSSL_H(DSA_new), true, nullptr, nullptr)                                        \
  X(DSA_free, OSSL_H(DSA_free), true, nullptr, nullptr)                                      \
  X(DSA_generate_parameters, OSSL_H(DSA_generate_parameters), true, nullptr, nullptr)        \
  X(DSA_generate_key, OSSL_H(DSA_generate_key), true, nullptr, nullptr)                      \
  X(DSA_size, OSSL_H(DSA_size), true, nullptr, nullptr)                                      \
  X(DSA_sign_setup, OSSL_H(DSA_sign_setup), true, nullptr, nullptr)                          \
  X(DSA_sign, OSSL_H(DSA_sign), true, nullptr, nullptr)                                      \
  X(DSA_verify, OSSL_H(DSA_verify), true, nullptr, nullptr)                                  \
  X(DSA_get_ex_new_index, TDsaGetExNewIndexFn, true, nullptr, &kShimDsaGetExNewIndex)        \
  X(DSA_set_ex_data, OSSL_H(DSA_set_ex_data), true, nullptr, nullptr)                        \
  X(DSA_get_ex_data, OSSL_H(DSA_get_ex_data), true, nullptr, nullptr)                        \
  X(i2d_DSAPublicKey, OSSL_H(i2d_DSAPublicKey), true, nullptr, nullptr)                      \
  X(i2d_DSAPrivateKey, OSSL_H(i2d_DSAPrivateKey), true, nullptr, nullptr)                    \
  X(i2d_DSAparams, OSSL_H(i2d_DSAparams), true, nullptr, nullptr)                            \
  X(d2i_DSAPublicKey, OSSL_H(d2i_DSAPublicKey), true, nullptr, nullptr)                      \
  X(d2i_DSAPrivateKey, OSSL_H(d2i_DSAPrivateKey), true, nullptr, nullptr)                    \
  X(d2i_DSAparams, OSSL_H(d2i_DSAparams), true, nullptr, nullptr)                            \
  /* RSA */                                                                                  \
  X(RSA_new, OSSL_H(RSA_new), true, nullptr, nullptr)                                        \
  X(RSA_free, OSSL_H(RSA_free), true, nullptr, nullptr)                                      \
  X(RSA_size, OSSL_H(RSA_size), true, nullptr, nullptr)                                      \
  X(RSA_public_encrypt, OSSL_H(RSA_public_encrypt), true, nullptr, nullptr)                  \
  X(RSA_private_encrypt, OSSL_H(RSA_private_encrypt), true, nullptr, nullptr)                \
  X(RSA_public_decrypt, OSSL_H(RSA_public_decrypt), true, nullptr, nullptr)                  \
  X(RSA_private_decrypt, OSSL_H(RSA_private_decrypt), true, nullptr, nullptr)                \
  X(RSA_generate_key, OSSL_H(RSA_generate_key), true, nullptr, nullptr)                      \
  X(RSA_sign, OSSL_H(RSA_sign), true, nullptr, nullptr)                                      \
  X(RSA_verify, OSSL_H(RSA_verify), true, nullptr, nullptr)                                  \
  X(RSA_print, OSSL_H(RSA_print), true, nullptr, nullptr)                                    \
  X(d2i_X509_SIG, OSSL_H(d2i_X509_SIG), false, nullptr, nullptr)                             \
  /* version: looked up by the version check */                                             \
  X(SSLeay, OSSL_H(OpenSSL_version_num), false, "OpenSSL_version_num\0", nullptr)            \
  /* ciphers */                                                                              \
  X(RC4_set_key, OSSL_H(RC4_set_key), true, nullptr, nullptr)                                \
  X(RC4, OSSL_H(RC4), true, nullptr, nullptr)                                                \
  X(RC2_set_key, OSSL_H(RC2_set_key), true, nullptr, nullptr)                                \
  X(RC2_ecb_encrypt, OSSL_H(RC2_ecb_encrypt), true, nullptr, nullptr)                        \
  X(RC2_cbc_encrypt, OSSL_H(RC2_cbc_encrypt), true, nullptr, nullptr)                        \
  X(RC5_32_set_key, TRc5SetKeyFn, false, nullptr, nullptr)                                   \
  X(RC5_32_ecb_encrypt, TRc5EcbFn, false, nullptr, nullptr)                                  \
  X(RC5_32_cbc_encrypt, TRc5CbcFn, false, nullptr, nullptr)                                  \
  /* certificates */                                                                         \
  X(d2i_X509, OSSL_H(d2i_X509), true, nullptr, nullptr)                                      \
  X(i2d_X509, OSSL_H(i2d_X509), true, nullptr, nullptr)                                      \
  X(X509_free, OSSL_H(X509_free), true, nullptr, nullptr)                                    \
  X(X509_verify, OSSL_H(X509_verify), true, nullptr, nullptr)                                \
  X(X509_get_pubkey, OSSL_H(X509_get_pubkey), true, nullptr, nullptr)                        \
  X(X509_dup, OSSL_H(X509_dup), true, nullptr, nullptr)                                      \
  X(PEM_read_X509, OSSL_H(PEM_read_X509), true, nullptr, nullptr)                            \
  X(X509_get_serialNumber, OSSL_H(X509_get_serialNumber), true, nullptr, nullptr)            \
  X(X509_get_issuer_name, OSSL_H(X509_get_issuer_name), true, nullptr, nullptr)              \
  X(X509_get_subject_name, OSSL_H(X509_get_subject_name), true, nullptr, nullptr)            \
  X(X509_certificate_type, OSSL_H(X509_certificate_type), true, nullptr, nullptr)            \
  X(X509_print, OSSL_H(X509_print), true, nullptr, nullptr)                                  \
  X(i2c_ASN1_INTEGER, TI2cAsn1IntegerFn, true, nullptr, &kShimI2cAsn1Integer)                \
  /* requests */                                                                             \
  X(X509_REQ_new, OSSL_H(X509_REQ_new), true, nullptr, nullptr)                              \
  X(X509_REQ_free, OSSL_H(X509_REQ_free), true, nullptr, nullptr)                            \
  X(i2d_X509_REQ, OSSL_H(i2d_X509_REQ), true, nullptr, nullptr)                              \
  X(d2i_X509_REQ, OSSL_H(d2i_X509_REQ), true, nullptr, nullptr)                              \
  X(X509_REQ_verify, OSSL_H(X509_REQ_verify), true, nullptr, nullptr)                        \
  X(X509_REQ_sign, OSSL_H(X509_REQ_sign), true, nullptr, nullptr)                            \
  X(X509_REQ_set_version, OSSL_H(X509_REQ_set_version), true, nullptr, nullptr)              \
  X(X509_REQ_set_subject_name, OSSL_H(X509_REQ_set_subject_name), true, nullptr, nullptr)    \
  X(X509_REQ_set_pubkey, OSSL_H(X509_REQ_set_pubkey), true, nullptr, nullptr)                \
  X(X509_REQ_get_pubkey, OSSL_H(X509_REQ_get_pubkey), true, nullptr, nullptr)                \
  X(X509_REQ_extension_nid, OSSL_H(X509_REQ_extension_nid), true, nullptr, nullptr)          \
  X(X509_REQ_get_extension_nids, OSSL_H(X509_REQ_get_extension_nids), true, nullptr, nullptr) \
  X(X509_REQ_set_extension_nids, OSSL_H(X509_REQ_set_extension_nids), true, nullptr, nullptr) \
  X(X509_REQ_get_extensions, OSSL_H(X509_REQ_get_extensions), true, nullptr, nullptr)        \
  X(X509_REQ_add_extensions, OSSL_H(X509_REQ_add_extensions), true, nullptr, nullptr)        \
  X(X509_REQ_get_attr_count, OSSL_H(X509_REQ_get_attr_count), true, nullptr, nullptr)        \
  X(X509_REQ_get_attr_by_NID, OSSL_H(X509_REQ_get_attr_by_NID), true, nullptr, nullptr)      \
  X(X509_REQ_get_attr_by_OBJ, OSSL_H(X509_REQ_get_attr_by_OBJ), true, nullptr, nullptr)      \
  X(X509_REQ_get_attr, OSSL_H(X509_REQ_get_attr), true, nullptr, nullptr)                    \
  X(X509_REQ_delete_attr, OSSL_H(X509_REQ_delete_attr), true, nullptr, nullptr)              \
  X(X509_REQ_add1_attr, OSSL_H(X509_REQ_add1_attr), true, nullptr, nullptr)                  \
  X(X509_REQ_add1_attr_by_OBJ, OSSL_H(X509_REQ_add1_attr_by_OBJ), true, nullptr, nullptr)    \
  X(X509_REQ_add1_attr_by_NID, OSSL_H(X509_REQ_add1_attr_by_NID), true, nullptr, nullptr)    \
  X(X509_REQ_add1_attr_by_txt, OSSL_H(X509_REQ_add1_attr_by_txt), true, nullptr, nullptr)    \
  /* objects */                                                                              \
  X(OBJ_dup, OSSL_H(OBJ_dup), true, nullptr, nullptr)                                        \
  X(OBJ_nid2obj, OSSL_H(OBJ_nid2obj), true, nullptr, nullptr)                                \
  X(OBJ_nid2ln, OSSL_H(OBJ_nid2ln), true, nullptr, nullptr)                                  \
  X(OBJ_nid2sn, OSSL_H(OBJ_nid2sn), true, nullptr, nullptr)                                  \
  X(OBJ_obj2nid, OSSL_H(OBJ_obj2nid), true, nullptr, nullptr)                                \
  X(OBJ_txt2obj, OSSL_H(OBJ_txt2obj), true, nullptr, nullptr)                                \
  X(OBJ_obj2txt, OSSL_H(OBJ_obj2txt), true, nullptr, nullptr)                                \
  X(OBJ_txt2nid, OSSL_H(OBJ_txt2nid), true, nullptr, nullptr)                                \
  X(OBJ_ln2nid, OSSL_H(OBJ_ln2nid), true, nullptr, nullptr)                                  \
  X(OBJ_sn2nid, OSSL_H(OBJ_sn2nid), true, nullptr, nullptr)                                  \
  X(OBJ_cmp, OSSL_H(OBJ_cmp), true, nullptr, nullptr)                                        \
  X(OBJ_new_nid, OSSL_H(OBJ_new_nid), true, nullptr, nullptr)                                \
  X(OBJ_add_object, OSSL_H(OBJ_add_object), true, nullptr, nullptr)                          \
  X(OBJ_create, OSSL_H(OBJ_create), true, nullptr, nullptr)                                  \
  X(OBJ_cleanup, TVoidFn, true, nullptr, &kShimNothing)                                      \
  X(OBJ_create_objects, OSSL_H(OBJ_create_objects), true, nullptr, nullptr)                  \
  X(OBJ_NAME_init, OSSL_H(OBJ_NAME_init), true, nullptr, nullptr)                            \
  /* start-up */                                                                             \
  X(SSL_library_init, TIntFn, false, nullptr, nullptr)                                       \
  X(OpenSSL_add_all_ciphers, TVoidFn, true, nullptr, &kShimAddAllCiphers)                    \
  X(OpenSSL_add_all_digests, TVoidFn, true, nullptr, &kShimAddAllDigests)                    \
  /* digests and keys */                                                                     \
  X(EVP_get_digestbyname, OSSL_H(EVP_get_digestbyname), true, nullptr, nullptr)              \
  X(EVP_DigestInit, OSSL_H(EVP_DigestInit), true, nullptr, nullptr)                          \
  X(EVP_DigestUpdate, OSSL_H(EVP_DigestUpdate), true, nullptr, nullptr)                      \
  X(EVP_DigestFinal, OSSL_H(EVP_DigestFinal), true, nullptr, nullptr)                        \
  X(EVP_SignFinal, OSSL_H(EVP_SignFinal), true, nullptr, nullptr)                            \
  X(EVP_VerifyFinal, OSSL_H(EVP_VerifyFinal), true, nullptr, nullptr)                        \
  X(EVP_PKEY_new, OSSL_H(EVP_PKEY_new), true, nullptr, nullptr)                              \
  X(EVP_PKEY_free, OSSL_H(EVP_PKEY_free), true, nullptr, nullptr)                            \
  X(EVP_PKEY_decrypt, OSSL_H(EVP_PKEY_decrypt), true, nullptr, nullptr)                      \
  X(EVP_PKEY_encrypt, OSSL_H(EVP_PKEY_encrypt), true, nullptr, nullptr)                      \
  X(EVP_PKEY_type, OSSL_H(EVP_PKEY_type), true, nullptr, nullptr)                            \
  X(EVP_PKEY_bits, OSSL_H(EVP_PKEY_get_bits), true, "EVP_PKEY_get_bits\0", nullptr)          \
  X(EVP_PKEY_size, OSSL_H(EVP_PKEY_get_size), true, "EVP_PKEY_get_size\0", nullptr)          \
  X(EVP_PKEY_assign, OSSL_H(EVP_PKEY_assign), true, nullptr, nullptr)                        \
  X(EVP_PKEY_get1_RSA, OSSL_H(EVP_PKEY_get1_RSA), true, nullptr, nullptr)                    \
  X(i2d_PrivateKey, OSSL_H(i2d_PrivateKey), true, nullptr, nullptr)                          \
  X(d2i_PrivateKey, OSSL_H(d2i_PrivateKey), true, nullptr, nullptr)                          \
  X(i2d_RSA_PUBKEY, OSSL_H(i2d_RSA_PUBKEY), true, nullptr, nullptr)                          \
  X(d2i_RSA_PUBKEY, OSSL_H(d2i_RSA_PUBKEY), true, nullptr, nullptr)                          \
  /* names */                                                                                \
  X(X509_NAME_new, OSSL_H(X509_NAME_new), true, nullptr, nullptr)                            \
  X(X509_NAME_free, OSSL_H(X509_NAME_free), true, nullptr, nullptr)                          \
  X(X509_NAME_cmp, OSSL_H(X509_NAME_cmp), true, nullptr, nullptr)                            \
  X(X509_NAME_get_index_by_NID, OSSL_H(X509_NAME_get_index_by_NID), true, nullptr, nullptr)  \
  X(X509_NAME_get_index_by_OBJ, OSSL_H(X509_NAME_get_index_by_OBJ), true, nullptr, nullptr)  \
  X(X509_NAME_get_entry, OSSL_H(X509_NAME_get_entry), true, nullptr, nullptr)                \
  X(X509_NAME_delete_entry, OSSL_H(X509_NAME_delete_entry), true, nullptr, nullptr)          \
  X(X509_NAME_add_entry, OSSL_H(X509_NAME_add_entry), true, nullptr, nullptr)                \
  X(X509_NAME_add_entry_by_OBJ, OSSL_H(X509_NAME_add_entry_by_OBJ), true, nullptr, nullptr)  \
  X(X509_NAME_add_entry_by_NID, OSSL_H(X509_NAME_add_entry_by_NID), true, nullptr, nullptr)  \
  X(X509_NAME_add_entry_by_txt, OSSL_H(X509_NAME_add_entry_by_txt), true, nullptr, nullptr)  \
  X(X509_NAME_ENTRY_create_by_txt, OSSL_H(X509_NAME_ENTRY_create_by_txt), true, nullptr,     \
    nullptr)                                                                                 \
  X(X509_NAME_ENTRY_create_by_NID, OSSL_H(X509_NAME_ENTRY_create_by_NID), true, nullptr,     \
    nullptr)                                                                                 \
  X(X509_NAME_ENTRY_create_by_OBJ, OSSL_H(X509_NAME_ENTRY_create_by_OBJ), true, nullptr,     \
    nullptr)                                                                                 \
  X(X509_NAME_ENTRY_set_object, OSSL_H(X509_NAME_ENTRY_set_object), true, nullptr, nullptr)  \
  X(X509_NAME_ENTRY_set_data, OSSL_H(X509_NAME_ENTRY_set_data), true, nullptr, nullptr)      \
  X(X509_NAME_ENTRY_get_object, OSSL_H(X509_NAME_ENTRY_get_object), true, nullptr, nullptr)  \
  X(X509_NAME_ENTRY_get_data, OSSL_H(X509_NAME_ENTRY_get_data), true, nullptr, nullptr)      \
  /* memory and BIO */                                                                       \
  X(BUF_MEM_new, OSSL_H(BUF_MEM_new), true, nullptr, nullptr)                                \
  X(BUF_MEM_free, OSSL_H(BUF_MEM_free), true, nullptr, nullptr)                              \
  X(BUF_MEM_grow, OSSL_H(BUF_MEM_grow), true, nullptr, nullptr)                              \
  X(BIO_new, OSSL_H(BIO_new), true, nullptr, nullptr)                                        \
  X(BIO_free, OSSL_H(BIO_free), true, nullptr, nullptr)                                      \
  X(BIO_s_mem, OSSL_H(BIO_s_mem), true, nullptr, nullptr)                                    \
  X(BIO_new_file, OSSL_H(BIO_new_file), true, nullptr, nullptr)                              \
  X(BIO_free_all, OSSL_H(BIO_free_all), true, nullptr, nullptr)                              \
  X(BIO_read, OSSL_H(BIO_read), true, nullptr, nullptr)                                      \
  X(BIO_write, OSSL_H(BIO_write), true, nullptr, nullptr)                                    \
  X(BIO_ctrl, OSSL_H(BIO_ctrl), true, nullptr, nullptr)                                      \
  /* PKCS#7 */                                                                               \
  X(PKCS7_sign, OSSL_H(PKCS7_sign), true, nullptr, nullptr)                                  \
  X(PKCS7_free, OSSL_H(PKCS7_free), true, nullptr, nullptr)                                  \
  X(i2d_PKCS7, OSSL_H(i2d_PKCS7), true, nullptr, nullptr)                                    \
  X(i2d_PKCS7_bio, OSSL_H(i2d_PKCS7_bio), true, nullptr, nullptr)                            \
  X(d2i_PKCS7, OSSL_H(d2i_PKCS7), true, nullptr, nullptr)                                    \
  X(d2i_PKCS7_bio, OSSL_H(d2i_PKCS7_bio), true, nullptr, nullptr)                            \
  X(PKCS7_get0_signers, OSSL_H(PKCS7_get0_signers), true, nullptr, nullptr)                  \
  X(PKCS7_verify, OSSL_H(PKCS7_verify), true, nullptr, nullptr)                              \
  /* stacks and time */                                                                      \
  X(sk_num, OSSL_H(OPENSSL_sk_num), true, "OPENSSL_sk_num\0", nullptr)                       \
  X(sk_value, OSSL_H(OPENSSL_sk_value), true, "OPENSSL_sk_value\0", nullptr)                 \
  X(sk_push, OSSL_H(OPENSSL_sk_push), true, "OPENSSL_sk_push\0", nullptr)                    \
  X(sk_new_null, OSSL_H(OPENSSL_sk_new_null), true, "OPENSSL_sk_new_null\0", nullptr)        \
  X(sk_free, OSSL_H(OPENSSL_sk_free), true, "OPENSSL_sk_free\0", nullptr)                    \
  X(sk_pop_free, OSSL_H(OPENSSL_sk_pop_free), true, "OPENSSL_sk_pop_free\0", nullptr)        \
  X(ASN1_UTCTIME_print, OSSL_H(ASN1_UTCTIME_print), true, nullptr, nullptr)                  \
  /* store */                                                                                \
  X(X509_STORE_new, OSSL_H(X509_STORE_new), true, nullptr, nullptr)                          \
  X(X509_STORE_free, OSSL_H(X509_STORE_free), true, nullptr, nullptr)                        \
  X(X509_STORE_set_flags, OSSL_H(X509_STORE_set_flags), true, nullptr, nullptr)              \
  X(X509_STORE_add_cert, OSSL_H(X509_STORE_add_cert), true, nullptr, nullptr)                \
  X(X509_STORE_add_crl, OSSL_H(X509_STORE_add_crl), true, nullptr, nullptr)                  \
  X(X509_STORE_CTX_new, OSSL_H(X509_STORE_CTX_new), true, nullptr, nullptr)                  \
  X(X509_STORE_CTX_free, OSSL_H(X509_STORE_CTX_free), true, nullptr, nullptr)                \
  X(X509_STORE_CTX_init, OSSL_H(X509_STORE_CTX_init), true, nullptr, nullptr)                \
  X(X509_STORE_CTX_trusted_stack, OSSL_H(X509_STORE_CTX_set0_trusted_stack), true,           \
    "X509_STORE_CTX_set0_trusted_stack\0", nullptr)                                          \
  X(X509_STORE_CTX_cleanup, OSSL_H(X509_STORE_CTX_cleanup), true, nullptr, nullptr)          \
  X(X509_STORE_CTX_get_error, OSSL_H(X509_STORE_CTX_get_error), true, nullptr, nullptr)      \
  X(X509_STORE_CTX_get_error_depth, OSSL_H(X509_STORE_CTX_get_error_depth), true, nullptr,   \
    nullptr)                                                                                 \
  X(X509_STORE_CTX_set_cert, OSSL_H(X509_STORE_CTX_set_cert), true, nullptr, nullptr)        \
  X(X509_STORE_CTX_set_chain, OSSL_H(X509_STORE_CTX_set0_untrusted), true,                   \
    "X509_STORE_CTX_set0_untrusted\0", nullptr)                                              \
  X(X509_STORE_CTX_set_purpose, OSSL_H(X509_STORE_CTX_set_purpose), true, nullptr, nullptr)  \
  X(X509_STORE_CTX_set_trust, OSSL_H(X509_STORE_CTX_set_trust), true, nullptr, nullptr)      \
  X(X509_STORE_CTX_set_flags, OSSL_H(X509_STORE_CTX_set_flags), true, nullptr, nullptr)      \
  X(X509_verify_cert, OSSL_H(X509_verify_cert), true, nullptr, nullptr)                      \
  /* CRLs */                                                                                 \
  X(X509_CRL_verify, OSSL_H(X509_CRL_verify), true, nullptr, nullptr)                        \
  X(X509_CRL_new, OSSL_H(X509_CRL_new), true, nullptr, nullptr)                              \
  X(X509_CRL_dup, OSSL_H(X509_CRL_dup), true, nullptr, nullptr)                              \
  X(X509_CRL_free, OSSL_H(X509_CRL_free), true, nullptr, nullptr)                            \
  X(i2d_X509_CRL, OSSL_H(i2d_X509_CRL), true, nullptr, nullptr)                              \
  X(d2i_X509_CRL, OSSL_H(d2i_X509_CRL), true, nullptr, nullptr)                              \
  /* accessors for what older code read from the structures */                               \
  X(X509_get0_notBefore, OSSL_H(X509_get0_notBefore), true, nullptr, nullptr)                \
  X(X509_get0_notAfter, OSSL_H(X509_get0_notAfter), true, nullptr, nullptr)                  \
  X(X509_CRL_get_issuer, OSSL_H(X509_CRL_get_issuer), true, nullptr, nullptr)                \
  X(X509_CRL_get_REVOKED, OSSL_H(X509_CRL_get_REVOKED), true, nullptr, nullptr)              \
  X(X509_REVOKED_get0_serialNumber, OSSL_H(X509_REVOKED_get0_serialNumber), true, nullptr,   \
    nullptr)                                                                                 \
  X(X509_REQ_get_subject_name, OSSL_H(X509_REQ_get_subject_name), true, nullptr, nullptr)    \
  X(X509_NAME_entry_count, OSSL_H(X509_NAME_entry_count), true, nullptr, nullptr)            \
  X(X509_get_X509_PUBKEY, OSSL_H(X509_get_X509_PUBKEY), true, nullptr, nullptr)              \
  X(X509_PUBKEY_get0_param, OSSL_H(X509_PUBKEY_get0_param), true, nullptr, nullptr)          \
  X(ASN1_STRING_type, OSSL_H(ASN1_STRING_type), true, nullptr, nullptr)                      \
  X(ASN1_STRING_get0_data, OSSL_H(ASN1_STRING_get0_data), true, nullptr, nullptr)            \
  X(ASN1_STRING_length, OSSL_H(ASN1_STRING_length), true, nullptr, nullptr)                  \
  X(X509_SIG_get0, OSSL_H(X509_SIG_get0), true, nullptr, nullptr)                            \
  X(X509_ALGOR_get0, OSSL_H(X509_ALGOR_get0), true, nullptr, nullptr)                        \
  X(RSA_get0_n, OSSL_H(RSA_get0_n), true, nullptr, nullptr)                                  \
  X(BN_cmp, OSSL_H(BN_cmp), true, nullptr, nullptr)                                          \
  X(CRYPTO_free, OSSL_H(CRYPTO_free), true, nullptr, nullptr)                                \
  X(X509_verify_cert_error_string, OSSL_H(X509_verify_cert_error_string), true, nullptr,     \
    nullptr)

// A function of our own standing in for an entry the library lacks. It
// counts as bound only when every library function it calls is bound.
struct TShim {
  void* Function;
  const char* Needs;  // the library function it calls, or nullptr
};
extern const TShim kShimLoadCryptoStrings, kShimNothing, kShimSha0, kShimDsaGetExNewIndex,
    kShimI2cAsn1Integer, kShimAddAllCiphers, kShimAddAllDigests, kShimInitAllAlgorithms;

// One binding row, as the table describes it.
struct TBindRow {
  const char* Name;
  bool Required;
  const char* Alternatives;  // "a\0b\0", or nullptr
  const TShim* Shim;
};

// Every row of OSSL_ENTRIES, in table order.
std::vector<TBindRow> BindingRows();

// Resolves one row in the module: the name, then the names tried after it,
// then the shim (when what it calls is bound). nullptr when none.
void* ResolveRow(plat::HMODULE aModule, const TBindRow& aRow);

// Loads a library for a holder that releases it later: CxhubLoadLibrary
// gives an already loaded module back without a new reference, so in that
// case one is taken by loading the module's own file again. nullptr when the
// library cannot be loaded.
plat::HMODULE LoadOwnReference(const std::u16string& aName);
// Releases one reference taken by LoadOwnReference; sets the handle to nil.
void ReleaseOwnReference(plat::HMODULE& aModule);

// SHA-0 (FIPS 180: SHA-1 without the rotation in the message schedule).
unsigned char* Sha0(const unsigned char* aData, size_t aSize, unsigned char* aDigest);

// ---- Conversions that need no library -------------------------------------------

// Base64 body of a text: CR LF, CR and LF removed, then decoded; errors give
// an empty result. Returns the number of bytes decoded.
int32_t DecodeBase64Body(const char* aText, int32_t aLength, std::vector<uint8_t>& aOut);
// Base64 in lines of 76 characters joined by CR LF, no line end at the end.
std::string EncodeBase64Lines(const void* aData, int32_t aLength);
// "Mar  5 07:08:09 2021 GMT" -> "05-03-21 07:08:09". Raises EConvertError
// when the day is no number.
std::u16string ConvertASN1TimeText(std::u16string_view s);
// The text as big-endian UTF-16 into the buffer; aSize in: the buffer's size
// in bytes, out: the number of characters. False when it does not fit.
bool StringToInverseUnicode(std::u16string_view aText, void* aBuffer, int32_t& aSize);
// The caller-buffer protocol: a nil buffer gives the size and 0, a short one
// the size and aShortCode with nothing written, else the copy and its size.
int32_t ToCallerBuffer(int32_t aShortCode, const void* aData, int32_t aSize, void* aOut,
                       int32_t& aOutSize);
// The room an envelope for aAbonents recipients adds to the data.
int32_t GetMaxEncodeAdditionFor(int32_t aAbonents);

// ---- The provider context ----------------------------------------------------------------

// Parameters of one operation, derived from the engine's parameters.
struct TOSSLParam {
  std::u16string SKDir, SKFile, SelfCertFilename, AbonentsDirName, CADirName, CRLDirName, SVMode;
};

enum TOsslPkeyTypes : int32_t {
  osslIncorrectFormat = 0,
  osslRequest = 1,
  osslUserCertificate = 2,
  osslCACertificate = 3
};

class TOpenSSL_DLL : public TCrypto_DLL {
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
  X509_CRL* ReadCRL(const void* aBuf, int32_t aSize, int32_t& aCode);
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

  // The engine's password callback, stored when the context is created.
  TPassRequestFunc FPassReqFunc = nullptr;

  // The entry points.
#define OSSL_FIELD(n, T, R, A, S) T F##n = nullptr;
  OSSL_ENTRIES(OSSL_FIELD)
#undef OSSL_FIELD

 private:
  void BindEntries(plat::HMODULE aModule);
  void InitAllAlgorithms();
  int32_t CertReport(X509* aCert, std::u16string& aDump);
  int32_t ReqReport(X509_REQ* aReq, std::u16string& aDump);
  std::u16string NameLines(X509_NAME* aName, std::u16string_view aPrefix);
  std::u16string NameEntryText(X509_NAME_ENTRY* aEntry);
  std::u16string TimeText(const ASN1_TIME* aTime);

  // Session key of envelopes.
  std::vector<uint8_t> FSessionKey;
  std::mutex FSessionKeySection;
  // Private key cache.
  std::u16string FSKDir;
  std::vector<uint8_t> FDerPrivateKey;
  int32_t FDerPrivateKeySize = 0;
  int32_t PreviousKeyRequestTimeOut = 0, PreviousLoadKeyTimeOut = 0;
  std::mutex FSKSection;
  // Certificate stores.
  std::u16string FSelfCertFilename;
  X509* FSelfCertificate = nullptr;
  std::u16string FAbonentsDirName, FCADirName, FCRLDirName;
  std::map<std::string, X509*> FDerAbonentsCert, FCACerts;
  std::map<std::u16string, X509_CRL*> FCRLs;
  std::mutex FOtherCertSection;
};

// Starts and stops the unit's process-wide state (the module and its lock).
void StartBindingUnit();
void StopBindingUnit();

}  // namespace ossl
