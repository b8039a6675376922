// Two users signing and decrypting on eight host threads, each thread
// through an engine handle of its own (the handles of one user share the
// engine's wrapper, so its certificate): signing sets the certificate's key
// context while a decryption copies the same certificate, with its
// properties, into a store of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi_hub_mt.h"

namespace {

using capimt::Hub;

class CapiSignDecryptMt : public capimt::THubFixture {
 protected:
  CapiSignDecryptMt() : THubFixture("cx_capi_sign_decrypt_mt_") {}
};

TEST_F(CapiSignDecryptMt, TwoUsersSignAndDecryptOnAHandleEach) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  constexpr int32_t kEnvelopeRoom = 8192;
  const std::vector<uint8_t> data(700, 0x5A);
  struct TUser {
    const char* Cert;
    const char16_t* Uid;
    std::vector<uint8_t> Envelope;
  };
  TUser users[2] = {{"one.pem", u"User One", {}}, {"ab/two.cer", u"Corr Two", {}}};
  std::vector<CxhubEngine*> handles;
  for (int t = 0; t < kThreads; ++t) handles.push_back(Open(users[t % 2].Cert, false));
  // Each user's envelope, to that user alone, made before the threads start.
  for (int u = 0; u < 2; ++u) {
    std::vector<uint8_t>& env = users[u].Envelope;
    env = data;
    env.resize(data.size() + kEnvelopeRoom);
    int32_t size = int32_t(data.size());
    ASSERT_EQ(Hub().EncodeData(handles[size_t(u)], env.data(), &size, users[u].Uid), 0);
    env.resize(size_t(size));
  }

  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<uint8_t>> lastSignature(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* e = handles[size_t(t)];
      const TUser& user = users[t % 2];
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // Half the threads sign first, the others decrypt first.
        for (int step = 0; step < 2; ++step) {
          if ((step + t / 2) % 2 == 0) {
            std::vector<uint8_t> sig(capimt::kSignRoom);
            int32_t size = 0;
            if (Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, nullptr) != 0 || size <= 0) {
              ++failures;
              continue;
            }
            sig.resize(size_t(size));
            lastSignature[size_t(t)] = std::move(sig);
          } else {
            std::vector<uint8_t> buf = user.Envelope;
            int32_t size = int32_t(buf.size());
            char16_t uid[4200] = {};
            if (Hub().DecodeData(e, buf.data(), &size, uid) != 0 || size != int32_t(data.size()) ||
                std::memcmp(buf.data(), data.data(), data.size()) != 0)
              ++failures;
          }
        }
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread's signatures are its user's.
  for (int t = 0; t < kThreads; ++t) {
    std::u16string signer;
    EXPECT_EQ(Verify(handles[size_t(t)], data, lastSignature[size_t(t)], &signer), 0) << t;
    EXPECT_EQ(signer, users[t % 2].Uid) << t;
  }
}

}  // namespace
