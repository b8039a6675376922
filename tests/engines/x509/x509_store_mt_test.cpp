// The certificate store's directory-load transaction under threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "crtstore.h"

namespace {

using cx::x509::TCertificatesStore;

TEST(CertificatesStoreRules, DirectoryLoadTransactionHoldsReadersUntilItEnds) {
  TCertificatesStore s(cx::x509::kTokenStoreRules);
  EXPECT_FALSE(s.GetIsDirLoaded());
  s.StartDirLoad();
  bool seen = false;
  std::thread reader([&] { seen = s.GetIsDirLoaded(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.CommitDirLoad();
  reader.join();
  EXPECT_TRUE(seen);  // the reader waited for the commit
  EXPECT_TRUE(s.IsDirLoaded());
  s.StartDirLoad();
  s.RollBackDirLoad();
  EXPECT_FALSE(s.GetIsDirLoaded());
  // The lock is free again: a writer gets through.
  const uint8_t x = 1;
  EXPECT_TRUE(s.AddCertificate(u"X", {}, &x, 1));
}

}  // namespace
