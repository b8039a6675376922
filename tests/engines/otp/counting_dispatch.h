// A counting automation interface for the variant tests. It lives on the
// heap and deletes itself on its last Release, so a reference that a value
// forgets to release leaks the object (LeakSanitizer reports it) and one
// released too often is a use after free (AddressSanitizer reports it).
#pragma once

#include <atomic>
#include <cstdint>

#include "VarTypes.h"

namespace otptest {

class CountingDispatch final : public otp::IDispatch {
 public:
  // Made with one reference: the test's own.
  static CountingDispatch* Make() { return new CountingDispatch(); }

  std::uint32_t AddRef() override { return FRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override {
    const std::uint32_t left = FRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  std::uint32_t Refs() const { return FRefs.load(std::memory_order_acquire); }

 private:
  CountingDispatch() = default;
  ~CountingDispatch() = default;
  std::atomic<std::uint32_t> FRefs{1};
};

}  // namespace otptest
