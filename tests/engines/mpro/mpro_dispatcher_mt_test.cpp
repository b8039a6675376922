// The Message-PRO engine from several host threads: the library's
// certificate verification flags are process-wide, so a verification that
// relaxes them must never let another thread's strict check run relaxed;
// its subject and extension settings are process-wide too, so key
// generations at the same time must never mix their subjects; a CRL taken
// in or a cache cleared returns while verifications go on, and counts for
// every verification begun after it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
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

// A bank's server takes in a CRL, and later has its CA replaced and clears
// the cache, while eight threads verify payment orders of a signer (four
// threads on the handle the CRL goes through, three with a handle each of
// the same settings, one with other settings: a context of its own). The
// cache is cleared through a handle of a third context, which has not
// loaded anything yet. Each change returns although verifications never
// pause, and no verification begun after a change returned answers from
// the trust before it: at first 0 (no CRL), then revoked (23), then no
// known issuer (20). The failures, one per line (none: empty).
std::string ChangesWhileEightThreadsVerify() {
  namespace fs = std::filesystem;
  std::ostringstream failures;
  if (!Hub().Lib) return "no dispatcher\n";
  TUserDirs u("pse");
  fs::remove(u.dir / "crl/ca.crl");
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;
  WriteFile(tmp / "data", std::string("order"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Sidorov.pem") + " -inkey " + (pki / "Sidorov.key") + " -in " + (tmp / "data") + " -out " +
        (tmp / "sig"));
  const Bytes sig = ReadFile(tmp / "sig");
  fs::copy_file(pki / "crl/ca.crl", tmp / "new.crl");

  // The answers a verification may give by the number of changes that had
  // returned when it began: those of that trust and of any later one (the
  // changes after it may be under way, or done, by the time it runs).
  const std::vector<std::vector<int32_t>> allowed = {{0, CX_MPRO_LIB_REVOKED, CX_MPRO_LIB_UNKNOWN_ISSUER},
                                                     {CX_MPRO_LIB_REVOKED, CX_MPRO_LIB_UNKNOWN_ISSUER},
                                                     {CX_MPRO_LIB_UNKNOWN_ISSUER}};
  constexpr int kThreads = 8, kPerStep = 3;
  // The verifiers wait for nothing between their calls: the changes returned
  // and the verifications done are atomics, and every count and the stop
  // wake the waiters (ticks).
  std::atomic<int> returned{0};
  std::atomic<int> begun[3] = {0, 0, 0};  // verifications, by the changes returned when each began
  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0};
  auto tick = [&] {
    ticks.fetch_add(1);
    ticks.notify_all();
  };
  // Waits until done() holds or the test stops; false when it stopped.
  auto until = [&](auto done) {
    for (int seen = ticks.load(); !stop && !done(); seen = ticks.load()) ticks.wait(seen);
    return !stop;
  };
  std::mutex m;
  std::vector<std::string> wrong;
  // The changes returned, the end of the changer and the threads still
  // running, for the bounded waits.
  std::condition_variable changes;
  bool finished = false;
  int running = kThreads + 1;
  auto ended = [&] {
    std::lock_guard<std::mutex> lock(m);
    --running;
    changes.notify_all();
  };

  CxhubEngine* shared = UserEngine(u);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* e = t % 2 == 0 ? shared : UserEngine(u);
      if (t == 1) Hub().SetCryptoParamValue(e, 20, u"CN");
      uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
      char16_t uid[800];
      while (!stop) {
        const int step = returned.load();
        const int32_t r = Hub().VerifyData(e, data, 5, const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), uid);
        const auto& ok = allowed[size_t(step)];
        if (std::find(ok.begin(), ok.end(), r) == ok.end()) {
          std::ostringstream line;
          line << "thread " << t << " after " << step << " changes: " << r;
          std::lock_guard<std::mutex> lock(m);
          wrong.push_back(line.str());
        }
        ++begun[step];
        tick();
      }
      if (e != shared) Hub().DoneCryptoEngine(e);
      ended();
    });
  // Every thread could verify a few times since the last change returned.
  auto verified = [&](int step) { return until([&] { return begun[step] >= kThreads * kPerStep; }); };
  int32_t included = -1;
  auto changed = [&](bool last) {
    if (!last) ++returned;
    tick();
    std::lock_guard<std::mutex> lock(m);
    finished = last;
    changes.notify_all();
  };
  std::thread changer([&] {
    CxhubEngine* e = UserEngine(u);
    Hub().SetCryptoParamValue(e, 20, u"SN");
    if (verified(0)) {
      included = Hub().IncludeCRL(shared, U16(tmp / "new.crl").c_str());
      changed(false);
    }
    if (verified(1)) {
      fs::remove(u.dir / "ca/ca.cer");
      fs::copy_file(pki / "self.pem", u.dir / "ca/other.cer");
      Hub().ClearCash(e);
      changed(false);
    }
    if (verified(2)) changed(true);
    Hub().DoneCryptoEngine(e);
    ended();
  });
  // Each change returns within seconds; the bound is a failure, no target.
  {
    std::unique_lock<std::mutex> lock(m);
    for (int change = 1; change <= 3; ++change) {
      const auto done = [&] { return change < 3 ? returned >= change : finished; };
      if (changes.wait_for(lock, std::chrono::seconds(20), done)) continue;
      failures << (change == 1 ? "IncludeCRL has not returned" : change == 2 ? "ClearCash has not returned"
                                                                         : "the verifiers have not done")
               << " within 20 s\n";
      break;
    }
  }
  // The verifiers stop (a change still waiting gets in then). Threads that
  // still do not end are stuck for good: the program ends rather than hang.
  stop = true;
  tick();
  {
    std::unique_lock<std::mutex> lock(m);
    if (!changes.wait_for(lock, std::chrono::seconds(20), [&] { return running == 0; })) {
      std::fprintf(stderr, "%s%d threads stuck after the verifiers stopped\n", failures.str().c_str(), running);
      std::_Exit(2);
    }
  }
  for (auto& th : threads) th.join();
  changer.join();
  Hub().DoneCryptoEngine(shared);
  if (included != 0) failures << "IncludeCRL answered " << included << "\n";
  if (!wrong.empty())
    failures << wrong.size() << " answers from the trust before a change, first: " << wrong.front() << "\n";
  return failures.str();
}

TEST(MproThreads, CrlAndCaChangesReturnAndCountForEveryVerificationBegunAfter) {
  EXPECT_EQ(ChangesWhileEightThreadsVerify(), "");
}

// The same with a library that keeps one set of keys and CAs for the whole
// process (no sessions): a clear there waits for the operations in flight
// of every context, and still returns.
TEST(MproThreads, WithoutSessionsCrlAndCaChangesReturnAndCountForEveryVerificationBegunAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CX_LIBRARY_ALIASES",
               ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_sessions/mespro3.so").c_str(), 1);
        const std::string failures = ChangesWhileEightThreadsVerify();
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
