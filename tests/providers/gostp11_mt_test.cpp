// The GOST PKCS#11 module called from several threads at once, as the token
// engine's host threads share one login: signatures, verifications, object
// searches and digests on sessions of their own, each result checked; PKCS#7
// signatures beside verifications, which take no lock of the module.
#include <atomic>
#include <cstring>
#include <thread>

#include "gostp11_test_util.h"

using namespace gostp11test;

namespace {

// The key pair is made once on the logged-in session s. Four threads then open sessions of their
// own without logging in and use hPriv through the shared login.
TEST(Gostp11Threads, SessionsOfOneLoginWorkSideBySide) {
  SlotFolder folder;
  folder.AddSlot(0, "description=Reader\nserial=42\n");
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  SetUpToken(f, 0);
  CK_SESSION_HANDLE s = UserSession(f, 0);
  const unsigned char curve[] = GOSTP11_OID_CRYPTOPRO_A_DER;
  const unsigned char hash[] = GOSTP11_OID_GOSTR3411_12_256_DER;
  CK_BBOOL yes = CK_TRUE;
  // CKA_TOKEN keeps both keys on the token; the curve goes on the public template and the hash
  // parameters on the private one, and the counts of 2 passed below match these arrays.
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve), sizeof curve}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash), sizeof hash}};
  CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 2, &hPub, &hPriv), CKR_OK);

  // Atomic because workers add to it concurrently. A failed round counts one failure instead of
  // stopping its thread, so every thread still reaches join.
  std::atomic<int> failures{0};
  auto worker = [&](int n) {
    CK_SESSION_HANDLE own = 0;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
      ++failures;
      return;
    }
    // The raw GOST 34.10 mechanism signs an already computed digest, so each round hashes first
    // and passes the 32-byte digest to the signature; the signature takes 64 bytes.
    CK_MECHANISM raw{CKM_GOSTR3410, nullptr, 0}, d{CKM_GOSTR3411_12_256, nullptr, 0};
    for (int i = 0; i < 8; ++i) {
      unsigned char data[40], digest[32], sig[64];
      // The fill byte n*16+i differs for each thread and round, because i stays below 16; for
      // example thread 2 in round 3 uses 35.
      std::memset(data, n * 16 + i, sizeof data);
      // dn and sn are in/out lengths, so they are reset to the buffer sizes in every round.
      CK_ULONG dn = sizeof digest, sn = sizeof sig;
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      CK_OBJECT_HANDLE found = 0;
      CK_ULONG count = 0;
      // The && chain stops at the first call that fails. The search must find exactly one private
      // key, and it must be hPriv, while the other threads search at the same time.
      bool ok = f->C_DigestInit(own, &d) == CKR_OK &&
                f->C_Digest(own, data, sizeof data, digest, &dn) == CKR_OK &&
                f->C_SignInit(own, &raw, hPriv) == CKR_OK &&
                f->C_Sign(own, digest, dn, sig, &sn) == CKR_OK &&
                f->C_VerifyInit(own, &raw, hPub) == CKR_OK &&
                f->C_Verify(own, digest, dn, sig, sn) == CKR_OK &&
                f->C_FindObjectsInit(own, &t, 1) == CKR_OK &&
                f->C_FindObjects(own, &found, 1, &count) == CKR_OK &&
                f->C_FindObjectsFinal(own) == CKR_OK && count == 1 && found == hPriv;
      if (!ok) ++failures;
    }
    f->C_CloseSession(own);
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  // All threads are joined before failures is read, so every increment is counted.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST(Gostp11Threads, Pkcs7SignaturesAndVerificationsSideBySide) {
  SlotFolder folder;
  folder.AddSlot(0, "description=Reader\nserial=42\n");
  const std::string work = folder.Dir() + "/work", ca = folder.Dir() + "/ca";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(ca);
  MakeCa(ca + "/root", "Root");
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  SetUpToken(f, 0);
  CK_SESSION_HANDLE s = UserSession(f, 0);
  const unsigned char curve[] = GOSTP11_OID_CRYPTOPRO_A_DER;
  const unsigned char hash[] = GOSTP11_OID_GOSTR3411_12_256_DER;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve), sizeof curve}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash), sizeof hash}};
  CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 2, &hPub, &hPriv), CKR_OK);
  CK_OBJECT_HANDLE cert = CertifyKeyPair(TheModule(), s, hPub, hPriv, ca + "/root", work, {1});
  std::filesystem::remove(ca + "/root.key");
  // The vendor entry points are looked up by name and cast to the typedefs of gostp11_api.h.
  auto sign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("pkcs7Sign"));
  auto verify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(TheModule().Symbol("pkcs7Verify"));
  auto release = reinterpret_cast<GOSTP11_FREE_BUFFER>(TheModule().Symbol("freeBuffer"));

  std::atomic<int> failures{0};
  auto worker = [&](int n) {
    CK_SESSION_HANDLE own = 0;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
      ++failures;
      return;
    }
    for (int i = 0; i < 4; ++i) {
      unsigned char data[300];
      std::memset(data, n * 16 + i, sizeof data);
      CK_BYTE_PTR sig = nullptr;
      CK_ULONG len = 0;
      // The null pointer and 0 mean no extra certificates; the flag is 1. If signing fails, no
      // buffer came back, so there is nothing to verify or release.
      if (sign(own, data, sizeof data, cert, &sig, &len, hPriv, nullptr, 0, 1) != CKR_OK) {
        ++failures;
        continue;
      }
      if (verify(sig, len, data, sizeof data) != CKR_OK) ++failures;
      // pkcs7Verify takes no session. The intact data must verify, and the same signature over
      // data with one flipped bit must give CKR_SIGNATURE_INVALID, while other threads are
      // signing.
      data[0] ^= 1;
      if (verify(sig, len, data, sizeof data) != CKR_SIGNATURE_INVALID) ++failures;
      // The buffer is returned through the module's freeBuffer, because the module allocated it.
      release(sig);
    }
    f->C_CloseSession(own);
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Threads share one session for PKCS#7 signatures, as the token engine's
// host threads share its login, while another thread logs out and in: each
// signature is made with the login or refused for the lack of it, each
// signature made verifies, and no thread waits for another's signature.
TEST(Gostp11Threads, SharedSessionSignsWhileTheLoginComesAndGoes) {
  SlotFolder folder;
  folder.AddSlot(0, "description=Reader\nserial=42\n");
  const std::string work = folder.Dir() + "/work", ca = folder.Dir() + "/ca";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(ca);
  MakeCa(ca + "/root", "Root");
  CK_FUNCTION_LIST_PTR f = TheModule().List();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  SetUpToken(f, 0);
  CK_SESSION_HANDLE s = UserSession(f, 0);
  const unsigned char curve[] = GOSTP11_OID_CRYPTOPRO_A_DER;
  const unsigned char hash[] = GOSTP11_OID_GOSTR3411_12_256_DER;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(curve), sizeof curve}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash), sizeof hash}};
  CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 2, &hPub, &hPriv), CKR_OK);
  CK_OBJECT_HANDLE cert = CertifyKeyPair(TheModule(), s, hPub, hPriv, ca + "/root", work, {1});
  std::filesystem::remove(ca + "/root.key");
  auto sign = reinterpret_cast<GOSTP11_PKCS7_SIGN>(TheModule().Symbol("pkcs7Sign"));
  auto verify = reinterpret_cast<GOSTP11_PKCS7_VERIFY>(TheModule().Symbol("pkcs7Verify"));
  auto release = reinterpret_cast<GOSTP11_FREE_BUFFER>(TheModule().Symbol("freeBuffer"));

  // Each of the 24 rounds (4 threads times 6) adds to refused or to signed_. A round with another
  // error adds to both failures and signed_, so the sum checked below stays 24.
  std::atomic<int> failures{0}, signed_{0}, refused{0};
  std::atomic<bool> done{false};
  auto worker = [&](int n) {
    for (int i = 0; i < 6; ++i) {
      unsigned char data[200];
      std::memset(data, n * 16 + i, sizeof data);
      CK_BYTE_PTR sig = nullptr;
      CK_ULONG len = 0;
      // All workers sign on the one session s, so the login state they see depends on where the
      // logins thread is in its loop.
      CK_RV rv = sign(s, data, sizeof data, cert, &sig, &len, hPriv, nullptr, 0, 1);
      if (rv == CKR_USER_NOT_LOGGED_IN) {
        ++refused;
        continue;
      }
      if (rv != CKR_OK || verify(sig, len, data, sizeof data) != CKR_OK) ++failures;
      ++signed_;
      release(sig);
    }
  };
  // The return values are ignored, since a call may land in either login state. The loop ends only
  // when done is set after every worker has joined, so the login keeps changing for the whole
  // test.
  std::thread logins([&] {
    while (!done) {
      f->C_Logout(s);
      f->C_Login(s, CKU_USER, Utf8(kUserPin), strlen(kUserPin));
    }
  });
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  for (std::thread& t : threads) t.join();
  done = true;
  logins.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 6 rounds is 24.
  EXPECT_EQ(signed_.load() + refused.load(), 24);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
