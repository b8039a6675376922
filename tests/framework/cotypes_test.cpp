/*
 * Checks the four algorithm-identifier predicates against a table of exact dotted strings, then
 * fixes at compile time the sizes and signatures of the callback types and the two-value request
 * enum. These types cross the library boundary, so a change to any of them breaks the binary
 * interface.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "Co_types.h"

TEST(CoTypes, AlgorithmIdentifierTables) {
  // One expected answer per predicate; in every row at most one of the four is true.
  struct Case {
    const char* oid;
    bool rsa, a5849, g2001, g2012;
  };
  // Near neighbours that must be refused, such as .1.1.5 beside .1.1.4 or the bare parent arc,
  // show that each predicate checks a fixed list and not a prefix.
  const Case cases[] = {
      {"1.2.840.113549.1.1.1", true, false, false, false},
      {"1.2.840.113549.1.1.2", true, false, false, false},
      {"1.2.840.113549.1.1.3", true, false, false, false},
      {"1.2.840.113549.1.1.4", true, false, false, false},
      {"1.2.840.113549.1.1.5", false, false, false, false},
      {"1.2.840.113549.1.1.11", false, false, false, false},
      {"1.2.840.113549.1.1", false, false, false, false},
      {"1.3.6.1.4.1.5849.1.1.5", false, true, false, false},
      {"1.3.6.1.4.1.5849.1.6.2", false, true, false, false},
      {"1.3.6.1.4.1.5849.1.6.1", false, false, false, false},
      {"1.2.643.2.2.19", false, false, true, false},
      {"1.2.643.2.2.20", false, false, true, false},
      {"1.2.643.2.2.3", false, false, false, false},
      {"1.2.643.7.1.1.1.1", false, false, false, true},
      {"1.2.643.7.1.1.1.2", false, false, false, true},
      {"1.2.643.7.1.1.3.2", false, false, false, false},
      // Exact comparison: no trimming, no prefix match.
      {" 1.2.643.2.2.19", false, false, false, false},
      {"1.2.643.2.2.19 ", false, false, false, false},
      {"1.2.643.2.2.190", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(IsRSAAlgOID(c.oid), c.rsa);
    EXPECT_EQ(IsAlg5849OID(c.oid), c.a5849);
    EXPECT_EQ(IsGOST2001AlgOID(c.oid), c.g2001);
    EXPECT_EQ(IsGOST2012AlgOID(c.oid), c.g2012);
  }
}

// The callback types cross the library boundary: their argument and result
// sizes are part of the binary interface.
TEST(CoTypes, CallbackTypesHaveTheInterfaceSizes) {
  static_assert(sizeof(TTMRequest) == 4);
  // The enum values are fixed too: a callback that receives a TTMRequest compares against 0 and 1.
  static_assert(StartTMRequest == 0 && StopTMRequest == 1);
  static_assert(sizeof(CxBool32) == 4);
  // The password callback gets a writable UTF-16 buffer and an int32_t size, and answers with a
  // 4-byte CxBool32.
  static_assert(std::is_same_v<TPassRequestFunc, CxBool32 (*)(char16_t*, int32_t)>);
  static_assert(
      std::is_same_v<TPassRequestExFunc, CxBool32 (*)(const char16_t*, char16_t*, int32_t)>);
  static_assert(std::is_same_v<TTMRequestFunc, int32_t (*)(TTMRequest)>);
  static_assert(std::is_same_v<TDelKeyRequestFunc, int32_t (*)(const char16_t*, void*, int32_t)>);
  // Every check above runs at compile time, so at run time the test only records a pass.
  SUCCEED();
}
