/* GOST PKCS#11 module (gostp11.so): the token library the token engine loads
 * by name. Usable from C (C11) and C++.
 *
 * Layout: the native LP64 PKCS#11 of p11-kit's pkcs11.h (CK_ULONG is
 * unsigned long, 8 bytes; structures unpacked), C calling convention.
 *
 * Standard functions: a full CK_FUNCTION_LIST through C_GetFunctionList;
 * the functions the module does not do answer CKR_FUNCTION_NOT_SUPPORTED.
 * Done: C_Initialize, C_Finalize, C_GetInfo, C_GetSlotList, C_GetSlotInfo,
 * C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken,
 * C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession, C_CloseAllSessions,
 * C_GetSessionInfo, C_Login, C_Logout, C_CreateObject, C_DestroyObject,
 * C_GetAttributeValue, C_FindObjectsInit, C_FindObjects,
 * C_FindObjectsFinal, C_DigestInit, C_Digest, C_DigestUpdate,
 * C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
 * C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
 * C_GenerateKeyPair, C_GenerateRandom.
 *
 * Slots: the folder named by the environment variable CX_GOSTP11_DIR holds
 * one sub-folder "slot<N>" per slot N, each with a text file "slot.conf" of
 * "name=value" lines: description (the reader name), serial, present (1 or
 * 0, default 1) and model. No such variable or no such file: no slot. A
 * token taken out (present 0, or its folder or file gone) ends its sessions
 * and its login once a call of the module has found it out: put back, it
 * is not logged in. A model "JaCarta-2" refuses a certificate object
 * without CKA_SERIAL_NUMBER and CKA_SUBJECT (CKR_TEMPLATE_INCOMPLETE).
 *
 * Tokens are set up with C_InitToken and C_InitPIN; their objects are files
 * in the slot folder, so every process sees them. Private objects are
 * encrypted under a token key; the token key is kept wrapped under keys
 * derived (PBKDF2) from the user PIN and from the SO PIN. The PINs
 * themselves are never stored. Login state belongs to the process: while
 * the user is logged in, C_Login answers CKR_USER_ALREADY_LOGGED_IN.
 *
 * Mechanisms (none takes a parameter):
 *   CKM_GOSTR3410_KEY_PAIR_GEN (0x1200)      key type CKK_GOSTR3410; GOST R
 *       34.10-2012 with 256 bits when either template carries
 *       CKA_GOSTR3411_PARAMS 1.2.643.7.1.1.2.2, else GOST R 34.10-2001; the
 *       curve is CKA_GOSTR3410_PARAMS
 *   CKM_GOSTR3410_512_KEY_PAIR_GEN (0xD4321005)  key type CKK_GOSTR3410_512
 *   CKM_GOSTR3410 (0x1201), CKM_GOSTR3410_512 (0xD4321006)  sign or verify a
 *       digest of 32 / 64 bytes (another length: CKR_DATA_LEN_RANGE; a null
 *       output of C_Sign gives the signature length for any input)
 *   CKM_GOSTR3410_WITH_GOSTR3411 (0x1202)    GOST R 34.11-94, then sign
 *   CKM_SHA_1 (0x220), CKM_GOSTR3411 (0x1210, CryptoPro parameters),
 *   CKM_GOSTR3411_12_256 (0xD4321012), CKM_GOSTR3411_12_512 (0xD4321013)
 * Signatures are those of OpenSSL's GOST engine, so `openssl pkeyutl
 * -engine gost -verify` checks them against the digest. A public key's
 * CKA_VALUE is the 64 or 128 bytes of the key (the content of the OCTET
 * STRING in a certificate's key); one created without CKA_GOSTR3410_PARAMS
 * takes CryptoPro A (64 bytes) or TC26 512 A (128 bytes).
 *
 * Vendor functions: the request, free and PKCS#7 signature functions under
 * the Rutoken names and the JaCarta names (below), plus the JaCarta
 * pkcs7Verify and useHardwareHash. */
#ifndef GOSTP11_API_H
#define GOSTP11_API_H

#include <p11-kit-1/p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Vendor numbers (TC26's range), as pkcs11-tool sends them. */
#define GOSTP11_VENDOR_TC26 0xD4321000UL
#ifndef CKK_GOSTR3410_512
#define CKK_GOSTR3410_512 (GOSTP11_VENDOR_TC26 | 0x003UL)
#endif
#ifndef CKM_GOSTR3410_512_KEY_PAIR_GEN
#define CKM_GOSTR3410_512_KEY_PAIR_GEN (GOSTP11_VENDOR_TC26 | 0x005UL)
#endif
#ifndef CKM_GOSTR3410_512
#define CKM_GOSTR3410_512 (GOSTP11_VENDOR_TC26 | 0x006UL)
#endif
#ifndef CKM_GOSTR3411_12_256
#define CKM_GOSTR3411_12_256 (GOSTP11_VENDOR_TC26 | 0x012UL)
#endif
#ifndef CKM_GOSTR3411_12_512
#define CKM_GOSTR3411_12_512 (GOSTP11_VENDOR_TC26 | 0x013UL)
#endif

/* The environment variable that names the slots' folder. */
#define GOSTP11_DIR_VARIABLE "CX_GOSTP11_DIR"
/* The model of slot.conf whose certificates need serial and subject. */
#define GOSTP11_MODEL_JACARTA2 "JaCarta-2"

/* DER parameter OIDs the module knows. */
#define GOSTP11_OID_CRYPTOPRO_A_DER \
  { 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01 }
#define GOSTP11_OID_GOSTR3411_94_DER \
  { 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01 }
#define GOSTP11_OID_GOSTR3411_12_256_DER \
  { 0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02 }
#define GOSTP11_OID_GOSTR3411_12_512_DER \
  { 0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03 }
#define GOSTP11_OID_TC26_512_A_DER \
  { 0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01 }

/* Request (C_EX_CreateCSR / createCSR): a DER PKCS#10 request for the key
 * pair, signed with the private key, into a buffer of the library that the
 * free function releases.
 *   subject: subjectCount 8-bit text pointers, pairs of an attribute type
 *            (OID text, such as "2.5.4.3", or a short name) and its UTF-8
 *            value; subjectCount is even
 *   csr, csrLength: receive the buffer and its length
 *   attributes, attributeCount: null and 0 (no other value is taken)
 *   extensions, extensionCount: extensionCount text pointers, pairs of an
 *            extension name and its value in OpenSSL's configuration syntax
 *            ("keyUsage", "digitalSignature,keyEncipherment")
 * The user must be logged in. CKR_ARGUMENTS_BAD for null or odd arrays,
 * CKR_KEY_HANDLE_INVALID when the handles are no matching GOST key pair,
 * CKR_ATTRIBUTE_VALUE_INVALID for an unknown subject type or extension. */
typedef CK_RV GOSTP11_CREATE_CSR_FN(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                    CK_CHAR_PTR* subject, CK_ULONG subjectCount, CK_BYTE_PTR* csr,
                                    CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey,
                                    CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                                    CK_CHAR_PTR* extensions, CK_ULONG extensionCount);
typedef GOSTP11_CREATE_CSR_FN* GOSTP11_CREATE_CSR;
/* Free (C_EX_FreeBuffer / freeBuffer): releases a buffer of the request or
 * signature function; null is ignored. CKR_OK. */
typedef CK_RV GOSTP11_FREE_BUFFER_FN(CK_BYTE_PTR buffer);
typedef GOSTP11_FREE_BUFFER_FN* GOSTP11_FREE_BUFFER;
/* PKCS#7 signature (C_EX_PKCS7Sign / pkcs7Sign): a detached DER CMS
 * signature of the data (signed attributes included) with the private key,
 * carrying the certificate object's CKA_VALUE, into a buffer of the library
 * that the free function releases.
 *   chain, chainLength: null and 0 (no other value is taken)
 *   flags: 1 detached; 3 detached and hashed on the reader with a display,
 *          taken only in a slot whose description begins
 *          "SAFETECH SAFETOUCH" (elsewhere CKR_FUNCTION_NOT_SUPPORTED)
 * The user must be logged in. CKR_ARGUMENTS_BAD for null outputs, a chain
 * or other flags, CKR_OBJECT_HANDLE_INVALID when the certificate handle is
 * no certificate with a value, CKR_KEY_HANDLE_INVALID when the private key
 * is not the certificate's, CKR_ATTRIBUTE_VALUE_INVALID when the value does not
 * decode. */
typedef CK_RV GOSTP11_PKCS7_SIGN_FN(CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                                    CK_ULONG dataLength, CK_OBJECT_HANDLE certificate,
                                    CK_BYTE_PTR* signature, CK_ULONG_PTR signatureLength,
                                    CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR chain,
                                    CK_ULONG chainLength, CK_ULONG flags);
typedef GOSTP11_PKCS7_SIGN_FN* GOSTP11_PKCS7_SIGN;
/* PKCS#7 verification (pkcs7Verify): CKR_OK when the detached CMS
 * signature of the data is valid and the signer's certificate chains up to
 * a trusted certificate: the files of the folder "ca" below CX_GOSTP11_DIR,
 * each PEM (one or more certificates) or DER. CKR_SIGNATURE_INVALID for a
 * signature that does not decode or does not match the data,
 * CKR_GENERAL_ERROR for a chain that cannot be built, CKR_ARGUMENTS_BAD for
 * a null or empty signature. Works without C_Initialize. */
typedef CK_RV GOSTP11_PKCS7_VERIFY_FN(CK_BYTE_PTR signature, CK_ULONG signatureLength,
                                      CK_BYTE_PTR data, CK_ULONG dataLength);
typedef GOSTP11_PKCS7_VERIFY_FN* GOSTP11_PKCS7_VERIFY;
/* Hashing on the reader with a display (useHardwareHash): 1 turns it on,
 * CKR_OK only while a session is open on a token in a slot whose
 * description begins "SAFETECH SAFETOUCH", else CKR_FUNCTION_NOT_SUPPORTED;
 * 0 turns it off (CKR_OK); another value gives CKR_ARGUMENTS_BAD. Needs
 * C_Initialize. */
typedef CK_RV GOSTP11_USE_HARDWARE_HASH_FN(CK_ULONG on);
typedef GOSTP11_USE_HARDWARE_HASH_FN* GOSTP11_USE_HARDWARE_HASH;

#ifndef GOSTP11_NO_PROTOTYPES
/* The exports: the Rutoken name and the JaCarta name of each function both
 * sets have, then the JaCarta-only ones. */
GOSTP11_CREATE_CSR_FN C_EX_CreateCSR, createCSR;
GOSTP11_FREE_BUFFER_FN C_EX_FreeBuffer, freeBuffer;
GOSTP11_PKCS7_SIGN_FN C_EX_PKCS7Sign, pkcs7Sign;
GOSTP11_PKCS7_VERIFY_FN pkcs7Verify;
GOSTP11_USE_HARDWARE_HASH_FN useHardwareHash;
#endif

#ifdef __cplusplus
}
#endif

#endif /* GOSTP11_API_H */
