// The CRLs that must count (tests/support/crl_counting_kinds.h) are what
// they say, as openssl reads them, for an RSA CA and a GOST CA: each CRL's
// number, dates, scope and entries, the signer that verifies it, the file
// forms of the base, the separate CRL signer, the issuer names written
// otherwise (signed by the CA's key whatever the name), the large CRL of
// another CA, and openssl's verdicts on the revoked certificates.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DerReader.h"
#include "../support/crl_counting_kinds.h"
#include "../support/fixture_cache.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

namespace {

// A CA kind: how openssl makes its keys and what it signs with.
struct TCaKind {
  const char* Name;
  const char* NewKey;  // "openssl req" options of a new key
  const char* KeyGen;  // "openssl genpkey" options of a new key
  const char* Tool;    // after the openssl command: the GOST engine
  const char* Digest;
  const char* Subject;  // the CA's
};

const TCaKind kRsa{
    "rsa", "-newkey rsa:2048", " -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "", "sha256", "/O=Bank/CN=Root CA/C=RU",
};
const TCaKind kGost{
    "gost",
    "-engine gost -newkey gost2001 -pkeyopt paramset:A",
    " -engine gost -algorithm gost2001 -pkeyopt paramset:A",
    " -engine gost",
    "md_gost94",
    "/CN=Test CA",
};

// The kind's name in the cases' names ("Kinds/CrlCountingKinds.<case>/rsa").
void PrintTo(const TCaKind& aKind, std::ostream* aOut) { *aOut << aKind.Name; }

// What a command writes, its error output too; a failure fails the test.
std::string Said(const std::string& aCommand) {
  int status = 0;
  const std::string out = cxtest::files::Shell("{ { " + aCommand + "; } 2>&1; }", &status);
  EXPECT_EQ(status, 0) << aCommand << "\n" << out;
  return out;
}

// A CA of the kind, the certificates A (serial 0x1001) and B (0x2002) it
// issued, made once per test pass (fixture_cache.h), and the CRLs of
// crl_counting_kinds.h: copied once per test process for each kind.
struct TMaterial {
  cxtest::TTempFolder Dir;
  cxtest::TCrlCountingKinds Kinds;
  std::string operator/(const std::string& aName) const { return Dir.Path() + "/" + aName; }

  explicit TMaterial(const TCaKind& aKind) {
    const std::string d = Dir.Path();
    cxtest::CachedSourceFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR), std::string("crl-counting-ca-") + aKind.Name,
        std::string(CX_SOURCE_DIR) + "/tests/providers/crl_counting_kinds_test.cpp", d, [&](const std::string& aOut) {
          const std::string tool = aKind.Tool, md = std::string(" -") + aKind.Digest;
          std::string make = "cd '" + aOut + "' && mkdir ca && openssl req -x509 " + aKind.NewKey + md +
                             " -nodes -keyout ca.key -subj '" + aKind.Subject +
                             "' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.pem";
          for (const char* who : {"a", "b"})
            make += std::string(" && openssl req -new ") + aKind.NewKey + md + " -nodes -keyout " + who +
                    ".key -subj '/O=Bank/CN=User " + who + "' -out " + who + ".req && openssl x509" + tool +
                    " -req -in " + who + ".req -CA ca/ca.pem -CAkey ca.key -set_serial " +
                    (who[0] == 'a' ? "0x1001" : "0x2002") + md + " -days 10 -out " + who + ".pem";
          cxtest::CrlCommand(make, true);
        });
    Kinds = cxtest::CachedCrlCountingKinds(d + "/kinds", d + "/ca/ca.pem", d + "/ca.key", d + "/a.pem", d + "/b.pem",
                                           aKind.KeyGen, aKind.Tool, aKind.Digest);
  }
};

const TMaterial& Material(const TCaKind& aKind) {
  static std::map<std::string, std::unique_ptr<TMaterial>> made;
  std::unique_ptr<TMaterial>& m = made[aKind.Name];
  if (!m) m = std::make_unique<TMaterial>(aKind);
  return *m;
}

// A moment openssl prints with "-dateopt iso_8601" ("2026-12-17 12:41:07Z").
std::time_t IsoTime(const std::string& aText) {
  struct tm tm {};
  if (strptime(aText.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm) == nullptr) return 0;
  return timegm(&tm);
}

// The value of "name=value" in openssl's output.
std::string Field(const std::string& aOut, const std::string& aName) {
  const size_t at = aOut.find(aName + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + aName.size() + 1;
  return aOut.substr(begin, aOut.find('\n', begin) - begin);
}

// The serials a CRL's text lists.
std::set<std::string> Entries(const std::string& aText) {
  std::set<std::string> serials;
  const std::string mark = "Serial Number: ";
  for (size_t at = aText.find(mark); at != std::string::npos; at = aText.find(mark, at + 1)) {
    const size_t begin = at + mark.size();
    serials.insert(aText.substr(begin, aText.find('\n', begin) - begin));
  }
  return serials;
}

class CrlCountingKinds : public ::testing::TestWithParam<TCaKind> {
 protected:
  const TMaterial& M() { return Material(GetParam()); }
  std::string Tool() { return GetParam().Tool; }
  // "openssl crl" of aPem (written into the test's folder) with aOptions.
  std::string CrlSays(const std::string& aPem, const std::string& aOptions) {
    cxtest::files::WriteFile(FDir.Path() + "/seen.crl", aPem);
    return Said(cxtest::CrlCheckPrefix(FDir.Path(), Tool()) + "openssl crl -in '" + FDir.Path() + "/seen.crl' " +
                aOptions);
  }
  // openssl's verdict on the certificate aWho ("a", "b") with the CRLs
  // aCrls (file contents) alone beside the CA.
  cxtest::TOpensslCrlVerdict Verdict(const std::vector<std::string>& aCrls, const std::string& aWho) {
    std::vector<std::string> files;
    for (const std::string& crl : aCrls) {
      files.push_back(FDir.Path() + "/v" + std::to_string(files.size()) + ".crl");
      cxtest::files::WriteFile(files.back(), crl);
    }
    return cxtest::OpensslCrlVerdict(FDir.Path(), M() / "ca", files, M() / (aWho + ".pem"), Tool());
  }
  cxtest::TTempFolder FDir;
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrlCountingKinds, ::testing::Values(kRsa, kGost));

// Each CRL as "openssl crl -text" reads it: its number, thisUpdate against
// the base's, whether it is current, its issuingDistributionPoint, exactly
// the entries it was made with, and the certificate whose key verifies it.
TEST_P(CrlCountingKinds, EachCrlSaysWhatItIs) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  EXPECT_EQ(k.SerialA, "1001");
  EXPECT_EQ(k.SerialB, "2002");
  const std::string ca = M() / "ca/ca.pem", signer = FDir.Path() + "/signer.pem", other = FDir.Path() + "/other.pem";
  cxtest::files::WriteFile(signer, k.CrlSignerCert);
  cxtest::files::WriteFile(other, k.OtherCaCert);
  const std::set<std::string> a = {"1001"}, ab = {"1001", "2002"};
  const struct {
    const char* Name;
    const std::string& Pem;
    const std::string& Signer;
    const char* Number;
    long AfterBase;  // thisUpdate in seconds after the base's
    bool Current;
    const char* Scope;  // the text under the issuingDistributionPoint, or "" for none
    std::set<std::string> Listed;
  } kCases[] = {
      {"base", k.Base, ca, "0x02", 0, true, "", a},
      {"user-only", k.UserOnly, ca, "0x03", 1, true, "Only User Certificates", a},
      {"user-only A and B", k.UserOnlyAB, ca, "0x04", 2, true, "Only User Certificates", ab},
      {"CA-only", k.CaOnly, ca, "0x03", 1, true, "Only CA Certificates", ab},
      {"partition 1", k.Partition1, ca, "0x03", 1, true, "Full Name:\n                  URI:http://x/1.crl", a},
      {"partition 2", k.Partition2, ca, "0x04", 2, true, "Full Name:\n                  URI:http://x/2.crl", {"4242"}},
      {"emergency", k.Emergency, ca, "0x03", 1800, false, "", ab},
      {"the CRL signer's", k.CrlSignerCrl, signer, "0x03", 1, true, "", ab},
      {"the issuer in PrintableString", k.PrintableIssuer, ca, "0x03", 1, true, "", a},
      {"the issuer in other case", k.CaseIssuer, ca, "0x03", 1, true, "", a},
      {"another CA's", k.OtherCaCrl, other, "0x01", 0, true, "", {"4243"}},
  };
  const std::time_t base = IsoTime(Field(CrlSays(k.Base, "-noout -lastupdate -dateopt iso_8601"), "lastUpdate"));
  const std::time_t now = std::time(nullptr);
  ASSERT_GT(base, now - 2 * 3600 - 60);
  ASSERT_LE(base, now - 3600);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string text = CrlSays(c.Pem, "-noout -text");
    const std::string fields = CrlSays(c.Pem, "-noout -crlnumber -lastupdate -nextupdate -dateopt iso_8601");
    EXPECT_EQ(Field(fields, "crlNumber"), c.Number) << fields;
    const std::time_t thisUpdate = IsoTime(Field(fields, "lastUpdate")),
                      nextUpdate = IsoTime(Field(fields, "nextUpdate"));
    EXPECT_EQ(thisUpdate - base, c.AfterBase) << fields;
    if (c.Current) {
      EXPECT_GT(nextUpdate, now + 28 * 86400) << fields;
    } else {
      EXPECT_LT(nextUpdate, now) << fields;
      EXPECT_GT(nextUpdate, thisUpdate) << fields;
    }
    const size_t idp = text.find("X509v3 Issuing Distribution Point: critical\n");
    if (*c.Scope == '\0') {
      EXPECT_EQ(text.find("Issuing Distribution Point"), std::string::npos) << text;
    } else {
      ASSERT_NE(idp, std::string::npos) << text;
      EXPECT_EQ(text.find(c.Scope), text.find('\n', idp) + 1 + 16) << text;
    }
    EXPECT_EQ(text.find("Delta"), std::string::npos) << text;
    EXPECT_EQ(Entries(text), c.Listed) << text;
    EXPECT_NE(CrlSays(c.Pem, "-noout -CAfile '" + c.Signer + "'").find("verify OK"), std::string::npos);
  }
  // The CRL signer's CRL is no CRL the CA's key signed.
  cxtest::files::WriteFile(FDir.Path() + "/seen.crl", k.CrlSignerCrl);
  int status = 0;
  const std::string seen =
      cxtest::files::Shell("{ { " + cxtest::CrlCheckPrefix(FDir.Path(), Tool()) + "openssl crl -in '" + FDir.Path() +
                               "/seen.crl' -CAfile '" + ca + "' -noout; } 2>&1; }",
                           &status);
  EXPECT_EQ(seen.find("verify OK"), std::string::npos) << seen;
  EXPECT_NE(seen.find("verify failure"), std::string::npos) << seen;
}

// The forms of the base hold it as they say: openssl's store finds one CRL
// in the DER and PEM forms and the DER with white space after it, two in
// the doubled forms and the bundles, the base's bytes where the form puts
// them; and openssl's verdict with the file is A revoked, B good.
TEST_P(CrlCountingKinds, EachFileFormHoldsTheBase) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  EXPECT_EQ(cxtest::crlcount::PemToDer(k.Base), k.BaseDer);
  EXPECT_EQ(cxtest::crlcount::PemToDer(k.OtherCaCrl), cxtest::CrlFileText(k.Dir + "/other-ca.der"));
  for (const cxtest::TCrlFileForm form : cxtest::kCrlFileForms) {
    SCOPED_TRACE(cxtest::CrlFileFormName(form));
    const std::string file = k.WriteForm(form, FDir.Path() + "/forms", "form.crl");
    const std::string bytes = cxtest::CrlFileText(file);
    EXPECT_EQ(bytes, k.FileForm(form));
    const std::string stored = Said("openssl storeutl -crls -text '" + file + "'");
    const bool two = form == cxtest::TCrlFileForm::DerTwice || form == cxtest::TCrlFileForm::PemTwice ||
                     !cxtest::CrlFileFormIsBaseAlone(form);
    EXPECT_NE(stored.find(two ? "Total found: 2" : "Total found: 1"), std::string::npos) << stored;
    switch (form) {
      case cxtest::TCrlFileForm::Der: EXPECT_EQ(bytes, k.BaseDer); break;
      case cxtest::TCrlFileForm::Pem: EXPECT_EQ(bytes.rfind("-----BEGIN X509 CRL-----\n", 0), 0u); break;
      case cxtest::TCrlFileForm::DerNewline: EXPECT_EQ(bytes, k.BaseDer + "\n"); break;
      case cxtest::TCrlFileForm::DerCrLf: EXPECT_EQ(bytes, k.BaseDer + "\r\n"); break;
      case cxtest::TCrlFileForm::DerTwice: EXPECT_EQ(bytes, k.BaseDer + k.BaseDer); break;
      case cxtest::TCrlFileForm::PemTwice: EXPECT_EQ(bytes, k.Base + k.Base); break;
      case cxtest::TCrlFileForm::PemBundle:
      case cxtest::TCrlFileForm::PemBundleOtherFirst:
        EXPECT_EQ(stored.find("Issuer: CN=Another CA"), stored.rfind("Issuer: CN=Another CA")) << stored;
        EXPECT_NE(stored.find("Issuer: CN=Another CA"), std::string::npos) << stored;
        EXPECT_EQ(bytes.find(k.Base) == 0, form == cxtest::TCrlFileForm::PemBundle);
        break;
    }
    const cxtest::TOpensslCrlVerdict verdictA =
        cxtest::OpensslCrlVerdict(FDir.Path(), M() / "ca", {file}, M() / "a.pem", Tool());
    EXPECT_FALSE(verdictA.Ok) << verdictA.Text;
    EXPECT_TRUE(verdictA.Says("certificate revoked")) << verdictA.Text;
    const cxtest::TOpensslCrlVerdict verdictB =
        cxtest::OpensslCrlVerdict(FDir.Path(), M() / "ca", {file}, M() / "b.pem", Tool());
    EXPECT_TRUE(verdictB.Ok) << verdictB.Text;
    EXPECT_TRUE(verdictB.Errors.empty()) << verdictB.Text;
  }
}

// openssl's verdicts on A and B with each CRL alone beside the CA: the base
// revokes A, the user-only CRLs revoke what they list, the emergency CRL is
// reported expired (and its entries then counted), the scoped ones of
// another scope are not the certificates' scope. The verdict over a folder
// reads each of its files, a DER one among them; with the CRL signer in the
// CA folder (its file sorting after the CA's) the base still revokes A and
// the signer's CRL is a CRL signature failure to openssl.
TEST_P(CrlCountingKinds, OpensslJudgesEachCrlAlone) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  const struct {
    const char* Name;
    const std::string& Crl;
    const char* A;  // the error on A ("" for OK)
    const char* B;
  } kCases[] = {
      {"base", k.Base, "certificate revoked", ""},
      {"user-only", k.UserOnly, "certificate revoked", ""},
      {"user-only A and B", k.UserOnlyAB, "certificate revoked", "certificate revoked"},
      {"CA-only", k.CaOnly, "different CRL scope", "different CRL scope"},
      {"partition 1", k.Partition1, "different CRL scope", "different CRL scope"},
      {"emergency", k.Emergency, "CRL has expired", "CRL has expired"},
      {"the issuer in PrintableString", k.PrintableIssuer, "certificate revoked", ""},
      {"the issuer in other case", k.CaseIssuer, "certificate revoked", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [who, error] : {std::pair<std::string, const char*>{"a", c.A}, {"b", c.B}}) {
      const cxtest::TOpensslCrlVerdict v = Verdict({c.Crl}, who);
      if (*error == '\0') {
        EXPECT_TRUE(v.Ok && v.Errors.empty()) << who << ": " << v.Text;
      } else {
        EXPECT_FALSE(v.Ok) << who << ": " << v.Text;
        EXPECT_TRUE(v.Says(error)) << who << ": " << v.Text;
      }
    }
  }
  // The emergency CRL's entries count for openssl once it is reported.
  EXPECT_TRUE(Verdict({k.Emergency}, "b").Says("certificate revoked"));

  const std::string folder = FDir.Path() + "/crl";
  k.WriteForm(cxtest::TCrlFileForm::Der, folder, "base.crl");
  const cxtest::TOpensslCrlVerdict a =
      cxtest::OpensslCrlFolderVerdict(FDir.Path(), M() / "ca", folder, M() / "a.pem", Tool());
  EXPECT_TRUE(!a.Ok && a.Says("certificate revoked")) << a.Text;
  EXPECT_EQ(a.Summary(), "certificate revoked");
  const cxtest::TOpensslCrlVerdict b =
      cxtest::OpensslCrlFolderVerdict(FDir.Path(), M() / "ca", folder, M() / "b.pem", Tool());
  EXPECT_EQ(b.Summary(), "OK") << b.Text;
  // The CRL signer beside the CA in the CA folder, its file sorting after
  // the CA's: the base still revokes A, and the signer's CRL is no CRL of
  // A's issuer to openssl.
  const std::string cas = FDir.Path() + "/ca-and-signer";
  std::filesystem::create_directories(cas);
  std::filesystem::copy_file(M() / "ca/ca.pem", cas + "/ca.cer");
  cxtest::files::WriteFile(cas + "/z-crl-signer.cer", cxtest::crlcount::PemToDer(k.CrlSignerCert));
  for (const auto& [crl, error] : {std::pair<const std::string*, const char*>{&k.Base, "certificate revoked"},
                                   {&k.CrlSignerCrl, "CRL signature failure"}}) {
    cxtest::files::WriteFile(FDir.Path() + "/one.crl", *crl);
    const cxtest::TOpensslCrlVerdict v =
        cxtest::OpensslCrlVerdict(FDir.Path(), cas, {FDir.Path() + "/one.crl"}, M() / "a.pem", Tool());
    EXPECT_EQ(v.Summary(), error) << v.Text;
  }
  // Without a CRL of the CA.
  const cxtest::TOpensslCrlVerdict none = Verdict({k.OtherCaCrl}, "a");
  EXPECT_TRUE(none.Says("unable to get certificate CRL")) << none.Text;
}

// The separate CRL signer: the CA's subject and issuer as the CA
// certificate encodes its subject, keyUsage critical with cRLSign alone,
// basicConstraints critical CA:FALSE, a key of its own, certified by the
// CA's key.
TEST_P(CrlCountingKinds, TheCrlSignerIsOfTheCasNameAndSignsCrlsOnly) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  const std::string signer = FDir.Path() + "/signer.pem", ca = M() / "ca/ca.pem";
  cxtest::files::WriteFile(signer, k.CrlSignerCert);
  const std::string text = Said("openssl x509" + Tool() + " -in '" + signer + "' -noout -text");
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                CRL Sign\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
  const auto der = [&](const std::string& aFile) {
    Said("openssl x509 -in '" + aFile + "' -outform DER -out '" + FDir.Path() + "/x.der'");
    return cxtest::CrlFileText(FDir.Path() + "/x.der");
  };
  const std::string caDer = der(ca), signerDer = der(signer);
  // The subject and the issuer, byte for byte the CA's subject (openssl's
  // asn1parse: the elements at depth 2 of each TBSCertificate).
  const auto names = [&](const std::string& aDer) {
    cxtest::files::WriteFile(FDir.Path() + "/n.der", aDer);
    std::vector<std::string> seq;
    std::istringstream lines(Said("openssl asn1parse -inform DER -in '" + FDir.Path() + "/n.der'"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("d=2") == std::string::npos || line.find("cons: SEQUENCE") == std::string::npos) continue;
      const size_t offset = std::stoul(line), hl = std::stoul(line.substr(line.find("hl=") + 3)),
                   l = std::stoul(line.substr(line.find(" l=") + 3));
      seq.push_back(aDer.substr(offset, hl + l));
    }
    return seq;  // signature, issuer, validity, subject, key, [extensions]
  };
  const std::vector<std::string> caNames = names(caDer), signerNames = names(signerDer);
  ASSERT_GE(caNames.size(), 5u);
  ASSERT_GE(signerNames.size(), 5u);
  EXPECT_EQ(signerNames[1], caNames[3]) << "issuer";
  EXPECT_EQ(signerNames[3], caNames[3]) << "subject";
  EXPECT_NE(signerNames[4], caNames[4]) << "a key of its own";
  const std::string seen = Said("openssl verify" + Tool() + " -CAfile '" + ca + "' '" + signer + "'");
  EXPECT_NE(seen.find(signer + ": OK"), std::string::npos) << seen;
}

// The CA's CRL with its issuer written otherwise: openssl finds PrintableString
// (and no UTF8String) in the one, the name in other letter case in the
// other, and the CA's public key verifies each CRL's TBSCertList (cut out
// where openssl's asn1parse places it) with no name involved; another key
// does not. "openssl crl -CAfile" finds the CA by the name (canonical
// comparison) and verifies them too.
TEST_P(CrlCountingKinds, TheIssuerWrittenOtherwiseIsSignedByTheCa) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  const std::string d = FDir.Path(), ca = M() / "ca/ca.pem";
  Said("openssl x509" + Tool() + " -in '" + ca + "' -noout -pubkey -out '" + d + "/ca.pub'");
  cxtest::files::WriteFile(d + "/other.pem", k.OtherCaCert);
  Said("openssl x509" + Tool() + " -in '" + d + "/other.pem' -noout -pubkey -out '" + d + "/other.pub'");
  const std::string caSubject = Said("openssl x509 -in '" + ca + "' -noout -subject -nameopt RFC2253");
  for (const bool printable : {true, false}) {
    SCOPED_TRACE(printable ? "PrintableString" : "other case");
    const std::string& pem = printable ? k.PrintableIssuer : k.CaseIssuer;
    const std::string der = cxtest::crlcount::PemToDer(pem);
    cxtest::files::WriteFile(d + "/crl.der", der);
    // TBSCertList and the signature's BIT STRING: the elements at depth 1.
    std::vector<std::pair<size_t, size_t>> kids;  // content offset, length
    std::string issuerTypes;
    std::istringstream lines(Said("openssl asn1parse -inform DER -in '" + d + "/crl.der'"));
    int depth2 = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t offset = std::stoul(line), hl = std::stoul(line.substr(line.find("hl=") + 3)),
                   l = std::stoul(line.substr(line.find(" l=") + 3));
      if (line.find("d=1 ") != std::string::npos) kids.emplace_back(offset, hl + l);
      if (line.find("d=2 ") != std::string::npos) ++depth2;
      // The issuer: the third element of the TBSCertList (version, signature, issuer).
      if (depth2 == 3 && line.find("d=5 ") != std::string::npos && line.find("prim:") != std::string::npos &&
          line.find("OBJECT") == std::string::npos)
        issuerTypes += line.substr(line.find("prim:") + 5) + "\n";
    }
    ASSERT_EQ(kids.size(), 3u);
    if (printable) {
      EXPECT_NE(issuerTypes.find("PRINTABLESTRING"), std::string::npos) << issuerTypes;
      EXPECT_EQ(issuerTypes.find("UTF8STRING"), std::string::npos) << issuerTypes;
    } else {
      EXPECT_NE(issuerTypes.find("UTF8STRING"), std::string::npos) << issuerTypes;
    }
    const std::string issuer = CrlSays(pem, "-noout -issuer -nameopt RFC2253");
    std::string lowerIssuer = issuer.substr(issuer.find('=') + 1),
                lowerSubject = caSubject.substr(caSubject.find('=') + 1);
    for (std::string* s : {&lowerIssuer, &lowerSubject})
      for (char& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowerIssuer, lowerSubject) << issuer << caSubject;
    EXPECT_EQ(issuer.substr(issuer.find('=')) == caSubject.substr(caSubject.find('=')), printable)
        << issuer << caSubject;
    cxtest::files::WriteFile(d + "/tbs", der.substr(kids[0].first, kids[0].second));
    const std::string bits = der.substr(kids[2].first, kids[2].second);
    ASSERT_GT(bits.size(), 3u);
    // The BIT STRING's header read by the framework's DER reader; its
    // content begins with the count of unused bits.
    cx::TDerElement element;
    ASSERT_TRUE(cx::ReadDerElement(reinterpret_cast<const uint8_t*>(bits.data()), 0, bits.size(), element));
    ASSERT_EQ(element.Tag, 0x03);
    ASSERT_EQ(element.End(), bits.size());
    cxtest::files::WriteFile(d + "/sig", bits.substr(element.ContentAt() + 1));
    const std::string verify =
        "openssl dgst" + Tool() + " -" + GetParam().Digest + " -signature '" + d + "/sig' -verify '";
    EXPECT_NE(Said(verify + d + "/ca.pub' '" + d + "/tbs'").find("Verified OK"), std::string::npos);
    int status = 0;
    const std::string other =
        cxtest::files::Shell("{ { " + verify + d + "/other.pub' '" + d + "/tbs'; } 2>&1; }", &status);
    EXPECT_EQ(other.find("Verified OK"), std::string::npos) << other;
    EXPECT_NE(status, 0);
    EXPECT_NE((printable ? k.PrintableIssuerCaFileCheck : k.CaseIssuerCaFileCheck).find("verify OK"),
              std::string::npos);
  }
}

// The large CRL lists 100,000 serials under the other CA, whose key
// verifies it.
TEST_P(CrlCountingKinds, TheLargeCrlIsTheOtherCasOf100000Entries) {
  const cxtest::TCrlCountingKinds& k = M().Kinds;
  const std::string d = FDir.Path();
  cxtest::files::WriteFile(d + "/other.pem", k.OtherCaCert);
  const std::string prefix = cxtest::CrlCheckPrefix(d, Tool());
  const std::string crl = cxtest::CachedLargeCrl(d + "/large", k, Tool(), GetParam().Digest);
  EXPECT_EQ(crl, d + "/large/large.crl");
  EXPECT_EQ(Said(prefix + "openssl crl -inform DER -in '" + crl + "' -noout -text | grep -c 'Serial Number: '"),
            "100000\n");
  const std::string seen = Said(prefix + "openssl crl -inform DER -in '" + crl + "' -CAfile '" + d +
                                "/other.pem' -noout -issuer -crlnumber");
  EXPECT_NE(seen.find("verify OK"), std::string::npos) << seen;
  EXPECT_NE(seen.find("issuer=CN = Another CA"), std::string::npos) << seen;
  EXPECT_NE(seen.find("crlNumber=0x02"), std::string::npos) << seen;
}

}  // namespace
