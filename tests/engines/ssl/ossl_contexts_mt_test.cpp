// Engines on several threads share one provider context per parameter set.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ce_ossl.h"

namespace {

using namespace ossl;

TEST(OsslContextsMt, OneContextPerParameterSet) {
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  std::vector<std::set<TOpenSSL_DLL*>> seen(2);
  std::mutex seenLock;
  std::atomic<int> failures{0};
  const size_t before = CachedContextCount();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the default folders, odd ones another CRL folder.
      auto owned = std::make_unique<TOSSLEngine>();
      TOSSLEngine& engine = *owned;
      if (t % 2) engine.SetCryptoParamValue(kParamCRLDir, u"/tmp/cx_mt_crl");
      std::set<TOpenSSL_DLL*> mine;
      for (int r = 0; r < kRounds; ++r) {
        TOpenSSL_DLL* context = nullptr;
        if (engine.GetCryptoAPI(engine.GetOSSLParam(), context, false) != 0 || !context) {
          ++failures;
          continue;
        }
        mine.insert(context);
        char digest[20];
        int32_t size = sizeof digest;
        if (engine.HashData(const_cast<char*>("abc"), 3, 0, digest, size) != 0) ++failures;
        if (context->InitRandomGenerator() != 0) ++failures;
      }
      std::lock_guard<std::mutex> lock(seenLock);
      seen[t % 2].insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(seen[0].size(), 1u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
  EXPECT_EQ(CachedContextCount(), before + 2);
}

// One engine object hashed from several threads at once: each call gets
// the digest, whether it finds the kept context or looks it up itself.
TEST(OsslContextsMt, HashDataOnOneEngineFromManyThreads) {
  constexpr int kThreads = 8, kRounds = 200;
  auto owned = std::make_unique<TOSSLEngine>();
  TOSSLEngine& engine = *owned;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        char hex[40];
        int32_t size = sizeof hex;
        if (engine.HashData(const_cast<char*>("abc"), 3, 2, hex, size) != 0 || size != 40 ||
            std::string(hex, 40) != "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880")
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
