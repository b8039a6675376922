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
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "DerReader.h"
#include "capi2_h.h"
#include "capi_reports.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_home.h"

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

// The PKey= block of key bits: lines of nine 2-byte groups, then an empty line.
std::string KeyBlock(const Bytes& bits) {
  std::string block = "PKey=\r\n";
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i && i % 2 == 0) block += ' ';
    if (i && i % 18 == 0) block += "\r\n";
    block += kDigits[bits[i] >> 4];
    block += kDigits[bits[i] & 15];
  }
  return block + "\r\n\r\n";
}

class CapiReports : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_reports_"};
 protected:
  void SetUp() override {
    FWrapper = std::make_unique<capi::TCryptoAPI20_DLL>(u"");
    ASSERT_TRUE(FWrapper->IsAddLibraryLoaded());
    FApi.CryptDecodeObject = FWrapper->Crypt32().FCryptDecodeObject;
    FApi.CryptFindOIDInfo = FWrapper->Crypt32().FCryptFindOIDInfo;
  }
  void TearDown() override {
    if (FCert) FWrapper->Crypt32().FCertFreeCertificateContext(FCert);
    FWrapper.reset();
  }
  // A self-signed CA certificate (usage 0x06) valid for the days, as a
  // context; one per subject and term in a test pass.
  const CERT_INFO& MakeCA(const std::string& subject, int days) {
    EXPECT_TRUE(FHome.Cached("capi-reports-ca",
                             "openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
                             " -keyout ca.key -subj '" + subject + "' -days " + std::to_string(days) +
                             " -addext keyUsage=critical,keyCertSign,cRLSign"
                             " -addext extendedKeyUsage=clientAuth,emailProtection -outform DER -out ca.cer"));
    const Bytes der = Read(FDir + "/ca.cer");
    EXPECT_EQ(FWrapper->FCreateCertContextByBuffer(der.data(), int32_t(der.size()), FCert), 0);
    return *FCert->pCertInfo;
  }
  std::string OpensslX509(const std::string& options) {
    return Shell("openssl x509 -inform DER -in '" + FDir + "/ca.cer' -noout " + options);
  }
  const std::string FDir = FHome.Dir();
  std::unique_ptr<capi::TCryptoAPI20_DLL> FWrapper;
  TReportApi ReportApi() const { return FWrapper->ReportApi(); }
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
  const std::string header = U8(GetCertHeaderReport(FApi, info, nullptr, 0));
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
  const std::string header = U8(GetCertHeaderReport(FApi, info, nullptr, 0, ReaderOptions()));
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
  const std::string block = KeyBlock(bits);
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

// Request reports of openssl's request, DER and PEM alike, and of a CMC
// message carrying it: subject lines, PKU= before SKU=, the key block of
// the request's key, the request's own signature, its alternative names.
TEST_F(CapiReports, RequestReportsOfDerPemAndCmc) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout r.key"
            " -subj '/O=Bank/CN=Req' -addext keyUsage=digitalSignature,nonRepudiation"
            " -addext extendedKeyUsage=clientAuth -addext subjectAltName=email:req@bank.ru -outform DER -out r.der"
            " && openssl x509 -inform DER -in ca.cer -out ca.pem"
            " && openssl req -inform DER -in r.der -out r.pem"
            " && openssl pkey -engine gost -in r.key -pubout -outform DER -out r.pub");
  const Bytes der = Read(FDir + "/r.der"), pem = Read(FDir + "/r.pem"), pub = Read(FDir + "/r.pub");
  // The CMC: PKIData with the request as tagged request 1, signed by the CA
  // with the PKIData content type.
  cx::TDerElement outer;
  ASSERT_TRUE(cx::ReadDerElement(der.data(), 0, der.size(), outer));
  const size_t head = outer.Head;
  std::string body;
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = head; i < der.size(); ++i) body += std::string{kDigits[der[i] >> 4], kDigits[der[i] & 15]};
  {
    std::ofstream cnf(FDir + "/pki.cnf");
    cnf << "asn1=SEQUENCE:pkidata\n[pkidata]\nctl=SEQUENCE:empty\nreq=SEQUENCE:reqs\ncms=SEQUENCE:empty\n"
           "oth=SEQUENCE:empty\n[empty]\n[reqs]\nr1=IMPLICIT:0C,SEQUENCE:tcr\n[tcr]\nid=INTEGER:1\n"
           "req=IMPLICIT:16U,FORMAT:HEX,OCTETSTRING:" << body << "\n";
  }
  Shell(d + "openssl asn1parse -genconf pki.cnf -noout -out pki.der && openssl cms -engine gost -sign -nodetach"
            " -binary -outform DER -econtent_type 1.3.6.1.5.5.7.12.2 -in pki.der -signer ca.pem -inkey ca.key"
            " -out cmc.p7m");
  const Bytes cmc = Read(FDir + "/cmc.p7m");
  // A CMC body without a tagged request.
  {
    std::ofstream cnf(FDir + "/empty.cnf");
    cnf << "asn1=SEQUENCE:pkidata\n[pkidata]\nctl=SEQUENCE:empty\nreq=SEQUENCE:empty\ncms=SEQUENCE:empty\n"
           "oth=SEQUENCE:empty\n[empty]\n";
  }
  Shell(d + "openssl asn1parse -genconf empty.cnf -noout -out none.der && openssl cms -engine gost -sign -nodetach"
            " -binary -outform DER -econtent_type 1.3.6.1.5.5.7.12.2 -in none.der -signer ca.pem -inkey ca.key"
            " -out none.p7m");
  const Bytes none = Read(FDir + "/none.p7m");

  const auto Report = [&](const Bytes& bytes, int32_t& code) {
    std::u16string header, body;
    bool bReq = false;
    code = FWrapper->GetPublicKeyReportByRequestBuffer(bytes.data(), uint32_t(bytes.size()), bReq, body);
    if (code != 0) return std::string();
    EXPECT_TRUE(bReq);
    EXPECT_EQ(FWrapper->GetPublicKeyReportHeaderByRequestBuffer(bytes.data(), uint32_t(bytes.size()), header), 0);
    return U8(header + body);
  };
  int32_t code = -1;
  const std::string report = Report(der, code);
  ASSERT_EQ(code, 0);
  const std::string kStart = "CN=Req\r\nO=Bank\r\nPKU=";
  EXPECT_EQ(report.rfind(kStart, 0), 0u) << report;
  EXPECT_NE(report.find("(1.3.6.1.5.5.7.3.2)\r\nSKU=DigitalSignature;NonRepudiation(C0)\r\nPKeyAlg="),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(KeyBlock(Bytes(pub.end() - 66, pub.end())) + "CertSignAlg="), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nCertSign=\r\n"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 20), "AltE=req@bank.ru\r\n\r\n") << report;
  EXPECT_EQ(report.find("NotAfter="), std::string::npos);
  EXPECT_EQ(Report(pem, code), report);
  EXPECT_EQ(code, 0);
  // The CMC message is no signed structure of its own: its report has no
  // signature lines, the rest is the bare request's.
  const size_t sign = report.find("CertSignAlg="), signEnd = report.find("AltE=");
  ASSERT_LT(sign, signEnd);
  EXPECT_EQ(Report(cmc, code), report.substr(0, sign) + report.substr(signEnd));
  EXPECT_EQ(code, 0);
  // Without a tagged request: the text retry has the last word (15); the
  // buffer's UID, without that retry, tells 85.
  Report(none, code);
  EXPECT_EQ(code, 15);
  std::u16string noUID;
  EXPECT_EQ(FWrapper->GetUIDFromReqBuffer(none.data(), int32_t(none.size()), u"2.5.4.3", noUID), 85);
  EXPECT_EQ(FWrapper->GetUIDFromReqBuffer(cmc.data(), int32_t(cmc.size()), u"2.5.4.3", noUID), 0);
  EXPECT_EQ(noUID, u"Req");
  const Bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'q', '!'};
  Report(junk, code);
  EXPECT_EQ(code, 15);

  // The UID of a request: the buffer takes DER (and CMC), not text.
  std::u16string uid;
  EXPECT_EQ(FWrapper->GetUIDFromReqBuffer(der.data(), int32_t(der.size()), u"2.5.4.3", uid), 0);
  EXPECT_EQ(uid, u"Req");
  EXPECT_EQ(FWrapper->GetUIDFromReqBuffer(der.data(), int32_t(der.size()), u"SN", uid), 0);
  EXPECT_EQ(uid, u"Certificate Serial Number");
  EXPECT_NE(FWrapper->GetUIDFromReqBuffer(pem.data(), int32_t(pem.size()), u"2.5.4.3", uid), 0);
  EXPECT_EQ(FWrapper->GetUIDFromReqFile(plat::Utf8ToUtf16(FDir + "/r.pem"), u"2.5.4.10", uid), 0);
  EXPECT_EQ(uid, u"Bank");
  // Request files of up to 4096 bytes: one of 4097 bytes is refused (6),
  // as is a missing one.
  {
    std::ofstream big(FDir + "/big.req", std::ios::binary);
    big << std::string(4097, 'A');
  }
  EXPECT_EQ(FWrapper->GetUIDFromReqFile(plat::Utf8ToUtf16(FDir + "/big.req"), u"2.5.4.3", uid), 6);
  EXPECT_EQ(FWrapper->GetUIDFromReqFile(plat::Utf8ToUtf16(FDir + "/none.req"), u"2.5.4.3", uid), 6);

  // The reader's form: a request larger than its 4096-byte buffer.
  std::vector<uint64_t> request;
  EXPECT_EQ(DecodeCertificateRequest(ReportApi(), der.data(), DWORD(der.size()), request, ReaderOptions()), 0);
  TReportOptions tiny = ReaderOptions();
  tiny.RequestBufferSize = 64;
  EXPECT_EQ(DecodeCertificateRequest(ReportApi(), der.data(), DWORD(der.size()), request, tiny), -117);
  EXPECT_EQ(DecodeCertificateRequest(ReportApi(), none.data(), DWORD(none.size()), request, ReaderOptions()), -26);
}

// CRL reports as "openssl crl -text" lists them: issuer lines, dates, the
// CRL number, the revoked serials with their dates; CheckRes=0 for the CA's
// CRL, 7 for a CRL of an issuer outside the stores and for one of a CA
// without key usage; two CRLs joined by END_OF_CRL.
TEST_F(CapiReports, CrlReports) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "mkdir cadir crls && openssl x509 -inform DER -in ca.cer -out ca.pem && cp ca.pem cadir/ca.cer"
            " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
            "default_md=md_gost12_256\\ndefault_crl_days=30\\n' > ca.cnf && touch index.txt && echo 05 > crlnumber"
            " && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout u.key"
            " -subj '/CN=User' -out u.csr"
            " && openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x83 -days 10 -out u.pem"
            " && openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -revoke u.pem"
            " -crl_reason keyCompromise"
            " && openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crls/a.crl"
            // A CA without key usage, and its CRL.
            " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout nku.key"
            " -subj '/CN=No Usage CA' -days 30 -out nku.pem && cp nku.pem cadir/nku.cer && rm -f index.txt"
            " && touch index.txt && openssl ca -engine gost -config ca.cnf -keyfile nku.key -cert nku.pem -gencrl"
            " -out nku.crl"
            // A CA outside the stores.
            " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout f.key"
            " -subj '/CN=Foreign CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out f.pem"
            " && openssl ca -engine gost -config ca.cnf -keyfile f.key -cert f.pem -gencrl -out f.crl");
  capi::TPubKeyIdentifiers ids;
  ids.aUIDLocation = u"2.5.4.3";
  ids.aContainerNameLocation = u"2.5.4.3";
  ids.aCACertificate = plat::Utf8ToUtf16(FDir + "/cadir");
  ids.aCRLPath = plat::Utf8ToUtf16(FDir + "/crls");
  std::u16string report;
  ASSERT_EQ(FWrapper->GetCRLReportByFile(ids, plat::Utf8ToUtf16(FDir + "/crls/a.crl"), true, report), 0);
  const std::string text = U8(report);
  const std::string crl = Shell(d + "openssl crl -in crls/a.crl -noout -text");
  // openssl: "Last Update: Dec 14 03:04:05 2026 GMT".
  const auto Date = [&](const std::string& key) {
    const size_t at = crl.find(key);
    struct tm tm{};
    strptime(crl.substr(at + key.size()).c_str(), "%b %d %H:%M:%S %Y", &tm);
    char out[32];
    strftime(out, sizeof out, "%d-%m-%y %H:%M:%S", &tm);
    return std::string(out);
  };
  const std::string expected = "ICN=Root CA\r\nIO=Bank\r\nNotBefore=" + Date("Last Update: ") +
                               " (GMT)\r\nNotAfter=" + Date("Next Update: ") + " (GMT)\r\nCRLSN=5\r\n";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text << "\n" << crl;
  EXPECT_NE(text.find("\r\nRList=\r\n0083 RDate=" + Date("Revocation Date: ") + " RCode=1\r\n\r\n\r\nCheckRes=0\r\n"),
            std::string::npos)
      << text << "\n" << crl;
  ASSERT_EQ(FWrapper->GetCRLReportByFile(ids, plat::Utf8ToUtf16(FDir + "/crls/a.crl"), false, report), 0);
  EXPECT_EQ(U8(report).find("RList="), std::string::npos);
  for (const char* foreign : {"/f.crl", "/nku.crl"}) {
    ASSERT_EQ(FWrapper->GetCRLReportByFile(ids, plat::Utf8ToUtf16(FDir + foreign), true, report), 0);
    const std::string one = U8(report);
    EXPECT_EQ(one.substr(one.size() - 14), "\r\nCheckRes=7\r\n") << foreign << one;
  }
  EXPECT_EQ(FWrapper->GetCRLReportByFile(ids, plat::Utf8ToUtf16(FDir + "/none.crl"), true, report), 15);

  // All CRLs of the stores: one, then two.
  ASSERT_EQ(FWrapper->GetCRLsReport(ids, true, report), 0);
  EXPECT_EQ(U8(report), text);
  // The stores are built once per setting: a new wrapper sees the new file.
  // A CRL of a CA nobody trusts counts for nobody, and the report lists it
  // with CheckRes=7; once its CA is trusted, with CheckRes=0.
  Shell(d + "cp f.crl crls/f.crl");
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "the foreign CA trusted" : "the foreign CA trusted by nobody");
    if (trusted) Shell(d + "cp f.pem cadir/f.cer");
    capi::TCryptoAPI20_DLL fresh(u"");
    ASSERT_EQ(fresh.GetCRLsReport(ids, true, report), 0);
    const std::string both = U8(report);
    const std::string separator = "\r\n\r\nEND_OF_CRL\r\n\r\n";
    const size_t sep = both.find(separator);
    ASSERT_NE(sep, std::string::npos) << both;
    EXPECT_EQ(both.find("END_OF_CRL", sep + 6), std::string::npos);
    std::string first = both.substr(0, sep), second = both.substr(sep + separator.size());
    if (first != text) std::swap(first, second);
    EXPECT_EQ(first, text) << both;
    EXPECT_EQ(second.rfind("ICN=Foreign CA\r\n", 0), 0u) << both;
    EXPECT_EQ(second.substr(second.size() - 14), trusted ? "\r\nCheckRes=0\r\n" : "\r\nCheckRes=7\r\n") << both;
  }
}

// The extension rows of the certificate report of a certificate openssl
// wrote with alternative names (an other name 2.5.4.12 among them), an
// authority key identifier with issuer and serial, CRL distribution points
// and a private key usage period; an expired certificate's chain code 49
// where "openssl verify" names the expiry.
TEST_F(CapiReports, ExtensionRowsAndAnExpiredChain) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  // The private key usage period as raw DER: [0] 20200102030405Z (17 bytes).
  {
    std::ofstream cnf(FDir + "/ext.cnf");
    cnf << "[e]\nsubjectAltName=email:ivan@bank.ru,DNS:bank.ru,IP:10.1.2.3,otherName:2.5.4.12;PRINTABLESTRING:Boss\n"
           "issuerAltName=URI:http://bank.ru\n"
           "authorityKeyIdentifier=keyid:always,issuer:always\n"
           "crlDistributionPoints=URI:http://bank.ru/ca.crl\n"
           "2.5.29.16=DER:30228" "00F3230323030313032303330343035" "5A810F3230333030313032303330343035" "5A\n";
  }
  Shell(d + "openssl x509 -inform DER -in ca.cer -out ca.pem && openssl req -engine gost -new -newkey gost2012_256"
            " -pkeyopt paramset:A -nodes -keyout u.key -subj '/CN=Ext' -out u.csr"
            " && openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x21 -days 10"
            " -extfile ext.cnf -extensions e -outform DER -out ext.cer");
  const Bytes cert = Read(FDir + "/ext.cer");
  capi::TPubKeyIdentifiers ids;
  std::u16string header;
  ASSERT_EQ(FWrapper->GetPublicKeyReportHeaderByCertBuffer(ids, cert.data(), uint32_t(cert.size()), header), 0);
  const std::string text = U8(header);
  const std::string skid = OpensslX509("-ext subjectKeyIdentifier");
  std::string digits = HexDigits(skid.substr(skid.find('\n') + 1)), kid;
  for (size_t i = 0; i < digits.size(); i += 4) kid += (i ? " " : "") + digits.substr(i, 4);
  std::string caSerial = HexDigits(OpensslX509("-serial").substr(7));
  if (!caSerial.empty() && std::string("89ABCDEF").find(caSerial[0]) != std::string::npos) caSerial = "00" + caSerial;
  EXPECT_NE(text.find("\r\nRGKeyNum=1304 426F 7373\r\nAkiSN=" + caSerial + "\r\nAkiKId=" + kid +
                      "\r\nAkiSubjectCN=Root CA\r\nAkiSubjectO=Bank\r\nCRLDp=\r\n URL=http://bank.ru/ca.crl\r\n\r\n"
                      "CertSignAlg="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nCertVer=3\r\nAltE=ivan@bank.ru\r\nAltDNS=bank.ru\r\nAltIP=10.1.2.3\r\nAltT=Boss\r\n"
                      "IAltURL=http://bank.ru\r\nSecNotBefore=02-01-20 03:04:05 (GMT)\r\n"
                      "SecNotAfter=02-01-30 03:04:05 (GMT)\r\n"),
            std::string::npos)
      << text;
  // The reader's form: the fixed name lines in the authority key identifier too.
  PCCERT_CONTEXT ext = nullptr;
  ASSERT_EQ(FWrapper->FCreateCertContextByBuffer(cert.data(), int32_t(cert.size()), ext), 0);
  const std::u16string fixed = GetAuthorityKeyIdExtReport(FApi, *ext->pCertInfo, ReaderOptions());
  EXPECT_NE(U8(fixed).find("AkiSubjectCN=Root CA\r\nAkiSubjectC=\r\n"), std::string::npos) << U8(fixed);
  EXPECT_EQ(U8(fixed).find("AkiSubjectGN"), std::string::npos);

  // An expired certificate of the same CA, with the CA as a root.
  Shell(d + "touch index.txt && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\n"
            "serial=serial\\ndefault_md=md_gost12_256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf && echo 30 > serial"
            " && openssl ca -engine gost -batch -config ca.cnf -keyfile ca.key -cert ca.pem -in u.csr -notext"
            " -startdate 20200101000000Z -enddate 20200201000000Z -out old.pem");
  EXPECT_NE(Shell(d + "openssl verify -engine gost -CAfile ca.pem old.pem 2>&1 || true").find("certificate has expired"),
            std::string::npos);
  HCERTSTORE root = FWrapper->Crypt32().FCertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(FWrapper->Crypt32().FCertAddCertificateContextToStore(root, FCert, CERT_STORE_ADD_ALWAYS, nullptr));
  FWrapper->Crypt32().FCertCloseStore(root, 0);
  const Bytes old = Read(FDir + "/old.pem");
  std::u16string key;
  bool bCert = false;
  ASSERT_EQ(FWrapper->GetPublicKeyReportByCertBuffer(old.data(), uint32_t(old.size()), bCert, key), 0);
  const std::string kExpired =
      "\r\nCheckRes=49\r\nCheckMsg=Ошибка проверки сертификата: This certificate or one of the certificates in the "
      "certificate chain is not time valid.";
  const std::string keyText = U8(key);
  ASSERT_GE(keyText.size(), kExpired.size());
  EXPECT_EQ(keyText.substr(keyText.size() - kExpired.size()), kExpired) << keyText;
  FWrapper->Crypt32().FCertFreeCertificateContext(ext);
}

// Container names of a certificate by each location kind, and the SKName=
// line they give the report header.
TEST_F(CapiReports, ContainerNamesFromCertificates) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  // "Name-K1" as UTF-16LE in the subject key identifier; 20 characters in
  // the CCERT extension; the title "7" as other name; unstructuredName 3.
  {
    std::ofstream cnf(FDir + "/n.cnf");
    cnf << "[e]\nsubjectAltName=otherName:2.5.4.12;PRINTABLESTRING:7\n"
           "subjectKeyIdentifier=4E0061006D0065002D004B0031000000\n"
           "1.3.6.1.4.1.10244.4.3=ASN1:UTF8String:ABCD0123456789ABCDEF\n";
  }
  Shell(d + "openssl x509 -inform DER -in ca.cer -out ca.pem && openssl req -engine gost -new -newkey gost2012_256"
            " -pkeyopt paramset:A -nodes -keyout u.key -subj '/CN=Ivan/unstructuredName=3' -out u.csr"
            " && openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x22 -days 10"
            " -extfile n.cnf -extensions e -outform DER -out n.cer");
  const Bytes der = Read(FDir + "/n.cer");
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(FWrapper->FCreateCertContextByBuffer(der.data(), int32_t(der.size()), cert), 0);
  const struct {
    const char16_t* Location;
    const char16_t* UIDLocation;
    int32_t Iterator;
    int32_t Result;
    const char16_t* Name;
  } kCases[] = {
      {u"disk:/keys/ivan", u"2.5.4.3", 0, 0, u"/keys/ivan"},
      {u"FIXED_NAME:Key", u"2.5.4.3", 0, 0, u"Key 7"},      // the title is the iterator
      {u"2.5.4.3", u"2.5.4.3", 0, 0, u"Ivan 7"},
      {u"2.5.4.3", u"2.5.4.3", 1, 0, u"Ivan 3"},           // the unstructured name first
      {u"TITLE", u"2.5.4.3", 0, 0, u"7"},
      {u"2.5.4.3", u"QZK_SN", 0, 0, u"Name"},
      {u"2.5.4.10", u"2.5.4.3", 0, 32, u""},
  };
  for (const auto& c : kCases) {
    capi::TPubKeyIdentifiers ids;
    ids.aContainerNameLocation = c.Location;
    ids.aUIDLocation = c.UIDLocation;
    ids.aIteratorLocation = c.Iterator;
    std::u16string name;
    EXPECT_EQ(FWrapper->GetContainerNameFromCert(cert, ids, name), c.Result) << U8(c.Location);
    EXPECT_EQ(name, c.Name) << U8(c.Location);
  }
  // CCERT: the last 16 characters of the extension's value as 8-bit text
  // (the UTF8String's tag and length are part of the value).
  capi::TPubKeyIdentifiers ids;
  ids.aContainerNameLocation = u"CCERT";
  ids.aUIDLocation = u"2.5.4.3";
  std::u16string name;
  EXPECT_EQ(FWrapper->GetContainerNameFromCert(cert, ids, name), 0);
  EXPECT_EQ(name, u"0123456789ABCDEF");
  // SYS_REF: the certificate is not in the platform's "MY".
  ids.aContainerNameLocation = u"SYS_REF";
  EXPECT_EQ(FWrapper->GetContainerNameFromCert(cert, ids, name), 57);
  // The report header names the container after the key identifier lines.
  ids.aContainerNameLocation = u"2.5.4.3";
  std::u16string header;
  ASSERT_EQ(FWrapper->GetPublicKeyReportHeaderByContext(ids, cert, header), 0);
  EXPECT_NE(U8(header).find("\r\nSKName=Ivan 7\r\n"), std::string::npos) << U8(header);
  EXPECT_EQ(U8(GetCertHeaderReport(FApi, *cert->pCertInfo, nullptr, 0, ReaderOptions(), u"Ivan 7")).find("SKName="),
            std::string::npos);
  FWrapper->Crypt32().FCertFreeCertificateContext(cert);
}

// The stores written back to folders: files named by UID, a UID naming a
// path by its last component only, "cer" + counter without a UID; roots by
// serial; CRLs as crl0.crl...
TEST_F(CapiReports, StoresSavedToFolders) {
  MakeCA("/O=Bank/CN=Root CA", 30);
  const std::string d = "cd '" + FDir + "' && ";
  Shell(d + "mkdir ab cadir crls out outca outcrl && openssl x509 -inform DER -in ca.cer -out ca.pem"
            " && cp ca.pem cadir/ca.cer && openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A"
            " -nodes -keyout u.key -subj '/CN=Plain' -out u.csr"
            " && for s in 41:/CN=Plain '42:/CN=..\\/Evil Seven' 43:/O=Nameless; do n=${s%%:*};"
            " openssl req -engine gost -new -key u.key -subj \"${s#*:}\" -out p.csr"
            " && openssl x509 -engine gost -req -in p.csr -CA ca.pem -CAkey ca.key -set_serial 0x$n -days 10"
            " -out ab/p$n.cer || exit 1; done"
            " && touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
            "crlnumber=crlnumber\\ndefault_md=md_gost12_256\\ndefault_crl_days=30\\n' > ca.cnf"
            " && openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crls/a.crl");
  capi::TPubKeyIdentifiers ids;
  ids.aUIDLocation = u"2.5.4.3";
  ids.aContainerNameLocation = u"2.5.4.3";
  ids.aAbonentCertPath = plat::Utf8ToUtf16(FDir + "/ab");
  ids.aCACertificate = plat::Utf8ToUtf16(FDir + "/cadir");
  ids.aCRLPath = plat::Utf8ToUtf16(FDir + "/crls");
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(FWrapper->GetPublicKeyObjects(ids, u"Plain", false, cert), 0);
  FWrapper->Crypt32().FCertFreeCertificateContext(cert);
  capi::TPubKeyIdentifiers out = ids;
  out.aAbonentCertPath = plat::Utf8ToUtf16(FDir + "/out");
  out.aCACertificate = plat::Utf8ToUtf16(FDir + "/outca");
  {
    std::lock_guard<TEngineRecursiveMutex> lock(capi::GlobalCriticalSection());
    FWrapper->SaveAbonentsCertificatesToDisk(out);
    FWrapper->SaveCACertificatesToDisk(out);
    FWrapper->SaveCRLsToDisk(plat::Utf8ToUtf16(FDir + "/outcrl"));
  }
  const std::string listing = Shell(d + "ls out outca outcrl");
  EXPECT_NE(listing.find("Plain.cer"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Evil Seven.cer"), std::string::npos) << listing;
  // The certificate without a CN: "cer" + the count of files written before it.
  EXPECT_TRUE(std::regex_search(listing, std::regex("\ncer[1-3]\\.cer\n"))) << listing;
  // CRLs by the names the folder is read back by.
  EXPECT_NE(listing.find("crl0.crl"), std::string::npos) << listing;
  EXPECT_EQ(Shell(d + "ls | grep -c 'Evil' || true"), "0\n");
  // The files are PEM texts openssl reads back.
  EXPECT_NE(Shell(d + "openssl x509 -in 'out/Evil Seven.cer' -noout -serial"), "");
  std::string serial = HexDigits(OpensslX509("-serial").substr(7));
  if (!serial.empty() && std::string("89ABCDEF").find(serial[0]) != std::string::npos) serial = "00" + serial;
  EXPECT_NE(listing.find(serial + ".cer"), std::string::npos) << listing;
  Shell(d + "openssl crl -in outcrl/crl0.crl -noout");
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
