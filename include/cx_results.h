/* Result codes of the engines, one enumeration per engine, named
 * CX_<ENGINE>_<MEANING>. 0 is success for every engine; the dispatcher's
 * own answer for a nil handle or an entry it cannot serve is -1. The text of
 * a code is the engine's GetCryptoErrorString; inside each engine the
 * message table is keyed by these same names.
 *
 * A new engine adds its enumeration here (or in a header of its own beside
 * this one, included by this one), with its message table keyed by the
 * names, and uses the names in its code and its tests.
 *
 * Usable from C (C11) and C++. */
#ifndef CX_RESULTS_H
#define CX_RESULTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* One-time-password engines ("eToken Pass", "Password", "SMS"). */
typedef enum TCxOtpResult {
  CX_OTP_OK = 0,
  CX_OTP_EXCEPTION = -2,                /* an exception; the text names it */
  CX_OTP_NOT_SUPPORTED = -3,
  CX_OTP_UNKNOWN_SIGN_VERSION = -4,
  CX_OTP_SIGNATURE_TOO_LONG = -5,       /* over GetMaxSignatureLength bytes */
  CX_OTP_NO_CALLBACKS = -6,
  CX_OTP_GET_PASSWORD_FAILED = -7,
  CX_OTP_BAD_PASSWORD_ID_LENGTH = -8,
  CX_OTP_INPUT_PASSWORD_FAILED = -9,
  CX_OTP_PASSWORD_CANCELLED = -10,
  CX_OTP_BAD_PASSWORD_LENGTH = -11,
  CX_OTP_BAD_SIGNATURE_FORMAT = -12,
  CX_OTP_BAD_ARGUMENT = -13,            /* nil pointer, wrong size, short buffer */
  CX_OTP_SIGNATURE_INVALID = -14,
  CX_OTP_UNKNOWN_HASH_ALG = -15,
  CX_OTP_UNKNOWN_PKEY_ALG = -16,
  CX_OTP_SIGNER_KEY_NOT_FOUND = -17,
  CX_OTP_SIGNER_KEY_EXPIRED = -18,
  CX_OTP_NO_SUCH_PARAM = -19,
  CX_OTP_BAD_KEY_BUFFER_FORMAT = -20,
  CX_OTP_UNKNOWN_KEY_BUFFER_VERSION = -21,
  CX_OTP_NO_USER_ID = -22,
  CX_OTP_NO_KEY_PERIOD = -23,
  CX_OTP_BAD_KEY_PERIOD = -24,
  CX_OTP_PASSWORD_NOT_CONFIRMED = -25
} TCxOtpResult;

/* Emulation engines of the dispatcher ("Emulation/1.0", "Emulation/2.0").
 * They have no texts of their own: GetCryptoErrorString gives
 * "CRYPTO ENGINE ERROR : " and the code. An operation that fails on a nil
 * pointer reaches the host as the dispatcher's -1. */
typedef enum TCxEmulationResult {
  CX_EMUL_OK = 0,
  CX_EMUL_PARAM_OUT_OF_RANGE = 10,
  CX_EMUL_SIGNATURE_REJECTED = 100,     /* too long, or without the verify word */
  CX_EMUL_KEY_FILE_MISSING = 101        /* "Use key" is "Yes" and the file is missing */
} TCxEmulationResult;

#include "cx_results_ssl.h"
#include "cx_results_ccom.h"
#include "cx_results_capi.h"
#include "cx_results_mpro.h"
#include "cx_results_token.h"

#ifdef __cplusplus
}
#endif

#endif
