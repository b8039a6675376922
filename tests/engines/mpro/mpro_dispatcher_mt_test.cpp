// The Message-PRO engine from several host threads: the library's
// certificate verification flags are process-wide, so a verification that
// relaxes them must never let another thread's strict check run relaxed.
#include <atomic>
#include <memory>
#include <thread>

#include "mpro_hub.h"

namespace mptest {
namespace {

TEST(MproThreads, StrictVerificationNeverRunsUnderAnotherCallsRelaxedFlags) {
  ASSERT_NE(Hub().Lib, nullptr);
  // Each thread with folders of its own: contexts of their own, which share
  // only the library.
  std::vector<std::unique_ptr<TUserDirs>> users;
  for (int t = 0; t < 4; ++t) users.push_back(std::make_unique<TUserDirs>("pse"));
  const Pki& pki = Pki::Get();
  TempDir tmp;
  WriteFile(tmp / "data", std::string("order"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / "self.pem") +
        " -inkey " + (pki / "self.key") + " -in " + (tmp / "data") + " -out " + (tmp / "self.sig"));
  const Bytes selfSig = ReadFile(tmp / "self.sig");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const TUserDirs& u = *users[size_t(t)];
      CxhubEngine* e = Hub().InitCryptoEngine(kType);
      auto set = [&](int i, const std::string& v) { Hub().SetCryptoParamValue(e, i, U16(v).c_str()); };
      set(1, u.dir / "self.pem");
      set(2, u.dir / "certs");
      set(3, u.dir / "keys");
      set(25, u.dir / "ca");
      set(22, "3600");
      uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
      char16_t uid[800];
      std::vector<uint8_t> sig(9216);
      for (int i = 0; i < 25; ++i) {
        // Every verification of the self-signed signer fails strictly with
        // 18 (and relaxes the flags for its second attempt meanwhile).
        int32_t r = Hub().VerifyData(e, data, 5, const_cast<uint8_t*>(selfSig.data()), int32_t(selfSig.size()), uid);
        if (r != CX_MPRO_LIB_SELF_SIGNED) ++wrong;
        if (t % 2 == 0) {
          int32_t n = int32_t(sig.size());
          if (Hub().SignData(e, data, 5, sig.data(), &n, nullptr) != 0 ||
              Hub().VerifyData(e, data, 5, sig.data(), n, uid) != 0)
            ++wrong;
        }
      }
      Hub().DoneCryptoEngine(e);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mptest
