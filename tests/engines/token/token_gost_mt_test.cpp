// Two handles of the token engine ("ZAZ Token GOST") that share one token
// context (the same device, certificate and Cache ID) but differ in their
// signature settings sign on two host threads at once, through the
// dispatcher, on our GOST PKCS#11 module: every signature is made with the
// settings of the handle that asked for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cx_datatypes.h"
#include "../../support/gost_token.h"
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

class TokenThreads : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx-token-mt-"};
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    Dir = FTemp.Path();
    cxtest::MakeGostSlot(Dir, "00B0C0D0E0");
    ASSERT_TRUE(cxtest::InitGostToken("cxmt", kSoPin, kUserPin));
    setenv("CX_LIBRARY_ALIASES",
           ("rtPKCS11ECP.dll=" + cxtest::GostModule() + ";KxVK.dll=no_such_kxvk.so").c_str(), 1);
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
    for (const auto& [name, value] : aParams) {
      const int32_t i = cxtest::ParamNumberByName(Hub(), e, name);
      if (i != 0) {
        EXPECT_EQ(Hub().SetCryptoParamValue(e, i, value.c_str()), 0);
      }
      EXPECT_TRUE(i != 0);
    }
    return e;
  }
  std::string Dir;
  std::vector<CxhubEngine*> Engines;
};

TEST_F(TokenThreads, SharedContextSignsWithEachHandlesOwnSettings) {
  if (!std::filesystem::exists(cxtest::GostModule())) GTEST_SKIP() << "gostp11.so is not built";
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
  const std::string cer = Dir + "/user.cer";
  cxtest::CertifyByNewGostCa(Dir + "/user.req", Dir + "/ca", "MtCA", "0x3C4D", cer);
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
