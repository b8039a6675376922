// Key generation of the Message-PRO provider context with mespro3.so: the
// request handed over in a caller's buffer, and the key-generation lines of
// a certificate's subject.
#include <regex>

#include "mpro_class.h"

namespace mptest {
namespace {

// The host's password callback gives none: no on-screen keyboard is asked.
CxBool32 CX_STDCALL NoPassword(const char16_t*, char16_t*, int32_t) { return 0; }

class MproKeyGenContext : public MproEngineClass {
 protected:
  void SetUp() override {
    MproEngineClass::SetUp();
    engine.SetCallBackFunction(0, reinterpret_cast<void*>(&NoPassword));
  }
  mpro::TMProDLL* Context() {
    mpro::TMProDLL* ctx = nullptr;
    EXPECT_EQ(engine.GetCryptoAPI(ctx), 0);
    return ctx;
  }
};

// The library's reply carries the request's address in full: heap
// addresses here lie above 4 GiB, so a reference or a reply cut to 32 bits
// would have the library, or the copy, go through a wrong pointer.
TEST_F(MproKeyGenContext, RequestInTheCallersBufferOrItsLengthWhenTooSmall) {
  mpro::TMProDLL* ctx = Context();
  ASSERT_NE(ctx, nullptr);
  mpro::TMProKeyGenParams K;
  engine.FillKeyGenParams(K);
  K.NewKeysPath = U16(dir / "new/");
  K.Country = u"RU";
  K.CommonName = u"Petrov";
  K.NewKeysAlg = 6;
  std::vector<char> small(100 + 16, '#');
  int32_t size = 100;
  std::u16string newUID;
  ASSERT_EQ(ctx->GenerateNewSEKBuffer(engine.GetKeyTimeOutMoment(), K, small.data(), size, true, newUID),
            CX_MPRO_LOW_MEMORY);
  EXPECT_GT(size, 100);
  EXPECT_EQ(std::count(small.begin(), small.end(), '#'), long(small.size()));
  EXPECT_TRUE(newUID.empty());  // a new subject: no renewed UID

  std::vector<char> room(size_t(size) + 64, '#');
  int32_t roomSize = int32_t(room.size());
  ASSERT_EQ(ctx->GenerateNewSEKBuffer(engine.GetKeyTimeOutMoment(), K, room.data(), roomSize, true, newUID), 0);
  ASSERT_GT(roomSize, 100);
  ASSERT_LT(roomSize, int32_t(room.size()));
  EXPECT_EQ(room[size_t(roomSize)], '#');
  const std::string request(room.data(), size_t(roomSize));
  EXPECT_EQ(request.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << request;
  WriteFile(dir / "req.pem", request);
  const std::string text = Shell(std::string("(") + kOpenssl + " req" + kEngine + " -in " + (dir / "req.pem") +
                                 " -noout -text -verify -nameopt sep_comma_plus 2>&1)");
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: C=RU,CN=Petrov"), std::string::npos) << text;
}

TEST_F(MproKeyGenContext, KeyGenLinesOfACertificateSubject) {
  const Pki& pki = Pki::Get();
  const std::string o = std::string(kOpenssl);
  RunOk(o + " req" + kEngine + " -new -key " + (pki / "Petrov.key") +
        " -subj '/C=RU/O=Bank/CN=Petrov (05-03-2018 14-07-09)/serialNumber=77/OGRN=1027700000001/title=Chief'"
        " -out " + (dir / "p.csr"));
  RunOk(o + " x509" + kEngine + " -req -in " + (dir / "p.csr") + " -CA " + (pki / "ca.pem") + " -CAkey " +
        (pki / "ca.key") + " -set_serial 0x5A30 -days 30 -out " + (dir / "p.pem"));
  const Bytes cert = ReadFile(dir / "p.pem");
  std::vector<std::u16string> names;
  for (int i = 0; i < 47; ++i) names.push_back(U16("Name" + std::to_string(i)));

  // The common name gets the renewal's stamp in place of its old one; the
  // serial number has no parameter and gives no line.
  std::string info = "stale";
  ASSERT_EQ(Context()->GetCertKeyGenParams(cert.data(), int32_t(cert.size()), names, info), 0);
  EXPECT_TRUE(std::regex_match(info, std::regex("Name10=RU\r\nName13=Bank\r\n"
                                                "Name15=Petrov \\(\\d\\d-\\d\\d-\\d{4} \\d\\d-\\d\\d-\\d\\d\\)\r\n"
                                                "Name29=1027700000001\r\nName23=Chief\r\n")))
      << info;
  EXPECT_EQ(info.find("05-03-2018"), std::string::npos);
  // In the "SN" UID mode the common name stays as it is.
  Set(20, "SN");
  ASSERT_EQ(Context()->GetCertKeyGenParams(cert.data(), int32_t(cert.size()), names, info), 0);
  EXPECT_EQ(info, "Name10=RU\r\nName13=Bank\r\nName15=Petrov (05-03-2018 14-07-09)\r\nName29=1027700000001\r\n"
                  "Name23=Chief\r\n");
  // Not a certificate: the library's code, no lines.
  const std::string junk = "not a certificate";
  EXPECT_NE(Context()->GetCertKeyGenParams(junk.data(), int32_t(junk.size()), names, info), 0);
}

}  // namespace
}  // namespace mptest
