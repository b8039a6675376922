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
#include <map>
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

// A bank's server verifies payment orders of a signer on eight threads
// (four on the handle the CRLs go through, four with a handle each whose
// correspondents' folder is its own: contexts of their own, which share the
// CA and CRL folders) while its trust changes round after round: a CRL
// revoking the signer is taken in; the CA is removed and the cache
// cleared; another CA of the same subject and key identifier (another key)
// takes its place and the cache is cleared; the first trust is put back and
// the cache cleared. The caches are cleared through a handle of a further
// context, which loads nothing itself. The CA folder holds two hundred
// more certificates, so that reading it takes a while and the next change
// often comes while a context reads it. Each change returns although
// verifications never pause, and no verification begun after a change
// returned answers from a trust before it. A verification is ordered
// against the changes by two counters of the test, never by time: the
// changes returned, read before it begins, and the changes begun, read once
// it has ended. The next change begins once a verification begun after the
// last one returned has ended. The failures, one per line (none: empty).
std::string ChangesWhileEightThreadsVerify() {
  namespace fs = std::filesystem;
  std::ostringstream failures;
  if (!Hub().Lib) return "no dispatcher\n";
  TUserDirs u("pse");
  fs::remove(u.dir / "crl/ca.crl");
  const Pki& pki = Pki::Get();
  for (int i = 0; i < 200; ++i)
    fs::copy_file(pki / (i % 2 ? "Ivanov.pem" : "Petrov.pem"), u.dir / ("ca/more" + std::to_string(i) + ".cer"));
  cxtest::TTempFolder tmp;
  WriteFile(tmp / "data", std::string("order"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Sidorov.pem") + " -inkey " + (pki / "Sidorov.key") + " -in " + (tmp / "data") + " -out " +
        (tmp / "sig"));
  const Bytes sig = ReadFile(tmp / "sig");
  // The other CA: the subject and key identifier of the CA with a key of
  // its own, so that it is taken for the signer's issuer and the signer's
  // certificate signature fails.
  const std::string skid = Shell(std::string(kOpenssl) + " x509 -noout -ext subjectKeyIdentifier -in " +
                                 (pki / "ca.pem") + " | tail -n 1 | tr -d ' \\n'");
  RunOk(std::string(kOpenssl) + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " +
        (tmp / "other.key"));
  RunOk(std::string(kOpenssl) + " req" + kEngine + " -new -x509 -days 365 -key " + (tmp / "other.key") +
        " -subj /CN=Test\\ CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
        " -addext subjectKeyIdentifier=" +
        skid + " -addext authorityKeyIdentifier=none -out " + (tmp / "other.pem"));

  // The trusts of a round, each with what a verification answers in it;
  // change n leads to trust n % 4.
  struct TTrust {
    const char* name;
    int32_t answer;
  };
  const TTrust kTrusts[] = {{"the first trust", 0},
                            {"the CRL taken in", CX_MPRO_LIB_REVOKED},
                            {"the CA removed", CX_MPRO_LIB_UNKNOWN_ISSUER},
                            {"another CA of the same subject", CX_MPRO_LIB_CERT_SIGNATURE_BAD}};
  constexpr int kTrustCount = 4, kRounds = 25, kChanges = kRounds * kTrustCount;
  auto trustOf = [&](int change) -> const TTrust& { return kTrusts[change % kTrustCount]; };
  // A verification that began after change b returned and ended before
  // change e + 1 began answers as the trust of b or of a change after it,
  // up to e. The first trust is put back in several steps (the CRL goes,
  // the CA comes in, the other one goes), so a verification that runs
  // through them reads the folders half changed: a listing of the CA folder
  // made as the CA comes in and the other one goes may show neither, and
  // the CRL folder read before the CRL went meets the CA folder read after
  // the CA came back (the signer revoked).
  auto midPutBack = [&](int32_t r) { return r == CX_MPRO_LIB_UNKNOWN_ISSUER || r == CX_MPRO_LIB_REVOKED; };
  auto allowed = [&](int b, int e, int32_t r) {
    for (int k = b; k <= std::min(e, b + kTrustCount - 1); ++k)
      if (r == trustOf(k).answer || (k > b && k % kTrustCount == 0 && midPutBack(r))) return true;
    return false;
  };

  constexpr int kThreads = 8;
  std::atomic<int> returned{0}, begun{0};
  // Verifications ended, by the changes returned when each began.
  std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[kChanges + 1]);
  for (int n = 0; n <= kChanges; ++n) seen[n] = 0;
  std::atomic<bool> stop{false};
  // The verifiers wait for nothing between their calls; every verification
  // and the stop wake the changer (ticks).
  std::atomic<int> ticks{0};
  auto tick = [&] {
    ticks.fetch_add(1);
    ticks.notify_all();
  };
  std::mutex m;
  std::vector<std::string> wrong;
  std::map<int32_t, int> wrongAnswers;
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
      CxhubEngine* e = shared;
      if (t % 2 == 1) {
        e = UserEngine(u);
        const std::string certs = u.dir / ("certs" + std::to_string(t));
        fs::copy(u.dir / "certs", certs);
        Hub().SetCryptoParamValue(e, 2, U16(certs).c_str());
      }
      uint8_t data[5] = {'o', 'r', 'd', 'e', 'r'};
      char16_t uid[800];
      while (!stop) {
        const int before = returned.load();
        const int32_t r = Hub().VerifyData(e, data, 5, const_cast<uint8_t*>(sig.data()), int32_t(sig.size()), uid);
        const int after = begun.load();
        if (!allowed(before, after, r)) {
          std::ostringstream line;
          line << "thread " << t << " after change " << before << " (" << trustOf(before).name << "), before change "
               << after + 1 << ": " << r;
          std::lock_guard<std::mutex> lock(m);
          wrong.push_back(line.str());
          ++wrongAnswers[r];
        }
        ++seen[before];
        tick();
      }
      if (e != shared) Hub().DoneCryptoEngine(e);
      ended();
    });
  // Waits until a verification begun after change n returned has ended;
  // false when the test stopped.
  auto verified = [&](int n) {
    for (int was = ticks.load(); !stop && seen[n] == 0; was = ticks.load()) ticks.wait(was);
    return !stop;
  };
  // A file comes into a folder whole: written beside it, renamed in.
  auto put = [&](const std::string& from, const fs::path& to) {
    fs::copy_file(from, tmp / "put", fs::copy_options::overwrite_existing);
    fs::rename(tmp / "put", to);
  };
  std::vector<int32_t> included;
  std::thread changer([&] {
    CxhubEngine* e = UserEngine(u);
    Hub().SetCryptoParamValue(e, 20, u"SN");
    for (int n = 1; n <= kChanges && verified(n - 1); ++n) {
      begun = n;
      switch (n % kTrustCount) {
        case 1: {
          fs::copy_file(pki / "crl/ca.crl", tmp / "new.crl", fs::copy_options::overwrite_existing);
          const int32_t r = Hub().IncludeCRL(shared, U16(tmp / "new.crl").c_str());
          if (r != 0) included.push_back(r);
          break;
        }
        case 2:
          fs::remove(u.dir / "ca/ca.cer");
          Hub().ClearCash(e);
          break;
        case 3:
          put(tmp / "other.pem", u.dir / "ca/other.cer");
          Hub().ClearCash(e);
          break;
        default:
          for (const auto& f : fs::directory_iterator(u.dir / "crl")) fs::remove(f.path());
          put(pki / "ca.pem", u.dir / "ca/ca.cer");
          fs::remove(u.dir / "ca/other.cer");
          Hub().ClearCash(e);
          break;
      }
      returned = n;
      tick();
      std::lock_guard<std::mutex> lock(m);
      changes.notify_all();
    }
    if (verified(kChanges)) {
      std::lock_guard<std::mutex> lock(m);
      finished = true;
      changes.notify_all();
    }
    Hub().DoneCryptoEngine(e);
    ended();
  });
  // Each change returns, and a verification after it ends, within seconds;
  // the bound is a failure, no target.
  {
    std::unique_lock<std::mutex> lock(m);
    for (int was = 0; !finished;) {
      if (changes.wait_for(lock, std::chrono::seconds(20), [&] { return finished || returned > was; })) {
        was = returned;
        continue;
      }
      failures << "change " << was + 1 << " (" << trustOf(was + 1).name
               << ") or a verification after it has not returned within 20 s\n";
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
  for (int32_t r : included) failures << "IncludeCRL answered " << r << "\n";
  if (!wrong.empty()) {
    failures << wrong.size() << " answers of no trust since the change returned before the verification began (";
    for (const auto& [answer, count] : wrongAnswers)
      failures << (answer == wrongAnswers.begin()->first ? "" : ", ") << count << " times " << answer;
    failures << "), first: " << wrong.front() << "\n";
  }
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
