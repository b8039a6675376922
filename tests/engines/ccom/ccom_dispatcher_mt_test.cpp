// Eight host threads sign and verify through one shared key context.
#include <atomic>
#include <thread>

#include "ccom_hub.h"

using namespace ccomtest;

TEST_F(CcomHost, EightThreadsSignAndVerifyThroughOneContext) {
  if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
  CxhubEngine* first = Open();
  const TKeySet k = MakeKeySet(first, "Threads");
  Set(first, 7, u"1");  // short time-outs: loads and reuses interleave
  Set(first, 8, u"1");
  std::vector<CxhubEngine*> engines;
  for (int i = 0; i < 8; ++i) {
    CxhubEngine* e = i % 2 ? first : Open();  // some threads share an engine object
    if (e != first) {
      UseKeySet(e, k);
      Set(e, 7, u"1");
      Set(e, 8, u"1");
    }
    engines.push_back(e);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> data(100 + size_t(t * 10 + i), uint8_t(t));
        std::vector<uint8_t> sig;
        int32_t size = 0;
        if (!SignAndVerify(engines[size_t(t)], data, sig, size, u"Threads")) {
          ++failures;
          continue;
        }
        char16_t uid[255] = {};
        data[0] ^= 1;
        if (Hub().VerifyData(engines[size_t(t)], data.data(), int32_t(data.size()), sig.data(),
                             size, uid) != 7)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
