// The CryptoAPI engine verifying on many host threads through the
// dispatcher: through one engine handle shared by the threads and through
// one handle per thread, while the same handle signs, the host reads its
// parameters and CRLs arrive. A verification sets "Include signer cert in
// sign" on the handle, so the table is written while others read it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/openssl_shell.h"
#include "capi_hub_mt.h"

namespace {

using capimt::Hub;
using capimt::kIncludeSignerCert;
using capimt::kSignRoom;
using capimt::U16;
using cxtest::Shell;

constexpr int32_t kCertRevoked = 51;

class CapiVerifyMt : public capimt::THubFixture {
 protected:
  CapiVerifyMt() : THubFixture("cx_capi_verify_mt_") {}
};

// Eight threads verify signatures with and without the signer's
// certificate through one handle (each verification sets "Include signer
// cert in sign"), two more sign with it and read the parameter.
TEST_F(CapiVerifyMt, SharedHandleVerifiesSignsAndReadsParameters) {
  CxhubEngine* e = Open("one.pem", false);
  const std::vector<uint8_t> data(1024, 0x6B);
  const std::vector<uint8_t> withCert = Sign(e, data, true), withoutCert = Sign(e, data, false);
  ASSERT_FALSE(withCert.empty());
  ASSERT_FALSE(withoutCert.empty());
  ASSERT_EQ(Verify(e, data, withoutCert), 0);
  EXPECT_EQ(Param(e, kIncludeSignerCert), u"NO");
  ASSERT_EQ(Verify(e, data, withCert), 0);
  EXPECT_EQ(Param(e, kIncludeSignerCert), u"YES");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        if (t < 8) {
          std::u16string signer;
          if (Verify(e, data, (i + t) % 2 ? withCert : withoutCert, &signer) != 0 || signer != u"User One")
            ++failures;
        } else {
          std::vector<uint8_t> sig(kSignRoom);
          int32_t size = 0;
          if (Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &size, nullptr) != 0) ++failures;
        }
        const std::u16string include = Param(e, kIncludeSignerCert);
        if (include != u"YES" && include != u"NO") ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Verifications of a correspondent's signature on eight threads, through
// one handle and through one handle per thread, with chains kept between
// calls; a CRL revoking the correspondent arrives in the middle: every
// verification that starts after IncludeCRL returned refuses the signer.
TEST_F(CapiVerifyMt, ACrlArrivingRevokesAtOnce) {
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\n"
            "crlnumber=crlnumber\\ndefault_md=md_gost94\\ndefault_crl_days=30\\n' > c.cnf"
            " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -revoke ab/two.cer"
            " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out revoke.crl");
  CxhubEngine* two = Open("ab/two.cer", false);
  const std::vector<uint8_t> data(1024, 0x2C);
  const std::vector<uint8_t> sig = Sign(two, data, true);
  ASSERT_FALSE(sig.empty());
  CxhubEngine* shared = Open("one.pem", true);
  std::vector<CxhubEngine*> own;
  for (int t = 0; t < 4; ++t) own.push_back(Open("one.pem", true));
  std::u16string signer;
  ASSERT_EQ(Verify(shared, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"Corr Two");

  std::atomic<bool> included{false};
  std::atomic<int> failures{0}, refusedAfter{0}, runsAfter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      CxhubEngine* e = t % 2 ? shared : own[size_t(t / 2)];
      for (int i = 0; i < 5000; ++i) {
        const bool after = included.load();
        const int32_t r = Verify(e, data, sig);
        if (after) {
          ++runsAfter;
          if (r == kCertRevoked) ++refusedAfter;
        }
        if (r != 0 && r != kCertRevoked) ++failures;
        if (after && runsAfter.load() > 16) break;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Hub().IncludeCRL(shared, U16(FDir + "/revoke.crl").c_str()), 0);
  included = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(runsAfter.load(), 0);
  EXPECT_EQ(refusedAfter.load(), runsAfter.load());
  // Every handle of these settings shares the wrapper that took it in.
  for (CxhubEngine* e : own) EXPECT_EQ(Verify(e, data, sig), kCertRevoked);
  EXPECT_EQ(Verify(shared, data, sig), kCertRevoked);
}

// Verifications of a correspondent's signature on four threads through one
// handle while the correspondent is removed and taken in again, and while
// the abonents folder is switched to an empty one and back: a verification
// that no change overlapped answers as the stores stood when it began.
TEST_F(CapiVerifyMt, LookUpsFollowEveryChangeOfTheStores) {
  Shell("mkdir -p '" + FDir + "/empty' && cp '" + FDir + "/ab/two.cer' '" + FDir + "/two.cer'");
  CxhubEngine* two = Open("ab/two.cer", false);
  const std::vector<uint8_t> data(1024, 0x3D);
  const std::vector<uint8_t> sig = Sign(two, data, true);
  ASSERT_FALSE(sig.empty());
  CxhubEngine* e = Open("one.pem", false);
  ASSERT_EQ(Verify(e, data, sig), 0);
  ASSERT_EQ(Hub().RemoveCertificate(e, u"Corr Two"), 0);
  const int32_t notAbonent = Verify(e, data, sig);
  ASSERT_NE(notAbonent, 0);
  ASSERT_EQ(Hub().IncludePublicKey(e, U16(FDir + "/two.cer").c_str()), 0);
  ASSERT_EQ(Verify(e, data, sig), 0);

  // Odd counts: the correspondent is out of the stores. Each state of the
  // stores lasts until a verification that no change overlapped has
  // answered in it (a pause of a fixed time was not always long enough for
  // one on a busy machine, and then nothing at all was checked).
  const auto run = [&](const std::function<void(int)>& aChange) {
    constexpr int kChanges = 8;
    std::atomic<int> started{0}, done{0}, wrong{0};
    std::atomic<int> checked[kChanges + 1] = {};  // by the number of changes done
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!stop.load()) {
          const int before = done.load();
          const int32_t r = Verify(e, data, sig);
          if (started.load() != before) continue;  // a change overlapped
          if (r != (before % 2 ? notAbonent : 0)) ++wrong;
          ++checked[before];
          checked[before].notify_all();
        }
      });
    const auto checkedIn = [&](int aState) {
      while (checked[aState].load() == 0) checked[aState].wait(0);
    };
    for (int i = 0; i < kChanges; ++i) {
      checkedIn(i);
      ++started;
      aChange(i);
      ++done;
    }
    checkedIn(kChanges);
    stop = true;
    for (auto& th : threads) th.join();
    for (const auto& c : checked) EXPECT_GT(c.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
  };
  run([&](int i) {
    if (i % 2 == 0)
      EXPECT_EQ(Hub().RemoveCertificate(e, u"Corr Two"), 0);
    else
      EXPECT_EQ(Hub().IncludePublicKey(e, U16(FDir + "/two.cer").c_str()), 0);
  });
  run([&](int i) { EXPECT_EQ(Hub().SetCryptoParamValue(e, 5, U16(FDir + (i % 2 ? "/ab" : "/empty")).c_str()), 0); });
}

}  // namespace
