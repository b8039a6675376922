// The end of a key regeneration in the OpenSSL engine's context: the newly
// issued own certificate and the regenerated key file replace the old ones,
// and the old certificate is kept where the parameters say.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cx_results.h"
#include "RGenUtil.h"
#include "ossl_h.h"
#include "regen_fixture.h"
#include "ssl_test_util.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::StoreDir;
using ssltest::U16;
using ssltest::UserKeyText;
namespace fs = std::filesystem;

class OsslRegen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    ASSERT_NO_FATAL_FAILURE(ssltest::MakeRegenFolder("cx_ssl_regen", D, P));
    fs::create_directories(D.Dir + "/ca");
    fs::copy_file(StoreDir() + "/ca/ca.cer", D.Dir + "/ca/ca.cer");
    P.CADirName = U16(D.Dir + "/ca/");
    NewCert = ReadFile(StoreDir() + "/0A1B.cer");
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteBufferToFile(U16(D.Dir + "/" + name), text.data(), int32_t(text.size())));
  }
  bool Exists(const std::string& name) const { return fs::exists(D.Dir + "/" + name); }
  std::string SelfUID() {
    std::string uid;
    return Lib.GetSelfSN(P, uid) == CX_SSL_OK ? uid : "error";
  }
  int32_t Exchange() {
    return Lib.ExchangeKeysInCash(P, NewCert.data(), int32_t(NewCert.size()),
                                  U16(D.Dir + "/keys/__newsec.key"));
  }
  TOpenSSL_DLL Lib;
  TOSSLParam P;
  ssltest::TRemovedAtExit D;
  std::string NewCert;
};

TEST_F(OsslRegen, WithoutAbonentsFolderTheOldCertificateIsKeptAsOldcer) {
  Write("oldcer.cer", "an older backup");
  ASSERT_EQ(SelfUID(), "83");
  ASSERT_EQ(Exchange(), CX_SSL_OK);
  EXPECT_EQ(ReadFile(D.Dir + "/oldcer.cer"), ReadFile(StoreDir() + "/ab/83.cer"));
  EXPECT_EQ(ReadFile(D.Dir + "/self.cer"), NewCert);
  EXPECT_TRUE(Exists("keys/0A1B.key"));
  EXPECT_FALSE(Exists("keys/__newsec.key"));
  // The caches were emptied: the new certificate and its key are used.
  EXPECT_EQ(SelfUID(), "0A1B");
  int32_t code = 0;
  EVP_PKEY* key = Lib.GetCachedPrivateKey(P, 60, 5, code);
  ASSERT_NE(key, nullptr) << code;
  Lib.FEVP_PKEY_free(key);
}

TEST_F(OsslRegen, MissingAbonentsFolderLeavesTheOwnCertificate) {
  P.AbonentsDirName = U16(D.Dir + "/missing/");
  ASSERT_EQ(SelfUID(), "83");
  EXPECT_EQ(Exchange(), CX_SSL_FILE_WRITE_ERROR);
  EXPECT_EQ(ReadFile(D.Dir + "/self.cer"), ReadFile(StoreDir() + "/ab/83.cer"));
  EXPECT_FALSE(Exists("oldcer.cer"));
  EXPECT_EQ(SelfUID(), "83");
}

TEST_F(OsslRegen, WithoutOwnCertificateFileTheNewOneIsHeldInMemory) {
  P.SelfCertFilename.clear();
  ASSERT_EQ(Exchange(), CX_SSL_OK);
  EXPECT_EQ(SelfUID(), "0A1B");
  EXPECT_TRUE(Exists("keys/0A1B.key"));
  EXPECT_EQ(ReadFile(D.Dir + "/self.cer"), ReadFile(StoreDir() + "/ab/83.cer"));
  EXPECT_FALSE(Exists("oldcer.cer"));
}

TEST_F(OsslRegen, BadInputChangesNothing) {
  // Not a certificate.
  EXPECT_NE(Lib.ExchangeKeysInCash(P, "abc", 3, U16(D.Dir + "/keys/__newsec.key")), CX_SSL_OK);
  // No new key file: the key of that UID stays.
  Write("keys/0A1B.key", UserKeyText());
  EXPECT_EQ(Lib.ExchangeKeysInCash(P, NewCert.data(), int32_t(NewCert.size()),
                                   U16(D.Dir + "/keys/none.key")),
            CX_SSL_FILE_WRITE_ERROR);
  EXPECT_EQ(ReadFile(D.Dir + "/self.cer"), ReadFile(StoreDir() + "/ab/83.cer"));
  EXPECT_TRUE(Exists("keys/__newsec.key"));
  EXPECT_TRUE(Exists("keys/0A1B.key"));
}

TEST_F(OsslRegen, RegeneratedKeyKeepsAnOlderFileAndAsksForTheSameSubject) {
  std::string request;
  ASSERT_EQ(Lib.RegenerateRSAKey(P, 512, P.SKDir, request), CX_SSL_OK);
  EXPECT_TRUE(Exists("keys/__newsec0.key"));  // the older file, kept
  ASSERT_FALSE(request.empty());
  Write("req.b64", request);
  const std::string out = ssltest::Run("cd " + D.Dir +
                                       " && tr -d '\\r\\n' < req.b64 | openssl base64 -d -A > req.der"
                                       " && openssl req -inform DER -in req.der -noout -verify"
                                       " -subject 2>&1");
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = User"), std::string::npos) << out;
  // Without an own certificate there is nothing to regenerate.
  P.SelfCertFilename = U16(D.Dir + "/none.cer");
  EXPECT_NE(Lib.RegenerateRSAKey(P, 512, P.SKDir, request), CX_SSL_OK);
}

}  // namespace
