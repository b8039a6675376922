/* One-time-password engines ("eToken Pass", "Password", "SMS"): the host
 * callbacks through which the engine obtains a password identifier and the
 * one-time password the user types, and the record they all receive.
 * Usable from C (C11) and C++.
 *
 * The host hands its callbacks to an engine with Import, data type 15
 * (CX_OTP_IMPORT_CALLBACK, the same as CX_IMPORT_CALLBACK_FUNCTION of
 * cx_datatypes.h), aFlags selecting the callback
 * (CX_OTP_CALLBACK_GET ... CX_OTP_CALLBACK_CHECK) and aData the function
 * pointer. To sign, the engine fills a TOTPPasswordInput record and calls:
 *   1. GetPassword: the host writes the password identifier into pswID and
 *      answers 0 (any other value: an error, with a text in Error);
 *   2. InputPassword: the host asks the user for the password, writes it
 *      into psw and answers 0; 1 means the user cancelled (the engine then
 *      calls FreePassword once), any other value an error (text in Error).
 *      While InputPassword runs, the host may call the CheckCallback it
 *      received with the same record: the engine then sets PasswordCert to
 *      the certificate text of the typed password and calls CheckPassword,
 *      whose answer CheckCallback returns.
 *
 * Record layout. The record keeps the field order of the 32-bit record of
 * the original platform (704 bytes, 4-byte pointers). On 64-bit Linux the
 * pointers are 8 bytes wide and every field has its natural alignment (no
 * packing), which gives the offsets below and a size of 728 bytes; the
 * static assertions at the end of this header fix them. The engines'
 * result codes are TCxOtpResult of cx_results.h.
 *
 *   offset size field
 *        0    4 version       always 1
 *        4    4 (padding)
 *        8    8 otpType       zero-terminated 8-bit sign type: "ETOKEN",
 *                             "TANKEY" or "SMS"
 *       16    8 UID           zero-terminated UTF-16 UID of the signer
 *       24    8 VisualInfo    zero-terminated UTF-16 text to show the user
 *       32    4 SignTimeOut   left 0
 *       36  129 pswID         8-bit password identifier, written by the host
 *      165   35 psw           8-bit one-time password, written by the host
 *      200    8 PasswordCert  zero-terminated 8-bit certificate text of the
 *                             typed password (during CheckPassword only)
 *      208    8 CryptoEngine  the engine object (opaque to the host)
 *      216  512 Error         256 UTF-16 characters: an error text written
 *                             by the host
 *
 * The engine zero-fills the record before use and reads pswID, psw and
 * Error up to their first zero, never beyond the field. The texts the
 * pointers name belong to the engine: otpType, UID and VisualInfo stay
 * valid until the password request returns, PasswordCert only during the
 * CheckPassword call. The engine overwrites psw once it has read it. */
#ifndef CX_OTP_H
#define CX_OTP_H

#include <stddef.h>
#include <stdint.h>

#include "cx_callconv.h"
#include "cx_datatypes.h"
#include "cx_results.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CX_OTP_PSWID_SIZE 129
#define CX_OTP_PSW_SIZE 35
#define CX_OTP_ERROR_CHARS 256

/* Import data type of the callbacks and the aFlags values. */
#define CX_OTP_IMPORT_CALLBACK CX_IMPORT_CALLBACK_FUNCTION
#define CX_OTP_CALLBACK_GET 1
#define CX_OTP_CALLBACK_FREE 2
#define CX_OTP_CALLBACK_INPUT 3
#define CX_OTP_CALLBACK_CHECK 4

/* Answer of TOTPInputPassword when the user cancelled. */
#define CX_OTP_INPUT_CANCELLED 1

typedef struct TOTPPasswordInput {
  int32_t version;
  const char* otpType;
  const char16_t* UID;
  const char16_t* VisualInfo;
  int32_t SignTimeOut;
  char pswID[CX_OTP_PSWID_SIZE];
  char psw[CX_OTP_PSW_SIZE];
  const char* PasswordCert;
  void* CryptoEngine;
  char16_t Error[CX_OTP_ERROR_CHARS];
} TOTPPasswordInput;

typedef int32_t(CX_STDCALL* TOTPGetPassword)(TOTPPasswordInput* Input);
/* Its result is not used. */
typedef int32_t(CX_STDCALL* TOTPFreePassword)(TOTPPasswordInput* Input);
typedef int32_t(CX_STDCALL* TOTPCheckCallback)(TOTPPasswordInput* Input);
typedef int32_t(CX_STDCALL* TOTPInputPassword)(TOTPPasswordInput* Input,
                                               TOTPCheckCallback CheckCallback);
typedef int32_t(CX_STDCALL* TOTPCheckPassword)(TOTPPasswordInput* Input);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX > 0xFFFFFFFFu
#ifdef __cplusplus
#define CX_OTP_STATIC_ASSERT static_assert
#else
#define CX_OTP_STATIC_ASSERT _Static_assert
#endif
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, version) == 0, "TOTPPasswordInput.version");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, otpType) == 8, "TOTPPasswordInput.otpType");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, UID) == 16, "TOTPPasswordInput.UID");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, VisualInfo) == 24, "TOTPPasswordInput.VisualInfo");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, SignTimeOut) == 32, "TOTPPasswordInput.SignTimeOut");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, pswID) == 36, "TOTPPasswordInput.pswID");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, psw) == 165, "TOTPPasswordInput.psw");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, PasswordCert) == 200,
                     "TOTPPasswordInput.PasswordCert");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, CryptoEngine) == 208,
                     "TOTPPasswordInput.CryptoEngine");
CX_OTP_STATIC_ASSERT(offsetof(TOTPPasswordInput, Error) == 216, "TOTPPasswordInput.Error");
CX_OTP_STATIC_ASSERT(sizeof(TOTPPasswordInput) == 728, "TOTPPasswordInput size");
#undef CX_OTP_STATIC_ASSERT
#endif

#endif
