// The stand-ins' reader of BER (providers/shared/BerReader.h): headers of
// every length form, the DER form of BER elements set against libcrypto's
// own reading and writing of the same bytes, the pieces of constructed
// strings, and the input it must refuse (lengths past the input, the
// end-of-contents missing or misplaced, nesting past its bound).
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <string>
#include <vector>

#include "BerReader.h"

namespace bertest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& aHex) {
  Bytes out;
  for (size_t i = 0; i + 1 < aHex.size();) {
    if (aHex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(aHex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The DER form AppendBerAsDer gives for aBer, and whether it read the
// element whole (aNext at its end).
bool AsDer(const Bytes& aBer, Bytes& aDer, const cx::TBerSubstitute* aSubstitute = nullptr) {
  aDer.clear();
  size_t next = 0;
  return cx::AppendBerAsDer(aBer.data(), 0, aBer.size(), aDer, next, aSubstitute) && next == aBer.size();
}

// libcrypto's DER form of a SEQUENCE of universal elements read from BER
// (a SEQUENCE OF ANY: strings in pieces joined, lengths made definite).
Bytes LibcryptoDer(const Bytes& aBer) {
  const unsigned char* p = aBer.data();
  ASN1_SEQUENCE_ANY* any = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(aBer.size()));
  unsigned char* der = nullptr;
  const int n = any ? i2d_ASN1_SEQUENCE_ANY(any, &der) : 0;
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(any, ASN1_TYPE_free);
  return out;
}

TEST(BerReader, HeadersOfEveryLengthForm) {
  struct TCase {
    const char* Bytes;
    bool Reads;
    size_t ContentAt, Length;
    bool Indefinite;
  };
  const TCase cases[] = {
      {"04 03 61 62 63", true, 2, 3, false},
      {"04 81 03 61 62 63", true, 3, 3, false},           // a long form for a short length
      {"04 84 00 00 00 03 61 62 63", true, 6, 3, false},  // leading zero bytes
      {"30 80 00 00", true, 2, 0, true},
      {"24 80 04 01 61 00 00", true, 2, 0, true},
      {"1f 81 00 01 61", true, 4, 1, false},  // a tag number of two bytes
      {"04 80 00 00", false, 0, 0, false},  // a primitive element of indefinite length
      {"04 ff 00", false, 0, 0, false},  // the reserved length byte
      {"00 00", false, 0, 0, false},  // an end-of-contents is no element
      {"04 04 61 62 63", false, 0, 0, false},  // the content past the input
      {"04 82 00", false, 0, 0, false},  // the length bytes past the input
      {"1f 80 01 00", false, 0, 0, false},  // a tag number with a leading zero digit
      {"1f 81 81 81 81 01 00", false, 0, 0, false},  // a tag number of more bytes than kept
      {"04 89 00 00 00 00 00 00 00 00 01 61", true, 11, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    const Bytes b = Hex(c.Bytes);
    cx::TBerHeader h;
    ASSERT_EQ(cx::ReadBerHeader(b.data(), 0, b.size(), h), c.Reads);
    if (!c.Reads) continue;
    EXPECT_EQ(h.ContentAt, c.ContentAt);
    EXPECT_EQ(h.Indefinite, c.Indefinite);
    if (!c.Indefinite) {
      EXPECT_EQ(h.Length, c.Length);
    }
  }
}

// BER of universal elements in a SEQUENCE, each as libcrypto writes it in
// DER after reading it: the same bytes here.
TEST(BerReader, DerFormsAgreeWithLibcrypto) {
  const char* const cases[] = {
      "30 80 02 01 05 04 02 61 62 00 00",                                // indefinite SEQUENCE
      "30 0b 24 80 04 01 61 04 02 62 63 00 00",                           // an OCTET STRING in pieces
      "30 80 24 80 24 80 04 01 61 00 00 04 01 62 00 00 00 00",            // pieces in pieces
      "30 09 24 07 04 01 61 24 02 04 00",                                  // definite pieces, an empty one
      "30 80 2c 80 04 02 d0 b0 04 01 7a 00 00 00 00",                     // a UTF8String in pieces
      "30 84 00 00 00 07 02 82 00 01 07 05 00",                           // long forms made short
      "30 80 06 03 2a 03 04 13 81 02 41 42 00 00",                        // OID and PrintableString
      "30 82 00 03 01 01 ff",                                              // BOOLEAN, a long form of the SEQUENCE
      "30 06 04 04 00 00 00 00",                                           // an OCTET STRING of four zero bytes
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const Bytes ber = Hex(c);
    const Bytes expected = LibcryptoDer(ber);
    ASSERT_FALSE(expected.empty()) << "libcrypto does not read the case";
    Bytes der;
    ASSERT_TRUE(AsDer(ber, der));
    EXPECT_EQ(der, expected);
    // DER is its own DER form.
    Bytes again;
    ASSERT_TRUE(AsDer(der, again));
    EXPECT_EQ(again, der);
  }
}

// Forms libcrypto's SEQUENCE OF ANY does not rewrite: context tags,
// nested SEQUENCEs, long contents and tags of several bytes.
TEST(BerReader, DerFormsOfNestedAndTaggedElements) {
  struct TCase {
    const char* Ber;
    const char* Der;
  };
  const TCase cases[] = {
      {"a0 80 30 80 02 01 01 00 00 00 00", "a0 05 30 03 02 01 01"},
      {"a1 80 a0 80 00 00 00 00", "a1 02 a0 00"},
      {"3f 81 00 80 04 01 61 00 00", "3f 81 00 03 04 01 61"},
      {"a0 80 24 80 04 01 61 04 01 62 00 00 00 00", "a0 04 04 02 61 62"},  // a context tag keeps its pieces' string joined
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ber);
    Bytes der;
    ASSERT_TRUE(AsDer(Hex(c.Ber), der));
    EXPECT_EQ(der, Hex(c.Der));
  }
  // A content of 300 bytes in pieces of 100: one length of two bytes.
  Bytes ber = Hex("24 80"), joined;
  for (int piece = 0; piece < 3; ++piece) {
    ber.insert(ber.end(), {0x04, 100});
    for (int i = 0; i < 100; ++i) {
      ber.push_back(uint8_t(piece * 100 + i));
      joined.push_back(uint8_t(piece * 100 + i));
    }
  }
  ber.insert(ber.end(), {0, 0});
  Bytes der;
  ASSERT_TRUE(AsDer(ber, der));
  Bytes expected = Hex("04 82 01 2c");
  expected.insert(expected.end(), joined.begin(), joined.end());
  EXPECT_EQ(der, expected);
}

TEST(BerReader, MalformedInputIsRefused) {
  const char* const cases[] = {
      "30 80 02 01 05",                    // no end-of-contents
      "30 80 02 01 05 00",                 // half an end-of-contents
      "30 05 02 01 05 00 00",              // an end-of-contents in a definite length
      "30 04 02 03 05 00",                 // an element past its SEQUENCE
      "24 80 02 01 05 00 00",              // a piece that is no OCTET STRING
      "23 80 03 02 00 61 00 00",           // a BIT STRING in pieces
      "22 80 02 01 05 00 00",              // an INTEGER constructed
      "26 03 06 01 2a",                    // an OID constructed
      "24 03 04 02 61",                    // a piece past its string
      "30 80 04 80 00 00 00 00",           // a primitive element of indefinite length
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Bytes der;
    EXPECT_FALSE(AsDer(Hex(c), der));
  }
}

// Constructed elements nest at most kMaxBerNesting deep, the pieces of a
// string at most kMaxBerStringNesting deep.
TEST(BerReader, NestingIsBounded) {
  const auto nested = [](int aDepth, uint8_t aTag, const Bytes& aInner) {
    Bytes b;
    for (int i = 0; i < aDepth; ++i) b.insert(b.end(), {aTag, 0x80});
    b.insert(b.end(), aInner.begin(), aInner.end());
    for (int i = 0; i < aDepth; ++i) b.insert(b.end(), {0, 0});
    return b;
  };
  Bytes der;
  EXPECT_TRUE(AsDer(nested(cx::kMaxBerNesting, 0x30, Hex("05 00")), der));
  EXPECT_FALSE(AsDer(nested(cx::kMaxBerNesting + 1, 0x30, Hex("05 00")), der));
  size_t next = 0;
  const Bytes deep = nested(cx::kMaxBerNesting, 0x30, Hex("05 00"));
  EXPECT_TRUE(cx::SkipBerElement(deep.data(), 0, deep.size(), next));
  EXPECT_EQ(next, deep.size());
  const Bytes deeper = nested(cx::kMaxBerNesting + 2, 0x30, Hex("05 00"));
  EXPECT_FALSE(cx::SkipBerElement(deeper.data(), 0, deeper.size(), next));

  for (int depth : {cx::kMaxBerStringNesting, cx::kMaxBerStringNesting + 1}) {
    SCOPED_TRACE(depth);
    const Bytes b = nested(depth, 0x24, Hex("04 01 61"));
    cx::TBerHeader h;
    ASSERT_TRUE(cx::ReadBerHeader(b.data(), 0, b.size(), h));
    cx::TBerOctets pieces(b.data(), h, b.size());
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    const bool read = pieces.Next(bytes, size);
    EXPECT_EQ(read, depth <= cx::kMaxBerStringNesting);
    EXPECT_EQ(pieces.Fault(), depth > cx::kMaxBerStringNesting);
  }
}

// The pieces of a string come in order, where they lie, and the reading
// ends past the string.
TEST(BerReader, PiecesOfAString) {
  const Bytes b = Hex("a0 80 04 02 61 62 24 80 04 00 04 01 63 00 00 24 03 04 01 64 00 00 ff");
  cx::TBerHeader h;
  ASSERT_TRUE(cx::ReadBerHeader(b.data(), 0, b.size(), h));
  cx::TBerOctets pieces(b.data(), h, b.size());
  std::string joined;
  std::vector<size_t> at;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  while (pieces.Next(bytes, size)) {
    joined.append(reinterpret_cast<const char*>(bytes), size);
    at.push_back(size_t(bytes - b.data()));
  }
  EXPECT_FALSE(pieces.Fault());
  EXPECT_EQ(joined, "abcd");
  EXPECT_EQ(at, (std::vector<size_t>{4, 10, 12, 19}));
  EXPECT_EQ(pieces.At(), b.size() - 1);

  // A primitive string is one piece.
  const Bytes primitive = Hex("80 03 61 62 63");
  ASSERT_TRUE(cx::ReadBerHeader(primitive.data(), 0, primitive.size(), h));
  cx::TBerOctets one(primitive.data(), h, primitive.size());
  ASSERT_TRUE(one.Next(bytes, size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "abc");
  EXPECT_FALSE(one.Next(bytes, size));
  EXPECT_FALSE(one.Fault());
}

// An element named by a substitute is written as its bytes, wherever it
// lies and whatever its form.
TEST(BerReader, SubstituteTakesTheElementsPlace) {
  const Bytes ber = Hex("30 80 02 01 01 a0 80 04 02 61 62 00 00 05 00 00 00");
  const cx::TBerSubstitute empty{5, 13, {0x80, 0x00}};
  Bytes der;
  ASSERT_TRUE(AsDer(ber, der, &empty));
  EXPECT_EQ(der, Hex("30 07 02 01 01 80 00 05 00"));
}

}  // namespace
}  // namespace bertest
