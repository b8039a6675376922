/* Message-PRO library (mespro3.so, loaded as "mespro3.dll"): the entry
 * points the Message-PRO engine binds. Usable from C (C11) and C++.
 *
 * Conventions. int is 32 bits. An entry that answers int answers 0 for
 * success and a library code otherwise; an entry that answers a pointer
 * answers nil on failure. Either way GetMessageProLastError() then gives
 * the calling thread's last code. Texts and buffers the library hands out
 * are released with FreeBuffer. Paths and texts going in are 8-bit in the
 * code page set by SetInputCodePage (5: Windows-1251, the only one taken),
 * with "\" or "/" as separators.
 *
 * Key sets (PSE): a folder whose "*.key" files, in it or one sub-folder
 * down, each hold a PEM "PUBLIC KEY" and a PKCS#8 "PRIVATE KEY" or PBES2
 * "ENCRYPTED PRIVATE KEY". An encrypted key asks the key-password callback
 * (buffer of size + 1 bytes, the key file name); a refused or wrong
 * password calls the key-error callback with 107 and the load answers 107.
 * Loaded keys are kept per file; a signer takes the key whose public key
 * is that of its certificate. ClearCAs drops the loaded keys with the CAs
 * and CRLs (their memory cleared).
 *
 * Certificate verification flags: 0x80000000 (or 0) checks everything;
 * bit 0 skips certificate times, bit 1 CRL times, bit 3 the chain.
 * Certificate failures are OpenSSL's X509 verify codes 2..23.
 *
 * Names the engine binds but never calls answer 202.
 *
 * Sessions (this library's own addition, outside the list the engine binds
 * by name): a session holds the keys, the CA and CRL folders, the CAs and
 * the certificates added while it is selected on the calling thread, and
 * signing, verification and envelopes there use only what it holds. Each
 * engine context works in a session of its own, so that one user's context
 * opens no envelope made for another and trusts no other context's CAs.
 * ClearCAs clears the selected session only. A CA or CRL folder is read
 * for every session that names it: a session that adds or clears it reads
 * it again, and every session naming it sees the new contents at once.
 * A caller that selects no session works in the library-wide session,
 * which also signs and decrypts with the keys of every session (the one
 * list of keys a library without sessions keeps). */
#ifndef MESPRO3_API_H
#define MESPRO3_API_H

#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MP_CALL CX_STDCALL

/* Certificate information record: pointer slots (NUL-terminated texts,
 * released by FreeCertificateInfo). Slot n stands at byte offset 4 * n of
 * the 32-bit layout. */
enum {
  MP_CERT_INFO_SLOTS = 24,
  MP_CERT_SERIAL = 1,      /* upper-case hexadecimal */
  MP_CERT_NOT_BEFORE = 2,  /* "dd.mm.yyyy hh:mm:ss" (UTC) */
  MP_CERT_NOT_AFTER = 3,
  MP_CERT_UID = 18,        /* subject common name, UTF-8 */
  MP_CERT_KEY_TEXT = 20,   /* "Public Key Algorithm: <name>\n" then the key dump */
  MP_CERT_SIGNATURE = 22,
  MP_CERT_FULL_TEXT = 23,
  MP_REQ_INFO_SLOTS = 12,
  MP_REQ_KEY_TEXT = 10,
  MP_REQ_FULL_TEXT = 11
};
typedef struct MP_CERT_INFO { char* Slot[MP_CERT_INFO_SLOTS]; } MP_CERT_INFO;
typedef struct MP_REQUEST_INFO { char* Slot[MP_REQ_INFO_SLOTS]; } MP_REQUEST_INFO;

/* Sources of AddSigner, AddRecipient and MP_GetCertificateContext. */
enum { MP_SOURCE_FILE = 0, MP_SOURCE_SERIAL = 2, MP_SOURCE_BUFFER = 4 };
/* PKCS#7 types of GetPKCS7TypeBufferEx, GetPKCS7Param kinds, flags. */
enum { MP_PKCS7_SIGNED = 1, MP_PKCS7_ENVELOPED = 3 };
enum { MP_PKCS7_PARAM_SIGNATURE = 2 };
enum { MP_PKCS7_FLAG_HARDWARE_DIGEST = 4 };
/* GetTokenInfo types. */
enum { MP_TOKEN_NAME = 1, MP_TOKEN_SERIAL = 2, MP_TOKEN_READER = 3 };

/* Password callback: fills buf (size + 1 bytes) and answers the length, or
 * 0 or less to refuse. keyName is the key file or token path, or nil. */
typedef int(MP_CALL* MP_PASSWORD_CALLBACK)(char* buf, int size, int flag, const char* keyName);
/* Key error callback: code (107 for a refused password) and key name. */
typedef int(MP_CALL* MP_KEY_ERROR_CALLBACK)(int code, const char* keyName);

/* The entries in the order the engine binds them: X(name, result,
 * parameters, R required / O optional), then the four token probes. */
#define MESPRO3_ENTRIES(X) \
  X(ClearLastTokenError, void, (void), R) \
  X(SetInputCodePage, int, (int codePage), R) \
  X(SetOutputCodePage, int, (int codePage), R) \
  X(PKCS7Init, int, (const char* randomFile, int flags), R) \
  X(PKCS7Final, int, (void), R) \
  X(SetCipherAlgorithm, int, (const char* name), R) \
  X(SetDigestAlgorithm, int, (const char* name), R) \
  X(GetPKCS7Flags, int, (unsigned* flags), R) \
  X(SetPKCS7Flags, int, (unsigned flags), R) \
  X(SetCertificateVerifyFlags, int, (unsigned flags), R) \
  X(GetCertificateVerifyFlags, unsigned, (void), R) \
  X(FileExists, int, (const char* path), R) \
  X(EraseAndRemoveFile, int, (const char* path), R) \
  X(SetCertificateRequestFlags, int, (unsigned flags), R) \
  X(PSE31_Generation, int, (const char* path, int flags), R) \
  X(PSE_Generation, int, (const char* path, int reserved1, int reserved2, int create), R) \
  X(SetNewKeysAlgorithm, int, (const char* name), R) \
  X(ResetDistinguishedName, int, (void), R) \
  X(SetCountry, int, (const char* value), R) \
  X(SetStateOrProvince, int, (const char* value), R) \
  X(SetLocality, int, (const char* value), R) \
  X(SetOrganization, int, (const char* value), R) \
  X(SetOrganizationalUnit, int, (const char* value), R) \
  X(SetCommonName, int, (const char* value), R) \
  X(SetEmailAddress, int, (const char* value), R) \
  X(SetTitle, int, (const char* value), R) \
  X(SetDistinguishedNameAttribute, int, (const char* oid, const char* value), R) \
  X(MP_GetCertificateContext, void*, (int source, int length, const void* data), R) \
  X(MP_GetCertificateContextParam, int, (void* ctx, int kind, int* reserved, void** data, int* length), R) \
  X(GetX509NameAttributeNumber, int, (const void* name, int length), R) \
  X(GetX509NameAttribute, char*, (const void* name, int length, const char* oid), R) \
  X(GetX509NameAttributeOID, char*, (const void* name, int length, int index), R) \
  X(GetX509NameAttributeValue, char*, (const void* name, int length, int index), R) \
  X(MP_FreeCertificateContext, void, (void* ctx), R) \
  X(MP_GetRequestContext, void*, (int source, int length, const void* data), R) \
  X(MP_FreeRequestContext, void, (void* ctx), R) \
  X(MP_GetRequestContextParam, int, (void* ctx, int kind, int* reserved, void** data, int* length), R) \
  X(NewKeysGenerationEx, int, (const char* pseDir, const char* password, const char* keyFile, const char* password2, int flags), R) \
  X(MakePSECertificateRequestEx, int, (const char* requestFile, const char* reqKeyPseDir, const char* reqKeyFile, const char* sgnKeyPseDir, const char* sgnKeyFile, int certParamType, const void* certParam1, const void* certParam2), R) \
  X(FreeCertificateInfo, void, (MP_CERT_INFO* info), R) \
  X(GetCertificateInfoEx, int, (const char* file, MP_CERT_INFO* info), R) \
  X(GetCertificateInfoBufferEx, int, (const void* cert, int length, MP_CERT_INFO* info), R) \
  X(TokenPinRequired, int, (const char* path), R) \
  X(AddCertificateFromBuffer, int, (const void* cert, int length), R) \
  X(AddCAFromBuffer, int, (const void* cert, int length), R) \
  X(CertAndPSEPrivateKeysMatch, int, (const char* certFile, const char* pseDir, char* keyFile), R) \
  X(CertAndPSEPrivateKeysMatchBuffer, int, (const void* cert, int length, const char* pseDir, char* keyFile), R) \
  X(AddPSEPrivateKeys, int, (const char* pseDir, const char* password), R) \
  X(AddPSEPrivateKeyEx, int, (const char* pseDir, const char* reserved, const char* keyFile, const char* password), R) \
  X(AddCAs, int, (const char* dir), R) \
  X(ClearCAs, int, (void), R) \
  X(AddCertificate, int, (const char* file), R) \
  X(AddCRLs, int, (const char* dir), R) \
  X(GetSignCTX, void*, (void), R) \
  X(FreeSignCTX, void, (void* ctx), R) \
  X(AddSigner, int, (void* ctx, int source, const void* data, int length), R) \
  X(SignBufferEx, int, (void* ctx, const void* in, int inLength, void* out, int* outLength, int detach), R) \
  X(GetPKCS7TypeBufferEx, int, (const void* in, int length, int* type, void** pkcs7), R) \
  X(GetPKCS7SignatureNumber, int, (void* pkcs7), R) \
  X(GetPKCS7SignatureSerial, char*, (void* pkcs7, int index), R) \
  X(FreeBuffer, void, (void* buffer), R) \
  X(CheckBufferSignEx, int, (void* ctx, const void* in, int inLength, void* out, int* outLength, int extract, const void* data, int dataLength), R) \
  X(GetSignatureCount, int, (void* ctx), R) \
  X(GetSignatureCertInBuffer, int, (void* ctx, int index, void** cert, int* length), R) \
  X(GetSignatureStatus, int, (void* ctx, int index), R) \
  X(FreePKCS7CTX, void, (void* pkcs7), R) \
  X(GetCipherCTX, void*, (void), R) \
  X(AddRecipient, int, (void* ctx, int source, const void* data, int length), R) \
  X(EncryptBuffer, int, (void* ctx, const void* in, int inLength, void* out, int* outLength), R) \
  X(FreeCipherCTX, void, (void* ctx), R) \
  X(DecryptBuffer, int, (const void* in, int inLength, void* out, int* outLength), R) \
  X(GetCRLIssuer, char*, (const char* file), R) \
  X(GetRequestInfoBuffer, int, (const void* request, int length, MP_REQUEST_INFO* info), R) \
  X(FreeRequestInfo, void, (MP_REQUEST_INFO* info), R) \
  X(CertAndRequestMatchBuffer, int, (const void* cert, int certLength, const void* request, int requestLength), R) \
  X(GetMessageProLastError, int, (void), R) \
  X(GetPKCS7Param, int, (void* pkcs7, int kind, void** data, int* length), R) \
  X(GetCertificateBySerial, int, (const char* serial, void** cert, int* length), R) \
  X(GetCertificateSerialBuffer, char*, (const void* cert, int length), R) \
  X(GetCertificateSerial, char*, (const char* file), R) \
  X(GetCertificateSubjectBuffer, char*, (const void* cert, int length), R) \
  X(GetTokenInfo, int, (const char* path, int type, char* buffer, int* length), R) \
  X(SetKeysPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(SetPrivateKeyErrorCallbackFun, int, (MP_KEY_ERROR_CALLBACK callback), R) \
  X(SetKeysNewPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(Set_eTokenPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(Set_ruTokenPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(Set_PKCS11TokenPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(Set_iKeyPasswordCallbackFun, int, (MP_PASSWORD_CALLBACK callback), R) \
  X(GetKeyFileNameForPassword, const char*, (void), R) \
  X(PrintDetailErrors, int, (const char* file), O) \
  X(GetCertPublicKeyAlgorithmBuffer, char*, (const void* cert, int length), R) \
  X(SetSubjectSignTool, int, (void), O) \
  X(ResetExtensions, int, (void), O) \
  X(InsertCertificateToSign, int, (int insert), R) \
  X(SetKeyUsage, int, (unsigned usage, int critical), O) \
  X(AddExtendedKeyUsage, int, (const char* oid, int number), O) \
  X(AddCertificatePolicy, int, (const char* oid, int number), O) \
  X(LogoutToken, int, (const char* path), O) \
  X(GetLastTokenError, int, (void), O)

#define MESPRO3_TOKEN_PROBES(X) \
  X(eTokenInserted, int, (int slot), R) \
  X(ruTokenInserted, int, (int slot), R) \
  X(PKCS11TokenInserted, int, (int slot), R) \
  X(iKeyInserted, int, (int slot), R)

/* MP_OpenSession: a new empty session (nil when out of memory).
 * MP_CloseSession: its keys (their memory cleared), CAs and certificates go;
 * no call may run in it any more.
 * MP_UseSession: selects a session (nil: the library-wide one) for the
 * calling thread's next calls and answers the one selected before. */
#define MESPRO3_SESSION_ENTRIES(X) \
  X(MP_OpenSession, void*, (void), O) \
  X(MP_CloseSession, void, (void* session), O) \
  X(MP_UseSession, void*, (void* session), O)

/* MP_GetCRLIssuerKey (this library's own addition, like the sessions):
 * which trusted CA key issued the CRL in file (the one CRL of the file, DER
 * or one PEM block; a file of two CRLs or with bytes after a DER CRL is no
 * CRL). The trusted CAs are those of the folder caDir (read now; nil or
 * empty: none) and those the selected session trusts; only a certificate
 * that may sign CRLs (keyUsage with cRLSign, or none and a CA or version 1
 * certificate) names a key. Answers a text naming the key (two CRLs with
 * the same text are CRLs of one issuer key), released with FreeBuffer; nil
 * when the CRL counts for no trusted key, with the code: 153 no CRL, 154 a
 * delta CRL (deltaCRLIndicator: never a complete CRL), 8 certificates of
 * the CRL's issuer name are trusted but no key of one that may sign CRLs
 * verifies its signature, 20 no certificate of that name is trusted.
 * Verification counts a CRL only for the certificates of the key that
 * verifies it. */
#define MESPRO3_CRL_ENTRIES(X) \
  X(MP_GetCRLIssuerKey, char*, (const char* file, const char* caDir), O)

#define MESPRO3_PROTOTYPE_(name, result, params, need) CX_EXPORT result MP_CALL name params;
MESPRO3_ENTRIES(MESPRO3_PROTOTYPE_)
MESPRO3_TOKEN_PROBES(MESPRO3_PROTOTYPE_)
MESPRO3_SESSION_ENTRIES(MESPRO3_PROTOTYPE_)
MESPRO3_CRL_ENTRIES(MESPRO3_PROTOTYPE_)
#undef MESPRO3_PROTOTYPE_

#ifdef __cplusplus
}
#endif

#endif
