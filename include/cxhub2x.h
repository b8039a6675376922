/* cxhub2x: the crypto dispatcher's host interface.
 *
 * A host creates an engine by its engine type string with InitCryptoEngine
 * ("OpenSSL", "Ms Crypto API 2.0", ...: GetCryptoEngineTypes lists them),
 * passes the handle it receives first to every engine call, and releases
 * it with DoneCryptoEngine. The dispatcher forwards each engine call to the
 * engine library that serves the handle's type; the engine does the work.
 * Link with -lcxhub2x, or load cxhub2x.so at run time and look the names up
 * with dlsym. Usable from C (C11) and C++.
 *
 * ---- How to call ---------------------------------------------------------
 *
 * Order. SetCryptDebugCallBackProc and SetDllRoot at any time, usually
 * first; InitCryptoEngine; then SetRootPath, the SetCryptoParamValue calls
 * and the callbacks (SetPasswordRequestFunc, SetTMRequestFunc, Import); then
 * any engine call; finally DoneCryptoEngine. Calls on different handles may
 * run on different threads at the same time; the dispatcher does not
 * serialise calls on one handle, so set parameters and callbacks before
 * calls run side by side.
 *
 * Handles. A handle that is nil, was released or was never given out is
 * refused: a call that answers a number answers -1 (IsDifferentKeys too,
 * which reads as True), a call without an answer does nothing, and neither
 * writes into any buffer.
 *
 * The end of the process. A host may exit, or return from main, while
 * other threads of it are inside engine calls. From the first exit handler
 * of these libraries on, a call that begins on another thread is refused as
 * a released handle is, and no host callback is called any more (a password
 * request is then taken as declined, a key deletion as not confirmed); the
 * running calls are waited for up to two seconds before anything they use
 * is released, and when one still runs then (blocked in a host callback)
 * nothing is released. A host whose callbacks cannot be called once it has
 * begun to end (an interpreter that finishes before the process's exit
 * handlers run) takes them back before it ends: SetCryptDebugCallBackProc
 * with nil, and no call of its own left that may ask for a password.
 *
 * Calls from inside a callback. A host may call the dispatcher again from
 * inside any of its callbacks, on the thread the engine called it on: on
 * the same handle, on other handles, on other engines. The engines call the
 * debug callback only while the calling thread holds none of their locks: a
 * line logged under a lock reaches the callback once the thread has
 * released its locks (a line logged on a worker thread that an engine ran
 * for the call: once the calling thread has), in the order the lines were
 * logged and before the engine call returns. A call made from inside the
 * debug callback therefore runs like any other call and answers as it
 * would alone; so does one made from inside the key deletion request,
 * which comes with no lock held. The password or PIN request comes while
 * the operation that needs it holds its locks (a key being read into the
 * engine's cache). A call made from inside it runs like any other call as
 * well, with these exceptions, all answered at once:
 *   - ClearCash, and the clearing of the cache that other calls make as part
 *     of their work, on a handle whose cache the asking operation holds
 *     ("M-Pro v2.x": the handles of the same settings, and every handle when
 *     the Message-PRO library keeps one key set for the whole process;
 *     "CryptoCom 32x": the handles of the same settings, the token logout of
 *     an Import CX_IMPORT_TOKEN_LOGOUT_FLAG included, and, for the key that
 *     an Import CX_IMPORT_DELETE_SELF_KEY erases at once, the handles whose
 *     cache another thread's operation holds too; "Ms Crypto API 2.0":
 *     every handle of the engine, whose key cache has one lock for the
 *     whole process; "ZAZ Token GOST": the handles of the same settings,
 *     and from inside the request every handle of the engine): the call
 *     returns at once and the cache is cleared as soon as the asking
 *     operation has ended, before the call that asked returns;
 *   - IncludeCRL of "M-Pro v2.x" on such a handle answers
 *     CX_MPRO_NESTED_CALL (-132) and changes nothing; the same call made
 *     after the asking call has returned takes the CRL in;
 *   - RemoteGenerateFinish and RemoteGenerateFinishEx of "Ms Crypto API
 *     2.0" (they put the new key and its certificate in place of the
 *     current ones) on any handle of the engine answer CX_CAPI_NESTED_CALL
 *     (102) and change nothing (a finish cannot wait for the asking
 *     operation: its answer says whether the new key is in use); the same
 *     call made after the asking call has returned puts the new key in use;
 *   - Import CX_IMPORT_DELETE_SELF_KEY of "Ms Crypto API 2.0" deletes the
 *     key (for keys on disk: erases its files) and answers at once; the
 *     key leaves the caches of every handle once the asking operation has
 *     ended, as ClearCash's clearing does.
 * A nested call never waits for a lock that its own thread holds, and never
 * answers the exception code for one.
 * Every callback returns to the engine that called it: leaving one by
 * longjmp (or any jump that skips the engine's frames) leaves the locks of
 * the operation that asked held for good, and the calls of other threads
 * that need them (ClearCash among them) then wait for ever.
 *
 * Waiting for a password request. An operation in its password or PIN
 * request holds its locks until the host answers. ClearCash called on
 * another thread on a handle whose cache that operation holds (the handles
 * named above for a ClearCash from inside the request), and
 * DoneCryptoEngine called on another thread on the handle of that
 * operation, return only once the operation has ended. A host whose
 * password dialog waits for the thread that makes these calls (a dialog
 * run by that thread's event loop, for one) hangs both: it makes them on a
 * thread the dialog does not wait for.
 *
 * Deleting the own key of "Ms Crypto API 2.0" on disk ("DISK:", Import
 * CX_IMPORT_DELETE_SELF_KEY once the deletion request answered 1). The key
 * files are overwritten with zeros and removed wherever a load looks for
 * them, and only then does the key leave the caches of every handle of the
 * process: a signature begun after the answer never signs with it. The
 * answer tells what became of the key when the files lie in a place that
 * cannot be written (the key leaves the caches in every case):
 *   0: every key file erased;
 *   CX_CAPI_DISK_KEY_NOT_WIPED (105): read-only key files in a writable
 *     folder: their names are removed (no load finds the key: it is
 *     deleted for the engines), but their bytes were not overwritten and
 *     may still be read from the medium;
 *   CX_CAPI_DISK_KEY_FILES_LEFT (104): a read-only folder: the files were
 *     overwritten with zeros (the key is destroyed: a load fails, with
 *     CX_CAPI_BAD_PASSWORD for a key under a password) but stay under their
 *     names, to be removed by hand;
 *   CX_CAPI_DISK_KEY_NOT_ERASED (103): nothing could be overwritten or
 *     removed where a load finds the key (read-only files in a read-only
 *     folder): the key is whole and signs again after its password.
 * When the files lie in several places (a copy on another removable
 * drive, the copies of an unfinished password change), the answer is that
 * of the place that kept the most.
 *
 * Key time-outs of "M-Pro v2.x". The handles of the same settings share
 * one key cache, and a key stays in it for the "Private keys timeout" of
 * the handle whose operation loaded it, not of the handle that uses it:
 * while a key loaded by a handle with a time-out of 3600 lasts, a handle
 * of the same settings whose time-out is 0 signs with it without a
 * password request; a key loaded by a handle whose time-out is 0 is read
 * again, with its request, by the next operation of any of them.
 * ClearCash on any of them drops it.
 *
 * Keys and other processes. Each process keeps key caches of its own. A
 * key read from a file is looked at before each use: the ".key" file of
 * "Ms Crypto API 2.0" keys on disk ("DISK:"), the secret key file of a
 * "CryptoCom 32x" key set on disk, the own key file of "M-Pro v2.x" keys on
 * disk. When that file has been removed, replaced (other files under the
 * same names: another key, or the same key under a new password) or
 * overwritten since the key was loaded, whoever changed it (another
 * process of the host, another program), the cache drops the key and the
 * operation loads it again from what is there now, asking for the
 * password as a first load does, or fails as a first load would (a deleted
 * key: CX_CAPI_SECRET_KEY_NOT_FOUND (91), CX_CCOM_NO_SECRET_KEY (-10),
 * CX_MPRO_LIB_OWN_KEY_NOT_FOUND (1008)); so a deletion or a new key reaches
 * every process at its next signature, whatever the time-outs. (A file is
 * told by its status: one rewritten in place, to the same size, within the
 * file system's time-stamp tick of the load is not told apart; the
 * engines' own writers replace key files whole.) A key in a provider's key
 * container ("Ms Crypto API 2.0" without "DISK:") or on a token is not
 * looked at that way: another process that loaded it keeps it, and signs
 * with it, until its own cache lets it go:
 *   - "ZAZ Token GOST": its login on the token and the key objects it found
 *     there stay until "Key request time out" seconds (default 60) have
 *     passed since the login or "Last operation key time out" seconds
 *     (default 5) since its last use of them (a time-out of 0: every
 *     operation logs in anew), ClearCash on a handle of its settings, or
 *     the end of its session on the token (the token taken out); a key
 *     object deleted from the token meanwhile signs there as long as the
 *     token module still lets that session use it;
 *   - "CryptoCom 32x" on a token and "Ms Crypto API 2.0" in a container:
 *     the same two time-outs (a copy of the key read from the token, an
 *     open context of the container), or ClearCash;
 *   - "M-Pro v2.x" on a token: its "Private keys timeout" (-1: no time
 *     limit), until the token asks for its PIN again, or ClearCash.
 * A host that deletes or replaces such a key calls ClearCash in its other
 * processes, or gives them short time-outs.
 *
 * Token PINs of "ZAZ Token GOST". Every PIN the host gives is judged by the
 * token (a wrong one counts against the token's retry counter). PKCS#11
 * keeps one login per token for the whole process: a login waits until no
 * signature on that token runs (signatures begun meanwhile wait for it),
 * logs the token out and logs in with the PIN given; the signature the PIN
 * was asked for is then made on that login before any other login of the
 * token comes (at time-outs of 0, one PIN request per signature, whatever
 * other handles and threads do). A PIN changed outside
 * the host (by another program, the token maker's utility for one) is seen
 * at the next PIN request: the new PIN signs and the old one is answered
 * 160 (CKR_PIN_INCORRECT). Until that request a handle signs on the login
 * it has, for as long as its "Key request time out" and "Last operation key
 * time out" allow, or until ClearCash. Another handle's login with the
 * right PIN leaves it signing without a request; a wrong PIN on any handle
 * leaves the token logged out, and every handle of that token asks for its
 * PIN at its next signature (none of them fails for it). A token taken out
 * of its reader loses its login: put back, the next signature asks for the
 * PIN. A call the token answers 6 (CKR_FUNCTION_FAILED) ends the login of
 * the handles that share that handle's device, token, certificate, folders
 * and "Cache ID" before it returns (made from inside a callback of another
 * call, when that call returns): their signatures under way on other
 * threads finish first (none fails for it), and their next one asks for
 * the PIN.
 *
 * Texts. Names, UIDs, paths, reports and messages are zero-terminated
 * UTF-16 (char16_t). A public-key transfer (the text in which a certificate
 * or a certificate request travels to the bank and back) is a
 * zero-terminated 8-bit text (Windows-1251). Several UIDs travel as one
 * text with ";" between them. Data, signatures and envelopes are byte
 * buffers with an int32_t size. A certificate, CRL, request or signature in
 * PEM whose block carries headers (an encrypted block's Proc-Type and
 * DEK-Info) is not read: it gets the answer of data that is no such object,
 * and no call asks for a pass phrase on the terminal or reads standard
 * input.
 *
 * Reports. GetReport, GetPublicKeyProperties, GetPublicKeyPropertiesByFile
 * and GetPublicKeyPropertiesByTransfer describe a certificate or a request
 * in lines joined by CR LF, each a name, "=" and a value, which may be
 * empty (the token engine, and the Message-PRO engine with its parameter
 * "Report mode" 1, write every name of their list, also those the
 * certificate lacks). A block value ("PKey=", "CertSign=", "CRLDp=") has
 * nothing behind its "=" and goes on over the lines that follow (a
 * hexadecimal dump, a key's text, entries indented by a blank, which may
 * hold "=" themselves) up to an empty line, or up to the end of the report
 * where the block comes last: the "CertSign=" block of the Crypto-COM
 * engine, and of the Message-PRO engine with "Report mode" 0 (its
 * default), which holds the Message-PRO library's signature text as the
 * library writes it, each line ended by LF alone.
 *
 * Buffers of a known room. Most outputs go into a buffer the host sizes
 * from a query of the same handle; nothing is written past these rooms:
 *   a UID                        GetMaxUIDLength() + 1 characters
 *   an error text                GetMaxErrorStringLength() + 1 characters
 *   a parameter name             GetMaxCryptoParamNameLength() + 1 characters
 *   a parameter value            GetMaxCryptoParamValueLength() characters
 *   a report                     GetMaxReportSize() + 1 characters
 *   a public-key transfer        GetMaxPublicKeyTransferSize() + 1 bytes
 *   a signature (SignData)       GetMaxSignatureLength() bytes
 *   an envelope (EncodeData)     the data's size + GetMaxAdditionEx(recipients) bytes
 *   signed data (AddSign)        the data's size + GetMaxSignAddition() bytes
 *   an engine type               GetMaxCryptoEngineTypeLength() characters
 * The "+ 1" is the terminating zero: a text holds at most the number of
 * characters the query gave (some engines stop one short) and then its
 * zero; a parameter value holds at most one character less than its query
 * and then its zero. A query that answers a negative number says that the
 * engine has no such output (or that the handle was refused). A size that
 * such a call takes by reference and only writes (mSignSize of SignData) is
 * never read as the room.
 *
 * Buffers with their size by reference. HashData, GetPureSign, GetParamInfo
 * and most data types of ExportObject take the room in *size on entry and
 * answer in three steps:
 *   - a nil buffer asks for the size: the answer is 0 and *size the size
 *     needed;
 *   - a room below the size needed: *size becomes the size needed, the
 *     answer is the engine's short-buffer code, nothing is written;
 *   - otherwise the output is copied and *size is the size written.
 * Each call says the unit of the size and whether a text's zero is written
 * and counted.
 *
 * Answers. Integer answers are codes: 0 is success.
 *   -1  the dispatcher's own answer: a refused handle, an optional call the
 *       engine library lacks (HashData, GetPureSign, ShowCertificate,
 *       GetUIDByCertIdent, InstallCertsInMyStore, RegisterOIDInfo,
 *       GetParamInfo, Import, ExportObject), a failure inside the
 *       dispatcher. It is also an engine's answer for a call it does not
 *       serve; some engines answer their own "not supported" code instead
 *       (CX_SSL_NOT_SUPPORTED, CX_OTP_NOT_SUPPORTED, ...).
 *   other codes come from the engine unchanged, each engine with its own
 *       family: cx_results_capi.h ("Ms Crypto API 2.0", "CryptoPro
 *       CSP/1.1"), cx_results_mpro.h ("M-Pro v2.x"), cx_results_ssl.h
 *       ("OpenSSL"), cx_results_ccom.h ("CryptoCom 32x"),
 *       cx_results_token.h ("ZAZ Token GOST"), cx_results.h (the
 *       one-time-password engines "eToken Pass", "Password" and "SMS"; the
 *       emulation engines). GetCryptoErrorString gives an engine's text for
 *       its code; GetLastErrorMessage its last error text, where it keeps
 *       one.
 *   An exception inside an engine library, or a nil pointer where a size is
 *   passed by reference, is answered with the library's exception code:
 *   CX_CAPI_EXCEPTION (3), CX_MPRO_EXCEPTION (-102), CX_SSL_EXCEPTION (-14),
 *   CX_OTP_EXCEPTION (-2); the token and Crypto-COM libraries answer
 *   CX_TOKEN_EXCEPTION and CX_CCOM_EXCEPTION (-2) from GetParamInfo, Import
 *   and ExportObject and -1 from their other calls, the emulation engines
 *   -1. A size or limit query answers -1 then, a call without an answer
 *   returns.
 *   After a nonzero answer the outputs hold nothing the host may use unless
 *   the call says otherwise.
 *
 * The host callbacks are declared in cx_callbacks.h, the data types of
 * Import and ExportObject in cx_datatypes.h, the one-time-password
 * callbacks in cx_otp.h. */
#ifndef CXHUB2X_H
#define CXHUB2X_H

#include "cx_callbacks.h"
#include "cx_callconv.h"

#ifdef CXHUB_BUILDING
#define CXHUB_API CX_EXPORT
#else
#define CXHUB_API CX_EXTERN_C
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine handle given out by InitCryptoEngine (opaque). */
typedef struct CxhubEngine CxhubEngine;

/* The room, in characters with the terminating zero, of an engine type
 * text: GetCryptoEngineType and GetCryptoEngineTypes write at most this
 * many characters, zero included. */
#define CXHUB_MAX_ENGINE_TYPE_LENGTH 100

#ifdef __cplusplus
}
#endif

/* ---- Exports of the dispatcher itself ------------------------------------ */

/* Sets the host's debug callback for the dispatcher and for every engine
 * library it has loaded or loads later; nil switches logging off. Returns
 * once the lines that other threads were passing to the callback it
 * replaced have left it; no thread enters that callback afterwards. The
 * wait is bounded: after a second the call returns all the same, and a line
 * still on its way then (a callback that does not return, a thread held up
 * that long between reading the callback and calling it) may still be in
 * the replaced callback, or enter it, after the return; the new callback
 * then gets the line "A host callback was changed: calls into the previous
 * one still run at the end of the wait". The call sends the host nothing
 * while it waits. Its own lines go to the new callback on the calling
 * thread; a host that ends that thread from inside one of them (as Python
 * ends a daemon thread at exit) ends it cleanly, and a library the thread
 * had not yet handed the new callback keeps the one it had. */
CXHUB_API void CX_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc aCallBack);
/* Sets the process root folder, once per process: EXE/, SYSTEM/ and USER/
 * below it join the library search path. The same root again changes
 * nothing; a different later root is ignored. No engine is touched. */
CXHUB_API void CX_STDCALL SetDllRoot(const char16_t* aRoot);
/* 1 when the two engine type texts are equal, or when each type's engine
 * library accepts the signatures of the other type; 0 otherwise, also for a
 * nil text or a type that cannot be served. Two different types have both
 * their libraries loaded. */
CXHUB_API int32_t CX_STDCALL CheckEngineCompatibles(const char16_t* aEngineType1,
                                                    const char16_t* aEngineType2);
/* Not supported: always -1, whatever it is given. */
CXHUB_API int32_t CX_STDCALL GenerateNewSEKMDM(void* aReserved);
/* 1 when the engine type can be served (its library loads and has every
 * mandatory entry), 0 when not and for nil; -1 on a failure inside the
 * dispatcher. */
CXHUB_API int32_t CX_STDCALL GetCryptoEngineStatus(const char16_t* aEngineType);
/* Always CXHUB_MAX_ENGINE_TYPE_LENGTH (100). */
CXHUB_API int32_t CX_STDCALL GetMaxCryptoEngineTypeLength(void);
/* The handle's engine type, as InitCryptoEngine received it, into
 * aEngineType (GetMaxCryptoEngineTypeLength characters): at most 99
 * characters and the zero. Nothing for a nil buffer or a refused handle. */
CXHUB_API void CX_STDCALL GetCryptoEngineType(CxhubEngine* aHandle, char16_t* aEngineType);
/* Releases the handle and its engine object; the handle is refused from
 * then on. A nil, released or unknown handle is ignored. Calls on the
 * handle that other threads are making end first: it returns once they
 * have (one waiting in its password request: once the host has answered).
 * Called from inside a host callback of a call on the same handle, at any
 * depth of nested calls, it returns at once and does nothing: the handle
 * stays live, and the host releases it once that call has returned. */
CXHUB_API void CX_STDCALL DoneCryptoEngine(CxhubEngine* aHandle);
/* A new engine object of the type and a new handle for it (every call makes
 * both); nil when the type cannot be served, its library does not create
 * the engine, or too many handles are live. */
CXHUB_API CxhubEngine* CX_STDCALL InitCryptoEngine(const char16_t* aEngineType);
/* The name of engine type number aNumber (1 to 27; 1 and 21 are both
 * "Emulation/1.0"), whole, with its zero; the empty text for any other
 * number. aEngineType holds GetMaxCryptoEngineTypeLength characters; nil:
 * nothing. */
CXHUB_API void CX_STDCALL GetCryptoEngineTypes(int32_t aNumber, char16_t* aEngineType);

/* ---- Engine calls, forwarded to the handle's engine ----------------------
 * Each takes the handle first; a refused handle gets -1 or nothing (see
 * "Handles"). What an engine does beyond what is said here, and which
 * parameters steer it, is the engine's. */

/* ---- Limits ---- */

/* Bytes EncodeData adds at most for the engine's default recipients
 * (GetMaxAdditionEx gives it for a list); negative: no envelopes. The
 * one-time-password engines, which make no envelopes, answer 255 here and
 * -1 to GetMaxAdditionEx. */
CXHUB_API int32_t CX_STDCALL GetMaxEncodeAddition(CxhubEngine* aHandle);
/* Bytes of the longest signature SignData writes: the room of its
 * signature buffer. */
CXHUB_API int32_t CX_STDCALL GetMaxSignatureLength(CxhubEngine* aHandle);
/* Characters of the longest UID, zero not counted: UID buffers hold
 * GetMaxUIDLength() + 1 characters. */
CXHUB_API int32_t CX_STDCALL GetMaxUIDLength(CxhubEngine* aHandle);
/* Characters of the longest parameter name, zero not counted: the buffer of
 * GetCryptoParamName holds one more. */
CXHUB_API int32_t CX_STDCALL GetMaxCryptoParamNameLength(CxhubEngine* aHandle);
/* Characters of a parameter value, zero counted: the buffer of
 * GetCryptoParamValue holds this many. */
CXHUB_API int32_t CX_STDCALL GetMaxCryptoParamValueLength(CxhubEngine* aHandle);
/* Characters of the longest error text, zero not counted: the buffers of
 * GetCryptoErrorString and GetLastErrorMessage hold one more. */
CXHUB_API int32_t CX_STDCALL GetMaxErrorStringLength(CxhubEngine* aHandle);
/* Characters of the longest password, as the engine states it (what a
 * password callback may write is its aBuffSize). */
CXHUB_API int32_t CX_STDCALL GetMaxPasswordLength(CxhubEngine* aHandle);
/* Bytes of the longest public-key transfer, zero not counted: transfer
 * buffers hold one more. */
CXHUB_API int32_t CX_STDCALL GetMaxPublicKeyTransferSize(CxhubEngine* aHandle);
/* Bytes AddSign adds to the data at most. */
CXHUB_API int32_t CX_STDCALL GetMaxSignAddition(CxhubEngine* aHandle);
/* Bytes EncodeData adds at most for the recipients aUIDs (";"-separated;
 * nil or empty: the engine's default recipients). */
CXHUB_API int32_t CX_STDCALL GetMaxAdditionEx(CxhubEngine* aHandle, const char16_t* aUIDs);
/* Characters of the longest report, zero not counted: report buffers hold
 * one more; negative: the engine makes no reports. */
CXHUB_API int32_t CX_STDCALL GetMaxReportSize(CxhubEngine* aHandle);
/* The same as GetMaxReportSize. */
CXHUB_API int32_t CX_STDCALL GetMaxPublicKeyPropertiesLength(CxhubEngine* aHandle);
/* Always 255: the characters of a file path. */
CXHUB_API int32_t CX_STDCALL GetMaxFilePathLength(CxhubEngine* aHandle);

/* ---- Parameters, root, callbacks, texts ---- */

/* Number of the engine's named parameters, which are numbered from 1. */
CXHUB_API int32_t CX_STDCALL GetCryptoParamNumber(CxhubEngine* aHandle);
/* Name of parameter i into Name (GetMaxCryptoParamNameLength() + 1
 * characters), with its zero; the empty text for an i out of range.
 * Nothing for a nil buffer. */
CXHUB_API void CX_STDCALL GetCryptoParamName(CxhubEngine* aHandle, int32_t i, char16_t* Name);
/* Value of parameter i into Value (GetMaxCryptoParamValueLength()
 * characters): at most one character less and the zero; the empty text for
 * an i out of range. Nothing for a nil buffer. */
CXHUB_API void CX_STDCALL GetCryptoParamValue(CxhubEngine* aHandle, int32_t i, char16_t* Value);
/* Sets parameter i to Value, cut to GetMaxCryptoParamValueLength()
 * characters; the engine checks the value when it uses it. 0 when set; for
 * an i out of range the engine's code (-1; CX_EMUL_PARAM_OUT_OF_RANGE in the
 * emulation engines); -1 when the engine cannot tell its maximum. */
CXHUB_API int32_t CX_STDCALL SetCryptoParamValue(CxhubEngine* aHandle, int32_t i, const char16_t* Value);
/* Sets the process root (as SetDllRoot), then the engine's root folder,
 * which the engine puts in place of "%ValtorRoot%" in its paths. A root
 * different from the process root already set changes nothing, in the
 * dispatcher or the engine. */
CXHUB_API void CX_STDCALL SetRootPath(CxhubEngine* aHandle, const char16_t* RootPath);
/* The folder of remote key generation (key templates, the next key's
 * files). */
CXHUB_API void CX_STDCALL SetRemoteGeneratePath(CxhubEngine* aHandle, const char16_t* aPath);
/* The password callback (cx_callbacks.h); nil removes it. As with
 * SetCryptDebugCallBackProc, no thread enters the callback it replaced once
 * it has returned, each wait bounded the same way: a request still on its
 * way after a second (a password dialog left open) may go on in the
 * replaced callback after the return, and the debug callback then gets the
 * same line. That holds for the copies an engine library keeps for the
 * requests of its own library too (the callback of the engine object that
 * called last, or of the first that brought one): the call waits for the
 * requests made through them, whichever engine object's callback they
 * read. */
CXHUB_API void CX_STDCALL SetPasswordRequestFunc(CxhubEngine* aHandle, TPassRequestFunc Value);
/* The key device request callback (cx_callbacks.h); nil removes it. */
CXHUB_API void CX_STDCALL SetTMRequestFunc(CxhubEngine* aHandle, TTMRequestFunc Value);
/* The engine's text for one of its codes into ErrorStr
 * (GetMaxErrorStringLength() + 1 characters), with its zero. Nothing for a
 * nil buffer. */
CXHUB_API void CX_STDCALL GetCryptoErrorString(CxhubEngine* aHandle, int32_t ErrorCode, char16_t* ErrorStr);
/* The engine's last error text into ErrorStr (GetMaxErrorStringLength() +
 * 1 characters), where the engine keeps one; an engine without one writes
 * the empty text or leaves the buffer as it was. */
CXHUB_API void CX_STDCALL GetLastErrorMessage(CxhubEngine* aHandle, char16_t* ErrorStr);
/* Information on parameter aParamNum for a settings dialog: *aParamType the
 * kind of input it takes, aParamInfo a text (a range, a length, a file mask
 * or items separated by CR LF). Sizes in characters; the text's zero is
 * written and counted. The three steps of "Buffers with their size by
 * reference"; an engine may answer *aInfoLength 0 for a parameter without
 * a text. For an unknown number the engine's code (CX_CAPI_NO_SUCH_PARAM,
 * CX_MPRO_NO_SUCH_PARAM, CX_SSL_NO_SUCH_PARAM, CX_CCOM_NO_SUCH_PARAM,
 * CX_TOKEN_NO_SUCH_PARAM, CX_OTP_NO_SUCH_PARAM; -1 from the emulation
 * engines, which describe no parameter), nothing written. The CryptoAPI
 * engines ("Ms Crypto API 2.0", "CryptoPro CSP/1.1") do not describe their
 * last parameter ("Token ID") either: they answer CX_CAPI_NO_SUCH_PARAM for
 * it. */
CXHUB_API int32_t CX_STDCALL GetParamInfo(CxhubEngine* aHandle, int32_t aParamNum, int32_t* aParamType, void* aParamInfo, int32_t* aInfoLength);

/* ---- Own key ---- */

/* The UID of the engine's own key (as its parameters name it) into
 * CurrentUID (GetMaxUIDLength() + 1 characters). */
CXHUB_API int32_t CX_STDCALL GetCurrentUserUID(CxhubEngine* aHandle, char16_t* CurrentUID);
/* Makes a new key pair for signing (GenerateNewSSK) or for encryption
 * (GenerateNewSEK) where and as the engine's parameters say, with its
 * certificate request where the engine makes one; may ask for passwords. An
 * engine whose one key serves both may make it by either call. */
CXHUB_API int32_t CX_STDCALL GenerateNewSSK(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL GenerateNewSEK(CxhubEngine* aHandle);
/* -1 (True) when the engine signs and encrypts with different keys, 0
 * (False) when one key does both; -1 also for a refused handle. */
CXHUB_API CxBool32 CX_STDCALL IsDifferentKeys(CxhubEngine* aHandle);
/* Move the signature or the secret key from a file to the key device; the
 * engine decides whether it does. */
CXHUB_API int32_t CX_STDCALL TransSignatureFromFileToTM(CxhubEngine* aHandle);
CXHUB_API int32_t CX_STDCALL TransPrivateKeyFromFileToTM(CxhubEngine* aHandle);
/* Empties the engine's caches of keys and certificates. On another thread
 * than an operation waiting in its password request with the same cache,
 * it returns once that operation has ended ("Waiting for a password
 * request" above); from inside that request, at once. The token engine
 * gives up the token login of the handle's settings once no operation of
 * theirs runs (PKCS#11 keeps one login per token for the process: it ends
 * with the last settings that hold it), so that their next signature asks
 * for the PIN again. */
CXHUB_API void CX_STDCALL ClearCash(CxhubEngine* aHandle);

/* ---- Signatures and envelopes ---- */

/* Signs the mSize bytes at mData with the engine's own key and writes the
 * detached signature into mSignData, whose room is GetMaxSignatureLength()
 * bytes whatever *mSignSize holds on entry; on success *mSignSize is the
 * signature's length. UID: not needed by the engines of this release,
 * which sign with the own key. */
CXHUB_API int32_t CX_STDCALL SignData(CxhubEngine* aHandle, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize, const char16_t* UID);
/* Verifies the detached signature (mSignSize bytes at mSignData) of the
 * mSize bytes at mData, the signer's certificate checked as the engine's
 * parameters say. UID (GetMaxUIDLength() + 1 characters) holds the empty
 * text on entry and the signer's UID after success. An engine may take
 * request words of its own in UID that ask for a longer text back (the
 * CryptoAPI engine: up to GetMaxReportSize() characters and the zero). */
CXHUB_API int32_t CX_STDCALL VerifyData(CxhubEngine* aHandle, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
/* As VerifyData, without checking the validity of the signer's
 * certificate. */
CXHUB_API int32_t CX_STDCALL VerifySignWOCheckValidity(CxhubEngine* aHandle, const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize, char16_t* UID);
/* Signs the *mSize bytes at mData in place: the signed data, in the
 * engine's form, replaces them. mData has room for *mSize +
 * GetMaxSignAddition() bytes; on success *mSize is the new length. */
CXHUB_API int32_t CX_STDCALL AddSign(CxhubEngine* aHandle, void* mData, int32_t* mSize, const char16_t* UID);
/* Verifies the signed data AddSign made (*mSize bytes at mData); on
 * success mData holds the data alone, *mSize its length, and UID
 * (GetMaxUIDLength() + 1 characters) the signer's UID. */
CXHUB_API int32_t CX_STDCALL RemoveSign(CxhubEngine* aHandle, void* mData, int32_t* mSize, char16_t* UID);
/* Encrypts the *mSize bytes at mData in place for the recipients UID (one
 * UID or several separated by ";"; nil or empty: those the engine's
 * parameters name). mData has room for *mSize + GetMaxAdditionEx(the
 * recipients) bytes; on success the envelope replaces the data and *mSize
 * is its length. */
CXHUB_API int32_t CX_STDCALL EncodeData(CxhubEngine* aHandle, void* mData, int32_t* mSize, const char16_t* UID);
/* Decrypts the envelope of *mSize bytes at mData in place with the engine's
 * own key; on success the content replaces it and *mSize is its length.
 * UID: a buffer of GetMaxUIDLength() + 1 characters, or nil where the
 * engine takes nil: the Message-PRO engine ("M-Pro v2.x") refuses a nil UID
 * with CX_MPRO_BAD_ARGUMENT (-101) and leaves the envelope as it was; the
 * other engines take nil. "Emulation/1.0" writes the empty text into the
 * buffer; the other engines leave it as it was. The CryptoAPI and
 * Message-PRO engines read a CMS envelope in DER or BER (a correspondent's
 * streamed form), opening a BER one where it lies with no more memory than
 * its DER form; Message-PRO also reads PEM (one decoded copy; a block with
 * headers is refused with CX_MPRO_LIB_NOT_ENVELOPED, 138, and no pass
 * phrase is asked for). */
CXHUB_API int32_t CX_STDCALL DecodeData(CxhubEngine* aHandle, void* mData, int32_t* mSize, char16_t* UID);
/* The UID to encrypt for, for the signing UID SignUID, into EncodeUID
 * (GetMaxUIDLength() + 1 characters). */
CXHUB_API int32_t CX_STDCALL GetEncodeUIDBySignUID(CxhubEngine* aHandle, const char16_t* SignUID, char16_t* EncodeUID);
/* The hash of the aBufSize bytes at aBuffer with the engine's hash
 * algorithm into aHashBuffer: aOutType 1 Base64 text, 2 upper-case
 * hexadecimal text, any other the raw bytes. Sizes in bytes, no zero
 * written or counted; the three steps of "Buffers with their size by
 * reference". */
CXHUB_API int32_t CX_STDCALL HashData(CxhubEngine* aHandle, const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer, int32_t* aHashSize);
/* The bare signature value inside the signature aSign (aSignSize bytes)
 * into aPureSign: aOutType 1 the raw bytes, any other upper-case
 * hexadecimal text (a blank and CR LF every 255 bytes). Sizes in bytes; no
 * zero written or counted; the three steps of "Buffers with their size by
 * reference". The emulation engines give the hexadecimal text of the whole
 * signature whatever aOutType, with its zero written and counted. "OpenSSL"
 * reads a PKCS#7 signature in DER or BER (a correspondent's streamed form)
 * and gives its first signer's value; a CMS signer named by its key
 * identifier, and PEM or S/MIME text, are refused with CX_SSL_BAD_SIGNED_DATA
 * (-60), as VerifyData does not read them either. */
CXHUB_API int32_t CX_STDCALL GetPureSign(CxhubEngine* aHandle, const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign, int32_t* aPureSignLen);
/* Writes the DataSize bytes at DataPtr and their signature (SignSize bytes
 * at SignPtr) into the one file FileName, in the engine's layout. */
CXHUB_API int32_t CX_STDCALL SaveSignedDataToFile(CxhubEngine* aHandle, const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize, const char16_t* FileName);
/* File signatures: sign a file, verify it (the signer's UID into aUID,
 * GetMaxUIDLength() + 1 characters), remove its signatures. Served by no
 * engine of this release (-1). */
CXHUB_API int32_t CX_STDCALL SignFile(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API int32_t CX_STDCALL VerifyFile(CxhubEngine* aHandle, const char16_t* aFileName, char16_t* aUID);
CXHUB_API int32_t CX_STDCALL RemoveSignaturesFromFile(CxhubEngine* aHandle, const char16_t* aFileName);

/* ---- Certificates, CRLs, reports ---- */

/* Adds the certificate (public key) in the file to the engine's
 * correspondents: for verification (IncludePublicKey) or encryption
 * (IncludePublicEncodeKey). */
CXHUB_API int32_t CX_STDCALL IncludePublicKey(CxhubEngine* aHandle, const char16_t* aFileName);
CXHUB_API int32_t CX_STDCALL IncludePublicEncodeKey(CxhubEngine* aHandle, const char16_t* aFileName);
/* Removes the certificate of the UID from the engine's store. */
CXHUB_API int32_t CX_STDCALL RemoveCertificate(CxhubEngine* aHandle, const char16_t* UID);
/* Adds the certificate revocation list in the file.
 * Which CRLs count. A CRL counts only when the key of a trusted CA
 * certificate of its issuer's name (names compared as RFC 5280 7.1
 * compares them: letter case, runs of white space and the string type do
 * not matter) verifies it and that certificate may issue certificates and
 * sign CRLs (basicConstraints cA, or without it a version 1 certificate or
 * a keyUsage with keyCertSign; a keyUsage, when present, with cRLSign), and
 * only for the certificates that key issued. A separate CRL-signing
 * certificate of the CA's name (cRLSign, not a CA) signs no CRL that
 * counts. A delta CRL and one with a critical extension (of the CRL or an
 * entry) that the engine does not process count for nothing. Any other
 * CRL adds its revocations for the certificates of its scope: a full CRL
 * for every certificate of its key, a user-only CRL (onlyContainsUserCerts)
 * for the end-entity certificates, a CA-only CRL for the CA certificates,
 * a CRL of one distribution point (a partition), of some reasons or an
 * indirect CRL for every certificate of its key. Only a current CRL takes
 * the place of another, and only of an older one of the same key and
 * scope; two of one CRL number both count; a CRL that is not current (an
 * emergency CRL already expired, one issued ahead) replaces nothing and
 * its revocations count beside the current one; an entry of reason
 * removeFromCRL alone revokes nothing.
 * The CRL folder. Its files ending in ".crl" (OpenSSL, sub-folders too),
 * in "crl" in any case (CryptoAPI, sub-folders too), or in ".crl" or
 * ".pem" (Message-PRO) are read as libcrypto reads CRLs: a DER CRL at the
 * start of the file whatever follows it (white space, padding, a
 * certificate), several DER CRLs one after the other, and every
 * "X509 CRL" PEM block wherever it stands in the text (after a byte-order
 * mark, after a certificate's block, in "openssl crl -text" output); a
 * file counts as each distinct CRL it holds, copies of one CRL once. A
 * file that holds no CRL (empty, a certificate, other text) is passed over
 * with a debug line. A CRL that cannot be read (a file the engine may not
 * or cannot read, one larger than 64 MiB, a CRL cut short that stays so)
 * is never taken for no CRL: a verification of a certificate it may
 * concern (of the issuer's name its bytes show; of any issuer when they
 * show none) that no readable CRL revokes answers the engine's CRL code:
 * CX_SSL_CRL_FILE_ERROR (-53), CX_CAPI_CRL_FILE_OPERATION (40),
 * CX_MPRO_LIB_CRL_READ (153), or CX_MPRO_LIB_INPUT_READ (112) for a
 * Message-PRO file it cannot read at all. A folder read that meets a file
 * gone meanwhile or still being written reads the folder again, for two
 * seconds at most; an
 * operator replaces a CRL file by copying the new one into the folder
 * under a name the engines do not read (not ending in ".crl" or ".pem")
 * and renaming it over the old file.
 * The file. It holds one CRL, DER or PEM, which may be followed by white
 * space or repeated byte for byte; a file of different CRLs is unreadable,
 * and so is a file larger than 64 MiB (the most the CRL folder's reader
 * reads of a file).
 * What is stored. A CRL taken in goes into the CRL folder as the DER of
 * that one CRL, whatever white space or copies of it the file held, under a
 * numbered name the engine chooses ("OpenSSL" c<N>.crl, the CryptoAPI and
 * Message-PRO engines crl<N>.crl), so that the folder's reader reads it
 * back at the cost of the one CRL; the host's file is removed (a symbolic
 * link the host named stays, and so does the file it leads to).
 * The answers. The CRL is checked before anything is moved, written or
 * deleted, and a refused file stays where it was:
 * - an unreadable file: CX_CAPI_CRL_FILE_OPERATION (40) from "Ms Crypto API
 *   2.0" and "CryptoPro CSP/1.1", CX_MPRO_CRL_FILE_BAD (-125) from "M-Pro
 *   v2.x", CX_SSL_BAD_CRL_FORMAT (-52) from "OpenSSL";
 * - a CRL that never counts (a delta CRL, a critical extension not
 *   processed, a scope of attribute certificates only):
 *   CX_CAPI_BAD_CRL_FORMAT (37), -125, -52;
 * - a CRL no trusted key allowed to sign CRLs verifies, a separate CRL
 *   signer's among them: CX_CAPI_CRL_SIGNATURE (41),
 *   CX_MPRO_LIB_CRL_SIGNATURE_BAD (8; CX_MPRO_LIB_UNKNOWN_ISSUER, 20, when
 *   no CA of its issuer's name is trusted), CX_SSL_CRL_SIGNATURE_INVALID
 *   (-57);
 * - a CRL older than a current CRL of the same key and scope already held
 *   answers 0 and counts for nothing (Message-PRO and OpenSSL leave its
 *   file where it was; the CryptoAPI engines take the file and add none to
 *   the CRL folder); so does, with the CryptoAPI and Message-PRO engines, a
 *   CRL the CRL folder holds already byte for byte;
 * - any other CRL answers 0 and is taken in beside the CRLs held; once it
 *   is in place, a current one retires the older CRLs of its key and scope
 *   (Message-PRO deletes a file every CRL of which it replaces, OpenSSL
 *   renames a file every CRL of which it replaces or repeats to ".old", the
 *   CryptoAPI engines keep every file). Only regular files are retired: a
 *   symbolic link in the CRL folder (an operator's link to a central CRL
 *   file that a job keeps current) is never removed, renamed or replaced,
 *   and a superseded CRL behind it counts for nothing while the newer one
 *   counts.
 * The CRL folder's lock. "OpenSSL" and "M-Pro v2.x" lock the CRL folder
 * (an flock on the folder itself) while they read it or change it. A
 * process that holds the lock and does not let go (stopped by a debugger,
 * Ctrl-Z or a paused container) holds the others back for at most 5
 * seconds: a reading then goes on without the lock, and IncludeCRL takes
 * the new CRL in beside the CRLs held, retiring and replacing none (a later
 * IncludeCRL retires what it supersedes), and answers as it would
 * otherwise (0 for a CRL taken in).
 * "M-Pro v2.x" takes CRLs into one folder in turn, across threads and
 * processes, so two calls at once lose no CRL. With a Message-PRO library
 * that lacks MP_GetCRLIssuerKey the engine cannot tell a CRL's key: it
 * refuses the CRLs that never count and unreadable files (-125) before
 * anything moves, takes every other CRL in beside the CRLs held and
 * replaces none, and leaves the signature to the verification that uses
 * it. */
CXHUB_API int32_t CX_STDCALL IncludeCRL(CxhubEngine* aHandle, const char16_t* aCRLFileName);
/* Reads the certificate of the UID again. A nil or empty UID is refused:
 * CX_CAPI_NO_UID_LOCATION (20) from "Ms Crypto API 2.0" and "CryptoPro
 * CSP/1.1", CX_MPRO_BAD_ARGUMENT (-101) from "M-Pro v2.x", CX_SSL_BAD_UID
 * (-31) from "OpenSSL", CX_CCOM_BAD_ARGUMENT (-11) from "CryptoCom 32x";
 * "ZAZ Token GOST" answers CX_TOKEN_NOT_SUPPORTED (-4) to every UID. An
 * engine without such an update (the emulation and one-time-password
 * engines) has all its caches cleared (ClearCash) and the answer is 0,
 * whatever the UID. */
CXHUB_API int32_t CX_STDCALL UpdateCertificateCash(CxhubEngine* aHandle, const char16_t* aUID);
/* Sets up the engine's certificate folders: its own certificate from the
 * file selfcert, the CA certificates from the files of CaCertificates
 * (";"-separated). */
CXHUB_API int32_t CX_STDCALL CreateDirStructure(CxhubEngine* aHandle, const char16_t* selfcert, const char16_t* CaCertificates);
/* The text report of the certificate of the UID into Report
 * (GetMaxReportSize() + 1 characters), in the lines and blocks that
 * "Reports" above describes. */
CXHUB_API int32_t CX_STDCALL GetReport(CxhubEngine* aHandle, const char16_t* UID, char16_t* Report);
/* The same as GetReport. */
CXHUB_API int32_t CX_STDCALL GetPublicKeyProperties(CxhubEngine* aHandle, const char16_t* UID, char16_t* Report);
/* The report of the certificate or request a transfer carries, or of a
 * certificate file, into Report (GetMaxReportSize() + 1 characters). */
CXHUB_API int32_t CX_STDCALL GetPublicKeyPropertiesByTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer, char16_t* Report);
CXHUB_API int32_t CX_STDCALL GetPublicKeyPropertiesByFile(CxhubEngine* aHandle, const char16_t* aFilename, char16_t* Report);
/* Shows the certificate of the UID to the user. Served by no engine of
 * this release (-1). */
CXHUB_API int32_t CX_STDCALL ShowCertificate(CxhubEngine* aHandle, const char16_t* aUID);
/* The UID of the certificate that CertIdent describes (a text the engine
 * defines) into UID (GetMaxUIDLength() + 1 characters). */
CXHUB_API int32_t CX_STDCALL GetUIDByCertIdent(CxhubEngine* aHandle, const char16_t* CertIdent, char16_t* UID);
/* Installs the own certificate and key for the platform's TLS client use,
 * limited to the extended key usages aEKUoids. The CryptoAPI engine answers
 * -1 (CX_CAPI_INSTALL_EXCEPTION) for an exception. */
CXHUB_API int32_t CX_STDCALL InstallCertsInMyStore(CxhubEngine* aHandle, const char16_t* aEKUoids);
/* Registers a display name for an object identifier (dotted text). */
CXHUB_API int32_t CX_STDCALL RegisterOIDInfo(CxhubEngine* aHandle, const char16_t* aOID, const char16_t* aOIDName);

/* ---- Public-key transfers and remote key generation ----
 * Transfer buffers the engine writes hold GetMaxPublicKeyTransferSize() + 1
 * bytes; the engine writes the transfer and its zero. */

/* The transfer of the certificate of the UID. */
CXHUB_API int32_t CX_STDCALL GetPublicKeyTransfer(CxhubEngine* aHandle, const char16_t* aUID, char* aPublicKeyTransfer);
/* The transfer of the own certificate. */
CXHUB_API int32_t CX_STDCALL ExcludeSelfPublicKeyTransfer(CxhubEngine* aHandle, char* aPublicKeyTransfer);
/* The transfer of the certificate in the file aFilenames. */
CXHUB_API int32_t CX_STDCALL GetPublicKeyTransferByFile(CxhubEngine* aHandle, char* aPublicKeyTransfer, const char16_t* aFilenames);
/* Adds the certificate a transfer carries to the correspondents, or as a CA
 * certificate. */
CXHUB_API int32_t CX_STDCALL IncludePublicKeyTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL IncludeCACertificateFromTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer);
/* Writes the certificate a transfer carries into a file at aDestPath. */
CXHUB_API int32_t CX_STDCALL SavePublicKeyFromTransfer(CxhubEngine* aHandle, const char16_t* aDestPath, const char* aPublicKeyTransfer);
/* The UID of the certificate a transfer carries into UID (GetMaxUIDLength()
 * + 1 characters). */
CXHUB_API int32_t CX_STDCALL GetUIDByPublicKeyTransfer(CxhubEngine* aHandle, const char* aPublicKeyTransfer, char16_t* UID);
/* *aMatchResult -1 (True) when the certificate of the first transfer and
 * the request of the second carry the same public key, else 0; the answer
 * is the code of reading them. */
CXHUB_API int32_t CX_STDCALL CertAndRequestTransferMatch(CxhubEngine* aHandle, const char* aCertificateTransfer, const char* aRequestTransfer, CxBool32* aMatchResult);
/* Replaces the request transfer in aRequestTransfer by the signed request it
 * carries, in place (never longer than the transfer). */
CXHUB_API int32_t CX_STDCALL ConvertTransferToSignedRequest(CxhubEngine* aHandle, char* aRequestTransfer);
/* The engine's kind of remote key generation: a number the engine defines
 * (1 unless it says otherwise). */
CXHUB_API int32_t CX_STDCALL GetRemoteGenType(CxhubEngine* aHandle);
/* Remote key generation: the start makes a new key pair and writes the
 * transfer of its certificate request into aPublicKeyTransfer; the finish
 * takes the transfer of the certificate the bank issued and puts the new
 * key in use. The Ex forms take a new UID (where the engine uses one) and a
 * step number the engine defines, read and written. */
CXHUB_API int32_t CX_STDCALL RemoteGenerateStart(CxhubEngine* aHandle, char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL RemoteGenerateFinish(CxhubEngine* aHandle, char* aPublicKeyTransfer);
CXHUB_API int32_t CX_STDCALL RemoteGenerateStartEx(CxhubEngine* aHandle, const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t* aStep);
CXHUB_API int32_t CX_STDCALL RemoteGenerateFinishEx(CxhubEngine* aHandle, char* aPublicKeyTransfer, int32_t* aStep);

/* ---- Further objects in and out ---- */

/* Hands an object to the engine: aDataType selects what (TCxImportDataType
 * of cx_datatypes.h: key, CA and CRL buffers and files, callbacks, flags);
 * aFlags, aData and aDataSize as that type says. The engine's code for a
 * type it does not take (-1 on most). */
CXHUB_API int32_t CX_STDCALL Import(CxhubEngine* aHandle, int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize);
/* Gets an object from the engine: aDataType selects what
 * (TCxExportDataType of cx_datatypes.h), aParamData and aParamDataSize are
 * its input, aFlags as that type says. An output into aData follows the
 * three steps of "Buffers with their size by reference" with the engine's
 * short-buffer code; some types have a fixed room, answered as their size
 * to a nil aData. The engine's code for a type it does not serve (-1 on
 * most). */
CXHUB_API int32_t CX_STDCALL ExportObject(CxhubEngine* aHandle, int32_t aDataType, void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t* aDataSize);

#endif /* CXHUB2X_H */
