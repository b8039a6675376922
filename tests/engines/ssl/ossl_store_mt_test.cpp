// Changes to the certificate stores of one shared context from many
// threads while others look certificates up and verify them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cx_results.h"
#include "ossl_h.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::StoreDir;
using ssltest::U16;

TEST(OsslStoreThreads, ChangesAndLookupsShareOneContext) {
  ASSERT_FALSE(StoreDir().empty());
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  TOSSLParam p = ssltest::StoreParam(u"2");
  const std::string abonent = ReadFile(StoreDir() + "/0A1B.cer");
  const std::string ca = ReadFile(StoreDir() + "/other/ca.pem");
  const std::string own = ReadFile(StoreDir() + "/ab/83.cer");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int32_t code = 0;
        switch ((t + i) % 6) {
          case 0:
            code = lib.IncludePKeyFromBuffer(p, abonent.data(), int32_t(abonent.size()), false);
            break;
          case 1:
            code = lib.IncludeCACertFromBuffer(p, ca.data(), int32_t(ca.size()), false);
            break;
          case 2:
            code = lib.IncludeSelfPKeyFromBufferInCash(p, own.data(), int32_t(own.size()));
            break;
          case 3: code = lib.ReloadCertInCash(p, "83"); break;
          case 4: {
            std::u16string dump;
            code = lib.GetCertReportBySN(p, "83", dump);
            break;
          }
          default: {
            X509* c = lib.GetCertificateByUID(p, "83", true, code);
            if (c) lib.FX509_free(c);
          }
        }
        if (code != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
