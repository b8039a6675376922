// Keys on disk and key passwords of the CryptoAPI engine over the stand-in:
// key files written from a container by ExportKeysInDir with the password
// a test callback gives, then used by SignData with a "DISK:" location
// (openssl verifies the signature); wrong, cancelled and missing passwords,
// damaged files, temporary container names and removable drives; the
// password prompts and what the debug channel learns of them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "capi2_h.h"
#include "ce_capi2.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_test_provider.h"
#include "capi_password_answers.h"
#include "capi_home.h"

namespace {

using cxtest::Shell;

using capitest::kCryptoProGost;

using capitest::Answer;
using capitest::gAnswers;
using capitest::gPrompts;
std::vector<std::u16string> gDebug;

void CX_STDCALL Collect(const char16_t* aText) { gDebug.push_back(aText); }

class CapiDiskKeys : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_disk_"};
 protected:
  void SetUp() override {
    unsetenv("CX_REMOVABLE_DRIVES");
    // The CA, the user in container "src" and the data: the same in every
    // case.
    ASSERT_TRUE(FHome.Cached(
        "capi-diskkeys",
        "mkdir ca ab && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes"
        " -keyout ca.key -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
        " -out ca/ca.cer && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes"
        " -keyout one.key -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr"
        " -CA ca/ca.cer -CAkey ca.key -set_serial 7 -days 10 -out one.pem"
        " && head -c 3000 /dev/urandom > data.bin && '" +
            std::string(CX_BIN_DIR) + "/capitool' import --provider '" + plat::Utf16ToUtf8(kCryptoProGost) +
            "' --container src --key one.key --cert one.pem"));
    gAnswers.clear();
    gPrompts.clear();
    gDebug.clear();
    FWrapper = std::make_unique<capi::TCryptoAPI20_DLL>(kCryptoProGost);
    ASSERT_EQ(FWrapper->LoadCertificateFromFile(U(FDir + "/one.pem"), FCert), 0);
    ASSERT_EQ(FWrapper->GetPkeyThmbPrint(FCert->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                                         FCert->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData, FKeyName),
              0);
  }
  void TearDown() override {
    capi::SetInternalPasswordCallback(nullptr, nullptr);
    SetCryptDebugCallBackProcImpl(nullptr);
    if (FCert) FWrapper->Crypt32().FCertFreeCertificateContext(FCert);
    FWrapper.reset();
    capi::FreeCryptoAPICache();
  }
  static std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

  // Writes the key files of container "src" into the folder; the answers
  // are the new password and its confirmation.
  int32_t Export(const std::string& aDir, std::vector<std::optional<std::u16string>> aAnswers) {
    gAnswers.assign(aAnswers.begin(), aAnswers.end());
    capi::SetInternalPasswordCallback(nullptr, &Answer);
    const auto& api = FWrapper->Advapi32();
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(api.FCryptAcquireContextW(&prov, u"src", kCryptoProGost, FWrapper->ProviderType(), 0));
    HCRYPTKEY key = 0;
    if (!api.FCryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
      EXPECT_TRUE(api.FCryptGetUserKey(prov, AT_SIGNATURE, &key));
    }
    const int32_t r = FWrapper->ExportKeysInDir(prov, key, true, false, u"User One", FKeyName, U(aDir));
    api.FCryptDestroyKey(key);
    api.FCryptReleaseContext(prov, 0);
    return r;
  }

  // An engine signing with the key files of the folder; time-outs 0, so
  // every signature loads the files again.
  std::unique_ptr<capi::TCryptoAPI20Engine> Engine(const std::string& aKeyDir) {
    auto e = std::make_unique<capi::TCryptoAPI20Engine>();
    e->SetCryptoParamValue(1, kCryptoProGost);
    e->SetCryptoParamValue(3, U(FDir + "/one.pem").c_str());
    e->SetCryptoParamValue(4, U(FDir + "/ca").c_str());
    e->SetCryptoParamValue(5, U(FDir + "/ab").c_str());
    e->SetCryptoParamValue(9, u"0");
    e->SetCryptoParamValue(10, u"0");
    e->SetCryptoParamValue(22, u"CN");
    e->SetCryptoParamValue(23, U("DISK:" + aKeyDir).c_str());
    e->SetPasswordRequestEx(&Answer);
    return e;
  }

  int32_t Sign(capi::TCryptoAPI20Engine& e, std::vector<std::optional<std::u16string>> aAnswers) {
    gAnswers.assign(aAnswers.begin(), aAnswers.end());
    gPrompts.clear();
    const std::vector<uint8_t> data = cxtest::ReadBytes(FDir + "/data.bin");
    std::vector<uint8_t> sig(size_t(e.GetMaxSignatureLength()));
    int32_t size = 0;
    const int32_t r = e.SignData(const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), size, u"");
    if (r == 0) {
      FILE* f = fopen((FDir + "/disk.sig").c_str(), "wb");
      fwrite(sig.data(), 1, size_t(size), f);
      fclose(f);
    }
    return r;
  }

  std::vector<std::u16string> Containers() {
    std::vector<std::u16string> names;
    EXPECT_EQ(FWrapper->GetContainerNamesList(names, nullptr, 0), 0);
    return names;
  }

  const std::string FDir = FHome.Dir();
  std::unique_ptr<capi::TCryptoAPI20_DLL> FWrapper;
  PCCERT_CONTEXT FCert = nullptr;
  std::u16string FKeyName;
};

// The key name is the SHA-1 of the public key's bits as openssl writes them.
TEST_F(CapiDiskKeys, KeyNameIsTheKeyBitsThumbprint) {
  std::string sha = Shell("cd '" + FDir + "' && openssl x509 -engine gost -in one.pem -pubkey -noout"
                          " | openssl pkey -engine gost -pubin -outform DER | tail -c 66 | openssl sha1 -r");
  sha = sha.substr(0, 40);
  for (char& c : sha) c = char(toupper(c));
  EXPECT_EQ(plat::Utf16ToUtf8(FKeyName), sha);
}

// A protected key: ".key" and ".mk" files of mode 0600; the right password
// signs (openssl verifies), a wrong one 99, a cancelled prompt 92 with no
// temporary container left, a damaged ".key" 100.
TEST_F(CapiDiskKeys, PasswordProtectedKeys) {
  const std::string keys = FDir + "/keys";
  ASSERT_EQ(Export(keys, {u"secret", u"secret"}), 0);
  const std::string base = keys + "/" + plat::Utf16ToUtf8(FKeyName);
  struct stat st {};
  ASSERT_EQ(stat((base + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((base + ".mk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Existing key files are refused before anybody is asked.
  gPrompts.clear();
  EXPECT_EQ(Export(keys, {u"secret", u"secret"}), int32_t(NTE_EXISTS));
  EXPECT_TRUE(gPrompts.empty());

  auto e = Engine(keys);
  ASSERT_EQ(Sign(*e, {u"secret"}), 0);
  ASSERT_EQ(gPrompts.size(), 1u);
  EXPECT_EQ(gPrompts[0], u"Введите пароль для ключей User One\r\n" + U(keys));
  Shell("cd '" + FDir + "' && openssl cms -verify -engine gost -binary -inform DER -in disk.sig -content data.bin"
        " -CAfile ca/ca.cer -purpose any -out /dev/null");
  EXPECT_EQ(Sign(*e, {u"wrong"}), CX_CAPI_BAD_PASSWORD);
  e->ResetAllKeys();
  EXPECT_EQ(Sign(*e, {std::nullopt}), CX_CAPI_CANCELLED);
  EXPECT_EQ(Containers(), std::vector<std::u16string>{u"src"});
  // The ".key" cut short.
  Shell("truncate -s 40 '" + base + ".key'");
  EXPECT_EQ(Sign(*e, {u"secret"}), CX_CAPI_CONTAINER_DAMAGED);
  e->ResetAllKeys();
  EXPECT_EQ(Containers(), std::vector<std::u16string>{u"src"});
}

// An empty password writes no ".mk" and the key loads without a prompt.
// The key is held in a context of memory only, never in a container (not
// even while it is used); temporary containers named after the folder, as
// loaders that wrote the key into one left them, are removed at the
// folder's first use.
TEST_F(CapiDiskKeys, UnprotectedKeysAndTemporaryNames) {
  const std::string keys = FDir + "/plain";
  ASSERT_EQ(Export(keys, {u""}), 0);
  EXPECT_FALSE(plat::FileExists(U(keys + "/" + plat::Utf16ToUtf8(FKeyName) + ".mk")));
  const auto& api = FWrapper->Advapi32();
  for (const std::u16string& name : {U(keys), U(keys + "1")}) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(api.FCryptAcquireContextW(&prov, name.c_str(), kCryptoProGost, FWrapper->ProviderType(), CRYPT_NEWKEYSET));
    api.FCryptReleaseContext(prov, 0);
  }
  const std::vector<std::u16string> before = Containers();
  EXPECT_EQ(before.size(), 3u);
  auto e = Engine(keys);
  e->SetCryptoParamValue(9, u"60");
  e->SetCryptoParamValue(10, u"60");
  ASSERT_EQ(Sign(*e, {}), 0);
  EXPECT_TRUE(gPrompts.empty());
  EXPECT_EQ(Containers(), std::vector<std::u16string>{u"src"});
  // The cached key signs again from memory.
  ASSERT_EQ(Sign(*e, {}), 0);
  e->ResetAllKeys();
  EXPECT_EQ(Containers(), std::vector<std::u16string>{u"src"});
}

// The key folder named on the first removable drive is found on the second;
// a damaged ".key" on the first with none on the second gives 100.
TEST_F(CapiDiskKeys, RemovableDrives) {
  setenv("CX_REMOVABLE_DRIVES", (FDir + "/A;" + FDir + "/B").c_str(), 1);
  ASSERT_EQ(Export(FDir + "/B/bank/keys", {u"pw", u"pw"}), 0);
  auto e = Engine(FDir + "/A/bank/keys");
  ASSERT_EQ(Sign(*e, {u"pw"}), 0);
  e->ResetAllKeys();
  // A folder below no drive is looked for nowhere else.
  auto other = Engine(FDir + "/C/bank/keys");
  EXPECT_EQ(Sign(*other, {u"pw"}), CX_CAPI_SECRET_KEY_NOT_FOUND);
  const std::string name = plat::Utf16ToUtf8(FKeyName);
  Shell("mkdir -p '" + FDir + "/A/bank/keys' && head -c 50 /dev/urandom > '" + FDir + "/A/bank/keys/" + name +
        ".key' && rm -f '" + FDir + "/B/bank/keys/" + name + ".key'");
  EXPECT_EQ(Sign(*e, {u"pw"}), CX_CAPI_CONTAINER_DAMAGED);
  unsetenv("CX_REMOVABLE_DRIVES");
}

// New passwords are confirmed; a differing confirmation asks again with
// the mismatch prompt. The debug channel hears whether a password came,
// never the password or its length.
TEST_F(CapiDiskKeys, PasswordPrompts) {
  capi::SetInternalPasswordCallback(nullptr, &Answer);
  SetCryptDebugCallBackProcImpl(&Collect);
  gAnswers = {u"first", u"other", u"second", u"second"};
  TSecretU16String password;
  EXPECT_EQ(capi::TCryptoAPI20_DLL::AskKeyPassword(password, u"/keys", u"User One", false, true, true), 6);
  EXPECT_EQ(password.Value, u"second");
  const std::u16string tail = u"User One (оставьте пустым, если пароль не нужен)\r\n/keys";
  ASSERT_EQ(gPrompts.size(), 4u);
  EXPECT_EQ(gPrompts[0], u"Задайте новый пароль для ключей " + tail);
  EXPECT_EQ(gPrompts[1], u"Подтвердите ввод нового пароля для ключей User One\r\n/keys");
  EXPECT_EQ(gPrompts[2], u"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей " + tail);
  EXPECT_EQ(gPrompts[3], gPrompts[1]);
  for (const std::u16string& line : gDebug) {
    EXPECT_EQ(line.find(u"second"), std::u16string::npos) << plat::Utf16ToUtf8(line);
    EXPECT_EQ(line.find(u"Result=6"), std::u16string::npos) << plat::Utf16ToUtf8(line);
  }
  EXPECT_NE(std::find(gDebug.begin(), gDebug.end(), u"GetPasswordEx. end-Call FPasswordExCallBack. Result=1"),
            gDebug.end());
  // A cancelled confirmation cancels; an empty new password needs none.
  gPrompts.clear();
  gAnswers = {u"x", std::nullopt};
  EXPECT_EQ(capi::TCryptoAPI20_DLL::AskKeyPassword(password, u"/keys", u"U", false, false, true), -1);
  gAnswers = {u""};
  EXPECT_EQ(capi::TCryptoAPI20_DLL::AskKeyPassword(password, u"/keys", u"U", false, false, true), 0);
  EXPECT_EQ(gPrompts.size(), 3u);
  EXPECT_NE(std::find(gDebug.begin(), gDebug.end(), u"GetPasswordEx. end-Call FPasswordExCallBack. Result=-1"),
            gDebug.end());
}

}  // namespace
