// Example library: receives the host's debug callback and logs through it.
#include "DbugIntf.h"

CX_EXPORT void CX_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc callback) {
  SetCryptDebugCallBackProcImpl(callback);
}

CX_EXPORT void CX_STDCALL ExampleGreeting() {
  SendDebugMessage(u"ExampleGreeting - hello from the example library");
}
