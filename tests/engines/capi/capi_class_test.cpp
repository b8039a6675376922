// The CryptoAPI engine class without a provider: how parameters become the
// records and texts its wrapper takes, and the CryptoPro flavour's
// remapping. Nothing here loads a CryptoAPI library.
#include <gtest/gtest.h>

#include <string>

#include "ce_cpro.h"

namespace {

using capi::TCryptoAPI20Engine;
using capi::TCryptoPro11Engine;
using capi::TKeyGenParameters;
using capi::TPubKeyIdentifiers;

// Host parameter numbers of the full engine.
enum : int32_t {
  // Only the numbers these tests use; others, such as 7, 20, 29 and 46, appear bare below.
  kProvider = 1,
  kCADir = 4,
  kHashAlg = 6,
  kKeyRequest = 9,
  kLastOperation = 10,
  kKeyLength = 11,
  kExpire = 21,
  kUIDLocation = 22,
  kContainerLocation = 23,
  kCRLDir = 24,
  kExportable = 28,
  kHardwareDigest = 34,
  kVerifyOnSign = 36,
};

// A fresh record per call, so each check sees only what FillPubKeyIdentifiers writes for the
// current parameters and root.
TPubKeyIdentifiers Identifiers(TCryptoAPI20Engine& e) {
  TPubKeyIdentifiers r;
  e.FillPubKeyIdentifiers(r);
  return r;
}

// Known names map to OIDs in any letter case, and an empty value means CN; unknown names, such as
// "sn", come back unchanged, case kept.
TEST(CapiClass, UIDLocations) {
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u""), u"2.5.4.3");
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u"cn"), u"2.5.4.3");
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u"ou"), u"2.5.4.11");
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u"E"), u"1.2.840.113549.1.9.1");
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u"sn"), u"sn");
  EXPECT_EQ(TCryptoAPI20Engine::UIDLocationToOID(u"QZK_SN"), u"QZK_SN");
}

// A known location followed by _UN gives its OID with iterator 1; any other value with _UN stays
// whole with iterator 0; "sn" comes back upper-cased, unlike UIDLocationToOID.
TEST(CapiClass, ContainerNameLocation) {
  TCryptoAPI20Engine e;
  e.SetRootPath(u"/srv/Valtor");
  const struct {
    const char16_t* Value;
    const char16_t* Location;
    int32_t Iterator;
  } kCases[] = {
      {u"CN_UN", u"2.5.4.3", 1},
      {u"ou_UN", u"2.5.4.11", 1},
      {u"FIXED_NAME:KEY_UN", u"FIXED_NAME:KEY_UN", 0},
      {u"ou", u"2.5.4.11", 0},
      {u"sn", u"SN", 0},
      {u"", u"2.5.4.3", 0},
      {u"SN_UN_X", u"SN_UN_X", 0},
      // A folder on disk keeps its case; only the root macro is replaced.
      {u"disk:%ValtorRoot%\\Keys\\Mixed", u"disk:/srv/Valtor/Keys\\Mixed", 0},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(e.SetCryptoParamValue(kContainerLocation, c.Value), 0);
    const TPubKeyIdentifiers r = Identifiers(e);
    EXPECT_EQ(r.aContainerNameLocation, c.Location);
    EXPECT_EQ(r.aIteratorLocation, c.Iterator);
  }
}

// The value splits at ';': a USE_URL or CHAIN_CHECK part sets Chain and the other part becomes the
// path with a trailing slash; alone, the keyword counts only in upper case, as "chain_check"
// becomes a folder; three parts, or two that are no keyword, set nothing.
TEST(CapiClass, CRLSettings) {
  TCryptoAPI20Engine e;
  const struct {
    const char16_t* Value;
    const char16_t* Path;
    bool Chain, Dir;
  } kCases[] = {
      {u"USE_URL;/var/CRL", u"/var/CRL/", true, true},
      {u"use_url;/var/CRL", u"/var/CRL/", true, true},
      {u"/var/CRL;chain_check", u"/var/CRL/", true, true},
      {u"CHAIN_CHECK", u"", true, false},
      {u"USE_URL", u"", true, false},
      {u"chain_check", u"chain_check/", false, true},
      {u"/var/Crl", u"/var/Crl/", false, true},
      {u"a;b;c", u"", false, false},
      {u"a;b", u"", false, false},
      {u"", u"", false, false},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(e.SetCryptoParamValue(kCRLDir, c.Value), 0);
    const TPubKeyIdentifiers r = Identifiers(e);
    EXPECT_EQ(r.aCRLPath, c.Path);
    EXPECT_EQ(r.aCRLVerifyChain, c.Chain);
    EXPECT_EQ(r.aCRLVerifyDir, c.Dir);
  }
}

// Surrounding spaces are trimmed, so " no " clears aVerifyCertOnSign while aVerifyCert stays true;
// any hardware digest value other than "1" gives 0.
TEST(CapiClass, PathsKeepTheirCaseAndFlagsFollowTheirParameters) {
  TCryptoAPI20Engine e;
  e.SetCryptoParamValue(kCADir, u"/home/User/CA");
  e.SetCryptoParamValue(kVerifyOnSign, u" no ");
  e.SetCryptoParamValue(kHardwareDigest, u"1");
  TPubKeyIdentifiers r = Identifiers(e);
  EXPECT_EQ(r.aCACertificate, u"/home/User/CA");
  EXPECT_EQ(r.aAbonentCertPath, u"A:\\ABONENT");
  EXPECT_EQ(r.aCurrentUserCertificate, u"A:\\Self.cer");
  EXPECT_FALSE(r.aVerifyCertOnSign);
  EXPECT_TRUE(r.aVerifyCert);
  EXPECT_EQ(r.UseHardwareDigest, 1);
  EXPECT_EQ(r.aUIDLocation, u"2.5.4.3");
  e.SetCryptoParamValue(kVerifyOnSign, u"Yes");
  e.SetCryptoParamValue(kHardwareDigest, u"x");
  // Parameter 29 with "verify_context" sets CashVerifyContext.
  e.SetCryptoParamValue(29, u"verify_context");
  r = Identifiers(e);
  EXPECT_TRUE(r.aVerifyCertOnSign);
  EXPECT_EQ(r.UseHardwareDigest, 0);
  EXPECT_TRUE(r.CashVerifyContext);
}

// The identifiers are derived once for the parameters and the root path
// they were read with: each value set, and each root set, is in the next
// record.
TEST(CapiClass, IdentifiersFollowEveryValueAndRootSet) {
  TCryptoAPI20Engine e;
  e.SetRootPath(u"/srv/one");
  e.SetCryptoParamValue(kCADir, u"%ValtorRoot%/CA");
  EXPECT_EQ(Identifiers(e).aCACertificate, u"/srv/one/CA");
  EXPECT_EQ(Identifiers(e).aCACertificate, u"/srv/one/CA");
  e.SetRootPath(u"/srv/two");
  EXPECT_EQ(Identifiers(e).aCACertificate, u"/srv/two/CA");
  e.SetCryptoParamValue(kUIDLocation, u"OU");
  EXPECT_EQ(Identifiers(e).aUIDLocation, u"2.5.4.11");
  e.SetCryptoParamValue(kUIDLocation, u"CN");
  EXPECT_EQ(Identifiers(e).aUIDLocation, u"2.5.4.3");
  EXPECT_EQ(Identifiers(e).aCACertificate, u"/srv/two/CA");
}

// Defaults are 5 and 60; an empty key request keeps 60, a negative number is accepted, and text or
// a value beyond int32_t, such as 99999999999, gives CX_CAPI_BAD_TIME_OUT.
TEST(CapiClass, TimeOutsAndKeyGenNumbers) {
  TCryptoAPI20Engine e;
  int32_t last = 0, request = 0;
  EXPECT_EQ(e.GetKeyTimeOuts(last, request), 0);
  EXPECT_EQ(last, 5);
  EXPECT_EQ(request, 60);
  e.SetCryptoParamValue(kKeyRequest, u"");
  e.SetCryptoParamValue(kLastOperation, u"-3");
  EXPECT_EQ(e.GetKeyTimeOuts(last, request), 0);
  EXPECT_EQ(last, -3);
  EXPECT_EQ(request, 60);
  e.SetCryptoParamValue(kLastOperation, u"abc");
  EXPECT_EQ(e.GetKeyTimeOuts(last, request), CX_CAPI_BAD_TIME_OUT);
  e.SetCryptoParamValue(kLastOperation, u"5");
  e.SetCryptoParamValue(kKeyRequest, u"99999999999");
  EXPECT_EQ(e.GetKeyTimeOuts(last, request), CX_CAPI_BAD_TIME_OUT);

  TKeyGenParameters k;
  EXPECT_EQ(e.FillKeyGenParameters(k, false), 0);
  EXPECT_EQ(k.KeyLength, 1024u);
  EXPECT_EQ(k.Period, 365);
  EXPECT_EQ(k.E, u"user@example.com");
  EXPECT_EQ(k.RequestType, u"1.2.643.2.2.4");
  EXPECT_FALSE(k.MakeExportableKey);
  e.SetCryptoParamValue(kKeyLength, u"long");
  EXPECT_EQ(e.FillKeyGenParameters(k, false), CX_CAPI_BAD_KEY_LENGTH);
  // With true the caller's KeyLength 7 stays, and the bad "long" is not reported as it was with
  // false.
  k.KeyLength = 7;
  EXPECT_EQ(e.FillKeyGenParameters(k, true), 0);
  EXPECT_EQ(k.KeyLength, 7u);
  // An empty expire period falls back to 365, while "year" is refused.
  e.SetCryptoParamValue(kExpire, u"");
  EXPECT_EQ(e.FillKeyGenParameters(k, true), 0);
  EXPECT_EQ(k.Period, 365);
  e.SetCryptoParamValue(kExpire, u"year");
  EXPECT_EQ(e.FillKeyGenParameters(k, true), CX_CAPI_BAD_EXPIRE_PERIOD);
  e.SetCryptoParamValue(kExpire, u"30");
  // "yes" in any case and "да" in any case make the key exportable; "no" clears it, and the Period
  // of 30 set before is kept.
  for (const char16_t* yes : {u"YES", u"yes", u"Да", u"ДА", u"да"}) {
    e.SetCryptoParamValue(kExportable, yes);
    ASSERT_EQ(e.FillKeyGenParameters(k, true), 0);
    EXPECT_TRUE(k.MakeExportableKey);
  }
  e.SetCryptoParamValue(kExportable, u"no");
  ASSERT_EQ(e.FillKeyGenParameters(k, true), 0);
  EXPECT_FALSE(k.MakeExportableKey);
  EXPECT_EQ(k.Period, 30);
}

TEST(CapiClass, AlgorithmNames) {
  TCryptoAPI20Engine e;
  // A display name with its OID in parentheses gives the OID, a listed name gives its OID, and an
  // unlisted name passes unchanged; parameters 20 and 46 are trimmed.
  EXPECT_EQ(e.GetHashAlgorithmOID(), "1.2.643.2.2.9");
  e.SetCryptoParamValue(kHashAlg, u"GOST R 34.11-94 (1.2.643.2.2.9)");
  EXPECT_EQ(e.GetHashAlgorithmOID(), "1.2.643.2.2.9");
  e.SetCryptoParamValue(kHashAlg, u"MD5");
  EXPECT_EQ(e.GetHashAlgorithmOID(), "1.2.840.113549.2.5");
  e.SetCryptoParamValue(kHashAlg, u"sha1");  // a display name, none listed
  EXPECT_EQ(e.GetHashAlgorithmOID(), "sha1");
  EXPECT_EQ(e.GetEncryptAlgorithmOID(), "1.2.643.2.2.21");
  e.SetCryptoParamValue(7, u"RC4");
  EXPECT_EQ(e.GetEncryptAlgorithmOID(), "1.2.840.113549.3.4");
  e.SetCryptoParamValue(20, u"  RSA_SHA1RSA ");
  EXPECT_EQ(e.GetRequestTypeOID(), "1.2.840.113549.1.1.5");
  e.SetCryptoParamValue(46, u" 0A1B ");
  EXPECT_EQ(e.GetTokenIDParam(), "0A1B");
}

// Safe-touch mode needs both one particular provider, spaces trimmed, and hardware digest "1";
// switching the provider alone turns it off again.
TEST(CapiClass, SafeTouchMode) {
  TCryptoAPI20Engine e;
  EXPECT_FALSE(e.IsSafeTouchMode());
  e.SetCryptoParamValue(kProvider, u" GOST R 34.10-2001 Rutoken CSP ");
  EXPECT_FALSE(e.IsSafeTouchMode());
  e.SetCryptoParamValue(kHardwareDigest, u"1");
  EXPECT_TRUE(e.IsSafeTouchMode());
  e.SetCryptoParamValue(kProvider, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
  EXPECT_FALSE(e.IsSafeTouchMode());
}

// FLastTokenError is set directly so code 84's text shows the number 17.
TEST(CapiClass, ErrorTextsWithEngineState) {
  TCryptoAPI20Engine e;
  char16_t text[256];
  e.FLastTokenError = 17;
  e.GetCryptoErrorString(84, text);
  EXPECT_EQ(std::u16string(text), u"Ошибка 17 чтения серийного номера USB-токена.");
  // The exception text is 300 characters over its prefix, and the message is cut to 255
  // characters, the 256-element buffer less its terminator.
  e.FiledCause().SetLastExceptionInfo(u"TCryptoAPI20Engine.HashData: Exception: " +
                                      std::u16string(300, u'x'));
  e.GetCryptoErrorString(3, text);
  const std::u16string s(text);
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.rfind(u"Исключительная ситуация при вызове библиотечной функции "
                    u"TCryptoAPI20Engine.HashData: Exception: ",
                    0),
            0u);
  // Code -1 gives the same text as 3 here, the last exception's; a null buffer must be accepted
  // without writing.
  e.GetCryptoErrorString(-1, text);
  EXPECT_EQ(std::u16string(text), s);
  e.GetCryptoErrorString(3, nullptr);  // nothing to write into
}

TEST(CapiClass, CryptoProRemapsItsParameters) {
  TCryptoPro11Engine p;
  // The flavour's parameter count is asserted first, so the index reads below are within range.
  ASSERT_EQ(p.GetCryptoParamNumber(), 44);
  std::u16string v;
  p.GetParamByIndex(capi::kParamCryptoProvider, v);
  EXPECT_EQ(v, u"Crypto-Pro Cryptographic Service Provider");
  p.GetParamByIndex(capi::kParamKeyLength, v);
  EXPECT_EQ(v, u"1024");
  p.GetParamByIndex(capi::kParamKeyGenCN, v);
  EXPECT_EQ(v, u"New");
  p.GetParamByIndex(capi::kParamUserUIDLocation, v);
  EXPECT_EQ(v, u"CN");
  // Host numbers: "User UID Location" is 20, "Container Name Location" 21.
  ASSERT_EQ(p.SetCryptoParamValue(20, u"sn"), 0);
  p.GetParamByIndex(capi::kParamUserUIDLocation, v);
  EXPECT_EQ(v, u"SN");
  ASSERT_EQ(p.SetCryptoParamValue(20, u""), 0);
  p.GetParamByIndex(capi::kParamUserUIDLocation, v);
  EXPECT_EQ(v, u"CN");
  ASSERT_EQ(p.SetCryptoParamValue(21, u"disk:/Home/Keys"), 0);
  p.GetParamByIndex(capi::kParamContainerNameLocation, v);
  EXPECT_EQ(v, u"DISK:/Home/Keys");
  // "ou_un" still gives the OU OID with iterator 1, as in the base engine.
  ASSERT_EQ(p.SetCryptoParamValue(21, u"ou_un"), 0);
  TPubKeyIdentifiers r;
  p.FillPubKeyIdentifiers(r);
  EXPECT_EQ(r.aContainerNameLocation, u"2.5.4.11");
  EXPECT_EQ(r.aIteratorLocation, 1);
  // "Include signer cert in sign" is the flavour's number 25.
  p.SetIncludeSignerCert(u"NO");
  char16_t value[1024];
  p.GetCryptoParamValue(25, value);
  EXPECT_EQ(std::u16string(value), u"NO");
  p.GetParamByIndex(capi::kParamIncludeSignerCert, v);
  EXPECT_EQ(v, u"NO");
  // The key length reads fixed whatever the host sets.
  TKeyGenParameters k;
  EXPECT_EQ(p.FillKeyGenParameters(k, false), 0);
  EXPECT_EQ(k.KeyLength, 1024u);
}

}  // namespace
