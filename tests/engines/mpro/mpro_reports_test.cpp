// The Message-PRO engine class with mespro3.so: reports of request and
// certificate files, the cache update from the certificates directory, and
// the request-text test.
#include "mpro_class.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

class MproReports : public MproEngineClass {
 protected:
  std::u16string Report(const std::string& file, int32_t* code) {
    std::vector<char16_t> buf(8449 + 8, u'#');
    *code = engine.GetReportByFile(U16(file).c_str(), buf.data());
    EXPECT_EQ(buf[8449], u'#');
    return *code == 0 ? std::u16string(buf.data()) : std::u16string();
  }
};

TEST_F(MproReports, ReportByFileOfRequestsInPemAndDerAndOfACertificate) {
  const Pki& pki = Pki::Get();
  const std::string o = std::string(kOpenssl);
  RunOk(o + " req" + kEngine + " -new -key " + (pki / "Petrov.key") + " -subj /CN=Petrov/C=RU/O=Bank -out " +
        (dir / "req.pem"));
  RunOk(o + " req" + kEngine + " -in " + (dir / "req.pem") + " -outform DER -out " + (dir / "req.der"));
  for (const char* f : {"req.pem", "req.der"}) {
    int32_t code = -1;
    const std::u16string text = Report(dir / f, &code);
    ASSERT_EQ(code, 0) << f;
    EXPECT_EQ(text.rfind(u"CN=Petrov\r\nC=RU\r\nO=Bank\r\nPKeyAlg=ECR3410-CP\r\nPKey=\r\n", 0), 0u) << f;
    EXPECT_EQ(text.find(u"SN="), std::u16string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), u"\r\n\r\n");
  }
  int32_t code = -1;
  const std::u16string cert = Report(pki / "Petrov.pem", &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(cert.rfind(u"SN=1A2C\r\nCN=Petrov\r\nO=Bank\r\nICN=Test CA\r\n", 0), 0u);

  // The same public key: the request's key text equals the certificate's.
  const std::u16string reqText = Report(dir / "req.pem", &code);
  const size_t k = cert.find(u"PKeyAlg=");
  ASSERT_NE(k, std::u16string::npos);
  EXPECT_EQ(cert.compare(k, reqText.size() - reqText.find(u"PKeyAlg="), reqText.substr(reqText.find(u"PKeyAlg="))),
            0);

  // Missing file, a file that leaves no room for the zero byte, nil pointers.
  Report(dir / "missing.pem", &code);
  EXPECT_EQ(code, CX_MPRO_FILE_IO);
  WriteFile(dir / "big.pem", std::string(16384, 'A'));
  Report(dir / "big.pem", &code);
  EXPECT_EQ(code, CX_MPRO_FILE_IO);
  WriteFile(dir / "fits.pem", std::string(16383, 'A'));
  Report(dir / "fits.pem", &code);
  EXPECT_NE(code, CX_MPRO_FILE_IO);  // read, but neither a certificate nor a request
  EXPECT_NE(code, 0);
  std::vector<char16_t> buf(8449);
  EXPECT_EQ(engine.GetReportByFile(U16(dir / "req.pem").c_str(), nullptr), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(engine.GetReportByFile(nullptr, buf.data()), CX_MPRO_BAD_ARGUMENT);
}

TEST_F(MproReports, UpdateCertificateCashTakesTheFileAndBothOldFilesMoveAside) {
  EXPECT_EQ(engine.UpdateCertificateCash(u"Petrov"), CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND);
  EXPECT_EQ(engine.UpdateCertificateCash(u""), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(engine.UpdateCertificateCash(nullptr), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(engine.UpdateCertificateCash(u".."), CX_MPRO_BAD_UID);
  const Pki& pki = Pki::Get();
  fs::copy_file(pki / "Petrov.pem", dir / "certs/Petrov.cer");
  EXPECT_EQ(engine.UpdateCertificateCash(u"Petrov"), 0);
  std::vector<char16_t> buf(8449);
  EXPECT_EQ(engine.GetReport(u"Petrov", buf.data()), 0);

  // Sidorov.pem and Sidorov.cer both present: .001 and .002, then the new
  // file as Sidorov.cer; the numbering goes on from the highest.
  fs::copy_file(pki / "Sidorov.pem", dir / "certs/Sidorov.pem");
  fs::copy_file(pki / "Ivanov.pem", dir / "certs/Sidorov.cer");  // a stand-in for an older file
  WriteFile(dir / "certs/Sidorov.007", "older");
  fs::copy_file(pki / "Sidorov.pem", dir / "new.cer");
  EXPECT_EQ(engine.IncludePublicKey(U16(dir / "new.cer").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "certs/Sidorov.008"), ReadFile(pki / "Sidorov.pem"));
  EXPECT_EQ(ReadFile(dir / "certs/Sidorov.009"), ReadFile(pki / "Ivanov.pem"));
  EXPECT_EQ(ReadFile(dir / "certs/Sidorov.cer"), ReadFile(pki / "Sidorov.pem"));
  EXPECT_FALSE(fs::exists(dir / "certs/Sidorov.pem"));
  EXPECT_FALSE(fs::exists(dir / "new.cer"));
}

// Dates as day-month-two-digit year, and from 2080 on with the four digits.
TEST_F(MproReports, ReportDatesKeepFourDigitsOnlyFrom2080) {
  const Pki& pki = Pki::Get();
  RunOk(std::string(kOpenssl) + " x509" + kEngine + " -req -in " + (pki / "Petrov.csr") + " -CA " + (pki / "ca.pem") +
        " -CAkey " + (pki / "ca.key") + " -set_serial 99 -days 22000 -out " + (dir / "long.pem"));
  int32_t code = -1;
  const std::u16string late = Report(dir / "long.pem", &code);
  ASSERT_EQ(code, 0);
  const size_t a = late.find(u"NotAfter=");
  ASSERT_NE(a, std::u16string::npos);
  // "NotAfter=dd-mm-yyyy hh:mm:ss (GMT)"
  EXPECT_EQ(late.substr(a + 9 + 2, 1), u"-");
  EXPECT_EQ(late.substr(a + 9 + 6, 2), u"20");
  EXPECT_EQ(late.substr(a + 9 + 10, 1), u" ");
  EXPECT_EQ(late.substr(a + 9 + 19, 8), u" (GMT)\r\n");
  const std::u16string now = Report(pki / "Petrov.pem", &code);
  const size_t b = now.find(u"NotAfter=");
  ASSERT_NE(b, std::u16string::npos);
  // "NotAfter=dd-mm-yy hh:mm:ss (GMT)"
  EXPECT_EQ(now.substr(b + 9 + 8, 1), u" ");
  EXPECT_EQ(now.substr(b + 9 + 17, 8), u" (GMT)\r\n");
}

TEST(MproRequestText, FirstPemBlockDecides) {
  auto is = [](const std::string& s) { return mpro::IsRequestText(s.data(), int32_t(s.size())); };
  EXPECT_TRUE(is("x\n-----BEGIN CERTIFICATE REQUEST-----\nAA\n-----END CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(is("-----BEGIN NEW CERTIFICATE REQUEST-----\nAA\n"));
  EXPECT_TRUE(is("-----BEGIN PKCS7-----\nAA\n-----END PKCS7-----\n"));
  EXPECT_FALSE(is("-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n"
                  "-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_FALSE(is("\x30\x82\x01\x00"));
  EXPECT_FALSE(mpro::IsRequestText(nullptr, 5));
}

TEST(MproUid, FileNameUids) {
  for (const char16_t* ok : {u"Ivanov", u"Иванов И.И.", u"1A2B", u"a..b"}) EXPECT_TRUE(mpro::IsFileNameUID(ok));
  for (const char16_t* bad : {u"", u".", u"..", u"../x", u"a\\b", u"c:x", u"a\tb", u"a\x7F"})
    EXPECT_FALSE(mpro::IsFileNameUID(bad));
}

}  // namespace
}  // namespace mptest
