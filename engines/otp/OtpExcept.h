// Exceptions raised by the arithmetic, hash and date units of the
// one-time-password engines. The engine's operations catch them and turn
// them into their exception result, with the class name in the text.
#pragma once

#include "CxExcept.h"

namespace otp {

// A text that is no number or no date.
CX_DECLARE_EXCEPTION(EConvertError, Exception);
// A division or a modular operation with a zero divisor or modulus.
CX_DECLARE_EXCEPTION(EDivByZero, Exception);
// A value that cannot be converted, e.g. an empty byte string.
CX_DECLARE_EXCEPTION(EHIntError, Exception);
// The operating system's random source failed.
CX_DECLARE_EXCEPTION(EOSError, Exception);

}  // namespace otp
