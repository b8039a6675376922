// A clear asked from inside a password request of one engine that is itself
// nested in a password request of another engine, through the dispatcher:
// engine X's handle hc has its key cached; engine Y's SignData asks for its
// password, and from inside that request the host clears hc's cache, signs
// on hc, and from inside hc's own password request clears hc's cache once
// more. That last clear is made when hc's SignData ends, while Y's
// operation still waits in its password request with its locks held: a
// signature another thread makes on hc right after hc's SignData returned
// asks for hc's password again. Three pairs: CryptoAPI inside Message-PRO,
// Message-PRO inside CryptoAPI, Crypto-COM (a key set on a token, SoftHSM2
// standing for the eToken module) inside Message-PRO. Every scenario runs
// in a child process the test waits for a bounded time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cxhub2x.h"
#include "../engines/capi/capi_home.h"
#include "../support/hub_binding.h"
#include "../support/mespro3_pki.h"
#include "../support/nested_calls.h"
#include "../support/softhsm_tokens.h"
#include "../support/temp_folder.h"

namespace {

#define ACROSS_ENTRIES(X)                                                                                      \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(SignData) X(ClearCash) X(Import) X(ExportObject) \
      X(SetPasswordRequestFunc) X(GenerateNewSEK) X(GetMaxSignatureLength)
CX_TEST_HUB(ACROSS_ENTRIES)

constexpr int kBound = 120;  // seconds a scenario may take before it counts as hung

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

enum TKind { kCapi, kMpro, kCcom };
constexpr const char* kPassword[] = {"secret", "secret", "1234"};  // the token's PIN for Crypto-COM

// ---- The host's password requests --------------------------------------------------
// Every request is counted for its engine and thread; what the host does
// from inside a request is the calling thread's script.
std::atomic<int> gRequests[3];
thread_local int tRequests[3];
thread_local std::function<void(TKind)> tScript;

CxBool32 Answer(TKind aKind, char16_t* aBuff, int32_t aBuffSize) {
  ++gRequests[aKind];
  ++tRequests[aKind];
  if (tScript) tScript(aKind);
  const std::string p = kPassword[aKind];
  if (aBuffSize <= int32_t(p.size())) return 0;
  for (size_t i = 0; i < p.size(); ++i) aBuff[i] = char16_t(p[i]);
  aBuff[p.size()] = 0;
  return 1;
}
CxBool32 CX_STDCALL CapiRequest(char16_t* aBuff, int32_t aBuffSize) { return Answer(kCapi, aBuff, aBuffSize); }
CxBool32 CX_STDCALL MproRequest(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  return Answer(kMpro, aBuff, aBuffSize);
}
CxBool32 CX_STDCALL CcomRequest(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  return Answer(kCcom, aBuff, aBuffSize);
}

int32_t Sign(CxhubEngine* e) {
  static const char kData[] = "a payment order";
  std::vector<uint8_t> sig(size_t(std::max(Hub().GetMaxSignatureLength(e), int32_t(16384))), 0);
  int32_t size = int32_t(sig.size());
  return Hub().SignData(e, const_cast<char*>(kData), int32_t(sizeof kData - 1), sig.data(), &size, nullptr);
}

class DeferredAcrossEngines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (softhsm::Available())
      Tokens = new softhsm::TTokenStore(std::vector<std::pair<std::string, std::string>>{{"across", kPassword[kCcom]}});
  }
  static void TearDownTestSuite() {
    delete Tokens;
    Tokens = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    // The CryptoAPI user's key files under "secret", written by a PFX
    // import; no on-screen keyboard in place of the host; the eToken module
    // is SoftHSM2.
    ASSERT_TRUE(FHome.Cached("deferred-across-pfx", capitest::CaAndUserOnePfxCommand()));
    setenv("CX_LIBRARY_ALIASES",
           (std::string("KxVK.dll=no_such_kxvk.so;eTPKCS11.dll=") + softhsm::kModule).c_str(), 1);
    // The Message-PRO user's folders: Ivanov's key file under "secret".
    namespace fs = std::filesystem;
    const mptest::Pki& pki = mptest::Pki::Get();
    for (const char* d : {"keys", "certs", "ca", "crl"}) fs::create_directories(FMpro / d);
    fs::copy_file(pki / "pse_enc/ivanov.key", FMpro / "keys/ivanov.key");
    fs::copy_file(pki / "Ivanov.pem", FMpro / "self.pem");
    fs::copy_file(pki / "Petrov.pem", FMpro / "certs/Petrov.cer");
    fs::copy_file(pki / "ca.pem", FMpro / "ca/ca.cer");
    fs::copy_file(pki / "crl/ca.crl", FMpro / "crl/ca.crl");
  }
  void TearDown() override { unsetenv("CX_LIBRARY_ALIASES"); }

  // Writes the CryptoAPI user's key files (in the parent, once per case).
  bool CapiKeyImported() {
    CxhubEngine* e = CapiHandle();
    return e != nullptr && capitest::ImportPfx(Hub(), e, FCapi + "/one.pfx");
  }
  // Makes the Crypto-COM key set on the token (in the child, whose handle
  // then signs with it); "" when done.
  std::string CcomKeySetMade(const std::string& aUid) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&CcomRequest), 0);
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(9, aUid);
    set(18, "ETOKEN");
    set(19, "0A1A");
    set(20, "ETOKEN_" + Tokens->Tokens[0].Serial);
    const int32_t r = Hub().GenerateNewSEK(e);
    Hub().DoneCryptoEngine(e);
    return r == 0 ? "" : "no key set on the token: " + std::to_string(r);
  }

  // Handles whose keys stay cached for an hour once loaded (only a clear
  // loads them again), each with its password request.
  CxhubEngine* CapiHandle() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    if (e == nullptr) return nullptr;
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(1, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
    set(3, FCapi + "/out/self.cer");
    set(4, FCapi + "/chain");
    set(9, "3600");
    set(10, "3600");
    set(22, "CN");
    set(23, "DISK:" + FCapi + "/keys");
    Hub().SetPasswordRequestFunc(e, &CapiRequest);
    return e;
  }
  CxhubEngine* MproHandle() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"M-Pro v2.x");
    if (e == nullptr) return nullptr;
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(1, FMpro / "self.pem");
    set(2, FMpro / "certs");
    set(3, FMpro / "keys");
    set(25, FMpro / "ca");
    set(26, FMpro / "crl");
    set(22, "3600");
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&MproRequest), 0);
    return e;
  }
  CxhubEngine* CcomHandle() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    if (e == nullptr) return nullptr;
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&CcomRequest), 0);
    const auto set = [&](int32_t n, const std::string& v) { Hub().SetCryptoParamValue(e, n, U16(v).c_str()); };
    set(1, "ETOKEN");
    set(2, "0A1A");
    set(3, "ETOKEN_" + Tokens->Tokens[0].Serial);
    set(4, FCcomAbonents.Path());
    set(7, "3600");
    set(8, "3600");
    return e;
  }

  // The scenario, on handles of the two engines made in the child: aX's
  // key cached first; aY's SignData, from inside its password request,
  // clears hc, signs on hc and clears hc again from inside hc's request;
  // right after hc's SignData returned there, another thread signs on hc.
  // Answers what each step answered and how often the other thread was
  // asked for hc's password.
  static std::string Scenario(TKind aX, const std::function<CxhubEngine*()>& aOpenX, TKind aY,
                              const std::function<CxhubEngine*()>& aOpenY) {
    CxhubEngine* hc = aOpenX();
    CxhubEngine* outer = aOpenY();
    if (hc == nullptr || outer == nullptr) return "no handles";
    if (Sign(hc) != 0) return "hc signs nothing alone";
    const int asked = gRequests[aX];
    if (Sign(hc) != 0 || gRequests[aX] != asked) return "hc's key is not kept";
    std::string text;
    int stage = 0;
    tScript = [&](TKind aKind) {
      if (stage == 0 && aKind == aY) {
        stage = 1;
        Hub().ClearCash(hc);
        const int32_t nested = Sign(hc);
        stage = 2;
        text += "nested SignData " + std::to_string(nested);
        // Another thread signs on hc now, while Y's operation waits here.
        int32_t other = -1;
        int otherAsked = -1;
        std::thread t([&] {
          other = Sign(hc);
          otherAsked = tRequests[aX];
        });
        t.join();
        text += ", another thread's SignData " + std::to_string(other) + " asked " + std::to_string(otherAsked);
      } else if (stage == 1 && aKind == aX) {
        Hub().ClearCash(hc);
      }
    };
    const int32_t answer = Sign(outer);
    tScript = nullptr;
    return text + "; outer SignData " + std::to_string(answer);
  }

  static constexpr const char* kExpected = "nested SignData 0, another thread's SignData 0 asked 1; outer SignData 0";

  static inline softhsm::TTokenStore* Tokens = nullptr;
  capitest::TCapiHome FHome{"cx_deferred_across_"};
  const std::string FCapi = FHome.Dir();
  cxtest::TTempFolder FMpro{"cx_deferred_across_mpro_"};
  cxtest::TTempFolder FCcomAbonents{"cx_deferred_across_ccom_"};
};

TEST_F(DeferredAcrossEngines, CryptoApiInsideMessagePro) {
  ASSERT_TRUE(CapiKeyImported());
  const std::string got = cxtest::TextWithinSeconds(
      kBound, [&] { return Scenario(kCapi, [&] { return CapiHandle(); }, kMpro, [&] { return MproHandle(); }); });
  EXPECT_EQ(got, kExpected);
}

TEST_F(DeferredAcrossEngines, MessageProInsideCryptoApi) {
  ASSERT_TRUE(CapiKeyImported());
  const std::string got = cxtest::TextWithinSeconds(
      kBound, [&] { return Scenario(kMpro, [&] { return MproHandle(); }, kCapi, [&] { return CapiHandle(); }); });
  EXPECT_EQ(got, kExpected);
}

TEST_F(DeferredAcrossEngines, CryptoComInsideMessagePro) {
  if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom.so")) GTEST_SKIP() << "ccom.so is not built";
  ASSERT_NE(Tokens, nullptr);
  ASSERT_EQ(Tokens->Tokens.size(), 1u);
  const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
    if (std::string made = CcomKeySetMade("Across"); !made.empty()) return made;
    return Scenario(kCcom, [&] { return CcomHandle(); }, kMpro, [&] { return MproHandle(); });
  });
  EXPECT_EQ(got, kExpected);
}

}  // namespace
