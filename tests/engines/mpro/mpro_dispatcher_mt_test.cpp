// The Message-PRO engine from several host threads: the library's
// certificate verification flags are process-wide, so a verification that
// relaxes them must never let another thread's strict check run relaxed;
// its subject and extension settings are process-wide too, so key
// generations at the same time must never mix their subjects.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "mpro_hub.h"

namespace mptest {
namespace {

// An engine object with the user's folders, its keys kept an hour.
CxhubEngine* UserEngine(const TUserDirs& u) {
  CxhubEngine* e = Hub().InitCryptoEngine(kType);
  auto set = [&](int i, const std::string& v) { Hub().SetCryptoParamValue(e, i, U16(v).c_str()); };
  set(1, u.dir / "self.pem");
  set(2, u.dir / "certs");
  set(3, u.dir / "keys");
  set(25, u.dir / "ca");
  set(26, u.dir / "crl");
  set(22, "3600");
  return e;
}

TEST(MproThreads, StrictVerificationNeverRunsUnderAnotherCallsRelaxedFlags) {
  ASSERT_NE(Hub().Lib, nullptr);
  // Each thread with folders of its own: contexts of their own, which share
  // only the library.
  std::vector<std::unique_ptr<TUserDirs>> users;
  for (int t = 0; t < 4; ++t) users.push_back(std::make_unique<TUserDirs>("pse"));
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;
  WriteFile(tmp / "data", std::string("order"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / "self.pem") +
        " -inkey " + (pki / "self.key") + " -in " + (tmp / "data") + " -out " + (tmp / "self.sig"));
  const Bytes selfSig = ReadFile(tmp / "self.sig");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* e = UserEngine(*users[size_t(t)]);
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


// Verifiers on eight threads, four sharing one handle and four with a
// handle each, while another thread clears the cache again and again: every
// answer is the right one (a good signer 0, a revoked one 23), never a
// missing CA or key of a cache cleared half way.
TEST(MproThreads, VerifiersOnSharedAndOwnHandlesWhileTheCacheIsCleared) {
  ASSERT_NE(Hub().Lib, nullptr);
  TUserDirs u("pse");
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;
  WriteFile(tmp / "data", std::string("order"));
  auto sign = [&](const std::string& who) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / who) +
          ".pem -inkey " + (pki / who) + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  const Bytes petrov = sign("Petrov"), sidorov = sign("Sidorov");
  auto engine = [&] { return UserEngine(u); };
  CxhubEngine* shared = engine();
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* e = t % 2 == 0 ? shared : engine();
      uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
      char16_t uid[800];
      for (int i = 0; i < 40; ++i) {
        const Bytes& sig = i % 2 == 0 ? petrov : sidorov;
        const int32_t want = i % 2 == 0 ? 0 : CX_MPRO_LIB_REVOKED;
        if (Hub().VerifyData(e, data, 5, const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), uid) != want) ++wrong;
      }
      if (e != shared) Hub().DoneCryptoEngine(e);
    });
  std::thread clearer([&] {
    CxhubEngine* e = engine();
    while (!done) {
      Hub().ClearCash(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Hub().DoneCryptoEngine(e);
  });
  for (auto& th : threads) th.join();
  done = true;
  clearer.join();
  Hub().DoneCryptoEngine(shared);
  EXPECT_EQ(wrong.load(), 0);
}

// Petrov's, Ivanov's and a third object without a CA in one process, on
// several threads, while another thread clears the first two again and
// again: Petrov's object opens the envelope made for Petrov, Ivanov's
// never does, and only the objects with the CA trust Petrov's signature.
TEST(MproThreads, EachUsersObjectKeepsItsOwnKeysAndTrustOnEveryThread) {
  ASSERT_NE(Hub().Lib, nullptr);
  TUserDirs petrovDirs("pse", "Petrov"), ivanovDirs("pse"), noCaDirs("pse");
  std::filesystem::remove(noCaDirs.dir / "ca/ca.cer");
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;
  const std::string text = "order for Petrov";
  WriteFile(tmp / "data", text);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "data") +
        " -out " + (tmp / "env") + " " + (pki / "Petrov.pem"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  const Bytes env = ReadFile(tmp / "env"), sig = ReadFile(tmp / "sig");
  CxhubEngine* objects[3] = {UserEngine(petrovDirs), UserEngine(ivanovDirs), UserEngine(noCaDirs)};
  const int32_t opens[3] = {0, CX_MPRO_LIB_DECRYPT, -1};
  const int32_t verifies[3] = {0, 0, CX_MPRO_LIB_UNKNOWN_ISSUER};
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      const int who = t % 3;
      CxhubEngine* e = objects[who];
      char16_t uid[800];
      for (int i = 0; i < 20; ++i) {
        if (opens[who] != -1) {
          Bytes copy = env;
          int32_t n = int32_t(copy.size());
          const int32_t r = Hub().DecodeData(e, copy.data(), &n, uid);
          if (r != opens[who] || (r == 0 && std::string(copy.begin(), copy.begin() + n) != text)) ++wrong;
        }
        if (Hub().VerifyData(e, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                             const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), uid) != verifies[who])
          ++wrong;
      }
    });
  std::thread clearer([&] {
    for (int i = 0; !done; ++i) {
      Hub().ClearCash(objects[i % 2]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  clearer.join();
  for (CxhubEngine* e : objects) Hub().DoneCryptoEngine(e);
  EXPECT_EQ(wrong.load(), 0);
}

CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

TEST(MproThreads, GenerationsAtTheSameTimeKeepTheirOwnSubjects) {
  ASSERT_NE(Hub().Lib, nullptr);
  constexpr int kThreads = 4, kRounds = 4;
  std::vector<std::unique_ptr<TUserDirs>> users;
  for (int t = 0; t < kThreads; ++t) users.push_back(std::make_unique<TUserDirs>("pse"));
  cxtest::TTempFolder tmp;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const TUserDirs& u = *users[size_t(t)];
      CxhubEngine* e = Hub().InitCryptoEngine(kType);
      auto set = [&](int i, const std::string& v) { Hub().SetCryptoParamValue(e, i, U16(v).c_str()); };
      Hub().Import(e, 15, 0, reinterpret_cast<void*>(&NoPassword), 0);
      set(1, u.dir / "self.pem");
      set(3, u.dir / "keys");
      set(23, tmp / ("new" + std::to_string(t)));
      set(11, "R" + std::to_string(t));
      set(14, "Org" + std::to_string(t));
      set(16, "User" + std::to_string(t));
      set(41, t % 2 ? "DigitalSignature" : "");
      for (int i = 0; i < kRounds; ++i) {
        set(9, tmp / ("req" + std::to_string(t) + "_" + std::to_string(i) + ".pem"));
        if (Hub().GenerateNewSEK(e) != 0) ++failed;
      }
      Hub().DoneCryptoEngine(e);
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) {
      const std::string text = Shell(std::string("(") + kOpenssl + " req" + kEngine + " -in " +
                                     (tmp / ("req" + std::to_string(t) + "_" + std::to_string(i) + ".pem")) +
                                     " -noout -text -verify -nameopt sep_comma_plus 2>&1)");
      const std::string n = std::to_string(t);
      EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
      EXPECT_NE(text.find("Subject: C=R" + n + ",O=Org" + n + ",CN=User" + n + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("Key Usage") != std::string::npos, t % 2 == 1) << text;
    }
}
}  // namespace
}  // namespace mptest
