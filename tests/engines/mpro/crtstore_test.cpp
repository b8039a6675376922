// The Message-PRO engine's certificate store and key-location helpers.
#include <gtest/gtest.h>

#include <thread>

#include "ce_mp2x.h"
#include "crtstore.h"
#include "mpro_h.h"

namespace {

using cx::x509::TCertificatesStore;

std::vector<uint8_t> B(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

TEST(CertificatesStore, LookupsBySecondKeyCaseAndRemoval) {
  TCertificatesStore s;
  std::vector<uint8_t> one = B("first"), two = B("second");
  s.AddCertificate(u"ABC12", u"SN1", one.data(), int32_t(one.size()));
  s.AddCertificate(u"ABC12", u"SN1", two.data(), int32_t(two.size()));  // replaces
  std::vector<uint8_t> copy;
  ASSERT_TRUE(s.CopyCertificate(u"abc12", copy));
  EXPECT_EQ(copy, two);
  const void* p = nullptr;
  int32_t n = 0;
  std::u16string real;
  ASSERT_TRUE(s.LockCertificateEx(u"sn1", p, n, real));
  EXPECT_EQ(real, u"ABC12");
  EXPECT_EQ(n, 6);
  s.UnLockCertificate();
  // Cyrillic without case.
  s.AddCertificate(u"Петров", u"", one.data(), int32_t(one.size()));
  EXPECT_TRUE(s.IsCertificateExists(u"ПЕТРОВ"));
  s.RemoveCertificate(u"ABC12");
  EXPECT_FALSE(s.IsCertificateExists(u"SN1"));
  EXPECT_FALSE(s.LockCertificate(u"SN1", p, n));
  EXPECT_FALSE(s.CopyCertificate(u"nothing", copy));
  EXPECT_TRUE(copy.empty());
  // By index: only inside the list; no lock stays held after a miss (a
  // writer gets through).
  EXPECT_FALSE(s.LockCertificateByIndex(-1, p, n));
  EXPECT_FALSE(s.LockCertificateByIndex(1, p, n));
  ASSERT_TRUE(s.LockCertificateByIndex(0, p, n));
  s.UnLockCertificate();
  std::thread writer([&] { s.Clear(); });
  writer.join();
  EXPECT_FALSE(s.IsCertificateExists(u"Петров"));
}

TEST(CertificatesStore, TwoReadersLoadTheDirectoryOnceWithoutDeadlock) {
  TCertificatesStore s;
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      s.LockRead();
      s.UnlockRead();
      s.LoadDirOnce([&] { ++loads; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(s.IsDirLoaded());
  s.ResetDirLoad();
  EXPECT_FALSE(s.IsDirLoaded());
  // A load that throws leaves the flag false.
  EXPECT_THROW(s.LoadDirOnce([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(s.IsDirLoaded());
}

TEST(MproKeyLocations, PrefixesNormalisationAndKeyFileDir) {
  struct Case {
    const char16_t* location;
    const char16_t* prefix;
  };
  for (const Case& c : {Case{u"ETOKEN:\\keys", u"ETOKEN"}, Case{u"etoken3:\\keys", u"ETOKEN"},
                        Case{u"RUTOKEN:\\k", u"RUTOKEN"}, Case{u"IKEY:\\k", u"IKEY"},
                        Case{u"pkcs11:\\rtpkcs11ecp\\keys", u"PKCS11:\\RTPKCS11ECP"},
                        Case{u"PKCS11:\\ETPKCS11G\\k", u"PKCS11:\\JCPKCS11"},
                        Case{u"PKCS110:\\JCPKCS11\\k", u"PKCS11:\\JCPKCS11"}, Case{u"C:\\keys", u""},
                        Case{u"/home/keys", u""}})
    EXPECT_EQ(mpro::GetTokenPrefix(c.location), c.prefix) << std::string(c.location, c.location + 3);
  EXPECT_EQ(mpro::NormalizeKeyPath(u"pkcs11:\\etpkcs11g\\k"), u"PKCS11:\\JCPKCS11\\K");
  EXPECT_EQ(mpro::GetKeyFileDir("A:\\pse\\keys\\k.key"), "A:\\pse\\");
  EXPECT_EQ(mpro::GetKeyFileDir("PKCS110:\\RTPKCS11ECP\\k"), "PKCS110:\\RTPKCS11ECP\\");
  EXPECT_EQ(mpro::GetKeyFileDir("k.key"), "");
  EXPECT_EQ(mpro::GetKeyFileDir("\\k.key"), "");
}

TEST(MproPasswords, DisplayNames) {
  std::string disk(80, 'a');
  EXPECT_EQ(mpro::PasswordDisplayName(disk),
            u"\r\n" + std::u16string(35, u'a') + u"\r\n" + std::u16string(35, u'a') + u"\r\n" + std::u16string(10, u'a'));
  EXPECT_EQ(mpro::PasswordDisplayName("PKCS110:\\RTPKCS11ECP\\keys\\k1"), u"k1");
  EXPECT_EQ(mpro::PasswordDisplayName("ETOKEN2:\\keys\\k1"), u"keys");
}

TEST(MproContextKey, FieldsNeverRunTogether) {
  mpro::TMProSecKeysParams a, b;
  a.SelfCert = u"/k/a";
  a.PubDir = u"b/";
  b.SelfCert = u"/k/ab";
  b.PubDir = u"/";
  EXPECT_NE(mpro::MakeContextKey(a, false), mpro::MakeContextKey(b, false));
  EXPECT_EQ(mpro::MakeContextKey(a, true), u"Fake Crypto Engine");
}

}  // namespace
