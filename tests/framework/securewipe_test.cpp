// Wiping of secrets: the bytes are zero afterwards, the whole capacity of a
// string included, and a nil pointer is harmless.
#include "SecureWipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

template <class S>
void ExpectClearedToZero(S s) {
  s.reserve(40);
  const auto* data = s.data();
  const size_t capacity = s.capacity();
  SecureClear(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), data);  // clear keeps the buffer: its old characters are readable
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(SecureWipe, ZeroAndClear) {
  unsigned char key[16];
  for (auto& b : key) b = 0xA5;
  SecureZero(key, sizeof key - 1);
  for (size_t i = 0; i + 1 < sizeof key; ++i) EXPECT_EQ(key[i], 0);
  EXPECT_EQ(key[15], 0xA5);
  SecureZero(nullptr, 10);
  ExpectClearedToZero(std::string("container password 123"));
  ExpectClearedToZero(std::u16string(u"PIN 0000 and some more text"));
}

TEST(SecureWipe, WipingAllocatorServesAGrowingContainer) {
  std::vector<char16_t, TWipingAllocator<char16_t>> v;
  for (int i = 0; i < 1000; ++i) v.push_back(char16_t(u'a' + i % 26));
  EXPECT_EQ(v.size(), 1000u);
  EXPECT_EQ(v[27], u'b');
}

TEST(SecureWipe, SecretTextIsWipedAtTheEndOfItsScope) {
  alignas(TSecretString) unsigned char storage[sizeof(TSecretString)];
  auto* secret = new (storage) TSecretString;
  secret->Value = "1234";  // short: held inside the object
  const char* data = secret->Value.data();
  secret->~TSecretString();
  // The characters are zero once the holder is gone (the storage is ours).
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data[i], 0);
}

}  // namespace
