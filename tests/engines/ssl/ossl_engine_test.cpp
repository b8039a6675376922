// The engine class TOSSLEngine: parameters, hash numbers, the context
// cache and the error texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ce_ossl.h"
#include "cx_results.h"
#include "ssl_test_util.h"

namespace {

using namespace ossl;
using ssltest::U16;

class OsslEngine : public ::testing::Test {
 protected:
  void Set(int32_t n, const char16_t* v) { ASSERT_EQ(E.SetCryptoParamValue(n, v), 0); }
  std::unique_ptr<TOSSLEngine> Owned = std::make_unique<TOSSLEngine>();
  TOSSLEngine& E = *Owned;
};

TEST_F(OsslEngine, HashNumbers) {
  struct {
    const char16_t* Mode;
    const char16_t* Hash;
    uint8_t Expected;
  } const kCases[] = {
      {u"2", u"SHA", 3}, {u"2", u"sha1", 4}, {u"3", u"MD5", 5},  {u"4", u"SHA1", 4},
      {u"1", u"SHA", 1}, {u"1", u"md5", 2},  {u"1", u"SHA1", 0}, {u"0", u"SHA", 1},
      {u"x", u"SHA", 3}, {u"", u"SHA1", 4},  {u"2", u"GOST", 0}, {u"2", u"", 0},
  };
  for (const auto& c : kCases) {
    Set(kParamSignMode, c.Mode);
    Set(kParamHashMethod, c.Hash);
    EXPECT_EQ(E.GetHashAlg(), c.Expected) << ssltest::U8(c.Mode) << " " << ssltest::U8(c.Hash);
  }
}

TEST_F(OsslEngine, TimeOutsAndKeyLength) {
  int32_t load = 0, req = 0, bits = 0;
  EXPECT_EQ(E.ReadTimeOuts(load, req), 0);
  EXPECT_EQ(load, 60);
  EXPECT_EQ(req, 5);
  Set(kParamKeyRequestTimeOut, u"");
  Set(kParamLastOperationTimeOut, u"0");
  EXPECT_EQ(E.ReadTimeOuts(load, req), 0);
  EXPECT_EQ(load, 60);
  EXPECT_EQ(req, 0);
  for (const char16_t* bad : {u"-1", u"abc", u"1.5", u"99999999999"}) {
    Set(kParamKeyRequestTimeOut, bad);
    EXPECT_EQ(E.ReadTimeOuts(load, req), CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH) << ssltest::U8(bad);
  }
  struct {
    const char16_t* Value;
    int32_t Code;
  } const kLengths[] = {{u"", 0},
                        {u"1024", 0},
                        {u"512", 0},
                        {u"2048", 0},
                        {u"504", CX_SSL_BAD_KEY_LENGTH},
                        {u"2056", CX_SSL_BAD_KEY_LENGTH},
                        {u"1020", CX_SSL_BAD_KEY_LENGTH},
                        {u"4096", CX_SSL_BAD_KEY_LENGTH},
                        {u"-8", CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH},
                        {u"x", CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH}};
  for (const auto& c : kLengths) {
    Set(kParamKeyLength, c.Value);
    EXPECT_EQ(E.ReadKeyLength(bits), c.Code) << ssltest::U8(c.Value);
  }
}

TEST_F(OsslEngine, OperationParametersFromTheEngineParameters) {
  const std::string dir = ssltest::CertDir();
  E.SetRootPath(U16(dir));
  Set(kParamUserSecretKey, u"%ValtorRoot%\\user.key");
  Set(kParamUserCertificate, u"%ValtorRoot%\\Self.cer");
  Set(kParamAbonentsDir, u"%ValtorRoot%\\Abonents");
  Set(kParamCADir, u"C:\\CA");
  TOSSLParam p = E.GetOSSLParam();
  EXPECT_EQ(p.SKFile, U16(dir + "/user.key"));
  EXPECT_EQ(p.SKDir, U16(dir + "/"));
  EXPECT_EQ(p.SelfCertFilename, U16(dir + "/Self.cer"));
  EXPECT_EQ(p.AbonentsDirName, U16(dir + "/Abonents/"));
  EXPECT_EQ(p.CADirName, u"C:\\CA/");
  EXPECT_EQ(p.SVMode, u"2");
  // A folder: no file.
  Set(kParamUserSecretKey, u"%ValtorRoot%\\KEYS");
  p = E.GetOSSLParam();
  EXPECT_EQ(p.SKFile, u"");
  EXPECT_EQ(p.SKDir, U16(dir + "/KEYS/"));
  // An existing folder is a folder too.
  Set(kParamUserSecretKey, u"%ValtorRoot%/newcerts");
  p = E.GetOSSLParam();
  EXPECT_EQ(p.SKFile, u"");
  EXPECT_EQ(p.SKDir, U16(dir + "/newcerts/"));
  Set(kParamUserSecretKey, u"%ValtorRoot%\\KEYS");
  // Sign mode 5 takes the text as the file whether it exists or not.
  Set(kParamSignMode, u"5");
  p = E.GetOSSLParam();
  EXPECT_EQ(p.SKFile, U16(dir + "/KEYS"));
  EXPECT_EQ(p.SKDir, U16(dir + "/"));
}

TEST_F(OsslEngine, ContextsAreSharedPerParameterSet) {
  auto owned = std::make_unique<TOSSLEngine>();
  TOSSLEngine& other = *owned;
  TOpenSSL_DLL *a = nullptr, *b = nullptr, *c = nullptr, *fake = nullptr;
  ASSERT_EQ(E.GetCryptoAPI(E.GetOSSLParam(), a, false), 0);
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), b, false), 0);
  EXPECT_EQ(a, b);
  // Paths keep their case: a folder named in other letters is another
  // folder, with a context of its own.
  ASSERT_EQ(other.SetCryptoParamValue(kParamCRLDir, u"a:\\crl"), 0);
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), b, false), 0);
  EXPECT_NE(a, b);
  ASSERT_EQ(other.SetCryptoParamValue(kParamCRLDir, u"A:\\CRL"), 0);
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), b, false), 0);
  EXPECT_EQ(a, b);
  // Fields are kept apart: the same letters split otherwise between two
  // parameters are another parameter set.
  TOpenSSL_DLL* d = nullptr;
  ASSERT_EQ(other.SetCryptoParamValue(kParamUserCertificate, u"A:\\self.cerA:\\ABONENTS/"), 0);
  ASSERT_EQ(other.SetCryptoParamValue(kParamAbonentsDir, u""), 0);
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), d, false), 0);
  EXPECT_NE(a, d);
  ASSERT_EQ(other.SetCryptoParamValue(kParamUserCertificate, u"A:\\self.cer"), 0);
  ASSERT_EQ(other.SetCryptoParamValue(kParamAbonentsDir, u"A:\\ABONENTS"), 0);
  ASSERT_EQ(other.SetCryptoParamValue(kParamCRLDir, u"A:\\CRL2"), 0);
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), c, false), 0);
  EXPECT_NE(a, c);
  ASSERT_EQ(E.GetCryptoAPI(E.GetOSSLParam(), fake, true), 0);
  EXPECT_NE(fake, a);
  EXPECT_NE(fake, c);
  TOpenSSL_DLL* fake2 = nullptr;
  ASSERT_EQ(other.GetCryptoAPI(other.GetOSSLParam(), fake2, true), 0);
  EXPECT_EQ(fake, fake2);
}

TEST_F(OsslEngine, ErrorTextsAndTheirBuffer) {
  std::u16string buf(300, u'#');
  E.GetCryptoErrorString(-13, buf.data());
  EXPECT_EQ(std::u16string(buf.c_str()),
            u"На обработку поступил сертификат (запрос на сертификат) формат которого не "
            u"поддерживается в рамках системы.");
  ASSERT_NE(FindErrorText(-19), nullptr);
  ASSERT_NE(FindErrorText(-21), nullptr);
  EXPECT_EQ(std::u16string(FindErrorText(-19)), FindErrorText(-21));
  EXPECT_EQ(FindErrorText(-240), nullptr);
  EXPECT_EQ(FindErrorText(-72), nullptr);
  EXPECT_NE(FindErrorText(-250), nullptr);
  // -14: the prefix and the last exception text, cut to 254 characters.
  E.FiledCause().SetLastExceptionInfo(std::u16string(400, u'x'));
  buf.assign(300, u'#');
  E.GetCryptoErrorString(-14, buf.data());
  EXPECT_EQ(buf[254], u'\0');
  EXPECT_EQ(buf[255], u'#');
  EXPECT_EQ(std::u16string(buf.c_str())
                .rfind(u"Исключительная ситуация при выполнении библиотечной функции. xxx", 0),
            0u);
  E.GetCryptoErrorString(-1, nullptr);  // nothing happens
  // A verification error without a text: the library's description.
  buf.assign(300, u'#');
  E.GetCryptoErrorString(-201, buf.data());
  EXPECT_EQ(std::u16string(buf.c_str()),
            u"Open SSL certificate verification error. unspecified certificate verification error");
}

TEST_F(OsslEngine, ExceptionsInsideAnOperationAreStored) {
  // A nil data pointer with a size is refused before it is read.
  int32_t size = 64;
  char out[64];
  EXPECT_EQ(E.HashData(nullptr, 10, 2, out, size), CX_SSL_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(E.HashData(nullptr, 0, 2, out, size), 0);
  EXPECT_EQ(std::string(out, size_t(size)),
            "F96CEA198AD1DD5617AC084A3D92C6107708C0EF");  // SHA-0 of ""
}

// HashData keeps its hash number and context from one call to the next:
// every parameter change, and a context cache emptied meanwhile, is seen
// by the next call.
TEST_F(OsslEngine, HashDataFollowsParameterChangesAndTheCache) {
  constexpr char kSha0Abc[] = "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880";
  constexpr char kSha1Abc[] = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  constexpr char kMd5Abc[] = "900150983CD24FB0D6963F7D28E17F72";
  // "abc" and 256 more bytes: the older numbering (sign modes 0 and 1)
  // hashes the size modulo 256, "abc" again.
  const std::string abc = "abc", longer = abc + std::string(256, 'x');
  auto hash = [&](const std::string& data, std::string& hex) {
    char out[64];
    int32_t size = sizeof out;
    const int32_t r = E.HashData(const_cast<char*>(data.data()), uint32_t(data.size()), 2, out, size);
    hex = r == 0 ? std::string(out, size_t(size)) : std::string();
    return r;
  };
  struct {
    const char16_t* Mode;
    const char16_t* Hash;
    const std::string& Data;
    int32_t Code;
    const char* Hex;  // nullptr: any digest but SHA-0 of "abc"
  } const kSteps[] = {
      {u"2", u"SHA", abc, 0, kSha0Abc},       {u"2", u"SHA1", abc, 0, kSha1Abc},
      {u"2", u"md5", abc, 0, kMd5Abc},        {u"2", u"GOST", abc, CX_SSL_BAD_HASH_ALG, ""},
      {u"1", u"SHA", longer, 0, kSha0Abc},    {u"2", u"SHA", longer, 0, nullptr},
      {u"1", u"SHA1", abc, CX_SSL_BAD_HASH_ALG, ""}, {u"x", u"SHA", abc, 0, kSha0Abc},
  };
  std::string hex;
  for (const auto& s : kSteps) {
    Set(kParamSignMode, s.Mode);
    Set(kParamHashMethod, s.Hash);
    // Twice: the first call finds the context, the second keeps it.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(ssltest::U8(s.Mode) + " " + ssltest::U8(s.Hash) + " call " +
                   std::to_string(call));
      ASSERT_EQ(hash(s.Data, hex), s.Code);
      if (s.Hex) {
        EXPECT_EQ(hex, s.Hex);
      } else {
        EXPECT_NE(hex, kSha0Abc);
      }
    }
  }
  // A new root path: the next call derives the parameters again, with the
  // same digest.
  E.SetRootPath(u"/tmp/cx_hash_root");
  ASSERT_EQ(hash(abc, hex), 0);
  EXPECT_EQ(hex, kSha0Abc);
  // The cache freed its contexts: the next call asks it again (a new
  // context) instead of using the one it had.
  StopEngineUnit();
  ASSERT_EQ(CachedContextCount(), 0u);
  ASSERT_EQ(hash(abc, hex), 0);
  EXPECT_EQ(hex, kSha0Abc);
  EXPECT_EQ(CachedContextCount(), 1u);
}

}  // namespace
