// Overwriting of secrets (passwords, PINs, container passwords, private
// keys, nonces) before their memory is released, in a way the compiler may
// not drop as a dead store. Every engine and provider wrapper wipes its
// secret copies with these; a secret is never logged or shown.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

// Sets size bytes at p to zero through a volatile pointer. Nothing for a nil
// pointer.
void SecureZero(void* p, std::size_t size) noexcept;

// Zeroes the characters of s (its whole capacity) and empties it.
void SecureClear(std::string& s) noexcept;
void SecureClear(std::u16string& s) noexcept;

// Allocator that zeroes every block before it goes back to the heap, so
// that copies of a secret left behind by a growing container are wiped too.
template <class T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

// A secret text (password, PIN, container password) that is wiped whatever
// way its scope is left, short texts held inside the string object
// included. Not copyable, so that no unwiped copy is made by accident.
template <class S>
struct TSecretText {
  S Value;
  TSecretText() = default;
  ~TSecretText() { SecureClear(Value); }
  TSecretText(const TSecretText&) = delete;
  TSecretText& operator=(const TSecretText&) = delete;
};
using TSecretString = TSecretText<std::string>;
using TSecretU16String = TSecretText<std::u16string>;
