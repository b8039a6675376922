// Test helper: checks the three steps of the caller-buffer protocol for any
// output that follows it:
//   1. nil buffer: answer 0, the size receives the needed size;
//   2. a buffer one unit short: the short-buffer code, the needed size,
//      nothing written (not even a terminator);
//   3. a buffer of exactly the needed size, and one larger: answer 0, the
//      content copied, the size after the copy, nothing written past the
//      content.
// The output is called through a function (void* buffer, int32_t& size) ->
// int32_t answer, so that the same helper serves a framework routine, an
// engine operation and an export reached through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace cxtest {

using TBufferCall = std::function<int32_t(void* aBuffer, int32_t& aSize)>;

struct TBufferExpectation {
  int32_t ShortCode = -1;  // the answer for a short buffer
  size_t UnitBytes = 1;    // 1: sizes count bytes; 2: sizes count UTF-16 characters
  std::vector<uint8_t> Content;  // every byte the output writes, terminator included
  int32_t SizeAfterCopy = -1;    // the size after a copy; -1: the needed size
};

// The bytes of a text as an output writes them, with or without its zero.
inline std::vector<uint8_t> BytesOf(std::u16string_view aText, bool aTerminator) {
  std::vector<uint8_t> out(aText.size() * 2 + (aTerminator ? 2 : 0), 0);
  if (!aText.empty()) std::memcpy(out.data(), aText.data(), aText.size() * 2);
  return out;
}
inline std::vector<uint8_t> BytesOf(std::string_view aText, bool aTerminator) {
  std::vector<uint8_t> out(aText.begin(), aText.end());
  if (aTerminator) out.push_back(0);
  return out;
}

namespace detail {
constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kGuardBytes = 16;

inline bool AllUntouched(const std::vector<uint8_t>& b, size_t from) {
  for (size_t i = from; i < b.size(); ++i)
    if (b[i] != kUntouched) return false;
  return true;
}
}  // namespace detail

// Runs the steps; the output's answers must not depend on being called
// several times.
inline void ExpectCallerBufferSteps(const TBufferCall& aCall, const TBufferExpectation& e) {
  using namespace detail;
  ASSERT_EQ(e.Content.size() % e.UnitBytes, 0u) << "content is not a whole number of units";
  const int32_t needed = int32_t(e.Content.size() / e.UnitBytes);
  const int32_t after = e.SizeAfterCopy < 0 ? needed : e.SizeAfterCopy;
  {
    SCOPED_TRACE("nil buffer");
    int32_t size = 0;
    EXPECT_EQ(aCall(nullptr, size), 0);
    EXPECT_EQ(size, needed);
  }
  if (needed > 0) {
    SCOPED_TRACE("buffer one unit short");
    std::vector<uint8_t> buf(size_t(needed - 1) * e.UnitBytes + kGuardBytes, kUntouched);
    int32_t size = needed - 1;
    EXPECT_EQ(aCall(buf.data(), size), e.ShortCode);
    EXPECT_EQ(size, needed);
    EXPECT_TRUE(AllUntouched(buf, 0)) << "a short buffer was written";
  }
  for (int32_t extra : {0, 3}) {
    SCOPED_TRACE(extra == 0 ? "exact buffer" : "larger buffer");
    std::vector<uint8_t> buf(size_t(needed + extra) * e.UnitBytes + kGuardBytes, kUntouched);
    int32_t size = needed + extra;
    EXPECT_EQ(aCall(buf.data(), size), 0);
    EXPECT_EQ(size, after);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(e.Content.size())),
              e.Content);
    EXPECT_TRUE(AllUntouched(buf, e.Content.size())) << "written past the content";
  }
}

}  // namespace cxtest
