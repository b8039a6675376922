// Token serial queries from several threads at once: each query loads,
// initialises, asks and frees the library, so they must not overlap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "U_PKCS11.h"

TEST(TokenSerialThreads, ConcurrentQueriesEachGetTheSerial) {
  setenv("CX_LIBRARY_ALIASES",
         ("eTPKCS11.dll=" + std::string(CX_BIN_DIR) + "/cx_test_pkcs11_mock_complete.so").c_str(), 1);
  setenv("CX_TEST_P11_SERIAL", "000000000000BEEF", 1);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&good] {
      for (int i = 0; i < 25; ++i) {
        std::string serial;
        if (GetTokenSerialBySlot(5, serial) == 0 && serial == "BEEF") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  unsetenv("CX_LIBRARY_ALIASES");
  unsetenv("CX_TEST_P11_SERIAL");
}
