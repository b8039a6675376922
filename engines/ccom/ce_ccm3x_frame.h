// The frame every provider operation of the Crypto-COM engine runs in:
// the parameters, the shared key context, and the body inside the engine's
// exception guard. Included by the engine's source files only.
#pragma once

#include <utility>

#include "ce_ccm3x.h"

namespace ccom {

template <class F>
int32_t TCryptoCom3xEngine::WithContext(const char16_t* aOperation, F&& aBody, bool aFake) {
  TCCom3x_UserParam UP;
  int32_t r = ReadUserParam(UP);
  if (r != CX_CCOM_OK) return r;
  TCCom3x_DLL* ctx = nullptr;
  r = GetCryptoAPI(UP, ctx, aFake);
  if (r != CX_CCOM_OK) return r;
  return GuardedOp(aOperation, [&] { return aBody(*ctx, UP); });
}

}  // namespace ccom
