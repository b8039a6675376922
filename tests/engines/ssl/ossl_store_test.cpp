// Certificate stores of the OpenSSL engine's context: the own certificate
// and the folders, lookups by UID, and verification against the CA and its
// CRL, with certificates made by the openssl command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::WriteFile;
using ssltest::U16;
using ssltest::StoreDir;
using ssltest::UserKeyText;

class OsslStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(StoreDir().empty()); }
  void SetUp() override {
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    P.SelfCertFilename = U16(StoreDir() + "/ab/83.cer");
    P.AbonentsDirName = U16(StoreDir() + "/ab/");
    P.CADirName = U16(StoreDir() + "/ca/");
    P.CRLDirName = U16(StoreDir() + "/crl/");
    P.SVMode = u"2";
  }
  X509* Load(const std::string& name) {
    const std::string der = ReadFile(StoreDir() + "/" + name);
    int32_t code = 0;
    return Lib.ReadCertificate(der.data(), int32_t(der.size()), code);
  }
  int32_t Verify(const std::string& name) {
    X509* cert = Load(name);
    if (!cert) return 1;
    const int32_t code = Lib.VerifyCertificate(cert);
    Lib.FX509_free(cert);
    return code;
  }
  TOpenSSL_DLL Lib;
  TOSSLParam P;
};

TEST_F(OsslStore, OwnCertificateAndLookups) {
  std::string uid;
  ASSERT_EQ(Lib.GetSelfSN(P, uid), 0);
  EXPECT_EQ(uid, "83");
  int32_t code = 0;
  for (bool check : {false, true}) {
    X509* c = Lib.GetCertificateByUID(P, "83", check, code);
    ASSERT_NE(c, nullptr) << code;
    EXPECT_EQ(code, 0);
    Lib.FX509_free(c);
  }
  EXPECT_EQ(Lib.GetCertificateByUID(P, "", false, code), nullptr);
  EXPECT_EQ(code, CX_SSL_BAD_UID);
  EXPECT_EQ(Lib.GetCertificateByUID(P, "0A1B", false, code), nullptr);
  EXPECT_EQ(code, CX_SSL_UID_NOT_IN_ABONENTS);
  // Sign mode "5" has no own certificate.
  P.SVMode = u"5";
  EXPECT_EQ(Lib.GetSelfSN(P, uid), 0);
  EXPECT_EQ(uid, "");
  // A missing own certificate file is reported by the lookups.
  P.SVMode = u"2";
  P.SelfCertFilename = U16(StoreDir() + "/missing.cer");
  EXPECT_EQ(Lib.GetSelfSN(P, uid), CX_SSL_CERT_FILE_ERROR);
}

TEST_F(OsslStore, VerificationAgainstCaAndCrl) {
  std::string uid;
  ASSERT_EQ(Lib.GetSelfSN(P, uid), 0);  // fills the stores
  struct {
    const char* Name;
    int32_t Code;
  } const kCases[] = {
      {"0A1B.cer", CX_SSL_OK},
      {"ab/83.cer", CX_SSL_OK},
      {"revoked.cer", CX_SSL_CERT_REVOKED},
      {"expired.cer", CX_SSL_VERIFY_BASE - X509_V_ERR_CERT_HAS_EXPIRED},
      {"foreign.cer", CX_SSL_VERIFY_BASE - X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : kCases) EXPECT_EQ(Verify(c.Name), c.Code) << c.Name;
  EXPECT_EQ(Verify("revoked.cer"), -56);
  EXPECT_EQ(Verify("expired.cer"), -210);
  EXPECT_EQ(Verify("foreign.cer"), -220);
}

TEST_F(OsslStore, CrlSignedByItsCa) {
  int32_t code = 0;
  X509* ca = Load("ca/ca.cer");
  ASSERT_NE(ca, nullptr);
  const std::vector<X509*> cas{ca};
  X509_CRL* own = Lib.LoadCRLFromFile(U16(StoreDir() + "/crl/c1.crl"), code);
  X509_CRL* foreign = Lib.LoadCRLFromFile(U16(StoreDir() + "/foreign.crl"), code);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(foreign, nullptr);
  // The CA certificate that signed each CRL: the CA's for its own CRL, none
  // for another CA's, none without CA certificates.
  cx::TCrlFacts ownFacts, foreignFacts;
  ASSERT_TRUE(Lib.CRLFacts(own, ownFacts));
  ASSERT_TRUE(Lib.CRLFacts(foreign, foreignFacts));
  EXPECT_EQ(Lib.FindCRLSigner(own, ownFacts, cas), ca);
  EXPECT_EQ(Lib.FindCRLSigner(foreign, foreignFacts, cas), nullptr);
  EXPECT_EQ(Lib.FindCRLSigner(own, ownFacts, {}), nullptr);
  // Revocation needs the CRL's CA among the CAs.
  X509* revoked = Load("revoked.cer");
  X509* good = Load("0A1B.cer");
  EXPECT_TRUE(Lib.IsRevoked(revoked, {own}, cas));
  EXPECT_FALSE(Lib.IsRevoked(revoked, {own}, {}));
  EXPECT_FALSE(Lib.IsRevoked(revoked, {foreign}, cas));
  EXPECT_FALSE(Lib.IsRevoked(good, {own}, cas));
  for (X509* c : {ca, revoked, good}) Lib.FX509_free(c);
  Lib.FX509_CRL_free(own);
  Lib.FX509_CRL_free(foreign);
}

// ---- The key cache and signatures over the stores ---------------------------

using ssltest::Sh;

class OsslKeyCache : public OsslStore {
  cxtest::TTempFolder FTemp{"cx_ssl_kc_"};

 protected:
  void SetUp() override {
    OsslStore::SetUp();
    Keys = FTemp.Path();
    P.SKDir = U16(Keys + "/");
  }
  EVP_PKEY* Cached(int32_t load, int32_t req, int32_t& code) {
    return Lib.GetCachedPrivateKey(P, load, req, code);
  }
  std::string Keys;
};

TEST_F(OsslKeyCache, KeyFoundUnderAnotherNameIsKeptUnderTheUid) {
  std::string sec, pub;
  ASSERT_EQ(Lib.CreateNewRSAKeyPairMem(512, sec, pub), 0);
  WriteFile(Keys + "/a_other.key", sec);
  WriteFile(Keys + "/user.key", UserKeyText());
  int32_t code = 1;
  EVP_PKEY* key = Cached(60, 5, code);
  ASSERT_NE(key, nullptr) << code;
  Lib.FEVP_PKEY_free(key);
  EXPECT_EQ(ReadFile(Keys + "/83.key"), ReadFile(Keys + "/user.key"));
  struct stat st {};
  ASSERT_EQ(stat((Keys + "/83.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the files the cached key serves on; with the time-out 0 the
  // files are read again, and there are none.
  for (const char* f : {"/83.key", "/user.key", "/a_other.key"}) std::remove((Keys + f).c_str());
  key = Cached(60, 5, code);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(code, 0);
  if (key) Lib.FEVP_PKEY_free(key);
  EXPECT_EQ(Cached(60, 0, code), nullptr);
  EXPECT_EQ(code, CX_SSL_NO_KEY_FILE);

  // Only a key of another pair: -71.
  WriteFile(Keys + "/a_other.key", sec);
  EXPECT_EQ(Cached(60, 5, code), nullptr);
  EXPECT_EQ(code, CX_SSL_KEY_CERT_MISMATCH);

  // The key file of the parameters is renamed rather than copied.
  P.SKFile = U16(Keys + "/Mine.KEY");
  WriteFile(Keys + "/Mine.KEY", UserKeyText());
  key = Cached(60, 5, code);
  ASSERT_NE(key, nullptr) << code;
  Lib.FEVP_PKEY_free(key);
  EXPECT_FALSE(std::filesystem::exists(Keys + "/Mine.KEY"));
  EXPECT_TRUE(std::filesystem::exists(Keys + "/83.key"));
  P.SKDir.clear();
  EXPECT_EQ(Cached(60, 5, code), nullptr);
  EXPECT_EQ(code, CX_SSL_NO_KEY_FILE);
}

// The decoded key is handed out again, counted, while the cached bytes
// stay; a key handed out outlives the cache that dropped it.
TEST_F(OsslKeyCache, DecodedKeyIsSharedWhileCached) {
  WriteFile(Keys + "/user.key", UserKeyText());
  int32_t code = 1;
  EVP_PKEY* first = Cached(60, 5, code);
  ASSERT_NE(first, nullptr) << code;
  EVP_PKEY* second = Cached(60, 5, code);
  ASSERT_NE(second, nullptr) << code;
  EXPECT_EQ(first, second);
  Lib.FEVP_PKEY_free(second);
  Lib.ResetCash();
  EVP_PKEY* third = Cached(60, 5, code);
  ASSERT_NE(third, nullptr) << code;
  // Both still sign the same way.
  RSA* a = Lib.FEVP_PKEY_get1_RSA(first);
  RSA* b = Lib.FEVP_PKEY_get1_RSA(third);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Lib.FBN_cmp(Lib.FRSA_get0_n(a), Lib.FRSA_get0_n(b)), 0);
  Lib.FRSA_free(a);
  Lib.FRSA_free(b);
  Lib.FEVP_PKEY_free(first);
  Lib.FEVP_PKEY_free(third);
}

TEST_F(OsslKeyCache, SignAndVerifyThroughTheStores) {
  WriteFile(Keys + "/user.key", UserKeyText());
  const std::string data = "Statement of account";
  WriteFile(Keys + "/data.txt", data);
  // The own format.
  std::vector<uint8_t> sig(3072);
  int32_t size = 3072;
  ASSERT_EQ(Lib.SignData(P, 4, 60, 5, data.data(), uint32_t(data.size()), sig.data(), size), 0);
  EXPECT_EQ(size, 132);
  std::string uid;
  EXPECT_EQ(Lib.VerifySign(P, 2, true, data.data(), uint32_t(data.size()), sig.data(), size, uid),
            0);
  EXPECT_EQ(uid, "83");
  EXPECT_GT(Lib.VerifySign(P, 2, true, "x", 1, sig.data(), size, uid), 0);

  // PKCS#7, accepted by openssl cms.
  P.SVMode = u"4";
  size = 3072;
  ASSERT_EQ(Lib.SignData(P, 4, 60, 5, data.data(), uint32_t(data.size()), sig.data(), size), 0);
  WriteFile(Keys + "/s.p7", std::string(sig.begin(), sig.begin() + size));
  const std::string out =
      Sh("openssl cms -verify -inform DER -binary -in " + Keys + "/s.p7 -content " + Keys +
         "/data.txt -CAfile " + StoreDir() + "/db/ca.pem -out /dev/null 2>&1");
  EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
  EXPECT_EQ(Lib.VerifySign(P, 4, true, data.data(), uint32_t(data.size()), sig.data(), size, uid),
            0);
  EXPECT_EQ(uid, "83");
  // Also as the first call after the stores were emptied.
  Lib.ResetCash();
  EXPECT_EQ(Lib.VerifySign(P, 4, true, data.data(), uint32_t(data.size()), sig.data(), size, uid),
            0);
  EXPECT_EQ(uid, "83");

  // Signatures of openssl smime by other signers.
  struct {
    const char* Signer;
    bool Check;
    int32_t Code;
    const char* Uid;
  } const kCases[] = {
      {"revoked.cer.pem", true, CX_SSL_CERT_REVOKED, ""},
      {"revoked.cer.pem", false, 0, "0C0D"},
      {"expired.cer.pem", true, -210, ""},
      {"foreign.cer.pem", true, -220, ""},
      {"0A1B.cer.pem", true, 0, "0A1B"},
  };
  for (const auto& c : kCases) {
    Sh("openssl smime -sign -binary -in " + Keys + "/data.txt -signer " + StoreDir() + "/" +
       c.Signer + " -inkey " + StoreDir() + "/key.pem -outform DER -out " + Keys +
       "/o.p7 2>/dev/null");
    const std::string p7 = ReadFile(Keys + "/o.p7");
    ASSERT_FALSE(p7.empty()) << c.Signer;
    EXPECT_EQ(Lib.VerifySign(P, 4, c.Check, data.data(), uint32_t(data.size()),
                             reinterpret_cast<const uint8_t*>(p7.data()), int32_t(p7.size()), uid),
              c.Code)
        << c.Signer;
    EXPECT_EQ(uid, c.Uid) << c.Signer;
  }
}

TEST_F(OsslKeyCache, CertificateAndNewKeyPair) {
  const std::string key = UserKeyText();
  std::string other, pub;
  ASSERT_EQ(Lib.CreateNewRSAKeyPairMem(512, other, pub), 0);
  struct {
    const char* Cert;
    const std::string* Key;
    int32_t Code;  // 1: any library code
  } const kCases[] = {
      {"0A1B.cer", &key, 0},
      {"0A1B.cer", &other, 1},
      {"revoked.cer", &key, CX_SSL_CERT_REVOKED},
      {"foreign.cer", &key, -220},
  };
  for (const auto& c : kCases) {
    const std::string cer = ReadFile(StoreDir() + "/" + c.Cert);
    const int32_t code = Lib.CheckCertAndPrivateKeyPair(P, cer.data(), int32_t(cer.size()),
                                                        c.Key->data(), int32_t(c.Key->size()));
    if (c.Code == 1)
      EXPECT_GT(code, 0) << c.Cert;
    else
      EXPECT_EQ(code, c.Code) << c.Cert;
  }
  const std::string cer = ReadFile(StoreDir() + "/0A1B.cer");
  EXPECT_EQ(Lib.CheckCertAndPrivateKeyPair(P, cer.data(), int32_t(cer.size()), "!!", 2),
            CX_SSL_BAD_KEY_FILE_FORMAT);
  EXPECT_EQ(Lib.CheckCertAndPrivateKeyPair(P, "xx", 2, key.data(), int32_t(key.size())),
            CX_SSL_BAD_CERT_FORMAT);
}

TEST_F(OsslKeyCache, SubjectAsKeyGenerationLines) {
  std::vector<std::u16string> names(22, u"?");
  names[12] = u"Key gen - Common name";
  names[14] = u"Key gen - Company";
  ASSERT_FALSE(ssltest::CertDir().empty());
  const std::string cer = ReadFile(ssltest::CertPath("user.cer"));
  std::string info;
  ASSERT_EQ(Lib.GetCertKeyGenParams(cer.data(), int32_t(cer.size()), names, info), 0);
  // title and serialNumber have no key-generation parameter.
  EXPECT_EQ(info, "Key gen - Common name=User\r\nKey gen - Company=Bank\r\n");
  EXPECT_EQ(Lib.GetCertKeyGenParams("xx", 2, names, info), CX_SSL_BAD_CERT_FORMAT);
}

}  // namespace
