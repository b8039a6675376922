// The CRLs that must count for the Message-PRO engine, through the
// dispatcher: the CA's CRL in every file form operators' tools leave, a
// user-only CRL and the CA's partitions, an expired CRL newer than the
// current one, a separate CRL signer's CRL (refused, and counting for
// nobody), with the library that names a CRL's key and with one that
// cannot; CRL files replaced while a verifier reads the folder again before
// every pair, by IncludeCRL, by an operator's copy and removal and by an
// operator's copy and rename; and the copies that killed IncludeCRL calls
// leave in the CRL folder. Petrov is the signer the CA's CRLs revoke,
// Sidorov the one only some of them list, Ivanov one none lists; openssl
// verify -crl_check judges the folders the cases leave where it judges as
// the engine does.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_answer.h"
#include "reporting_children.h"
#include "crl_counting_kinds.h"
#include "crl_folder_files.h"
#include "crl_kinds.h"
#include "cx_datatypes.h"
#include "mpro_crl_util.h"
#include "mpro_hub.h"
#include "stopped_lock_holder.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyGen = " -engine gost -algorithm gost2001 -pkeyopt paramset:A";
constexpr const char* kDigest = "md_gost94";

// The shared CRL material of the test pass (crl_counting_kinds.h) for the
// PKI's CA: A is Petrov, B Sidorov.
struct TCountingFixture {
  cxtest::TTempFolder dir;
  cxtest::TCrlCountingKinds kinds;
  TCountingFixture() {
    const Pki& pki = Pki::Get();
    kinds = cxtest::CachedCrlCountingKinds(dir / "counting", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                                           pki / "Sidorov.pem", kKeyGen, kEngine, kDigest);
  }
  static const TCountingFixture& Get() {
    static TCountingFixture fixture;
    return fixture;
  }
};

// Signatures of "pay 200" by Petrov, Sidorov and Ivanov (CMS, no
// certificates), and kSeries CRLs of the CA listing Petrov, each a CRL
// number and a second newer than the one before (numbers 0x10 on, half an
// hour ago on), made once per test pass for the PKI of the pass.
constexpr int kSeries = 16;
struct TMaterial {
  cxtest::TTempFolder dir;
  TMaterial() {
    const Pki& pki = Pki::Get();
    std::string key = ReadText(pki / "ca.pem");
    for (const char* who : {"Petrov", "Sidorov", "Ivanov"}) key += ReadText(pki / (std::string(who) + ".pem"));
    if (!cxtest::CachedFixture(
            cxtest::FixtureCacheRoot(CX_BUILD_DIR), "mpro-crl-counting",
            cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/engines/mpro/mpro_crl_counting_test.cpp") +
                key,
            dir.Path(), [&](const std::string& aOut) {
              SignTheText(aOut, {"Petrov", "Sidorov", "Ivanov"});
              WriteFile(aOut + "/db.txt", "");
              WriteFile(aOut + "/db.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aOut + "/db.txt\ncrlnumber=" +
                                              aOut + "/db.num\ndefault_md=" + kDigest + "\n");
              const std::string ca = std::string(kOpenssl) + " ca" + kEngine + " -cert " + (pki / "ca.pem") +
                                     " -keyfile " + (pki / "ca.key") + " -config " + aOut + "/db.cnf";
              RunOk(ca + " -revoke " + (pki / "Petrov.pem"));
              const std::time_t at = std::time(nullptr) - 1800;
              for (int i = 0; i < kSeries; ++i) {
                WriteFile(aOut + "/db.num", std::to_string(10 + i) + "\n");
                RunOk(ca + " -gencrl -crl_lastupdate " + cxtest::CrlTime(at + i) + " -crl_nextupdate " +
                      cxtest::CrlTime(at + 30 * 86400) + " -out " + aOut + "/series" + std::to_string(i) + ".crl");
              }
              return true;
            }))
      throw std::runtime_error("the signatures and CRL series could not be made");
  }
  static const TMaterial& Get() {
    static TMaterial material;
    return material;
  }
  Bytes Signature(const std::string& aWho) const { return ReadFile(dir / ("sig-" + aWho)); }
  const std::string& Series(int aIndex) const {
    static const std::vector<std::string> series = [this] {
      std::vector<std::string> read;
      for (int i = 0; i < kSeries; ++i) read.push_back(ReadText(dir / ("series" + std::to_string(i) + ".crl")));
      return read;
    }();
    return series.at(size_t(aIndex));
  }
};

// The signers and the answers the engine owes them.
struct TExpected {
  int32_t petrov = CX_MPRO_LIB_REVOKED, sidorov = 0, ivanov = 0;
};

class MproCrlCounting : public MproHubTest {
 protected:
  const cxtest::TCrlCountingKinds& K() { return TCountingFixture::Get().kinds; }
  // Ivanov's folders with an empty CRL folder.
  std::unique_ptr<TUserDirs> Dirs() {
    auto u = std::make_unique<TUserDirs>("pse");
    fs::remove(u->dir / "crl/ca.crl");
    return u;
  }
  CxhubEngine* Engine(const TUserDirs& u) { return UserEngine(u.dir / "self.pem", u.dir / "keys", u); }
  int32_t Verify(CxhubEngine* e, const std::string& aWho) { return VerifyTheText(e, TMaterial::Get().Signature(aWho)); }
  // The answers of aEngine and of a fresh engine that reads the folders
  // anew (with other settings: a context of its own).
  void ExpectAnswers(const TUserDirs& u, CxhubEngine* aEngine, const TExpected& aWant) {
    CxhubEngine* fresh = Engine(u);
    Set(fresh, 20, "CN");
    for (CxhubEngine* e : {aEngine, fresh}) {
      SCOPED_TRACE(e == aEngine ? "the engine" : "a fresh engine");
      EXPECT_EQ(Verify(e, "Petrov"), aWant.petrov);
      EXPECT_EQ(Verify(e, "Sidorov"), aWant.sidorov);
      EXPECT_EQ(Verify(e, "Ivanov"), aWant.ivanov);
    }
  }
  // openssl verify -crl_check over the user's CA and CRL folders: revoked
  // or accepted as the engine answered.
  void ExpectOpenssl(const TUserDirs& u, const std::string& aWho, bool aRevoked) {
    const cxtest::TOpensslCrlVerdict v = cxtest::OpensslCrlFolderVerdict(
        tmp / "openssl", u.dir / "ca", u.dir / "crl", Pki::Get() / (aWho + ".pem"), kEngine);
    if (aRevoked)
      EXPECT_TRUE(!v.Ok && v.Says("certificate revoked")) << aWho << ": " << v.Summary();
    else
      EXPECT_EQ(v.Summary(), "OK") << aWho;
  }
  int32_t Include(CxhubEngine* e, const std::string& aFile) { return Hub().IncludeCRL(e, U16(aFile).c_str()); }
  // aBytes as a file of the test's own, to deliver.
  std::string Delivery(const std::string& aBytes) {
    const std::string file = tmp / ("delivery" + std::to_string(deliveries_++) + ".crl");
    WriteFile(file, aBytes);
    return file;
  }
  int deliveries_ = 0;
};

// The CA's CRL alone in the CRL folder in every form operators' tools
// leave it in (DER, PEM, DER followed by a line end, DER or PEM twice, a
// PEM bundle with another CA's CRL either way round): Petrov is revoked and
// Sidorov accepted, as openssl says. Delivered through IncludeCRL into a
// folder that holds the other CA's CRL, a file of the CA's CRL alone (or
// its copies) is taken in as the CRL's DER and counts; a file of two different
// CRLs is refused before anything moves. The other CA's CRL stays.
TEST_F(MproCrlCounting, TheCasCrlCountsInEveryFileForm) {
  const cxtest::TCrlCountingKinds& k = K();
  for (const cxtest::TCrlFileForm form : cxtest::kCrlFileForms) {
    SCOPED_TRACE(cxtest::CrlFileFormName(form));
    {
      SCOPED_TRACE("in the CRL folder");
      auto u = Dirs();
      k.WriteForm(form, u->dir / "crl", "ca.crl");
      ExpectAnswers(*u, Engine(*u), {});
      ExpectOpenssl(*u, "Petrov", true);
      ExpectOpenssl(*u, "Sidorov", false);
    }
    {
      SCOPED_TRACE("through IncludeCRL");
      auto u = Dirs();
      WriteFile(u->dir / "crl/other.crl", k.OtherCaCrl);
      CxhubEngine* e = Engine(*u);
      EXPECT_EQ(Verify(e, "Petrov"), 0);
      const std::string file = Delivery(k.FileForm(form));
      const bool alone = cxtest::CrlFileFormIsBaseAlone(form);
      EXPECT_EQ(Include(e, file), alone ? 0 : CX_MPRO_CRL_FILE_BAD);
      EXPECT_EQ(fs::exists(file), !alone);
      std::map<std::string, std::string> expected = {{"other.crl", "other CA's"}};
      if (alone) expected["crl1.crl"] = "delivered";
      EXPECT_EQ(FolderCrls(u->dir / "crl", {{"other CA's", k.OtherCaCrl}, {"delivered", k.BaseDer}}),
                expected);
      if (!alone) continue;
      ExpectAnswers(*u, e, {});
      ExpectOpenssl(*u, "Petrov", true);
      ExpectOpenssl(*u, "Sidorov", false);
    }
  }
}

// A user-only CRL is complete for the signers (end-entity certificates):
// alone it revokes Petrov, and a newer one listing Sidorov too revokes him
// beside the CA's full CRL. The CA's partitions (one CRL per distribution
// point) each count: the first revokes Petrov while the second, newer,
// lists another serial. IncludeCRL takes each in beside the CRLs of
// another scope, replacing only an older one of its own scope.
TEST_F(MproCrlCounting, UserOnlyCrlsAndPartitionsCountForTheCertificatesTheyCover) {
  const cxtest::TCrlCountingKinds& k = K();
  const std::vector<std::pair<std::string, std::string>> known = {
      {"base", k.Base},       {"user-only", k.UserOnly}, {"user-only A and B", k.UserOnlyAB},
      {"p1", k.Partition1}, {"p2", k.Partition2}};
  const TExpected petrovOnly{}, both{CX_MPRO_LIB_REVOKED, CX_MPRO_LIB_REVOKED, 0};
  {
    SCOPED_TRACE("a user-only CRL alone in the folder");
    auto u = Dirs();
    WriteFile(u->dir / "crl/user.crl", k.UserOnly);
    ExpectAnswers(*u, Engine(*u), petrovOnly);
    ExpectOpenssl(*u, "Petrov", true);
    ExpectOpenssl(*u, "Sidorov", false);
  }
  {
    SCOPED_TRACE("the base and a newer user-only CRL listing Sidorov too in the folder");
    auto u = Dirs();
    WriteFile(u->dir / "crl/base.crl", k.Base);
    WriteFile(u->dir / "crl/user.crl", k.UserOnlyAB);
    ExpectAnswers(*u, Engine(*u), both);
  }
  {
    SCOPED_TRACE("both partitions in the folder");
    auto u = Dirs();
    WriteFile(u->dir / "crl/p1.crl", k.Partition1);
    WriteFile(u->dir / "crl/p2.crl", k.Partition2);
    ExpectAnswers(*u, Engine(*u), petrovOnly);
  }
  {
    SCOPED_TRACE("IncludeCRL of the user-only CRLs beside the base");
    auto u = Dirs();
    WriteFile(u->dir / "crl/base.crl", k.Base);
    CxhubEngine* e = Engine(*u);
    EXPECT_EQ(Include(e, Delivery(k.UserOnly)), 0);
    EXPECT_EQ(FolderCrls(u->dir / "crl", known),
              (std::map<std::string, std::string>{{"base.crl", "base"}, {"crl1.crl", "user-only"}}));
    ExpectAnswers(*u, e, petrovOnly);
    // The newer user-only CRL replaces the older one, never the base.
    EXPECT_EQ(Include(e, Delivery(k.UserOnlyAB)), 0);
    EXPECT_EQ(FolderCrls(u->dir / "crl", known),
              (std::map<std::string, std::string>{{"base.crl", "base"}, {"crl1.crl", "user-only A and B"}}));
    ExpectAnswers(*u, e, both);
  }
  {
    SCOPED_TRACE("IncludeCRL of the second partition beside the first");
    auto u = Dirs();
    WriteFile(u->dir / "crl/crl1.crl", k.Partition1);
    CxhubEngine* e = Engine(*u);
    EXPECT_EQ(Include(e, Delivery(k.Partition2)), 0);
    EXPECT_EQ(FolderCrls(u->dir / "crl", known),
              (std::map<std::string, std::string>{{"crl1.crl", "p1"}, {"crl2.crl", "p2"}}));
    ExpectAnswers(*u, e, petrovOnly);
  }
}

// The CA's emergency CRL, newer than its current one, already expired and
// listing Sidorov too, revokes both beside the current CRL, in the folder
// and taken in through IncludeCRL; it replaces nothing. Ivanov, whom no
// CRL lists, stays accepted.
TEST_F(MproCrlCounting, AnExpiredNewerCrlAddsItsRevocations) {
  const cxtest::TCrlCountingKinds& k = K();
  const TExpected both{CX_MPRO_LIB_REVOKED, CX_MPRO_LIB_REVOKED, 0};
  {
    SCOPED_TRACE("in the CRL folder");
    auto u = Dirs();
    WriteFile(u->dir / "crl/base.crl", k.Base);
    WriteFile(u->dir / "crl/emergency.crl", k.Emergency);
    ExpectAnswers(*u, Engine(*u), both);
    // openssl judges by the current CRL alone: the revocation the base
    // lists, and no CRL that lists Ivanov.
    ExpectOpenssl(*u, "Petrov", true);
    ExpectOpenssl(*u, "Ivanov", false);
  }
  {
    SCOPED_TRACE("through IncludeCRL");
    auto u = Dirs();
    WriteFile(u->dir / "crl/base.crl", k.Base);
    CxhubEngine* e = Engine(*u);
    EXPECT_EQ(Include(e, Delivery(k.Emergency)), 0);
    EXPECT_EQ(FolderCrls(u->dir / "crl", {{"base", k.Base}, {"emergency", k.Emergency}}),
              (std::map<std::string, std::string>{{"base.crl", "base"}, {"crl1.crl", "emergency"}}));
    ExpectAnswers(*u, e, both);
  }
}

// A newer CRL listing Sidorov too, signed by the CA's separate CRL signer
// (the CA's name, cRLSign only, not a CA; its certificate in the CA
// folder): IncludeCRL refuses it before anything moves, as a CRL no
// trusted key may sign (the library's code 8), and in the folder it counts
// for nobody: Petrov stays revoked by the base and Sidorov accepted.
TEST_F(MproCrlCounting, ASeparateCrlSignersCrlIsRefusedAndCountsForNobody) {
  const cxtest::TCrlCountingKinds& k = K();
  {
    SCOPED_TRACE("through IncludeCRL");
    auto u = Dirs();
    WriteFile(u->dir / "ca/z-crl-signer.cer", k.CrlSignerCert);
    WriteFile(u->dir / "crl/base.crl", k.Base);
    CxhubEngine* e = Engine(*u);
    const std::string file = Delivery(k.CrlSignerCrl);
    EXPECT_EQ(Include(e, file), CX_MPRO_LIB_CRL_SIGNATURE_BAD);
    EXPECT_EQ(ReadText(file), k.CrlSignerCrl) << "the refused file stays where it was";
    EXPECT_EQ(FolderCrls(u->dir / "crl", {{"base", k.Base}}), (std::map<std::string, std::string>{{"base.crl", "base"}}));
    ExpectAnswers(*u, e, {});
    ExpectOpenssl(*u, "Petrov", true);
    ExpectOpenssl(*u, "Sidorov", false);
  }
  {
    SCOPED_TRACE("in the CRL folder");
    auto u = Dirs();
    WriteFile(u->dir / "ca/z-crl-signer.cer", k.CrlSignerCert);
    WriteFile(u->dir / "crl/base.crl", k.Base);
    WriteFile(u->dir / "crl/signer.crl", k.CrlSignerCrl);
    ExpectAnswers(*u, Engine(*u), {});
  }
}

// The base alone in the CRL folder in forms libcrypto reads (NUL padding
// after the DER, a byte-order mark before the PEM, the CA certificate's
// block first, the output of "openssl crl -text", a DER certificate after
// the DER, the DER many times over): each counts as the base, as openssl
// verify -crl_check says. Beside the base, files that hold no CRL (empty,
// a certificate in PEM or DER, a CRL label alone, text, 60 MB of PEM
// certificates) are passed over and stop nobody; the separate CRL
// signer's CRL alone beside them counts for nothing: no certificate of the
// CA answers the library's bad CRL signature code for it.
TEST_F(MproCrlCounting, ACrlInAnyFormLibcryptoReadsCountsAndAFileOfNoCrlStopsNobody) {
  const cxtest::TCrlCountingKinds& k = K();
  const std::string caPem = ReadText(Pki::Get() / "ca.pem");
  for (const cxtest::TCrlFolderFile& form : cxtest::BaseFormsLibcryptoReads(k, caPem, tmp / "forms")) {
    SCOPED_TRACE(form.Name);
    ASSERT_FALSE(form.Bytes.empty());
    auto u = Dirs();
    WriteFile(u->dir / "crl/ca.crl", form.Bytes);
    ExpectAnswers(*u, Engine(*u), {});
    if (form.Bytes.size() < (1u << 20)) {
      ExpectOpenssl(*u, "Petrov", true);
      ExpectOpenssl(*u, "Sidorov", false);
    }
  }
  std::vector<cxtest::TCrlFolderFile> beside = cxtest::FilesOfNoCrl(caPem);
  beside.push_back({"60 MB of PEM certificates", cxtest::LargePemOfNoCrl(caPem, size_t(60) << 20)});
  // Every folder is written first, and read once its files are settled
  // (a file of no CRL changed a moment ago may be a CRL still being
  // written: the reader gives it a moment).
  std::vector<std::unique_ptr<TUserDirs>> users;
  std::vector<std::string> traces;
  for (const cxtest::TCrlFolderFile& file : beside) {
    for (const char* name : {"stray.crl", "stray.pem"}) {
      traces.push_back(std::string("beside the base: ") + file.Name + " as " + name);
      users.push_back(Dirs());
      WriteFile(users.back()->dir / "crl/base.crl", k.Base);
      WriteFile(users.back()->dir / (std::string("crl/") + name), file.Bytes);
    }
  }
  cxtest::LetSettle(users.back()->dir / "crl/stray.pem");
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(traces[i]);
    ExpectAnswers(*users[i], Engine(*users[i]), {});
  }
  {
    SCOPED_TRACE("the separate CRL signer's CRL alone");
    auto u = Dirs();
    WriteFile(u->dir / "ca/z-crl-signer.cer", k.CrlSignerCert);
    WriteFile(u->dir / "crl/signer.crl", k.CrlSignerCrl);
    ExpectAnswers(*u, Engine(*u), {0, 0, 0});
  }
}

// A CRL of the folder that cannot be read is never taken for no CRL: the
// base cut short (as it stays) or larger than any CRL (the base followed by
// 65 MB of line ends) fails the verification of every certificate of its
// CA with the library's code of a CRL that cannot be read (153), while a
// cut CRL of another CA leaves this CA's answers as they are; a base the
// verifier may not read (another user's file of mode 000) fails every
// verification with the library's code of an input it cannot read (112),
// as nothing of it shows whose CRL it is.
TEST_F(MproCrlCounting, ACrlThatCannotBeReadFailsTheVerificationsItMayConcern) {
  const cxtest::TCrlCountingKinds& k = K();
  const TExpected kCut{CX_MPRO_LIB_CRL_READ, CX_MPRO_LIB_CRL_READ, CX_MPRO_LIB_CRL_READ};
  {
    auto cutBase = Dirs(), cutOther = Dirs();
    WriteFile(cutBase->dir / "crl/ca.crl", cxtest::CutShort(k.BaseDer));
    WriteFile(cutOther->dir / "crl/ca.crl", k.Base);
    WriteFile(cutOther->dir / "crl/other.crl", cxtest::CutShort(cxtest::crlcount::PemToDer(k.OtherCaCrl)));
    // As they stay: not files still being written.
    cxtest::LetSettle(cutOther->dir / "crl/other.crl");
    {
      SCOPED_TRACE("the base cut short");
      ExpectAnswers(*cutBase, Engine(*cutBase), kCut);
    }
    {
      SCOPED_TRACE("another CA's CRL cut short beside the base");
      ExpectAnswers(*cutOther, Engine(*cutOther), {});
    }
  }
  {
    SCOPED_TRACE("the base followed by 65 MB of line ends");
    auto u = Dirs();
    WriteFile(u->dir / "crl/ca.crl", k.BaseDer + std::string(size_t(65) << 20, '\n'));
    ExpectAnswers(*u, Engine(*u), kCut);
  }
  {
    SCOPED_TRACE("the base unreadable for the verifier");
    auto u = Dirs();
    WriteFile(u->dir / "crl/ca.crl", k.Base);
    WriteFile(u->dir / "crl/other.crl", k.OtherCaCrl);
    const TMaterial& m = TMaterial::Get();
    const Bytes petrov = m.Signature("Petrov"), sidorov = m.Signature("Sidorov"), ivanov = m.Signature("Ivanov");
    const std::string dir = u->dir.Path();
    std::string fault;
    const std::vector<int32_t> got = cxtest::AsOtherUser({dir}, dir + "/crl/ca.crl", [&] {
      CxhubEngine* e = ChildUserEngine(dir);
      if (!e) return std::vector<int32_t>{};
      return std::vector<int32_t>{VerifyTheText(e, petrov), VerifyTheText(e, sidorov), VerifyTheText(e, ivanov)};
    }, fault);
    EXPECT_EQ(got, (std::vector<int32_t>{CX_MPRO_LIB_INPUT_READ, CX_MPRO_LIB_INPUT_READ, CX_MPRO_LIB_INPUT_READ}))
        << fault;
  }
}

// A current complete CRL of the CA, newer than the base, that lists Petrov
// only with the reason removeFromCRL takes the base's place and revokes
// nothing (RFC 5280 6.3.3 (i)): Petrov verifies, as openssl verify
// -crl_check says.
TEST_F(MproCrlCounting, ACertificateListedOnlyAsRemovedFromTheCrlIsNotRevoked) {
  const Pki& pki = Pki::Get();
  const std::string removal =
      cxtest::RemovalCrl(tmp / "removal", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem", kEngine, kDigest);
  ASSERT_NE(removal.find("BEGIN X509 CRL"), std::string::npos);
  auto u = Dirs();
  WriteFile(u->dir / "crl/base.crl", K().Base);
  WriteFile(u->dir / "crl/removal.crl", removal);
  ExpectAnswers(*u, Engine(*u), {0, 0, 0});
  ExpectOpenssl(*u, "Petrov", false);
}

// Copies that IncludeCRL calls killed midway left in the CRL folder go at
// the next IncludeCRL once they are older than a minute; a copy no older,
// one a living call holds and files of other names stay.
TEST_F(MproCrlCounting, TheNextIncludeRemovesTheCopiesOfKilledCalls) {
  const TMaterial& m = TMaterial::Get();
  auto u = Dirs();
  const std::string crl = u->dir / "crl";
  WriteFile(crl + "/crl1.crl", m.Series(0));
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* name;
    std::time_t age;
    bool held, stays;
  } kFiles[] = {
      {".crl-intake.cxhub-tmp.0123456789", 120, false, false},
      {".crl-intake.cxhub-tmp.9876543210", 3600 * 24, false, false},
      {".crl-intake.cxhub-tmp.1111111111", 10, false, true},
      {".crl-intake.cxhub-tmp.2222222222", 120, true, true},
      {".crl-intake.cxhub-tmp.333", 120, false, true},
      {"notes.cxhub-tmp.4444444444", 120, false, true},
      {"notes.txt", 120, false, true},
  };
  std::vector<int> holds;
  for (const auto& f : kFiles) {
    const std::string path = crl + "/" + f.name;
    WriteFile(path, m.Series(0).substr(0, 100));
    const timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (!f.held) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    holds.push_back(fd);
  }
  // The CA's next CRL takes the place of the folder's.
  CxhubEngine* e = Engine(*u);
  EXPECT_EQ(Include(e, Delivery(m.Series(1))), 0);
  for (const auto& f : kFiles) EXPECT_EQ(fs::exists(crl + "/" + f.name), f.stays) << f.name;
  EXPECT_EQ(ReadText(crl + "/crl1.crl"), cxtest::crlcount::PemToDer(m.Series(1)));
  for (const int fd : holds) close(fd);
  ExpectAnswers(*u, e, {});
}

// What IncludeCRL takes in is the one CRL it judged: the CRL folder
// receives its DER (crl1.crl), whatever white space or copies of it the
// delivered file held, so that reading the folder back costs the one CRL;
// the host's file goes. The engine and a fresh one then answer Petrov
// revoked, Sidorov and Ivanov accepted.
TEST_F(MproCrlCounting, IncludeCrlStoresTheOneCrlItJudged) {
  const cxtest::TCrlCountingKinds& k = K();
  const std::string lineEnds(1 << 20, '\n');
  std::string copies;
  for (int i = 0; i < 20000; ++i) copies += k.BaseDer;
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"the CA's CRL in PEM followed by 1 MiB of line ends", k.Base + lineEnds},
      {"the CA's CRL in DER followed by 1 MiB of line ends", k.BaseDer + lineEnds},
      {"20,000 copies of the CA's CRL in DER", copies},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto u = Dirs();
    CxhubEngine* e = Engine(*u);
    const std::string file = Delivery(c.bytes);
    EXPECT_EQ(Include(e, file), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(FolderCrls(u->dir / "crl", {{"the CA's", k.BaseDer}}),
              (std::map<std::string, std::string>{{"crl1.crl", "the CA's"}}));
    EXPECT_EQ(fs::file_size(u->dir / "crl/crl1.crl"), k.BaseDer.size());
    ExpectAnswers(*u, e, {});
  }
}

// A process stopped while it holds the CRL folder's lock (another
// IncludeCRL under a debugger or Ctrl-Z) keeps IncludeCRL waiting only for
// the lock's bounded wait: the newer CRL is then taken in beside the
// folder's under a name of its own, replacing nothing (a later include
// retires what it supersedes), and the answer is 0. The call is given two
// minutes; one that has not answered then is freed by killing the holder
// and fails the test.
TEST_F(MproCrlCounting, AProcessStoppedUnderTheCrlFolderLockKeepsIncludeCrlWaitingOnlyAWhile) {
  const TMaterial& m = TMaterial::Get();
  auto u = Dirs();
  const std::string crl = u->dir / "crl";
  WriteFile(crl + "/crl1.crl", m.Series(0));
  CxhubEngine* e = Engine(*u);
  const std::string file = Delivery(m.Series(1));
  {
    cxtest::TStoppedLockHolder holder(crl);
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(cxtest::AnswerWithin([&] { return Include(e, file); }, 120, [&] { holder.Kill(); }), "answer 0");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(FolderCrls(crl, {{"series 0", m.Series(0)}, {"series 1", m.Series(1)}}),
            (std::map<std::string, std::string>{{"crl1.crl", "series 0"}, {"crl2.crl", "series 1"}}));
  ExpectAnswers(*u, e, {});
  // With the holder gone, the next CRL replaces both.
  EXPECT_EQ(Include(e, Delivery(m.Series(2))), 0);
  const std::map<std::string, std::string> left = FolderCrls(crl, {{"series 2", m.Series(2)}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second, "series 2");
  ExpectAnswers(*u, e, {});
}

// An operator's link in the CRL folder (x.crl leading to a central CRL file
// that a job keeps current) is the operator's: IncludeCRL of a newer CRL of
// the CA goes in beside it and does not remove it; the superseded CRL
// behind it counts for nothing meanwhile. When the job then writes a CRL
// newer still into the central file, revoking Sidorov too, the engine (once
// it reads the folder again) and a fresh one see it.
TEST_F(MproCrlCounting, AnOperatorsLinkInTheCrlFolderStaysTheOperators) {
  const TMaterial& m = TMaterial::Get();
  const Pki& pki = Pki::Get();
  auto u = Dirs();
  const std::string crl = u->dir / "crl", central = tmp / "central.crl";
  WriteFile(central, m.Series(0));
  fs::create_symlink(central, crl + "/x.crl");
  CxhubEngine* e = Engine(*u);
  EXPECT_EQ(Verify(e, "Petrov"), CX_MPRO_LIB_REVOKED);
  EXPECT_EQ(Include(e, Delivery(m.Series(1))), 0);
  EXPECT_TRUE(fs::is_symlink(crl + "/x.crl")) << "the link stays";
  EXPECT_EQ(ReadText(central), m.Series(0)) << "the central file stays as it was";
  ExpectAnswers(*u, e, {});
  // The job's next CRL, listing Sidorov too: made from the CA's database of
  // the series, written beside the central file and renamed over it.
  const std::string job = tmp / "job";
  fs::create_directories(job);
  fs::copy_file(m.dir / "db.txt", job + "/db.txt");
  WriteFile(job + "/db.num", "40\n");
  WriteFile(job + "/db.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + job + "/db.txt\ncrlnumber=" + job +
                                 "/db.num\ndefault_md=" + kDigest + "\n");
  const std::string ca = std::string(kOpenssl) + " ca" + kEngine + " -cert " + (pki / "ca.pem") + " -keyfile " +
                         (pki / "ca.key") + " -config " + job + "/db.cnf";
  RunOk(ca + " -revoke " + (pki / "Sidorov.pem"));
  const std::time_t now = std::time(nullptr);
  RunOk(ca + " -gencrl -crl_lastupdate " + cxtest::CrlTime(now - 60) + " -crl_nextupdate " +
        cxtest::CrlTime(now + 30 * 86400) + " -out " + central + ".new");
  fs::rename(central + ".new", central);
  Hub().ClearCash(e);
  ExpectAnswers(*u, e, {CX_MPRO_LIB_REVOKED, CX_MPRO_LIB_REVOKED, 0});
  ExpectOpenssl(*u, "Sidorov", true);
}

// ---- CRLs replaced while verifiers read the folder ----

// The other CA's CRL of 100,000 entries (crl_counting_kinds.h), made once
// per test pass: every read of a CRL folder that holds it takes long.
const std::string& LargeCrl() {
  static cxtest::TTempFolder dir;
  static const std::string path =
      cxtest::CachedLargeCrl(dir.Path(), TCountingFixture::Get().kinds, kEngine, kDigest);
  return path;
}

// How a verifier fared: pairs verified, Petrov's answers other than
// revoked (0 among them counted apart), Sidorov's other than 0, and the
// first odd answer.
struct TTally {
  int pairs = 0, petrovAccepted = 0, petrovOther = 0, sidorovOther = 0;
  int32_t odd = 0;
};

// How the CA's CRL is replaced while the verifiers run.
enum class TChange {
  IncludeCrl,  // IncludeCRL of the series in turn (the folder's CRL replaced by rename)
  CopyRemove,  // an operator's copy under a new name, then the previous file removed
  CopyRename,  // an operator's copy under a temporary name in the folder, then mv over the CRL
};

class MproCrlWindow : public MproCrlCounting {
 protected:
  // A verifier process over the user's folders: aPairs times ClearCash
  // (the folders read again) and Petrov's and Sidorov's signatures
  // verified; its tally through the pipe (no pairs when it had no engine).
  using TVerifier = cxtest::TReportingChild<TTally>;
  std::unique_ptr<TVerifier> Verifier(const TUserDirs& u, int aPairs) {
    const std::string dir = u.dir.Path();
    const Bytes petrov = TMaterial::Get().Signature("Petrov"), sidorov = TMaterial::Get().Signature("Sidorov");
    auto v = std::make_unique<TVerifier>([&]() {
      TTally t;
      CxhubEngine* e = ChildUserEngine(dir);
      if (!e) return t;
      for (; t.pairs < aPairs; ++t.pairs) {
        Hub().ClearCash(e);
        const int32_t p = VerifyTheText(e, petrov), q = VerifyTheText(e, sidorov);
        if (p == 0) ++t.petrovAccepted;
        if (p != 0 && p != CX_MPRO_LIB_REVOKED) ++t.petrovOther;
        if (q != 0) ++t.sidorovOther;
        if (!t.odd && (p != CX_MPRO_LIB_REVOKED || q != 0)) t.odd = p != CX_MPRO_LIB_REVOKED ? p : q;
      }
      return t;
    });
    EXPECT_TRUE(v->Started()) << v->Fault();
    return v;
  }
  // The tally of a verifier, waited for at most two minutes (then ended).
  TTally Tally(TVerifier& aVerifier) {
    std::string end;
    const std::optional<TTally> t = aVerifier.Report(120000, end);
    EXPECT_TRUE(t) << "a verifier ended without its tally: " << end;
    return t.value_or(TTally{});
  }
  // aBytes written to aPath in two parts with a pause between, as a copy
  // of a larger file or over a slow medium writes it.
  static void SlowCopy(const std::string& aBytes, const std::string& aPath) {
    const int fd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const size_t half = aBytes.size() / 2;
    ASSERT_EQ(write(fd, aBytes.data(), half), ssize_t(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(write(fd, aBytes.data() + half, aBytes.size() - half), ssize_t(aBytes.size() - half));
    close(fd);
  }
  // The CA's CRLs replaced the way aChange says while a verifier reads
  // the folder again before each of its pairs and fresh verifiers start
  // now and then, the other CA's large CRL in the folder: no verifier
  // ever accepts Petrov or fails to accept Sidorov, and a CRL of the CA
  // is in the folder at the end.
  void Run(TChange aChange, int aPairs) {
    const TMaterial& m = TMaterial::Get();
    auto u = Dirs();
    const std::string crl = u->dir / "crl";
    fs::copy_file(LargeCrl(), crl + "/large.crl");
    const std::string first = aChange == TChange::IncludeCrl   ? crl + "/crl1.crl"
                              : aChange == TChange::CopyRemove ? crl + "/op0.crl"
                                                               : crl + "/ca.crl";
    WriteFile(first, m.Series(0));
    CxhubEngine* includer = aChange == TChange::IncludeCrl ? Engine(*u) : nullptr;
    const std::unique_ptr<TVerifier> verifier = Verifier(*u, aPairs);
    ASSERT_TRUE(verifier->Started());
    std::vector<std::unique_ptr<TVerifier>> fresh;
    const auto running = [&] {
      bool any = !verifier->Done();
      for (const auto& f : fresh) any = any || !f->Done();
      return any;
    };
    int round = 1;
    while (running() && !HasFailure()) {
      const std::string& next = m.Series(round % kSeries);
      switch (aChange) {
        case TChange::IncludeCrl:
          if (round % kSeries == 0) {
            // The series again from its first: put back under the
            // folder's name in one step.
            WriteFile(crl + "/.again.tmp", next);
            fs::rename(crl + "/.again.tmp", crl + "/crl1.crl");
          } else {
            ASSERT_EQ(Include(includer, Delivery(next)), 0);
          }
          break;
        case TChange::CopyRemove:
          SlowCopy(next, crl + "/op" + std::to_string(round) + ".crl");
          fs::remove(crl + "/op" + std::to_string(round - 1) + ".crl");
          break;
        case TChange::CopyRename:
          SlowCopy(next, crl + "/.op.tmp");
          fs::rename(crl + "/.op.tmp", crl + "/ca.crl");
          break;
      }
      // Verifiers started while the CRL changes, each reading the folders
      // for the first time.
      if (round % 20 == 0 && fresh.size() < 3) fresh.push_back(Verifier(*u, 1));
      // An operator's changes come one after the other, not all at once.
      if (aChange != TChange::IncludeCrl) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++round;
    }
    const TTally t = Tally(*verifier);
    EXPECT_EQ(t.pairs, aPairs);
    EXPECT_EQ(t.petrovAccepted, 0) << "the revoked signer accepted";
    EXPECT_EQ(t.petrovOther, 0) << "first odd answer " << t.odd;
    EXPECT_EQ(t.sidorovOther, 0) << "first odd answer " << t.odd;
    for (const auto& v : fresh) {
      const TTally f = Tally(*v);
      EXPECT_EQ(f.pairs, 1);
      EXPECT_EQ(f.petrovAccepted + f.petrovOther + f.sidorovOther, 0) << "a fresh verifier: " << f.odd;
    }
    bool held = false;
    for (const auto& e : fs::directory_iterator(crl)) {
      if (e.path().filename() == "large.crl") continue;
      const std::string text = ReadText(e.path());
      for (int i = 0; i < kSeries; ++i)
        held = held || text == m.Series(i) || text == cxtest::crlcount::PemToDer(m.Series(i));
    }
    EXPECT_TRUE(held) << "no CRL of the CA in the folder";
    std::cout << round << " changes of the CA's CRL during " << aPairs << " pairs and " << fresh.size()
              << " fresh verifiers" << std::endl;
  }
};

// IncludeCRL puts the new CRL in place of the old in one step: a verifier
// never finds the folder without the CA's CRL.
TEST_F(MproCrlWindow, IncludeCrlLeavesNoMomentWithoutTheCasCrl) { Run(TChange::IncludeCrl, 150); }

// An operator copies each new CRL into the folder under a new name and then
// removes the one before: a read that meets the file half written, or the
// old one gone, reads the folder again.
TEST_F(MproCrlWindow, AnOperatorsCopyAndRemoveLeavesNoMomentWithoutTheCasCrl) { Run(TChange::CopyRemove, 150); }

// An operator copies each new CRL under a temporary name in the folder and
// renames it over the CRL: the safe way the documentation gives.
TEST_F(MproCrlWindow, AnOperatorsCopyAndRenameLeavesNoMomentWithoutTheCasCrl) { Run(TChange::CopyRename, 150); }

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// With a library that cannot name a CRL's key, a newer CRL of the CA's
// name that the CA's key did not sign, delivered through IncludeCRL, goes
// in beside the CA's CRL and never takes its place: the separate CRL
// signer's CRL (listing Sidorov too), and the CRL of another key of the
// CA's name (a key change; that key's certificate trusted). Petrov, whom
// the CA's key revoked, stays revoked, Sidorov accepted. Exits with 0 when
// all holds, else with the step that failed.
[[noreturn]] void IncludeOtherSignersCrlsWithoutTheKeyCheck() {
  UseLibraryWithoutTheKeyCheck();
  if (!Hub().Lib) std::exit(3);
  const cxtest::TCrlCountingKinds& k = TCountingFixture::Get().kinds;
  static cxtest::TTempFolder work;
  const Pki& pki = Pki::Get();
  const cxtest::TCrlKinds other =
      cxtest::CachedCrlKinds(work / "kinds", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                             std::string(kEngine) + " -algorithm gost2001 -pkeyopt paramset:A", kEngine, kDigest);
  const struct {
    const char* caFile;
    const std::string* caCert;
    const std::string* base;
    const std::string* arriving;
  } kSteps[] = {
      {"z-crl-signer.cer", &k.CrlSignerCert, &k.Base, &k.CrlSignerCrl},
      {"other-key.cer", &other.OtherCaCert, &other.Base, &other.OtherEmpty},
  };
  int step = 10;
  for (const auto& s : kSteps) {
    static std::vector<std::unique_ptr<TUserDirs>> dirs;
    dirs.push_back(std::make_unique<TUserDirs>("pse"));
    const TUserDirs& u = *dirs.back();
    fs::remove(u.dir / "crl/ca.crl");
    WriteFile(u.dir / ("ca/" + std::string(s.caFile)), *s.caCert);
    WriteFile(u.dir / "crl/base.crl", *s.base);
    CxhubEngine* e = ChildUserEngine(u.dir.Path());
    if (!e) std::exit(4);
    const auto verify = [&](const char* aWho) { return VerifyTheText(e, TMaterial::Get().Signature(aWho)); };
    if (verify("Petrov") != CX_MPRO_LIB_REVOKED) std::exit(step);
    const std::string file = work / ("in" + std::to_string(step) + ".crl");
    WriteFile(file, *s.arriving);
    if (Hub().IncludeCRL(e, U16(file).c_str()) != 0) std::exit(step + 1);
    if (ReadText(u.dir / "crl/base.crl") != *s.base ||
        ReadText(u.dir / "crl/crl1.crl") != cxtest::crlcount::PemToDer(*s.arriving))
      std::exit(step + 2);
    if (verify("Petrov") != CX_MPRO_LIB_REVOKED || verify("Sidorov") != 0) std::exit(step + 3);
    Hub().DoneCryptoEngine(e);
    step += 10;
  }
  std::exit(0);
}

TEST(MproCrlCountingDeath, WithoutTheLibrarysKeyCheckNoOtherSignersCrlTakesTheCasPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IncludeOtherSignersCrlsWithoutTheKeyCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest
