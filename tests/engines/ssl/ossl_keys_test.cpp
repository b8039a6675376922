// RSA keys and certificate requests of the OpenSSL engine, checked with the
// openssl command line: the request's signature and subject, the key file
// and its mode, the names kept for older key files, the key reader and the
// engine's key-generation operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ce_ossl.h"
#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"

namespace {

using namespace ossl;
using ssltest::ReadFile;
using ssltest::WriteFile;

// The output of a command line (the name Run is taken by the test class).
using ssltest::Sh;
using ssltest::U16;

// The DER bytes of a base64-lines file, written next to it as name + ".der".
std::string DerOf(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<uint8_t> der;
  DecodeBase64Body(text.data(), int32_t(text.size()), der);
  const std::string out = path + ".der";
  WriteFile(out, std::string(der.begin(), der.end()));
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// "Modulus=..." of a key or request as the command line prints it.
std::string KeyModulus(const std::string& derKey) {
  return Sh("openssl rsa -inform DER -in " + derKey + " -noout -modulus 2>/dev/null");
}
std::string RequestModulus(const std::string& derReq) {
  return Sh("openssl req -inform DER -in " + derReq + " -noout -modulus 2>/dev/null");
}

class OsslKeys : public ::testing::Test {
 protected:
  TOpenSSL_DLL Lib;
  cxtest::TTempFolder Dir{"cx_ssl_keys_"};
};

TEST_F(OsslKeys, RequestVerifiesAndCarriesTheSubjectTypes) {
  ASSERT_TRUE(Lib.IsAllFunctionInited());
  TKeyGenSubject s;
  s.CN = u"Иванов Пётр";
  s.C = u"RU";
  s.S = u"Moscow region";
  s.L = u"Moscow";
  s.O = u"Bank";
  s.OU = u"Treasury";
  s.E = u"user@example.com";
  const std::string req = Dir / "new.req";
  ASSERT_EQ(Lib.CreateNewRSAKey(s, 1024, U16(Dir / "keys/sub/"), U16(req)), 0);

  const std::string der = DerOf(req);
  const std::string verify =
      Sh("openssl req -inform DER -in " + der + " -verify -noout 2>&1");
  EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
  const std::string text = Sh("openssl req -inform DER -in " + der + " -noout -text");
  EXPECT_NE(text.find("md5WithRSAEncryption"), std::string::npos) << text;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  const std::string parsed = Sh("openssl asn1parse -inform DER -in " + der);
  EXPECT_EQ(Count(parsed, "BMPSTRING"), 5u) << parsed;
  EXPECT_EQ(Count(parsed, "PRINTABLESTRING"), 1u) << parsed;
  EXPECT_EQ(Count(parsed, "IA5STRING"), 1u) << parsed;
  const std::string subject =
      Sh("openssl req -inform DER -in " + der + " -noout -subject -nameopt utf8,sep_comma_plus");
  EXPECT_NE(subject.find("CN=Иванов Пётр"), std::string::npos) << subject;
  EXPECT_NE(subject.find("emailAddress=user@example.com"), std::string::npos) << subject;

  // The key: base64 lines of 76 characters joined by CR LF, the owner's
  // only, an RSA key the command line accepts, the request's modulus.
  const std::string key = Dir / "keys/sub/new.key";
  EXPECT_EQ(FileMode(key), 0600u);
  const std::string keyText = ReadFile(key);
  ASSERT_GT(keyText.size(), 76u);
  EXPECT_EQ(keyText.substr(76, 2), "\r\n");
  EXPECT_NE(keyText.back(), '\n');
  EXPECT_EQ(keyText.find("-----"), std::string::npos);
  const std::string keyDer = DerOf(key);
  const std::string check = Sh("openssl rsa -inform DER -in " + keyDer + " -check -noout 2>&1");
  EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;
  // PKCS#1 RSAPrivateKey: a SEQUENCE whose first element is the version 0.
  const std::string keyParsed = Sh("openssl asn1parse -inform DER -in " + keyDer);
  EXPECT_NE(keyParsed.find("INTEGER           :00"), std::string::npos) << keyParsed;
  EXPECT_EQ(keyParsed.find("rsaEncryption"), std::string::npos) << keyParsed;
  const std::string modulus = KeyModulus(keyDer);
  EXPECT_NE(modulus.find("Modulus="), std::string::npos);
  EXPECT_EQ(modulus, RequestModulus(der));
}

TEST_F(OsslKeys, CommonNameOnlyGivesOneBmpEntry) {
  TKeyGenSubject s;
  s.CN = u"User";
  std::string request;
  ASSERT_EQ(Lib.CreateNewRSAKey_Mem(s, 512, U16(Dir.Path()), request), 0);
  WriteFile(Dir / "r.txt", request);
  const std::string der = DerOf(Dir / "r.txt");
  const std::string parsed = Sh("openssl asn1parse -inform DER -in " + der);
  EXPECT_EQ(Count(parsed, "BMPSTRING"), 1u) << parsed;
  EXPECT_EQ(Count(parsed, "PRINTABLESTRING") + Count(parsed, "IA5STRING"), 0u) << parsed;
  EXPECT_EQ(Count(parsed, ":commonName"), 1u) << parsed;
  // The request is base64 lines, no marker lines, CR LF between lines.
  EXPECT_EQ(request.find("-----"), std::string::npos);
  EXPECT_EQ(request.substr(76, 2), "\r\n");
}

TEST_F(OsslKeys, OlderKeyFilesKeepNumberedNames) {
  TKeyGenSubject s;
  s.CN = u"User";
  std::string first, request;
  WriteFile(Dir / "new0.key", "kept");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Lib.CreateNewRSAKey_Mem(s, 512, U16(Dir.Path()), request), 0);
    if (i == 0) first = ReadFile(Dir / "new.key");
  }
  // The first key moved to the first free number, new1.key; the second to
  // new2.key; new0.key was never touched.
  EXPECT_EQ(ReadFile(Dir / "new0.key"), "kept");
  EXPECT_EQ(ReadFile(Dir / "new1.key"), first);
  EXPECT_TRUE(std::filesystem::exists(Dir / "new2.key"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "new3.key"));
  EXPECT_NE(ReadFile(Dir / "new.key"), first);
}

TEST_F(OsslKeys, SubjectValuesLongerThanTheirRoomAreRefused) {
  std::string request;
  struct {
    TKeyGenSubject Subject;
    int32_t Code;
  } cases[4];
  cases[0].Subject.CN = std::u16string(1025, u'x');
  cases[0].Code = CX_SSL_BAD_SUBJECT;
  cases[1].Subject.E = std::u16string(2049, u'x');
  cases[1].Code = CX_SSL_BAD_SUBJECT;
  cases[2].Subject.CN = std::u16string(1024, u'Ж');
  cases[2].Code = CX_SSL_OK;
  cases[3].Subject.O = std::u16string(2000, u'x');  // 4000 bytes as BMPString
  cases[3].Code = CX_SSL_BAD_SUBJECT;
  for (auto& c : cases) {
    int32_t code = 0;
    X509_NAME* name = Lib.BuildRequestSubject(c.Subject, code);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(name != nullptr, c.Code == CX_SSL_OK);
    if (name) Lib.FX509_NAME_free(name);
  }
  EXPECT_EQ(Lib.CreateNewRSAKey_Mem(cases[0].Subject, 512, U16(Dir.Path()), request),
            CX_SSL_BAD_SUBJECT);
  EXPECT_FALSE(std::filesystem::exists(Dir / "new.key"));
}

TEST_F(OsslKeys, KeyPairFilesMatch) {
  const std::string key = Dir / "pair/secret.key", pub = Dir / "pair.pem";
  std::filesystem::create_directories(Dir / "pair");
  ASSERT_EQ(Lib.CreateNewRSAKeyPair(768, U16(key), U16(pub)), 0);
  EXPECT_EQ(FileMode(key), 0600u);
  const std::string pubText = ReadFile(pub);
  EXPECT_EQ(pubText.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);
  EXPECT_EQ(pubText.substr(pubText.size() - 26), "-----END PUBLIC KEY-----\r\n");
  const std::string pubModulus =
      Sh("openssl rsa -pubin -in " + pub + " -noout -modulus 2>/dev/null");
  EXPECT_NE(pubModulus.find("Modulus="), std::string::npos);
  EXPECT_EQ(pubModulus, KeyModulus(DerOf(key)));
  const std::string bits = Sh("openssl rsa -pubin -in " + pub + " -noout -text 2>/dev/null");
  EXPECT_NE(bits.find("768 bit"), std::string::npos) << bits;
}

TEST_F(OsslKeys, LoadPrivateKeyFileCodes) {
  std::string sec, pub;
  ASSERT_EQ(Lib.CreateNewRSAKeyPairMem(512, sec, pub), 0);
  WriteFile(Dir / "good.key", sec);
  int32_t code = 1;
  EVP_PKEY* key = Lib.LoadPrivateKeyFile(U16(Dir / "good.key"), code);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(code, 0);
  RSA* rsa = Lib.GetRSAFromPKey(key, code);
  EXPECT_NE(rsa, nullptr);
  EXPECT_EQ(code, 0);
  if (rsa) Lib.FRSA_free(rsa);
  Lib.FEVP_PKEY_free(key);
  EXPECT_EQ(Lib.GetRSAFromPKey(nullptr, code), nullptr);
  EXPECT_EQ(code, CX_SSL_NO_RSA_KEY);

  // A file of 2048 bytes is read (blank lines are ignored); 2049 is not.
  std::string padded = sec + std::string(2048 - sec.size(), '\n');
  WriteFile(Dir / "2048.key", padded);
  WriteFile(Dir / "2049.key", padded + "\n");
  WriteFile(Dir / "junk.key", "!!!!");
  WriteFile(Dir / "notkey.key", "AAECAwQFBgcICQ==");
  struct {
    std::string Name;
    int32_t Code;
  } const kCases[] = {
      {Dir / "2048.key", CX_SSL_OK},
      {Dir / "2049.key", CX_SSL_FILE_IO_ERROR},
      {Dir / "missing.key", CX_SSL_FILE_IO_ERROR},
      {"", CX_SSL_FILE_IO_ERROR},
      {Dir / "junk.key", CX_SSL_BAD_KEY_FILE_FORMAT},
      {Dir / "notkey.key", CX_SSL_BAD_KEY_FILE_FORMAT},
  };
  for (const auto& c : kCases) {
    EVP_PKEY* k = Lib.LoadPrivateKeyFile(U16(c.Name), code);
    EXPECT_EQ(code, c.Code) << c.Name;
    EXPECT_EQ(k != nullptr, c.Code == CX_SSL_OK) << c.Name;
    if (k) Lib.FEVP_PKEY_free(k);
  }
}

// The key forms the reader takes, each read where it lies (the memory
// test shows no copy left): an RSA key as PKCS#1 or as a PKCS#8
// PrivateKeyInfo (also with a length in a longer definite form than DER's,
// and of version 1 with attributes).
// What libcrypto's d2i_PrivateKey of an RSA key refuses is refused: a
// PrivateKeyInfo of another algorithm (an EC key, an RSA-PSS key), an
// encrypted one, either form one byte short, and a PEM text.
TEST_F(OsslKeys, LoadPrivateKeyFileReadsPkcs1AndPkcs8RsaKeys) {
  const std::string d = "cd '" + Dir.Path() + "' && ";
  Sh(d + "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null"
         " && openssl rsa -in rsa.pem -traditional -outform DER -out pkcs1.der 2>/dev/null"
         " && openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out pkcs8.der"
         " && openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:x -in rsa.pem -outform DER -out enc.der"
         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"
         " | openssl pkcs8 -topk8 -nocrypt -outform DER -out ec.der"
         " && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 2>/dev/null"
         " | openssl pkcs8 -topk8 -nocrypt -outform DER -out pss.der");
  ASSERT_NE(KeyModulus(Dir / "pkcs1.der").find("Modulus="), std::string::npos);
  // The PKCS#8 form with its outer length in five bytes (83 00 xx xx)
  // instead of four.
  std::string longer = ReadFile(Dir / "pkcs8.der");
  ASSERT_EQ(uint8_t(longer[1]), 0x82);
  longer.replace(0, 2, std::string("\x30\x83\x00", 3));
  WriteFile(Dir / "longer.der", longer);
  // The PKCS#8 form with version 1 and an attribute, and with a public key
  // ([1], which libcrypto refuses).
  const auto element = [](uint8_t aTag, const std::string& aContent) {
    std::string e(1, char(aTag));
    const size_t n = aContent.size();
    if (n < 0x80)
      e += char(n);
    else
      e += std::string{char(0x82), char(n >> 8), char(n & 0xFF)};
    return e + aContent;
  };
  std::string body = ReadFile(Dir / "pkcs8.der").substr(4);
  ASSERT_EQ(body.substr(0, 3), std::string("\x02\x01\x00", 3));
  body[2] = 1;
  const std::string attribute = element(0x30, element(0x06, "\x2A\x03") + element(0x31, element(0x05, "")));
  WriteFile(Dir / "attributes.der", element(0x30, body + element(0xA0, attribute)));
  WriteFile(Dir / "publickey.der", element(0x30, body + element(0x81, std::string("\x00pub", 4))));
  // Both forms one byte short.
  for (const char* form : {"pkcs1", "pkcs8"}) {
    const std::string der = ReadFile(Dir / (std::string(form) + ".der"));
    WriteFile(Dir / (std::string(form) + "cut.der"), der.substr(0, der.size() - 1));
  }
  // A key file as the engine writes one: the base64 lines of the DER.
  const auto keyFile = [&](const std::string& aDer) {
    const std::string der = ReadFile(Dir / aDer);
    WriteFile(Dir / (aDer + ".key"), EncodeBase64Lines(der.data(), int32_t(der.size())));
    return Dir / (aDer + ".key");
  };
  WriteFile(Dir / "pem.key", ReadFile(Dir / "rsa.pem"));
  struct {
    std::string File;
    bool Read;
  } const kCases[] = {
      {keyFile("pkcs1.der"), true}, {keyFile("pkcs8.der"), true}, {keyFile("longer.der"), true},
      {keyFile("enc.der"), false},  {keyFile("ec.der"), false},   {keyFile("pss.der"), false},
      {keyFile("pkcs1cut.der"), false}, {keyFile("pkcs8cut.der"), false}, {Dir / "pem.key", false},
      {keyFile("attributes.der"), true}, {keyFile("publickey.der"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.File);
    int32_t code = 1;
    EVP_PKEY* key = Lib.LoadPrivateKeyFile(U16(c.File), code);
    EXPECT_EQ(code, c.Read ? CX_SSL_OK : CX_SSL_BAD_KEY_FILE_FORMAT);
    ASSERT_EQ(key != nullptr, c.Read);
    if (!key) continue;
    // The key read is the file's: the private key openssl writes from it
    // is the PKCS#1 key openssl wrote.
    RSA* rsa = Lib.GetRSAFromPKey(key, code);
    ASSERT_NE(rsa, nullptr);
    unsigned char* out = nullptr;
    const int size = Lib.Fi2d_PrivateKey(key, &out);
    EXPECT_EQ(size > 0 ? std::string(reinterpret_cast<char*>(out), size_t(size)) : std::string(),
              ReadFile(Dir / "pkcs1.der"));
    if (out) Lib.FCRYPTO_free(out, __FILE__, __LINE__);
    Lib.FRSA_free(rsa);
    Lib.FEVP_PKEY_free(key);
  }
}

// Every prefix of a PKCS#1 and a PKCS#8 key, and each with one byte
// changed at every place: the reader reads no byte outside them (the
// sanitizer builds check it), and answers a key only for the whole key or
// a change libcrypto's PKCS#1 reader lets pass.
TEST_F(OsslKeys, DamagedKeysAreReadWithinTheirBytes) {
  const std::string d = "cd '" + Dir.Path() + "' && ";
  Sh(d + "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa.pem 2>/dev/null"
         " && openssl rsa -in rsa.pem -traditional -outform DER -out pkcs1.der 2>/dev/null"
         " && openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out pkcs8.der");
  for (const char* form : {"pkcs1.der", "pkcs8.der"}) {
    SCOPED_TRACE(form);
    const std::string der = ReadFile(Dir / form);
    ASSERT_GT(der.size(), 300u);
    const auto read = [&](const std::string& aBytes) {
      // A block of exactly the bytes, so that a read past them is seen.
      std::unique_ptr<uint8_t[]> block(new uint8_t[aBytes.size()]);
      std::memcpy(block.get(), aBytes.data(), aBytes.size());
      EVP_PKEY* key = Lib.DecodePrivateKeyDer(block.get(), aBytes.size());
      Lib.LastOpenSSLError();
      if (key) Lib.FEVP_PKEY_free(key);
      return key != nullptr;
    };
    EXPECT_TRUE(read(der));
    int prefixesRead = 0;
    for (size_t n = 1; n < der.size(); ++n) prefixesRead += read(der.substr(0, n));
    EXPECT_EQ(prefixesRead, 0);
    for (size_t at = 0; at < der.size(); ++at) {
      std::string changed = der;
      changed[at] = char(changed[at] ^ 0x80);
      read(changed);
    }
  }
}

// ---- The engine's key generation -------------------------------------------

class OsslKeyGen : public ::testing::Test {
 protected:
  void SetUp() override {
    Set(kParamKeyGenSKeyFile, U16(Dir / "keys").c_str());
    Set(kParamKeyGenPKeyFile, U16(Dir / "new.req").c_str());
    Set(kParamKeyLength, u"512");
  }
  void Set(int32_t n, const char16_t* v) { ASSERT_EQ(E.SetCryptoParamValue(n, v), 0); }
  void ClearSubject() {
    for (int32_t n : {kParamKeyGenCommonName, kParamKeyGenEmail, kParamKeyGenCompany,
                      kParamKeyGenDepartment, kParamKeyGenCity, kParamKeyGenState,
                      kParamKeyGenCountry})
      Set(n, u"");
  }
  cxtest::TTempFolder Dir{"cx_ssl_keys_"};
  std::unique_ptr<TOSSLEngine> Owned = std::make_unique<TOSSLEngine>();
  TOSSLEngine& E = *Owned;
};

TEST_F(OsslKeyGen, KeyLengthAndSubjectRules) {
  struct {
    const char16_t* Length;
    int32_t Code;
  } const kCases[] = {
      {u"1001", CX_SSL_BAD_KEY_LENGTH},
      {u"4096", CX_SSL_BAD_KEY_LENGTH},
      {u"504", CX_SSL_BAD_KEY_LENGTH},
      {u"abc", CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH},
      {u"-1", CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH},
  };
  for (const auto& c : kCases) {
    Set(kParamKeyLength, c.Length);
    EXPECT_EQ(E.GenerateNewSEK(), c.Code) << ssltest::U8(c.Length);
    char buf[4096];
    int32_t size = sizeof buf;
    EXPECT_EQ(E.ExportRequestForNewKey(0, buf, size), c.Code) << ssltest::U8(c.Length);
  }
  EXPECT_FALSE(std::filesystem::exists(Dir / "keys"));
  Set(kParamKeyLength, u"2048");
  ClearSubject();
  EXPECT_EQ(E.GenerateNewSEK(), CX_SSL_KEY_GEN_PARAMS_MISSING);
  EXPECT_EQ(E.GenerateNewSSK(), CX_SSL_KEY_GEN_PARAMS_MISSING);
  EXPECT_FALSE(std::filesystem::exists(Dir / "keys"));
}

TEST_F(OsslKeyGen, GenerateNewSEKWritesKeyAndRequest) {
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  const std::string der = DerOf(Dir / "new.req");
  const std::string verify = Sh("openssl req -inform DER -in " + der + " -verify -noout 2>&1");
  EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
  // The default subject: CN, C, S, L, O, OU and E.
  const std::string subject =
      Sh("openssl req -inform DER -in " + der + " -noout -subject -nameopt sep_comma_plus");
  EXPECT_NE(subject.find("CN=User1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("C=RU"), std::string::npos) << subject;
  EXPECT_EQ(FileMode(Dir / "keys/new.key"), 0600u);
  EXPECT_EQ(KeyModulus(DerOf(Dir / "keys/new.key")), RequestModulus(der));
}

TEST_F(OsslKeyGen, ExportRequestForNewKeyBuffer) {
  int32_t size = 0;
  EXPECT_EQ(E.ExportRequestForNewKey(0, nullptr, size), 0);
  EXPECT_EQ(size, 4096);
  std::vector<char> buf(4096, '#');
  size = 4095;
  EXPECT_EQ(E.ExportRequestForNewKey(0, buf.data(), size), CX_SSL_NO_MEMORY);
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(buf[0], '#');
  EXPECT_FALSE(std::filesystem::exists(Dir / "keys"));

  size = 4096;
  ASSERT_EQ(E.ExportRequestForNewKey(0, buf.data(), size), 0);
  const std::string text(buf.data());
  EXPECT_EQ(size_t(size), text.size());
  WriteFile(Dir / "exported.txt", text);
  const std::string der = DerOf(Dir / "exported.txt");
  const std::string verify = Sh("openssl req -inform DER -in " + der + " -verify -noout 2>&1");
  EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
  EXPECT_EQ(KeyModulus(DerOf(Dir / "keys/new.key")), RequestModulus(der));
  // No request file is written by the export.
  EXPECT_FALSE(std::filesystem::exists(Dir / "new.req"));
}

TEST_F(OsslKeyGen, SignModeFiveMakesABareKeyPair) {
  Set(kParamSignMode, u"5");
  ClearSubject();  // no subject is needed
  Set(kParamKeyGenSKeyFile, U16(Dir / "user.key").c_str());
  Set(kParamKeyGenPKeyFile, U16(Dir / "user.pem").c_str());
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(FileMode(Dir / "user.key"), 0600u);
  const std::string pubModulus =
      Sh("openssl rsa -pubin -in " + (Dir / "user.pem") + " -noout -modulus 2>/dev/null");
  EXPECT_NE(pubModulus.find("Modulus="), std::string::npos);
  EXPECT_EQ(pubModulus, KeyModulus(DerOf(Dir / "user.key")));

  std::vector<char> buf(4096);
  int32_t size = 4096;
  ASSERT_EQ(E.ExportRequestForNewKey(0, buf.data(), size), 0);
  const std::string pem(buf.data());
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  WriteFile(Dir / "exported.pem", pem);
  EXPECT_EQ(Sh("openssl rsa -pubin -in " + (Dir / "exported.pem") + " -noout -modulus"),
            KeyModulus(DerOf(Dir / "user.key")));
}

}  // namespace
