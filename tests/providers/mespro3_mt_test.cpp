// mespro3.so from several threads at once: signatures, verifications and
// envelopes run beside each other and beside ClearCAs, which drops the
// keys, CAs and CRLs they use. Every call answers a code of its own kind
// (a key or CA cleared meanwhile is a refusal, never a crash).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include "mespro3_api.h"
#include "../support/mespro3_pki.h"

namespace mptest {
namespace {

struct Library {
  void* handle = dlopen((std::string(CX_BIN_DIR) + "/mespro3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
};
#define MP(name) lib.Get<decltype(::name)>(#name)

// The library set up as the engine sets it up.
class Mespro3Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_EQ(MP(PKCS7Init)(nullptr, 0), 0);
    ASSERT_EQ(MP(SetInputCodePage)(5), 0);
    MP(SetCertificateVerifyFlags)(0x80000000u);
  }
  Library lib;
};

TEST_F(Mespro3Threads, SignVerifyAndEnvelopesBesideClearCAs) {
  const Pki& pki = Pki::Get();
  const std::string keyFile = pki / "pse/Ivanov.key", crlDir = pki / "crl";
  const Bytes ca = ReadFile(pki / "ca.pem"), ivanov = ReadFile(pki / "Ivanov.pem");
  auto load = [&] {
    MP(AddPSEPrivateKeyEx)("", nullptr, keyFile.c_str(), nullptr);
    MP(AddCAFromBuffer)(ca.data(), int(ca.size()));
    MP(AddCRLs)(crlDir.c_str());
  };
  load();
  // A signature every verifier checks.
  const unsigned char data[5] = {'o', 'r', 'd', 'e', 'r'};
  std::vector<unsigned char> sig(9216);
  int sigLen = int(sig.size());
  {
    void* ctx = MP(GetSignCTX)();
    ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_BUFFER, ivanov.data(), int(ivanov.size())), 0);
    ASSERT_EQ(MP(SignBufferEx)(ctx, data, 5, sig.data(), &sigLen, 1), 0);
    MP(FreeSignCTX)(ctx);
  }
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (t % 3 == 0) {
          void* ctx = MP(GetSignCTX)();
          std::vector<unsigned char> out(9216);
          int n = int(out.size());
          int r = MP(AddSigner)(ctx, MP_SOURCE_BUFFER, ivanov.data(), int(ivanov.size()));
          if (r == 0) r = MP(SignBufferEx)(ctx, data, 5, out.data(), &n, 1);
          if (r != 0 && r != 215) ++wrong;  // signed, or the key was cleared
          MP(FreeSignCTX)(ctx);
        } else if (t % 3 == 1) {
          void* ctx = MP(GetSignCTX)();
          int r = MP(AddSigner)(ctx, MP_SOURCE_BUFFER, ivanov.data(), int(ivanov.size()));
          if (r == 0) r = MP(CheckBufferSignEx)(ctx, sig.data(), sigLen, nullptr, nullptr, 0, data, 5);
          if (r != 0 && r != 20) ++wrong;  // verified, or the CA was cleared
          MP(FreeSignCTX)(ctx);
        } else {
          void* ctx = MP(GetCipherCTX)();
          std::vector<unsigned char> buf(5 + 2048);
          std::copy(data, data + 5, buf.begin());
          int n = int(buf.size());
          int r = MP(AddRecipient)(ctx, MP_SOURCE_BUFFER, ivanov.data(), int(ivanov.size()));
          if (r == 0) r = MP(EncryptBuffer)(ctx, buf.data(), 5, buf.data(), &n);
          MP(FreeCipherCTX)(ctx);
          if (r != 0) {
            ++wrong;
            continue;
          }
          std::vector<unsigned char> plain(n);
          int m = n;
          r = MP(DecryptBuffer)(buf.data(), n, plain.data(), &m);
          if (r == 0 ? (m != 5 || std::memcmp(plain.data(), data, 5) != 0) : r != 125) ++wrong;
        }
      }
    });
  std::thread clearer([&] {
    while (!done) {
      MP(ClearCAs)();
      load();
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  clearer.join();
  EXPECT_EQ(wrong.load(), 0);
  MP(ClearCAs)();
  MP(PKCS7Final)();
}

// Certificates and keys decoded on eight threads at once as the library's
// very first work, in a process of their own: every call answers, and
// nothing the GOST engine makes on the way is lost (the AddressSanitizer
// build's leak check ends the process with an error otherwise).
[[noreturn]] void DecodeOnEightThreadsFirst() {
  Library lib;
  if (!lib.handle) std::exit(3);
  const Pki& pki = Pki::Get();
  const Bytes certs[2] = {ReadFile(pki / "Petrov.pem"), ReadFile(pki / "Ivanov.pem")};
  const std::string keyDir = pki / "pse";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Bytes& c = certs[(t + i) % 2];
        MP_CERT_INFO info{};
        if (MP(GetCertificateInfoBufferEx)(c.data(), int(c.size()), &info) != 0) ++wrong;
        MP(FreeCertificateInfo)(&info);
        if (MP(CertAndPSEPrivateKeysMatchBuffer)(c.data(), int(c.size()), keyDir.c_str(), nullptr) == 0) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  std::exit(wrong.load() == 0 ? 0 : 1);
}

TEST(Mespro3ThreadsDeath, KeysDecodedOnEightThreadsAtOnceFromTheFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Several processes: threads that meet in the engine's first decoding
  // are a matter of chance.
  for (int round = 0; round < 6; ++round)
    EXPECT_EXIT(DecodeOnEightThreadsFirst(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

// Verifiers in two sessions on several threads while a third session takes
// CRLs in and out of the CRL folder the first session names: a verification
// that starts after the CRL went in (AddCRLs returned) finds the signer
// revoked, one that starts after it went out finds him valid, and the
// second session, whose CRL folder stays empty, never sees the CRL.
TEST_F(Mespro3Threads, ACrlTakenInBySessionCountsAtOnceForTheSessionsNamingItsFolderOnly) {
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;
  const std::string shared = tmp / "crl", empty = tmp / "empty";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(empty);
  const Bytes ca = ReadFile(pki / "ca.pem"), sidorov = ReadFile(pki / "Sidorov.pem");
  const unsigned char data[5] = {'o', 'r', 'd', 'e', 'r'};
  WriteFile(tmp / "data", Bytes(data, data + 5));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Sidorov.pem") + " -inkey " + (pki / "Sidorov.key") + " -in " + (tmp / "data") + " -out " +
        (tmp / "sig"));
  const Bytes sig = ReadFile(tmp / "sig");
  void* naming = MP(MP_OpenSession)();
  void* other = MP(MP_OpenSession)();
  void* writer = MP(MP_OpenSession)();
  ASSERT_TRUE(naming && other && writer);
  auto setUp = [&](void* session, const std::string& crls) {
    void* before = MP(MP_UseSession)(session);
    EXPECT_EQ(MP(AddCAFromBuffer)(ca.data(), int(ca.size())), 0);
    EXPECT_EQ(MP(AddCRLs)(crls.c_str()), 0);
    MP(MP_UseSession)(before);
  };
  setUp(naming, shared);
  setUp(other, empty);
  setUp(writer, shared);
  // Even: settled, the CRL in when (stage / 2) is odd; odd: changing.
  std::atomic<unsigned> stage{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, checked{0};
  // The settled stage in which a verification last ran from start to end.
  constexpr unsigned kNoStage = ~0u;
  std::atomic<unsigned> checkedIn{kNoStage};
  std::thread changer([&] {
    MP(MP_UseSession)(writer);
    for (int round = 0; !done; ++round) {
      ++stage;
      if (round % 2 == 0) std::filesystem::copy_file(pki / "crl/ca.crl", shared + "/ca.crl");
      else std::filesystem::remove(shared + "/ca.crl");
      if (MP(AddCRLs)(shared.c_str()) != 0) ++wrong;
      const unsigned settled = ++stage;
      // Settled until a verification has run from start to end in it (a
      // pause of a fixed time was not always long enough for one).
      for (unsigned seen = checkedIn.load(); seen != settled && !done; seen = checkedIn.load())
        checkedIn.wait(seen);
    }
    MP(MP_UseSession)(nullptr);
  });
  std::vector<std::thread> verifiers;
  for (int t = 0; t < 6; ++t)
    verifiers.emplace_back([&, t] {
      const bool inNaming = t % 3 != 2;
      MP(MP_UseSession)(inNaming ? naming : other);
      // Thirty verifications, and more until one has run within a settled
      // stage: on a busy machine the changer may take longer than thirty
      // of them to settle its first change.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < 30 || (checked.load() == 0 && std::chrono::steady_clock::now() < until); ++i) {
        const unsigned before = stage.load();
        void* ctx = MP(GetSignCTX)();
        int r = MP(AddSigner)(ctx, MP_SOURCE_BUFFER, sidorov.data(), int(sidorov.size()));
        if (r == 0) r = MP(CheckBufferSignEx)(ctx, sig.data(), int(sig.size()), nullptr, nullptr, 0, data, 5);
        MP(FreeSignCTX)(ctx);
        const unsigned after = stage.load();
        if (!inNaming) {
          if (r != 0) ++wrong;
        } else if (before == after && before % 2 == 0) {
          if (r != ((before / 2) % 2 == 1 ? X509_V_ERR_CERT_REVOKED : 0)) ++wrong;
          ++checked;
          checkedIn.store(before);
          checkedIn.notify_all();
        } else if (r != 0 && r != X509_V_ERR_CERT_REVOKED) {
          ++wrong;
        }
      }
      MP(MP_UseSession)(nullptr);
    });
  for (auto& th : verifiers) th.join();
  done = true;
  checkedIn.store(kNoStage - 1);
  checkedIn.notify_all();
  changer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(checked.load(), 0);
  for (void* s : {naming, other, writer}) MP(MP_CloseSession)(s);
  MP(PKCS7Final)();
}

}  // namespace
}  // namespace mptest
