// Two handles of the token engine ("ZAZ Token GOST") that share one token
// context (the same device, certificate and Cache ID) but differ in their
// signature settings sign on two host threads at once, through the
// dispatcher, on our GOST PKCS#11 module: every signature is made with the
// settings of the handle that asked for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cx_datatypes.h"
#include "../../support/hub_binding.h"
#include "../../support/softhsm_tokens.h"
#include "../../support/test_paths.h"
#include "../../support/temp_folder.h"

namespace {

#define TOKEN_MT_HUB_ENTRIES(X)                                                              \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(GetCryptoParamNumber) X(GetCryptoParamName)      \
  X(SetCryptoParamValue) X(ExportObject) X(Import) X(SignData)
CX_TEST_HUB(TOKEN_MT_HUB_ENTRIES)

const char* kUserPin = "123456";
const char* kSoPin = "87654321";

CxBool32 CX_STDCALL GivePin(const char16_t*, char16_t* aBuf, int32_t aSize) {
  const std::u16string pin(kUserPin, kUserPin + 6);
  if (int32_t(pin.size()) >= aSize) return 0;
  std::copy(pin.begin(), pin.end(), aBuf);
  aBuf[pin.size()] = 0;
  return 1;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Module() { return std::string(CX_BIN_DIR) + "/gostp11.so"; }

std::string Sh(const std::string& cmd) { return softhsm::Run(cmd + " 2>&1"); }

// The token of slot 0 initialised with the SO PIN and the user's PIN by the
// module itself, in this process (a program built without ThreadSanitizer,
// such as pkcs11-tool, cannot load the module of this build).
bool InitToken() {
  void* lib = dlopen(Module().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool ok = getList && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
  if (ok) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), CK_UTF8CHAR(' '));
    std::copy_n("cxmt", 4, label);
    auto so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin));
    auto user = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
    CK_SESSION_HANDLE session = 0;
    ok = f->C_GetSlotList(CK_FALSE, slots, &count) == CKR_OK && count > 0 &&
         f->C_InitToken(slots[0], so, 8, label) == CKR_OK &&
         f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                          &session) == CKR_OK &&
         f->C_Login(session, CKU_SO, so, 8) == CKR_OK && f->C_InitPIN(session, user, 6) == CKR_OK;
    if (session) {
      f->C_Logout(session);
      f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
  }
  dlclose(lib);
  return ok;
}

class TokenThreads : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx-token-mt-"};
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    Dir = FTemp.Path();
    std::filesystem::create_directories(Dir + "/slots/slot0");
    std::filesystem::create_directories(Dir + "/capi");
    std::ofstream(Dir + "/slots/slot0/slot.conf")
        << "description=Virtual Reader 00\nserial=00B0C0D0E0\nmodel=Rutoken ECP\n";
    setenv("CX_GOSTP11_DIR", (Dir + "/slots").c_str(), 1);
    setenv("CX_CAPI_HOME", (Dir + "/capi").c_str(), 1);
    ASSERT_TRUE(InitToken());
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + Module() + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
  }
  void TearDown() override {
    for (CxhubEngine* e : Engines) Hub().DoneCryptoEngine(e);
  }
  CxhubEngine* Engine(const std::vector<std::pair<std::u16string, std::u16string>>& aParams) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"ZAZ Token GOST");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    Engines.push_back(e);
    EXPECT_EQ(Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&GivePin), 0),
              0);
    const int32_t n = Hub().GetCryptoParamNumber(e);
    for (const auto& [name, value] : aParams) {
      bool found = false;
      for (int32_t i = 1; i <= n && !found; ++i) {
        char16_t buf[256] = {};
        Hub().GetCryptoParamName(e, i, buf);
        if (name == buf) {
          EXPECT_EQ(Hub().SetCryptoParamValue(e, i, value.c_str()), 0);
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
    return e;
  }
  std::string Dir;
  std::vector<CxhubEngine*> Engines;
};

TEST_F(TokenThreads, SharedContextSignsWithEachHandlesOwnSettings) {
  if (!std::filesystem::exists(Module())) GTEST_SKIP() << "gostp11.so is not built";
  // A key pair on the token, its request, a certificate by an openssl CA.
  CxhubEngine* kg = Engine({{u"Device name", u"RuToken ECP"},
                            {u"Key gen - Device ID", u"00B0C0D0E0"},
                            {u"Key gen - Algorithm", u"1"},
                            {u"Key gen - Common name", u"Signer"},
                            {u"Cache ID", u"keygen"}});
  std::vector<char> req(10240, 0);
  int32_t size = int32_t(req.size());
  ASSERT_EQ(Hub().ExportObject(kg, CX_EXPORT_REQUEST_FOR_NEW_KEY, nullptr, 0, 0, req.data(), &size),
            0);
  std::ofstream(Dir + "/user.req", std::ios::binary).write(req.data(), size);
  const std::string ca = Dir + "/ca", cer = Dir + "/user.cer";
  Sh("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + ca + ".key");
  Sh("openssl req -engine gost -x509 -new -key " + ca + ".key -subj /CN=MtCA -days 30 -out " + ca +
     ".pem");
  Sh("openssl x509 -engine gost -req -in " + Dir + "/user.req -CA " + ca + ".pem -CAkey " + ca +
     ".key -set_serial 0x3C4D -days 30 -outform DER -out " + cer);
  ASSERT_TRUE(std::filesystem::exists(cer));

  // One context for both handles: the same device, certificate and Cache
  // ID. The first signs in the raw format with its algorithms, the second
  // a detached CMS.
  const std::vector<std::pair<std::u16string, std::u16string>> shared = {
      {u"Device name", u"RuToken ECP"},
      {u"Device ID", u"00B0C0D0E0"},
      {u"Current certificate", W(cer)},
      {u"Cache ID", u"shared"}};
  auto raw = shared;
  raw.emplace_back(u"Sign mode", u"1");
  raw.emplace_back(u"Hash algorithm", u"GOST2012(256)");
  raw.emplace_back(u"Sign algorithm", u"GOST2001");
  auto cms = shared;
  cms.emplace_back(u"Sign mode", u"0");
  cms.emplace_back(u"Hash algorithm", u"SHA1");
  cms.emplace_back(u"Sign algorithm", u"RSA");
  CxhubEngine* handles[2] = {Engine(raw), Engine(cms)};
  const std::string header = "KxSIGN:1;HA:GOST2012(256);SA:GOST2001;";
  const std::string data = "Payment order 31";
  // One signature each before the threads: the login is made once.
  for (CxhubEngine* h : handles) {
    std::string sig(6144, '\0');
    int32_t n = int32_t(sig.size());
    ASSERT_EQ(Hub().SignData(h, data.data(), int32_t(data.size()), sig.data(), &n, u""), 0);
  }
  constexpr int kRounds = 60;
  std::atomic<int> wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string sig(6144, '\0');
        int32_t n = int32_t(sig.size());
        if (Hub().SignData(handles[t], data.data(), int32_t(data.size()), sig.data(), &n, u"") !=
            0) {
          ++wrong[t];
          continue;
        }
        sig.resize(size_t(n));
        const bool isRaw = sig.compare(0, header.size(), header) == 0;
        const bool isCms = !sig.empty() && uint8_t(sig[0]) == 0x30;
        if (t == 0 ? !isRaw : !isCms) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong[0].load(), 0) << "the raw handle";
  EXPECT_EQ(wrong[1].load(), 0) << "the CMS handle";
}

}  // namespace
