// Worker threads of the CryptoAPI engine: after Import 16 a token provider
// (its name holds "TOKEN") signs on a worker thread while the caller waits;
// the Crypto-Pro GOST R 34.10-2001 provider never does. Several host
// threads sign at once through one shared wrapper and its key cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_home.h"

namespace {

using cxtest::Shell;

constexpr char kToken[] = "GOST R 34.10-2001 eToken CSP";
constexpr char kCryptoPro[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

class CapiWorker : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_worker_"};
 protected:
  void SetUp() override {
    // The CA and the user, its key in a container of both providers: the
    // same in every case.
    std::string make =
        "mkdir -p home ca ab && printf '%s;75;gost2001;reader=R1;token=ETOKEN;serial=0A0B\\n' '" + std::string(kToken) +
        "' > home/providers.conf && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes"
        " -keyout ca.key -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
        " -out ca/ca.cer && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes"
        " -keyout one.key -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr"
        " -CA ca/ca.cer -CAkey ca.key -set_serial 7 -days 10 -out one.pem";
    for (const char* provider : {kToken, kCryptoPro})
      make += " && '" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + provider +
              "' --container 'User One' --key one.key --cert one.pem";
    ASSERT_TRUE(FHome.Cached("capi-worker", make));
  }
  void TearDown() override {
    capi::FreeCryptoAPICache();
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
  const std::string FDir = FHome.Dir();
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

// What a signature keeps between calls (the copy of the user's certificate,
// its container name, the decoded certificate, the key read from the
// container) follows the files: a key replaced in the container is used at
// once, a replaced certificate file after ResetAllKeys.
TEST_F(CapiWorker, KeptSignerObjectsFollowTheFiles) {
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout two.key"
            " -subj '/CN=User One' -out two.csr && openssl x509 -engine gost -req -in two.csr -CA ca/ca.cer"
            " -CAkey ca.key -set_serial 8 -days 10 -out two.pem");
  // Another program puts a key (and its certificate) into the container.
  const auto import = [&](const std::string& aName) {
    Shell(d + "'" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + kCryptoPro +
          "' --container 'User One' --key " + aName + ".key --cert " + aName + ".pem");
  };
  auto e = Engine(kCryptoPro);
  e->SetCryptoParamValue(9, u"3600");
  e->SetCryptoParamValue(10, u"3600");
  e->SetCryptoParamValue(36, u"NO");
  const std::vector<uint8_t> data(700, 0x3C);
  // The serial of the certificate openssl finds the signature made with,
  // or the engine's code.
  const auto signer = [&]() -> std::string {
    std::vector<uint8_t> sig(size_t(e->GetMaxSignatureLength()));
    int32_t size = 0;
    const int32_t r = e->SignData(const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), size, u"");
    if (r != 0) return "code " + std::to_string(r);
    std::ofstream(FDir + "/sig.der", std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), size);
    std::ofstream(FDir + "/data.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                              std::streamsize(data.size()));
    return Shell(d + "openssl cms -verify -engine gost -binary -inform DER -in sig.der -content data.bin"
                     " -CAfile ca/ca.cer -certsout signer.pem -out /dev/null && openssl x509 -in signer.pem"
                     " -noout -serial");
  };
  EXPECT_EQ(signer(), "serial=07\n");
  // Key files a second old stay decoded in the provider: warm signatures.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(signer(), "serial=07\n");

  // Another key in the container: the user's certificate no longer matches
  // it, and nothing kept signs with the key that is gone.
  import("two");
  EXPECT_NE(signer().rfind("code ", 0), std::string::npos);
  // The first key back: it signs again.
  import("one");
  EXPECT_EQ(signer(), "serial=07\n");

  // The certificate file and the key replaced: after ResetAllKeys the
  // signature is made with the new pair and carries the new certificate.
  Shell(d + "cp two.pem one.pem");
  import("two");
  e->ResetAllKeys();
  EXPECT_EQ(signer(), "serial=08\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(signer(), "serial=08\n");
}

}  // namespace
