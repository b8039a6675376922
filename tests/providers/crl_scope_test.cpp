// The CRL judgement's scopes, names and signers (framework/CrlFacts.h),
// over CRLs and certificates the openssl command line issues: which
// certificates a user-only, CA-only or partitioned CRL speaks for, which
// CRL takes the place of which, which certificate may sign CRLs, and which
// names are one name (against libcrypto's X509_NAME_cmp).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CrlFacts.h"
#include "../support/crl_pair.h"
#include "../support/fixture_cache.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

namespace {

std::string ScopeFileText(const std::string& aFile) {
  const cxtest::files::Bytes bytes = cxtest::files::ReadFile(aFile);
  return std::string(bytes.begin(), bytes.end());
}

// A CA (/O=Bank/CN=Scope CA) with:
//   u1.pem: a user naming no distribution point (serial 11);
//   u2.pem: a user whose cRLDistributionPoints names http://x/1.crl (12);
//   sub.pem: a CA certificate it issued (13);
//   signer.pem: a separate CRL signer of its name (CA:FALSE, cRLSign);
// and its CRLs (DER), each listing 11, 12 and 13:
//   base.der: full, number 2, an hour ago;
//   user.der: user-only, number 3; caonly.der: CA-only, number 3;
//   p1.der: the partition http://x/1.crl, number 3; p1b.der: the same,
//   number 5, listing nobody; p2.der: http://x/2.crl, number 4, listing
//   nobody;
//   reasons.der: keyCompromise only, number 3;
//   signed.der: full, number 6, signed by the separate signer.
class CrlScope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new cxtest::TTempFolder;
    cxtest::CachedSourceFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR), "crl-scope",
        std::string(CX_SOURCE_DIR) + "/tests/providers/crl_scope_test.cpp", Dir->Path(), [](const std::string& aOut) {
          const std::time_t now = std::time(nullptr);
          const std::string hourAgo = cxtest::CrlTime(now - 3600), later = cxtest::CrlTime(now + 30 * 86400);
          std::string script = "set -e; cd '" + aOut + "'\n";
          script +=
              "openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj '/O=Bank/CN=Scope CA' -days 30"
              " -out ca.pem -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
              "issue() { openssl req -new -newkey rsa:1024 -nodes -keyout $1.key -subj \"$2\" -out $1.req 2>/dev/null;"
              " printf '%b' \"$4\" > $1.ext;"
              " openssl x509 -req -in $1.req -CA ca.pem -CAkey ca.key -set_serial $3 -days 30 -extfile $1.ext"
              " -out $1.pem 2>/dev/null; openssl x509 -in $1.pem -outform DER -out $1.der; }\n"
              "issue u1 /CN=User1 11 'basicConstraints=CA:FALSE\\n'\n"
              "issue u2 /CN=User2 12 'basicConstraints=CA:FALSE\\ncrlDistributionPoints=URI:http://x/1.crl\\n'\n"
              "issue sub /CN=Sub 13 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n'\n"
              "issue signer '/O=Bank/CN=Scope CA' 14"
              " 'basicConstraints=critical,CA:FALSE\\nkeyUsage=critical,cRLSign\\nsubjectKeyIdentifier=hash\\n'\n"
              "openssl x509 -in ca.pem -outform DER -out ca.der\n"
              "crl() { name=$1 number=$2 ext=$3 list=$4 key=${5:-ca}; : > $name.txt;"
              " for s in $list; do printf 'R\\t%s\\t%s\\t%s\\tunknown\\t/CN=R%s\\n' " +
              later.substr(2) + " " + hourAgo.substr(2) +
              " $s $s >> $name.txt; done;"
              " echo $number > $name.num;"
              " printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=%s\\ncrlnumber=%s\\ndefault_md=sha256\\n"
              "crl_extensions=ext\\n[ext]\\n%b\\n' $PWD/$name.txt $PWD/$name.num \"$ext\" > $name.cnf;"
              " openssl ca -config $name.cnf -cert $key.pem -keyfile $key.key -gencrl -crl_lastupdate $6"
              " -crl_nextupdate " +
              later + " -out $name.crl 2>/dev/null; openssl crl -in $name.crl -outform DER -out $name.der; }\n";
          const std::string t3 = cxtest::CrlTime(now - 3500), t4 = cxtest::CrlTime(now - 3400),
                            t5 = cxtest::CrlTime(now - 3300), t6 = cxtest::CrlTime(now - 3200);
          script += "crl base 02 'authorityKeyIdentifier=keyid' '0B 0C 0D' ca " + hourAgo + "\n";
          script += "crl user 03 'issuingDistributionPoint=critical,@idp\\n[idp]\\nonlyuser=TRUE' '0B 0C 0D' ca " +
                    t3 + "\n";
          script += "crl caonly 03 'issuingDistributionPoint=critical,@idp\\n[idp]\\nonlyCA=TRUE' '0B 0C 0D' ca " + t3 +
                    "\n";
          script += "crl p1 03 'issuingDistributionPoint=critical,@idp\\n[idp]\\nfullname=URI:http://x/1.crl'"
                    " '0B 0C 0D' ca " +
                    t3 + "\n";
          script += "crl p2 04 'issuingDistributionPoint=critical,@idp\\n[idp]\\nfullname=URI:http://x/2.crl'"
                    " '' ca " +
                    t4 + "\n";
          script += "crl p1b 05 'issuingDistributionPoint=critical,@idp\\n[idp]\\nfullname=URI:http://x/1.crl'"
                    " '' ca " +
                    t5 + "\n";
          script += "crl reasons 03 'issuingDistributionPoint=critical,@idp\\n[idp]\\nonlysomereasons=keyCompromise'"
                    " '0B 0C 0D' ca " +
                    t3 + "\n";
          script += "crl signed 06 'authorityKeyIdentifier=keyid' '0B 0C 0D' signer " + t6 + "\n";
          cxtest::files::WriteFile(aOut + "/make.sh", script);
          cxtest::CrlCommand("bash '" + aOut + "/make.sh'", true);
        });
  }
  static void TearDownTestSuite() { delete Dir; }

  static cx::TCrlFacts Crl(const std::string& aName) {
    const std::string der = ScopeFileText(Dir->Path() + "/" + aName + ".der");
    cx::TCrlFacts facts;
    EXPECT_TRUE(cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), facts)) << aName;
    return facts;
  }
  static cx::TCertFacts Cert(const std::string& aName) {
    const std::string der = ScopeFileText(Dir->Path() + "/" + aName + ".der");
    cx::TCertFacts facts;
    EXPECT_TRUE(cx::ReadCertFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), facts)) << aName;
    return facts;
  }
  static inline cxtest::TTempFolder* Dir = nullptr;
  const int64_t FNow = std::time(nullptr);
};

// What a certificate says for CRLs: whether it is a CA certificate,
// whether it may sign CRLs, the distribution point it names.
TEST_F(CrlScope, ACertificateSaysItsKindItsPointAndWhetherItSignsCrls) {
  const struct {
    const char* Name;
    bool Ca, MayIssueCrls;
    size_t Points;
  } kCases[] = {
      {"ca", true, true, 0},       {"u1", false, false, 0},     {"u2", false, false, 1},
      {"sub", true, true, 0},      {"signer", false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const cx::TCertFacts facts = Cert(c.Name);
    EXPECT_EQ(facts.Ca, c.Ca);
    EXPECT_EQ(facts.MayIssueCrls, c.MayIssueCrls);
    EXPECT_EQ(facts.PointNames.size(), c.Points);
  }
  // The point's name is the URI as a GeneralName ([6] IA5String).
  const std::string uri = "http://x/1.crl";
  EXPECT_EQ(Cert("u2").PointNames.at(0), std::string("\x86\x0e", 2) + uri);
  EXPECT_EQ(Crl("p1").Scope.PointNames, Cert("u2").PointNames);
}

// Whose revocations count for whom: each CRL that covers a certificate
// counts for it; whether its standing is known comes from a current CRL
// complete for it.
TEST_F(CrlScope, EachCrlCountsForTheCertificatesItsScopeCovers) {
  using TStanding = cx::TCrlChoice::TStanding;
  const cx::TCrlFacts base = Crl("base"), user = Crl("user"), ca = Crl("caonly"), p1 = Crl("p1"), p1b = Crl("p1b"),
                      p2 = Crl("p2"), reasons = Crl("reasons");
  const cx::TCertFacts u1 = Cert("u1"), u2 = Cert("u2"), sub = Cert("sub");
  EXPECT_TRUE(base.Scope.Full());
  EXPECT_TRUE(user.Scope.UserCerts && !user.Scope.CaCerts);
  EXPECT_TRUE(ca.Scope.CaCerts && !ca.Scope.UserCerts);
  EXPECT_FALSE(p1.Scope == p2.Scope);
  EXPECT_TRUE(p1.Scope == p1b.Scope);
  EXPECT_FALSE(reasons.Scope.Reasons.empty());
  const struct {
    const char* Name;
    std::vector<const cx::TCrlFacts*> Crls;
    const cx::TCertFacts* Cert;
    std::vector<size_t> Counting;
    TStanding Standing;
  } kCases[] = {
      {"a user-only CRL alone, for a user", {&user}, &u1, {0}, TStanding::Current},
      {"a user-only CRL alone, for a CA", {&user}, &sub, {}, TStanding::Unknown},
      {"a CA-only CRL alone, for a CA", {&ca}, &sub, {0}, TStanding::Current},
      {"a CA-only CRL alone, for a user", {&ca}, &u1, {}, TStanding::Unknown},
      {"the base and a newer user-only CRL, for a user", {&base, &user}, &u1, {0, 1}, TStanding::Current},
      {"the base and a newer CA-only CRL, for a CA", {&base, &ca}, &sub, {0, 1}, TStanding::Current},
      {"two partitions, for a user naming none", {&p1, &p2}, &u1, {0, 1}, TStanding::Unknown},
      {"two partitions, for a user of the first", {&p1, &p2}, &u2, {0, 1}, TStanding::Current},
      {"a partition and its newer CRL", {&p1, &p1b}, &u1, {1}, TStanding::Unknown},
      {"a partition and its newer CRL, for its user", {&p1, &p1b, &p2}, &u2, {1, 2}, TStanding::Current},
      {"the base and a keyCompromise CRL", {&base, &reasons}, &u1, {0, 1}, TStanding::Current},
      {"a keyCompromise CRL alone", {&reasons}, &u1, {0}, TStanding::Unknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const cx::TCrlChoice choice = cx::ChooseCrls(c.Crls, *c.Cert, FNow);
    EXPECT_EQ(choice.Counting, c.Counting);
    EXPECT_EQ(choice.Standing, c.Standing);
  }
}

// A delivered CRL of another scope than the held ones replaces none of
// them; one of the same scope that is newer and current replaces the
// older.
TEST_F(CrlScope, OnlyACrlOfTheSameScopeTakesThePlaceOfAnother) {
  using V = cx::TCrlIntakeVerdict;
  const cx::TCrlFacts base = Crl("base"), user = Crl("user"), ca = Crl("caonly"), p1 = Crl("p1"), p1b = Crl("p1b"),
                      p2 = Crl("p2");
  const auto held = [](std::initializer_list<const cx::TCrlFacts*> aFacts) {
    std::vector<cx::THeldCrl> out;
    for (const cx::TCrlFacts* f : aFacts) out.push_back({f, {}});
    return out;
  };
  const struct {
    const char* Name;
    const cx::TCrlFacts* New;
    std::vector<cx::THeldCrl> Held;
    V Verdict;
    std::vector<size_t> Replaced;
  } kCases[] = {
      {"a user-only CRL beside the base", &user, held({&base}), V::Take, {}},
      {"a CA-only CRL beside the base and a user-only one", &ca, held({&base, &user}), V::Take, {}},
      {"the base beside newer scoped CRLs", &base, held({&user, &ca, &p1}), V::Take, {}},
      {"a partition beside another", &p2, held({&p1}), V::Take, {}},
      {"a partition's newer CRL", &p1b, held({&p1, &p2, &base}), V::Take, {0}},
      {"a partition's older CRL", &p1, held({&p1b}), V::Older, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const cx::TCrlIntake intake = cx::JudgeCrlIntake(*c.New, "", c.Held, FNow);
    EXPECT_EQ(intake.Verdict, c.Verdict);
    EXPECT_EQ(intake.Replaced, c.Replaced);
  }
}

// The trusted certificate that signed a CRL: of the CRL's issuer name, one
// that may sign CRLs, whose key verifies it; the one the CRL's key
// identifier names is asked first. A separate CRL signer of the CA's name
// signs no CRL that counts.
TEST_F(CrlScope, TheSignerIsTheCaWhoseKeyVerifiesAndThatMaySignCrls) {
  const std::string d = Dir->Path();
  const auto load = [](const std::string& aFile, auto aRead) {
    BIO* b = BIO_new_file(aFile.c_str(), "r");
    auto* x = b ? aRead(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
  };
  std::unique_ptr<X509, decltype(&X509_free)> ca(load(d + "/ca.pem", PEM_read_bio_X509), &X509_free),
      signer(load(d + "/signer.pem", PEM_read_bio_X509), &X509_free),
      sub(load(d + "/sub.pem", PEM_read_bio_X509), &X509_free);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> base(load(d + "/base.crl", PEM_read_bio_X509_CRL),
                                                            &X509_CRL_free),
      bySigner(load(d + "/signed.crl", PEM_read_bio_X509_CRL), &X509_CRL_free);
  ASSERT_TRUE(ca && signer && sub && base && bySigner);
  const cx::TCertFacts caFacts = Cert("ca"), signerFacts = Cert("signer"), subFacts = Cert("sub");
  const std::vector<X509*> certs{sub.get(), signer.get(), ca.get()};
  const std::vector<const cx::TCertFacts*> facts{&subFacts, &signerFacts, nullptr};
  std::vector<const cx::TCertFacts*> all = facts;
  all[2] = &caFacts;
  int asked = 0;
  const auto verifies = [&](X509_CRL* aCrl) {
    return [&, aCrl](size_t i) {
      ++asked;
      return X509_CRL_verify(aCrl, X509_get0_pubkey(certs[i])) == 1;
    };
  };
  EXPECT_EQ(cx::FindCrlSigner(Crl("base"), all, verifies(base.get())), std::optional<size_t>(2));
  EXPECT_EQ(asked, 1);  // the sub-CA is of another name, the signer may not sign CRLs
  EXPECT_FALSE(cx::FindCrlSigner(Crl("base"), facts, verifies(base.get())));
  // The separate signer's key verifies its CRL, but it may issue no
  // certificate: no trusted key may sign that CRL.
  ASSERT_EQ(X509_CRL_verify(bySigner.get(), X509_get0_pubkey(signer.get())), 1);
  EXPECT_FALSE(cx::FindCrlSigner(Crl("signed"), all, verifies(bySigner.get())));
  // The key the CRL names is asked first, wherever it stands.
  cx::TCertFacts unnamed = caFacts;
  unnamed.SubjectKeyId.clear();
  const std::vector<const cx::TCertFacts*> order{&unnamed, &unnamed, &caFacts};
  std::vector<size_t> seen;
  EXPECT_EQ(cx::FindCrlSigner(Crl("base"), order, [&](size_t i) { seen.push_back(i); return i == 0; }),
            std::optional<size_t>(0));
  EXPECT_EQ(seen, (std::vector<size_t>{2, 0}));
}

// Names compared as libcrypto's X509_NAME_cmp compares them: string types
// read alike, ASCII letters of either case alike, white space folded, the
// attributes of a multi-valued RDN in any order.
TEST(CrlNames, NamesCompareAsLibcryptoComparesThem) {
  struct TAttribute {
    const char* Type;
    int StringType;
    std::string Value;
    int Set = 0;  // -1: a new RDN; 0: added to the RDN before
  };
  using TName = std::vector<TAttribute>;
  const auto der = [](const TName& aName) {
    X509_NAME* name = X509_NAME_new();
    for (const TAttribute& a : aName)
      EXPECT_EQ(X509_NAME_add_entry_by_txt(name, a.Type, a.StringType,
                                           reinterpret_cast<const unsigned char*>(a.Value.data()), int(a.Value.size()),
                                           -1, a.Set == -1 ? 0 : -1),
                1)
          << a.Value;
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    std::string bytes(reinterpret_cast<char*>(out), size_t(n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_NAME_free(name);
    return bytes;
  };
  const auto cmp = [](const std::string& aOne, const std::string& aOther) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aOne.data());
    X509_NAME* one = d2i_X509_NAME(nullptr, &p, long(aOne.size()));
    p = reinterpret_cast<const unsigned char*>(aOther.data());
    X509_NAME* other = d2i_X509_NAME(nullptr, &p, long(aOther.size()));
    const int r = one && other ? X509_NAME_cmp(one, other) : -2;
    X509_NAME_free(one);
    X509_NAME_free(other);
    return r;
  };
  const int utf8 = V_ASN1_UTF8STRING, printable = V_ASN1_PRINTABLESTRING, ia5 = V_ASN1_IA5STRING,
            bmp = V_ASN1_BMPSTRING, t61 = V_ASN1_T61STRING;
  const std::string bmpBank("\0B\0a\0n\0k", 8), bmpBANK("\0B\0A\0N\0K", 8);
  const TName bank{{"O", utf8, "Bank", -1}, {"CN", utf8, "Scope CA", -1}};
  const struct {
    const char* Name;
    TName One, Other;
    bool Same;
  } kCases[] = {
      {"the same bytes", bank, bank, true},
      {"PrintableString for UTF8String", bank, {{"O", printable, "Bank", -1}, {"CN", printable, "Scope CA", -1}}, true},
      {"other letter case", bank, {{"O", utf8, "BANK", -1}, {"CN", utf8, "scope ca", -1}}, true},
      {"white space", bank, {{"O", utf8, " Bank", -1}, {"CN", utf8, "Scope \t  CA  ", -1}}, true},
      {"IA5String", bank, {{"O", ia5, "bank", -1}, {"CN", utf8, "Scope CA", -1}}, true},
      {"BMPString", {{"O", bmp, bmpBank, -1}}, {{"O", utf8, "BANK", -1}}, true},
      {"BMPString in other case", {{"O", bmp, bmpBANK, -1}}, {{"O", printable, "bank", -1}}, true},
      {"TeletexString of Latin-1", {{"O", t61, "Caf\xe9", -1}}, {{"O", utf8, "caf\xc3\xa9", -1}}, true},
      {"Cyrillic in other case", {{"O", utf8, "\xd0\x91\xd0\xb0\xd0\xbd\xd0\xba", -1}},
       {{"O", utf8, "\xd0\x91\xd0\x90\xd0\x9d\xd0\x9a", -1}}, false},
      {"another value", bank, {{"O", utf8, "Bank", -1}, {"CN", utf8, "Scope CB", -1}}, false},
      {"another type", bank, {{"OU", utf8, "Bank", -1}, {"CN", utf8, "Scope CA", -1}}, false},
      {"another order", bank, {{"CN", utf8, "Scope CA", -1}, {"O", utf8, "Bank", -1}}, false},
      {"one RDN fewer", bank, {{"CN", utf8, "Scope CA", -1}}, false},
      {"a multi-valued RDN in another order",
       {{"O", utf8, "Bank", -1}, {"CN", utf8, "Scope CA", 0}},
       {{"CN", printable, "scope ca", -1}, {"O", utf8, "Bank", 0}},
       true},
      {"a multi-valued RDN against two", {{"O", utf8, "Bank", -1}, {"CN", utf8, "Scope CA", 0}}, bank, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string one = der(c.One), other = der(c.Other);
    EXPECT_EQ(cmp(one, other) == 0, c.Same);
    EXPECT_EQ(cx::SameName(one, other), c.Same);
    EXPECT_EQ(cx::SameName(other, one), c.Same);
  }
  EXPECT_FALSE(cx::SameName("", ""));
  EXPECT_FALSE(cx::SameName(der(bank).substr(1), der(bank).substr(1)));
}

}  // namespace
