// The caller-buffer helper: bytes, UTF-16 and 8-bit texts, with and without
// terminator, each through nil, short by one, exact and larger buffers;
// then the framework outputs that use it.
#include "CallerBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "../support/caller_buffer_check.h"
#include "RGenUtil.h"
#include "cx_datatypes.h"
#include "cryptobj.h"

namespace {

using cx::TSizeUnit;
using cx::TTerminator;
using cxtest::BytesOf;
using cxtest::ExpectCallerBufferSteps;

// One table row: a call that fills a caller buffer, and the expectation ExpectCallerBufferSteps
// checks it against; Name labels failures.
struct TCase {
  const char* Name;
  cxtest::TBufferCall Call;
  cxtest::TBufferExpectation Expect;
};

// Ten UTF-16 units and twenty bytes, with letters outside ASCII, so a size counted in characters
// and one in bytes differ by a factor of two.
constexpr std::u16string_view kWide = u"UID=Иванов";
// Six bytes, two of them above 0x7F, so the expected bytes are the raw bytes and not an ASCII
// reading.
constexpr std::string_view kNarrow = "MIIB\xc0\xff";

// In each expectation the second field is 2 only where a UTF-16 text counts its size in
// characters, and 1 otherwise; the last field is -1 except with NotCountedAfter, where it is the
// text length without terminator.
TEST(CallerBuffer, TableOfUnitsAndTerminators) {
  const uint8_t bytes[] = {0, 1, 2, 0xFF, 0};
  // For the ten-unit text these give 20 as the byte size and 10 as the character size that
  // NotCountedAfter reports; the 8-bit text gives 6.
  const int32_t wideChars = int32_t(kWide.size());
  const int32_t narrowChars = int32_t(kNarrow.size());
  const TCase cases[] = {
      {"bytes",
       [&](void* b, int32_t& s) { return cx::ReturnBytes(-13, bytes, sizeof bytes, b, s); },
       {-13, 1, std::vector<uint8_t>(bytes, bytes + sizeof bytes), -1}},
      {"UTF-16, sizes in bytes, no terminator",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-3, TSizeUnit::Bytes, TTerminator::None}, kWide, b, s);
       },
       {-3, 1, BytesOf(kWide, false), -1}},
      {"UTF-16, sizes in bytes, terminator counted",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-5, TSizeUnit::Bytes, TTerminator::Counted}, kWide, b, s);
       },
       {-5, 1, BytesOf(kWide, true), -1}},
      {"UTF-16, sizes in bytes, terminator not counted after the copy",
       [](void* b, int32_t& s) {
         // The buffer gets text and terminator, but the size handed back after the copy is 2 * 10
         // = 20 bytes, the terminator left out.
         return cx::ReturnText({-13, TSizeUnit::Bytes, TTerminator::NotCountedAfter}, kWide, b,
                               s);
       },
       {-13, 1, BytesOf(kWide, true), 2 * wideChars}},
      {"UTF-16, sizes in characters, no terminator",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-13, TSizeUnit::Chars, TTerminator::None}, kWide, b, s);
       },
       {-13, 2, BytesOf(kWide, false), -1}},
      {"UTF-16, sizes in characters, terminator counted",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-25, TSizeUnit::Chars, TTerminator::Counted}, kWide, b, s);
       },
       {-25, 2, BytesOf(kWide, true), -1}},
      {"UTF-16, sizes in characters, terminator not counted after the copy",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-13, TSizeUnit::Chars, TTerminator::NotCountedAfter}, kWide, b,
                               s);
       },
       {-13, 2, BytesOf(kWide, true), wideChars}},
      {"8-bit, no terminator",
       [](void* b, int32_t& s) {
         // For 8-bit text one character is one byte, so this row and the Bytes rows below both
         // expect 1 as the second field.
         return cx::ReturnText({-11, TSizeUnit::Chars, TTerminator::None}, kNarrow, b, s);
       },
       {-11, 1, BytesOf(kNarrow, false), -1}},
      {"8-bit, terminator counted",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-1, TSizeUnit::Bytes, TTerminator::Counted}, kNarrow, b, s);
       },
       {-1, 1, BytesOf(kNarrow, true), -1}},
      {"8-bit, terminator not counted after the copy",
       [](void* b, int32_t& s) {
         return cx::ReturnText({-13, TSizeUnit::Bytes, TTerminator::NotCountedAfter}, kNarrow, b,
                               s);
       },
       {-13, 1, BytesOf(kNarrow, true), narrowChars}},
      {"empty UTF-16 text with terminator",
       [](void* b, int32_t& s) {
         // An empty text still needs room for its terminator, so the terminator is the only
         // expected content.
         return cx::ReturnText({-13, TSizeUnit::Chars, TTerminator::Counted}, u"", b, s);
       },
       {-13, 2, BytesOf(std::u16string_view(), true), -1}},
      {"no bytes at all",
       [](void* b, int32_t& s) { return cx::ReturnBytes(-13, nullptr, 0, b, s); },
       {-13, 1, {}, -1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectCallerBufferSteps(c.Call, c.Expect);
  }
}

TEST(CallerBuffer, RoomCheckAloneAndSizesBeyondTheInterface) {
  int32_t size = 3, res = 99;
  char room[8];
  // A nil buffer is a size query: the required 8 goes into size, res becomes 0, and false tells
  // the caller to stop.
  EXPECT_FALSE(cx::CheckCallerRoom(-13, 8, nullptr, size, res));
  EXPECT_EQ(size, 8);
  EXPECT_EQ(res, 0);
  size = 7;
  // One byte short: size still learns the 8 needed, and res takes the short-buffer code.
  EXPECT_FALSE(cx::CheckCallerRoom(-13, 8, room, size, res));
  EXPECT_EQ(size, 8);
  EXPECT_EQ(res, -13);
  size = 8;
  // Exact room lets the operation go on with size left at 8.
  EXPECT_TRUE(cx::CheckCallerRoom(-13, 8, room, size, res));
  EXPECT_EQ(size, 8);
  size = 100;
  // INT32_MAX + 1 can't be reported through an int32_t, so size is clamped to INT32_MAX and even a
  // non-nil buffer is refused.
  EXPECT_FALSE(cx::CheckCallerRoom(-13, int64_t(INT32_MAX) + 1, room, size, res));
  EXPECT_EQ(res, -13);
  EXPECT_EQ(size, INT32_MAX);
}

TEST(CallerBuffer, FixedRoomAnswersNilAndShortBuffersAsEachOperationSays) {
  char room[16];
  // SizeOut is Room when the buffer is nil or refused as short, and the caller's size otherwise.
  struct TCase {
    const char* Name;
    cx::TFixedRoom Room;
    void* Buffer;
    int32_t SizeIn;
    std::optional<int32_t> Answer;  // empty: the operation goes on
    int32_t SizeOut;
  } cases[] = {
      {"nil: a size query", {2048}, nullptr, 5, 0, 2048},
      {"nil with its own answer", {.Room = 2048, .NilAnswer = -4}, nullptr, 5, -4, 2048},
      {"no short check: any size goes on", {2048}, room, 1, std::nullopt, 1},
      {"short refused", {.Room = 8, .ShortCode = -13}, room, 7, -13, 8},
      {"exact room goes on", {.Room = 8, .ShortCode = -13}, room, 8, std::nullopt, 8},
      {"larger goes on, size kept", {.Room = 8, .ShortCode = -13}, room, 16, std::nullopt, 16},
      {"nil before the short check", {.Room = 8, .NilAnswer = 0, .ShortCode = -13}, nullptr, 0,
       0, 8},
  };
  // A room given alone, as {2048}, answers 0 for nil and has no short check; the last row shows
  // the nil answer comes before any short check.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int32_t size = c.SizeIn;
    EXPECT_EQ(cx::CheckFixedRoom(c.Room, c.Buffer, size), c.Answer);
    EXPECT_EQ(size, c.SizeOut);
  }
}

// The framework's own outputs through the same checks.
TEST(CallerBuffer, FrameworkOutputs) {
  const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF};
  {
    // ReturnBuffer takes the size before the buffer, the reverse of cx::ReturnBytes, and copies
    // the bytes unchanged.
    SCOPED_TRACE("ReturnBuffer");
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& s) { return ReturnBuffer(-7, data, 4, s, b); },
        {-7, 1, std::vector<uint8_t>(data, data + 4), -1});
  }
  {
    // With 2 as the last argument the four bytes come back as eight uppercase hex characters, no
    // terminator.
    SCOPED_TRACE("ReturnBufferOrHex, hexadecimal");
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& s) { return ReturnBufferOrHex(-25, data, 4, s, b, 2); },
        {-25, 1, BytesOf(std::string_view("DEADBEEF"), false), -1});
  }
  {
    SCOPED_TRACE("GetPureSign of the base engine");
    TCryptoEngine e;
    uint8_t sign[] = {0x01, 0xAB};
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& s) { return e.GetPureSign(sign, sizeof sign, 2, b, s); },
        {-1, 1, BytesOf(std::string_view("01AB"), true), -1});
  }
  {
    SCOPED_TRACE("token identifier (ExportObject 33)");
    // Only GetTokenID is overridden, so ExportObject's token-identifier branch copies its eight
    // characters without terminator.
    struct TTokenEngine : TCryptoEngine {
      int32_t GetTokenID(std::string& sID) override {
        sID = "0A1B2C3D";
        return 0;
      }
    } e;
    ExpectCallerBufferSteps(
        [&](void* b, int32_t& s) {
          return e.ExportObject(CX_EXPORT_TOKEN_ID, nullptr, 0, 0, b, s);
        },
        {-1, 1, BytesOf(std::string_view("0A1B2C3D"), false), -1});
  }
}

}  // namespace
