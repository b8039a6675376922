/* The public engine interface header and the host interface header
 * together: compiled as C, as C++, and as C++ with the framework's folder
 * on the include path. Every build sees the same callback types, one
 * declaration each that both interfaces take, checked here at compile
 * time; the earlier host spellings of three of them still name the same
 * types. */
#include "cx_engine.h"
#include "cxhub2x.h"

#ifdef __cplusplus
#include <type_traits>
#define CX_SAME_TYPE(T, U) static_assert(std::is_same<T, U>::value, #T " is " #U)
#define CX_FUNCTION_TYPE(F, U) static_assert(std::is_same<decltype(&F), U>::value, #F " is " #U)
#else
#define CX_SAME_TYPE(T, U) _Static_assert(_Generic((T)0, U: 1, default: 0), #T " is " #U)
#define CX_FUNCTION_TYPE(F, U) _Static_assert(_Generic(&F, U: 1, default: 0), #F " is " #U)
#endif

typedef CxBool32(CX_STDCALL* ExpectedPassRequest)(char16_t*, int32_t);
typedef CxBool32(CX_STDCALL* ExpectedPassRequestEx)(const char16_t*, char16_t*, int32_t);
typedef int32_t(CX_STDCALL* ExpectedTMRequest)(int32_t);
typedef int32_t(CX_STDCALL* ExpectedDelKeyRequest)(const char16_t*, void*, int32_t);
typedef void(CX_STDCALL* ExpectedDebugCallBack)(const char16_t*);
typedef void(CX_STDCALL* ExpectedSetPassword)(void*, ExpectedPassRequest);
typedef void(CX_STDCALL* ExpectedSetTM)(void*, ExpectedTMRequest);
typedef void(CX_STDCALL* ExpectedSetDebug)(ExpectedDebugCallBack);

CX_SAME_TYPE(TPassRequestFunc, ExpectedPassRequest);
CX_SAME_TYPE(TPassRequestExFunc, ExpectedPassRequestEx);
CX_SAME_TYPE(TTMRequestFunc, ExpectedTMRequest);
CX_SAME_TYPE(TDelKeyRequestFunc, ExpectedDelKeyRequest);
CX_SAME_TYPE(TCryptDebugCallBackProc, ExpectedDebugCallBack);
CX_SAME_TYPE(TSetPasswordRequestFunc, ExpectedSetPassword);
CX_SAME_TYPE(TSetTMRequestFunc, ExpectedSetTM);
CX_SAME_TYPE(TSetCryptDebugCallBackProc, ExpectedSetDebug);

/* The host interface takes the same callback types. */
typedef void(CX_STDCALL* ExpectedHostSetPassword)(CxhubEngine*, ExpectedPassRequest);
typedef void(CX_STDCALL* ExpectedHostSetTM)(CxhubEngine*, ExpectedTMRequest);
CX_FUNCTION_TYPE(SetPasswordRequestFunc, ExpectedHostSetPassword);
CX_FUNCTION_TYPE(SetTMRequestFunc, ExpectedHostSetTM);
CX_FUNCTION_TYPE(SetCryptDebugCallBackProc, ExpectedSetDebug);

#ifdef __cplusplus
static_assert(sizeof(TTMRequest) == 4 && StartTMRequest == 0 && StopTMRequest == 1,
              "TTMRequest is a 32-bit value");
#else
_Static_assert(sizeof(TTMRequest) == 4 && StartTMRequest == 0 && StopTMRequest == 1,
               "TTMRequest is a 32-bit value");
#endif

/* Referenced nowhere; the checks above are the test. */
int cx_engine_header_alone(void) { return (int)sizeof(TTMRequest); }
