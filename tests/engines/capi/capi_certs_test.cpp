// The wrapper's certificate primitives over the CryptoAPI stand-in:
// contexts from DER and PEM, UIDs checked against "openssl x509 -serial",
// PEM texts against openssl's Base64, names as text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_home.h"

namespace {

using Bytes = std::vector<uint8_t>;

using cxtest::Shell;
// Reads the whole file as bytes through the shared test helper.
Bytes Read(const std::string& path) { return cxtest::ReadBytes(path); }

// Each test gets a fresh wrapper in SetUp and loses it in TearDown, while every certificate is
// made by openssl in the fixture's folder.
class CapiWrapperCerts : public ::testing::Test {
  // Declared before FDir because members initialize in declaration order, so FDir's initializer
  // calls Dir() on a home already built.
  capitest::TCapiHome FHome{"cx_capi_certs_"};
 protected:
  void SetUp() override {
    FWrapper = std::make_unique<capi::TCryptoAPI20_DLL>(u"");
    // An ASSERT in SetUp stops the test before its body when IsAddLibraryLoaded reports false, so
    // no check runs against a partly loaded wrapper.
    ASSERT_TRUE(FWrapper->IsAddLibraryLoaded());
  }
  void TearDown() override {
    FWrapper.reset();
  }
  // A certificate of the subject with the serial, issued by the case's CA
  // (one per test pass, from the fixture cache).
  Bytes Make(const std::string& subject, const std::string& serial, const char* form = "DER") {
    // Every command runs inside the test folder, so the relative names ca.pem, ca.key, u.key,
    // u.csr and u.cer all land there.
    const std::string d = "cd '" + FDir + "' && ";
    // The CA is made only while ca.pem is absent, so repeated Make calls in one test share one
    // issuer; Cached may take the files from the fixture cache instead of running openssl.
    if (!std::filesystem::exists(FDir + "/ca.pem")) {
      EXPECT_TRUE(FHome.Cached("capi-certs-ca",
                               "openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
                               " -keyout ca.key -subj '/CN=CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
                               " -out ca.pem"));
    }
    // -utf8 lets the Cyrillic subjects pass as UTF-8; each call overwrites u.key, u.csr and u.cer,
    // and later checks that read u.cer see only the latest certificate.
    Shell(d + "openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout u.key -utf8"
            " -subj '" + subject + "' -out u.csr");
    Shell(d + "openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial " + serial +
        " -days 10 -outform " + form + " -out u.cer");
    return Read(FDir + "/u.cer");
  }
  const std::string FDir = FHome.Dir();
  std::unique_ptr<capi::TCryptoAPI20_DLL> FWrapper;
};

// Serial UIDs keep the sign byte openssl leaves out; attribute UIDs take
// the last attribute of the OID; PEM text reads like DER.
TEST_F(CapiWrapperCerts, UIDsFromSerialsAndAttributes) {
  // Each case pairs a serial with the UID expected and openssl's printout: 0x83 has its high bit
  // set, so DER stores it as 00 83 and the UID reads 0083 where openssl prints 83, while 0x010AFF
  // needs no pad and both agree.
  const struct {
    const char* Serial;
    const char16_t* UID;
    const char* Openssl;
  } kSerials[] = {{"0x010AFF", u"010AFF", "serial=010AFF\n"}, {"0x83", u"0083", "serial=83\n"}};
  for (const auto& c : kSerials) {
    const Bytes der = Make("/O=Bank/CN=First/CN=Second", c.Serial);
    EXPECT_EQ(Shell("openssl x509 -inform DER -noout -serial -in '" + FDir + "/u.cer'"), c.Openssl);
    std::u16string uid;
    // The locations "SN" and "QZK_SN" both read the serial and must give the same text.
    ASSERT_EQ(FWrapper->GetUIDFromCertBuffer(der.data(), int32_t(der.size()), u"SN", uid), 0);
    EXPECT_EQ(uid, c.UID);
    ASSERT_EQ(FWrapper->GetUIDFromCertBuffer(der.data(), int32_t(der.size()), u"QZK_SN", uid), 0);
    EXPECT_EQ(uid, c.UID);
  }
  // Two CN attributes, so the OID lookup must return the last one, "Второй", not "First"; the
  // certificate is PEM to show the text form is read too.
  const Bytes pem = Make("/O=Банк/CN=First/CN=Второй", "7", "PEM");
  std::u16string uid;
  ASSERT_EQ(FWrapper->GetUIDFromCertBuffer(pem.data(), int32_t(pem.size()), u"2.5.4.3", uid), 0);
  EXPECT_EQ(uid, u"Второй");
  ASSERT_EQ(FWrapper->GetUIDFromCertBuffer(pem.data(), int32_t(pem.size()), u"2.5.4.10", uid), 0);
  EXPECT_EQ(uid, u"Банк");
  // No OU in the subject: the call answers 31 and clears uid, which still held the previous value.
  EXPECT_EQ(FWrapper->GetUIDFromCertBuffer(pem.data(), int32_t(pem.size()), u"2.5.4.11", uid), 31);
  EXPECT_EQ(uid, u"");
  const std::string junk = "not a certificate";
  EXPECT_EQ(FWrapper->GetUIDFromCertBuffer(junk.data(), int32_t(junk.size()), u"SN", uid), 15);
}

TEST_F(CapiWrapperCerts, PemDerAndNames) {
  const Bytes der = Make("/O=Bank/OU=One/CN=Petrov", "0x1234");
  PCCERT_CONTEXT cert = nullptr;
  // The context must go back through the wrapper's Crypt32 table once the PEM is made.
  ASSERT_EQ(FWrapper->FCreateCertContextByBuffer(der.data(), int32_t(der.size()), cert), 0);
  const std::string pem = capi::TCryptoAPI20_DLL::CertificateToPEM(cert);
  FWrapper->Crypt32().FCertFreeCertificateContext(cert);
  // openssl's Base64 in lines of 64, joined and cut at 76 with CR LF.
  std::string b64 = Shell("openssl base64 -A -in '" + FDir + "/u.cer'");
  std::string lines;
  // The single Base64 line from -A is cut into 76-character lines joined by CR LF; a 700-character
  // text gives nine full lines and one of 16.
  for (size_t at = 0; at < b64.size(); at += 76) lines += (at ? "\r\n" : "") + b64.substr(at, 76);
  // The expected PEM ends with a NUL byte, so the returned string's size counts a terminator.
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + lines + "\r\n-----END CERTIFICATE-----" + std::string(1, '\0'));
  // The PEM text gives the DER bytes back; a short capacity gives 5.
  int32_t size = 0;
  // A null buffer asks for the size alone: the answer is 0 and size becomes the DER length.
  ASSERT_EQ(FWrapper->GetDerCertificateByBuffer(pem.data(), int32_t(pem.size()), nullptr, size), 0);
  EXPECT_EQ(size, int32_t(der.size()));
  Bytes back(der.size());
  // One byte short: the answer is 5 and size is raised to the length needed, so the next call
  // succeeds with the corrected value.
  size = int32_t(der.size()) - 1;
  EXPECT_EQ(FWrapper->GetDerCertificateByBuffer(pem.data(), int32_t(pem.size()), back.data(), size), 5);
  EXPECT_EQ(size, int32_t(der.size()));
  ASSERT_EQ(FWrapper->GetDerCertificateByBuffer(pem.data(), int32_t(pem.size()), back.data(), size), 0);
  EXPECT_EQ(back, der);
  // Names: the count includes the terminator.
  char16_t text[64] = {};
  int32_t count = 0;
  // The reverse flag turns the stored order O, OU, CN into CN first; the 25 characters of the name
  // plus the terminator give a count of 26.
  ASSERT_EQ(FWrapper->GetCertName(CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, der.data(), uint32_t(der.size()),
                                  nullptr, count),
            0);
  const std::u16string want = u"CN=Petrov, OU=One, O=Bank";
  EXPECT_EQ(count, int32_t(want.size() + 1));
  int32_t small = count - 1;
  EXPECT_EQ(FWrapper->GetCertName(CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, der.data(), uint32_t(der.size()),
                                  text, small),
            5);
  EXPECT_EQ(small, count);
  EXPECT_EQ(text[0], u'\0');  // nothing written
  ASSERT_EQ(FWrapper->GetCertName(CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, der.data(), uint32_t(der.size()),
                                  text, count),
            0);
  EXPECT_EQ(std::u16string(text), want);
  // count is reset to the buffer's 64 because the call before left it at the name's size.
  count = 64;
  ASSERT_EQ(FWrapper->GetCertIssuerName(CERT_SIMPLE_NAME_STR, der.data(), uint32_t(der.size()), text, count), 0);
  EXPECT_EQ(std::u16string(text), u"CA");
}

// Bits 0x40 and 0x01000000 alone or together give 0; where two bits map to different codes one
// wins, as 0x24 gives 0x20's 54 and 0x10001 gives 0x10000's 65, and 0x44 gives 0x4's 51 since 0x40
// adds nothing.
TEST(CapiChainCodes, StatusBitsToCodes) {
  const struct {
    uint32_t Status;
    int32_t Code;
  } kCases[] = {
      {0, 0},           {0x40, 0},        {0x01000040, 0},  {0x01000000, 0}, {0x1, 49}, {0x2, 50},
      {0x4, 51},        {0x8, 52},        {0x10, 53},       {0x20, 54},      {0x80, 56}, {0x10000, 65},
      {0x24, 54},       {0x10001, 65},    {0x200, 7},       {0x400, 7},      {0x44, 51}, {0x01000004, 51},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(capi::TCryptoAPI20_DLL::ChainStatusToCode(c.Status), c.Code) << std::hex << c.Status;
}

// The verdict depends on the engine name as well as the two OIDs, so identical OIDs may be
// incompatible under one engine; names match only as written, so "openssl" in lower case gives
// false.
TEST(CapiAlgorithms, SignAlgorithmCompatibilityByEngine) {
  const struct {
    const char16_t* Engine;
    const char* Self;
    const char* Dest;
    bool Compatible;
  } kCases[] = {
      {u"Ms Crypto API 2.0", "1.2.643.2.2.19", "1.2.643.2.2.20", true},
      {u"Ms Crypto API 2.0", "1.2.643.2.2.19", "1.2.643.7.1.1.1.1", false},
      {u"Ms Crypto API 2.0", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2", true},
      {u"Ms Crypto API 2.0", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.4", true},
      {u"Ms Crypto API 2.0", "1.9.9", "1.9.9", true},
      {u"M-Pro v2.x", "1.3.6.1.4.1.5849.1.1.5", "1.3.6.1.4.1.5849.1.6.2", true},
      {u"M-Pro v2.x", "1.2.643.2.2.19", "1.2.840.113549.1.1.1", true},
      {u"M-Pro v2.x", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.1", false},
      {u"OpenSSL", "1.2.840.113549.1.1.1", "1.2.643.2.2.19", true},
      {u"OpenSSL", "1.2.643.2.2.19", "1.2.643.2.2.19", false},
      {u"ZAZ Token GOST", "1.9", "2.9", true},
      {u"LirSSL", "1.2.643.2.2.19", "1.2.643.2.2.19", false},
      {u"openssl", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.1", false},  // exact names only
  };
  for (const auto& c : kCases)
    EXPECT_EQ(capi::TCryptoAPI20_DLL::SignAlgCompatible(c.Engine, c.Self, c.Dest), c.Compatible)
        << c.Self << " " << c.Dest;
}

// CRL files in DER and PEM; the issuer blob with its size protocol.
TEST_F(CapiWrapperCerts, CrlFilesAndTheirIssuer) {
  // Called only for its side effect of making ca.pem and ca.key; the user certificate is not used.
  Make("/CN=User", "5");
  const std::string d = "cd '" + FDir + "' && ";
  // A minimal openssl ca configuration with an empty index and CRL number 01, so the CRL generated
  // lists no revocations.
  Shell(d + "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
            "default_md=md_gost12_256\\ndefault_crl_days=30\\n' > ca.cnf && touch index.txt && echo 01 > crlnumber");
  Shell(d + "openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem");
  // The shell's printf turns "%%%% !!" into "%% !!", bytes that are no Base64, while "garbage" is
  // Base64 text that decodes to no CRL.
  Shell(d + "openssl crl -in crl.pem -outform DER -out crl.der && printf 'garbage' > b64.crl && printf '%%%% !!' > bad.crl");
  const std::u16string dir = plat::Utf8ToUtf16(FDir);
  for (const char16_t* name : {u"/crl.pem", u"/crl.der"}) {
    PCCRL_CONTEXT crl = nullptr;
    ASSERT_EQ(FWrapper->LoadCRLFromFile(dir + name, crl), 0);
    ASSERT_NE(crl, nullptr);
    const std::string pem = capi::TCryptoAPI20_DLL::CRLToPEM(crl);
    // rfind with position 0 tests only the prefix.
    EXPECT_EQ(pem.rfind("-----BEGIN X509 CRL-----\r\n", 0), 0u);
    // The END line has 22 characters; with the trailing NUL the last 23 bytes are compared.
    EXPECT_EQ(pem.substr(pem.size() - 23), std::string("-----END X509 CRL-----") + '\0');
    FWrapper->Crypt32().FCertFreeCRLContext(crl);
  }
  PCCRL_CONTEXT none = nullptr;
  // A missing file answers 15; both unreadable files answer 40 and leave the context null.
  EXPECT_EQ(FWrapper->LoadCRLFromFile(dir + u"/missing.crl", none), 15);
  EXPECT_EQ(FWrapper->LoadCRLFromFile(dir + u"/bad.crl", none), 40);
  // Base64 text of bytes that are no CRL: an unreadable CRL file (the
  // platform's code goes to the log only).
  EXPECT_EQ(FWrapper->LoadCRLFromFile(dir + u"/b64.crl", none), 40);
  EXPECT_EQ(none, nullptr);

  uint32_t size = 0;
  // FGetCRLIssuer keeps the size protocol of the calls above: a null buffer gives the size, a
  // short one gives 5 with the size needed.
  ASSERT_EQ(FWrapper->FGetCRLIssuer(dir + u"/crl.der", nullptr, size), 0);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> blob(size);
  uint32_t small = size - 1;
  EXPECT_EQ(FWrapper->FGetCRLIssuer(dir + u"/crl.der", blob.data(), small), 5);
  EXPECT_EQ(small, size);
  ASSERT_EQ(FWrapper->FGetCRLIssuer(dir + u"/crl.der", blob.data(), size), 0);
  // The issuer is the CA's subject, byte for byte.
  const Bytes caDer = [&] {
    Shell(d + "openssl x509 -in ca.pem -outform DER -out ca.der");
    return Read(FDir + "/ca.der");
  }();
  PCCERT_CONTEXT ca = nullptr;
  ASSERT_EQ(FWrapper->FCreateCertContextByBuffer(caDer.data(), int32_t(caDer.size()), ca), 0);
  // The CRL's issuer blob must equal the CA's encoded subject byte for byte, not merely name the
  // same CA.
  EXPECT_EQ(Bytes(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.pbData + ca->pCertInfo->Subject.cbData),
            blob);
  FWrapper->Crypt32().FCertFreeCertificateContext(ca);
}

}  // namespace
