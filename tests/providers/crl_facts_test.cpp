// The one judgement of CRLs every engine uses (framework/CrlFacts.h), over
// CRLs the openssl command line issues: what a CRL says of its scope,
// currency and extensions, which CRLs of a key decide, what a delivered CRL
// replaces, which CRLs a file holds and which a delivery takes, and which
// certificates may sign CRLs.
#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "CrlFacts.h"
#include "../support/crl_scope_kinds.h"
#include "../support/fixture_cache.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

namespace {

using cxtest::TCrlScopeKind;

// The DER of the one CRL of a file, through the reader under test.
std::vector<uint8_t> Der(const std::string& aFile) {
  std::vector<uint8_t> der;
  EXPECT_TRUE(cx::ReadOneCrl(aFile, der));
  return der;
}

std::string ReadText(const std::string& aFile) {
  const cxtest::files::Bytes bytes = cxtest::files::ReadFile(aFile);
  return std::string(bytes.begin(), bytes.end());
}

cx::TCrlFacts Facts(const std::string& aFile) {
  const std::vector<uint8_t> der = Der(aFile);
  cx::TCrlFacts facts;
  EXPECT_TRUE(cx::ReadCrlFacts(der.data(), der.size(), facts));
  return facts;
}

// One RSA CA, a certificate it revoked, and every kind of CRL it issues.
class CrlFacts : public ::testing::Test {
 protected:
  // The CA, the user it issued, a CA certificate with cRLSign and a
  // version 1 certificate, made once per test pass (fixture_cache.h) and
  // copied into Dir; the kinds are cached likewise (crl_scope_kinds.h).
  static void SetUpTestSuite() {
    Dir = new cxtest::TTempFolder;
    const std::string d = Dir->Path();
    cxtest::CachedSourceFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR), "crl-facts-ca",
        std::string(CX_SOURCE_DIR) + "/tests/providers/crl_facts_test.cpp", d, [](const std::string& aOut) {
          cxtest::CrlCommand(
              "cd '" + aOut + "'" +
                  " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj /CN=CA -days 30 -out ca.pem"
                  " -addext keyUsage=critical,keyCertSign,cRLSign" +
                  " && openssl req -new -newkey rsa:1024 -nodes -keyout u.key -subj /CN=User -out u.req" +
                  " && openssl x509 -req -in u.req -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out u.pem" +
                  " && openssl req -x509 -newkey rsa:1024 -nodes -keyout plain.key -subj /CN=Plain -days 30" +
                  " -out plain-ca.pem -addext basicConstraints=critical,CA:TRUE" +
                  " -addext keyUsage=critical,keyCertSign,cRLSign" +
                  // A version 1 certificate: openssl x509 -req without extensions.
                  " && openssl x509 -req -in u.req -signkey u.key -days 30 -out v1.pem",
              true);
        });
    Kinds = new cxtest::TCrlScopeKinds(cxtest::MakeCrlScopeKinds(d + "/kinds", d + "/ca.pem", d + "/ca.key", d + "/u.pem",
                                                                 " -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "",
                                                                 "sha256"));
  }
  static void TearDownTestSuite() {
    delete Kinds;
    delete Dir;
  }
  static inline cxtest::TTempFolder* Dir = nullptr;
  static inline cxtest::TCrlScopeKinds* Kinds = nullptr;
  const int64_t FNow = std::time(nullptr);
};

// The user certificate's facts (an end-entity certificate naming no
// distribution point).
cx::TCertFacts UserFacts(const std::string& aDir) {
  cxtest::CrlCommand("openssl x509 -in '" + aDir + "/u.pem' -outform DER -out '" + aDir + "/u.der'");
  const cxtest::files::Bytes der = cxtest::files::ReadFile(aDir + "/u.der");
  cx::TCertFacts facts;
  EXPECT_TRUE(cx::ReadCertFacts(der.data(), der.size(), facts));
  return facts;
}

// The held CRLs as the intake judgement takes them, without their DER.
std::vector<cx::THeldCrl> Held(std::initializer_list<const cx::TCrlFacts*> aFacts) {
  std::vector<cx::THeldCrl> held;
  for (const cx::TCrlFacts* f : aFacts) held.push_back({f, {}});
  return held;
}

// What each kind says of itself, how it stands now, and what becomes of it
// when it is delivered beside the base: none replaces it. A CRL of another
// scope goes beside and adds its revocations for the certificates it
// covers (a CA-only CRL none of the user's); a CRL that is not current adds
// its revocations too; a CRL with a critical extension not processed here
// is refused and counts for nobody.
TEST_F(CrlFacts, EachKindStandsAsItSaysAndNoneReplacesTheBase) {
  using S = cx::TCrlStanding;
  using V = cx::TCrlIntakeVerdict;
  const struct {
    TCrlScopeKind Kind;
    S Standing;
    V Verdict;
    bool CountsForTheUser;
  } kCases[] = {
      {TCrlScopeKind::OnlyCaCerts, S::Complete, V::Take, false},
      {TCrlScopeKind::OnlySomeReasons, S::Complete, V::Take, true},
      {TCrlScopeKind::Indirect, S::Complete, V::Take, true},
      {TCrlScopeKind::AuthorityList, S::Complete, V::Take, false},
      {TCrlScopeKind::CriticalCrlExtension, S::CriticalExtension, V::Refuse, false},
      {TCrlScopeKind::CriticalEntryExtension, S::CriticalExtension, V::Refuse, false},
      {TCrlScopeKind::NotYetValid, S::NotYetValid, V::Take, true},
      {TCrlScopeKind::Expired, S::Expired, V::Take, true},
      {TCrlScopeKind::SameNumber, S::Complete, V::Take, true},
      // Judged by their facts alone, these are complete: their signers
      // are what keeps them out (CertMayIssueCrls, below).
      {TCrlScopeKind::NoCrlSignCa, S::Complete, V::Take, true},
      {TCrlScopeKind::EndEntitySigner, S::Complete, V::Take, true},
  };
  const cx::TCertFacts user = UserFacts(Dir->Path());
  const cx::TCrlFacts base = Facts(Kinds->Base);
  ASSERT_EQ(cx::JudgeCrl(base, FNow), S::Complete);
  for (const auto& c : kCases) {
    SCOPED_TRACE(cxtest::CrlScopeKindName(c.Kind));
    const cx::TCrlFacts facts = Facts(Kinds->Arriving(c.Kind));
    EXPECT_EQ(cx::JudgeCrl(facts, FNow), c.Standing);
    const cx::TCrlIntake intake = cx::JudgeCrlIntake(facts, "", Held({&base}), FNow);
    EXPECT_EQ(intake.Verdict, c.Verdict);
    EXPECT_EQ(intake.SameNumber, c.Kind == TCrlScopeKind::SameNumber);
    // The new signers' CRLs are of number 3 and would supersede a CRL of
    // their own key; the CA's own kinds supersede nothing of the base.
    if (!cxtest::CrlScopeKindHasOwnSigner(c.Kind)) {
      EXPECT_TRUE(intake.Replaced.empty());
    }
    // Beside the base, the base stays current for the user, and counts;
    // the other counts beside it where it covers the user.
    if (!cxtest::CrlScopeKindHasOwnSigner(c.Kind)) {
      const cx::TCrlChoice choice = cx::ChooseCrls({&base, &facts}, user, FNow);
      EXPECT_TRUE(choice.Current());
      const std::vector<size_t> expected =
          c.CountsForTheUser ? std::vector<size_t>{0, 1} : std::vector<size_t>{0};
      EXPECT_EQ(choice.Counting, expected);
    }
  }
}

// The order of CRLs of one key and scope: a newer current one replaces,
// an older one is refused as older, one of the same number adds, the same
// bytes are held already; a CRL that is no longer current is replaced by
// a current one; a CRL that is not current replaces nothing and still
// counts; without a current CRL every one counts and the newest says how
// the certificate stands.
TEST_F(CrlFacts, ANewerCompleteCrlReplacesAndNoneOtherDoes) {
  const cx::TCertFacts user = UserFacts(Dir->Path());
  const cx::TCrlFacts base = Facts(Kinds->Base), same = Facts(Kinds->SameNumber), expired = Facts(Kinds->Expired),
                      ahead = Facts(Kinds->Ahead), tomorrow = Facts(Kinds->NotYetValid),
                      scoped = Facts(Kinds->OnlyCaCerts);
  // Ahead (number 5) once its time has come: it replaces the base and the
  // expired CRL, not the CA-only one, and the base is then older.
  const int64_t then = ahead.Age.ThisUpdate + 1;
  const cx::TCrlIntake intake = cx::JudgeCrlIntake(ahead, "", Held({&base, &expired, &scoped}), then);
  EXPECT_EQ(intake.Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_EQ(intake.Replaced, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cx::JudgeCrlIntake(base, "", Held({&ahead}), then).Verdict, cx::TCrlIntakeVerdict::Older);
  // Before its time it is kept beside and replaces nothing.
  const cx::TCrlIntake early = cx::JudgeCrlIntake(ahead, "", Held({&base}), FNow);
  EXPECT_EQ(early.Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_TRUE(early.Replaced.empty());
  // Two of one number both count, whichever is held.
  const cx::TCrlIntake twin = cx::JudgeCrlIntake(base, "", Held({&same}), FNow);
  EXPECT_EQ(twin.Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_TRUE(twin.SameNumber);
  EXPECT_TRUE(twin.Replaced.empty());
  EXPECT_EQ(cx::ChooseCrls({&same, &base}, user, FNow).Counting, (std::vector<size_t>{0, 1}));
  // The very bytes held already.
  const std::string der = Kinds->BaseDer;
  EXPECT_EQ(cx::JudgeCrlIntake(base, der, {{&base, der}}, FNow).Verdict, cx::TCrlIntakeVerdict::Held);
  EXPECT_EQ(cx::JudgeCrlIntake(base, der, {{&same, "other bytes"}}, FNow).Verdict, cx::TCrlIntakeVerdict::Take);
  // Only CRLs that are not current: each counts, the newest (tomorrow's)
  // says the certificate's standing is not yet known.
  const cx::TCrlChoice stale = cx::ChooseCrls({&expired, &scoped, &tomorrow}, user, FNow);
  EXPECT_FALSE(stale.Current());
  EXPECT_EQ(stale.Standing, cx::TCrlChoice::TStanding::NotYetValid);
  EXPECT_EQ(stale.Counting, (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(cx::ChooseCrls({&scoped}, user, FNow).Counting.empty());
  // The expired CRL is newer than the base: beside the base it counts too.
  EXPECT_EQ(cx::ChooseCrls({&base, &expired}, user, FNow).Counting, (std::vector<size_t>{0, 1}));
}

// A file holds its CRLs as DER, DER followed by white space, several DER
// CRLs one after the other, PEM (text around a block passed over), several
// PEM blocks, or DER followed by PEM; a delivered file holds one CRL when
// it holds one, or copies of the same bytes. Bytes after a DER CRL other
// than white space or PEM, a block with headers or a cut block are no CRL.
TEST_F(CrlFacts, AFileCountsOnlyWhenItHoldsExactlyOneCrl) {
  const std::string d = Dir->Path();
  const std::string& der = Kinds->BaseDer;
  const std::string text = cxtest::CrlCommand("openssl crl -in '" + d + "/kinds/base.crl' -text");
  const std::string& pem = Kinds->Base;
  const std::string sameDer = cxtest::CrlCommand("openssl crl -in '" + d + "/kinds/same.crl' -outform DER");
  std::string withHeaders = pem;
  withHeaders.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const struct {
    const char* Name;
    std::string Bytes;
    size_t Crls;  // as the folder reads it; 0: no CRL
    bool One;     // as a delivery reads it
  } kCases[] = {
      {"DER", der, 1, true},
      {"DER and a newline", der + "\n", 1, true},
      {"DER, a carriage return and a newline", der + "\r\n", 1, true},
      {"DER and spaces", der + "  \t\n\n", 1, true},
      {"PEM", pem, 1, true},
      {"PEM after its text", text, 1, true},
      {"PEM beside a certificate", ReadText(d + "/ca.pem") + pem, 1, true},
      {"DER twice", der + der, 2, true},
      {"DER, a newline, DER", der + "\n" + der + "\n", 2, true},
      {"PEM twice", pem + pem, 2, true},
      {"two different PEM CRLs", pem + Kinds->SameNumber, 2, false},
      {"two different DER CRLs", der + sameDer, 2, false},
      {"an unsigned DER CRL, then PEM", Kinds->FakeThenBase, 2, false},
      {"DER, then a zero byte", der + '\0', 0, false},
      {"DER, then other text", der + "\nend\n", 0, false},
      {"PEM with headers", withHeaders, 0, false},
      {"PEM, then a block with headers", pem + withHeaders, 0, false},
      {"DER cut short", der.substr(0, der.size() - 1), 0, false},
      {"PEM cut short", pem.substr(0, pem.find("-----END")), 0, false},
      {"white space", " \n", 0, false},
      {"nothing", "", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<uint8_t>> crls;
    EXPECT_EQ(cx::ReadCrls(c.Bytes, crls), c.Crls != 0);
    if (c.Crls != 0) {
      ASSERT_EQ(crls.size(), c.Crls);
      // Each CRL is its own bytes, whole; the base's are the DER's.
      for (const auto& crl : crls) {
        cx::TCrlFacts facts;
        EXPECT_TRUE(cx::ReadCrlFacts(crl.data(), crl.size(), facts));
      }
      const std::string name = c.Name;
      const std::string last = name.find("two different") == 0 ? sameDer : der;
      EXPECT_EQ(std::string(crls.back().begin(), crls.back().end()), last);
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(cx::ReadOneCrl(c.Bytes, out), c.One);
    if (c.One) {
      EXPECT_EQ(std::string(out.begin(), out.end()), der);
    }
  }
  // The facts need the whole range to be one CRL.
  cx::TCrlFacts facts;
  const auto* bytes = reinterpret_cast<const uint8_t*>(der.data());
  EXPECT_TRUE(cx::ReadCrlFacts(bytes, der.size(), facts));
  EXPECT_FALSE(cx::ReadCrlFacts(bytes, der.size() - 1, facts));
  const std::string longer = der + '\0';
  EXPECT_FALSE(cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), facts));
}

// Which certificates may sign CRLs: the CA's (cRLSign), a CA certificate
// without keyUsage, a version 1 certificate; not a CA certificate whose
// keyUsage lacks cRLSign, not an end-entity certificate.
TEST_F(CrlFacts, OnlyACertificateThatMaySignCrlsIssuesThem) {
  const std::string d = Dir->Path();
  const struct {
    const char* Name;
    std::string Pem;
    bool May;
  } kCases[] = {
      {"the CA", ReadText(d + "/ca.pem"), true},
      {"a CA with cRLSign", ReadText(d + "/plain-ca.pem"), true},
      {"a version 1 certificate", ReadText(d + "/v1.pem"), true},
      {"a CA without cRLSign", Kinds->NoCrlSignCaCert, false},
      {"an end-entity certificate", Kinds->EndEntityCert, false},
  };
  // Each certificate in DER, all converted by one shell.
  std::string convert = "cd '" + d + "'";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string n = "cert" + std::to_string(i);
    cxtest::files::WriteFile(d + "/" + n + ".pem", kCases[i].Pem);
    convert += " && openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der";
  }
  cxtest::CrlCommand(convert);
  size_t i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const cxtest::files::Bytes cert = cxtest::files::ReadFile(d + "/cert" + std::to_string(i++) + ".der");
    EXPECT_EQ(cx::CertMayIssueCrls(cert.data(), cert.size()), c.May);
    EXPECT_FALSE(cx::CertMayIssueCrls(cert.data(), cert.size() / 2));
  }
}

}  // namespace

namespace {

// The kinds a GOST CA makes (the CryptoAPI and Message-PRO stand-ins' CAs
// are GOST): openssl verifies each against its signer, the edited one
// signed again by "openssl dgst" among them.
TEST(CrlFactsGost, TheKindsOfAGostCaAreSignedAndReadAlike) {
  cxtest::TTempFolder dir;
  const std::string d = dir.Path(), engine = " -engine gost";
  const auto run = [](const std::string& aCommand) { cxtest::CrlCommand(aCommand, true); };
  run("openssl req" + engine + " -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout '" + d +
      "/ca.key' -subj /CN=CA -days 30 -md_gost94 -out '" + d + "/ca.pem'");
  run("openssl req" + engine + " -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout '" + d +
      "/u.key' -subj /CN=User -md_gost94 -out '" + d + "/u.req'");
  run("openssl x509" + engine + " -req -in '" + d + "/u.req' -CA '" + d + "/ca.pem' -CAkey '" + d +
      "/ca.key' -set_serial 7 -days 30 -md_gost94 -out '" + d + "/u.pem'");
  const cxtest::TCrlScopeKinds kinds =
      cxtest::MakeCrlScopeKinds(d + "/kinds", d + "/ca.pem", d + "/ca.key", d + "/u.pem",
                                engine + " -algorithm gost2001 -pkeyopt paramset:A", engine, "md_gost94");
  const cx::TCrlFacts entry = Facts(kinds.CriticalEntryExtension);
  EXPECT_TRUE(entry.UnknownCritical);
  EXPECT_TRUE(entry.Scope.Full());
  EXPECT_FALSE(entry.Delta);
}

}  // namespace
