// mespro3.so from several threads at once: signatures, verifications and
// envelopes run beside each other and beside ClearCAs, which drops the
// keys, CAs and CRLs they use. Every call answers a code of its own kind
// (a key or CA cleared meanwhile is a refusal, never a crash).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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

TEST(Mespro3Threads, SignVerifyAndEnvelopesBesideClearCAs) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const Pki& pki = Pki::Get();
  ASSERT_EQ(MP(PKCS7Init)(nullptr, 0), 0);
  ASSERT_EQ(MP(SetInputCodePage)(5), 0);
  MP(SetCertificateVerifyFlags)(0x80000000u);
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

}  // namespace
}  // namespace mptest
