// Changes to the certificate stores of the OpenSSL engine's context and to
// their folders: abonent, own and CA certificates from buffers, delivered
// CRLs, reloading and removal, and the tests on certificate and request
// buffers. Each test works on its own copy of the folders of
// store_certs.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"
#include "store_fixture.h"
#include "../../support/crl_der.h"
#include "../../support/temp_folder.h"

namespace {

using namespace ossl;
namespace fs = std::filesystem;
using ssltest::ReadFile;
using ssltest::WriteFile;
using ssltest::StoreDir;
using ssltest::U16;

// The certificate files of a folder and its sub-folders, relative names.
std::vector<std::string> CerFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

class OsslStoreFiles : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx_ssl_sf_"};
 protected:
  void SetUp() override {
    ASSERT_FALSE(StoreDir().empty());
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    W = FTemp.Path();
    fs::copy(StoreDir(), W, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    P.SelfCertFilename = U16(W + "/ab/83.cer");
    P.AbonentsDirName = U16(W + "/ab/");
    P.CADirName = U16(W + "/ca/");
    P.CRLDirName = U16(W + "/crl/");
    P.SVMode = u"2";
    fs::remove(W + "/ab/83.cer.pem");
  }
  std::string Bytes(const std::string& name) { return ReadFile(W + "/" + name); }
  int32_t IncludeAbonent(const std::string& name, bool save) {
    const std::string b = Bytes(name);
    return Lib.IncludePKeyFromBuffer(P, b.data(), int32_t(b.size()), save);
  }
  // 0 when the UID is cached, else the lookup's code.
  int32_t Cached(const std::string& uid) {
    int32_t code = 0;
    X509* c = Lib.GetCertificateByUID(P, uid, false, code);
    if (c) Lib.FX509_free(c);
    return code;
  }
  int32_t Verify(const std::string& name) {
    const std::string b = Bytes(name);
    int32_t code = 0;
    X509* c = Lib.ReadCertificate(b.data(), int32_t(b.size()), code);
    if (!c) return code;
    code = Lib.VerifyCertificate(c);
    Lib.FX509_free(c);
    return code;
  }
  std::string W;
  TOpenSSL_DLL Lib;
  TOSSLParam P;
};

TEST_F(OsslStoreFiles, AbonentCertificatesFromBuffers) {
  // The own certificate is not added again.
  EXPECT_EQ(IncludeAbonent("ab/83.cer", true), 0);
  EXPECT_EQ(CerFiles(W + "/ab"), std::vector<std::string>{"83.cer"});
  // A new abonent is cached and stored under its UID.
  EXPECT_EQ(Cached("0A1B"), CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_EQ(IncludeAbonent("0A1B.cer.pem", true), 0);
  EXPECT_EQ(Cached("0A1B"), 0);
  EXPECT_EQ(Bytes("ab/0A1B.cer"), Bytes("0A1B.cer.pem"));
  // Replacing it replaces its files, wherever they are in the folder.
  fs::create_directories(W + "/ab/sub");
  fs::rename(W + "/ab/0A1B.cer", W + "/ab/sub/x.cer");
  EXPECT_EQ(IncludeAbonent("0A1B.cer", true), 0);
  EXPECT_EQ(CerFiles(W + "/ab"), (std::vector<std::string>{"0A1B.cer", "83.cer"}));
  EXPECT_EQ(Bytes("ab/0A1B.cer"), Bytes("0A1B.cer"));
  // A name taken by another certificate: the next numbered name.
  fs::copy_file(W + "/revoked.cer", W + "/ab/0E0F.cer");
  ASSERT_EQ(Lib.ReloadCertInCash(P, "83"), 0);  // rereads the folder
  EXPECT_EQ(IncludeAbonent("expired.cer", true), 0);
  EXPECT_EQ(Bytes("ab/c1.cer"), Bytes("expired.cer"));
  // Cache only: no file.
  EXPECT_EQ(IncludeAbonent("foreign.cer", false), 0);
  EXPECT_EQ(CerFiles(W + "/ab").size(), 4u);
  EXPECT_EQ(IncludeAbonent("key.pem", true), CX_SSL_BAD_CERT_FORMAT);
  // A file that cannot be written.
  P.AbonentsDirName = U16(W + "/nowhere/");
  EXPECT_EQ(IncludeAbonent("0A1B.cer", true), CX_SSL_FILE_WRITE_ERROR);
}

TEST_F(OsslStoreFiles, OwnCertificateInMemoryOnly) {
  P.SelfCertFilename.clear();
  std::string uid;
  ASSERT_EQ(Lib.GetSelfSN(P, uid), CX_SSL_UID_NOT_IN_ABONENTS);
  const std::string other = Bytes("0A1B.cer");
  ASSERT_EQ(Lib.IncludeSelfPKeyFromBufferInCash(P, other.data(), int32_t(other.size())), 0);
  ASSERT_EQ(Lib.GetSelfSN(P, uid), 0);
  EXPECT_EQ(uid, "0A1B");
  EXPECT_EQ(Cached("0A1B"), 0);
  // The next own certificate takes the place of the previous one among the
  // abonents too.
  const std::string own = Bytes("revoked.cer");
  ASSERT_EQ(Lib.IncludeSelfPKeyFromBufferInCash(P, own.data(), int32_t(own.size())), 0);
  ASSERT_EQ(Lib.GetSelfSN(P, uid), 0);
  EXPECT_EQ(uid, "0C0D");
  EXPECT_EQ(Cached("0A1B"), CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_EQ(Cached("83"), 0);  // from the folder
  EXPECT_EQ(Lib.IncludeSelfPKeyFromBufferInCash(P, "xx", 2), CX_SSL_BAD_CERT_FORMAT);
  EXPECT_EQ(Lib.IncludeSelfPKeyFromBufferInCash(P, own.data(), int32_t(own.size())), 0);
}

TEST_F(OsslStoreFiles, CaCertificatesFromBuffers) {
  std::string uid;
  ASSERT_EQ(Lib.GetSelfSN(P, uid), 0);
  EXPECT_EQ(Verify("foreign.cer"), -220);
  // The other CA in the cache only: its certificate verifies, no file.
  const std::string other = Bytes("other/ca.pem");
  ASSERT_EQ(Lib.IncludeCACertFromBuffer(P, other.data(), int32_t(other.size()), false), 0);
  EXPECT_EQ(Verify("foreign.cer"), 0);
  EXPECT_EQ(CerFiles(W + "/ca"), std::vector<std::string>{"ca.cer"});
  // Saved: the next numbered name of the CA folder, twice.
  ASSERT_EQ(Lib.IncludeCACertFromBuffer(P, other.data(), int32_t(other.size()), true), 0);
  ASSERT_EQ(Lib.IncludeCACertFromBuffer(P, other.data(), int32_t(other.size()), true), 0);
  EXPECT_EQ(CerFiles(W + "/ca"), (std::vector<std::string>{"c1.cer", "c2.cer", "ca.cer"}));
  EXPECT_EQ(Bytes("ca/c2.cer"), other);
  EXPECT_EQ(Lib.IncludeCACertFromBuffer(P, "xx", 2, true), CX_SSL_BAD_CERT_FORMAT);
}

TEST_F(OsslStoreFiles, DeliveredCrls) {
  fs::rename(W + "/crl/c1.crl", W + "/crl/first.crl");
  WriteFile(W + "/crl/first.old", "an older retired CRL");
  // A CRL of a CA that is not cached: refused, the file stays.
  EXPECT_EQ(Lib.IncludeCRLFile(P, U16(W + "/foreign.crl")), CX_SSL_CRL_SIGNATURE_INVALID);
  EXPECT_TRUE(fs::exists(W + "/foreign.crl"));
  EXPECT_EQ(Lib.IncludeCRLFile(P, U16(W + "/missing.crl")), CX_SSL_CRL_FILE_ERROR);
  WriteFile(W + "/bad.crl", "not a CRL");
  EXPECT_EQ(Lib.IncludeCRLFile(P, U16(W + "/bad.crl")), CX_SSL_BAD_CRL_FORMAT);
  // The CA's CRL is numbered; the older CRL of the CA is retired.
  fs::copy_file(W + "/crl/first.crl", W + "/new.crl");
  ASSERT_EQ(Lib.IncludeCRLFile(P, U16(W + "/new.crl")), 0);
  EXPECT_FALSE(fs::exists(W + "/new.crl"));
  EXPECT_EQ(CerFiles(W + "/crl"), (std::vector<std::string>{"c1.crl", "first.old"}));
  EXPECT_EQ(cxtest::CrlDerOf(Bytes("crl/first.old")), Bytes("crl/c1.crl")) << "c1.crl is the CRL's DER";
  // The new CRL is the one in use.
  EXPECT_EQ(Verify("revoked.cer"), CX_SSL_CERT_REVOKED);
}

TEST_F(OsslStoreFiles, ReloadAndRemove) {
  EXPECT_EQ(Lib.RemoveAbonent(P, "83"), CX_SSL_CANNOT_REMOVE_SELF);
  EXPECT_EQ(Lib.RemoveAbonent(P, "7777"), 0);
  EXPECT_EQ(Lib.ReloadCertInCash(P, "0A1B"), CX_SSL_ABONENT_CERT_NOT_FOUND);
  // A file put into a sub-folder behind the cache's back is found by UID.
  fs::create_directories(W + "/ab/sub");
  fs::copy_file(W + "/0A1B.cer", W + "/ab/sub/x.cer");
  EXPECT_EQ(Cached("0A1B"), CX_SSL_UID_NOT_IN_ABONENTS);
  ASSERT_EQ(Lib.ReloadCertInCash(P, "0A1B"), 0);
  EXPECT_EQ(Cached("0A1B"), 0);
  // Removal deletes the files of the UID, and there is nothing to reload.
  ASSERT_EQ(Lib.RemoveAbonent(P, "0A1B"), 0);
  EXPECT_FALSE(fs::exists(W + "/ab/sub/x.cer"));
  EXPECT_EQ(Cached("0A1B"), CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_EQ(Lib.ReloadCertInCash(P, "0A1B"), CX_SSL_ABONENT_CERT_NOT_FOUND);
  EXPECT_TRUE(fs::exists(W + "/ab/83.cer"));
  // The own UID rereads every store.
  EXPECT_EQ(Lib.ReloadCertInCash(P, "83"), 0);
  EXPECT_EQ(Cached("83"), 0);
}

TEST_F(OsslStoreFiles, CertificateAsTransferText) {
  std::vector<char> buf(TOpenSSL_DLL::kCertTextSize, '#');
  ASSERT_EQ(Lib.WriteCertificateInBufferBySN(P, "83", buf.data()), 0);
  const std::string text(buf.data());
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 27), "\r\n-----END CERTIFICATE-----");
  // Lines of 76 characters at most.
  for (size_t from = 0, at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
    EXPECT_LE(at - from, 76u);
  WriteFile(W + "/out.pem", text);
  EXPECT_EQ(ssltest::Run("openssl x509 -in " + W + "/out.pem -noout -serial"), "serial=83\n");
  EXPECT_EQ(Lib.WriteCertificateInBufferBySN(P, "0A1B", buf.data()), CX_SSL_UID_NOT_IN_ABONENTS);
}

TEST_F(OsslStoreFiles, KindsOfBuffers) {
  struct {
    const char* Name;
    TOsslPkeyTypes Type;
    int32_t Code;
    const char* SN;
  } const kCases[] = {
      {"ca/ca.cer", osslCACertificate, 0, "0"},
      {"ab/83.cer", osslUserCertificate, 0, "83"},
      {"0A1B.cer.pem", osslUserCertificate, 0, "0A1B"},
      {"user.req", osslRequest, 0, "Certificate Request."},
      {"key.pem", osslIncorrectFormat, CX_SSL_BAD_CERT_FORMAT, ""},
  };
  for (const auto& c : kCases) {
    const std::string b = Bytes(c.Name);
    EXPECT_EQ(Lib.GetOSSLCertOrRequestTypeByBuffer(b.data(), int32_t(b.size())), c.Type) << c.Name;
    std::string sn;
    EXPECT_EQ(Lib.GetCertSNByBuffer(b.data(), int32_t(b.size()), sn), c.Code) << c.Name;
    if (c.Code == 0 && c.Type != osslCACertificate) {
      EXPECT_EQ(sn, c.SN) << c.Name;
    }
  }
  // Every user certificate was issued for the key of user.req.
  const std::string req = Bytes("user.req");
  struct {
    const char* Cert;
    int32_t Match;
  } const kPairs[] = {{"ab/83.cer", -1}, {"foreign.cer", -1}, {"ca/ca.cer", 0}};
  for (const auto& c : kPairs) {
    const std::string cert = Bytes(c.Cert);
    int32_t match = 7;
    EXPECT_EQ(Lib.CertAndRequestMatch(cert.data(), int32_t(cert.size()), req.data(),
                                      int32_t(req.size()), match),
              0);
    EXPECT_EQ(match, c.Match) << c.Cert;
  }
  int32_t match = 7;
  const std::string cert = Bytes("ab/83.cer");
  EXPECT_EQ(Lib.CertAndRequestMatch(cert.data(), int32_t(cert.size()), "xx", 2, match),
            CX_SSL_BAD_CERT_FORMAT);
  EXPECT_EQ(Lib.CertAndRequestMatch("xx", 2, req.data(), int32_t(req.size()), match),
            CX_SSL_BAD_CERT_FORMAT);
  EXPECT_EQ(match, 7);
}

TEST_F(OsslStoreFiles, SignatureAlgorithmCompatibility) {
  ASSERT_EQ(IncludeAbonent("0A1B.cer", false), 0);
  struct {
    const char16_t* Engine;
    const char16_t* Mode;
    bool Compatible;
  } const kCases[] = {
      {u"OpenSSL", u"2", true},
      {u"Ms Crypto API 2.0", u"2", false},
      {u"Ms Crypto API 2.0", u"4", true},
      {u"M-Pro v2.x", u"4", false},
      {u"Crypto-COM", u"4", false},
  };
  for (const auto& c : kCases) {
    P.SVMode = c.Mode;
    bool compatible = !c.Compatible;
    EXPECT_EQ(Lib.CheckSignAlgCompatible(P, c.Engine, "0A1B", compatible), 0);
    EXPECT_EQ(compatible, c.Compatible) << ssltest::U8(c.Engine) << " " << ssltest::U8(c.Mode);
  }
  bool compatible = true;
  EXPECT_EQ(Lib.CheckSignAlgCompatible(P, u"OpenSSL", "7777", compatible),
            CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_FALSE(compatible);
}

TEST_F(OsslStoreFiles, ReportOfACachedCertificate) {
  std::u16string dump;
  ASSERT_EQ(Lib.GetCertReportBySN(P, "83", dump), 0);
  EXPECT_EQ(dump.rfind(u"UID=83\r\nSN=0083\r\nICN=CA\r\nIC=RU\r\nCN=User\r\nNotBefore=", 0), 0u)
      << ssltest::U8(dump);
  EXPECT_NE(dump.find(u"\r\nPKey=\r\n"), std::u16string::npos);
  EXPECT_EQ(Lib.GetCertReportBySN(P, "0A1B", dump), CX_SSL_UID_NOT_IN_ABONENTS);
  EXPECT_EQ(dump, u"");
  EXPECT_EQ(Lib.GetCertReportBySN(P, "", dump), CX_SSL_BAD_UID);
}

}  // namespace
