// Engine objects of the OpenSSL engine on several host threads through the
// dispatcher: each one trusts the CA folder of its own parameters only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cx_results.h"
#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "ssl_test_util.h"

namespace {

using ssltest::U16;

#define CX_SSL_MT_HUB_ENTRIES(X) \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(VerifyData)

CX_TEST_HUB(CX_SSL_MT_HUB_ENTRIES)

// Two CA folders whose names differ only in letter case ("ca" and "CA"),
// each with its own CA of one subject, and a signature by a user of each
// (case_certs.sh). Two engine objects, one per folder, verify both
// signatures from two threads at once: each accepts exactly its own CA's
// signer in every call, and refuses the other.
TEST(OpenSSLThreads, CaFoldersDifferingOnlyInCaseKeepTheirOwnTrust) {
  ASSERT_NE(Hub().Lib, nullptr) << dlerror();
  static const ssltest::TRemovedAtExit dir{ssltest::MadeCertDir("cx_ssl_case", "case_certs.sh")};
  const std::string& d = dir.Dir;
  ASSERT_FALSE(d.empty());
  const std::string data = ssltest::ReadFile(d + "/data.txt");
  const std::string sigs[2] = {ssltest::ReadFile(d + "/sig11.p7"),
                               ssltest::ReadFile(d + "/sig22.p7")};
  ASSERT_FALSE(data.empty());
  struct TUser {
    const char* CADir;
    const char16_t* Signer;  // the UID of the signer it trusts
    size_t Own;              // the index of that signer's signature
  } const kUsers[2] = {{"/ca", u"11", 0}, {"/CA", u"22", 1}};
  CxhubEngine* engines[2] = {};
  for (int i = 0; i < 2; ++i) {
    engines[i] = Hub().InitCryptoEngine(u"OpenSSL");
    ASSERT_NE(engines[i], nullptr);
    const std::pair<int32_t, std::string> kParams[] = {
        {1, d + "/keys/"}, {2, d + "/ab/11.cer"}, {3, d + "/ab"},
        {4, d + kUsers[i].CADir}, {5, d + "/crl"}, {22, "4"}};
    for (const auto& [n, v] : kParams)
      ASSERT_EQ(Hub().SetCryptoParamValue(engines[i], n, U16(v).c_str()), 0) << n;
  }
  constexpr int kRounds = 150;
  std::atomic<int> wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r)
        for (size_t s = 0; s < 2; ++s) {
          char16_t uid[64] = {};
          const int32_t code =
              Hub().VerifyData(engines[i], const_cast<char*>(data.data()), int32_t(data.size()),
                               const_cast<char*>(sigs[s].data()), int32_t(sigs[s].size()), uid);
          const bool own = s == kUsers[i].Own;
          if (own ? (code != 0 || std::u16string(uid) != kUsers[i].Signer) : code == 0)
            ++wrong[i];
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong[0].load(), 0) << "the object of ca/";
  EXPECT_EQ(wrong[1].load(), 0) << "the object of CA/";
  for (CxhubEngine* e : engines) Hub().DoneCryptoEngine(e);
}

}  // namespace
