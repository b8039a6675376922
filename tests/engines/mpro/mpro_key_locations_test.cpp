// The Message-PRO engine's key-location helpers: token prefixes, key
// paths and folders, password display names, the context cache's key.
#include <gtest/gtest.h>

#include <string>

#include "ce_mp2x.h"
#include "mpro_h.h"

namespace {

// GetTokenPrefix upper-cases the token name and drops trailing digits ("etoken3" gives ETOKEN),
// renames the PKCS11 module ETPKCS11G to JCPKCS11, and gives an empty prefix for disk paths.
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
  // The whole path is upper-cased, and the module is renamed as in the prefix.
  EXPECT_EQ(mpro::NormalizeKeyPath(u"pkcs11:\\etpkcs11g\\k"), u"PKCS11:\\JCPKCS11\\K");
  // A disk key's folder is the one above "keys", with its trailing backslash; a token location
  // keeps everything up to the key's name.
  EXPECT_EQ(mpro::GetKeyFileDir("A:\\pse\\keys\\k.key"), "A:\\pse\\");
  EXPECT_EQ(mpro::GetKeyFileDir("PKCS110:\\RTPKCS11ECP\\k"), "PKCS110:\\RTPKCS11ECP\\");
  // A path with no folder above the key gives an empty string.
  EXPECT_EQ(mpro::GetKeyFileDir("k.key"), "");
  EXPECT_EQ(mpro::GetKeyFileDir("\\k.key"), "");
}

TEST(MproPasswords, DisplayNames) {
  std::string disk(80, 'a');
  // An 80-character disk path shows as lines of 35, 35 and 10, each after CRLF.
  EXPECT_EQ(mpro::PasswordDisplayName(disk),
            u"\r\n" + std::u16string(35, u'a') + u"\r\n" + std::u16string(35, u'a') + u"\r\n" + std::u16string(10, u'a'));
  EXPECT_EQ(mpro::PasswordDisplayName("PKCS110:\\RTPKCS11ECP\\keys\\k1"), u"k1");
  EXPECT_EQ(mpro::PasswordDisplayName("ETOKEN2:\\keys\\k1"), u"keys");
}

// "/k/a" with "b/" and "/k/ab" with "/" join to the same text, so a key that simply chains the
// fields would confuse the two contexts.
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
