/*
 * Zeroes memory through volatile byte writes, which the compiler must keep, and wipes a string's
 * whole capacity before clearing it.
 */
#include "SecureWipe.h"

namespace otp {

void SecureZero(void* p, std::size_t size) noexcept {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (size--) *q++ = 0;
}

void SecureClear(std::string& s) noexcept {
  SecureZero(s.data(), s.capacity());
  s.clear();
}

}  // namespace otp
