// Key generation of the Message-PRO engine as a host drives it through
// cxhub2x.so: the request checked by openssl, the certificate an openssl CA
// issues for it, and signatures of the new key set checked by openssl.
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;
using cxtest::files::NamesIn;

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

class MproKeys : public MproHubTest {
 protected:
  CxhubEngine* Engine(const std::string& self, const std::string& keys, const TUserDirs& u) {
    return UserEngine(self, keys, u, &NoPassword);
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
                      const cxtest::TTempFolder& tmp) {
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
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, Shell("base64 -w0 " + (tmp / "mpro1.p7")).c_str(), out.data()),
            CX_MPRO_TRANSFER_EXTRACT);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, "", out.data()), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().GetUIDByPublicKeyTransfer(e, "!!!", out.data()), CX_MPRO_BAD_ARGUMENT);
}


// A certificate for Petrov's key with the given subject, issued by the test CA.
std::string IssueFor(const std::string& subject, const std::string& out, const std::string& serial) {
  const Pki& pki = Pki::Get();
  RunOk(std::string(kOpenssl) + " req" + kEngine + " -new -key " + (pki / "Petrov.key") + " -subj '" + subject +
        "' -out " + out + ".csr");
  RunOk(std::string(kOpenssl) + " x509" + kEngine + " -req -in " + out + ".csr -CA " + (pki / "ca.pem") +
        " -CAkey " + (pki / "ca.key") + " -set_serial " + serial + " -days 30 -out " + out);
  return out;
}

TEST_F(MproKeys, TransfersSavedAndIncludedIntoTheDirectories) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  const Pki& pki = Pki::Get();
  std::vector<char> transfer(25097, 0);
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(pki / "Petrov.pem").c_str()), 0);
  // The certificate's PEM text lands as Tmp_cert.pem in the folder given.
  fs::create_directories(tmp / "out");
  ASSERT_EQ(Hub().SavePublicKeyFromTransfer(e, U16(tmp / "out").c_str(), transfer.data()), 0);
  // The PEM block up to its end marker: the line break after it stays out.
  const std::string petrov = ReadText(pki / "Petrov.pem");
  ASSERT_EQ(petrov.back(), '\n');
  EXPECT_EQ(ReadText(tmp / "out/Tmp_cert.pem"), petrov.substr(0, petrov.size() - 1));
  EXPECT_EQ(Hub().SavePublicKeyFromTransfer(e, U16(tmp / "missing/dir").c_str(), transfer.data()), CX_MPRO_FILE_IO);

  // Into the certificates directory under its UID; the earlier one moved aside.
  WriteFile(u.dir / "certs/Petrov.cer", std::string("old"));
  ASSERT_EQ(Hub().IncludePublicKeyTransfer(e, transfer.data()), 0);
  EXPECT_EQ(ReadText(u.dir / "certs/Petrov.cer"), petrov.substr(0, petrov.size() - 1));
  EXPECT_EQ(ReadText(u.dir / "certs/Petrov.001"), "old");
  const std::vector<std::string> before = NamesIn(u.dir / "certs");
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const std::string& f) { return f.rfind("crt", 0) == 0; }),
            0);

  // A certificate whose UID would name a path outside: -110, nothing written.
  const std::string evil = IssueFor("/CN=..\\/evil/O=Bank", tmp / "evil.pem", "0x5A10");
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(evil).c_str()), 0);
  EXPECT_EQ(Hub().IncludePublicKeyTransfer(e, transfer.data()), CX_MPRO_BAD_UID);
  EXPECT_EQ(NamesIn(u.dir / "certs"), before);
  EXPECT_FALSE(fs::exists(u.dir / "evil.cer"));
  // A transfer that fails its signature check writes nothing either.
  std::string altered = transfer.data();
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_NE(Hub().IncludePublicKeyTransfer(e, altered.c_str()), 0);
  EXPECT_EQ(Hub().IncludePublicKeyTransfer(e, ""), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(NamesIn(u.dir / "certs"), before);

  // Without a certificates directory the certificate joins the cache only.
  CxhubEngine* cacheOnly = Engine(u.dir / "self.pem", u.dir / "keys", u);
  Set(cacheOnly, 2, "");
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(pki / "Sidorov.pem").c_str()), 0);
  std::vector<char> again(25097, 0);
  EXPECT_NE(Hub().GetPublicKeyTransfer(cacheOnly, u"Sidorov", again.data()), 0);
  ASSERT_EQ(Hub().IncludePublicKeyTransfer(cacheOnly, transfer.data()), 0);
  EXPECT_EQ(Hub().GetPublicKeyTransfer(cacheOnly, u"Sidorov", again.data()), 0);
  EXPECT_EQ(NamesIn(u.dir / "certs"), before);

  // A CA certificate: ca.cer is taken, so the next numbered name, as it came.
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(pki / "ca.pem").c_str()), 0);
  ASSERT_EQ(Hub().IncludeCACertificateFromTransfer(e, transfer.data()), 0);
  EXPECT_EQ(NamesIn(u.dir / "ca"), (std::vector<std::string>{"ca.cer", "ca00001.cer"}));
  EXPECT_EQ(ReadFile(u.dir / "ca/ca00001.cer"), ReadFile(pki / "ca.pem"));
}

// The renewed common name: the old one without its stamp, a blank and the
// time of the renewal.
const std::regex kRenewedIvanov("Subject: CN=Ivanov \\(\\d\\d-\\d\\d-\\d{4} \\d\\d-\\d\\d-\\d\\d\\),O=Bank\n");

TEST_F(MproKeys, RemoteGenerationWithBareTextsRenewsTheSubjectAndReplacesTheCertificate) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  Set(e, 28, "6");
  std::vector<char16_t> report(8449, 0);
  EXPECT_EQ(Hub().GetReport(e, u"", report.data()), CX_MPRO_NO_REMOTE_GEN_PATH);

  std::vector<char> out(25097, 0);
  int32_t step = 20;
  ASSERT_EQ(Hub().RemoteGenerateStartEx(e, nullptr, out.data(), &step), 0);
  EXPECT_EQ(step, 1);
  const std::string request = out.data();
  EXPECT_EQ(request.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << request;
  WriteFile(tmp / "req.pem", request);
  std::string text = ReqText(tmp / "req.pem");
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, kRenewedIvanov)) << text;
  // The report of the last request, from its copy beside the own certificate.
  ASSERT_EQ(Hub().GetReport(e, u"", report.data()), 0);
  EXPECT_NE(std::u16string(report.data()).find(u"CN=Ivanov ("), std::u16string::npos);

  // The bank's certificate for it replaces the own certificate.
  const Pki& pki = Pki::Get();
  const std::string cert = tmp / "new.pem";
  RunOk(std::string(kOpenssl) + " x509" + kEngine + " -req -in " + (tmp / "req.pem") + " -CA " + (pki / "ca.pem") +
        " -CAkey " + (pki / "ca.key") + " -set_serial 0x5A20 -days 30 -out " + cert);
  std::string certText = ReadText(cert);
  // A certificate of another key is refused and changes nothing.
  std::string other = ReadText(pki / "Petrov.pem");
  step = 20;
  EXPECT_EQ(Hub().RemoteGenerateFinishEx(e, other.data(), &step), CX_MPRO_CERT_KEY_MISMATCH);
  EXPECT_EQ(ReadFile(u.dir / "self.pem"), ReadFile(pki / "Ivanov.pem"));
  step = 20;
  ASSERT_EQ(Hub().RemoteGenerateFinishEx(e, certText.data(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(ReadText(u.dir / "self.pem"), certText);
  const std::vector<std::string> certs = NamesIn(u.dir / "certs");
  EXPECT_EQ(std::count_if(certs.begin(), certs.end(), [](const std::string& f) { return f.rfind("Ivanov (", 0) == 0; }),
            1);

  // The next signature is the new key's: it verifies with the new
  // certificate and not with the old one.
  std::vector<uint8_t> data = {'p', 'a', 'y'};
  WriteFile(tmp / "data", Bytes(data.begin(), data.end()));
  std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(e)));
  int32_t len = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &len, nullptr), 0);
  WriteFile(tmp / "sig", Bytes(sig.begin(), sig.begin() + len));
  for (const auto& [signer, expected] : {std::pair{cert, 0}, std::pair{pki / "Ivanov.pem", 1}}) {
    int status = 1;
    Shell(std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform DER -nointern -in " + (tmp / "sig") +
              " -content " + (tmp / "data") + " -CAfile " + (pki / "ca.pem") + " -certfile " + signer +
              " -out /dev/null 2>/dev/null",
          &status);
    EXPECT_EQ(status != 0, expected != 0) << signer;
  }

  // A second renewal replaces the stamp instead of adding one.
  step = 20;
  ASSERT_EQ(Hub().RemoteGenerateStartEx(e, nullptr, out.data(), &step), 0);
  WriteFile(tmp / "req2.pem", std::string(out.data()));
  text = ReqText(tmp / "req2.pem");
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, kRenewedIvanov)) << text;
}

TEST_F(MproKeys, RemoteGenerationWithTransfersAndTheStepTable) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  std::vector<char> out(25097, 0);
  int32_t step = 0;
  ASSERT_EQ(Hub().RemoteGenerateStartEx(e, nullptr, out.data(), &step), 0);
  EXPECT_EQ(step, 1);
  // The transfer names the renewed UID and carries the request.
  std::vector<char16_t> uid(779, 0);
  ASSERT_EQ(Hub().GetUIDByPublicKeyTransfer(e, out.data(), uid.data()), 0);
  const std::string newUID = U8(uid.data());
  EXPECT_TRUE(std::regex_match(newUID, std::regex("Ivanov \\(\\d\\d-\\d\\d-\\d{4} \\d\\d-\\d\\d-\\d\\d\\)"))) << newUID;
  Bytes content = TransferContent(out.data(), u.dir / "ca/ca.cer", u.dir / "self.pem", tmp);
  ASSERT_EQ(content.size(), 8452u);
  WriteFile(tmp / "req.pem", Bytes(content.begin() + 260, content.begin() + 260 + Le32(content, 256)));
  EXPECT_NE(ReqText(tmp / "req.pem").find("verify OK"), std::string::npos);

  // The bank answers with a transfer of the certificate.
  const Pki& pki = Pki::Get();
  const std::string cert = tmp / "new.pem";
  RunOk(std::string(kOpenssl) + " x509" + kEngine + " -req -in " + (tmp / "req.pem") + " -CA " + (pki / "ca.pem") +
        " -CAkey " + (pki / "ca.key") + " -set_serial 0x5A21 -days 30 -out " + cert);
  std::vector<char> answer(25097, 0);
  ASSERT_EQ(Hub().GetPublicKeyTransferByFile(e, answer.data(), U16(cert).c_str()), 0);
  step = 0;
  ASSERT_EQ(Hub().RemoteGenerateFinishEx(e, answer.data(), &step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(ReadFile(u.dir / "self.pem"), ReadFile(cert));
  EXPECT_EQ(ReadFile(u.dir / "certs/" + newUID + ".cer"), ReadFile(cert));

  // Only the "Ex" forms are served.
  EXPECT_EQ(Hub().RemoteGenerateStart(e, out.data()), -1);
  EXPECT_EQ(Hub().RemoteGenerateFinish(e, out.data()), -1);
  // Without an own certificate: the next step of the table, or the code.
  CxhubEngine* none = Engine(tmp / "nocert/self.pem", u.dir / "keys", u);
  for (const auto& [entry, expected] : {std::pair{10, 12}, std::pair{0, 2}, std::pair{20, 22}}) {
    step = entry;
    EXPECT_EQ(Hub().RemoteGenerateStartEx(none, nullptr, out.data(), &step), 0) << entry;
    EXPECT_EQ(step, expected);
    step = entry == 10 ? 0 : entry;
    EXPECT_EQ(Hub().RemoteGenerateFinishEx(none, answer.data(), &step), 0) << entry;
    EXPECT_EQ(step, (entry == 10 ? 0 : entry) + 2);
  }
  step = 5;
  EXPECT_NE(Hub().RemoteGenerateStartEx(none, nullptr, out.data(), &step), 0);
  EXPECT_EQ(step, 5);
}

// Keys for a token: the slot whose reader the settings name, the token's
// serial checked.
TEST_F(MproKeys, NewKeysOnATokenFindTheReaderSlotAndCheckTheSerial) {
  TUserDirs u("pse");
  cxtest::TTempFolder tokens;
  fs::create_directories(tokens / "etoken3");
  fs::create_directories(tokens / "rutoken");
  WriteFile(tokens / "tokens.ini", "[ETOKEN3:\\]\ndir=" + (tokens / "etoken3") +
                                       "\nname=eToken\nserial=0012AB\nreader=Aladdin Token 0\n"
                                       "[PKCS112:\\RTPKCS11ECP\\]\ndir=" + (tokens / "rutoken") +
                                       "\nname=Rutoken ECP\nserial=00A1B2\nreader=Aktiv Rutoken ECP 0\n");
  setenv("CX_MESPRO_TOKENS", (tokens / "tokens.ini").c_str(), 1);
  CxhubEngine* e = Engine(u.dir / "self.pem", u.dir / "keys", u);
  SetGeneration(e, "ETOKEN:\\NewKeys", tmp / "req.pem");
  Set(e, 44, "nosuchreader");
  EXPECT_EQ(Hub().GenerateNewSEK(e), CX_MPRO_NO_NEW_KEYS_SLOT);
  Set(e, 44, "aladdin");
  Set(e, 45, "ffff");
  EXPECT_EQ(Hub().GenerateNewSEK(e), CX_MPRO_WRONG_TOKEN_SERIAL);
  EXPECT_TRUE(fs::is_empty(tokens / "etoken3"));
  Set(e, 45, "12ab");
  EXPECT_EQ(Hub().GenerateNewSEK(e), 0);
  // Token paths are upper-cased; the token's folders ignore case.
  EXPECT_EQ(KeyFilesIn(tokens / "etoken3/NEWKEYS").size(), 1u);
  EXPECT_NE(ReqText(tmp / "req.pem").find("verify OK"), std::string::npos);
  // With a hashing reader asked for, a PKCS#11 token in an ordinary reader
  // is refused before anything is made on it.
  Set(e, 23, "PKCS112:\\RTPKCS11ECP\\NewKeys");
  Set(e, 44, "");
  Set(e, 45, "");
  Set(e, 29, "1");
  EXPECT_EQ(Hub().GenerateNewSEK(e), CX_MPRO_CTX_READER_NO_HARDWARE_DIGEST);
  EXPECT_TRUE(fs::is_empty(tokens / "rutoken"));
  unsetenv("CX_MESPRO_TOKENS");
}

// A library without the optional extension entries: the texts are ignored.
TEST(MproKeysDeath, LibraryWithoutResetExtensionsIgnoresTheExtensionTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CX_LIBRARY_ALIASES",
               ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_optional/mespro3.so").c_str(), 1);
        if (!Hub().Lib) std::exit(3);
        TUserDirs u("pse");
        cxtest::TTempFolder tmp;
        CxhubEngine* e = Hub().InitCryptoEngine(kType);
        auto set = [&](int i, const std::string& v) { Hub().SetCryptoParamValue(e, i, U16(v).c_str()); };
        set(1, u.dir / "self.pem");
        set(3, u.dir / "keys");
        set(9, tmp / "req.pem");
        set(23, tmp / "new");
        set(16, "Sidorov");
        set(39, "1");
        set(41, "DigitalSignature(1)");
        set(42, "1.3.6.1.5.5.7.3.2");
        set(43, "1.2.643.100.113.1");
        Hub().Import(e, 15, 0, reinterpret_cast<void*>(&NoPassword), 0);
        if (Hub().GenerateNewSEK(e) != 0) std::exit(4);
        const std::string text = Shell(std::string("(") + kOpenssl + " req" + kEngine + " -in " + (tmp / "req.pem") +
                                       " -noout -text -verify 2>&1)");
        const bool ok = text.find("verify OK") != std::string::npos && text.find("CN = Sidorov") != std::string::npos &&
                        text.find("X509v3") == std::string::npos;
        if (!ok) std::fprintf(stderr, "%s\n", text.c_str());
        std::exit(ok ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}
}  // namespace
}  // namespace mptest
