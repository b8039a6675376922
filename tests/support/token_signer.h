// A signing token for the token engine's tests through the dispatcher
// ("ZAZ Token GOST" on this build's GOST PKCS#11 module): the slot, the
// token initialised with its PINs, a key pair the engine makes and the
// certificate an openssl CA issues for it; handles by parameter names.
//
// The token engine keeps one PIN callback for the whole process (the first
// handle that brings one decides), so the PIN a request is answered with
// is the calling thread's own (ThreadPin): threads of one test give
// different PINs, and a test counts the requests of each thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cx_datatypes.h"
#include "gost_token.h"
#include "hub_binding.h"
#include "temp_folder.h"
#include "test_paths.h"

namespace cxtest::tokensigner {

#define CX_TOKEN_SIGNER_HUB_ENTRIES(X)                                                       \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(SignData) X(VerifyData) X(ClearCash)   \
  X(SetCryptDebugCallBackProc)
CX_TEST_HUB(CX_TOKEN_SIGNER_HUB_ENTRIES)

inline constexpr char kUserPin[] = "123456";
inline constexpr char kWrongPin[] = "654321";
// What a call answers for kWrongPin: CKR_PIN_INCORRECT, the token's own answer.
inline constexpr int32_t kWrongPinAnswer = 160;
inline constexpr char kSoPin[] = "87654321";
inline constexpr char kSerial[] = "00B0C0D0A7";

using TParams = std::vector<std::pair<std::u16string, std::u16string>>;

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The PIN this thread answers with; empty declines the request.
inline std::string& ThreadPin() {
  thread_local std::string pin;
  return pin;
}
// The PIN requests this thread saw.
inline int& ThreadPinRequests() {
  thread_local int count = 0;
  return count;
}
// What this thread's next PIN requests do before they answer (a call the
// host makes from inside the request); empty: nothing.
inline std::function<void()>& ThreadPinHook() {
  thread_local std::function<void()> hook;
  return hook;
}

inline CxBool32 CX_STDCALL GiveThreadPin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  ++ThreadPinRequests();
  if (ThreadPinHook()) ThreadPinHook()();
  const std::string& pin = ThreadPin();
  if (pin.empty() || int32_t(pin.size()) >= aSize) return 0;
  std::copy(pin.begin(), pin.end(), aBuf);
  aBuf[pin.size()] = 0;
  return 1;
}

// The token under aDir with a key pair and its certificate; Ready() tells
// whether every step worked. Handles made here end with the object. The
// engine loads aModule as the Rutoken's library: the GOST module, or a
// module of the tests over it (its slots and tokens are the GOST
// module's).
class TSignerToken {
 public:
  explicit TSignerToken(const std::string& aDir, const std::string& aModule = GostModule()) : FDir(aDir) {
    if (!Hub().Lib || !std::filesystem::exists(GostModule()) || !std::filesystem::exists(aModule)) return;
    MakeGostSlot(FDir, kSerial);
    if (!InitGostToken("cxlogin", kSoPin, kUserPin)) return;
    setenv("CX_LIBRARY_ALIASES", ("rtPKCS11ECP.dll=" + aModule + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
    ThreadPin() = kUserPin;
    CxhubEngine* kg = Handle({{u"Key gen - Device ID", Wide(kSerial)},
                              {u"Key gen - Algorithm", u"1"},
                              {u"Key gen - Common name", u"Signer"},
                              {u"Cache ID", u"keygen"}});
    std::vector<char> req(10240, 0);
    int32_t size = int32_t(req.size());
    if (!kg || Hub().ExportObject(kg, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, req.data(), &size) != 0) return;
    // The key generation's context logs out: the tests see the logins
    // they make themselves.
    Hub().ClearCash(kg);
    std::ofstream(FDir + "/user.req", std::ios::binary).write(req.data(), size);
    FCert = FDir + "/user.cer";
    CertifyByNewGostCa(FDir + "/user.req", FDir + "/ca", "LoginCA", "0x4A5B", FCert);
    FReady = std::filesystem::exists(FCert);
  }
  ~TSignerToken() {
    for (CxhubEngine* e : FHandles) Hub().DoneCryptoEngine(e);
    unsetenv("CX_LIBRARY_ALIASES");
  }
  TSignerToken(const TSignerToken&) = delete;
  TSignerToken& operator=(const TSignerToken&) = delete;

  bool Ready() const { return FReady; }

  // A handle with the thread PIN callback and the parameters by name (the
  // device is always the Rutoken's library).
  CxhubEngine* Handle(const TParams& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FHandles.push_back(e);
    EXPECT_EQ(Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&GiveThreadPin), 0), 0);
    TParams all = {{u"Device name", u"RuToken ECP"}};
    all.insert(all.end(), aParams.begin(), aParams.end());
    for (const auto& [name, value] : all) {
      const int32_t i = ParamNumberByName(Hub(), e, name);
      if (i != 0) {
        EXPECT_EQ(Hub().SetCryptoParamValue(e, i, value.c_str()), 0);
      }
      EXPECT_TRUE(i != 0) << std::string(name.begin(), name.end());
    }
    return e;
  }

  // A signing handle: the token's key and certificate, the context named
  // by aCacheId, both key time-outs aTimeOut seconds, raw signatures; on
  // the token aSerial (a copy of the token, for tests of several).
  CxhubEngine* Signer(const std::string& aCacheId, int aTimeOut, const std::string& aSerial = kSerial) {
    const std::u16string timeOut = Wide(std::to_string(aTimeOut));
    return Handle({{u"Device ID", Wide(aSerial)},
                   {u"Current certificate", Wide(FCert)},
                   {u"Cache ID", Wide(aCacheId)},
                   {u"Key request time out", timeOut},
                   {u"Last operation key time out", timeOut},
                   {u"Sign mode", u"1"},
                   {u"Hash algorithm", u"GOST2012(256)"},
                   {u"Sign algorithm", u"GOST2001"}});
  }

  // SignData of aData: its answer, and the signature on 0.
  static int32_t Sign(CxhubEngine* e, const std::string& aData = "Payment order 86",
                      std::string* aSig = nullptr) {
    std::string sig(6144, '\0');
    int32_t n = int32_t(sig.size());
    const int32_t r = Hub().SignData(e, const_cast<char*>(aData.data()), int32_t(aData.size()), sig.data(), &n, u"");
    if (aSig && r == 0) *aSig = sig.substr(0, size_t(n));
    return r;
  }
  // Whether the module the engine loaded (the same library in this
  // process) has the token logged in as the user, seen on a session of the
  // test's own: 1 yes, 0 no, -1 when it cannot be told.
  static int UserLoggedIn() {
    void* lib = dlopen(GostModule().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!lib) return -1;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    int answer = -1;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_SESSION_HANDLE session = 0;
    if (getList && getList(&f) == CKR_OK && f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0 &&
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      CK_SESSION_INFO info{};
      if (f->C_GetSessionInfo(session, &info) == CKR_OK)
        answer = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ? 1 : 0;
      f->C_CloseSession(session);
    }
    dlclose(lib);
    return answer;
  }
  // VerifyData of a signature of aData: its answer.
  static int32_t Verify(CxhubEngine* e, const std::string& aData, const std::string& aSig) {
    char16_t uid[800] = {};
    return Hub().VerifyData(e, const_cast<char*>(aData.data()), int32_t(aData.size()),
                            const_cast<char*>(aSig.data()), int32_t(aSig.size()), uid);
  }

 private:
  std::string FDir;
  std::string FCert;
  bool FReady = false;
  std::vector<CxhubEngine*> FHandles;
};

// A test with a token of its own (Token), the thread's PIN the user's; the
// PIN hook and the debug callback are let go after it.
class TSignerTokenTest : public ::testing::Test {
  TTempFolder FTemp{"cx-token-login-"};

 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr);
    Token = std::make_unique<TSignerToken>(FTemp.Path());
    ASSERT_TRUE(Token->Ready());
    ThreadPin() = kUserPin;
    ThreadPinRequests() = 0;
  }
  void TearDown() override {
    ThreadPinHook() = nullptr;
    Hub().SetCryptDebugCallBackProc(nullptr);
    Token.reset();
  }
  std::unique_ptr<TSignerToken> Token;
};

}  // namespace cxtest::tokensigner
