// Key generation of the Message-PRO engine as a host drives it through
// cxhub2x.so: the request checked by openssl, the certificate an openssl CA
// issues for it, and signatures of the new key set checked by openssl.
#include <sys/stat.h>

#include <algorithm>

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

// The host's password callback, which gives no password: without one the
// engine would ask through the on-screen keyboard, which waits for a person
// wherever a display is open.
CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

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
    Hub().Import(e, 15, 0, reinterpret_cast<void*>(&NoPassword), 0);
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

  // The request and the certificate as transfers: they match; the request
  // and another owner's certificate do not.
  std::vector<char> reqTransfer(25097, 0), certTransfer(25097, 0), otherTransfer(25097, 0);
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(n, reqTransfer.data(), U16(req).c_str()), 0);
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(n, certTransfer.data(), U16(cert).c_str()), 0);
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(n, otherTransfer.data(), U16(pki / "Petrov.pem").c_str()), 0);
  std::vector<char16_t> uid(779, 0);
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(n, reqTransfer.data(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Certificate Request");
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(n, otherTransfer.data(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Petrov");
  CxBool32 match = 0;
  ASSERT_EQ(Hub().CertAndRequestTransferMatch(n, certTransfer.data(), reqTransfer.data(), &match), 0);
  EXPECT_NE(match, 0);
  match = -1;
  // No match: false, with the library's code for it.
  EXPECT_EQ(Hub().CertAndRequestTransferMatch(n, otherTransfer.data(), reqTransfer.data(), &match), 155);
  EXPECT_EQ(match, 0);
  // Reports of the two transfers name the subject.
  std::vector<char16_t> report(8449, 0);
  ASSERT_EQ(Hub().GetPublicKeyPropertiesByTransfer(n, reqTransfer.data(), report.data()), 0);
  EXPECT_NE(std::u16string(report.data()).find(u"Ivanov Ivan"), std::u16string::npos);
  report.assign(8449, 0);
  ASSERT_EQ(Hub().GetPublicKeyPropertiesByTransfer(n, otherTransfer.data(), report.data()), 0);
  EXPECT_NE(std::u16string(report.data()).find(u"Petrov"), std::u16string::npos);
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
  // Key usage as a number with its critical flag: the same as by names.
  Set(e, 41, "3(1)");
  Set(e, 42, "");
  ASSERT_EQ(Hub().GenerateNewSSK(e), 0);
  const std::string text = ReqText(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: GOST R 34.10-2001"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos) << text;
}

// The signed content of a transfer text, through openssl.
// The engine's signatures carry the signer certificate only when asked to:
// openssl gets it beside.
Bytes TransferContent(const std::string& transfer, const std::string& caFile, const std::string& signer,
                      const TempDir& tmp) {
  WriteFile(tmp / "transfer.b64", transfer);
  int status = 1;
  Shell(std::string("base64 -d ") + (tmp / "transfer.b64") + " > " + (tmp / "transfer.der") + " && " + kOpenssl +
            " cms" + kEngine + " -verify -binary -inform DER -in " + (tmp / "transfer.der") + " -CAfile " + caFile +
            " -certfile " + signer + " -out " + (tmp / "content"),
        &status);
  return status == 0 ? ReadFile(tmp / "content") : Bytes();
}
int32_t Le32(const Bytes& b, size_t at) {
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

TEST_F(MproKeys, OwnCertificateTransferOpensInOpensslWithTheBlockLayout) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  std::vector<char> transfer(25097, 0);
  ASSERT_EQ(Hub().ExcludeSelfPublicKeyTransfer(e, transfer.data()), 0);
  Bytes content = TransferContent(transfer.data(), u.dir / "ca/ca.cer", u.dir / "self.pem", tmp);
  ASSERT_EQ(content.size(), 8452u);
  const std::string self = ReadText(u.dir / "self.pem");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(content.data())), "Ivanov");
  EXPECT_EQ(Le32(content, 256), int32_t(self.size()));
  EXPECT_EQ(std::string(content.begin() + 260, content.begin() + 260 + long(self.size())), self);
  // The engine reads its own transfer back.
  std::vector<char16_t> uid(779, 0);
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(e, transfer.data(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Ivanov");
  // A reader with a display: the visual block.
  Set(e, 29, "1");
  ASSERT_EQ(Hub().ExcludeSelfPublicKeyTransfer(e, transfer.data()), 0);
  content = TransferContent(transfer.data(), u.dir / "ca/ca.cer", u.dir / "self.pem", tmp);
  ASSERT_EQ(content.size(), 8708u);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 5), (Bytes{0x01, 0x00, 0x02, '5', '5'}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(content.data() + 256)), "Ivanov");
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(e, transfer.data(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Ivanov");
}

TEST_F(MproKeys, UidOfACrProBlockSignedByOpensslAndAnAlteredCopyFails) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  const Pki& pki = Pki::Get();
  Bytes block(13828, 0);
  const std::string uid = "Petrov", name = "Petrov.cer";
  const Bytes cert = ReadFile(pki / "Petrov.pem");
  std::copy(uid.begin(), uid.end(), block.begin());
  std::copy(name.begin(), name.end(), block.begin() + 256);
  block[512] = uint8_t(cert.size());
  block[513] = uint8_t(cert.size() >> 8);
  std::copy(cert.begin(), cert.end(), block.begin() + 516);
  WriteFile(tmp / "block", block);
  // -binary: without it openssl cuts the content at its first zero byte.
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nodetach -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "block") + " -out " +
        (tmp / "signed"));
  Bytes signed_ = ReadFile(tmp / "signed");
  const std::string transfer = Shell("base64 -w0 " + (tmp / "signed"));
  std::vector<char16_t> out(779, 0);
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(e, transfer.c_str(), out.data()), 0);
  EXPECT_EQ(U8(out.data()), "Petrov");
  // The block's own bytes altered: the signature fails, no UID.
  const Bytes pattern(uid.begin(), uid.end());
  auto at = std::search(signed_.begin(), signed_.end(), pattern.begin(), pattern.end());
  ASSERT_NE(at, signed_.end());
  *at = 'Q';
  WriteFile(tmp / "altered", signed_);
  const std::string altered = Shell("base64 -w0 " + (tmp / "altered"));
  out.assign(779, 0);
  EXPECT_NE(Hub().GetUIDByPublicKeyTransfer(e, altered.c_str(), out.data()), 0);
  EXPECT_EQ(out[0], 0);
  // An MPro1 block that declares more data than it can hold: -112.
  Bytes mpro1(8452, 0);
  std::copy(uid.begin(), uid.end(), mpro1.begin());
  mpro1[256] = 0x01;
  mpro1[257] = 0x23;  // 8961
  WriteFile(tmp / "mpro1", mpro1);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nodetach -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "mpro1") + " -out " +
        (tmp / "mpro1.p7"));
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, Shell("base64 -w0 " + (tmp / "mpro1.p7")).c_str(), out.data()), -112);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, "", out.data()), -101);
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, "!!!", out.data()), -101);
}

}  // namespace
}  // namespace mptest
