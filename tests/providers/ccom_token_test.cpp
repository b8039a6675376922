// The token store of ccom.so over SoftHSM2 (fixture: ccom_token_fixture.h),
// with pkcs11-tool as the independent check.
#include "ccom_token_fixture.h"

namespace ccomtest {
namespace {

TEST_F(CcomToken, SerialAndLabelOfEachSlotAsPkcs11ToolShowsThem) {
  const auto& t = *tokens_;
  // Slot n is the n-th initialised token; no number is the first; both
  // device names reach the same module here, so they list the same tokens.
  for (const char* device : {"ETOKEN", "RUTOKEN"}) {
    std::string d = device;
    EXPECT_EQ(Text(d + "0:\\", false), t[0].serial);
    EXPECT_EQ(Text(d + "0:/", true), t[0].label);
    EXPECT_EQ(Text(d + "1:", false), t[1].serial);
    EXPECT_EQ(Text(d + "1:\\", true), t[1].label);
    EXPECT_EQ(Text(d + ":\\", false), t[0].serial);
    // The free slot SoftHSM keeps is no token.
    EXPECT_EQ(Text(d + "2:\\", false), "<25>");
  }
  EXPECT_EQ(Text("etoken1:\\", false), t[1].serial);  // any case
  // The buffer protocol: the length first, then a buffer of length + 1.
  API(CADB_token_get_id);
  int len = 0;
  ASSERT_EQ(CADB_token_get_id("ETOKEN0:\\", nullptr, &len), 1);
  EXPECT_EQ(len, int(t[0].serial.size()));
  std::string small(std::size_t(len), 'x');
  int cap = len;  // no room for the terminator
  EXPECT_EQ(CADB_token_get_id("ETOKEN0:\\", small.data(), &cap), 0);
  EXPECT_EQ(small, std::string(std::size_t(len), 'x'));
  EXPECT_EQ(Text("DISK0:\\", false), "<1>");
  // No PIN was needed for any of it.
  EXPECT_TRUE(gPrompts.empty());
}

TEST_F(CcomToken, PublicAndPrivateObjectsAsPkcs11ToolListsThem) {
  const std::string serial = (*tokens_)[0].serial;
  // A public key needs no login; its folder is created with it.
  std::string pub(65, '\x04');
  for (int i = 1; i < 65; ++i) pub[std::size_t(i)] = char(i * 7);
  ASSERT_EQ(Write("ETOKEN0:\\0A1B\\AAAA", pub), 65);
  EXPECT_TRUE(gPrompts.empty());
  // A container and a secret key file are private: the PIN is asked once,
  // with the key folder shown.
  API(PSE_CTX_generate);
  API(PSE_CTX_write);
  PSE_CTX* ctx = Container("ETOKEN0:\\0A1B\\");
  ASSERT_EQ(PSE_CTX_generate(ctx), 1);
  ASSERT_EQ(PSE_CTX_write(ctx), 1) << Code();
  Free(ctx);
  std::string secret(36, 's');
  ASSERT_EQ(Write("ETOKEN0:/0A1B/DDDD/0002", secret), 36);
  ASSERT_EQ(Write("ETOKEN0:\\0A1B\\EEEE\\0001", pub), 65);
  EXPECT_EQ(gPrompts, std::vector<std::string>{"ETOKEN0:\\0A1B\\"});

  std::string open = Objects(serial);
  for (const char* label : {"0A1B/", "0A1B/AAAA", "0A1B/DDDD/", "0A1B/EEEE/", "0A1B/EEEE/0001"})
    EXPECT_NE(open.find("'" + std::string(label) + "'"), std::string::npos)
        << label << "\n" << open;
  for (const char* label : {"A001", "D001", "DDDD/0002"})
    EXPECT_EQ(open.find(label), std::string::npos) << label;
  std::string all = Objects(serial, kPinA);
  for (const char* label : {"0A1B/A001", "0A1B/B001", "0A1B/C001", "0A1B/D001", "0A1B/DDDD/0002"})
    EXPECT_NE(all.find("'" + std::string(label) + "'"), std::string::npos)
        << label << "\n" << all;
  // The bytes pkcs11-tool reads are the ones written.
  Bytes got = ReadFile(ReadObject("0A1B/AAAA"));
  EXPECT_EQ(std::string(got.begin(), got.end()), pub);
  got = ReadFile(ReadObject("0A1B/DDDD/0002", kPinA));
  EXPECT_EQ(std::string(got.begin(), got.end()), secret);
  // The other token holds none of it.
  EXPECT_EQ(Objects((*tokens_)[1].serial).find("0A1B"), std::string::npos);
  // Writing an existing name replaces it: one object, the new value.
  ASSERT_EQ(Write("ETOKEN0:\\0A1B\\AAAA", "new"), 3);
  EXPECT_EQ(Read("ETOKEN0:\\0A1B\\AAAA"), "new");
  std::string again = Objects(serial);
  EXPECT_EQ(again.find("'0A1B/AAAA'"), again.rfind("'0A1B/AAAA'"));
  // The second token is a token of its own; its login its own PIN.
  gPin = kPinB;
  ASSERT_EQ(Write("ETOKEN1:\\0A1B\\DDDD\\0002", "other"), 5);
  EXPECT_EQ(gPrompts.back(), "ETOKEN1:\\0A1B\\");
  EXPECT_NE(Objects((*tokens_)[1].serial, kPinB).find("0A1B/DDDD/0002"), std::string::npos);
  gPin = kPinA;
  EXPECT_EQ(Read("ETOKEN0:\\0A1B\\DDDD\\0002"), secret);
}

TEST_F(CcomToken, ContainerOnTokenSignsAndEveryReadAsksThePin) {
  API(PSE_CTX_generate);
  API(PSE_CTX_write);
  API(PSE_CTX_read);
  API(PSE_CTX_get_pse);
  API(ECGOST_generate_key);
  API(ECGOST_SIGN_new);
  API(ECGOST_SIGN_free);
  API(ECGOST_sign_init);
  API(ECGOST_update);
  API(ECGOST_sign_final);
  PSE_CTX* made = Container("ETOKEN0:\\0C0D\\");
  ASSERT_EQ(PSE_CTX_generate(made), 1);
  ASSERT_EQ(PSE_CTX_write(made), 1) << Code();
  opaque_priv_key_t key;
  unsigned char pub[65];
  int len = 65;
  ASSERT_EQ(ECGOST_generate_key(PSE_CTX_get_pse(made), 11, &key, pub, &len, 0), 1);
  Free(made);
  ASSERT_EQ(Write("ETOKEN0:\\0C0D\\DDDD\\0002",
                  std::string(reinterpret_cast<const char*>(&key), sizeof key)),
            36);
  // Each container read logs in anew and so asks the PIN.
  gPrompts.clear();
  PSE_CTX* ctx = Container("ETOKEN0:\\0C0D");
  ASSERT_EQ(PSE_CTX_read(ctx), 1) << Code();
  ASSERT_EQ(PSE_CTX_read(ctx), 1) << Code();
  EXPECT_EQ(gPrompts.size(), 2u);
  // Reads between them use that login.
  std::string stored = Read("ETOKEN0:\\0C0D\\DDDD\\0002");
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(gPrompts.size(), 2u);
  opaque_priv_key_t loaded;
  std::memcpy(&loaded, stored.data(), 36);
  // The key read back signs; openssl verifies.
  Bytes data = Pattern(300, 5);
  ECGOST_SIGN* s = ECGOST_SIGN_new();
  ASSERT_EQ(ECGOST_sign_init(s, PSE_CTX_get_pse(ctx), 11, &loaded, 21, nullptr, 0), 1);
  ASSERT_EQ(ECGOST_update(s, data.data(), int(data.size())), 1);
  Bytes sig(64);
  int sigLen = 64;
  ASSERT_EQ(ECGOST_sign_final(s, sig.data(), &sigLen), 1);
  ECGOST_SIGN_free(s);
  Free(ctx);
  cxtest::TTempFolder tmp;
  WriteFile(tmp / "pub.pem", PublicKeyPem(pub));
  WriteFile(tmp / "data", data);
  WriteFile(tmp / "sig", sig);
  std::string out = Shell("openssl dgst -engine gost -md_gost94 -verify " + tmp / "pub.pem" +
                          " -signature " + tmp / "sig" + " " + tmp / "data");
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

TEST_F(CcomToken, WrongPinNoPinAndLogout) {
  API(PSE_CTX_generate);
  API(PSE_CTX_write);
  API(PSE_CTX_read);
  API(CADB_file_exists);
  API(CADB_token_logout);
  API(CCOM_TokenSetPasswordCallback);
  PSE_CTX* made = Container("ETOKEN0:\\0E0F");
  ASSERT_EQ(PSE_CTX_generate(made), 1);
  ASSERT_EQ(PSE_CTX_write(made), 1) << Code();
  Free(made);
  ASSERT_EQ(CADB_token_logout("ETOKEN0"), 1);
  PSE_CTX* ctx = Container("ETOKEN0:\\0E0F");
  struct Case {
    const char* pin;
    bool callback;
    unsigned long code;
  } cases[] = {{"0000", true, 85}, {"", true, 86}, {kPinA, false, 86}, {kPinA, true, 0}};
  for (const Case& c : cases) {
    gPin = c.pin;
    CCOM_TokenSetPasswordCallback(c.callback ? GivePin : nullptr);
    int r = PSE_CTX_read(ctx);
    EXPECT_EQ(r == 1 ? 0ul : Code(), c.code) << c.pin << " " << c.callback;
  }
  // A private name's existence test logs in first, so a hidden object is
  // never taken for a free name; the login then lasts.
  ASSERT_EQ(Write("ETOKEN0:\\0E0F\\DDDD\\0002", std::string(36, 'k')), 36);
  ASSERT_EQ(CADB_token_logout("ETOKEN0:\\"), 1);
  gPrompts.clear();
  EXPECT_EQ(CADB_file_exists("ETOKEN0:\\0E0F\\DDDD\\0002"), 1);
  EXPECT_EQ(CADB_file_exists("ETOKEN0:\\0E0F\\DDDD\\0003"), 0);
  EXPECT_EQ(gPrompts.size(), 1u);
  // Logged out, the next private name asks again; a wrong PIN finds
  // nothing and says why.
  ASSERT_EQ(CADB_token_logout("ETOKEN0:"), 1);
  gPin = "9999";
  EXPECT_EQ(CADB_file_exists("ETOKEN0:\\0E0F\\DDDD\\0002"), 0);
  EXPECT_EQ(Code(), 85u);
  EXPECT_EQ(Read("ETOKEN0:\\0E0F\\DDDD\\0002"), "<85>");
  EXPECT_EQ(gPrompts.size(), 3u);
  // Public names ask nothing.
  EXPECT_EQ(CADB_file_exists("ETOKEN0:\\0E0F"), 1);
  EXPECT_EQ(gPrompts.size(), 3u);
  Free(ctx);
}

TEST_F(CcomToken, BothDeviceNamesOnOneModuleShareTheTokensLogin) {
  API(CADB_token_logout);
  const std::string key(36, 'b');
  ASSERT_EQ(Write("ETOKEN0:\\0B0B\\DDDD\\0002", key), 36);
  EXPECT_EQ(Read("RUTOKEN0:\\0B0B\\DDDD\\0002"), key);
  EXPECT_EQ(gPrompts.size(), 1u);
  // A logout under one name ends the login under the other.
  ASSERT_EQ(CADB_token_logout("RUTOKEN0"), 1);
  EXPECT_EQ(Read("ETOKEN0:\\0B0B\\DDDD\\0002"), key);
  EXPECT_EQ(gPrompts.size(), 2u);
}

TEST_F(CcomToken, FoldersEraseAndRemove) {
  API(CADB_access);
  API(CADB_file_exists);
  API(CADB_erase_file);
  API(CADB_rmdir);
  ASSERT_EQ(Write("ETOKEN0:\\0F00\\DDDD\\0001", "pub"), 3);
  ASSERT_EQ(Write("ETOKEN0:\\0F00\\DDDD\\0002", std::string(36, 'k')), 36);
  for (const char* name : {"ETOKEN0:\\0F00", "ETOKEN0:\\0F00\\", "ETOKEN0:/0F00/",
                           "ETOKEN0:\\0F00\\DDDD", "ETOKEN0:\\0F00\\DDDD\\"}) {
    EXPECT_EQ(CADB_access(name, 4), 1) << name;
    EXPECT_EQ(CADB_file_exists(name), 1) << name;
  }
  EXPECT_EQ(CADB_access("ETOKEN0:\\0F01", 4), 0);
  EXPECT_EQ(CADB_access("ETOKEN1:\\0F00", 4), 0);
  // A folder with objects below is not removed.
  EXPECT_EQ(CADB_rmdir("ETOKEN0:\\0F00\\DDDD\\", 0), 0);
  EXPECT_EQ(CADB_erase_file("ETOKEN0:\\0F00\\DDDD\\0001"), 1);
  EXPECT_EQ(CADB_erase_file("ETOKEN0:\\0F00\\DDDD\\0002"), 1);
  EXPECT_EQ(CADB_erase_file("ETOKEN0:\\0F00\\DDDD\\0002"), 0);
  EXPECT_EQ(Code(), 25u);
  // Erasing a folder's name succeeds; removing the emptied folder then
  // answers non-zero, erased or not.
  EXPECT_EQ(CADB_erase_file("ETOKEN0:\\0F00\\DDDD\\"), 1);
  EXPECT_EQ(CADB_rmdir("ETOKEN0:\\0F00\\DDDD", 0), 1);
  EXPECT_EQ(CADB_rmdir("ETOKEN0:\\0F00", 0), 1);
  EXPECT_EQ(CADB_access("ETOKEN0:\\0F00", 4), 0);
  EXPECT_EQ(Objects((*tokens_)[0].serial, kPinA).find("0F00"), std::string::npos);
}

TEST_F(CcomToken, AnotherUserFinalisingTheModuleMeansANewLogin) {
  ASSERT_EQ(Write("ETOKEN0:\\0A0A\\DDDD\\0002", std::string(36, 'q')), 36);
  ASSERT_EQ(gPrompts.size(), 1u);
  // Another user of the module in the process finalises it.
  void* module = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(getList(&f), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // The store starts the module again and asks the PIN again.
  EXPECT_EQ(Read("ETOKEN0:\\0A0A\\DDDD\\0002"), std::string(36, 'q'));
  EXPECT_EQ(gPrompts.size(), 2u);
  // A module already started by another user is used as it is.
  lib_.reset();
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
  lib_ = std::make_unique<Library>();
  API(CCOM_TokenSetPasswordCallback);
  CCOM_TokenSetPasswordCallback(GivePin);
  EXPECT_EQ(Read("ETOKEN0:\\0A0A\\DDDD\\0002"), std::string(36, 'q'));
  lib_.reset();
  // The library's close left the module to its other user.
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  f->C_Finalize(nullptr);
  dlclose(module);
}

TEST_F(CcomToken, NoModuleForTheDevice) {
  setenv("CX_LIBRARY_ALIASES", "eTPKCS11.dll=/nonexistent/none.so", 1);
  EXPECT_EQ(Text("ETOKEN0:\\", false), "<28>");
  EXPECT_EQ(Write("ETOKEN0:\\0A1B\\AAAA", "x"), -1);
  EXPECT_EQ(Code(), 28u);
}

}  // namespace
}  // namespace ccomtest
