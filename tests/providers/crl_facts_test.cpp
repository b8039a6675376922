// The one judgement of CRLs every engine uses (framework/CrlFacts.h), over
// CRLs the openssl command line issues: what a CRL says of its scope,
// currency and extensions, which CRLs of a key decide, what a delivered CRL
// replaces, which files hold exactly one CRL and which certificates may
// sign CRLs.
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

// What each kind says of itself, how it stands now, and what becomes of it
// when it is delivered beside the base: only the base's equal of another
// number would ever replace it.
TEST_F(CrlFacts, EachKindStandsAsItSaysAndNoneReplacesTheBase) {
  using S = cx::TCrlStanding;
  using V = cx::TCrlIntakeVerdict;
  const struct {
    TCrlScopeKind Kind;
    S Standing;
    V Verdict;
  } kCases[] = {
      {TCrlScopeKind::OnlyCaCerts, S::Scoped, V::Refuse},
      {TCrlScopeKind::OnlySomeReasons, S::Scoped, V::Refuse},
      {TCrlScopeKind::Indirect, S::Scoped, V::Refuse},
      {TCrlScopeKind::AuthorityList, S::Scoped, V::Refuse},
      {TCrlScopeKind::CriticalCrlExtension, S::CriticalExtension, V::Refuse},
      {TCrlScopeKind::CriticalEntryExtension, S::CriticalExtension, V::Refuse},
      {TCrlScopeKind::NotYetValid, S::NotYetValid, V::Take},
      {TCrlScopeKind::Expired, S::Expired, V::Take},
      {TCrlScopeKind::SameNumber, S::Complete, V::Take},
      // Judged by their facts alone, these are complete: their signers
      // are what keeps them out (CertMayIssueCrls, below).
      {TCrlScopeKind::NoCrlSignCa, S::Complete, V::Take},
      {TCrlScopeKind::EndEntitySigner, S::Complete, V::Take},
  };
  const cx::TCrlFacts base = Facts(Kinds->Base);
  ASSERT_EQ(cx::JudgeCrl(base, FNow), S::Complete);
  for (const auto& c : kCases) {
    SCOPED_TRACE(cxtest::CrlScopeKindName(c.Kind));
    const cx::TCrlFacts facts = Facts(Kinds->Arriving(c.Kind));
    EXPECT_EQ(cx::JudgeCrl(facts, FNow), c.Standing);
    const cx::TCrlIntake intake = cx::JudgeCrlIntake(facts, {&base}, FNow);
    EXPECT_EQ(intake.Verdict, c.Verdict);
    // The new signers' CRLs are of number 3 and would supersede a CRL of
    // their own key; the CA's own kinds supersede nothing of the base.
    if (!cxtest::CrlScopeKindHasOwnSigner(c.Kind)) {
      EXPECT_TRUE(intake.Replaced.empty());
    }
    // Beside the base, the base decides (with the CRL of its number).
    const cx::TCrlChoice choice = cx::ChooseCrls({&base, &facts}, FNow);
    EXPECT_TRUE(choice.Current);
    const std::vector<size_t> expected = c.Kind == TCrlScopeKind::SameNumber || cxtest::CrlScopeKindHasOwnSigner(c.Kind)
                                             ? std::vector<size_t>{0, 1}
                                             : std::vector<size_t>{0};
    if (!cxtest::CrlScopeKindHasOwnSigner(c.Kind)) {
      EXPECT_EQ(choice.Counting, expected);
    }
  }
}

// The order of complete CRLs of one key: a newer number replaces, an older
// one is refused as older, one of the same number adds; a CRL that is no
// longer current is replaced by a current one; without a current CRL the
// newest of full scope decides, not current.
TEST_F(CrlFacts, ANewerCompleteCrlReplacesAndNoneOtherDoes) {
  const cx::TCrlFacts base = Facts(Kinds->Base), same = Facts(Kinds->SameNumber), expired = Facts(Kinds->Expired),
                      ahead = Facts(Kinds->Ahead), tomorrow = Facts(Kinds->NotYetValid),
                      scoped = Facts(Kinds->OnlyCaCerts);
  // Ahead (number 3) once its time has come: it replaces the base and the
  // expired CRL, and the base is then older.
  const int64_t then = ahead.Age.ThisUpdate + 1;
  const cx::TCrlIntake intake = cx::JudgeCrlIntake(ahead, {&base, &expired, &scoped}, then);
  EXPECT_EQ(intake.Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_EQ(intake.Replaced, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cx::JudgeCrlIntake(base, {&ahead}, then).Verdict, cx::TCrlIntakeVerdict::Older);
  // Before its time it is kept beside and replaces nothing.
  const cx::TCrlIntake early = cx::JudgeCrlIntake(ahead, {&base}, FNow);
  EXPECT_EQ(early.Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_TRUE(early.Replaced.empty());
  // Two of one number both count, whichever is held.
  EXPECT_EQ(cx::JudgeCrlIntake(base, {&same}, FNow).Verdict, cx::TCrlIntakeVerdict::Take);
  EXPECT_TRUE(cx::JudgeCrlIntake(base, {&same}, FNow).Replaced.empty());
  EXPECT_EQ(cx::ChooseCrls({&same, &base}, FNow).Counting, (std::vector<size_t>{0, 1}));
  // Only CRLs that are not current: the newest of full scope decides.
  const cx::TCrlChoice stale = cx::ChooseCrls({&expired, &scoped, &tomorrow}, FNow);
  EXPECT_FALSE(stale.Current);
  EXPECT_EQ(stale.Counting, (std::vector<size_t>{2}));
  EXPECT_TRUE(cx::ChooseCrls({&scoped}, FNow).Counting.empty());
}

// A file holds one CRL, DER or PEM (text around a PEM block is passed
// over); two CRLs, bytes after a DER CRL, a block with headers or a cut
// block are no CRL.
TEST_F(CrlFacts, AFileCountsOnlyWhenItHoldsExactlyOneCrl) {
  const std::string d = Dir->Path();
  const std::string& der = Kinds->BaseDer;
  const std::string text = cxtest::CrlCommand("openssl crl -in '" + d + "/kinds/base.crl' -text");
  const std::string& pem = Kinds->Base;
  std::string withHeaders = pem;
  withHeaders.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const struct {
    const char* Name;
    std::string Bytes;
    bool One;
  } kCases[] = {
      {"DER", der, true},
      {"PEM", pem, true},
      {"PEM after its text", text, true},
      {"PEM beside a certificate", ReadText(d + "/ca.pem") + pem, true},
      {"an unsigned DER CRL, then PEM", Kinds->FakeThenBase, false},
      {"DER, then one byte", der + '\0', false},
      {"DER twice", der + der, false},
      {"PEM twice", pem + Kinds->SameNumber, false},
      {"PEM with headers", withHeaders, false},
      {"DER cut short", der.substr(0, der.size() - 1), false},
      {"PEM cut short", pem.substr(0, pem.find("-----END")), false},
      {"nothing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> out;
    EXPECT_EQ(cx::ReadOneCrl(c.Bytes, out), c.One);
    if (c.One) {
      EXPECT_EQ(std::string(out.begin(), out.end()), der);
    }
  }
  // The facts need the whole range to be one CRL too.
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
  EXPECT_FALSE(entry.Scoped || entry.Delta);
}

}  // namespace
