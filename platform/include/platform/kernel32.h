/* The entries of kernel32.so: the thread's last error, one value per thread
 * for the whole process, as the system keeps it, and the few other values
 * every library of the process must share. Every library of the
 * process reads and sets the same value through them (the platform layer's
 * plat::GetLastError and plat::SetLastError call them), so a code one library
 * sets is the code another reads. The loader's text for its own codes is kept
 * there too. Usable from C and C++. */
#ifndef CX_PLATFORM_KERNEL32_H
#define CX_PLATFORM_KERNEL32_H

#include "cx_callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's last error code (0 in a new thread). */
uint32_t CX_STDCALL GetLastError(void);
/* Sets the calling thread's last error code; the loader's text is dropped,
 * so the code has the system's standard text. */
void CX_STDCALL SetLastError(uint32_t code);
/* Sets the code together with the loader's text for it (dlerror's), copied
 * and cut to 1023 bytes; a nil text is an empty one. */
void CX_STDCALL CxSetLoaderError(uint32_t code, const char* message);
/* The loader's text kept with the thread's code; empty when the code was
 * set by SetLastError. Valid in the calling thread until its next change. */
const char* CX_STDCALL CxGetLoaderMessage(void);

/* OpenSSL's GOST engine is shared by every library of the process that
 * loads it, and each registers its key methods and takes them away again
 * when it lets the engine go: CxGostMethodsWithdrawn counts one such
 * withdrawal, after the methods are gone; CxGostMethodsGeneration gives the
 * count, so that a library that found them registered at one count knows
 * they still are while the count stays. */
uint64_t CX_STDCALL CxGostMethodsGeneration(void);
void CX_STDCALL CxGostMethodsWithdrawn(void);

/* Whether the host may be called (its debug, password or key deletion
 * callback) on the calling thread.
 * A thread that its runtime ends from inside a host callback (a forced
 * unwind: pthread_exit, cancellation) must not call a host callback again
 * while it unwinds: the host would end it a second time, inside the first
 * unwind, and that ends the process. CxMarkThreadEnding marks the calling
 * thread so.
 * Once the process has begun to end (the first CxEndLibraryCalls, below),
 * no thread calls the host any more: by then the host may have released
 * what its callbacks use (an interpreter has finished before the exit
 * handlers run, and a thread calling into it then crashes it), while calls
 * of other threads may still run for a while.
 * CxMayCallHost is 0 in either case, else 1. */
void CX_STDCALL CxMarkThreadEnding(void);
int CX_STDCALL CxMayCallHost(void);

/* The end of the process. A host may call exit (or return from main) while
 * other threads of it are inside engine calls; the exit handlers then run
 * beside those calls, and whatever they free (caches, loaded engine
 * libraries, libcrypto's own state) is freed under them.
 *
 * CxEndLibraryCalls is asked by every exit handler of the libraries (their
 * releases, their static objects' destructors) before it frees anything,
 * and the first question ends the calls: from then on no library calls the
 * host (CxMayCallHost), and it runs the end function the dispatcher set
 * (which refuses the calls that begin from then on on other threads and
 * waits a bounded time for the running ones), and its answer stands for
 * the rest of the process. 1: no call is left, the shared state may be
 * released as usual; 0: a call still runs (blocked in a host callback),
 * nothing that calls use may be released. Without an end function (no
 * dispatcher) the answer is 1.
 *
 * CxSharedStateReleasable is for a release that runs both when a library is
 * unloaded and at exit (a library's destructor function): 0 only once the
 * process's end was answered 0.
 *
 * CxSetCallsEnd sets the end function (nil takes it away); the dispatcher
 * sets it while it is loaded. */
typedef int(CX_STDCALL* TCxCallsEnd)(void);
int CX_STDCALL CxEndLibraryCalls(void);
int CX_STDCALL CxSharedStateReleasable(void);
void CX_STDCALL CxSetCallsEnd(TCxCallsEnd aEnd, TCxCallsEnd aReplaced);

/* A change of a host callback (the debug callback, a password request)
 * waits a bounded time for the calls into the callback it replaced that are
 * already running, so that no thread enters that callback once the change
 * has returned (the host may free what it uses then). The debug callback is
 * handed on from library to library, each with a place of its own: every
 * library stores the new callback first, and one wait at the end of the
 * outermost change covers them all.
 * CxBeginCallbackChange opens a change on the calling thread (changes
 * nest: one opened inside another belongs to it). CxDeferCallbackWait adds
 * a wait to the outermost change open on the thread: aDrained(aArg) answers
 * 1 once the calls waited for have ended; the answer is 1 when the wait was
 * added, 0 when no change is open or the thread's list is full (the caller
 * then waits by itself). CxEndCallbackChange closes the change; closing the
 * outermost one asks every added wait until all answer 1 or aWaitMs
 * milliseconds have passed since the outermost change was opened, and
 * answers 1 when all did (an inner close answers 1 at once). Every
 * CxBeginCallbackChange is followed by one CxEndCallbackChange on the same
 * thread. */
typedef int(CX_STDCALL* TCxCallsDrained)(void* aArg);
void CX_STDCALL CxBeginCallbackChange(void);
int CX_STDCALL CxDeferCallbackWait(TCxCallsDrained aDrained, void* aArg);
int CX_STDCALL CxEndCallbackChange(uint32_t aWaitMs);

/* Engine locks and the host. No host code runs while the calling thread
 * holds a lock of an engine or of a library an engine calls under its
 * locks: a call the host makes from inside its callback would meet that
 * lock on the same thread (a second reader asking to write, a mutex taken
 * twice) or behind other threads that wait for it. The locks count
 * themselves here, process-wide, as every library has its own copy of them
 * and one library may hold a lock while another logs.
 * CxEngineLockTaken and CxEngineLockLeft count one lock held by the
 * calling thread (a lock taken again counts again; a left below zero is
 * ignored); CxEngineLocksHeld gives the count.
 * A debug line logged while the thread holds a lock is held back in the
 * thread's own list, with the function that sends it to the host
 * (aSend(aLine) of the library that logged it), and sent once the
 * thread's locks are released, in the order logged, before anything else
 * the thread sends to the host. CxHoldDebugLine holds a copy of aLine
 * back and answers 1 when the thread holds a lock; else it answers 0 and
 * the caller sends the line itself. CxSendHeldDebugLines sends the held
 * lines when the thread holds no lock (a line sent is out of the list
 * before it is sent, so lines logged from inside the host's callback
 * follow the rest); a thread that may not call the host any more
 * (CxMayCallHost) drops them. */
typedef void(CX_STDCALL* TCxSendDebugLine)(const char16_t* aLine);
/* Some host callbacks cannot wait for the locks to go: a password or PIN
 * request comes while the operation that needs it holds its locks (a key
 * loaded into a cache). CxBeginHostCallUnderLocks and
 * CxEndHostCallUnderLocks bracket such a call on the calling thread (they
 * nest); CxInHostCallUnderLocks answers 1 while the thread is inside one,
 * else 0, so that a lock asked from there by a call the host makes (a
 * nested call) can refuse what its thread could never get: the write lock
 * of a lock the thread already holds for reading. */
void CX_STDCALL CxBeginHostCallUnderLocks(void);
void CX_STDCALL CxEndHostCallUnderLocks(void);
int CX_STDCALL CxInHostCallUnderLocks(void);
void CX_STDCALL CxEngineLockTaken(void);
void CX_STDCALL CxEngineLockLeft(void);
int CX_STDCALL CxEngineLocksHeld(void);
int CX_STDCALL CxHoldDebugLine(TCxSendDebugLine aSend, const char16_t* aLine);
void CX_STDCALL CxSendHeldDebugLines(void);
/* A worker thread that works for a thread holding engine locks (which waits
 * for it) counts those locks as its own (CxEngineLockTaken) and hands the
 * lines it held back to that thread: CxTakeHeldDebugLines takes the calling
 * thread's held lines out of its list (nil when it holds none);
 * CxAdoptHeldDebugLines appends lines so taken to the calling thread's
 * list, after its own, and frees what it was given (nil: nothing). */
void* CX_STDCALL CxTakeHeldDebugLines(void);
void CX_STDCALL CxAdoptHeldDebugLines(void* aLines);

/* libcrypto's cleanup at exit. The libraries start libcrypto without its
 * own exit handler (OPENSSL_INIT_NO_ATEXIT): that handler would free its
 * locks under a running call. They hand its cleanup function here instead
 * (OPENSSL_cleanup of each libcrypto a library started, at most four), and
 * it runs at exit, where libcrypto's own handler would have run, when
 * CxEndLibraryCalls answers 1 and the exiting thread is the process's only
 * one (libcrypto's cleanup frees every thread's state, and a thread ending
 * beside it would use that state freed); else libcrypto is left as it is,
 * to the process's end. Never when this library is unloaded while the
 * process goes on: libcrypto cannot be started again once cleaned up, and
 * the host or another library may still use it. */
void CX_STDCALL CxOpensslCleanupAtExit(void (*aCleanup)(void));

#ifdef __cplusplus
}
#endif

#endif
