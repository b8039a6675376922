// The wrapper's key context services over the stand-in: reader names and
// slots of fully qualified container names, the container list (all, or
// the first whose key is a certificate's), and the CCERT signature of a new
// public key, which openssl's pkeyutl verifies; the lock lines the key cache
// and the key operations write to the debug channel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "DbugIntf.h"
#include "capi2_h.h"
#include "ce_capi2.h"
#include "cx_results_capi.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_test_provider.h"
#include "capi_home.h"

namespace {

using cxtest::Shell;

using capitest::kCryptoProGost;

TEST(CapiReaders, NamesAndSlots) {
  using W = capi::TCryptoAPI20_DLL;
  const struct {
    const char* Full;
    const char* Reader;
    int32_t Slot;
  } kCases[] = {
      {"\\\\.\\Aladdin Token 1\\key", "Aladdin Token 1", 1},
      {"\\\\.\\READER\\a\\b", "READER", -1},
      {"\\\\.\\R7", "R7", 7},
      {"\\\\.\\\\x", "", -1},
      {"HDIMAGE\\key", "", -1},
      {"", "", -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(W::ReaderNameOf(c.Full), c.Reader) << c.Full;
    EXPECT_EQ(W::ReaderSlotOf(W::ReaderNameOf(c.Full)), c.Slot) << c.Full;
  }
}

class CapiKeys : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_keys_"};
 protected:
  void SetUp() override {
    // Three self-signed users, the keys of a (twice) and b in containers:
    // the same in every case.
    const std::string tool = "'" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" +
                             plat::Utf16ToUtf8(kCryptoProGost) + "' ";
    ASSERT_TRUE(FHome.Cached(
        "capi-keys", "for u in a b c; do openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes"
                     " -keyout $u.key -subj /CN=$u -days 3 -out $u.pem || exit 1; done && " +
                         tool + "--container 'first a' --key a.key && " + tool +
                         "--container 'second b' --key b.key && " + tool + "--container 'third a' --key a.key"));
    FWrapper = std::make_unique<capi::TCryptoAPI20_DLL>(kCryptoProGost);
  }
  void TearDown() override {
    FWrapper.reset();
  }
  PCCERT_CONTEXT Cert(const char* aName) {
    PCCERT_CONTEXT cert = nullptr;
    EXPECT_EQ(FWrapper->LoadCertificateFromFile(plat::Utf8ToUtf16(FDir + "/" + aName + ".pem"), cert), 0);
    return cert;
  }
  const std::string FDir = FHome.Dir();
  std::unique_ptr<capi::TCryptoAPI20_DLL> FWrapper;
};

// The debug lines of the key lock ("Critic"), in order.
std::vector<std::string> gLockLines;
void CX_STDCALL CollectLockLines(const char16_t* aText) {
  const std::string line = plat::Utf16ToUtf8(aText);
  if (line.find("Critic.") != std::string::npos) gLockLines.push_back(line);
}

// Each step that takes the key lock for writing writes the line before the
// wait, the line once it holds the lock and the line after the release,
// under the names log readers know; a load that fails under the lock
// writes its release too.
TEST_F(CapiKeys, KeyCacheAndKeyOperationsWriteTheirLockLines) {
  PCCERT_CONTEXT a = Cert("a");
  capi::TPubKeyIdentifiers ids;
  capi::TSignCertParam param;
  param.aSignCert = a;
  gLockLines.clear();
  SetCryptDebugCallBackProcImpl(&CollectLockLines);
  ids.aContainerNameLocation = u"FIXED_NAME:second b";
  const int32_t mismatch = FWrapper->InitSignParam(ids, 0, param, 0);
  ids.aContainerNameLocation = u"FIXED_NAME:first a";
  const int32_t loaded = FWrapper->InitSignParam(ids, 0, param, 0);
  if (loaded == 0) FWrapper->ReleaseSignParam(param);
  { capi::TKeyOperation operation; }
  SetCryptDebugCallBackProcImpl(nullptr);
  FWrapper->Crypt32().FCertFreeCertificateContext(a);
  EXPECT_NE(mismatch, 0);
  ASSERT_EQ(loaded, 0);
  const std::string cache = "InitParam - LoadSignKeyInCash ";
  const std::string release = "CashCryptReleaseContextInKeySection ";
  const std::vector<std::string> expected{
      cache + "try Critic.BeginWrite",     cache + "Critic.BeginWrite",   cache + "Critic.EndWrite",
      cache + "try Critic.BeginWrite",     cache + "Critic.BeginWrite",   cache + "Critic.EndWrite",
      release + "try Critic.BeginWrite",   release + "Critic.BeginWrite", release + "Critic.EndWrite",
      "StartKeyOperation try Critic.BeginWrite", "StartKeyOperation Critic.BeginWrite",
      "EndKeyOperation Critic.EndWrite"};
  EXPECT_EQ(gLockLines, expected);
}

// The engine's calls that drop the cached key or change the containers
// (ResetAllKeys here) hold the key operation's lock while they do, so that
// no signature on another thread uses the key they drop.
TEST_F(CapiKeys, EngineKeyResetHoldsTheKeyOperationLock) {
  capi::TCryptoAPI20Engine engine;
  engine.SetCryptoParamValue(1, kCryptoProGost);
  engine.SetCryptoParamValue(3, plat::Utf8ToUtf16(FDir + "/a.pem").c_str());
  engine.SetCryptoParamValue(22, u"CN");
  gLockLines.clear();
  SetCryptDebugCallBackProcImpl(&CollectLockLines);
  engine.ResetAllKeys();
  SetCryptDebugCallBackProcImpl(nullptr);
  const std::vector<std::string> expected{"StartKeyOperation try Critic.BeginWrite",
                                          "StartKeyOperation Critic.BeginWrite", "EndKeyOperation Critic.EndWrite"};
  EXPECT_EQ(gLockLines, expected);
}

TEST_F(CapiKeys, ContainerListsAndKeyMatch) {
  std::vector<std::u16string> all;
  ASSERT_EQ(FWrapper->GetContainerNamesList(all, nullptr, 0), 0);
  EXPECT_EQ(all, (std::vector<std::u16string>{u"first a", u"second b", u"third a"}));
  // With a certificate: only the first container of its key.
  PCCERT_CONTEXT a = Cert("a"), b = Cert("b"), c = Cert("c");
  std::vector<std::u16string> found;
  ASSERT_EQ(FWrapper->GetContainerNamesList(found, a, 0), 0);
  EXPECT_EQ(found, std::vector<std::u16string>{u"first a"});
  found.clear();
  ASSERT_EQ(FWrapper->GetContainerNamesList(found, b, PP_UNIQUE_CONTAINER), 0);
  EXPECT_EQ(found, std::vector<std::u16string>{u"second b"});
  found.clear();
  ASSERT_EQ(FWrapper->GetContainerNamesList(found, c, 0), 0);
  EXPECT_TRUE(found.empty());
  // The key of a container and a certificate.
  HCRYPTPROV prov = 0;
  uint32_t spec = 0;
  EXPECT_EQ(FWrapper->CheckAndAcquireContext(a, u"third a", prov, spec), 0);
  EXPECT_EQ(spec, uint32_t(AT_KEYEXCHANGE));
  FWrapper->Advapi32().FCryptReleaseContext(prov, 0);
  EXPECT_EQ(FWrapper->CheckAndAcquireContext(b, u"third a", prov, spec), CX_CAPI_CERT_KEY_MISMATCH);
  EXPECT_EQ(prov, 0u);
  for (PCCERT_CONTEXT x : {a, b, c}) FWrapper->Crypt32().FCertFreeCertificateContext(x);
}

// 04, the length, then the signature over the GOST R 34.11-94 hash of the
// new key's DER bit string, in the order openssl reads it.
TEST_F(CapiKeys, CCERTSignatureOfANewKey) {
  const auto& api = FWrapper->Advapi32();
  HCRYPTPROV newKey = 0, signer = 0;
  ASSERT_TRUE(api.FCryptAcquireContextW(&newKey, u"second b", kCryptoProGost, FWrapper->ProviderType(), 0));
  ASSERT_TRUE(api.FCryptAcquireContextW(&signer, u"first a", kCryptoProGost, FWrapper->ProviderType(), 0));
  int32_t size = 0;
  ASSERT_EQ(FWrapper->GetDerPublicKeyForCCERTSign(newKey, AT_KEYEXCHANGE, size, nullptr), 0);
  std::vector<uint8_t> der(size_t(size), 0);
  int32_t small = size - 1;
  EXPECT_EQ(FWrapper->GetDerPublicKeyForCCERTSign(newKey, AT_KEYEXCHANGE, small, der.data()),
            CX_CAPI_BUFFER_TOO_SMALL);
  ASSERT_EQ(FWrapper->GetDerPublicKeyForCCERTSign(newKey, AT_KEYEXCHANGE, size, der.data()), 0);
  int32_t sigSize = 0;
  ASSERT_EQ(FWrapper->SignHashForCCERT(newKey, signer, sigSize, nullptr, AT_KEYEXCHANGE), 0);
  ASSERT_EQ(sigSize, 66);
  std::vector<uint8_t> sig(static_cast<size_t>(sigSize));
  small = 65;
  EXPECT_EQ(FWrapper->SignHashForCCERT(newKey, signer, small, sig.data(), AT_KEYEXCHANGE), CX_CAPI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 66);
  ASSERT_EQ(FWrapper->SignHashForCCERT(newKey, signer, sigSize, sig.data(), AT_KEYEXCHANGE), 0);
  EXPECT_EQ(sig[0], 0x04);
  EXPECT_EQ(sig[1], 64);
  api.FCryptReleaseContext(newKey, 0);
  api.FCryptReleaseContext(signer, 0);
  FILE* f = fopen((FDir + "/bits.der").c_str(), "wb");
  fwrite(der.data(), 1, der.size(), f);
  fclose(f);
  f = fopen((FDir + "/ccert.sig").c_str(), "wb");
  fwrite(sig.data() + 2, 1, 64, f);
  fclose(f);
  // The DER bit string is the tail of the key's SubjectPublicKeyInfo.
  const std::vector<uint8_t> spki = cxtest::ReadBytes(
      (Shell("cd '" + FDir + "' && openssl x509 -engine gost -in b.pem -pubkey -noout | openssl pkey -engine gost"
             " -pubin -outform DER -out b.spki && echo b.spki"),
       FDir + "/b.spki"));
  ASSERT_GE(spki.size(), der.size());
  EXPECT_TRUE(std::equal(der.begin(), der.end(), spki.end() - long(der.size())));
  Shell("cd '" + FDir + "' && openssl x509 -engine gost -in a.pem -pubkey -noout > a.pub && openssl dgst -engine gost"
        " -md_gost94 -binary bits.der > bits.dgst && openssl pkeyutl -engine gost -verify -pubin -inkey a.pub"
        " -in bits.dgst -sigfile ccert.sig");
}

}  // namespace
