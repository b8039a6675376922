/*
 * Zeroes memory byte by byte through a volatile pointer, and wipes a string's whole capacity
 * before emptying it.
 */
#include "SecureWipe.h"

void SecureZero(void* p, std::size_t size) noexcept {
  if (!p) return;
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (size--) *q++ = 0;
}

void SecureClear(std::string& s) noexcept {
  SecureZero(s.data(), s.capacity());
  s.clear();
}

void SecureClear(std::u16string& s) noexcept {
  SecureZero(s.data(), s.capacity() * sizeof(char16_t));
  s.clear();
}
