#include "Cryp_dll.h"

TCrypto_DLL::TCrypto_DLL() : FIsLibraryLoaded(false), FIsAllFunctionInited(false) {}

TCrypto_DLL::~TCrypto_DLL() = default;
