// Signing and verification from many threads on one shared context of the
// OpenSSL engine: the key cache, the stores and the digests under load.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cx_results.h"
#include "ossl_h.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
using ssltest::StoreDir;
using ssltest::U16;

TEST(OsslSignThreads, OneContextManyThreads) {
  ASSERT_FALSE(StoreDir().empty());
  const std::string keys = StoreDir() + "/mt_keys";
  std::filesystem::create_directories(keys);
  std::ofstream(keys + "/user.key", std::ios::binary) << ssltest::UserKeyText();
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  TOSSLParam p;
  p.SKDir = U16(keys + "/");
  p.SelfCertFilename = U16(StoreDir() + "/ab/83.cer");
  p.AbonentsDirName = U16(StoreDir() + "/ab/");
  p.CADirName = U16(StoreDir() + "/ca/");
  p.CRLDirName = U16(StoreDir() + "/crl/");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      TOSSLParam mine = p;
      mine.SVMode = t % 2 ? u"4" : u"2";
      for (int i = 0; i < 4; ++i) {
        const std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i);
        std::vector<uint8_t> sig(3072);
        int32_t size = 3072;
        // Time-out 0 on every third round: the key is read again meanwhile.
        const int32_t req = i % 3 == 0 ? 0 : 5;
        if (lib.SignData(mine, 1 + (t + i) % 5, 60, req, data.data(), uint32_t(data.size()),
                         sig.data(), size) != 0) {
          ++failures;
          continue;
        }
        std::string uid;
        if (lib.VerifySign(mine, mine.SVMode == u"4" ? 4 : 2, true, data.data(),
                           uint32_t(data.size()), sig.data(), size, uid) != 0 ||
            uid != "83")
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Signatures of two signers checked from many threads while the stores are
// read again and again (each time a new store, and the certificates decoded
// from signatures dropped): every check finds its signer.
TEST(OsslSignThreads, KeptSignersWhileTheStoresChange) {
  ASSERT_FALSE(StoreDir().empty());
  const std::string dir = StoreDir() + "/mt_kept";
  std::filesystem::create_directories(dir + "/nocrl");
  const std::string data = "kept signers";
  std::ofstream(dir + "/data.txt", std::ios::binary) << data;
  std::vector<std::string> sigs;
  for (const char* cert : {"/ab/83.cer.pem", "/0A1B.cer.pem"}) {
    const std::string out = dir + "/sig" + std::to_string(sigs.size());
    ssltest::Run("openssl smime -sign -binary -in " + dir + "/data.txt -signer " + StoreDir() +
                 cert + " -inkey " + StoreDir() + "/key.pem -outform DER -out " + out +
                 " 2>/dev/null");
    sigs.push_back(ssltest::ReadFile(out));
    ASSERT_FALSE(sigs.back().empty());
  }
  const char* uids[] = {"83", "0A1B"};
  TOpenSSL_DLL lib;
  ASSERT_TRUE(lib.IsAllFunctionInited());
  const TOSSLParam p = ssltest::StoreParam(u"4");
  // Neither CRL folder revokes these signers: the answers stay the same.
  const std::u16string crlDirs[] = {U16(StoreDir() + "/crl/"), U16(dir + "/nocrl/")};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      TOSSLParam mine = p;
      for (int i = 0; i < 40; ++i) {
        mine.CRLDirName = crlDirs[(t + i / 10) % 2];
        const size_t k = size_t(t + i) % sigs.size();
        std::string uid;
        if (lib.VerifySign(mine, 4, i % 4 != 3, data.data(), uint32_t(data.size()),
                           reinterpret_cast<const uint8_t*>(sigs[k].data()),
                           int32_t(sigs[k].size()), uid) != 0 ||
            uid != uids[k])
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
