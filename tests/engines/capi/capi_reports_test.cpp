// The report line builders over the CryptoAPI stand-in, with openssl's
// certificates: names, serial, key usage, key identifier, key block and
// dates as openssl prints them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "capi_reports.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace capi_reports;

using cxtest::Shell;
Bytes Read(const std::string& path) { return cxtest::ReadBytes(path); }

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// Upper-case hex digits of a text, everything else dropped.
std::string HexDigits(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class CapiReports : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/cx_capi_reports_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FDir = dir;
    setenv("CX_CAPI_HOME", (FDir + "/home").c_str(), 1);
    FWrapper = std::make_unique<capi::TCryptoAPI20_DLL>(u"");
    ASSERT_TRUE(FWrapper->IsAddLibraryLoaded());
    FApi.CryptDecodeObject = FWrapper->Crypt32().FCryptDecodeObject;
    FApi.CryptFindOIDInfo = FWrapper->Crypt32().FCryptFindOIDInfo;
  }
  void TearDown() override {
    if (FCert) FWrapper->Crypt32().FCertFreeCertificateContext(FCert);
    FWrapper.reset();
    EXPECT_EQ(system(("rm -rf '" + FDir + "'").c_str()), 0);
  }
  // A self-signed CA certificate (usage 0x06) valid for the days, as a context.
  const CERT_INFO& MakeCA(const std::string& subject, int days) {
    Shell("cd '" + FDir + "' && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
          " -keyout ca.key -subj '" + subject + "' -days " + std::to_string(days) +
          " -addext keyUsage=critical,keyCertSign,cRLSign"
          " -addext extendedKeyUsage=clientAuth,emailProtection -outform DER -out ca.cer");
    const Bytes der = Read(FDir + "/ca.cer");
    EXPECT_EQ(FWrapper->FCreateCertContextByBuffer(der.data(), int32_t(der.size()), FCert), 0);
    return *FCert->pCertInfo;
  }
  std::string OpensslX509(const std::string& options) {
    return Shell("openssl x509 -inform DER -in '" + FDir + "/ca.cer' -noout " + options);
  }
  std::string FDir;
  std::unique_ptr<capi::TCryptoAPI20_DLL> FWrapper;
  TReportApi FApi;
  PCCERT_CONTEXT FCert = nullptr;
};

TEST(CapiReportValues, KeyUsageAndDottedBytes) {
  const struct {
    uint8_t Usage;
    const char16_t* Text;
  } kUsages[] = {{0xC0, u"DigitalSignature;NonRepudiation(C0)"},
                 {0x06, u"KeyCertSign;OffLineCrlSign;CrlSign(6)"},
                 {0x00, u"(0)"},
                 {0x21, u"KeyEncipherment;EncipherOnly(21)"}};
  for (const auto& c : kUsages) EXPECT_EQ(KeyUsageToStr(c.Usage), c.Text);
  const BYTE ip[] = {192, 168, 0, 1};
  EXPECT_EQ(BytesToDottedStr(ip, 4), u"192.168.0.1");
  EXPECT_EQ(BytesToDottedStr(ip, 0), u"");
}

// Subject lines in the fixed key order (CN before O before both OU), the
// serial as openssl prints it, issuer lines with I, the CA's usage and
// extended usage, the key identifier openssl wrote.
TEST_F(CapiReports, HeaderOfACACertificate) {
  const CERT_INFO& info = MakeCA("/OU=Second/O=Bank/OU=First/CN=Root CA", 30);
  const std::string header = U8(GetCertHeaderReport(FApi, info));
  const std::string serial = HexDigits(OpensslX509("-serial").substr(7));
  std::string sn = serial;
  if (!sn.empty() && std::string("89ABCDEF").find(sn[0]) != std::string::npos) sn = "00" + sn;
  const std::string skidText = OpensslX509("-ext subjectKeyIdentifier");
  const std::string skid = HexDigits(skidText.substr(skidText.find('\n') + 1));
  ASSERT_FALSE(skid.empty());
  std::string spkid;
  for (size_t i = 0; i < skid.size(); i += 4) spkid += (i ? " " : "") + skid.substr(i, 4);
  const std::string expected = "CN=Root CA\r\nO=Bank\r\nOU=Second\r\nOU=First\r\nSN=" + sn +
                               "\r\nICN=Root CA\r\nIO=Bank\r\nIOU=Second\r\nIOU=First\r\n"
                               "SKU=KeyCertSign;OffLineCrlSign;CrlSign(6)\r\n";
  EXPECT_EQ(header.substr(0, expected.size()), expected);
  const size_t pku = header.find("PKU=");
  ASSERT_NE(pku, std::string::npos);
  const std::string pkuLine = header.substr(pku, header.find("\r\n", pku) - pku);
  EXPECT_NE(pkuLine.find("(1.3.6.1.5.5.7.3.2);"), std::string::npos) << pkuLine;
  EXPECT_EQ(pkuLine.substr(pkuLine.size() - 19), "(1.3.6.1.5.5.7.3.4)") << pkuLine;
  EXPECT_NE(header.find("\r\nSPKId=" + spkid + "\r\n"), std::string::npos) << header << "\n" << spkid;
}

// The reader's name lines: all fourteen keys, empty values included, a
// repeated attribute by its last value, no FIO=/SNAME=/GN= even when the
// name has them; the same for the issuer with I.
TEST_F(CapiReports, ReaderNameLines) {
  const CERT_INFO& info = MakeCA("/C=RU/OU=First/OU=Second/CN=Root CA/SN=Surname/GN=Given", 30);
  const std::string kFixed =
      "CN=Root CA\r\nC=RU\r\nS=\r\nL=\r\nO=\r\nOU=Second\r\nE=\r\nT=\r\nOGRN=\r\nOGRNIP=\r\n"
      "SNILS=\r\nINN=\r\nDC=\r\nST=\r\n";
  EXPECT_EQ(U8(GetNameReport(FApi, info.Subject, u"", ReaderOptions())), kFixed);
  std::string issuer;
  for (size_t at = 0; at < kFixed.size();) {
    const size_t end = kFixed.find("\r\n", at) + 2;
    issuer += "I" + kFixed.substr(at, end - at);
    at = end;
  }
  const std::string header = U8(GetCertHeaderReport(FApi, info, ReaderOptions()));
  EXPECT_EQ(header.rfind(kFixed + "SN=", 0), 0u) << header;
  EXPECT_NE(header.find("\r\n" + issuer + "SKU="), std::string::npos) << header;
  // The engine's form: one line per value, the extra keys after ST.
  EXPECT_EQ(U8(GetNameReport(FApi, info.Subject, u"")),
            "CN=Root CA\r\nC=RU\r\nOU=First\r\nOU=Second\r\nSNAME=Surname\r\nGN=Given\r\n");
}

// PKeyAlg=, a NotAfter= in 2086 with four digits and a NotBefore= with two,
// and the key's bit string (the end of openssl's public-key DER) in lines
// of nine groups, each ending in a blank, then an empty line.
TEST_F(CapiReports, KeyBlockAndDates) {
  const CERT_INFO& info = MakeCA("/CN=Long", 21915);
  const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
  const std::string text = U8(GetKeyValidityReport(FApi, key.PublicKey.pbData, key.PublicKey.cbData, key.Algorithm,
                                                   info.NotAfter, info.NotBefore));
  Shell("cd '" + FDir + "' && openssl pkey -engine gost -in ca.key -pubout -outform DER -out pub.der");
  const Bytes pub = Read(FDir + "/pub.der");
  ASSERT_GE(pub.size(), 66u);
  const Bytes bits(pub.end() - 66, pub.end());
  ASSERT_EQ(key.PublicKey.cbData, 66u);
  std::string block = "PKey=\r\n";
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i && i % 2 == 0) block += ' ';
    if (i && i % 18 == 0) block += "\r\n";
    block += kDigits[bits[i] >> 4];
    block += kDigits[bits[i] & 15];
  }
  block += "\r\n\r\n";
  ASSERT_GE(text.size(), block.size());
  EXPECT_EQ(text.substr(text.size() - block.size()), block);
  EXPECT_EQ(text.rfind("PKeyAlg=", 0), 0u);
  // GOST 2012 256-bit key, parameter set A, with its digest.
  EXPECT_NE(text.find("1.2.643.7.1.1.1.1, Parameters: 3013 0607 2A85 0302 0223 0106 082A 8503 0701 0102 02\r\n"),
            std::string::npos)
      << text;

  // openssl: notAfter=Dec 14 02:03:04 2086 GMT
  const std::string after = OpensslX509("-enddate -dateopt iso_8601");
  const std::string before = OpensslX509("-startdate -dateopt iso_8601");
  const auto Ours = [](const std::string& iso, bool four) {
    // iso: notAfter=2086-12-14 02:03:04Z
    const std::string d = iso.substr(iso.find('=') + 1);
    return d.substr(8, 2) + "-" + d.substr(5, 2) + "-" + (four ? d.substr(0, 4) : d.substr(2, 2)) + " " +
           d.substr(11, 8) + " (GMT)";
  };
  ASSERT_EQ(after.substr(9, 4), "2086");
  EXPECT_NE(text.find("\r\nNotAfter=" + Ours(after, true) + "\r\nNotBefore=" + Ours(before, false) + "\r\n"),
            std::string::npos)
      << text;
}

// The whole report on certificate bytes: header, CertVer=, key part, the
// thumbprint openssl computes, and the chain code where "openssl verify"
// names the same fault: a self-signed CA outside the user's "ROOT" (54), a
// certificate of an unknown issuer (65), and 0 once the CA is a root.
TEST_F(CapiReports, WholeReportWithChainCodes) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout u.key"
            " -subj '/CN=User' -out u.csr && openssl x509 -engine gost -req -in u.csr -CA ca.cer -CAform DER"
            " -CAkey ca.key -set_serial 0x83 -days 10 -outform PEM -out u.pem"
            " && openssl x509 -in ca.cer -inform DER -out ca.pem");
  const Bytes ca = Read(FDir + "/ca.cer"), user = Read(FDir + "/u.pem");
  const auto Report = [&](const Bytes& cert) {
    capi::TPubKeyIdentifiers ids;
    std::u16string header, key;
    bool bCert = false;
    EXPECT_EQ(FWrapper->GetPublicKeyReportHeaderByCertBuffer(ids, cert.data(), uint32_t(cert.size()), header), 0);
    EXPECT_EQ(FWrapper->GetPublicKeyReportByCertBuffer(cert.data(), uint32_t(cert.size()), bCert, key), 0);
    EXPECT_TRUE(bCert);
    return U8(header + key);
  };
  const auto Verify = [&](const std::string& args) {
    FILE* p = popen((d + "openssl verify -engine gost " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[1024];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  };
  const std::string self = Report(ca);
  EXPECT_NE(Verify("-no-CAfile -no-CApath -no-CAstore ca.pem").find("self-signed"), std::string::npos);
  const std::string kUntrusted =
      "\r\nCheckRes=54\r\nCheckMsg=Ошибка проверки сертификата: The certificate or certificate chain is based on "
      "an untrusted root.";
  EXPECT_EQ(self.substr(self.size() - kUntrusted.size()), kUntrusted) << self;
  EXPECT_EQ(self.rfind("CN=Root CA\r\nO=Bank\r\nSN=", 0), 0u) << self;
  EXPECT_NE(self.find("\r\nCertSignAlg="), std::string::npos);
  EXPECT_NE(self.find("\r\nCertSign=\r\n"), std::string::npos);
  EXPECT_NE(self.find("\r\nCertVer=3\r\nPKeyAlg="), std::string::npos) << self;

  std::string user1 = Report(user);
  EXPECT_NE(Verify("-no-CAfile -no-CApath -no-CAstore u.pem").find("unable to get local issuer"), std::string::npos);
  const std::string kIncomplete =
      "\r\nCheckRes=65\r\nCheckMsg=Ошибка проверки сертификата: The certificate chain is not complete.";
  EXPECT_EQ(user1.substr(user1.size() - kIncomplete.size()), kIncomplete) << user1;
  EXPECT_EQ(user1.rfind("CN=User\r\nSN=0083\r\nICN=Root CA\r\nIO=Bank\r\n", 0), 0u) << user1;

  // The CA into the user's "ROOT"; the report now ends in CheckRes=0.
  HCERTSTORE root = FWrapper->Crypt32().FCertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT caCert = nullptr;
  ASSERT_EQ(FWrapper->FCreateCertContextByBuffer(ca.data(), int32_t(ca.size()), caCert), 0);
  ASSERT_TRUE(FWrapper->Crypt32().FCertAddCertificateContextToStore(root, caCert, CERT_STORE_ADD_ALWAYS, nullptr));
  FWrapper->Crypt32().FCertFreeCertificateContext(caCert);
  FWrapper->Crypt32().FCertCloseStore(root, 0);
  EXPECT_NE(Verify("-CAfile ca.pem u.pem").find("u.pem: OK\n"), std::string::npos);
  const std::string user2 = Report(user);
  const std::string fingerprint = Shell(d + "openssl x509 -in u.pem -noout -fingerprint -sha1");
  const std::string thmb = HexDigits(fingerprint.substr(fingerprint.find('=') + 1));
  ASSERT_EQ(thmb.size(), 40u);
  const std::string kTail = "\r\n\r\nThmb=" + thmb + "\r\nCheckRes=0";
  EXPECT_EQ(user2.substr(user2.size() - kTail.size()), kTail) << user2;
}

// The report by UID over stores built from the folders: the CA folder gives
// the roots and issuers, the abonents folder the correspondents; serial UIDs
// keep their sign byte, attribute UIDs take the last attribute; a second
// look-up with the same settings reuses the stores.
TEST_F(CapiReports, ReportByUIDFromTheFolders) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "mkdir ab cadir && openssl x509 -inform DER -in ca.cer -out cadir/ca.cer");
  const struct {
    const char* Subject;
    const char* Serial;
  } kCerts[] = {{"/CN=First/CN=Second/OU=One/OU=Two", "0x83"}, {"/CN=Other", "0x010AFF"}};
  for (const auto& c : kCerts)
    Shell(d + "openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout u.key -subj '" +
          c.Subject + "' -out u.csr && openssl x509 -engine gost -req -in u.csr -CA ca.cer -CAform DER -CAkey ca.key"
          " -set_serial " + c.Serial + " -days 10 -outform DER -out ab/" + std::string(c.Serial + 2) + ".cer");
  capi::TPubKeyIdentifiers ids;
  ids.aUIDLocation = u"2.5.4.3";
  ids.aContainerNameLocation = u"2.5.4.3";
  ids.aAbonentCertPath = plat::Utf8ToUtf16(FDir + "/ab");
  ids.aCACertificate = plat::Utf8ToUtf16(FDir + "/cadir");
  std::u16string report;
  ASSERT_EQ(FWrapper->GetPublicKeyReport(u"Second", ids, report), 0);
  std::string text = U8(report);
  EXPECT_EQ(text.rfind("CN=First\r\nCN=Second\r\nOU=One\r\nOU=Two\r\nSN=0083\r\nICN=Root CA\r\nIO=Bank\r\n", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("CertVer="), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 12), "\r\nCheckRes=0") << text;
  EXPECT_EQ(FWrapper->GetPublicKeyReport(u"First", ids, report), 11);
  EXPECT_EQ(FWrapper->GetPublicKeyReport(u"Nobody", ids, report), 11);
  ASSERT_EQ(FWrapper->GetPublicKeyReport(u"Other", ids, report), 0);
  EXPECT_EQ(U8(report).rfind("CN=Other\r\nSN=010AFF\r\n", 0), 0u);

  ids.aUIDLocation = u"SN";
  ASSERT_EQ(FWrapper->GetPublicKeyReport(u"0083", ids, report), 0);
  EXPECT_EQ(U8(report).rfind("CN=First\r\n", 0), 0u);
  EXPECT_EQ(FWrapper->GetPublicKeyReport(u"0084", ids, report), 11);
  ASSERT_EQ(FWrapper->GetPublicKeyReport(u"010AFF", ids, report), 0);
  EXPECT_EQ(U8(report).rfind("CN=Other\r\n", 0), 0u);

  // Without a location, or a container name location, nothing is looked up.
  ids.aContainerNameLocation.clear();
  EXPECT_EQ(FWrapper->GetPublicKeyReport(u"010AFF", ids, report), 11);
  PCCERT_CONTEXT cert = nullptr;
  EXPECT_EQ(FWrapper->GetPublicKeyObjects(ids, u"010AFF", false, cert), 32);
  ids.aUIDLocation.clear();
  EXPECT_EQ(FWrapper->GetPublicKeyObjects(ids, u"010AFF", false, cert), 20);
  EXPECT_EQ(cert, nullptr);
}

}  // namespace
