// The engine's process-wide state under concurrent engine objects: one
// wrapper per criteria text however many threads ask at once, and the OID
// lists filled once while other threads read them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ce_cpro.h"
#include "capi_home.h"

namespace {

class CapiCacheMt : public ::testing::Test {
  capitest::TCapiHome FFolder{"cx_capi_cache_", ""};
 protected:
  void SetUp() override {
    capi::FreeCryptoAPICache();
  }
  void TearDown() override {
    capi::FreeCryptoAPICache();
  }
  const std::string FHome = FFolder.Dir();
};

TEST_F(CapiCacheMt, OneWrapperPerCriteriaAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::vector<capi::TCryptoAPI20_DLL*> seen(kThreads * 2, nullptr);
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Half the threads use the flavour: another provider, another text.
      std::unique_ptr<capi::TCryptoAPI20Engine> e;
      if (t % 2)
        e = std::make_unique<capi::TCryptoPro11Engine>();
      else
        e = std::make_unique<capi::TCryptoAPI20Engine>();
      // Letter case alone makes no other wrapper.
      e->SetCryptoParamValue(t % 2 ? 1 : 2, t % 4 < 2 ? u"Petrov" : u"PETROV");
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        capi::TCryptoAPI20_DLL* w = nullptr;
        if (e->GetCryptoAPI(true, w, false) != 0 || w == nullptr) ++failures;
        if (r == 0) seen[size_t(t)] = w;
        else if (seen[size_t(t)] != w) ++failures;
        int32_t type = 0, len = 0;
        if (e->GetParamInfo(t % 2 ? 5 : 6, type, nullptr, len) != 0 || type != 7 || len < 2)
          ++failures;
        if (e->GetHashAlgorithmOID() != "1.2.643.2.2.9") ++failures;
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // One wrapper of the default provider, one of CryptoPro's.
  EXPECT_EQ(capi::CryptoAPICacheSize(), 2u);
  for (int t = 2; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)], seen[size_t(t % 2)]);
  EXPECT_NE(seen[0], seen[1]);
}

// An engine object keeps the wrapper it found for its parameters: a
// parameter or the root path set, or the cache emptied, makes the next call
// look again (and never hands out a wrapper the cache freed).
TEST_F(CapiCacheMt, AKeptWrapperFollowsParametersRootAndCache) {
  capi::TCryptoAPI20Engine e;
  const auto wrapper = [&] {
    capi::TCryptoAPI20_DLL* w = nullptr;
    EXPECT_EQ(e.GetCryptoAPI(true, w, false), 0);
    return w;
  };
  capi::TCryptoAPI20_DLL* first = wrapper();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(wrapper(), first);
  ASSERT_EQ(e.SetCryptoParamValue(2, u"Petrov"), 0);
  capi::TCryptoAPI20_DLL* petrov = wrapper();
  EXPECT_NE(petrov, first);
  ASSERT_EQ(e.SetCryptoParamValue(2, u""), 0);
  EXPECT_EQ(wrapper(), first);
  // The CA folder under the root macro: another root, other criteria.
  ASSERT_EQ(e.SetCryptoParamValue(4, u"%ValtorRoot%/CA"), 0);
  e.SetRootPath(u"/srv/one");
  capi::TCryptoAPI20_DLL* one = wrapper();
  e.SetRootPath(u"/srv/two");
  capi::TCryptoAPI20_DLL* two = wrapper();
  EXPECT_NE(one, two);
  EXPECT_EQ(capi::CryptoAPICacheSize(), 4u);
  capi::FreeCryptoAPICache();
  ASSERT_EQ(capi::CryptoAPICacheSize(), 0u);
  EXPECT_NE(wrapper(), nullptr);
  EXPECT_EQ(capi::CryptoAPICacheSize(), 1u);
}

}  // namespace
