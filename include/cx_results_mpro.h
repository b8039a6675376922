/* Result codes of the Message-PRO engine ("M-Pro v2.x", cx_mpro2x): the
 * engine's own codes (-100 and below), its provider context's (-1 to -10),
 * and the Message-PRO library codes the engine produces or tests for; every
 * other positive code is the library's, passed through unchanged. Usable
 * from C (C11) and C++. */
#ifndef CX_RESULTS_MPRO_H
#define CX_RESULTS_MPRO_H

typedef enum TCxMproResult {
  CX_MPRO_OK = 0,
  /* The provider context. */
  CX_MPRO_CTX_NOT_INITIALIZED = -1,
  CX_MPRO_CTX_EXCEPTION = -2,
  CX_MPRO_CTX_BAD_PARAMETERS = -3,
  CX_MPRO_CTX_NO_SIGN_CONTEXT = -4,
  CX_MPRO_CTX_SIGNATURE_NOT_FOUND = -5,
  CX_MPRO_CTX_NO_TOKEN_SLOT = -6,
  CX_MPRO_CTX_NOT_SUPPORTED = -7,
  CX_MPRO_CTX_READER_NO_HARDWARE_DIGEST = -9,
  CX_MPRO_CTX_KEY_NOT_FOUND = -10,
  /* The plain remote generation start and finish, of which the engine serves
   * only the "Ex" forms; the same value as CX_MPRO_CTX_NOT_INITIALIZED. */
  CX_MPRO_REMOTE_GEN_NOT_SERVED = -1,
  /* The engine. */
  CX_MPRO_NOT_INITIALIZED = -100,
  CX_MPRO_BAD_ARGUMENT = -101,
  CX_MPRO_EXCEPTION = -102,
  CX_MPRO_STRING_LENGTH = -103,
  CX_MPRO_BAD_SETTINGS = -104,
  CX_MPRO_FILE_IO = -107,
  CX_MPRO_NO_RECIPIENTS = -108,
  CX_MPRO_NO_REMOTE_GEN_PATH = -109,
  CX_MPRO_BAD_UID = -110,
  CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND = -111,
  CX_MPRO_TRANSFER_EXTRACT = -112,
  CX_MPRO_CERTIFICATE_NOT_FOUND = -113,
  CX_MPRO_NEW_KEY_NOT_FOUND = -114,
  CX_MPRO_REMOTE_GEN_DIR_IO = -115,
  CX_MPRO_EXCHANGE_KEY_IO = -116,
  CX_MPRO_LOW_MEMORY = -117,
  CX_MPRO_KEY_GEN_FAILED = -118,
  CX_MPRO_CERT_KEY_MISMATCH = -119,
  CX_MPRO_OWN_CERTIFICATE = -120,
  CX_MPRO_TEMP_SAVE = -121,
  CX_MPRO_TEMP_DIR = -122,
  CX_MPRO_CRL_DIR = -123,
  CX_MPRO_CRL_FILE_NOT_FOUND = -124,
  CX_MPRO_CRL_FILE_BAD = -125,
  CX_MPRO_NO_SUCH_PARAM = -126,
  CX_MPRO_LIBRARY_NOT_LOADED = -127,
  CX_MPRO_LIBRARY_INCOMPLETE = -128,
  CX_MPRO_NO_TOKEN_SLOTS = -129,
  CX_MPRO_NO_NEW_KEYS_SLOT = -130,
  CX_MPRO_WRONG_TOKEN_SERIAL = -131,
  /* A call the host made from inside a password request (or a key deletion
   * request) of an operation that holds the engine's cache, which would
   * change that cache (IncludeCRL): nothing was changed; the same call
   * made once the operation has returned does it. */
  CX_MPRO_NESTED_CALL = -132,
  /* Library codes. */
  CX_MPRO_LIB_CERT_SIGNATURE_BAD = 7,   /* a certificate's signature does not hold */
  CX_MPRO_LIB_CRL_SIGNATURE_BAD = 8,    /* no trusted key of the CRL issuer's name verifies the CRL */
  CX_MPRO_LIB_CERT_EXPIRED = 10,
  CX_MPRO_LIB_SELF_SIGNED = 18,
  CX_MPRO_LIB_UNKNOWN_ISSUER = 20,
  CX_MPRO_LIB_REVOKED = 23,
  CX_MPRO_LIB_KEY_READ = 107,
  CX_MPRO_LIB_DIGEST_ALGORITHM = 108,
  CX_MPRO_LIB_INPUT_READ = 112,         /* an input (a file of the CRL folder among them) that cannot be read */
  CX_MPRO_LIB_CIPHER_FOR_RECIPIENT = 116,
  CX_MPRO_LIB_ASN1_DECODE = 123,        /* data that is not the DER or PEM structure expected */
  CX_MPRO_LIB_DECRYPT = 125,
  CX_MPRO_LIB_NO_SIGNATURES = 127,
  CX_MPRO_LIB_SIGNER_NOT_FOUND = 129,
  CX_MPRO_LIB_RECIPIENT_NOT_FOUND = 134,
  CX_MPRO_LIB_NOT_ENVELOPED = 138,
  CX_MPRO_LIB_CRL_READ = 153,           /* a CRL that cannot be read */
  CX_MPRO_LIB_BUFFER_TOO_SMALL = 160,
  CX_MPRO_LIB_SIGNATURE_BAD = 163,
  CX_MPRO_LIB_CERT_READ = 166,
  CX_MPRO_LIB_KEY_OBJECTS_EXIST = 180,  /* key objects already in the folder */
  CX_MPRO_LIB_CA_FILE_NOT_FOUND = 196,
  CX_MPRO_LIB_REQUEST_READ = 197,       /* a certificate request that cannot be read */
  CX_MPRO_LIB_NOT_SUPPORTED = 202,
  CX_MPRO_LIB_PARAM_NOT_FOUND = 207,    /* e.g. a name attribute that is absent */
  CX_MPRO_LIB_NULL_POINTER = 1002,
  CX_MPRO_LIB_NO_OWN_CERTIFICATE = 1003,
  CX_MPRO_LIB_NO_CONTEXT = 1004,
  CX_MPRO_LIB_NO_SECRET_DIR = 1005,
  CX_MPRO_LIB_FEATURE_NOT_SUPPORTED = 1007,
  CX_MPRO_LIB_OWN_KEY_NOT_FOUND = 1008
} TCxMproResult;

#endif
