// Worker threads of the CryptoAPI engine: after Import 16 a token provider
// (its name holds "TOKEN") signs on a worker thread while the caller waits;
// the Crypto-Pro GOST R 34.10-2001 provider never does. Several host
// threads sign at once through one shared wrapper and its key cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"

namespace {

using cxtest::Shell;

constexpr char kToken[] = "GOST R 34.10-2001 eToken CSP";
constexpr char kCryptoPro[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

class CapiWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/cx_capi_worker_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FDir = dir;
    setenv("CX_CAPI_HOME", (FDir + "/home").c_str(), 1);
    const std::string d = "cd '" + FDir + "' && ";
    Shell(d + "mkdir -p home ca ab && printf '%s;75;gost2001;reader=R1;token=ETOKEN;serial=0A0B\\n' '" + kToken +
          "' > home/providers.conf && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes"
          " -keyout ca.key -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
          " -out ca/ca.cer && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes"
          " -keyout one.key -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr"
          " -CA ca/ca.cer -CAkey ca.key -set_serial 7 -days 10 -out one.pem");
    for (const char* provider : {kToken, kCryptoPro})
      Shell(d + "'" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + provider +
            "' --container 'User One' --key one.key --cert one.pem");
  }
  void TearDown() override {
    capi::FreeCryptoAPICache();
    EXPECT_EQ(system(("rm -rf '" + FDir + "'").c_str()), 0);
  }
  std::unique_ptr<capi::TCryptoAPI20Engine> Engine(const char* aProvider) {
    auto e = std::make_unique<capi::TCryptoAPI20Engine>();
    e->SetCryptoParamValue(1, plat::Utf8ToUtf16(aProvider).c_str());
    e->SetCryptoParamValue(3, plat::Utf8ToUtf16(FDir + "/one.pem").c_str());
    e->SetCryptoParamValue(4, plat::Utf8ToUtf16(FDir + "/ca").c_str());
    e->SetCryptoParamValue(5, plat::Utf8ToUtf16(FDir + "/ab").c_str());
    e->SetCryptoParamValue(22, u"CN");
    e->SetCryptoParamValue(23, u"CN");
    return e;
  }
  static int32_t Sign(capi::TCryptoAPI20Engine& e) {
    std::vector<uint8_t> data(512, 0x5A), sig(size_t(e.GetMaxSignatureLength()));
    int32_t size = 0;
    return e.SignData(data.data(), int32_t(data.size()), sig.data(), size, u"");
  }
  std::string FDir;
};

TEST_F(CapiWorker, TokenProvidersSignOnAWorkerThread) {
  auto token = Engine(kToken);
  uint64_t before = capi::TCryptoAPI20_DLL::WorkerThreadCount();
  ASSERT_EQ(Sign(*token), 0);
  EXPECT_EQ(capi::TCryptoAPI20_DLL::WorkerThreadCount(), before);
  ASSERT_EQ(token->Import(16, 1, nullptr, 0), 0);
  ASSERT_EQ(Sign(*token), 0);
  EXPECT_EQ(capi::TCryptoAPI20_DLL::WorkerThreadCount(), before + 1);

  auto cryptoPro = Engine(kCryptoPro);
  ASSERT_EQ(cryptoPro->Import(16, 1, nullptr, 0), 0);
  before = capi::TCryptoAPI20_DLL::WorkerThreadCount();
  ASSERT_EQ(Sign(*cryptoPro), 0);
  EXPECT_EQ(capi::TCryptoAPI20_DLL::WorkerThreadCount(), before);
  // Import 16 with another flag switches the threads off again.
  ASSERT_EQ(token->Import(16, 0, nullptr, 0), 0);
  before = capi::TCryptoAPI20_DLL::WorkerThreadCount();
  ASSERT_EQ(Sign(*token), 0);
  EXPECT_EQ(capi::TCryptoAPI20_DLL::WorkerThreadCount(), before);
}

// Host threads share the wrapper and its cached key, some on worker
// threads, with time-outs that make them drop and reload the key.
TEST_F(CapiWorker, ThreadsShareTheKeyCache) {
  auto setup = Engine(kToken);
  ASSERT_EQ(setup->Import(16, 1, nullptr, 0), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto e = Engine(kToken);
      if (t % 2) {
        e->SetCryptoParamValue(9, u"0");
        e->SetCryptoParamValue(10, u"0");
      }
      for (int i = 0; i < 5; ++i)
        if (const int32_t r = Sign(*e)) {
          ++failures;
          ADD_FAILURE() << "thread " << t << " sign " << i << ": " << r;
        }
      if (t == 3) e->ResetAllKeys();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
