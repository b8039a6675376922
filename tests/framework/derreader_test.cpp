// The reader of DER from outside input: lengths in their short and long
// forms, bounded by the bytes given, the shortest form where DER asks for
// it, every length the writer (DerHeader.h) makes read back, and the walk
// through a structure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DerHeader.h"
#include "DerReader.h"
#include "SecureWipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct THeaderCase {
  const char* Name;
  Bytes Der;
  bool Shortest;  // read in DER's rule
  bool Definite;  // read in BER's definite rule
  size_t Head, Length;
};

TEST(DerReader, HeaderFormsAndTheirBounds) {
  const THeaderCase cases[] = {
      {"short form", {0x04, 0x03, 1, 2, 3}, true, true, 2, 3},
      {"empty content", {0x05, 0x00}, true, true, 2, 0},
      {"one length byte", {0x04, 0x81, 0x80}, true, true, 3, 0x80},
      {"two length bytes", {0x30, 0x82, 0x01, 0x00}, true, true, 4, 0x100},
      {"four length bytes", {0x30, 0x84, 0x01, 0x00, 0x00, 0x00}, true, true, 6, 0x1000000},
      {"long form of a short length", {0x04, 0x81, 0x05}, false, true, 3, 5},
      {"leading zero byte", {0x04, 0x82, 0x00, 0x90}, false, true, 4, 0x90},
      {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, false, false, 0, 0},
      {"indefinite", {0x30, 0x80, 0x00, 0x00}, false, false, 0, 0},
      {"reserved 0xFF", {0x30, 0xFF}, false, false, 0, 0},
      {"high tag number", {0x1F, 0x22, 0x00}, false, false, 0, 0},
      {"length bytes cut off", {0x30, 0x82, 0x01}, false, false, 0, 0},
      {"tag alone", {0x30}, false, false, 0, 0},
      {"nothing", {}, false, false, 0, 0},
  };
  for (const THeaderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const cx::TDerLengths rule : {cx::TDerLengths::Shortest, cx::TDerLengths::Definite}) {
      const bool expected = rule == cx::TDerLengths::Shortest ? c.Shortest : c.Definite;
      cx::TDerElement e;
      ASSERT_EQ(cx::ReadDerHeader(c.Der.data(), 0, c.Der.size(), e, rule), expected);
      if (!expected) continue;
      EXPECT_EQ(e.Tag, c.Der[0]);
      EXPECT_EQ(e.Head, c.Head);
      EXPECT_EQ(e.Length, c.Length);
      // The element is whole only when its content is there too.
      EXPECT_EQ(cx::ReadDerElement(c.Der.data(), 0, c.Der.size(), e, rule), c.Head + c.Length <= c.Der.size());
    }
  }
}

// Every length the writer makes reads back as written, in DER's rule.
TEST(DerReader, ReadsBackWhatTheWriterWrites) {
  for (const size_t length : {size_t(0), size_t(1), size_t(0x7F), size_t(0x80), size_t(0xFF), size_t(0x100),
                              size_t(0xFFFF), size_t(0x10000), size_t(0xFFFFFF), size_t(0x1000000)}) {
    SCOPED_TRACE(length);
    Bytes der;
    cx::AppendDerHeader(der, 0x04, length);
    cx::TDerElement e;
    ASSERT_TRUE(cx::ReadDerHeader(der.data(), 0, der.size(), e));
    EXPECT_EQ(e.Head, cx::DerHeaderSize(length));
    EXPECT_EQ(e.Length, length);
  }
}

// A whole element written into each kind of byte container the code base
// assembles DER in (bytes, a wiping vector for secrets, text) has the same
// bytes: the header X.690 gives for the length, then the content.
TEST(DerReader, WholeElementsAlikeInEveryContainer) {
  const struct {
    size_t Length;
    Bytes Head;
  } cases[] = {
      {0, {0x04, 0x00}},
      {0x7F, {0x04, 0x7F}},
      {0x80, {0x04, 0x81, 0x80}},
      {0x100, {0x04, 0x82, 0x01, 0x00}},
      {0xFFFF, {0x04, 0x82, 0xFF, 0xFF}},
      {0x10000, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    Bytes content(c.Length);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + 7);
    Bytes expected = c.Head;
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_TRUE(cx::DerTlv(0x04, content) == expected);
    const std::string text = cx::DerTlv<std::string>(0x04, std::string(content.begin(), content.end()));
    EXPECT_TRUE(Bytes(text.begin(), text.end()) == expected);
    using TSecretBytes = std::vector<uint8_t, TWipingAllocator<uint8_t>>;
    const TSecretBytes secret = cx::DerTlv<TSecretBytes>(0x04, content);
    EXPECT_TRUE(Bytes(secret.begin(), secret.end()) == expected);
  }
}

// An element is read only within the range given: its content may not
// cross the range's end, and nothing at or past the end is looked at.
TEST(DerReader, StaysWithinTheRangeGiven) {
  const Bytes der = {0x30, 0x06, 0x04, 0x02, 0xAA, 0xBB, 0x05, 0x00, 0x04, 0x01};
  cx::TDerElement e;
  ASSERT_TRUE(cx::ReadDerElement(der.data(), 0, 8, e));
  EXPECT_EQ(e.End(), 8u);
  EXPECT_FALSE(cx::ReadDerElement(der.data(), 0, 7, e));
  ASSERT_TRUE(cx::ReadDerElement(der.data(), 2, 8, e));
  EXPECT_EQ(e.ContentAt(), 4u);
  EXPECT_FALSE(cx::ReadDerElement(der.data(), 8, der.size(), e));  // one byte of content missing
  EXPECT_TRUE(cx::ReadDerHeader(der.data(), 8, der.size(), e));    // its header alone is there
  EXPECT_FALSE(cx::ReadDerElement(der.data(), 10, der.size(), e));
  EXPECT_FALSE(cx::ReadDerElement(nullptr, 0, 4, e));
}

// The cursor takes elements of the tags asked for, one after another.
TEST(DerReader, CursorWalksAStructure) {
  // SEQUENCE { OCTET STRING (2), OBJECT IDENTIFIER 1.2.643 }, then NULL.
  const Bytes der = {0x30, 0x09, 0x04, 0x02, 0xAA, 0xBB, 0x06, 0x03, 0x2A, 0x85, 0x03, 0x05, 0x00};
  cx::TDerCursor all(der.data(), der.size()), seq, whole, oid, null;
  ASSERT_TRUE(all.Next(0x30));
  EXPECT_FALSE(all.Take(0x31, seq));  // another tag: nothing taken
  ASSERT_TRUE(all.Take(0x30, seq, &whole));
  EXPECT_EQ(whole.Data(), der.data());
  EXPECT_EQ(whole.Size(), 11u);
  cx::TDerCursor copy = seq;
  EXPECT_FALSE(copy.TakeOctets(3));  // two bytes, not three
  EXPECT_TRUE(seq.TakeOctets(2));
  ASSERT_TRUE(seq.Take(0x06, oid));
  EXPECT_EQ(oid.Size(), 3u);
  EXPECT_EQ(oid.Data()[0], 0x2A);
  EXPECT_TRUE(seq.Empty());
  ASSERT_TRUE(all.TakeAny(null));
  EXPECT_TRUE(null.Empty());
  EXPECT_TRUE(all.Empty());
  EXPECT_FALSE(all.TakeAny(null));
  // A long form where DER has the short one stops the cursor of DER's
  // rule, not the one of BER's definite lengths.
  const Bytes ber = {0x04, 0x81, 0x01, 0xAA};
  cx::TDerCursor strict(ber.data(), ber.size()), lenient(ber.data(), ber.size(), cx::TDerLengths::Definite);
  EXPECT_FALSE(strict.TakeOctets(1));
  EXPECT_TRUE(lenient.TakeOctets(1));
}

}  // namespace
