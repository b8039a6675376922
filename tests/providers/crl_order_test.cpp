// Which of one issuer's CRLs counts, over CRLs the openssl command line
// issues with chosen thisUpdate, nextUpdate and CRL number: the number as
// "openssl crl -crlnumber" reads it, and the order of every pair.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CrlFacts.h"
#include "CrlOrder.h"
#include "../support/crl_kinds.h"
#include "../support/crl_pair.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

namespace {

using cxtest::files::Shell;
using cxtest::files::WriteFile;

struct TCrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using TCrl = std::unique_ptr<X509_CRL, TCrlFree>;

// What the CRL judgement reads of a CRL libcrypto holds: its DER's facts
// (none when it cannot be encoded or read).
cx::TCrlFacts FactsOf(const X509_CRL* aCrl) {
  cx::TCrlFacts facts;
  unsigned char* der = nullptr;
  const int n = aCrl ? i2d_X509_CRL(aCrl, &der) : 0;
  if (n > 0) cx::ReadCrlFacts(der, size_t(n), facts);
  OPENSSL_free(der);
  return facts;
}

// One RSA CA issuing CRLs; each CRL is made with its own database.
class CrlOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    Run("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + Dir / "ca.key" + " -subj /CN=CA -days 30 -out " +
        Dir / "ca.pem");
  }
  static std::string Run(const std::string& aCommand) {
    int status = 0;
    std::string out = Shell(aCommand, &status);
    EXPECT_EQ(status, 0) << aCommand;
    return out;
  }
  // A CRL with thisUpdate and nextUpdate aThis and aNext seconds from FNow,
  // and the CRL number aNumber (hex) unless it is empty.
  TCrl Make(long aThis, long aNext, const std::string& aNumber) {
    const std::string n = std::to_string(FCount++), db = Dir / ("db" + n);
    WriteFile(db + ".txt", "");
    std::string cnf = "[ca]\ndefault_ca=d\n[d]\ndatabase=" + db + ".txt\ndefault_md=sha256\n";
    if (!aNumber.empty()) {
      WriteFile(db + ".number", aNumber + "\n");
      cnf += "crlnumber=" + db + ".number\n";
    }
    WriteFile(db + ".cnf", cnf);
    const std::time_t now = FNow;
    const std::string out = Dir / ("crl" + n + ".pem");
    Run("openssl ca -config " + db + ".cnf -cert " + Dir / "ca.pem" + " -keyfile " + Dir / "ca.key" +
        " -gencrl -crl_lastupdate " + cxtest::CrlTime(now + aThis) + " -crl_nextupdate " +
        cxtest::CrlTime(now + aNext) + " -out " + out);
    FILE* f = fopen(out.c_str(), "r");
    TCrl crl(f ? PEM_read_X509_CRL(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) fclose(f);
    EXPECT_NE(crl, nullptr);
    // The number as openssl reads it, in upper-case hex without leading
    // zeros ("0" for 0, empty for none).
    std::string seen = Run("openssl crl -in " + out + " -noout -crlnumber");
    seen = seen.substr(seen.find('=') + 1);
    while (!seen.empty() && std::isspace(static_cast<unsigned char>(seen.back()))) seen.pop_back();
    if (seen == "<NONE>") seen.clear();
    if (seen.rfind("0x", 0) == 0) seen = seen.substr(2);
    while (seen.size() > 1 && seen[0] == '0') seen.erase(0, 1);
    FNumbers.push_back(seen);
    return crl;
  }
  static std::string Hex(const std::string& aBytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : aBytes) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
    return out.empty() ? "0" : out;
  }
  cxtest::TTempFolder Dir;
  const std::time_t FNow = std::time(nullptr);  // one moment for every CRL of a test
  int FCount = 0;
  std::vector<std::string> FNumbers;  // what openssl read, one per Make
};

// Pairs of one issuer, the second the newer or of the same age: the CRL
// number decides only between equal thisUpdates, compared as a number of
// any length (the DER of 0x80 begins with a zero byte, 0x7F's does not).
TEST_F(CrlOrder, ALaterThisUpdateThenAHigherNumberIsNewer) {
  const long hour = 3600;
  const struct {
    const char* Name;
    long ThisA, ThisB;
    const char *NumberA, *NumberB;
    bool BNewer;
  } kCases[] = {
      {"numbers 1 and 2", -hour, -hour, "01", "02", true},
      {"numbers 7F and 80", -hour, -hour, "7F", "80", true},
      {"numbers FF and 0100", -hour, -hour, "FF", "0100", true},
      {"numbers 0 and 1", -hour, -hour, "00", "01", true},
      {"twenty-byte numbers", -hour, -hour, "00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "0100000000000000000000000000000000000000", true},
      {"twenty-byte numbers, the last byte", -hour, -hour, "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE",
       "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true},
      {"the same number", -hour, -hour, "05", "05", false},
      {"a later thisUpdate, a lower number", -2 * hour, -hour, "09", "02", true},
      {"the same thisUpdate, no number", -hour, -hour, "01", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    FNumbers.clear();
    const TCrl a = Make(c.ThisA, 30 * 86400, c.NumberA), b = Make(c.ThisB, 30 * 86400, c.NumberB);
    ASSERT_TRUE(a && b);
    const cx::TCrlAge ageA = FactsOf(a.get()).Age, ageB = FactsOf(b.get()).Age;
    EXPECT_EQ(ageA.HasNumber ? Hex(ageA.Number) : "", FNumbers[0]);
    EXPECT_EQ(ageB.HasNumber ? Hex(ageB.Number) : "", FNumbers[1]);
    EXPECT_EQ(cx::CrlNewer(ageB, ageA), c.BNewer);
    EXPECT_FALSE(cx::CrlNewer(ageA, ageB));
  }
}

// A current CRL counts before one that is not, newer or not: it decides
// that an unlisted certificate stands, and only a current CRL takes the
// place of an older one; a newer CRL that is not current adds its
// revocations beside it. Between two current ones the newer counts alone;
// with none current, the newest says how they stand.
TEST_F(CrlOrder, ACurrentCrlCountsBeforeANewerOneThatIsNot) {
  const long day = 86400;
  const std::time_t now = FNow;
  const TCrl current = Make(-2 * day, 30 * day, "01");
  const TCrl lapsed = Make(-day, -day / 2, "02");     // nextUpdate passed
  const TCrl early = Make(day, 30 * day, "03");       // thisUpdate to come
  const TCrl currentToo = Make(-day, 30 * day, "04");
  ASSERT_TRUE(current && lapsed && early && currentToo);
  const cx::TCrlFacts c = FactsOf(current.get()), l = FactsOf(lapsed.get()), e = FactsOf(early.get()),
                      c2 = FactsOf(currentToo.get());
  EXPECT_TRUE(c.Age.CurrentAt(now));
  EXPECT_FALSE(l.Age.CurrentAt(now));
  EXPECT_FALSE(e.Age.CurrentAt(now));
  EXPECT_TRUE(c2.Age.CurrentAt(now));
  // At its nextUpdate a CRL is still current; a second after, no more.
  EXPECT_TRUE(l.Age.CurrentAt(l.Age.NextUpdate));
  EXPECT_FALSE(l.Age.CurrentAt(l.Age.NextUpdate + 1));
  using TStanding = cx::TCrlChoice::TStanding;
  const cx::TCertFacts user;  // an end-entity certificate naming no distribution point
  for (const cx::TCrlFacts* later : {&l, &e}) {
    EXPECT_TRUE(cx::CrlNewer(later->Age, c.Age));
    const cx::TCrlChoice choice = cx::ChooseCrls({later, &c}, user, now);
    EXPECT_EQ(choice.Standing, TStanding::Current);
    EXPECT_EQ(choice.Counting, (std::vector<size_t>{0, 1}));
  }
  EXPECT_EQ(cx::ChooseCrls({&c, &c2}, user, now).Counting, std::vector<size_t>{1});
  EXPECT_EQ(cx::ChooseCrls({&c2, &c}, user, now).Counting, std::vector<size_t>{0});
  const cx::TCrlChoice stale = cx::ChooseCrls({&l, &e}, user, now);
  EXPECT_EQ(stale.Standing, TStanding::NotYetValid);
  EXPECT_EQ(stale.Counting, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cx::ChooseCrls({&l}, user, now).Standing, TStanding::Expired);
}

// Which certificate issued which CRL, and which CRL is a delta: the base
// and the delta CRL of the CA, the CRL of another key of the CA's name, and
// the base again with its signature damaged.
TEST_F(CrlOrder, ACrlIsIssuedOnlyByTheKeyThatSignedItAndADeltaIsToldApart) {
  Run("openssl req -new -newkey rsa:1024 -nodes -keyout " + Dir / "u.key" + " -subj /CN=User -out " + Dir / "u.req");
  Run("openssl x509 -req -in " + Dir / "u.req" + " -CA " + Dir / "ca.pem" + " -CAkey " + Dir / "ca.key" +
      " -set_serial 7 -days 30 -out " + Dir / "u.pem");
  const cxtest::TCrlKinds kinds = cxtest::MakeCrlKinds(Dir / "kinds", Dir / "ca.pem", Dir / "ca.key", Dir / "u.pem",
                                                       " -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "", "sha256");
  const auto crl = [](const std::string& aPem) {
    BIO* b = BIO_new_mem_buf(aPem.data(), int(aPem.size()));
    TCrl c(b ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(b);
    return c;
  };
  const auto cert = [](const std::string& aPem) {
    BIO* b = BIO_new_mem_buf(aPem.data(), int(aPem.size()));
    std::unique_ptr<X509, decltype(&X509_free)> c(b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr,
                                                   &X509_free);
    BIO_free(b);
    return c;
  };
  const cxtest::files::Bytes caPem = cxtest::files::ReadFile(Dir / "ca.pem");
  const auto ca = cert(std::string(caPem.begin(), caPem.end())), other = cert(kinds.OtherCaCert);
  const TCrl base = crl(kinds.Base), delta = crl(kinds.Delta), otherEmpty = crl(kinds.OtherEmpty);
  ASSERT_TRUE(ca && other && base && delta && otherEmpty);
  // The last byte of the signature changed: the same issuer name, no issuer.
  std::string damagedDer;
  {
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(base.get(), &der);
    ASSERT_GT(n, 0);
    damagedDer.assign(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    damagedDer.back() ^= 1;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(damagedDer.data());
  const TCrl damaged(d2i_X509_CRL(nullptr, &p, long(damagedDer.size())));
  ASSERT_TRUE(damaged);
  const struct {
    const char* Name;
    const X509_CRL* Crl;
    bool ByCa, ByOther, Delta;
  } kCases[] = {
      {"the base", base.get(), true, false, false},
      {"the delta", delta.get(), true, false, true},
      {"the other key's", otherEmpty.get(), false, true, false},
      {"the base, its signature damaged", damaged.get(), false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(cx::CrlIssuedBy(c.Crl, ca.get()), c.ByCa);
    EXPECT_EQ(cx::CrlIssuedBy(c.Crl, other.get()), c.ByOther);
    EXPECT_EQ(FactsOf(c.Crl).Delta, c.Delta);
  }
  EXPECT_FALSE(cx::CrlIssuedBy(nullptr, ca.get()));
  EXPECT_FALSE(cx::CrlIssuedBy(base.get(), nullptr));
}

}  // namespace
