// The CryptoAPI engine through the dispatcher's C interface, for the tests
// that drive it from many host threads: the dispatcher's entry points, and
// a fixture with a CA, the user "User One" (one.pem, serial 0x1001) and the
// correspondent "Corr Two" (ab/two.cer in the abonents folder, serial
// 0x2002), both with their keys in the stand-in's containers, the same in
// every case, and engine handles of either user.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cxhub2x.h"
#include "../../support/hub_binding.h"
#include "capi_home.h"

namespace capimt {

#define CAPI_MT_ENTRIES(X)                                                                     \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(GetCryptoParamValue) \
  X(SignData) X(VerifyData) X(EncodeData) X(DecodeData) X(IncludeCRL) X(IncludePublicKey) X(RemoveCertificate) \
  X(Import) X(ExportObject) X(ClearCash) X(SetCryptDebugCallBackProc) X(SetPasswordRequestFunc)

CX_TEST_HUB(CAPI_MT_ENTRIES)

constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
constexpr int32_t kSignRoom = 6144;
constexpr int32_t kIncludeSignerCert = 27;

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class THubFixture : public ::testing::Test {
  capitest::TCapiHome FHome;

 protected:
  explicit THubFixture(const std::string& aPrefix) : FHome(aPrefix) {}

  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    ASSERT_TRUE(FHome.Cached("capi-verify-mt", MaterialCommand()));
  }

  // The shell command that makes the fixture's CA, users and containers,
  // for a fixture that makes more beside them (Home().Cached under a name
  // of its own).
  static std::string MaterialCommand() {
    const std::string tool = "'" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + kProvider + "'";
    return "mkdir -p home ca ab crl && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A"
           " -nodes -keyout ca.key -subj '/CN=Root CA' -days 30"
           " -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
           " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
           " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer"
           " -CAkey ca.key -set_serial 0x1001 -days 10 -out one.pem"
           " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout two.key"
           " -subj '/CN=Corr Two' -out two.csr && openssl x509 -engine gost -req -in two.csr -CA ca/ca.cer"
           " -CAkey ca.key -set_serial 0x2002 -days 10 -out ab/two.cer && " +
           tool + " --container 'User One' --key one.key --cert one.pem && " + tool +
           " --container 'Corr Two' --key two.key --cert ab/two.cer";
  }
  const capitest::TCapiHome& Home() const { return FHome; }
  void TearDown() override {
    for (CxhubEngine* e : FEngines) Hub().DoneCryptoEngine(e);
  }

  // An engine of the user aCert ("one.pem", "ab/two.cer"), with the CRL
  // folder aCrlFolder (of the fixture's folder) when aCrls.
  CxhubEngine* Open(const std::string& aCert, bool aCrls, const std::string& aCrlFolder = "crl") {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FEngines.push_back(e);
    const auto set = [&](int32_t n, const std::string& v) {
      EXPECT_EQ(Hub().SetCryptoParamValue(e, n, U16(v).c_str()), 0) << n;
    };
    set(1, kProvider);
    set(3, FDir + "/" + aCert);
    set(4, FDir + "/ca");
    set(5, FDir + "/ab");
    set(9, "3600");
    set(10, "3600");
    set(22, "CN");
    set(23, "CN");
    if (aCrls) set(24, FDir + "/" + aCrlFolder);
    return e;
  }

  std::vector<uint8_t> Sign(CxhubEngine* e, const std::vector<uint8_t>& aData, bool aWithCert) {
    EXPECT_EQ(Hub().SetCryptoParamValue(e, kIncludeSignerCert, aWithCert ? u"YES" : u"NO"), 0);
    std::vector<uint8_t> sig(kSignRoom);
    int32_t size = 0;
    EXPECT_EQ(Hub().SignData(e, aData.data(), int32_t(aData.size()), sig.data(), &size, nullptr), 0);
    sig.resize(size_t(size));
    return sig;
  }

  static int32_t Verify(CxhubEngine* e, const std::vector<uint8_t>& aData, const std::vector<uint8_t>& aSig,
                        std::u16string* aSigner = nullptr) {
    char16_t uid[4200] = {};
    const int32_t r = Hub().VerifyData(e, aData.data(), int32_t(aData.size()), aSig.data(), int32_t(aSig.size()), uid);
    if (aSigner) *aSigner = uid;
    return r;
  }

  static std::u16string Param(CxhubEngine* e, int32_t n) {
    char16_t value[1100] = {};
    Hub().GetCryptoParamValue(e, n, value);
    return value;
  }

  const std::string FDir = FHome.Dir();
  std::vector<CxhubEngine*> FEngines;
};

}  // namespace capimt
