// Envelopes made and opened from many threads on one shared context of the
// OpenSSL engine: every envelope has a session key of its own and every
// one opens to its data.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cx_results.h"
#include "envelope_fixture.h"
#include "ossl_h.h"

namespace {

using namespace ossl;
using ssltest::EnvelopeUser;

TEST(OsslEnvelopeThreads, OneContextManyThreads) {
  ASSERT_FALSE(ssltest::EnvelopeDir().empty());
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  const TOSSLParam sender = EnvelopeUser("83");
  constexpr int kThreads = 6, kRounds = 5;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> envelopes;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i) +
                                 std::string(size_t(37 * i), char('a' + t));
        const int32_t method = (t + i) % 2 ? kEnvelopeRC4 : kEnvelopeRC2_CBC;
        // The sender is one of the recipients, first or second.
        const std::string to = t % 2 ? "0A1B;83" : "83;0A1B";
        std::vector<uint8_t> buf(text.size() + size_t(lib.GetMaxEncodeAddition(2)));
        std::copy(text.begin(), text.end(), buf.begin());
        int32_t size = int32_t(text.size());
        int32_t code = lib.EncryptData(sender, true, method, to, buf.data(), size);
        std::string failure;
        if (code != 0) {
          failure = "encrypt " + std::to_string(code);
        } else {
          buf.resize(size_t(size));
          std::vector<uint8_t> open = buf;
          int32_t n = int32_t(open.size());
          code = lib.DecryptData(sender, 60, 5, open.data(), n);
          if (code != 0 || std::string(open.begin(), open.begin() + n) != text)
            failure = "decrypt " + std::to_string(code);
        }
        std::lock_guard<std::mutex> guard(lock);
        if (failure.empty()) envelopes.push_back(std::move(buf));
        else failures.push_back(failure);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(envelopes.size(), size_t(kThreads * kRounds));
  // The session keys, read from each envelope with libcrypto.
  std::set<std::vector<uint8_t>> keys;
  for (const auto& env : envelopes) {
    const std::vector<uint8_t> kb = ssltest::FirstKeyBlock(env);
    ASSERT_EQ(kb.size(), 32u);
    keys.emplace(kb.begin(), kb.begin() + 16);
  }
  EXPECT_EQ(keys.size(), envelopes.size());
}

}  // namespace
