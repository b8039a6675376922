// Certificate stores of the OpenSSL engine's context: the own certificate
// and the folders, lookups by UID, and verification against the CA and its
// CRL, with certificates made by the openssl command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::U16;

// The folder of store_certs.sh, made once and removed at exit.
const std::string& StoreDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/cx_ssl_store_XXXXXX";
    std::string d = mkdtemp(tmpl);
    const std::string cmd = "sh " CX_TEST_SOURCE_DIR "/store_certs.sh " + d;
    if (std::system(cmd.c_str()) != 0) d.clear();
    static struct TCleanup {
      std::string Dir;
      ~TCleanup() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
      }
    } cleanup{d};
    return d;
  }();
  return dir;
}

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
  EXPECT_TRUE(Lib.IsCRLSignedByCA(own, cas));
  EXPECT_FALSE(Lib.IsCRLSignedByCA(foreign, cas));
  EXPECT_FALSE(Lib.IsCRLSignedByCA(own, {}));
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

}  // namespace
