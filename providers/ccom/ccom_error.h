// Error state of the Crypto-COM library: one code per thread, set by every
// failing entry point, and the guard that every entry point runs inside.
#pragma once

#include <new>

#include "CatchAll.h"
#include "ccom_api.h"

namespace ccom {

// Library codes (texts: the engine's error table).
enum Code : int {
  kOk = 0,
  kBadArgument = CCOM_E_BAD_ARGUMENT,
  kRandNotInited = CCOM_E_RAND_NOT_INITED,
  kContainer = CCOM_E_CONTAINER,
  kBadSignature = CCOM_E_BAD_SIGNATURE,
  kUnknownMode = CCOM_E_UNKNOWN_MODE,
  kNoMemory = CCOM_E_NO_MEMORY,
  kInternal = CCOM_E_INTERNAL,
  kUnknownParams = CCOM_E_UNKNOWN_PARAMS,
  kPublicKey = CCOM_E_PUBLIC_KEY,
  kKeyMismatch = CCOM_E_KEY_MISMATCH,
  kFileRead = CCOM_E_FILE_READ,
  kFileWrite = CCOM_E_FILE_WRITE,
  kFileMissing = CCOM_E_FILE_MISSING,
  kAccess = CCOM_E_ACCESS,
  kPinIncorrect = CCOM_E_PIN_INCORRECT,
  kNoPin = CCOM_E_NO_PIN,
  kNotSupported = CCOM_E_NOT_SUPPORTED,
  kOverflow = CCOM_E_OVERFLOW,
};

// Thrown inside the library; the guard turns it into the thread's code.
struct Failure {
  int code;
};

[[noreturn]] inline void Fail(int code) { throw Failure{code}; }
inline void Require(bool condition, int code) {
  if (!condition) Fail(code);
}

// The calling thread's last code and the function that set it.
void SetError(const char* function, int code) noexcept;
int LastError() noexcept;
// "<function>: error <code>" in memory from malloc, nil when no error.
char* ErrorText() noexcept;

// Runs body; a Failure, an exhausted heap or any other exception sets the
// thread's code under the function's name and answers failValue.
template <class R, class F>
R Guard(const char* function, R failValue, F&& body) {
  try {
    return body();
  } catch (const Failure& f) {
    SetError(function, f.code);
  } catch (const std::bad_alloc&) {
    SetError(function, kNoMemory);
  } CX_CATCH_ALL {
    SetError(function, kInternal);
  }
  return failValue;
}

template <class F>
void GuardVoid(const char* function, F&& body) {
  Guard(function, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace ccom
