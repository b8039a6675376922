/* The host callbacks: functions a host hands to the dispatcher or to an
 * engine, which call them back. One declaration each, shared by the host
 * interface (cxhub2x.h), the engine library interface (cx_engine.h) and the
 * libraries themselves, so a callback passes through the dispatcher
 * unchanged. Every callback uses the calling convention CX_STDCALL and
 * 32-bit arguments. Usable from C (C11) and C++.
 *
 * The one-time-password engines take further callbacks of their own:
 * cx_otp.h.
 *
 * A callback may call the engines again, on the thread it was called on:
 * the debug callback is called only while that thread holds none of the
 * engines' locks, and what becomes of a call made from inside a password
 * request, which comes under the locks of the operation that asked,
 * cxhub2x.h says under "Calls from inside a callback". Every callback
 * returns to its caller: one left by longjmp (or any jump that skips the
 * engine's frames) leaves the engines' locks held for good. */
#ifndef CX_CALLBACKS_H
#define CX_CALLBACKS_H

#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the host for a password or PIN. aBuff is zero-filled room for
 * aBuffSize characters and one more for the terminating zero: the host
 * writes the password there as UTF-16 (at most aBuffSize characters) and
 * answers nonzero (True, -1) when it gave one, 0 when the user declined;
 * the engine then answers a code of its own. The engine reads the text up
 * to its first zero and wipes the buffer afterwards. Set with
 * SetPasswordRequestFunc. The CryptoAPI, Message-PRO, token and Crypto-COM
 * engines show the on-screen keyboard instead of calling it when its
 * library (KxVK, installed beside the engines) loads.
 *
 * Both password callbacks are called on the thread of the engine call
 * that needs the password, with one exception: in the Message-PRO engine
 * ("M-Pro v2.x"), once the host has switched worker threads on (Import,
 * data type CX_IMPORT_NEED_THREAD_FLAG, aFlags 1) and while the engine's
 * parameter "Use hardware digest" is on, signing (SignData, AddSign) and
 * the certificate request of a key generation run on a thread the engine
 * starts for them while the calling thread waits, and a password or PIN
 * the Message-PRO library asks for there comes on that thread. The worker
 * threads of the CryptoAPI engines never call them. */
typedef CxBool32(CX_STDCALL* TPassRequestFunc)(char16_t* aBuff, int32_t aBuffSize);

/* The same, telling the host which key the password is for: KeyName is a
 * zero-terminated UTF-16 text, valid during the call. Handed to an engine
 * that takes one with Import, data type CX_IMPORT_CALLBACK_FUNCTION
 * (cx_datatypes.h), aFlags 0, aData the function; an engine that has both
 * callbacks asks this one. */
typedef CxBool32(CX_STDCALL* TPassRequestExFunc)(const char16_t* KeyName, char16_t* aBuff,
                                                 int32_t aBuffSize);

/* What a key device request callback is told: a 32-bit value. */
typedef int32_t TTMRequest;
enum { StartTMRequest = 0, StopTMRequest = 1 };
/* Announces the start (StartTMRequest) and the end (StopTMRequest) of a
 * request to the key device, so that the host can ask the user to present
 * it. Set with SetTMRequestFunc; the engines of this release keep it and do
 * not call it. */
typedef int32_t(CX_STDCALL* TTMRequestFunc)(TTMRequest aRequestOperation);

/* Asks the host to confirm the deletion of a key before an engine deletes
 * it (Import, data type CX_IMPORT_DELETE_SELF_KEY): aKeyName names the key
 * (zero-terminated UTF-16, valid during the call), aData and aSize are what
 * the host passed to that Import. The answer 1 confirms; any other answer
 * keeps the key. Handed over with Import, data type
 * CX_IMPORT_DEL_KEY_REQUEST_FUNC, aData being the function. */
typedef int32_t(CX_STDCALL* TDelKeyRequestFunc)(const char16_t* aKeyName, void* aData,
                                                int32_t aSize);

/* Receives one finished log line per call: a zero-terminated UTF-16 text,
 * valid during the call only. Called on whichever thread logs, possibly on
 * several at once; never once the process has begun to exit. Set with
 * SetCryptDebugCallBackProc. */
typedef void(CX_STDCALL* TCryptDebugCallBackProc)(const char16_t* text);

#ifdef __cplusplus
}
#endif

#endif
