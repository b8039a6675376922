// The certificate information reader against the CryptoAPI stand-in, on
// certificates, requests and CMS signatures the openssl command line makes
// with its GOST engine. The stand-in's home is the test's own folder
// (CX_CAPI_HOME), without a default container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "DerReader.h"
#include "crtinfo.h"
#include "mespro3_pki.h"
#include "report_lines.h"
#include "platform/platform.h"

namespace mptest {
namespace {

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A CA, a user certificate of it, a request, signatures: made once.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  void Sh(const std::string& command) const { RunOk("cd " + cwd_ + " && " + command); }
  std::string Out(const std::string& command) const { return Shell("cd " + cwd_ + " && " + command); }
  Bytes File(const std::string& name) const { return ReadFile(dir_ / name); }

  // A detached signature of "data" by the user, DER, with or without the
  // signer's certificate.
  Bytes Sign(bool withCert) const {
    const std::string out = withCert ? "sig_cert.der" : "sig_nocert.der";
    Sh(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer user.pem -inkey user.key" +
       (withCert ? "" : " -nocerts") + " -in data -out " + out);
    return File(out);
  }

 private:
  // Made once per test run (tests/support/fixture_cache.h), keyed by the
  // text of this file, and copied into dir_.
  Pki() {
    cxtest::CachedSourceFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "crtinfo-pki",
                                std::string(CX_SOURCE_DIR) + "/tests/engines/x509/crtinfo_test.cpp", dir_.Path(),
                                [this](const std::string& out) {
                                  cwd_ = out;
                                  Make();
                                });
    cwd_ = dir_.Path();
  }
  void Make() {
    const std::string o = std::string(kOpenssl);
    WriteFile(cwd_ + "/data", std::string("pay 200 to Ivanov"));
    Sh(o + " genpkey" + kEngine + " -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key");
    Sh(o + " req" + kEngine + " -new -x509 -days 365 -key ca.key -subj '/CN=Test CA/O=Bank' -out ca.pem");
    Sh(o + " genpkey" + kEngine + " -algorithm gost2012_256 -pkeyopt paramset:A -out user.key");
    Sh(o + " req" + kEngine + " -new -key user.key -subj '/CN=Ivan Petrov/OU=First/OU=Second/C=RU' -out user.csr");
    Sh(o + " req" + kEngine + " -in user.csr -outform DER -out user.csr.der");
    Sh(o + " x509" + kEngine + " -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x3B05 -days 30 -out user.pem");
    Sh(o + " x509" + kEngine + " -in user.pem -outform DER -out user.der");
    Sh(o + " genpkey" + kEngine + " -algorithm gost2012_512 -pkeyopt paramset:A -out big.key");
    Sh(o + " req" + kEngine + " -new -x509 -days 30 -key big.key -subj /CN=Big -set_serial 0x7F01 -out big.pem");
  }
  cxtest::TTempFolder dir_;
  std::string cwd_ = dir_.Path();  // where Sh and Out run: the folder being made
};

class CrtInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(cx::x509::IntelProvider(), nullptr);
    ASSERT_TRUE(cx::x509::IntelProvider()->Initialized());
    Pki::Get();
  }
  cx::x509::TIntelProvider& P() { return *cx::x509::IntelProvider(); }
  static Bytes ToBytes(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

  // The signature with one unsigned attribute of the first signer added
  // (the OID, an OCTET STRING of the value), as the token engine adds the
  // sign device.
  Bytes WithUnauthAttr(const Bytes& sig, const char* oid, const std::string& value) {
    CRYPT_DATA_BLOB blob{DWORD(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
    int32_t size = 0;
    EXPECT_EQ(P().EncodeExtension(X509_OCTET_STRING, &blob, nullptr, size), 0);
    std::vector<BYTE> octets(static_cast<size_t>(size));
    EXPECT_EQ(P().EncodeExtension(X509_OCTET_STRING, &blob, octets.data(), size), 0);
    CRYPT_ATTR_BLOB attrValue{DWORD(size), octets.data()};
    CRYPT_ATTRIBUTE attr{const_cast<char*>(oid), 1, &attrValue};
    int32_t attrSize = 0;
    EXPECT_EQ(P().EncodeExtension(PKCS_ATTRIBUTE, &attr, nullptr, attrSize), 0);
    std::vector<BYTE> encoded(static_cast<size_t>(attrSize));
    EXPECT_EQ(P().EncodeExtension(PKCS_ATTRIBUTE, &attr, encoded.data(), attrSize), 0);

    const auto& f = P().FCrypt32;
    HCRYPTMSG msg = f.FCryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0,
                                            nullptr, nullptr);
    EXPECT_NE(msg, nullptr);
    EXPECT_TRUE(f.FCryptMsgUpdate(msg, sig.data(), DWORD(sig.size()), TRUE));
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {DWORD(attrSize), encoded.data()}};
    EXPECT_TRUE(P().MsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para));
    DWORD len = 0;
    EXPECT_TRUE(f.FCryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &len));
    Bytes out(len);
    EXPECT_TRUE(f.FCryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, out.data(), &len));
    out.resize(len);
    f.FCryptMsgClose(msg);
    return out;
  }
};

TEST_F(CrtInfo, WithoutDefaultContainerTheReaderWorksWithProviderZero) {
  EXPECT_EQ(P().Crypto(), HCRYPTPROV(0));
  // A second acquisition gives the stand-in's NTE_BAD_KEYSET.
  EXPECT_EQ(P().InitCrypto(), int32_t(NTE_BAD_KEYSET));
  char digest[40];
  int32_t size = sizeof digest;
  const Bytes data = Pki::Get().File("data");
  ASSERT_EQ(P().HashBuffer(data.data(), int32_t(data.size()), size, digest, 2, "1.3.14.3.2.26"), 0);
  EXPECT_EQ(std::string(digest, size_t(size)),
            AfterEquals(Pki::Get().Out(std::string(kOpenssl) + " dgst" + kEngine + " -sha1 -hex data | tr a-f A-F")));
}

TEST_F(CrtInfo, CertInfoOfDerAndPemEqualsOpensslsView) {
  Pki& pki = Pki::Get();
  const Bytes derFile = pki.File("user.der");
  std::vector<uint8_t> der(derFile.begin(), derFile.end());
  cx::x509::TCertInfo info;
  ASSERT_EQ(P().GetCertInfo(der, info), 0);
  EXPECT_EQ(info.UID, U16(AfterEquals(pki.Out(std::string(kOpenssl) + " x509" + kEngine + " -noout -serial -in user.pem"))));
  EXPECT_EQ(info.UID, u"3B05");
  EXPECT_EQ(info.derSerial, (std::vector<uint8_t>{0x05, 0x3B}));
  EXPECT_EQ(info.Subject.CN, u"Ivan Petrov");
  EXPECT_EQ(info.Subject.OU, u"Second");
  EXPECT_EQ(info.Subject.C, u"RU");
  EXPECT_EQ(info.Subject.E, u"");
  EXPECT_EQ(info.Issuer.CN, u"Test CA");
  EXPECT_EQ(info.Issuer.O, u"Bank");
  EXPECT_EQ(info.PKeyAlg.OID, "1.2.643.7.1.1.1.1");
  EXPECT_FALSE(info.PKeyAlg.Parameters.empty());
  EXPECT_EQ(info.SignAlg.OID, "1.2.643.7.1.1.3.2");
  EXPECT_GE(info.NotAfter.Year, 2026);
  EXPECT_GT(info.NotAfter.Month, 0);
  // The key value: what the key's DER ends with, 64 bytes.
  pki.Sh("openssl x509" + std::string(kEngine) + " -in user.pem -noout -pubkey | openssl pkey" + kEngine +
         " -pubin -outform DER -out user.pub.der");
  const Bytes spki = pki.File("user.pub.der");
  ASSERT_EQ(info.PubData.size(), 64u);
  EXPECT_TRUE(std::equal(info.PubData.begin(), info.PubData.end(), spki.end() - 64));
  // The subject as encoded.
  const Bytes subject = pki.File("user.der");
  EXPECT_NE(std::search(subject.begin(), subject.end(), info.derSubject.begin(), info.derSubject.end()),
            subject.end());

  // PEM text with CR LF line ends: the same data, the bytes left as DER.
  std::string pem = ReadText(pki / "user.pem"), crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::vector<uint8_t> text(crlf.begin(), crlf.end());
  cx::x509::TCertInfo fromPem;
  ASSERT_EQ(P().GetCertInfo(text, fromPem), 0);
  EXPECT_EQ(ToBytes(text), pki.File("user.der"));
  EXPECT_EQ(fromPem.UID, info.UID);
  EXPECT_EQ(fromPem.PubData, info.PubData);

  // A 512-bit key: 128 bytes.
  const Bytes bigFile = pki.File("big.pem");
  std::vector<uint8_t> big(bigFile.begin(), bigFile.end());
  cx::x509::TCertInfo bigInfo;
  ASSERT_EQ(P().GetCertInfo(big, bigInfo), 0);
  EXPECT_EQ(bigInfo.UID, u"7F01");
  EXPECT_EQ(bigInfo.PubData.size(), 128u);

  std::vector<uint8_t> none;
  EXPECT_EQ(P().GetCertInfo(none, info), cx::x509::kCrtAbsent);
}

TEST_F(CrtInfo, CertificateReportHasTheFixedNameLinesAndEndsWithTheThumbprint) {
  Pki& pki = Pki::Get();
  std::u16string fromDer, fromPem;
  ASSERT_EQ(cx::x509::IntelGetReportByCert(pki.File("user.der"), fromDer), 0);
  std::string pem = ReadText(pki / "user.pem"), crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(cx::x509::IntelGetReportByCert(std::vector<uint8_t>(crlf.begin(), crlf.end()), fromPem), 0);
  EXPECT_EQ(fromPem, fromDer);

  const auto lines = Lines(fromDer);
  const std::vector<std::u16string> head = {
      u"CN=Ivan Petrov", u"C=RU", u"S=", u"L=", u"O=", u"OU=Second", u"E=", u"T=", u"OGRN=", u"OGRNIP=", u"SNILS=",
      u"INN=", u"DC=", u"ST=", u"SN=3B05", u"ICN=Test CA", u"IC=", u"IS=", u"IL=", u"IO=Bank", u"IOU=", u"IE=",
      u"IT=", u"IOGRN=", u"IOGRNIP=", u"ISNILS=", u"IINN=", u"IDC=", u"IST="};
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::u16string>(lines.begin(), lines.begin() + long(head.size())), head);
  std::string fp = AfterEquals(pki.Out(std::string(kOpenssl) + " x509" + kEngine + " -noout -fingerprint -sha1 -in user.pem"));
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  EXPECT_EQ(lines.back(), u"Thmb=" + U16(fp));
  EXPECT_EQ(fromDer.find(u"CheckRes="), std::u16string::npos);
  EXPECT_EQ(fromDer.find(u"FIO="), std::u16string::npos);
  const std::string version = pki.Out(std::string(kOpenssl) + " x509" + kEngine + " -noout -text -in user.pem | grep Version:");
  const std::string number = version.substr(version.find(':') + 2, 1);
  EXPECT_NE(fromDer.find(u"\r\nCertVer=" + U16(number) + u"\r\n"), std::u16string::npos) << version;
  EXPECT_NE(fromDer.find(u"\r\nPKey=\r\n"), std::u16string::npos);

  // Bytes that are neither DER nor PEM: the stand-in's code for them.
  const std::string junk = "neither a certificate nor its text";
  std::u16string report;
  const int32_t code = cx::x509::IntelGetReportByCert(std::vector<uint8_t>(junk.begin(), junk.end()), report);
  EXPECT_EQ(P().FCrypt32.FCertCreateCertificateContext(X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(junk.data()), DWORD(junk.size())),
            nullptr);
  EXPECT_EQ(code, int32_t(plat::GetLastError()));
  EXPECT_LT(code, 0);  // a CRYPT_E_ code
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(cx::x509::IntelGetReportByCert({}, report), cx::x509::kCrtAbsent);
}

TEST_F(CrtInfo, RequestReportsOfDerPemAndCmcAndTheirLimits) {
  Pki& pki = Pki::Get();
  const std::string o = std::string(kOpenssl);
  std::u16string fromDer, fromPem;
  ASSERT_EQ(cx::x509::IntelGetReportByReq(pki.File("user.csr.der"), fromDer), 0);
  ASSERT_EQ(cx::x509::IntelGetReportByReq(pki.File("user.csr"), fromPem), 0);
  EXPECT_EQ(fromPem, fromDer);
  const auto lines = Lines(fromDer);
  ASSERT_GT(lines.size(), 15u);
  EXPECT_EQ(lines[0], u"CN=Ivan Petrov");
  EXPECT_EQ(lines[5], u"OU=Second");
  EXPECT_EQ(lines[13], u"ST=");
  EXPECT_EQ(lines[14].substr(0, 8), u"PKeyAlg=");
  EXPECT_NE(fromDer.find(u"\r\nPKey=\r\n"), std::u16string::npos);
  EXPECT_NE(fromDer.find(u"CertSignAlg="), std::u16string::npos);

  // A CMC carrying the request reports like the bare request; one without
  // a tagged request gives -26.
  const Bytes r = pki.File("user.csr.der");
  cx::TDerElement outer;
  ASSERT_TRUE(cx::ReadDerElement(r.data(), 0, r.size(), outer));
  const size_t head = outer.Head;
  auto cmc = [&](const std::string& name, const std::string& reqs) {
    WriteFile(pki / (name + ".cnf"),
              "asn1=SEQUENCE:pkidata\n[pkidata]\nctl=SEQUENCE:empty\nreq=SEQUENCE:reqs\ncms=SEQUENCE:empty\n"
              "oth=SEQUENCE:empty\n[empty]\n[reqs]\n" +
                  reqs + "[tcr]\nid=INTEGER:5\nreq=IMPLICIT:16U,FORMAT:HEX,OCTETSTRING:" +
                  Hex(Bytes(r.begin() + long(head), r.end())) + "\n");
    pki.Sh(o + " asn1parse -genconf " + name + ".cnf -noout -out " + name + ".body");
    pki.Sh(o + " cms" + kEngine + " -sign -nodetach -binary -outform DER -econtent_type 1.3.6.1.5.5.7.12.2 " +
           "-signer user.pem -inkey user.key -in " + name + ".body -out " + name + ".der");
    return pki.File(name + ".der");
  };
  std::u16string fromCmc;
  EXPECT_EQ(cx::x509::IntelGetReportByReq(cmc("cmc1", "r1=IMPLICIT:0C,SEQUENCE:tcr\n"), fromCmc), 0);
  EXPECT_EQ(Lines(fromCmc)[0], u"CN=Ivan Petrov");
  EXPECT_NE(fromCmc.find(fromDer.substr(fromDer.find(u"PKey="), 60)), std::u16string::npos);
  EXPECT_EQ(cx::x509::IntelGetReportByReq(cmc("cmc0", ""), fromCmc), cx::x509::kCrtNoTaggedRequest);

  // A request that does not fit the 4096-byte decoding buffer, DER or PEM.
  pki.Sh(o + " req" + kEngine + " -new -key user.key -subj /CN=Long -addext nsComment=" + std::string(4200, 'x') +
         " -out long.csr");
  pki.Sh(o + " req" + kEngine + " -in long.csr -outform DER -out long.csr.der");
  EXPECT_EQ(cx::x509::IntelGetReportByReq(pki.File("long.csr.der"), fromCmc), cx::x509::kCrtBufferTooSmall);
  EXPECT_EQ(cx::x509::IntelGetReportByReq(pki.File("long.csr"), fromCmc), cx::x509::kCrtBufferTooSmall);
  EXPECT_EQ(cx::x509::IntelGetReportByReq({}, fromCmc), cx::x509::kCrtAbsent);
}

TEST_F(CrtInfo, SignerOfOpensslSignaturesWithAndWithoutCertificate) {
  Pki& pki = Pki::Get();
  const Bytes withCert = pki.Sign(true), noCert = pki.Sign(false);
  const std::u16string serial = U16(AfterEquals(pki.Out(std::string(kOpenssl) + " x509" + kEngine + " -noout -serial -in user.pem")));
  for (const Bytes* sig : {&withCert, &noCert}) {
    std::u16string uid;
    EXPECT_TRUE(P().GetSignUID(sig->data(), int32_t(sig->size()), uid));
    EXPECT_EQ(uid, serial);
    cx::x509::TCertInfo info;
    ASSERT_EQ(P().GetSignInfo(sig->data(), int32_t(sig->size()), info), 0);
    EXPECT_EQ(info.UID, serial);
    EXPECT_EQ(info.derSerial, (std::vector<uint8_t>{0x05, 0x3B}));
    EXPECT_EQ(info.Issuer.CN, u"Test CA");
    EXPECT_TRUE(info.Subject.CN.empty());
    EXPECT_EQ(info.NotAfter.Year, 0);
  }
  std::vector<uint8_t> cert;
  ASSERT_EQ(P().GetSignCert(withCert.data(), int32_t(withCert.size()), cert), 0);
  EXPECT_EQ(ToBytes(cert), pki.File("user.der"));
  EXPECT_NE(P().GetSignCert(noCert.data(), int32_t(noCert.size()), cert), 0);
  EXPECT_TRUE(cert.empty());

  // Content without a SET: no UID.
  pki.Sh(std::string(kOpenssl) + " cms" + kEngine + " -data_create -binary -outform DER -in data -out plain.der");
  const Bytes plain = pki.File("plain.der");
  std::u16string uid;
  EXPECT_FALSE(P().GetSignUID(plain.data(), int32_t(plain.size()), uid));
  EXPECT_TRUE(uid.empty());
  // Nothing given: refused before any decoding.
  EXPECT_FALSE(P().GetSignUID(nullptr, 10, uid));
  cx::x509::TCertInfo info;
  EXPECT_EQ(P().GetSignInfo(withCert.data(), 0, info), cx::x509::kCrtAbsent);
  EXPECT_EQ(P().GetSignCert(nullptr, 5, cert), cx::x509::kCrtAbsent);
}

// The provider's decoding of a signature's content, with the signer SET
// replaced by bytes of the test's own: the header of what a provider hands
// over is read by DER's rules for definite lengths, within the blob.
class SignerSetShim {
 public:
  using TDecode = decltype(cx::x509::TIntelCrypt32Entries::FCryptDecodeObject);
  SignerSetShim(cx::x509::TIntelProvider& aProvider, const Bytes& aSet) : FProvider(aProvider) {
    FReal = std::exchange(FProvider.FCrypt32.FCryptDecodeObject, &Decode);
    FSet = &aSet;
  }
  ~SignerSetShim() {
    FProvider.FCrypt32.FCryptDecodeObject = FReal;
    FSet = nullptr;
  }

 private:
  static BOOL CAPI_CALL Decode(DWORD aEncoding, const char* aType, const BYTE* aDer, DWORD aSize, DWORD aFlags,
                               void* aOut, DWORD* aOutSize) {
    if (aType != PKCS_CONTENT_INFO_SEQUENCE_OF_ANY) return FReal(aEncoding, aType, aDer, aSize, aFlags, aOut, aOutSize);
    struct TContent {
      CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY Info;
      CRYPT_DER_BLOB Set;
    };
    const DWORD need = sizeof(TContent);
    if (aOut && *aOutSize < need) return FALSE;
    *aOutSize = need;
    if (!aOut) return TRUE;
    auto* content = static_cast<TContent*>(aOut);
    content->Set = CRYPT_DER_BLOB{DWORD(FSet->size()), const_cast<BYTE*>(FSet->data())};
    content->Info = CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY{const_cast<char*>("1.2.840.113549.1.7.2"), 1, &content->Set};
    return TRUE;
  }

  cx::x509::TIntelProvider& FProvider;
  static inline TDecode FReal = nullptr;
  static inline const Bytes* FSet = nullptr;
};

// The signer SET of a signature as the provider hands it over, in forms of
// its header: the signer's serial only when the header is a definite
// length that holds exactly the SignerInfo; indefinite lengths, more length
// bytes than DER allows and lengths that disagree with the bytes refused.
// Each SET lies in a buffer of its own size, so a read past it is caught
// under AddressSanitizer.
TEST_F(CrtInfo, SignerSetReadByItsHeader) {
  Pki& pki = Pki::Get();
  const Bytes sig = pki.Sign(false);
  const std::u16string serial =
      U16(AfterEquals(pki.Out(std::string(kOpenssl) + " x509" + kEngine + " -noout -serial -in user.pem")));
  // The SignerInfo: the content of the SignedData's last SET, as openssl
  // wrote it.
  cx::TDerCursor all(sig.data(), sig.size()), info, explicit0, signedData, part, signerInfo;
  ASSERT_TRUE(all.Take(0x30, info));
  ASSERT_TRUE(info.Take(0x06, part));
  ASSERT_TRUE(info.Take(0xA0, explicit0));
  ASSERT_TRUE(explicit0.Take(0x30, signedData));
  while (!signedData.Empty()) ASSERT_TRUE(signedData.TakeAny(part));
  cx::TDerCursor lastSet(part.Data(), part.Size());
  ASSERT_TRUE(lastSet.TakeAny(part, &signerInfo));
  ASSERT_TRUE(lastSet.Empty());
  const Bytes signer(signerInfo.Data(), signerInfo.Data() + signerInfo.Size());
  ASSERT_GT(signer.size(), 0xFFu);  // two length bytes in DER
  const auto set = [&](const Bytes& aHeader, const Bytes& aTail = {}) {
    Bytes out = aHeader;
    out.insert(out.end(), signer.begin(), signer.end());
    out.insert(out.end(), aTail.begin(), aTail.end());
    return out;
  };
  const uint8_t hi = uint8_t(signer.size() >> 8), lo = uint8_t(signer.size());
  const uint8_t hiPlus = uint8_t((signer.size() + 1) >> 8), loPlus = uint8_t(signer.size() + 1);
  const uint8_t hiLess = uint8_t((signer.size() - 1) >> 8), loLess = uint8_t(signer.size() - 1);
  const struct {
    const char* Name;
    Bytes Set;
    bool Read;
  } cases[] = {
      {"DER", set({0x31, 0x82, hi, lo}), true},
      {"a leading zero length byte", set({0x31, 0x83, 0x00, hi, lo}), true},
      {"four length bytes", set({0x31, 0x84, 0x00, 0x00, hi, lo}), true},
      {"indefinite length", set({0x31, 0x80}, {0x00, 0x00}), false},
      {"five length bytes", set({0x31, 0x85, 0x00, 0x00, 0x00, hi, lo}), false},
      {"127 length bytes", set({0x31, 0xFF}), false},
      {"the reserved length byte alone", {0x31, 0xFF, 0x00, 0x00, 0x00}, false},
      {"more length bytes than the blob", {0x31, 0x84, 0x00, 0x00, 0x01}, false},
      {"a length past the blob", set({0x31, 0x82, hiPlus, loPlus}), false},
      {"a length short of the SignerInfo", set({0x31, 0x82, hiLess, loLess}), false},
      {"a SEQUENCE", set({0x30, 0x82, hi, lo}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<Bytes> exact = std::make_unique<Bytes>(c.Set);
    exact->shrink_to_fit();
    SignerSetShim shim(P(), *exact);
    std::u16string uid = u"?";
    EXPECT_EQ(P().GetSignUID(sig.data(), int32_t(sig.size()), uid), c.Read);
    EXPECT_EQ(uid, c.Read ? serial : u"");
  }
  // The provider's own decoding again.
  std::u16string uid;
  EXPECT_TRUE(P().GetSignUID(sig.data(), int32_t(sig.size()), uid));
  EXPECT_EQ(uid, serial);
}

TEST_F(CrtInfo, UnsignedSignerAttributeAddedAndRead) {
  Pki& pki = Pki::Get();
  const Bytes sig = pki.Sign(false);
  std::string value = "?";
  // No unsigned attributes: empty in the Message-PRO form, the platform's
  // code in the token engine's.
  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("2.5.4.5", sig.data(), int32_t(sig.size()), value), 0);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(P().GetSignerUnauthAttr("2.5.4.5", sig.data(), int32_t(sig.size()), value,
                                    cx::x509::TUnauthAttrMissing::Error),
            int32_t(CRYPT_E_ATTRIBUTES_MISSING));

  const std::string device("[Reader 1]:\0", 12);
  const Bytes marked = WithUnauthAttr(sig, "2.5.4.5", device);
  // openssl still verifies the signature and sees the attribute.
  WriteFile(pki / "marked.der", marked);
  int status = -1;
  Shell("cd " + (pki / "") + " && " + kOpenssl + " cms" + kEngine +
            " -verify -binary -inform DER -in marked.der -content data -certfile user.pem -CAfile ca.pem -out /dev/null",
        &status);
  EXPECT_EQ(status, 0);
  const std::string print =
      pki.Out(std::string(kOpenssl) + " cms" + kEngine + " -cmsout -print -inform DER -in marked.der");
  EXPECT_NE(print.find("unsignedAttrs"), std::string::npos);
  EXPECT_NE(print.find("serialNumber"), std::string::npos) << print;
  for (auto missing : {cx::x509::TUnauthAttrMissing::Empty, cx::x509::TUnauthAttrMissing::Error}) {
    ASSERT_EQ(P().GetSignerUnauthAttr("2.5.4.5", marked.data(), int32_t(marked.size()), value, missing), 0);
    EXPECT_EQ(value, device);
  }

  // Values of 1024 bytes are read, 1025 not; another first OID gives empty.
  const Bytes full = WithUnauthAttr(sig, "2.5.4.5", std::string(1024, 'r'));
  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("2.5.4.5", full.data(), int32_t(full.size()), value), 0);
  EXPECT_EQ(value.size(), 1024u);
  const Bytes over = WithUnauthAttr(sig, "2.5.4.5", std::string(1025, 'r'));
  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("2.5.4.5", over.data(), int32_t(over.size()), value), 0);
  EXPECT_TRUE(value.empty());
  const Bytes other = WithUnauthAttr(WithUnauthAttr(sig, "1.2.643.2.2.99", "x"), "2.5.4.5", device);
  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("2.5.4.5", other.data(), int32_t(other.size()), value), 0);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("1.2.643.2.2.99", other.data(), int32_t(other.size()), value), 0);
  EXPECT_EQ(value, "x");

  // The new signature is asked for its size first.
  int32_t size = 0;
  CRYPT_DATA_BLOB blob{1, reinterpret_cast<BYTE*>(const_cast<char*>("x"))};
  EXPECT_EQ(P().EncodeExtension(X509_OCTET_STRING, &blob, nullptr, size), 0);
  EXPECT_EQ(size, 3);
  BYTE two[2];
  size = 2;
  EXPECT_EQ(P().EncodeExtension(X509_OCTET_STRING, &blob, two, size), cx::x509::kCrtBufferTooSmall);
  EXPECT_EQ(size, 3);

  EXPECT_EQ(cx::x509::IntelGetSignerUnauthAttr("2.5.4.5", nullptr, 10, value), cx::x509::kCrtAbsent);
}

TEST_F(CrtInfo, SignerAttributeAddedByTheReader) {
  const Bytes sig = Pki::Get().Sign(true);
  const std::string device("[Reader 1]:\0", 12);
  const Bytes expected = WithUnauthAttr(sig, "2.5.4.5", device);
  int32_t size = 0;
  ASSERT_EQ(P().AddSignerUnauthAttr("2.5.4.5", sig.data(), int32_t(sig.size()), device, nullptr, size), 0);
  EXPECT_EQ(size, int32_t(expected.size()));
  Bytes out(expected.size() + 8, 0xEE);
  size = int32_t(expected.size()) - 1;
  EXPECT_EQ(P().AddSignerUnauthAttr("2.5.4.5", sig.data(), int32_t(sig.size()), device, out.data(), size),
            cx::x509::kCrtSignBufferTooSmall);
  EXPECT_EQ(size, int32_t(expected.size()));
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  size = int32_t(out.size());
  ASSERT_EQ(P().AddSignerUnauthAttr("2.5.4.5", sig.data(), int32_t(sig.size()), device, out.data(), size), 0);
  out.resize(size_t(size));
  EXPECT_EQ(out, expected);
  std::string value;
  ASSERT_EQ(P().GetSignerUnauthAttr("2.5.4.5", out.data(), size, value, cx::x509::TUnauthAttrMissing::Error), 0);
  EXPECT_EQ(value, device);
  // What is no signature gives the platform's code; nothing is left open.
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  size = 100;
  EXPECT_NE(P().AddSignerUnauthAttr("2.5.4.5", junk.data(), int32_t(junk.size()), device, out.data(), size), 0);
  EXPECT_EQ(P().AddSignerUnauthAttr("2.5.4.5", nullptr, 0, device, out.data(), size), cx::x509::kCrtAbsent);
}

TEST(CrtInfoUnit, PemDecodingAndBufferCopies) {
  std::vector<uint8_t> bytes;
  cx::x509::BufferToBytes("abc", 3, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  cx::x509::BufferToBytes(nullptr, 3, bytes);
  EXPECT_TRUE(bytes.empty());
  cx::x509::BufferToBytes("abc", 0, bytes);
  EXPECT_TRUE(bytes.empty());

  const std::string pem = "junk\r\n-----BEGIN CERTIFICATE-----\r\nAQID\nBA==\r\n-----END CERTIFICATE-----\r\ntail";
  bytes.assign(pem.begin(), pem.end());
  EXPECT_TRUE(cx::x509::DecodePEMCertificate(bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
  const std::string bad = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----";
  bytes.assign(bad.begin(), bad.end());
  EXPECT_FALSE(cx::x509::DecodePEMCertificate(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), bad);
  const std::string req = "-----BEGIN CERTIFICATE REQUEST-----\nAQID\n-----END CERTIFICATE REQUEST-----\n";
  bytes.assign(req.begin(), req.end());
  EXPECT_TRUE(cx::x509::DecodePEMRequest(bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));

  cx::x509::TAttributes attrs;
  attrs.Add("2.5.4.11", u"One");
  attrs.Add("2.5.4.11", u"Two");
  EXPECT_EQ(attrs.GetAttributeValue("2.5.4.11"), u"Two");
  attrs.Add("2.5.4.11", u"");
  EXPECT_EQ(attrs.GetAttributeValue("2.5.4.11"), u"");
  EXPECT_EQ(attrs.Count(), 0u);
}

}  // namespace
}  // namespace mptest
