/* Result codes of the CryptoAPI engine ("Ms Crypto API 2.0" and
 * "CryptoPro CSP/1.1", cx_capi2x): its own codes are small positive
 * numbers; any other code is the Windows error code of the CryptoAPI call
 * that failed (often an NTE_ or CRYPT_E_ value above 2^31), or an error
 * number of a GOST provider passed through unchanged. Usable from C (C11)
 * and C++. */
#ifndef CX_RESULTS_CAPI_H
#define CX_RESULTS_CAPI_H

typedef enum TCxCapiResult {
  CX_CAPI_INSTALL_EXCEPTION = -1,           /* an exception of InstallCertsInMyStore,
                                               answered as a size export answers one;
                                               the text names it */
  CX_CAPI_OK = 0,
  CX_CAPI_LIBRARY_NOT_LOADED = 1,           /* no provider wrapper obtained */
  CX_CAPI_BAD_PARAMETERS = 2,
  CX_CAPI_EXCEPTION = 3,                    /* an exception; the text names it */
  CX_CAPI_BAD_ENCRYPTED_DATA = 4,
  CX_CAPI_BUFFER_TOO_SMALL = 5,
  CX_CAPI_FILE_OPERATION = 6,
  CX_CAPI_CERT_CHECK_FAILED = 7,
  CX_CAPI_USER_CERT_MISMATCH = 8,
  CX_CAPI_PROVIDER_NOT_FOUND = 9,
  CX_CAPI_BAD_HASH_ALGORITHM = 10,
  CX_CAPI_BAD_UID = 11,
  CX_CAPI_BAD_ENCRYPT_ALGORITHM = 12,
  CX_CAPI_BAD_KEY_LENGTH = 13,
  CX_CAPI_WRITE_CERT_FAILED = 14,
  CX_CAPI_READ_CERT_FAILED = 15,
  CX_CAPI_WRITE_REPORT_FAILED = 16,
  CX_CAPI_BAD_REMOTE_GEN_DIR = 17,
  CX_CAPI_NO_REPORT_FILE = 18,
  CX_CAPI_BAD_TIME_OUT = 19,
  CX_CAPI_NO_UID_LOCATION = 20,
  CX_CAPI_OWN_UID_IN_PACKAGE = 21,
  CX_CAPI_BAD_EXPIRE_PERIOD = 22,
  CX_CAPI_BAD_POINTER_OR_LENGTH = 23,       /* also a short GetParamInfo buffer */
  CX_CAPI_NO_USER_CERT = 24,
  CX_CAPI_NO_NEW_KEY_UID = 25,
  CX_CAPI_KEY_GEN_PARAMS_MISSING = 26,
  CX_CAPI_NO_CA_DIR = 27,
  CX_CAPI_BAD_ABONENT_DIR = 28,
  CX_CAPI_NO_RECIPIENT = 29,
  CX_CAPI_NO_CURRENT_USER_CERT = 30,
  CX_CAPI_UID_NOT_IN_CERT = 31,
  CX_CAPI_BAD_CONTAINER_NAME_LOCATION = 32,
  CX_CAPI_OWN_CERT_NOT_REMOVABLE = 33,
  CX_CAPI_CERT_FILE_NOT_FOUND = 34,
  CX_CAPI_CERT_NOT_TIME_VALID = 35,
  CX_CAPI_DECRYPT_FAILED = 36,
  CX_CAPI_BAD_CRL_FORMAT = 37,
  CX_CAPI_CRL_FILE_NOT_FOUND = 38,
  CX_CAPI_BAD_CRL_DIR = 39,
  CX_CAPI_CRL_FILE_OPERATION = 40,
  CX_CAPI_CRL_SIGNATURE = 41,
  CX_CAPI_CERT_REVOKED = 42,
  CX_CAPI_NO_SIGNED_REQUEST = 43,
  CX_CAPI_BAD_SECRET_KEY_USAGE = 44,
  CX_CAPI_UNKNOWN_SIGNATURE_FORMAT = 45,
  CX_CAPI_NO_CERT_FOR_VERIFY = 46,
  CX_CAPI_SIGNER_NOT_ABONENT = 47,
  CX_CAPI_SIGNATURE_WITHOUT_CERT = 48,
  CX_CAPI_CHAIN_NOT_TIME_VALID = 49,
  CX_CAPI_CHAIN_NOT_TIME_NESTED = 50,
  CX_CAPI_CHAIN_REVOKED = 51,
  CX_CAPI_CHAIN_BAD_SIGNATURE = 52,
  CX_CAPI_CHAIN_WRONG_USAGE = 53,
  CX_CAPI_CHAIN_UNTRUSTED_ROOT = 54,
  CX_CAPI_CHAIN_REVOCATION_UNKNOWN = 55,
  CX_CAPI_CHAIN_CYCLIC = 56,
  CX_CAPI_NOT_IN_MY_STORE = 57,
  CX_CAPI_NO_KEY_LINK = 58,
  CX_CAPI_SYS_REF_NOT_SUPPORTED = 59,
  CX_CAPI_NO_CONTAINER_NAME_PARAM = 60,
  CX_CAPI_NO_SUCH_PARAM = 61,
  CX_CAPI_ADVAPI32_NOT_LOADED = 62,
  CX_CAPI_CRYPT32_NOT_LOADED = 63,
  CX_CAPI_ENTRY_POINTS_MISSING = 64,
  CX_CAPI_CHAIN_PARTIAL = 65,
  CX_CAPI_MPRO_CERT_TOO_LARGE = 66,
  CX_CAPI_REGEN_KEY_MISMATCH = 67,
  CX_CAPI_NO_SIGN_DEVICE = 68,
  CX_CAPI_BAD_DATE_FORMAT = 70,
  CX_CAPI_USER_CERT_PRESENT = 71,
  CX_CAPI_NO_SIGNER_CERT = 73,
  CX_CAPI_CONTAINER_NOT_FOUND = 74,
  CX_CAPI_READER_NOT_SUPPORTED = 75,
  CX_CAPI_BAD_EMAIL = 80,
  CX_CAPI_ZERO_ERROR_CODE = 81,
  CX_CAPI_CHAIN_ENGINE_FAILED = 82,
  CX_CAPI_TOKEN_SERIAL_UNREADABLE = 84,
  CX_CAPI_NO_REQUEST_IN_CMC = 85,
  CX_CAPI_NOT_SUPPORTED_BY_TUMAR = 86,
  CX_CAPI_CERT_KEY_MISMATCH = 87,
  CX_CAPI_BAD_SMIME_CAPABILITIES = 88,
  CX_CAPI_WRITE_SECRET_KEY_FAILED = 89,
  CX_CAPI_READ_SECRET_KEY_FAILED = 90,
  CX_CAPI_SECRET_KEY_NOT_FOUND = 91,
  CX_CAPI_CANCELLED = 92,
  CX_CAPI_NO_READER_LIST = 93,
  CX_CAPI_SAFETOUCH_NOT_FOUND = 94,
  CX_CAPI_PKCS12_NOT_LOADED = 95,
  CX_CAPI_BAD_PKCS12 = 96,
  CX_CAPI_NO_KEY_IN_PKCS12 = 97,
  CX_CAPI_NO_PASSWORD_CHANGE = 98,
  CX_CAPI_BAD_PASSWORD = 99,
  CX_CAPI_CONTAINER_DAMAGED = 100,
  CX_CAPI_BAD_TOKEN_SERIAL = 101,
  CX_CAPI_NESTED_CALL = 102,                /* a call that replaces the user's key or
                                               certificate, made from inside a password
                                               request of an operation that loads a key;
                                               nothing changed (cxhub2x.h, "Calls from
                                               inside a callback") */
  /* A deletion of keys on disk ("DISK:", Import 17) that could not erase
   * every key file (a read-only place); the key is gone from every cache of
   * the process either way. */
  CX_CAPI_DISK_KEY_NOT_ERASED = 103,        /* nothing erased where a load finds the
                                               key: the key is whole and signs again
                                               after its password */
  CX_CAPI_DISK_KEY_FILES_LEFT = 104,        /* the key is destroyed (its files, or one
                                               of them, overwritten with zeros), but
                                               the files are left under their names
                                               (a read-only folder): no load finds the
                                               key; remove them by hand */
  CX_CAPI_DISK_KEY_NOT_WIPED = 105,         /* the key files are removed, so no load
                                               finds the key, but their bytes were not
                                               overwritten (read-only files): the key
                                               may still be read from the medium */
  /* Error numbers of GOST providers. */
  CX_CAPI_GOST_KEY_INTEGRITY = 258,
  CX_CAPI_GOST_KEY_PAIR_DAMAGED = 260,
  CX_CAPI_GOST_RNG_1K = 769,
  CX_CAPI_GOST_RNG_18K = 1025,
  CX_CAPI_GOST_GAMMA = 1026,
  CX_CAPI_GOST_BAD_PARAMETERS = 1281,
  CX_CAPI_GOST_GAMMA_FEEDBACK = 1282,
  CX_CAPI_GOST_SELF_TEST = 1796,
  CX_CAPI_GOST_MEDIA_REMOVED = 2053
} TCxCapiResult;

#endif
