// CRLs of a CA that must count for the OpenSSL engine, tried as a host uses
// the engine: through the dispatcher cxhub2x.so (engine type "OpenSSL", sign
// mode 4), each signature's signer checked against the CA folder and the CRL
// folder. The CA issued three certificates of the user's key: A, which every
// CRL of the CA lists, B, which only the CRLs newer than the base list, and
// one no CRL lists. The CRLs (tests/support/crl_counting_kinds.h): the base
// in the file forms operators' tools leave, a user-only CRL, a CA-only one,
// two partitions by distribution point, an expired CRL newer than the base,
// a separate CRL signer's CRL, the CA's CRL with its issuer name written
// otherwise than the CA certificate writes it; and CRL folders that change
// while verifiers in other processes read them, with a CRL of another CA of
// 100,000 entries beside.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cx_datatypes.h"
#include "cx_results.h"
#include "cxhub2x.h"
#include "../../support/child_answer.h"
#include "../../support/crl_counting_kinds.h"
#include "../../support/crl_folder_files.h"
#include "../../support/fixture_cache.h"
#include "../../support/hub_binding.h"
#include "../../support/reporting_children.h"
#include "../../support/stopped_lock_holder.h"
#include "../../support/temp_folder.h"
#include "ssl_crl_ways.h"
#include "ssl_test_util.h"

namespace sslcount {

#define SSLCOUNT_HUB_ENTRIES(X) \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(VerifyData) X(IncludeCRL) X(Import) X(ClearCash)
CX_TEST_HUB(SSLCOUNT_HUB_ENTRIES)

using ssltest::ReadFile;
using ssltest::U16;

// The answers of VerifyData for the signatures of A, B and the certificate
// no CRL lists, in that order.
using TAnswers = std::vector<int32_t>;

class OpenSSLCrlCounting : public ::testing::Test, protected ssltest::TCrlWays<&Hub> {
  cxtest::TTempFolder FTemp{"cx_ssl_count_"};

 protected:
  static const std::string& Store() {
    static const ssltest::TRemovedAtExit dir{ssltest::MadeCertDir("cx_ssl_count_store", "store_certs.sh")};
    return dir.Dir;
  }
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    ASSERT_FALSE(Store().empty());
    W = FTemp.Path();
    namespace fs = std::filesystem;
    for (const char* sub : {"/keys", "/ab", "/material"}) fs::create_directories(W + sub);
    fs::copy_file(Store() + "/ab/83.cer", W + "/ab/83.cer");
    const std::string ca = Store() + "/db/ca.pem", caKey = Store() + "/db/ca.key";
    M = W + "/material";
    std::string key =
        cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/engines/ssl/ssl_crl_counting_test.cpp");
    for (const std::string& input : {ca, caKey, Store() + "/user.req", Store() + "/key.pem"})
      key += '\n' + cxtest::FixtureFileText(input);
    ASSERT_TRUE(cxtest::CachedFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "ssl-crl-counting", key, M,
                                      [&](const std::string& aOut) {
                                        MakeMaterial(aOut);
                                        return !HasFailure();
                                      }));
    Kinds = cxtest::CachedCrlCountingKinds(W + "/counting", ca, caKey, M + "/A.pem", M + "/B.pem", kRsaKeyGen, "",
                                           "sha256");
    for (const char* who : {"A", "B", "Good"}) {
      Sigs.push_back(ReadFile(M + "/" + who + ".sig"));
      ASSERT_FALSE(Sigs.back().empty()) << who;
    }
  }
  void TearDown() override {
    for (CxhubEngine* e : Engines) Hub().DoneCryptoEngine(e);
  }
  // Certificates of the user's key that the CA issues with the authority
  // key identifier, as most CAs write them (A 0x0C1D, B 0x0B2B, and 0x0A2B
  // that no CRL lists), and a PKCS#7 signature of kData by each.
  void MakeMaterial(const std::string& aOut) {
    cxtest::files::WriteFile(aOut + "/akid.ext", "authorityKeyIdentifier=keyid:always\n");
    cxtest::files::WriteFile(aOut + "/data", kData);
    for (const auto& [who, serial] : {std::pair{"A", "0C1D"}, {"B", "0B2B"}, {"Good", "0A2B"}}) {
      const std::string cert = aOut + "/" + who + ".pem";
      ssltest::Run("openssl x509 -req -in " + Store() + "/user.req -CA " + Store() + "/db/ca.pem -CAkey " + Store() +
                   "/db/ca.key -set_serial 0x" + serial + " -days 3650 -sha256 -extfile " + aOut +
                   "/akid.ext -out " + cert + " 2>/dev/null");
      ASSERT_NE(ReadFile(cert).find("BEGIN CERTIFICATE"), std::string::npos) << cert;
      ssltest::Run("openssl smime -sign -binary -in " + aOut + "/data -signer " + cert + " -inkey " + Store() +
                   "/key.pem -outform DER -out " + aOut + "/" + who + ".sig");
      ASSERT_FALSE(ReadFile(aOut + "/" + who + ".sig").empty()) << who;
    }
  }
  // A folder of a case: ca/ with the CA certificate (and, with aSigner, the
  // separate CRL signer's certificate, named to sort after it), an empty
  // crl/ and in/ for delivered files.
  std::string Folder(const std::string& aName, bool aSigner = false) {
    namespace fs = std::filesystem;
    const std::string dir = W + "/" + aName;
    for (const char* sub : {"/ca", "/crl", "/in"}) fs::create_directories(dir + sub);
    fs::copy_file(Store() + "/ca/ca.cer", dir + "/ca/ca.cer");
    if (aSigner) cxtest::files::WriteFile(dir + "/ca/z-crl-signer.cer", Kinds.CrlSignerCert);
    return dir;
  }
  // A new engine object over a case's folders, in sign mode 4.
  CxhubEngine* Over(const std::string& aDir) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"OpenSSL");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    Engines.push_back(e);
    Configure(e, aDir);
    return e;
  }
  void Configure(CxhubEngine* e, const std::string& aDir) {
    const std::pair<int32_t, std::string> kParams[] = {{1, W + "/keys/"}, {2, W + "/ab/83.cer"}, {3, W + "/ab"},
                                                       {4, aDir + "/ca"}, {5, aDir + "/crl"},    {11, "0"},
                                                       {22, "4"}};
    for (const auto& [n, v] : kParams) EXPECT_EQ(Hub().SetCryptoParamValue(e, n, U16(v).c_str()), 0) << n;
  }
  int32_t Verify(CxhubEngine* e, const std::string& aSig) {
    char16_t uid[64] = {};
    return Hub().VerifyData(e, const_cast<char*>(kData), int32_t(std::strlen(kData)), const_cast<char*>(aSig.data()),
                            int32_t(aSig.size()), uid);
  }
  TAnswers Answers(CxhubEngine* e) { return {Verify(e, Sigs[0]), Verify(e, Sigs[1]), Verify(e, Sigs[2])}; }
  // openssl verify -crl_check over a case's CA folder and every file of its
  // CRL folder gives the answers: A and B revoked where aAnswers says so,
  // the others OK.
  void ExpectOpensslAgrees(const std::string& aDir, const TAnswers& aAnswers) {
    const char* kWho[] = {"A", "B", "Good"};
    for (int i = 0; i < 3; ++i) {
      const cxtest::TOpensslCrlVerdict verdict =
          cxtest::OpensslCrlFolderVerdict(W + "/openssl", aDir + "/ca", aDir + "/crl", M + "/" + kWho[i] + ".pem", "");
      if (aAnswers[size_t(i)] == CX_SSL_CERT_REVOKED)
        EXPECT_TRUE(verdict.Says("certificate revoked")) << kWho[i] << ": " << verdict.Summary();
      else
        EXPECT_TRUE(verdict.Ok && verdict.Errors.empty()) << kWho[i] << ": " << verdict.Summary();
    }
  }
  // Three full CRLs of the CA, numbers 20 on, each a second newer than the
  // one before (thisUpdate from 40 minutes ago, newer than the base),
  // nextUpdate in 30 days, PEM: the first two list A, the third A and B.
  std::vector<std::string> NewerCrls(const std::string& aWork) {
    std::filesystem::create_directories(aWork);
    cxtest::files::WriteFile(aWork + "/db.txt", "");
    cxtest::files::WriteFile(aWork + "/crlnumber", "20\n");
    cxtest::files::WriteFile(aWork + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aWork + "/db.txt\ncrlnumber=" +
                                                   aWork + "/crlnumber\ndefault_md=sha256\n");
    const std::string ca = "openssl ca -cert " + Store() + "/db/ca.pem -keyfile " + Store() + "/db/ca.key -config " +
                           aWork + "/ca.cnf";
    cxtest::CrlCommand(ca + " -revoke " + M + "/A.pem");
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> crls;
    for (int i = 0; i < 3; ++i) {
      if (i == 2) cxtest::CrlCommand(ca + " -revoke " + M + "/B.pem");
      const std::string out = aWork + "/n" + std::to_string(i) + ".crl";
      cxtest::CrlCommand(ca + " -gencrl -crl_lastupdate " + cxtest::CrlTime(now - 2400 + i) + " -crl_nextupdate " +
                         cxtest::CrlTime(now + 30 * 86400) + " -out " + out);
      crls.push_back(ReadFile(out));
      EXPECT_NE(crls.back().find("BEGIN X509 CRL"), std::string::npos) << out;
    }
    return crls;
  }
  static constexpr const char* kData = "Payment order 85 of 17.12.2026";
  static constexpr const char* kRsaKeyGen = " -algorithm RSA -pkeyopt rsa_keygen_bits:2048";
  std::string W, M;
  cxtest::TCrlCountingKinds Kinds;
  std::vector<std::string> Sigs;
  std::vector<CxhubEngine*> Engines;
};

// The base (listing A) in every form operators' tools leave: DER, PEM, DER
// followed by "\n" or "\r\n", DER twice, PEM twice, and PEM bundles of the
// base and another CA's CRL in either order. In the CRL folder each counts
// as the base: A is revoked, B and the certificate no CRL lists verify, and
// openssl verify -crl_check over the folder says the same. Taken in through
// IncludeCRL or Import of a CRL file, a file of the base alone (copies of
// its own bytes and white space after it included) answers 0 and the base's
// DER becomes c1.crl; a bundle of two different CRLs is refused as a CRL the
// engine cannot take, its file staying where it was.
TEST_F(OpenSSLCrlCounting, TheBaseCountsInEveryFileFormOperatorsToolsLeave) {
  const TAnswers kRevokesA = {CX_SSL_CERT_REVOKED, 0, 0};
  int n = 0;
  for (cxtest::TCrlFileForm form : cxtest::kCrlFileForms) {
    for (TWay way : {kInFolder, kIncludeCRL, kImportFile}) {
      SCOPED_TRACE(std::string(cxtest::CrlFileFormName(form)) + ", " + WayName(way));
      const std::string dir = Folder("forms" + std::to_string(n++));
      const bool taken = way == kInFolder || cxtest::CrlFileFormIsBaseAlone(form);
      if (way == kInFolder) {
        Kinds.WriteForm(form, dir + "/crl", "c1.crl");
      } else {
        const std::string delivered = Kinds.WriteForm(form, dir + "/in", "arriving.crl");
        CxhubEngine* e = Over(dir);
        EXPECT_EQ(TakeIn(e, way, delivered), taken ? 0 : CX_SSL_BAD_CRL_FORMAT);
        EXPECT_EQ(std::filesystem::exists(delivered), !taken);
        if (taken) {
          EXPECT_EQ(Answers(e), kRevokesA) << "the engine that took it in";
        }
      }
      if (!taken) {
        EXPECT_TRUE(Names(dir + "/crl").empty());
        continue;
      }
      EXPECT_EQ(Names(dir + "/crl"), std::set<std::string>{"c1.crl"});
      if (way == kInFolder) {
        EXPECT_TRUE(ReadFile(dir + "/crl/c1.crl") == Kinds.FileForm(form)) << "c1.crl is the file as it was put";
      } else {
        EXPECT_TRUE(ReadFile(dir + "/crl/c1.crl") == Kinds.BaseDer) << "c1.crl is the base's DER";
      }
      EXPECT_EQ(Answers(Over(dir)), kRevokesA) << "a new engine";
      ExpectOpensslAgrees(dir, kRevokesA);
    }
  }
}

// CRLs of the CA beside one it holds, or alone: each counts for the
// certificates it covers, and none replaces, retires or lifts another of
// another scope. A user-only CRL counts for the end-entity certificates (A,
// and B where it lists B) alone and beside the base, and the base arriving
// beside a newer user-only CRL takes nothing from it; a CA-only CRL covers
// no end-entity certificate; two partitions by distribution point count
// each, whichever arrives first; an expired emergency CRL newer than the
// base adds its revocation of B; the CA's CRL whose issuer name the CA
// certificate writes otherwise (PrintableString, other letter case) counts
// as the CA's. The separate CRL signer's CRL (its certificate of the CA's
// name, cRLSign only, CA:FALSE, in the CA folder) counts for nobody: B
// verifies, and IncludeCRL refuses it with the code of a CRL no trusted key
// may sign, before anything moves. Each case in the folder, taken in
// through IncludeCRL, and through Import of a CRL file: the engine that
// took it in and a new one give the same answers, the held CRLs stay in the
// folder under their names, the arriving one beside them; openssl verify
// -crl_check over the folder agrees except where the engine is stricter by
// design (partitions of certificates that name no distribution point, an
// expired CRL's revocations) or openssl knows no separate CRL signer.
TEST_F(OpenSSLCrlCounting, EveryCrlOfTheCaCountsForTheCertificatesItCovers) {
  const struct {
    const char* Name;
    std::vector<const std::string*> Held;  // c1.crl, c2.crl, ... of the folder
    const std::string* Arriving;
    bool Signer;        // the separate CRL signer's certificate in the CA folder
    int32_t Included;   // the include's answer
    TAnswers Expected;  // A, B, the certificate no CRL lists
    bool Openssl;       // openssl agrees
  } kCases[] = {
      {"a user-only CRL alone", {}, &Kinds.UserOnly, false, 0, {CX_SSL_CERT_REVOKED, 0, 0}, true},
      {"a newer user-only CRL listing B beside the base",
       {&Kinds.Base},
       &Kinds.UserOnlyAB,
       false,
       0,
       {CX_SSL_CERT_REVOKED, CX_SSL_CERT_REVOKED, 0},
       true},
      {"the base beside a newer user-only CRL listing B",
       {&Kinds.UserOnlyAB},
       &Kinds.Base,
       false,
       0,
       {CX_SSL_CERT_REVOKED, CX_SSL_CERT_REVOKED, 0},
       true},
      {"a CA-only CRL listing A and B beside the base",
       {&Kinds.Base},
       &Kinds.CaOnly,
       false,
       0,
       {CX_SSL_CERT_REVOKED, 0, 0},
       true},
      {"the newer partition beside the older",
       {&Kinds.Partition1},
       &Kinds.Partition2,
       false,
       0,
       {CX_SSL_CERT_REVOKED, 0, 0},
       false},
      {"the older partition beside the newer",
       {&Kinds.Partition2},
       &Kinds.Partition1,
       false,
       0,
       {CX_SSL_CERT_REVOKED, 0, 0},
       false},
      {"an expired CRL newer than the base listing B",
       {&Kinds.Base},
       &Kinds.Emergency,
       false,
       0,
       {CX_SSL_CERT_REVOKED, CX_SSL_CERT_REVOKED, 0},
       false},
      {"the separate CRL signer's CRL listing B beside the base",
       {&Kinds.Base},
       &Kinds.CrlSignerCrl,
       true,
       CX_SSL_CRL_SIGNATURE_INVALID,
       {CX_SSL_CERT_REVOKED, 0, 0},
       false},
      {"the CA's CRL with its issuer name in PrintableString",
       {},
       &Kinds.PrintableIssuer,
       false,
       0,
       {CX_SSL_CERT_REVOKED, 0, 0},
       true},
      {"the CA's CRL with its issuer name in other letter case",
       {},
       &Kinds.CaseIssuer,
       false,
       0,
       {CX_SSL_CERT_REVOKED, 0, 0},
       true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (TWay way : {kInFolder, kIncludeCRL, kImportFile}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + WayName(way));
      const std::string dir = Folder("kinds" + std::to_string(n++), c.Signer);
      std::set<std::string> expected;
      for (size_t i = 0; i < c.Held.size(); ++i) {
        const std::string name = "c" + std::to_string(i + 1) + ".crl";
        cxtest::files::WriteFile(dir + "/crl/" + name, *c.Held[i]);
        expected.insert(name);
      }
      const std::string next = "c" + std::to_string(c.Held.size() + 1) + ".crl";
      if (way == kInFolder) {
        cxtest::files::WriteFile(dir + "/crl/" + next, *c.Arriving);
        expected.insert(next);
      } else {
        const std::string delivered = dir + "/in/arriving.crl";
        cxtest::files::WriteFile(delivered, *c.Arriving);
        CxhubEngine* e = Over(dir);
        EXPECT_EQ(TakeIn(e, way, delivered), c.Included);
        EXPECT_EQ(Answers(e), c.Expected) << "the engine that took it in";
        if (c.Included == 0) {
          expected.insert(next);
          EXPECT_FALSE(std::filesystem::exists(delivered));
          EXPECT_TRUE(ReadFile(dir + "/crl/" + next) == cxtest::crlcount::PemToDer(*c.Arriving))
              << next << " is the arriving CRL's DER";
        } else {
          EXPECT_TRUE(ReadFile(delivered) == *c.Arriving) << "the delivered file stays";
        }
      }
      EXPECT_EQ(Answers(Over(dir)), c.Expected) << "a new engine";
      EXPECT_EQ(Names(dir + "/crl"), expected);
      for (size_t i = 0; i < c.Held.size(); ++i)
        EXPECT_TRUE(ReadFile(dir + "/crl/c" + std::to_string(i + 1) + ".crl") == *c.Held[i]) << "a held CRL stays";
      if (c.Openssl) ExpectOpensslAgrees(dir, c.Expected);
    }
  }
}

// What IncludeCRL takes in is the one CRL it judged: the CRL folder
// receives its DER (c1.crl), whatever white space or copies of it the
// delivered file held, so that reading the folder back costs the one CRL;
// the host's file goes. A file larger than the folder reader reads
// (cx::kMaxNamedInputSize, 64 MiB) is refused as unreadable and stays
// where it was, the folder untouched. A new engine reading the folder
// then answers A revoked, B and the good signer verified.
TEST_F(OpenSSLCrlCounting, IncludeCrlStoresTheOneCrlItJudged) {
  const TAnswers kRevokesA = {CX_SSL_CERT_REVOKED, 0, 0};
  const std::string lineEnds(1 << 20, '\n'), tooMany((70 << 20), '\n');
  std::string copies;
  for (int i = 0; i < 20000; ++i) copies += Kinds.BaseDer;
  const struct {
    const char* Name;
    const std::string* Head;
    const std::string* Tail;
    int32_t Answer;
  } kCases[] = {
      {"the base in PEM followed by 1 MiB of line ends", &Kinds.Base, &lineEnds, 0},
      {"the base in DER followed by 1 MiB of line ends", &Kinds.BaseDer, &lineEnds, 0},
      {"20,000 copies of the base in DER", &copies, nullptr, 0},
      {"the base in DER followed by 70 MiB of line ends", &Kinds.BaseDer, &tooMany, CX_SSL_BAD_CRL_FORMAT},
      {"the base in PEM followed by 70 MiB of line ends", &Kinds.Base, &tooMany, CX_SSL_BAD_CRL_FORMAT},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = Folder("stored" + std::to_string(n++));
    const std::string delivered = dir + "/in/arriving.crl";
    cxtest::files::WriteFile(delivered, *c.Head + (c.Tail ? *c.Tail : std::string()));
    EXPECT_EQ(Hub().IncludeCRL(Over(dir), U16(delivered).c_str()), c.Answer);
    if (c.Answer != 0) {
      EXPECT_TRUE(std::filesystem::exists(delivered)) << "the delivered file stays";
      EXPECT_TRUE(Names(dir + "/crl").empty());
      EXPECT_EQ(Answers(Over(dir)), (TAnswers{0, 0, 0})) << "a new engine";
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(delivered));
    EXPECT_EQ(Names(dir + "/crl"), std::set<std::string>{"c1.crl"});
    EXPECT_EQ(std::filesystem::file_size(dir + "/crl/c1.crl"), Kinds.BaseDer.size());
    EXPECT_TRUE(ReadFile(dir + "/crl/c1.crl") == Kinds.BaseDer) << "c1.crl is the base's DER";
    // A new engine that reads the folder afresh (engines of the same
    // settings share what they read until ClearCash).
    CxhubEngine* fresh = Over(dir);
    Hub().ClearCash(fresh);
    EXPECT_EQ(Answers(fresh), kRevokesA) << "a new engine";
    ExpectOpensslAgrees(dir, kRevokesA);
  }
}

// A process stopped while it holds the CRL folder's lock (an include or a
// reading of another engine or process, under a debugger or Ctrl-Z) keeps
// nobody waiting for ever: a new engine's first VerifyData reads the folder
// without the lock after the lock's bounded wait, and IncludeCRL of a newer
// CRL answers 0 with the new CRL in place beside the old one, which it
// leaves for a later include to retire (it counts for nothing beside the
// newer one). Each call is given two minutes; one that has not answered
// then is freed by killing the holder and fails the test.
TEST_F(OpenSSLCrlCounting, AProcessStoppedUnderTheCrlFolderLockKeepsNobodyWaiting) {
  const std::vector<std::string> crls = NewerCrls(W + "/newer-stopped");
  ASSERT_EQ(crls.size(), 3u);
  const std::string dir = Folder("stopped");
  cxtest::files::WriteFile(dir + "/crl/c1.crl", crls[0]);
  cxtest::TStoppedLockHolder holder(dir + "/crl");
  ASSERT_TRUE(holder.Holding());
  const auto unblock = [&] { holder.Kill(); };
  CxhubEngine* verifier = Over(dir);
  EXPECT_EQ(cxtest::AnswerWithin([&] { return Verify(verifier, Sigs[0]); }, 120, unblock),
            "answer " + std::to_string(CX_SSL_CERT_REVOKED))
      << "a new engine's first VerifyData";
  const std::string delivered = dir + "/in/newer.crl";
  cxtest::files::WriteFile(delivered, crls[2]);
  CxhubEngine* includer = Over(dir);
  EXPECT_EQ(cxtest::AnswerWithin([&] { return Hub().IncludeCRL(includer, U16(delivered).c_str()); }, 120, unblock),
            "answer 0")
      << "IncludeCRL";
  EXPECT_EQ(Names(dir + "/crl"), (std::set<std::string>{"c1.crl", "c2.crl"}));
  EXPECT_TRUE(ReadFile(dir + "/crl/c2.crl") == cxtest::crlcount::PemToDer(crls[2]));
  const TAnswers kRevokesAB = {CX_SSL_CERT_REVOKED, CX_SSL_CERT_REVOKED, 0};
  // Engines of the same settings share what they read until ClearCash.
  CxhubEngine* reader = Over(dir);
  Hub().ClearCash(reader);
  EXPECT_EQ(cxtest::AnswerWithin([&] { return Verify(reader, Sigs[1]); }, 120, unblock),
            "answer " + std::to_string(CX_SSL_CERT_REVOKED))
      << "B for an engine that reads the folder again";
  holder.Kill();
  Hub().ClearCash(reader);
  EXPECT_EQ(Answers(reader), kRevokesAB) << "once the holder is gone";
  ExpectOpensslAgrees(dir, kRevokesAB);
}

// An operator's link in the CRL folder (x.crl leading to a central CRL file
// that a job keeps current) is the operator's: IncludeCRL of a newer CRL of
// the CA goes in beside it, and neither removes, renames nor copies the
// link; the superseded CRL behind it counts for nothing meanwhile. When the
// job then writes a CRL newer still into the central file, revoking B too,
// an engine that reads the folder again sees it.
TEST_F(OpenSSLCrlCounting, AnOperatorsLinkInTheCrlFolderStaysTheOperators) {
  const std::vector<std::string> crls = NewerCrls(W + "/newer-link");
  ASSERT_EQ(crls.size(), 3u);
  const std::string dir = Folder("link"), central = W + "/central.crl";
  cxtest::files::WriteFile(central, crls[0]);
  std::filesystem::create_symlink(central, dir + "/crl/x.crl");
  EXPECT_EQ(Answers(Over(dir)), (TAnswers{CX_SSL_CERT_REVOKED, 0, 0}));
  const std::string delivered = dir + "/in/newer.crl";
  cxtest::files::WriteFile(delivered, crls[1]);
  EXPECT_EQ(Hub().IncludeCRL(Over(dir), U16(delivered).c_str()), 0);
  EXPECT_EQ(Names(dir + "/crl"), (std::set<std::string>{"c1.crl", "x.crl"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/crl/x.crl")) << "the link stays";
  EXPECT_TRUE(ReadFile(central) == crls[0]) << "the central file stays as it was";
  // The job's next CRL, written beside the central file and renamed over it.
  cxtest::files::WriteFile(central + ".new", crls[2]);
  std::filesystem::rename(central + ".new", central);
  const TAnswers kRevokesAB = {CX_SSL_CERT_REVOKED, CX_SSL_CERT_REVOKED, 0};
  CxhubEngine* e = Over(dir);
  Hub().ClearCash(e);
  EXPECT_EQ(Answers(e), kRevokesAB) << "an engine that reads the folder again";
  ExpectOpensslAgrees(dir, kRevokesAB);
}

// ---- What the CRL folder reader takes for a CRL -----------------------------

// The base alone in the CRL folder in forms libcrypto reads (NUL padding
// after the DER, a byte-order mark before the PEM, the CA certificate's
// block first, the output of "openssl crl -text", a DER certificate after
// the DER, the DER many times over): each counts as the base, and openssl
// verify -crl_check says the same. Beside the base, files that hold no CRL
// (empty, a certificate in PEM or DER, a CRL label alone, text, 60 MB of
// PEM certificates) are passed over: they stop nobody.
TEST_F(OpenSSLCrlCounting, ACrlInAnyFormLibcryptoReadsCountsAndAFileOfNoCrlStopsNobody) {
  const TAnswers kRevokesA = {CX_SSL_CERT_REVOKED, 0, 0};
  const std::string caPem = ReadFile(Store() + "/db/ca.pem");
  int n = 0;
  for (const cxtest::TCrlFolderFile& form : cxtest::BaseFormsLibcryptoReads(Kinds, caPem, W + "/forms")) {
    SCOPED_TRACE(form.Name);
    ASSERT_FALSE(form.Bytes.empty());
    const std::string dir = Folder("libcrypto-form" + std::to_string(n++));
    cxtest::files::WriteFile(dir + "/crl/c1.crl", form.Bytes);
    EXPECT_EQ(Answers(Over(dir)), kRevokesA);
    if (form.Bytes.size() < (1u << 20)) ExpectOpensslAgrees(dir, kRevokesA);
  }
  std::vector<cxtest::TCrlFolderFile> beside = cxtest::FilesOfNoCrl(caPem);
  beside.push_back({"60 MB of PEM certificates", cxtest::LargePemOfNoCrl(caPem, size_t(60) << 20)});
  // Every folder is written first, and read once its files are settled
  // (a file of no CRL changed a moment ago may be a CRL still being
  // written: the reader gives it a moment).
  std::vector<std::string> dirs;
  for (const cxtest::TCrlFolderFile& file : beside) {
    dirs.push_back(Folder("no-crl" + std::to_string(n++)));
    cxtest::files::WriteFile(dirs.back() + "/crl/c1.crl", Kinds.Base);
    cxtest::files::WriteFile(dirs.back() + "/crl/stray.crl", file.Bytes);
  }
  cxtest::LetSettle(dirs.back() + "/crl/stray.crl");
  for (size_t i = 0; i < beside.size(); ++i) {
    SCOPED_TRACE(std::string("beside the base: ") + beside[i].Name);
    CxhubEngine* e = Over(dirs[i]);
    EXPECT_EQ(Answers(e), kRevokesA);
    Hub().ClearCash(e);
    EXPECT_EQ(Answers(e), kRevokesA) << "read again";
  }
}

// A CRL of the folder that cannot be read is never taken for no CRL: the
// base cut short (as it stays), or larger than any CRL (the base followed by
// 65 MB of line ends), fails the verification of every certificate of its
// CA with the CRL file code, while a cut CRL of another CA leaves this CA's
// answers as they are; a base the verifier may not read (another user's
// file of mode 000) fails every verification, as nothing of it shows whose
// CRL it is.
TEST_F(OpenSSLCrlCounting, ACrlThatCannotBeReadFailsTheVerificationsItMayConcern) {
  const TAnswers kRevokesA = {CX_SSL_CERT_REVOKED, 0, 0},
                 kUnreadable = {CX_SSL_CRL_FILE_ERROR, CX_SSL_CRL_FILE_ERROR, CX_SSL_CRL_FILE_ERROR};
  const std::string cutBase = Folder("cut-base"), cutOther = Folder("cut-other");
  cxtest::files::WriteFile(cutBase + "/crl/c1.crl", cxtest::CutShort(Kinds.BaseDer));
  cxtest::files::WriteFile(cutOther + "/crl/c1.crl", Kinds.Base);
  cxtest::files::WriteFile(cutOther + "/crl/other.crl", cxtest::CutShort(cxtest::crlcount::PemToDer(Kinds.OtherCaCrl)));
  // As they stay: not files still being written.
  cxtest::LetSettle(cutOther + "/crl/other.crl");
  EXPECT_EQ(Answers(Over(cutBase)), kUnreadable) << "the base cut short";
  EXPECT_EQ(Answers(Over(cutOther)), kRevokesA) << "another CA's CRL cut short beside the base";
  {
    SCOPED_TRACE("the base followed by 65 MB of line ends");
    const std::string dir = Folder("large-base");
    cxtest::files::WriteFile(dir + "/crl/c1.crl", Kinds.BaseDer + std::string(size_t(65) << 20, '\n'));
    EXPECT_EQ(Answers(Over(dir)), kUnreadable);
  }
  {
    SCOPED_TRACE("the base unreadable for the verifier");
    const std::string dir = Folder("unreadable-base");
    cxtest::files::WriteFile(dir + "/crl/c1.crl", Kinds.Base);
    cxtest::files::WriteFile(dir + "/crl/other.crl", Kinds.OtherCaCrl);
    std::string fault;
    const std::vector<int32_t> got =
        cxtest::AsOtherUser({W}, dir + "/crl/c1.crl", [&] { return TAnswers(Answers(Over(dir))); }, fault);
    EXPECT_EQ(got, kUnreadable) << fault;
  }
}

// A current complete CRL of the CA, newer than the base, that lists A only
// with the reason removeFromCRL takes the base's place and revokes nothing
// (RFC 5280 6.3.3 (i)): A verifies, as openssl verify -crl_check says.
TEST_F(OpenSSLCrlCounting, ACertificateListedOnlyAsRemovedFromTheCrlIsNotRevoked) {
  const std::string removal =
      cxtest::RemovalCrl(W + "/removal", Store() + "/db/ca.pem", Store() + "/db/ca.key", M + "/A.pem", "", "sha256");
  ASSERT_NE(removal.find("BEGIN X509 CRL"), std::string::npos);
  const std::string dir = Folder("removal");
  cxtest::files::WriteFile(dir + "/crl/c1.crl", Kinds.Base);
  cxtest::files::WriteFile(dir + "/crl/c2.crl", removal);
  const TAnswers kNone = {0, 0, 0};
  EXPECT_EQ(Answers(Over(dir)), kNone);
  ExpectOpensslAgrees(dir, kNone);
}

// ---- CRL folders that change while they are read ---------------------------

// What a verifier process of a race saw, reported through its pipe: the
// pairs of A's signature and the good signer's it verified, the wrong ones,
// and the answers of the last wrong one.
struct TRaceTally {
  int Pairs = 0, Wrong = 0;
  int32_t WrongA = 0, WrongOther = 0;
};

// A CRL folder holding the CA's CRL listing A (c1.crl) and a CRL of another
// CA (trusted) of 100,000 entries, which makes every reading of the folder
// long, while this process changes the CA's CRL again and again (TWriter)
// until the verifiers are done. Meanwhile one verifier process clears its
// caches before every pair of A's signature and that of the certificate no
// CRL lists, so that it reads the folder again each time, and verifier
// processes started now and then read it once and verify twice: none may
// answer anything but A revoked and the other verified, every include
// answers 0, and the folder then holds the CA's CRL: A revoked for a new
// engine and for openssl verify -crl_check over the folder's CRLs. Each
// verifier reports through a pipe and is waited for with a bound; one that
// crashes or hangs fails the test with how it ended. This process loads no
// engine: each verifier it forks reads the folder afresh, and each include
// runs in a child of its own.
class OpenSSLCrlFolderRace : public OpenSSLCrlCounting {
 protected:
  enum TWriter {
    kInclude,     // IncludeCRL of newer CRLs, then of the newest again, byte for byte
    kCopyRemove,  // an operator's copy under a new name, then removal of the one before
    kCopyMove     // an operator's copy under a temporary name in the folder, moved over c1.crl
  };
  // aCount CRLs of the CA listing A, numbers 10 and on, each a second newer
  // than the one before (thisUpdate from 50 minutes ago), nextUpdate in 30
  // days; PEM.
  std::vector<std::string> CrlSeries(const std::string& aWork, int aCount) {
    std::filesystem::create_directories(aWork);
    cxtest::files::WriteFile(aWork + "/db.txt", "");
    cxtest::files::WriteFile(aWork + "/crlnumber", "10\n");
    cxtest::files::WriteFile(aWork + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aWork + "/db.txt\ncrlnumber=" +
                                                   aWork + "/crlnumber\ndefault_md=sha256\n");
    const std::string ca = "openssl ca -cert " + Store() + "/db/ca.pem -keyfile " + Store() + "/db/ca.key -config " +
                           aWork + "/ca.cnf";
    cxtest::CrlCommand(ca + " -revoke " + M + "/A.pem");
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> series;
    for (int i = 0; i < aCount; ++i) {
      const std::string out = aWork + "/s" + std::to_string(i) + ".crl";
      cxtest::CrlCommand(ca + " -gencrl -crl_lastupdate " + cxtest::CrlTime(now - 3000 + i) + " -crl_nextupdate " +
                         cxtest::CrlTime(now + 30 * 86400) + " -out " + out);
      series.push_back(ReadFile(out));
      EXPECT_NE(series.back().find("BEGIN X509 CRL"), std::string::npos) << out;
    }
    return series;
  }
  // Writes aBytes as aPath the way a copy does: the file made, then filled
  // in two writes a moment apart.
  static void CopyInto(const std::string& aPath, const std::string& aBytes) {
    FILE* f = std::fopen(aPath.c_str(), "wb");
    if (!f) return;
    const size_t half = aBytes.size() / 2;
    std::fwrite(aBytes.data(), 1, half, f);
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::fwrite(aBytes.data() + half, 1, aBytes.size() - half, f);
    std::fclose(f);
  }
  // The race with the writer aWriter.
  void ExpectNoReaderMissesTheRevocation(TWriter aWriter) {
    namespace fs = std::filesystem;
    using TVerifier = cxtest::TReportingChild<TRaceTally>;
    const std::vector<std::string> series = CrlSeries(W + "/series", 3);
    ASSERT_EQ(series.size(), 3u);
    const std::string dir = Folder("race");
    cxtest::files::WriteFile(dir + "/ca/other-ca.cer", Kinds.OtherCaCert);
    fs::copy_file(cxtest::CachedLargeCrl(W + "/large", Kinds, "", "sha256"), dir + "/crl/large.crl");
    cxtest::files::WriteFile(dir + "/crl/c1.crl", series[0]);
    // The refreshing verifier's pairs, and the fresh verifiers started
    // during the writes, one every few rounds.
    constexpr int kPairs = 4, kFresh = 2, kFreshEvery = 3;
    const TAnswers kRight = {CX_SSL_CERT_REVOKED, 0};
    const auto answers = [&](CxhubEngine* e) { return TAnswers{Verify(e, Sigs[0]), Verify(e, Sigs[2])}; };
    // aPairs pairs of a new engine over the folder, with ClearCash before
    // each pair when aRefresh.
    const auto verifier = [&](int aPairs, bool aRefresh) {
      return [=, this]() {
        TRaceTally t;
        CxhubEngine* e = Over(dir);
        for (; t.Pairs < aPairs; ++t.Pairs) {
          if (aRefresh) Hub().ClearCash(e);
          if (const TAnswers got = answers(e); got != kRight) {
            ++t.Wrong;
            t.WrongA = got[0];
            t.WrongOther = got[1];
          }
        }
        return t;
      };
    };
    int refused = 0;
    const auto write = [&](int aRound) {
      const std::string& crl = series[size_t(std::min(aRound, int(series.size()) - 1))];
      if (aWriter == kInclude) {
        const std::string delivered = dir + "/in/d" + std::to_string(aRound) + ".crl";
        cxtest::files::WriteFile(delivered, crl);
        if (cxtest::AnswerInChild([&] { return Hub().IncludeCRL(Over(dir), U16(delivered).c_str()); }) != "answer 0")
          ++refused;
      } else if (aWriter == kCopyRemove) {
        CopyInto(dir + "/crl/op" + std::to_string(aRound) + ".crl", crl);
        fs::remove(aRound == 1 ? dir + "/crl/c1.crl" : dir + "/crl/op" + std::to_string(aRound - 1) + ".crl");
      } else {
        CopyInto(dir + "/crl/c1.crl.tmp", crl);
        fs::rename(dir + "/crl/c1.crl.tmp", dir + "/crl/c1.crl");
      }
    };
    // The first change, then the verifiers, then changes until they are
    // done.
    write(1);
    TVerifier refresher(verifier(kPairs, true));
    ASSERT_TRUE(refresher.Started()) << refresher.Fault();
    std::vector<std::unique_ptr<TVerifier>> fresh;
    const auto running = [&] {
      bool any = !refresher.Done() || int(fresh.size()) < kFresh;
      for (const auto& f : fresh) any = any || !f->Done();
      return any;
    };
    const int rounds = cxtest::DriveWhile(running, [&](int aRound) {
      write(aRound + 1);
      if (aRound % kFreshEvery == 0 && int(fresh.size()) < kFresh)
        fresh.push_back(std::make_unique<TVerifier>(verifier(1, false)));
    });
    std::string end;
    const std::optional<TRaceTally> t = refresher.Report(120000, end);
    EXPECT_TRUE(t) << "the refreshing verifier: " << end;
    if (t) {
      EXPECT_EQ(t->Pairs, kPairs);
      EXPECT_EQ(t->Wrong, 0) << "of " << t->Pairs << " pairs, " << rounds + 1
                             << " CRLs written; the last wrong pair answered " << t->WrongA << " for A and "
                             << t->WrongOther << " for the other";
    }
    EXPECT_EQ(int(fresh.size()), kFresh);
    for (const auto& f : fresh) {
      const std::optional<TRaceTally> ft = f->Report(120000, end);
      EXPECT_TRUE(ft) << "a fresh verifier: " << end;
      if (ft) {
        EXPECT_EQ(ft->Wrong, 0) << "a fresh verifier answered " << ft->WrongA << " for A and " << ft->WrongOther
                                << " for the other";
      }
    }
    EXPECT_EQ(refused, 0) << "includes that did not answer 0";
    // The folder as the writer left it.
    EXPECT_EQ(answers(Over(dir)), kRight) << "a new engine";
    std::vector<std::string> crls;
    for (const std::string& name : Names(dir + "/crl"))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".crl") crls.push_back(dir + "/crl/" + name);
    const cxtest::TOpensslCrlVerdict verdict =
        cxtest::OpensslCrlVerdict(W + "/openssl", dir + "/ca", crls, M + "/A.pem", "");
    EXPECT_TRUE(verdict.Says("certificate revoked")) << verdict.Summary();
  }
};

// IncludeCRL in another process puts each new CRL in place and then retires
// the one it replaces (or the copy of its own bytes) to ".old".
TEST_F(OpenSSLCrlFolderRace, NoReaderMissesTheRevocationWhileIncludeCrlReplacesTheCrl) {
  ExpectNoReaderMissesTheRevocation(kInclude);
}

// An operator's script copies each CRL into the folder under a new name and
// then removes the one before.
TEST_F(OpenSSLCrlFolderRace, NoReaderMissesTheRevocationWhileAnOperatorCopiesAndRemoves) {
  ExpectNoReaderMissesTheRevocation(kCopyRemove);
}

// The safe way by hand: a copy under a temporary name in the folder, moved
// over the CRL's file.
TEST_F(OpenSSLCrlFolderRace, NoReaderMissesTheRevocationWhileAnOperatorMovesACopyOver) {
  ExpectNoReaderMissesTheRevocation(kCopyMove);
}

}  // namespace sslcount
