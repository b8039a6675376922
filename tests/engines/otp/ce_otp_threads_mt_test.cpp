// Engine objects of the one-time-password engines used from several threads
// at once, one object per thread: they share only the read-only signature
// object, the hash tables and the debug channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DbugIntf.h"
#include "ce_epass.h"
#include "ce_pass.h"
#include "ce_sms.h"
#include "cx_datatypes.h"

using namespace otp;

namespace {

// Atomic because the single debug callback is called from every thread's engine; the count is read
// only after all threads have joined.
std::atomic<int> gLines{0};
void CX_STDCALL CountLine(const char16_t*) { ++gLines; }

// Stateless host callbacks: the identifier and the password are fixed.
int32_t CX_STDCALL GetPassword(TOTPPasswordInput* in) {
  // Every engine gets the same identifier and password, so a thread has nothing of its own to keep
  // between calls.
  std::strcpy(in->pswID, "ID-MT");
  return 0;
}
int32_t CX_STDCALL FreePassword(TOTPPasswordInput*) { return 0; }
int32_t CX_STDCALL InputPassword(TOTPPasswordInput* in, TOTPCheckCallback check) {
  std::strcpy(in->psw, "2468");
  // A nonzero check answer turns into input result 2, a failed input, which the engine gets back
  // in place of the password.
  return check(in) == 0 ? 0 : 2;  // no CheckPassword set: the check answers 0
}

// Picks the engine class by i % 3. With six threads, threads 0 and 3 get TEPassEngine, 1 and 4 get
// TPassEngine, and 2 and 5 get TSMSEngine, so each class runs in two threads at once.
std::unique_ptr<TOTPEngine> MakeEngine(int i) {
  std::unique_ptr<TOTPEngine> e;
  switch (i % 3) {
    case 0: e = std::make_unique<TEPassEngine>(); break;
    case 1: e = std::make_unique<TPassEngine>(); break;
    default: e = std::make_unique<TSMSEngine>(); break;
  }
  // Parameter 1 is the "User ID". Parameters 5 and 6 start and end the key period, so a signature
  // made today passes the period checks.
  e->SetCryptoParamValue(1, u"7700");
  e->SetCryptoParamValue(5, u"01.01.2000");
  e->SetCryptoParamValue(6, u"31.12.9999");
  // Slots 1, 2 and 3 take the get, free and input password callbacks. Import takes them as untyped
  // pointers.
  e->Import(CX_IMPORT_CALLBACK_FUNCTION, 1, reinterpret_cast<void*>(&GetPassword), 0);
  e->Import(CX_IMPORT_CALLBACK_FUNCTION, 2, reinterpret_cast<void*>(&FreePassword), 0);
  e->Import(CX_IMPORT_CALLBACK_FUNCTION, 3, reinterpret_cast<void*>(&InputPassword), 0);
  return e;
}

TEST(OtpEngineThreads, IndependentEnginesSignAndVerifyConcurrently) {
  // Installed before any thread starts and removed only after every join, so no engine writes to a
  // sink that is being swapped.
  SetCryptDebugCallBackProcImpl(&CountLine);
  constexpr int kThreads = 6, kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread creates and destroys its own engine. Only the atomic failure counter is shared,
    // by reference.
    threads.emplace_back([t, &failures] {
      auto engine = MakeEngine(t);
      for (int round = 0; round < kRounds; ++round) {
        // The text differs in every thread and round, so a signature mixed up between threads
        // would fail to verify.
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(round);
        std::vector<char> sig(3072);
        int32_t size = int32_t(sig.size());
        // On entry size holds the buffer length; on success it holds the signature length that
        // every later call uses. A failed sign skips the rest of the round so that round counts
        // once.
        if (engine->SignData(data.data(), int32_t(data.size()), sig.data(), size, nullptr) != 0) {
          ++failures;
          continue;
        }
        // With a null buffer and a size of 0, the export only reports the certificate's length.
        // The second call writes the certificate into a string of that length.
        int32_t certSize = 0;
        engine->ExportObject(CX_EXPORT_CERTIFICATE_FROM_SIGN, sig.data(), size, 0, nullptr,
                             certSize);
        std::string cert(size_t(certSize), '\0');
        engine->ExportObject(CX_EXPORT_CERTIFICATE_FROM_SIGN, sig.data(), size, 0, cert.data(),
                             certSize);
        // Drops the engine's keys and puts the certificate taken from the signature into the cache
        // only. Through the dispatcher, verification with the validity check fails with -17 until
        // that is done.
        engine->ResetAllKeys();
        engine->Import(CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, cert.data(), certSize);
        char16_t uid[104];
        if (engine->VerifyData(data.data(), int32_t(data.size()), sig.data(), size, uid) != 0)
          ++failures;
        // Flips the low bit of the first byte ("t" becomes "u"), so the same signature must now
        // fail with -14, the code for altered data or signature.
        data[0] ^= 1;
        if (engine->VerifySignWOCheckValidity(data.data(), int32_t(data.size()), sig.data(), size,
                                              uid) != -14)
          ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  SetCryptDebugCallBackProcImpl(nullptr);
  EXPECT_EQ(failures.load(), 0);
  // At least one line must have reached the sink while the threads ran.
  EXPECT_GT(gLines.load(), 0);
}

}  // namespace
