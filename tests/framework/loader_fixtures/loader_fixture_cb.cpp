// A library that links the framework (so it has its own debug channel) and
// exports the debug callback setter, as every library of the system does.
#include "DbugIntf.h"
#include "KxSysTools.h"

CX_EXPORT void CX_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc callback) {
  SetCryptDebugCallBackProcImpl(callback);
}

// Writes one line through this library's own channel.
CX_EXPORT void CX_STDCALL FixtureSendLog(const char16_t* text) { SendDebugMessage(std::u16string_view(text)); }

CX_EXPORT TCryptDebugCallBackProc CX_STDCALL FixtureGetCallback() { return GetCryptDebugCallBackProc(); }

// The logged loader as seen from this library (its own folder is "near self").
CX_EXPORT void* CX_STDCALL FixtureLoadLibrary(const char16_t* name) { return CxhubLoadLibrary(name); }
