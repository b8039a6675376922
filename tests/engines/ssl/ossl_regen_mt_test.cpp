// The exchange of the own certificate and key at the end of a regeneration
// while other threads of the same context look up the own certificate and
// take the cached key: no lookup fails, and afterwards the new certificate
// is the own one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RGenUtil.h"
#include "cx_results.h"
#include "ossl_h.h"
#include "regen_fixture.h"
#include "ssl_test_util.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::StoreDir;
using ssltest::U16;
namespace fs = std::filesystem;

TEST(OsslRegenThreads, ExchangeWhileOtherThreadsUseTheKey) {
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  ssltest::TRemovedAtExit dir;
  TOSSLParam p;
  ASSERT_NO_FATAL_FAILURE(ssltest::MakeRegenFolder("cx_ssl_regen_mt", dir, p));
  fs::create_directories(dir.Dir + "/ab");
  p.AbonentsDirName = U16(dir.Dir + "/ab/");

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, rounds{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&] {
      while (!stop) {
        std::string uid;
        if (lib.GetSelfSN(p, uid) != CX_SSL_OK || (uid != "83" && uid != "0A1B")) ++failures;
        int32_t code = 0;
        EVP_PKEY* k = lib.GetCachedPrivateKey(p, 60, 5, code);
        if (k) lib.FEVP_PKEY_free(k);
        else ++failures;
        ++rounds;
      }
    });
  while (rounds < 20) std::this_thread::yield();
  const std::string cert = ReadFile(StoreDir() + "/0A1B.cer");
  const int32_t code = lib.ExchangeKeysInCash(p, cert.data(), int32_t(cert.size()),
                                              U16(dir.Dir + "/keys/__newsec.key"));
  const int after = rounds;
  while (rounds < after + 20) std::this_thread::yield();
  stop = true;
  for (std::thread& t : users) t.join();
  EXPECT_EQ(code, CX_SSL_OK);
  EXPECT_EQ(failures, 0);
  std::string uid;
  EXPECT_EQ(lib.GetSelfSN(p, uid), CX_SSL_OK);
  EXPECT_EQ(uid, "0A1B");
  EXPECT_TRUE(fs::exists(dir.Dir + "/ab/c1.cer"));
}

}  // namespace
