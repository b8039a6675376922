// Crypto-COM key sets on tokens as a host drives them through the
// dispatcher: SoftHSM2 stands for the eToken module ("eTPKCS11.dll") with two
// tokens, pkcs11-tool shows what the engine wrote, and openssl verifies the
// signatures made with the keys.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ccom_api.h"
#include "ccom_hub.h"
#include "../../support/softhsm_tokens.h"

namespace ccomtest {

// Both tokens share the PIN: the host's password callback is told the key
// directory only, which both tokens hold in some cases below.
inline const char* kPin = "1234";
inline std::atomic<int> gPinRequests{0};

// The host's password callback.
inline CxBool32 CX_STDCALL HostPin(const char16_t*, char16_t* aBuff, int32_t aBuffSize) {
  ++gPinRequests;
  const std::u16string pin = U16(kPin);
  if (aBuffSize <= int32_t(pin.size())) return 0;
  std::copy(pin.begin(), pin.end(), aBuff);
  aBuff[pin.size()] = 0;
  return 1;
}

// The library's own PIN callback, registered directly as well, so that the
// PIN is answered whichever of the two the library holds.
inline int CCOM_CDECL LibraryPin(char* aBuf, int aSize, int, const char*) {
  ++gPinRequests;
  const std::string pin = kPin;
  if (aSize <= int(pin.size())) return 0;
  memcpy(aBuf, pin.c_str(), pin.size() + 1);
  return int(pin.size());
}

class CcomTokenHost : public CcomHost {
 protected:
  static void SetUpTestSuite() {
    if (!softhsm::Available()) return;
    Store = new softhsm::TTokenStore({{"tokenA", kPin}, {"tokenB", kPin}});
    setenv("CX_LIBRARY_ALIASES", (std::string("eTPKCS11.dll=") + softhsm::kModule).c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The library closes its sessions before the tokens' folder goes.
    if (Hub().Lib) dlclose(Hub().Lib);
    Hub() = THub{};
    if (Library) dlclose(Library);
    Library = nullptr;
    delete Store;
    Store = nullptr;
    unsetenv("CX_LIBRARY_ALIASES");
  }
  void SetUp() override {
    if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
    CcomHost::SetUp();
    ASSERT_EQ(Store->Tokens.size(), 2u);
    if (!Library) {
      Library = dlopen((std::string(CX_BIN_DIR) + "/ccom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(Library, nullptr) << dlerror();
    }
    auto set = reinterpret_cast<decltype(&::CCOM_TokenSetPasswordCallback)>(
        dlsym(Library, "CCOM_TokenSetPasswordCallback"));
    ASSERT_NE(set, nullptr);
    set(LibraryPin);
  }

  CxhubEngine* OpenWithPin() {
    CxhubEngine* e = Open();
    // The extended password callback (Import 15) before any context is made.
    EXPECT_EQ(Hub().Import(e, 15, 0, reinterpret_cast<void*>(&HostPin), 0), 0);
    return e;
  }

  // Generates a key pair for the UID in the key directory of the token with
  // the serial number, its public key on the token.
  int32_t GenerateOnToken(CxhubEngine* e, const std::string& uid, const std::string& dir,
                          const std::string& serial) {
    Set(e, 9, uid);
    Set(e, 18, std::string("ETOKEN"));
    Set(e, 19, dir);
    Set(e, 20, "ETOKEN_" + serial);
    return Hub().GenerateNewSEK(e);
  }
  void UseToken(CxhubEngine* e, const std::string& pkey, const std::string& dir,
                const std::string& device, const std::string& abonents) {
    Set(e, 1, pkey);
    Set(e, 2, dir);
    Set(e, 3, device);
    Set(e, 4, abonents);
  }
  // Signs the data; the signature's header, 0 and data are what the 64
  // bytes after the header sign.
  bool SignsVerifiably(CxhubEngine* e, const std::vector<uint8_t>& pkeyBuffer) {
    const TPKeyFile pk = ParsePKeyFile(pkeyBuffer);
    if (!pk.Ok || pk.Key.size() != 65) return false;
    std::vector<uint8_t> data = {'t', 'o', 'k', 'e', 'n', 0, 1, 2};
    std::vector<uint8_t> sig;
    const int32_t r = Sign(e, data, sig);
    EXPECT_EQ(r, 0) << std::string(ErrorText(e, r).begin(), ErrorText(e, r).end());
    if (r != 0 || sig.size() < 65) return false;
    const size_t h = sig.size() - 65;
    std::vector<uint8_t> signedBytes(sig.begin(), sig.begin() + long(h) + 1);
    signedBytes.insert(signedBytes.end(), data.begin(), data.end());
    return OpensslVerifies(TempDir(), pk.Key.data(), signedBytes, sig.data() + h + 1);
  }

  static inline softhsm::TTokenStore* Store = nullptr;
  static inline void* Library = nullptr;
};

// A suite of Base's tests over one SoftHSM2 token labelled Label (PIN kPin)
// that stands for the eToken module: the token made once for the suite, the
// module's alias set for each test and cleared after it; without SoftHSM2
// every test is skipped.
template <class Base, const char* Label>
class TOneETokenSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    if (!softhsm::Available()) return;
    Store = new softhsm::TTokenStore(std::vector<std::pair<std::string, std::string>>{{Label, kPin}});
  }
  static void TearDownTestSuite() {
    delete Store;
    Store = nullptr;
  }
  void SetUp() override {
    if (!softhsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_EQ(Store->Tokens.size(), 1u);
    setenv("CX_LIBRARY_ALIASES", (std::string("eTPKCS11.dll=") + softhsm::kModule).c_str(), 1);
    Base::SetUp();
  }
  void TearDown() override {
    Base::TearDown();
    unsetenv("CX_LIBRARY_ALIASES");
  }
  static inline softhsm::TTokenStore* Store = nullptr;
};

inline bool Has(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace ccomtest
