/* The data types of the engines' Import and ExportObject entries: the first
 * argument that selects what is imported into an engine or exported from
 * it. Every engine answers the types its own operations serve and -1 (or
 * its documented code) for the rest. Usable from C (C11) and C++.
 *
 * Import(aDataType, aFlags, aData, aDataSize);
 * ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData,
 * &aDataSize). An output of ExportObject follows the caller-buffer rule:
 * a nil aData asks for the size (answer 0), a short aDataSize gets the
 * needed size and the engine's code, enough room gets the copy. */
#ifndef CX_DATATYPES_H
#define CX_DATATYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Data types of Import. */
typedef enum TCxImportDataType {
  CX_IMPORT_PK_BUFFER = 1,                   /* a public key (certificate) in a buffer */
  CX_IMPORT_PUBLIC_KEY_FILE = 2,             /* aData: zero-terminated UTF-16 file name */
  CX_IMPORT_PUBLIC_ENCODE_KEY_BUFFER = 3,
  CX_IMPORT_PUBLIC_ENCODE_KEY_FILE = 4,      /* aData: zero-terminated UTF-16 file name */
  CX_IMPORT_CA_BUFFER = 5,
  CX_IMPORT_CA_FILE = 6,
  CX_IMPORT_PUBLIC_KEY_TRANSFER = 7,         /* aData: zero-terminated 8-bit transfer */
  CX_IMPORT_CA_CERTIFICATE_TRANSFER = 8,     /* aData: zero-terminated 8-bit transfer */
  CX_IMPORT_CRL_BUFFER = 9,
  CX_IMPORT_CRL_FILE = 10,                   /* aData: zero-terminated UTF-16 file name */
  CX_IMPORT_PK_BUFFER_CACHE_ONLY = 11,
  CX_IMPORT_CA_KEY_BUFFER_CACHE_ONLY = 12,
  CX_IMPORT_SELF_PK_BUFFER_CACHE_ONLY = 13,
  CX_IMPORT_TOKEN_LOGOUT_FLAG = 14,
  CX_IMPORT_CALLBACK_FUNCTION = 15,          /* aFlags selects the callback, aData is it */
  CX_IMPORT_NEED_THREAD_FLAG = 16,           /* aFlags 1: on */
  CX_IMPORT_DELETE_SELF_KEY = 17,
  CX_IMPORT_DEL_KEY_REQUEST_FUNC = 18,       /* aData: the key deletion callback */
  CX_IMPORT_WINDOW_HANDLE = 19               /* aData: a 32-bit window handle */
} TCxImportDataType;

/* Data types of ExportObject. */
typedef enum TCxExportDataType {
  CX_EXPORT_OPEN_KEY = 1,
  CX_EXPORT_CRLS_REPORT = 4,
  CX_EXPORT_CRL_REPORT_BY_FILE = 5,
  CX_EXPORT_TRANSFER_CONTENT = 6,            /* aParamData: zero-terminated 8-bit transfer */
  CX_EXPORT_CERT_UID_BY_SIGN = 7,
  CX_EXPORT_RG_WO_DIR_SUPPORT = 8,
  CX_EXPORT_SIGNER_DEVICE_NAME = 10,
  CX_EXPORT_REQUEST_FOR_NEW_KEY = 11,
  CX_EXPORT_SELF_OPEN_KEY_PRESENT_FLAG = 12,
  CX_EXPORT_CACHE_OPEN_KEY_SUPPORT = 13,
  CX_EXPORT_KEY_REPORT_BY_BUFFER = 14,
  CX_EXPORT_SIGN_REPORT_BY_BUFFER = 15,
  CX_EXPORT_TRANSFER_BY_BUFFER = 16,
  CX_EXPORT_PARAM_CHECK_RESULT = 17,
  CX_EXPORT_DATA_TYPE_18 = 18,
  CX_EXPORT_CERTIFICATE_FROM_SIGN = 19,
  CX_EXPORT_CHECKED_UID = 20,                /* aData: UTF-16 UID in, signer's UID out */
  CX_EXPORT_CHECK_DEVICE_LIST = 21,
  CX_EXPORT_DECRYPTED_DATA = 22,
  CX_EXPORT_UID_BY_FILE = 25,
  CX_EXPORT_RANDOM_BUFFER = 26,
  CX_EXPORT_IS_COMPATIBLE = 27,              /* aFlags: engine type number - 1 */
  CX_EXPORT_OTP_CERTIFICATE = 28,
  CX_EXPORT_REPLACE_OTP_SIGN_CERT_DATA = 29,
  CX_EXPORT_OTP_SIGN_REPORT = 30,
  CX_EXPORT_TOKEN_ID = 33,
  CX_EXPORT_TOKEN_SERIAL_LIST = 35,
  CX_EXPORT_TOKENS_INFO = 36,
  CX_EXPORT_SEC_KEY_PATH = 37,
  CX_EXPORT_KEY_DEVICE_INFO = 38,
  CX_EXPORT_KEY_GEN_PARAMS = 39,
  CX_EXPORT_TOKEN_NAME_LIST = 40,
  CX_EXPORT_KEY_TEXT_BY_BUFFER = 41,
  CX_EXPORT_PURE_SIGN_DATA = 42,
  CX_EXPORT_CONTAINER_NAMES_LIST = 43,
  CX_EXPORT_CERTIFICATES_FROM_CONTAINER = 44,
  CX_EXPORT_SELECT_CERTIFICATE = 45,
  CX_EXPORT_FROM_PFX = 46,
  CX_EXPORT_KEY_NAME = 47,
  CX_EXPORT_PROV_VERSION = 48,
  CX_EXPORT_SET_KEY_NEW_PASSWORD = 49,
  CX_EXPORT_PKEY_ALG_OID = 50,
  CX_EXPORT_TOKEN_MECHANISM_INFO = 51,
  CX_EXPORT_SIGN_READER = 52,
  CX_EXPORT_INSTALL_SELF_CERT_AND_KEY = 53,
  CX_EXPORT_CERT_ISSUER_NAME = 54,
  CX_EXPORT_CERT_NAME = 55,
  CX_EXPORT_ETOKEN_REPORT_1 = 101,
  CX_EXPORT_ETOKEN_REPORT_2 = 102,
  CX_EXPORT_ETOKEN_REPORT_3 = 103,
  CX_EXPORT_OPENSSL_SIGN_DATA = 201
} TCxExportDataType;

#ifdef __cplusplus
}
#endif

#endif
