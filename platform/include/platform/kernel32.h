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

/* A thread that its runtime ends from inside a host callback (a forced
 * unwind: pthread_exit, cancellation) must not call a host callback again
 * while it unwinds: the host would end it a second time, inside the first
 * unwind, and that ends the process. CxMarkThreadEnding marks the calling
 * thread so; CxThreadEnding is 1 for a thread so marked, else 0. */
void CX_STDCALL CxMarkThreadEnding(void);
int CX_STDCALL CxThreadEnding(void);

#ifdef __cplusplus
}
#endif

#endif
