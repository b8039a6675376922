/* Calling convention, export and ABI types shared by every library of the
 * system and by host programs. Usable from C and C++. */
#ifndef CX_CALLCONV_H
#define CX_CALLCONV_H

#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#include <uchar.h>
#endif

/* stdcall on 32-bit Windows, the platform's own convention elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define CX_STDCALL __stdcall
#else
#define CX_STDCALL
#endif

#ifdef __cplusplus
#define CX_EXTERN_C extern "C"
#else
#define CX_EXTERN_C
#endif

#if defined(_WIN32)
#define CX_EXPORT CX_EXTERN_C __declspec(dllexport)
#else
#define CX_EXPORT CX_EXTERN_C __attribute__((visibility("default")))
#endif

/* UTF-16 text unit (wchar_t is 32-bit on Linux). */
typedef char16_t CxWChar;
/* Boolean: one byte, 0 False, any other value True. */
typedef uint8_t CxBool;
/* 32-bit Boolean: 0 False, -1 True when written. */
typedef int32_t CxBool32;

#endif
