// The Message-PRO engine as a host drives it: cxhub2x.so loaded at run
// time, the engine type "M-Pro v2.x", and the folders of one key set user
// made from the shared GOST PKI.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cx_results_mpro.h"
#include "cxhub2x.h"
#include "mespro3_pki.h"
#include "../../support/hub_binding.h"

namespace mptest {

#define MPRO_HUB_ENTRIES(X)                                                                          \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(GetCryptoParamNumber)            \
  X(GetCurrentUserUID) X(SignData) X(VerifyData) X(GetCryptoErrorString) X(Import) X(EncodeData)    \
  X(DecodeData) X(AddSign) X(RemoveSign) X(GetParamInfo) X(GetPureSign) X(VerifySignWOCheckValidity) \
  X(GetMaxSignatureLength) X(ClearCash) X(CreateDirStructure) X(GetEncodeUIDBySignUID) X(GetReport)       \
  X(IncludeCRL) X(IncludePublicKey) X(IncludePublicEncodeKey) X(RemoveCertificate) X(UpdateCertificateCash)        \
  X(GenerateNewSEK) X(GenerateNewSSK) X(GetPublicKeyTransfer) X(ExcludeSelfPublicKeyTransfer)                \
  X(GetUIDByPublicKeyTransfer) X(GetPublicKeyTransferByFile) X(GetPublicKeyPropertiesByTransfer) X(CertAndRequestTransferMatch) \
  X(SavePublicKeyFromTransfer) X(IncludePublicKeyTransfer) X(IncludeCACertificateFromTransfer)                               \
  X(RemoteGenerateStart) X(RemoteGenerateFinish) X(RemoteGenerateStartEx) X(RemoteGenerateFinishEx) \
  X(ExportObject)
CX_TEST_HUB(MPRO_HUB_ENTRIES)

inline const char16_t* kType = u"M-Pro v2.x";
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string U8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += char(*s);
  return out;
}

// The folders of one key set user (Ivanov unless another user of the PKI
// is named): keys, own certificate, the other users' certificates, CA and
// CRL, all from the shared PKI.
struct TUserDirs {
  cxtest::TTempFolder dir;
  explicit TUserDirs(const std::string& keyFolder, const std::string& name = "Ivanov") {
    namespace fs = std::filesystem;
    const Pki& pki = Pki::Get();
    for (const char* d : {"keys", "certs", "ca", "crl"}) fs::create_directories(dir / d);
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : fs::directory_iterator(pki / keyFolder))
      if (e.path().filename() == name + ".key" || e.path().filename() == lower + ".key")
        fs::copy_file(e.path(), dir / ("keys/" + e.path().filename().string()));
    fs::copy_file(pki / (name + ".pem"), dir / "self.pem");
    for (const char* other : {"Ivanov", "Petrov", "Sidorov"})
      if (name != other) fs::copy_file(pki / (std::string(other) + ".pem"), dir / ("certs/" + std::string(other) + ".cer"));
    fs::copy_file(pki / "self.pem", dir / "certs/Selfish.pem");
    fs::copy_file(pki / "ca.pem", dir / "ca/ca.cer");
    fs::copy_file(pki / "crl/ca.crl", dir / "crl/ca.crl");
  }
};

// The host's password callback with the key name (Import type 15).
using TPasswordCallback = CxBool32(CX_STDCALL*)(const char16_t* aKeyName, char16_t* aBuff,
                                                int32_t aBuffSize);

// The fixture of the host tests: engines made through the dispatcher, each
// pointed at a key set user's folders and freed when the test ends, and a
// folder of the test's own.
class MproHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(Hub().Lib, nullptr) << dlerror(); }
  void TearDown() override {
    for (auto* e : engines_) Hub().DoneCryptoEngine(e);
  }
  // An engine with the own certificate self (none when empty), the key
  // folder keys, and the user's certificates, CA and CRL folders; then the
  // password callback, when one is given.
  CxhubEngine* UserEngine(const std::string& self, const std::string& keys, const TUserDirs& u,
                          TPasswordCallback password = nullptr) {
    const std::string userDir = u.dir.Path();
    CxhubEngine* e = Hub().InitCryptoEngine(kType);
    EXPECT_NE(e, nullptr);
    if (!self.empty()) Set(e, 1, self);
    Set(e, 2, userDir + "/certs");
    Set(e, 3, keys);
    Set(e, 25, userDir + "/ca");
    Set(e, 26, userDir + "/crl");
    if (password) Hub().Import(e, 15, 0, reinterpret_cast<void*>(password), 0);
    engines_.push_back(e);
    return e;
  }
  void Set(CxhubEngine* e, int i, const std::string& v) {
    ASSERT_EQ(Hub().SetCryptoParamValue(e, i, U16(v).c_str()), 0) << i;
  }
  std::u16string ErrorText(CxhubEngine* e, int32_t code) {
    std::vector<char16_t> buf(261, 0);
    Hub().GetCryptoErrorString(e, code, buf.data());
    return buf.data();
  }
  std::vector<CxhubEngine*> engines_;
  cxtest::TTempFolder tmp;
};

}  // namespace mptest
