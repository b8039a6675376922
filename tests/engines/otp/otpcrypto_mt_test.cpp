// The process-wide signature object is read-only: several threads sign and
// verify with it at the same time, without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "otp_h.h"

using namespace otp;

TEST(OTPCryptoThreads, ConcurrentSignAndVerify) {
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &good, &bad] {
      const TOTPCrypto& c = OTPCrypto();
      for (int i = 0; i < 5; ++i) {
        std::string password = "otp" + std::to_string(t * 100 + i);
        THInt x, y, r, s;
        c.PasswordToKey(password, x, y);
        TByteArray hash;
        c.CalcHash("message " + std::to_string(i), hash);
        c.CalcSign(hash, x, r, s);
        (c.VerifySign(hash, y, r, s) ? good : bad)++;
        hash[0] ^= 1;
        (c.VerifySign(hash, y, r, s) ? bad : good)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(bad.load(), 0);
}
