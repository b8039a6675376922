/* The callbacks header compiles as C, with its layout checks, and so do the
 * headers of the data types and result codes it includes; their values are
 * those the engines answer. */
#include "cx_otp.h"

_Static_assert(CX_OTP_IMPORT_CALLBACK == 15, "callback import type");
_Static_assert(CX_IMPORT_CALLBACK_FUNCTION == 15, "callback import type");
_Static_assert(CX_IMPORT_WINDOW_HANDLE == 19, "last import type");
_Static_assert(CX_EXPORT_CERT_UID_BY_SIGN == 7, "export type 7");
_Static_assert(CX_EXPORT_OTP_SIGN_REPORT == 30, "export type 30");
_Static_assert(CX_EXPORT_OPENSSL_SIGN_DATA == 201, "export type 201");
_Static_assert(CX_OTP_EXCEPTION == -2, "OTP exception code");
_Static_assert(CX_OTP_BAD_ARGUMENT == -13, "OTP argument code");
_Static_assert(CX_OTP_PASSWORD_NOT_CONFIRMED == -25, "last OTP code");
_Static_assert(CX_EMUL_KEY_FILE_MISSING == 101, "emulation key file code");
_Static_assert(sizeof(TCxOtpResult) == sizeof(int), "codes are plain int");

int otp_engine_header_check_size(void) { return (int)sizeof(TOTPPasswordInput); }
