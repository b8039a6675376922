// Key generation of the Message-PRO engine as a host drives it through
// cxhub2x.so: the request checked by openssl, the certificate an openssl CA
// issues for it, and signatures of the new key set checked by openssl.
#include <sys/stat.h>

#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
std::vector<std::string> KeyFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".key") out.push_back(it->path().string());
  return out;
}

class MproKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(Hub().Lib, nullptr) << dlerror(); }
  CxhubEngine* Engine(const std::string& self, const std::string& keys, const TUserDirs& u) {
    CxhubEngine* e = Hub().InitCryptoEngine(kType);
    EXPECT_NE(e, nullptr);
    Set(e, 1, self);
    Set(e, 2, u.dir / "certs");
    Set(e, 3, keys);
    Set(e, 25, u.dir / "ca");
    Set(e, 26, u.dir / "crl");
    engines_.push_back(e);
    return e;
  }
  void Set(CxhubEngine* e, int i, const std::string& v) {
    ASSERT_EQ(Hub().SetCryptoParamValue(e, i, U16(v).c_str()), 0) << i;
  }
  void TearDown() override {
    for (auto* e : engines_) Hub().DoneCryptoEngine(e);
  }
  // The new-key settings: subject, algorithm, request file, key folder.
  void SetGeneration(CxhubEngine* e, const std::string& newKeys, const std::string& req) {
    Set(e, 9, req);
    Set(e, 23, newKeys);
    Set(e, 28, "6");
    Set(e, 11, "RU");
    Set(e, 14, "Bank");
    Set(e, 16, "Ivanov Ivan");
    Set(e, 30, "1027700000001");
    Set(e, 41, "DigitalSignature(1), nonRepudiation");
    Set(e, 42, "1.3.6.1.5.5.7.3.2(0),,1.3.6.1.5.5.7.3.4");
  }
  std::string ReqText(const std::string& file) {
    // openssl req -verify answers 0 on a bad signature too: its text says.
    return Shell(std::string("(") + kOpenssl + " req" + kEngine + " -in " + file +
                 " -noout -text -verify -nameopt sep_comma_plus 2>&1)");
  }
  std::vector<CxhubEngine*> engines_;
  TempDir tmp;
};

TEST_F(MproKeys, GenerateNewSEKWritesARequestOpensslVerifiesAndTheIssuedCertificateSigns) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  const std::string newKeys = tmp / "newkeys", req = tmp / "req.pem";
  SetGeneration(e, newKeys, req);
  ASSERT_EQ(Hub().GenerateNewSEK(e), 0);

  const std::string text = ReqText(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: C=RU,O=Bank,CN=Ivanov Ivan,OGRN=1027700000001"), std::string::npos) << text;
  EXPECT_NE(text.find("GOST R 34.10-2012 with 256 bit modulus"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos) << text;
  EXPECT_EQ(FileMode(newKeys), 0700);
  const std::vector<std::string> keys = KeyFilesIn(newKeys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(FileMode(keys[0]), 0600);

  // A second generation into the same folder goes on past the existing keys.
  ASSERT_EQ(Hub().GenerateNewSEK(e), 0);
  EXPECT_EQ(KeyFilesIn(newKeys).size(), 2u);
  EXPECT_NE(ReqText(req).find("verify OK"), std::string::npos);

  // The CA issues the certificate; the new key set signs with it.
  const Pki& pki = Pki::Get();
  const std::string cert = tmp / "new.pem";
  RunOk(std::string(kOpenssl) + " x509" + kEngine + " -req -in " + req + " -CA " + (pki / "ca.pem") + " -CAkey " +
        (pki / "ca.key") + " -set_serial 0x5A01 -days 30 -out " + cert);
  CxhubEngine* n = Engine(cert, newKeys, u);
  std::vector<uint8_t> data = {'p', 'a', 'y', ' ', '1', '0', '0'};
  WriteFile(tmp / "data", Bytes(data.begin(), data.end()));
  std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(n)));
  int32_t len = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(n, data.data(), int32_t(data.size()), sig.data(), &len, nullptr), 0);
  WriteFile(tmp / "sig", Bytes(sig.begin(), sig.begin() + len));
  int status = 1;
  Shell(std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform DER -in " + (tmp / "sig") +
            " -content " + (tmp / "data") + " -CAfile " + (pki / "ca.pem") + " -certfile " + cert + " -out /dev/null",
        &status);
  EXPECT_EQ(status, 0);
}

TEST_F(MproKeys, KeysPasswordYesWithoutAnAnswerGives184AndNoKeyFile) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  const std::string newKeys = tmp / "newkeys", req = tmp / "req.pem";
  SetGeneration(e, newKeys, req);
  Set(e, 46, "Yes");
  EXPECT_EQ(Hub().GenerateNewSEK(e), 184);
  EXPECT_TRUE(KeyFilesIn(newKeys).empty());
  EXPECT_FALSE(fs::exists(req));
  // An algorithm number out of the table takes the default (GOST R 34.10-2001).
  Set(e, 46, "No");
  Set(e, 28, "13");
  ASSERT_EQ(Hub().GenerateNewSSK(e), 0);
  const std::string text = ReqText(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: GOST R 34.10-2001"), std::string::npos) << text;
}

}  // namespace
}  // namespace mptest
