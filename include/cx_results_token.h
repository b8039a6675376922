/* Result codes of the PKCS#11 token engine ("ZAZ Token GOST", cx_token2x):
 * its own codes are negative; codes 0 and above are PKCS#11 return values
 * of the token library, passed through unchanged (for example 160 for a
 * wrong PIN). Usable from C (C11) and C++. */
#ifndef CX_RESULTS_TOKEN_H
#define CX_RESULTS_TOKEN_H

typedef enum TCxTokenResult {
  CX_TOKEN_OK = 0,
  CX_TOKEN_INIT_FAILED = -1,            /* text only: library initialisation */
  CX_TOKEN_EXCEPTION = -2,              /* an exception; the text names it */
  CX_TOKEN_UNKNOWN = -3,
  CX_TOKEN_NOT_SUPPORTED = -4,
  CX_TOKEN_BAD_ARGUMENT = -5,           /* nil pointer, bad input, short buffer where stated */
  CX_TOKEN_LIBRARY_NOT_LOADED = -6,     /* the text names the library file */
  CX_TOKEN_LIBRARY_INCOMPLETE = -7,     /* the text names the library file */
  CX_TOKEN_NO_PIN_SOURCE = -8,
  CX_TOKEN_PIN_CANCELLED = -9,
  CX_TOKEN_REQUEST_NOT_SAVED = -10,
  CX_TOKEN_NO_CURRENT_CERT = -11,
  CX_TOKEN_SERIAL_NOT_FOUND = -12,
  CX_TOKEN_BUFFER_TOO_SMALL = -13,
  CX_TOKEN_NO_SERIAL = -14,
  CX_TOKEN_EMPTY_PIN = -15,
  CX_TOKEN_OWN_CERT_NOT_LOADED = -16,
  CX_TOKEN_OWN_CERT_UNREADABLE = -17,
  CX_TOKEN_CERT_FILE_UNREADABLE = -18,
  CX_TOKEN_OBJECT_NOT_FOUND = -19,
  CX_TOKEN_NO_FREE_KEY_ID = -20,
  CX_TOKEN_NO_SUCH_PARAM = -21,
  CX_TOKEN_CERT_NOT_IN_STORE = -22,
  CX_TOKEN_PUBLIC_KEY_NOT_ON_TOKEN = -23,
  CX_TOKEN_PRIVATE_KEY_NOT_ON_TOKEN = -24,
  CX_TOKEN_NO_REQUEST_IN_CMC = -26,
  CX_TOKEN_UNKNOWN_KEY_ALGORITHM = -27,
  CX_TOKEN_SEVERAL_TOKENS = -28,
  CX_TOKEN_NO_TOKEN = -29,
  CX_TOKEN_READER_NOT_SAFE = -30,
  CX_TOKEN_DRIVER_TOO_OLD = -31,
  CX_TOKEN_KEY_PAIR_MECHANISM = -32,
  CX_TOKEN_HASH_NOT_SUPPORTED = -33,
  CX_TOKEN_SIGN_NOT_SUPPORTED = -34,
  CX_TOKEN_BAD_HASH_ALGORITHM = -35,
  CX_TOKEN_BAD_SIGN_ALGORITHM = -36,
  CX_TOKEN_BAD_SIGNATURE_FORMAT = -37,
  CX_TOKEN_SIGNER_CERT_NOT_FOUND = -38,
  CX_TOKEN_ALGORITHMS_INCOMPATIBLE = -39
} TCxTokenResult;

#endif
