// The Message-PRO engine's services that go through the certificate
// information reader, as a host drives them through cxhub2x.so: the report
// of certificate bytes in report mode 1, the library's whole texts, and the
// reader named in a signature's sign-device attribute. Certificates and
// signatures come from the openssl command line with its GOST engine.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mpro_hub.h"
#include "report_lines.h"

#define CAPI_API_NO_PROTOTYPES
#include "capi_api.h"

namespace mptest {
namespace {

class MproCrtInfoHub : public MproHubTest {
 protected:
  static void SetUpTestSuite() {
    // A CryptoAPI stand-in home of the test's own, set before the engine
    // library (and with it the reader) is loaded.
    static cxtest::TTempFolder home;
    setenv("CX_CAPI_HOME", (home / "capi").c_str(), 1);
    MproHubTest::SetUpTestSuite();
  }
  CxhubEngine* Engine(const TUserDirs& u, const char* reportMode) {
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    Set(e, 47, reportMode);
    return e;
  }
  // ExportObject of a UTF-16 answer without terminator: asked for its size
  // first, then read.
  int32_t Text(CxhubEngine* e, int32_t type, Bytes data, std::u16string& out) {
    int32_t size = -1;
    int32_t r = Hub().ExportObject(e, type, data.data(), int32_t(data.size()), 0, nullptr, &size);
    if (r != 0) return r;
    EXPECT_EQ(size % 2, 0);
    std::vector<char16_t> buf(size_t(size) / 2 + 1, u'#');
    r = Hub().ExportObject(e, type, data.data(), int32_t(data.size()), 0, buf.data(), &size);
    out.assign(buf.data(), size_t(size) / 2);
    EXPECT_EQ(buf[size_t(size) / 2], u'#');  // nothing written past the text
    return r;
  }
};

TEST_F(MproCrtInfoHub, ReportModeOneGivesTheReadersReportOfDerAndPem) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u, "1");
  const Pki& pki = Pki::Get();
  const std::string o = std::string(kOpenssl), n = tmp / "user";
  RunOk(o + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " + n + ".key");
  RunOk(o + " req" + kEngine + " -new -key " + n + ".key -subj '/CN=Ivan Petrov/C=RU/OU=First/OU=Second' -out " + n +
        ".csr");
  RunOk(o + " x509" + kEngine + " -req -in " + n + ".csr -CA " + (pki / "ca.pem") + " -CAkey " + (pki / "ca.key") +
        " -set_serial 0x3B06 -days 30 -out " + n + ".pem");
  RunOk(o + " x509" + kEngine + " -in " + n + ".pem -outform DER -out " + n + ".der");

  std::u16string der, pem;
  ASSERT_EQ(Text(e, 14, ReadFile(n + ".der"), der), 0);
  ASSERT_EQ(Text(e, 14, ReadFile(n + ".pem"), pem), 0);
  EXPECT_EQ(pem, der);
  const auto lines = Lines(der);
  const std::vector<std::u16string> head = {
      u"CN=Ivan Petrov", u"C=RU", u"S=", u"L=", u"O=", u"OU=Second", u"E=", u"T=", u"OGRN=", u"OGRNIP=",
      u"SNILS=", u"INN=", u"DC=", u"ST=", u"SN=" + U16(AfterEquals(Shell(o + " x509" + kEngine + " -noout -serial -in " + n + ".pem"))),
      u"ICN=Test CA", u"IC=", u"IS="};
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::u16string>(lines.begin(), lines.begin() + long(head.size())), head);
  std::string fp = AfterEquals(Shell(o + " x509" + kEngine + " -noout -fingerprint -sha1 -in " + n + ".pem"));
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  EXPECT_EQ(lines.back(), u"Thmb=" + U16(fp));

  // A buffer two bytes short: -101 and the size.
  const Bytes cert = ReadFile(n + ".der");
  int32_t size = int32_t(der.size() * 2 - 2);
  std::vector<char16_t> small(der.size(), u'#');
  EXPECT_EQ(Hub().ExportObject(e, 14, const_cast<unsigned char*>(cert.data()), int32_t(cert.size()), 0, small.data(),
                               &size),
            CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, int32_t(der.size() * 2));
  EXPECT_EQ(small.back(), u'#');
  EXPECT_EQ(Hub().ExportObject(e, 14, nullptr, 10, 0, nullptr, &size), CX_MPRO_BAD_ARGUMENT);

  // The request: the same subject lines through the reader.
  std::u16string req;
  ASSERT_EQ(Text(e, 14, ReadFile(n + ".csr"), req), 0);
  EXPECT_EQ(Lines(req)[5], u"OU=Second");
  EXPECT_NE(req.find(u"\r\nPKey=\r\n"), std::u16string::npos);

  // Mode 0 stays the library's report, and type 41 its whole text.
  CxhubEngine* fixed = Engine(u, "0");
  std::u16string plain, text;
  ASSERT_EQ(Text(fixed, 14, cert, plain), 0);
  EXPECT_EQ(plain.rfind(u"SN=", 0), 0u);
  ASSERT_EQ(Text(fixed, 41, cert, text), 0);
  EXPECT_NE(text.find(u"Ivan Petrov"), std::u16string::npos);
  EXPECT_NE(text, plain);
}

// Adds the sign-device attribute to the first signer through the CryptoAPI
// stand-in the engine has loaded.
Bytes WithSignDevice(const Bytes& sig, const std::string& value) {
  void* lib = dlopen((std::string(CX_BIN_DIR) + "/advapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr);
  auto encode = reinterpret_cast<BOOL(CAPI_CALL*)(DWORD, const char*, const void*, BYTE*, DWORD*)>(
      dlsym(lib, "CryptEncodeObject"));
  auto open = reinterpret_cast<HCRYPTMSG(CAPI_CALL*)(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO,
                                                     PCMSG_STREAM_INFO)>(dlsym(lib, "CryptMsgOpenToDecode"));
  auto update = reinterpret_cast<BOOL(CAPI_CALL*)(HCRYPTMSG, const BYTE*, DWORD, BOOL)>(dlsym(lib, "CryptMsgUpdate"));
  auto control =
      reinterpret_cast<BOOL(CAPI_CALL*)(HCRYPTMSG, DWORD, DWORD, const void*)>(dlsym(lib, "CryptMsgControl"));
  auto param = reinterpret_cast<BOOL(CAPI_CALL*)(HCRYPTMSG, DWORD, DWORD, void*, DWORD*)>(
      dlsym(lib, "CryptMsgGetParam"));
  auto close = reinterpret_cast<BOOL(CAPI_CALL*)(HCRYPTMSG)>(dlsym(lib, "CryptMsgClose"));
  const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  CRYPT_DATA_BLOB blob{DWORD(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
  std::vector<BYTE> octets(2048), attr(2048);
  DWORD n = DWORD(octets.size());
  EXPECT_TRUE(encode(enc, X509_OCTET_STRING, &blob, octets.data(), &n));
  CRYPT_ATTR_BLOB v{n, octets.data()};
  CRYPT_ATTRIBUTE a{const_cast<char*>("2.5.4.5"), 1, &v};
  DWORD m = DWORD(attr.size());
  EXPECT_TRUE(encode(enc, PKCS_ATTRIBUTE, &a, attr.data(), &m));
  HCRYPTMSG msg = open(enc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  EXPECT_TRUE(update(msg, sig.data(), DWORD(sig.size()), TRUE));
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {m, attr.data()}};
  EXPECT_TRUE(control(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para));
  DWORD len = 0;
  EXPECT_TRUE(param(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &len));
  Bytes out(len);
  EXPECT_TRUE(param(msg, CMSG_ENCODED_MESSAGE, 0, out.data(), &len));
  close(msg);
  dlclose(lib);
  return out;
}

TEST_F(MproCrtInfoHub, SignReaderOfOpensslSignatures) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u, "0");
  const Pki& pki = Pki::Get();
  WriteFile(tmp / "data", std::string("pay 200"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer " + (pki / "Petrov.pem") +
        " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  Bytes sig = ReadFile(tmp / "sig");

  int32_t size = 0;
  EXPECT_EQ(Hub().ExportObject(e, 52, sig.data(), int32_t(sig.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 255);
  char reader[255];
  std::memset(reader, '#', sizeof reader);
  size = sizeof reader;
  // No unsigned attributes: success and an empty text.
  EXPECT_EQ(Hub().ExportObject(e, 52, sig.data(), int32_t(sig.size()), 0, reader, &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(reader[0], '\0');
  EXPECT_EQ(Hub().ExportObject(e, 52, nullptr, 0, 0, reader, &size), CX_MPRO_BAD_ARGUMENT);

  Bytes marked = WithSignDevice(sig, std::string("[Reader 1]:\0", 12));
  size = sizeof reader;
  EXPECT_EQ(Hub().ExportObject(e, 52, marked.data(), int32_t(marked.size()), 0, reader, &size), 0);
  EXPECT_EQ(size, 8);
  EXPECT_STREQ(reader, "Reader 1");
  // No room for the zero: -101 and the size with it, nothing written.
  std::memset(reader, '#', sizeof reader);
  size = 8;
  EXPECT_EQ(Hub().ExportObject(e, 52, marked.data(), int32_t(marked.size()), 0, reader, &size),
            CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(reader[0], '#');
}

}  // namespace
}  // namespace mptest
