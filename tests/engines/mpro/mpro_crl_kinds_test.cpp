// A revocation holds for the Message-PRO engine through the dispatcher
// whatever other CRL arrives beside the CA's CRL that revokes the signer:
// a delta CRL of the CA, a CRL of another key of the CA's name whose
// certificate is trusted, and the same CRL with that certificate trusted by
// nobody. Each arrives in the CRL folder, through IncludeCRL and through
// Import; the revoked signer stays revoked, the base CRL stays where it was,
// and a CRL the engine cannot count is refused before anything moves. A CRL
// of the CA's own key that is not newer than the one in the folder (one
// from before the revocation) replaces nothing either.
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_answer.h"
#include "crl_kinds.h"
#include "crl_scope_kinds.h"
#include "cx_datatypes.h"
#include "mpro_crl_util.h"
#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

// The CRLs of the kinds, made once per test pass (crl_kinds.h): the base
// revokes Petrov.
struct TKindsFixture {
  cxtest::TTempFolder dir;
  cxtest::TCrlKinds kinds;
  TKindsFixture() {
    const Pki& pki = Pki::Get();
    kinds = cxtest::CachedCrlKinds(dir / "kinds", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                                 std::string(kEngine) + " -algorithm gost2001 -pkeyopt paramset:A", kEngine,
                                 "md_gost94");
  }
  static const TKindsFixture& Get() {
    static TKindsFixture fixture;
    return fixture;
  }
};

// Petrov's and Sidorov's signatures of "pay 200" (CMS, no certificates),
// made once per test pass (fixture_cache.h) for the PKI of the pass.
struct TSignatures {
  cxtest::TTempFolder dir;
  TSignatures() {
    const Pki& pki = Pki::Get();
    std::string key = ReadText(pki / "ca.pem");
    for (const char* who : {"Petrov", "Sidorov"}) key += ReadText(pki / (std::string(who) + ".pem"));
    if (!cxtest::CachedFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "mpro-crl-signatures",
                               cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) +
                                                       "/tests/engines/mpro/mpro_crl_kinds_test.cpp") +
                                   key,
                               dir.Path(), [&](const std::string& aOut) {
                                 SignTheText(aOut, {"Petrov", "Sidorov"});
                                 return true;
                               }))
      throw std::runtime_error("the signatures could not be made");
  }
  static const TSignatures& Get() {
    static TSignatures signatures;
    return signatures;
  }
};

class MproCrlKinds : public MproHubTest {
 protected:
  // Ivanov's folders with the base CRL as crl/ca.crl, and the other CA
  // certificate in the CA folder when the kind trusts it.
  void Prepare(const TUserDirs& u, cxtest::TCrlKind aKind) {
    const cxtest::TCrlKinds& k = TKindsFixture::Get().kinds;
    WriteFile(u.dir / "crl/ca.crl", k.Base);
    if (aKind == cxtest::TCrlKind::OtherKey) WriteFile(u.dir / "ca/other-ca.cer", k.OtherCaCert);
  }
  // A signature of kSignedText by aWho (Petrov or Sidorov), without
  // certificates, as openssl makes it.
  Bytes Signature(const std::string& aWho) { return ReadFile(TSignatures::Get().dir / ("sig-" + aWho)); }
  int32_t Verify(CxhubEngine* e, const Bytes& sig) { return VerifyTheText(e, sig); }
  // Petrov stays revoked and Sidorov accepted, for aEngine and for a fresh
  // engine that reads the folders anew.
  void ExpectRevocationHolds(const TUserDirs& u, CxhubEngine* aEngine, const Bytes& aPetrov, const Bytes& aSidorov) {
    EXPECT_EQ(Verify(aEngine, aPetrov), CX_MPRO_LIB_REVOKED);
    EXPECT_EQ(Verify(aEngine, aSidorov), 0);
    CxhubEngine* fresh = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    Set(fresh, 20, "CN");
    EXPECT_EQ(Verify(fresh, aPetrov), CX_MPRO_LIB_REVOKED);
    EXPECT_EQ(Verify(fresh, aSidorov), 0);
  }
};

// How the CRL arrives.
enum class TWay { Folder, IncludeCrl, ImportFile, ImportBuffer };

const char* WayName(TWay aWay) {
  switch (aWay) {
    case TWay::Folder: return "in the CRL folder";
    case TWay::IncludeCrl: return "through IncludeCRL";
    case TWay::ImportFile: return "through Import of a CRL file";
    case TWay::ImportBuffer: return "through Import of a CRL buffer";
  }
  return "?";
}

// Petrov, revoked by the base, stays revoked; Sidorov, whom no CRL lists,
// stays accepted. An include takes in the CRL of another trusted key
// (beside the base, which stays) and refuses a delta CRL (a file the engine
// cannot take in) and a CRL no trusted key signed (its signature fails)
// before anything is moved; Import of a buffer is no service of this engine.
TEST_F(MproCrlKinds, TheRevokedSignerStaysRevokedAndTheBaseStays) {
  const cxtest::TCrlKinds& k = TKindsFixture::Get().kinds;
  const Bytes petrov = Signature("Petrov"), sidorov = Signature("Sidorov");
  const auto includeAnswer = [](cxtest::TCrlKind aKind) -> int32_t {
    switch (aKind) {
      case cxtest::TCrlKind::Delta: return CX_MPRO_CRL_FILE_BAD;
      case cxtest::TCrlKind::OtherKey: return 0;
      case cxtest::TCrlKind::UntrustedKey: return 8;  // the library's "bad signature in the CRL"
    }
    return -1;
  };
  int i = 0;
  for (const TWay way : {TWay::Folder, TWay::IncludeCrl, TWay::ImportFile, TWay::ImportBuffer}) {
    for (const cxtest::TCrlKind kind : cxtest::kCrlKinds) {
      SCOPED_TRACE(std::string(cxtest::CrlKindName(kind)) + " " + WayName(way));
      TUserDirs u("pse");
      Prepare(u, kind);
      const std::string arriving = k.Arriving(kind);
      CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
      // The base counts before anything arrives.
      EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
      const std::vector<std::pair<std::string, std::string>> known = {{"base", k.Base}, {"arriving", arriving}};
      const std::string file = tmp / ("arriving" + std::to_string(i++) + ".crl");
      WriteFile(file, arriving);
      const std::u16string file16 = U16(file);
      std::map<std::string, std::string> expected = {{"ca.crl", "base"}};
      switch (way) {
        case TWay::Folder:
          fs::rename(file, u.dir / "crl/later.crl");
          expected["later.crl"] = "arriving";
          Hub().ClearCash(e);
          break;
        case TWay::IncludeCrl:
        case TWay::ImportFile: {
          const int32_t r = way == TWay::IncludeCrl
                                ? Hub().IncludeCRL(e, file16.c_str())
                                : Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(file16.c_str()), 0);
          EXPECT_EQ(r, includeAnswer(kind));
          if (r == 0) {
            EXPECT_FALSE(fs::exists(file));
            expected["crl1.crl"] = "arriving";
          } else {
            EXPECT_EQ(ReadText(file), arriving) << "the refused file stays where it was";
          }
          break;
        }
        case TWay::ImportBuffer: {
          Bytes bytes(arriving.begin(), arriving.end());
          EXPECT_EQ(Hub().Import(e, CX_IMPORT_CRL_BUFFER, 0, bytes.data(), int32_t(bytes.size())), -1);
          break;
        }
      }
      EXPECT_EQ(FolderCrls(u.dir / "crl", known), expected) << "the base stays under the name it had";
      ExpectRevocationHolds(u, e, petrov, sidorov);
    }
  }
}

// After the CA's key change both keys' CRLs are in the folder; a new
// complete CRL of the first key replaces that key's CRL only, whichever of
// the two the folder lists first, and the other key's CRL stays.
TEST_F(MproCrlKinds, ANewCrlOfOneKeyReplacesThatKeysCrlOnly) {
  const cxtest::TCrlKinds& k = TKindsFixture::Get().kinds;
  const Bytes petrov = Signature("Petrov");
  // The CA's next complete CRL: number 3, the same database (Petrov
  // revoked), one more second on.
  const std::string work = TKindsFixture::Get().dir / "kinds";
  const Pki& pki = Pki::Get();
  WriteFile(tmp / "next.num", std::string("03\n"));
  WriteFile(tmp / "next.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + work + "/base.txt\ncrlnumber=" + (tmp / "next.num") +
                                  "\ndefault_md=md_gost94\n");
  const std::time_t now = std::time(nullptr);
  RunOk(std::string(kOpenssl) + " ca" + kEngine + " -cert " + (pki / "ca.pem") + " -keyfile " + (pki / "ca.key") +
        " -config " + (tmp / "next.cnf") + " -gencrl -crl_lastupdate " + cxtest::CrlTime(now - 3598) +
        " -crl_nextupdate " + cxtest::CrlTime(now + 30 * 86400) + " -out " + (tmp / "next.crl"));
  const Bytes next = ReadFile(tmp / "next.crl");
  for (const bool otherFirst : {true, false}) {
    SCOPED_TRACE(otherFirst ? "the other key's CRL listed first" : "the base listed first");
    TUserDirs u("pse");
    fs::remove(u.dir / "crl/ca.crl");
    WriteFile(u.dir / "ca/other-ca.cer", k.OtherCaCert);
    cxtest::PlaceCrlsInReadingOrder(u.dir / "crl", otherFirst ? k.OtherEmpty : k.Base,
                                    otherFirst ? k.Base : k.OtherEmpty);
    const std::vector<std::pair<std::string, std::string>> known = {
        {"base", k.Base}, {"other key's", k.OtherEmpty}, {"next", std::string(next.begin(), next.end())}};
    std::map<std::string, std::string> expected = FolderCrls(u.dir / "crl", known);
    for (auto at = expected.begin(); at != expected.end();) at = at->second == "base" ? expected.erase(at) : std::next(at);
    ASSERT_EQ(expected.size(), 1u);
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
    WriteFile(tmp / "in.crl", next);
    EXPECT_EQ(Hub().IncludeCRL(e, U16(tmp / "in.crl").c_str()), 0);
    expected["crl1.crl"] = "next";
    EXPECT_EQ(FolderCrls(u.dir / "crl", known), expected);
    EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
  }
}

// The CA's CRLs of its one key around the one that revokes Petrov (number
// 3, half an hour ago): older ones that list nobody (an earlier thisUpdate;
// the same one and a lower or the same number) and newer ones that list
// Petrov and Sidorov (a later thisUpdate; the same one and a higher
// number), each as PEM and as DER. An older CRL is a genuine file of the
// CA that anyone may have kept from before the revocation.
struct TSeriesFixture {
  struct TCrl {
    std::string Pem, Der;
  };
  cxtest::TTempFolder dir;
  TCrl Current, Older, SameSecondLower, SameAge, Newer, SameSecondHigher;
  // Two later CRLs: number 4 (Petrov, half a minute on) and number 5
  // (Petrov and Sidorov, a minute on).
  TCrl Mid, Newest;
  // Made once per test pass (fixture_cache.h) for the PKI of the pass: the
  // CRLs' times stay half an hour apart from one another, and all current.
  TSeriesFixture() {
    const Pki& pki = Pki::Get();
    const std::string key = cxtest::FixtureFileText(std::string(CX_SOURCE_DIR) +
                                                    "/tests/engines/mpro/mpro_crl_kinds_test.cpp") +
                            ReadText(pki / "ca.pem") + ReadText(pki / "Petrov.pem") + ReadText(pki / "Sidorov.pem");
    if (!cxtest::CachedFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "mpro-crl-series", key, dir.Path(),
                               [](const std::string& aOut) {
                                 Make(aOut);
                                 return true;
                               }))
      throw std::runtime_error("the CRL series could not be made");
    const auto read = [&](int aN) {
      const std::string out = dir / ("crl" + std::to_string(aN));
      return TCrl{ReadText(out + ".pem"), ReadText(out + ".der")};
    };
    Current = read(0);
    Older = read(1);
    SameSecondLower = read(2);
    SameAge = read(3);
    Newer = read(4);
    SameSecondHigher = read(5);
    Mid = read(6);
    Newest = read(7);
  }
  // The CRLs into aDir as crl<n>.pem and crl<n>.der, in the order above.
  static void Make(const std::string& aDir) {
    const Pki& pki = Pki::Get();
    const std::string o = kOpenssl;
    const auto dir = [&](const std::string& aName) { return aDir + "/" + aName; };
    const auto ca = [&](const std::string& aDb) {
      return o + " ca" + kEngine + " -cert " + (pki / "ca.pem") + " -keyfile " + (pki / "ca.key") + " -config " +
             dir(aDb + ".cnf");
    };
    for (const std::string db : {"none", "petrov", "both"}) {
      WriteFile(dir(db + ".txt"), "");
      WriteFile(dir(db + ".cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir(db + ".txt") +
                                      "\ncrlnumber=" + dir(db + ".num") + "\ndefault_md=md_gost94\n");
    }
    RunOk(ca("petrov") + " -revoke " + (pki / "Petrov.pem"));
    RunOk(ca("both") + " -revoke " + (pki / "Petrov.pem"));
    RunOk(ca("both") + " -revoke " + (pki / "Sidorov.pem"));
    const std::time_t at = std::time(nullptr) - 1800;
    int n = 0;
    const auto issue = [&](const std::string& aDb, const std::string& aNumber, std::time_t aThisUpdate) {
      const std::string out = dir("crl" + std::to_string(n++));
      WriteFile(dir(aDb + ".num"), aNumber + "\n");
      RunOk(ca(aDb) + " -gencrl -crl_lastupdate " + cxtest::CrlTime(aThisUpdate) + " -crl_nextupdate " +
            cxtest::CrlTime(at + 30 * 86400) + " -out " + out + ".pem");
      RunOk(o + " crl -in " + out + ".pem -outform DER -out " + out + ".der");
    };
    issue("petrov", "03", at);          // Current
    issue("none", "02", at - 60);       // Older
    issue("none", "02", at);            // SameSecondLower
    issue("none", "03", at);            // SameAge
    issue("both", "04", at + 60);       // Newer
    issue("both", "04", at);            // SameSecondHigher
    issue("petrov", "04", at + 30);     // Mid
    issue("both", "05", at + 60);       // Newest
  }
  static const TSeriesFixture& Get() {
    static TSeriesFixture fixture;
    return fixture;
  }
};

// With the CA's CRL that revokes Petrov in the folder, a CRL of the same
// key delivered through IncludeCRL or Import replaces it only when it is
// newer: an older one is answered with 0 and changes nothing, the
// delivered file staying where it was, so Petrov stays revoked; one of the
// same number goes in beside it (both count); a newer one replaces it
// (Sidorov is revoked too then). The folder's CRL and the delivered one in
// PEM and DER, each way round.
TEST_F(MproCrlKinds, ACrlOfTheSameKeyReplacesOnlyAnOlderOne) {
  const TSeriesFixture& s = TSeriesFixture::Get();
  const Bytes petrov = Signature("Petrov"), sidorov = Signature("Sidorov");
  using TCrl = TSeriesFixture::TCrl;
  const struct {
    const char* name;
    const TCrl* crl;
    bool newer;
    bool beside = false;
  } kCases[] = {
      {"an earlier thisUpdate, number 2", &s.Older, false},
      {"the same thisUpdate, number 2", &s.SameSecondLower, false},
      {"the same thisUpdate, the same number 3", &s.SameAge, false, true},
      {"a later thisUpdate, number 4", &s.Newer, true},
      {"the same thisUpdate, number 4", &s.SameSecondHigher, true},
  };
  int i = 0;
  for (const TWay way : {TWay::IncludeCrl, TWay::ImportFile}) {
    for (const bool folderDer : {false, true}) {
      for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + WayName(way) + (folderDer ? ", the folder's CRL in DER" : ", the folder's CRL in PEM"));
        TUserDirs u("pse");
        WriteFile(u.dir / "crl/ca.crl", folderDer ? s.Current.Der : s.Current.Pem);
        CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
        EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
        EXPECT_EQ(Verify(e, sidorov), 0);
        const std::string arriving = folderDer ? c.crl->Pem : c.crl->Der;
        const std::string file = tmp / ("series" + std::to_string(i++) + ".crl");
        WriteFile(file, arriving);
        const std::u16string file16 = U16(file);
        EXPECT_EQ(way == TWay::IncludeCrl
                      ? Hub().IncludeCRL(e, file16.c_str())
                      : Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(file16.c_str()), 0),
                  0);
        const std::vector<std::pair<std::string, std::string>> known = {{"current", s.Current.Pem},
                                                                         {"current", s.Current.Der},
                                                                         {"arriving", c.crl->Pem},
                                                                         {"arriving", c.crl->Der}};
        if (c.newer) {
          EXPECT_FALSE(fs::exists(file));
          EXPECT_EQ(FolderCrls(u.dir / "crl", known), (std::map<std::string, std::string>{{"crl1.crl", "arriving"}}));
        } else if (c.beside) {
          EXPECT_FALSE(fs::exists(file));
          EXPECT_EQ(FolderCrls(u.dir / "crl", known),
                    (std::map<std::string, std::string>{{"ca.crl", "current"}, {"crl1.crl", "arriving"}}));
        } else {
          EXPECT_EQ(ReadText(file), arriving) << "the delivered file stays where it was";
          EXPECT_EQ(FolderCrls(u.dir / "crl", known), (std::map<std::string, std::string>{{"ca.crl", "current"}}))
              << "the newer CRL stays under the name it had";
        }
        const int32_t sidorovAnswer = c.newer ? CX_MPRO_LIB_REVOKED : 0;
        EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
        EXPECT_EQ(Verify(e, sidorov), sidorovAnswer);
        // A fresh engine reads the folders anew and answers the same.
        CxhubEngine* fresh = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
        Set(fresh, 20, "CN");
        EXPECT_EQ(Verify(fresh, petrov), CX_MPRO_LIB_REVOKED);
        EXPECT_EQ(Verify(fresh, sidorov), sidorovAnswer);
      }
    }
  }
}

// IncludeCRL and Import named the folder's own CRL file: the folder's CRL
// is its own age, so nothing changes and the file stays.
TEST_F(MproCrlKinds, TheFoldersOwnCrlDeliveredChangesNothing) {
  const TSeriesFixture& s = TSeriesFixture::Get();
  const Bytes petrov = Signature("Petrov");
  for (const TWay way : {TWay::IncludeCrl, TWay::ImportFile}) {
    SCOPED_TRACE(WayName(way));
    TUserDirs u("pse");
    WriteFile(u.dir / "crl/ca.crl", s.Current.Pem);
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    const std::u16string file16 = U16(u.dir / "crl/ca.crl");
    EXPECT_EQ(way == TWay::IncludeCrl
                  ? Hub().IncludeCRL(e, file16.c_str())
                  : Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(file16.c_str()), 0),
              0);
    EXPECT_EQ(FolderCrls(u.dir / "crl", {{"current", s.Current.Pem}}),
              (std::map<std::string, std::string>{{"ca.crl", "current"}}));
    EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
  }
}

// A newer CRL of the same key that cannot be written into the folder (here
// the process's file size limit refuses the copy a link makes, as a full
// disk would) leaves the folder's CRL where it was: the include fails and
// Petrov stays revoked, also for a fresh engine.
TEST_F(MproCrlKinds, ANewerCrlThatCannotBeWrittenLeavesTheFoldersCrl) {
  const TSeriesFixture& s = TSeriesFixture::Get();
  const Bytes petrov = Signature("Petrov");
  // A CRL the operator named, and one IncludeCRL named (replaced in place).
  for (const std::string name : {"ca.crl", "crl1.crl"}) {
    SCOPED_TRACE(name);
    TUserDirs u("pse");
    fs::remove(u.dir / "crl/ca.crl");
    WriteFile(u.dir / ("crl/" + name), s.Current.Pem);
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    ASSERT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
    WriteFile(tmp / "newer.crl", s.Newer.Pem);
    fs::remove_all(tmp / "links");
    fs::create_directories(tmp / "links");
    fs::create_symlink(tmp / "newer.crl", tmp / "links/newer.crl");
    const std::u16string file16 = U16(tmp / "links/newer.crl");
    EXPECT_EQ(cxtest::AnswerInChild([&]() -> int32_t {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit lim {16, 16};
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return -1;
                return Hub().IncludeCRL(e, file16.c_str());
              }),
              "answer " + std::to_string(CX_MPRO_FILE_IO));
    EXPECT_EQ(FolderCrls(u.dir / "crl", {{"current", s.Current.Pem}, {"newer", s.Newer.Pem}}),
              (std::map<std::string, std::string>{{name, "current"}}));
    CxhubEngine* fresh = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    EXPECT_EQ(Verify(fresh, petrov), CX_MPRO_LIB_REVOKED);
  }
}


// The CRLs of the CA's own key that must not lift the revocation the base
// holds, made once for the program.
struct TScopeFixture {
  cxtest::TTempFolder dir;
  cxtest::TCrlScopeKinds kinds;
  TScopeFixture() {
    const Pki& pki = Pki::Get();
    kinds = cxtest::MakeCrlScopeKinds(dir / "scope", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                                      std::string(kEngine) + " -algorithm gost2001 -pkeyopt paramset:A", kEngine,
                                      "md_gost94");
  }
  static const TScopeFixture& Get() {
    static TScopeFixture fixture;
    return fixture;
  }
};

// The base (revoking Petrov) as b.crl, and beside it a CRL of the CA's own
// key that is no newer complete CRL of full scope: a scoped one (CA
// certificates only, keyCompromise only, indirect), the authority list the
// CA publishes beside its CRL, one with an unknown critical CRL or entry
// extension, one valid from tomorrow, an expired one, an empty one of the
// base's number and thisUpdate (as a.crl, read before the base), and ones
// signed by keys of the CA's name that may not sign CRLs (their
// certificates in the CA folder). Petrov stays revoked and Sidorov
// accepted whichever way the CRL arrives, and the base stays. IncludeCRL
// and Import refuse one with a critical extension as a bad CRL file and
// one whose signer may not sign CRLs as a bad CRL signature, before
// anything moves; every other goes in beside the base and replaces
// nothing: a CRL of another scope (it counts for the certificates of its
// scope), one not current (its revocations count), one of the base's
// number (both count).
TEST_F(MproCrlKinds, CrlsThatAreNoNewerCompleteCrlLiftNoRevocation) {
  const cxtest::TCrlScopeKinds& k = TScopeFixture::Get().kinds;
  const Bytes petrov = Signature("Petrov"), sidorov = Signature("Sidorov");
  using K = cxtest::TCrlScopeKind;
  const auto includeAnswer = [](K aKind) -> int32_t {
    if (aKind == K::CriticalCrlExtension || aKind == K::CriticalEntryExtension) return CX_MPRO_CRL_FILE_BAD;
    return cxtest::CrlScopeKindHasOwnSigner(aKind) ? CX_MPRO_LIB_CRL_SIGNATURE_BAD : 0;
  };
  int i = 0;
  for (const TWay way : {TWay::Folder, TWay::IncludeCrl, TWay::ImportFile}) {
    for (const K kind : cxtest::kCrlScopeKinds) {
      SCOPED_TRACE(std::string(cxtest::CrlScopeKindName(kind)) + " " + WayName(way));
      TUserDirs u("pse");
      fs::remove(u.dir / "crl/ca.crl");
      WriteFile(u.dir / "crl/b.crl", k.Base);
      if (cxtest::CrlScopeKindHasOwnSigner(kind)) WriteFile(u.dir / "ca/signer.cer", k.Signer(kind));
      const std::string arriving = k.Arriving(kind);
      CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
      EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
      const std::vector<std::pair<std::string, std::string>> known = {{"base", k.Base}, {"arriving", arriving}};
      const std::string file = tmp / ("scope" + std::to_string(i++) + ".crl");
      WriteFile(file, arriving);
      std::map<std::string, std::string> expected = {{"b.crl", "base"}};
      if (way == TWay::Folder) {
        fs::rename(file, u.dir / "crl/a.crl");
        expected["a.crl"] = "arriving";
        Hub().ClearCash(e);
      } else {
        const std::u16string file16 = U16(file);
        EXPECT_EQ(way == TWay::IncludeCrl
                      ? Hub().IncludeCRL(e, file16.c_str())
                      : Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(file16.c_str()), 0),
                  includeAnswer(kind));
        if (includeAnswer(kind) == 0) {
          EXPECT_FALSE(fs::exists(file));
          expected["crl1.crl"] = "arriving";
        } else {
          EXPECT_EQ(ReadText(file), arriving) << "the file stays where it was";
        }
      }
      EXPECT_EQ(FolderCrls(u.dir / "crl", known), expected);
      ExpectRevocationHolds(u, e, petrov, sidorov);
    }
  }
}

// A CRL of the CA whose thisUpdate is two minutes ahead (the CA's clock
// runs ahead) listing what the base lists goes in beside the base: Petrov
// stays revoked and Sidorov accepted meanwhile. A file that holds an
// unsigned DER CRL dated 2049 and then the base in PEM is no CRL file: it
// is refused before anything moves, and the base keeps counting.
TEST_F(MproCrlKinds, ACrlAheadGoesBesideAndAFileOfTwoCrlsIsRefused) {
  const cxtest::TCrlScopeKinds& k = TScopeFixture::Get().kinds;
  const Bytes petrov = Signature("Petrov"), sidorov = Signature("Sidorov");
  const struct {
    const char* name;
    const std::string* crl;
    int32_t answer;
  } kCases[] = {
      {"two minutes ahead", &k.Ahead, 0},
      {"an unsigned DER CRL, then the base in PEM", &k.FakeThenBase, CX_MPRO_CRL_FILE_BAD},
  };
  int i = 0;
  for (const TWay way : {TWay::IncludeCrl, TWay::ImportFile}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " " + WayName(way));
      TUserDirs u("pse");
      WriteFile(u.dir / "crl/ca.crl", k.Base);
      CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
      EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
      const std::string file = tmp / ("two" + std::to_string(i++) + ".crl");
      WriteFile(file, *c.crl);
      const std::u16string file16 = U16(file);
      EXPECT_EQ(way == TWay::IncludeCrl
                    ? Hub().IncludeCRL(e, file16.c_str())
                    : Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(file16.c_str()), 0),
                c.answer);
      std::map<std::string, std::string> expected = {{"ca.crl", "base"}};
      if (c.answer == 0)
        expected["crl1.crl"] = "arriving";
      else
        EXPECT_EQ(ReadText(file), *c.crl) << "the file stays where it was";
      EXPECT_EQ(FolderCrls(u.dir / "crl", {{"base", k.Base}, {"arriving", *c.crl}}), expected);
      ExpectRevocationHolds(u, e, petrov, sidorov);
    }
  }
}

// Two newer CRLs of the CA's key taken in at once, by two engine objects
// on two threads or by two processes, the folder holding the base as
// crl1.crl: whichever comes first, the newest (number 5, revoking Sidorov
// too) is the folder's CRL afterwards and counts; the other is either
// replaced by it or found older and left out. Many rounds, each started
// together at a barrier.
class MproCrlIntakeRace : public MproCrlKinds {
 protected:
  struct TRound {
    std::unique_ptr<TUserDirs> u;
    std::string mid, newest;
  };
  TRound Prepare(int aRound) {
    const TSeriesFixture& s = TSeriesFixture::Get();
    TRound r;
    r.u = std::make_unique<TUserDirs>("pse");
    fs::remove(r.u->dir / "crl/ca.crl");
    WriteFile(r.u->dir / "crl/crl1.crl", s.Current.Pem);
    r.mid = tmp / ("mid" + std::to_string(aRound) + ".crl");
    r.newest = tmp / ("newest" + std::to_string(aRound) + ".crl");
    WriteFile(r.mid, s.Mid.Pem);
    WriteFile(r.newest, s.Newest.Der);
    return r;
  }
  // The folder and the answers after a round.
  void Check(const TRound& r, int32_t aMid, int32_t aNewest) {
    const TSeriesFixture& s = TSeriesFixture::Get();
    EXPECT_EQ(aMid, 0);
    EXPECT_EQ(aNewest, 0);
    EXPECT_EQ(FolderCrls(r.u->dir / "crl", {{"base", s.Current.Pem}, {"mid", s.Mid.Pem}, {"newest", s.Newest.Der}}),
              (std::map<std::string, std::string>{{"crl1.crl", "newest"}}));
    CxhubEngine* fresh = UserEngine(r.u->dir / "self.pem", r.u->dir / "keys", *r.u);
    EXPECT_EQ(Verify(fresh, sidorov_), CX_MPRO_LIB_REVOKED);
  }
  Bytes sidorov_;
};

TEST_F(MproCrlIntakeRace, TwoThreadsKeepTheNewestCrl) {
  sidorov_ = Signature("Sidorov");
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TRound r = Prepare(round);
    CxhubEngine* first = UserEngine(r.u->dir / "self.pem", r.u->dir / "keys", *r.u);
    CxhubEngine* second = UserEngine(r.u->dir / "self.pem", r.u->dir / "keys", *r.u);
    Set(second, 20, "CN");
    std::barrier start(2);
    int32_t mid = -1, newest = -1;
    std::thread a([&] {
      const std::u16string f = U16(r.mid);
      start.arrive_and_wait();
      mid = Hub().IncludeCRL(first, f.c_str());
    });
    std::thread b([&] {
      const std::u16string f = U16(r.newest);
      start.arrive_and_wait();
      newest = Hub().IncludeCRL(second, f.c_str());
    });
    a.join();
    b.join();
    Check(r, mid, newest);
  }
}

TEST_F(MproCrlIntakeRace, TwoProcessesKeepTheNewestCrl) {
  sidorov_ = Signature("Sidorov");
  for (int round = 0; round < 60 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TRound r = Prepare(round);
    // Each child makes its engine, says it is ready and waits for the
    // word to go (a byte on its pipe), then takes its CRL in and ends with
    // the answer's sign.
    struct TChild {
      pid_t pid = -1;
      int ready = -1, go = -1;
    };
    std::vector<TChild> children;
    for (const std::string* file : {&r.mid, &r.newest}) {
      int ready[2], go[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(go), 0);
      const std::string dir = r.u->dir.Path();
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        CxhubEngine* e = ChildUserEngine(dir);
        if (!e) _exit(3);
        const std::u16string f = U16(*file);
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
        _exit(Hub().IncludeCRL(e, f.c_str()) == 0 ? 0 : 5);
      }
      close(ready[1]);
      close(go[0]);
      children.push_back({pid, ready[0], go[1]});
    }
    char c = 0;
    for (const TChild& child : children) EXPECT_EQ(read(child.ready, &c, 1), 1);
    for (const TChild& child : children) EXPECT_EQ(write(child.go, &c, 1), 1);
    // Each child ends within a generous bound, or is ended.
    std::vector<int32_t> answers;
    for (const TChild& child : children) {
      close(child.ready);
      close(child.go);
      int status = 0;
      pid_t done = 0;
      for (int waited = 0; waited < 1200 && (done = waitpid(child.pid, &status, WNOHANG)) == 0; ++waited) poll(nullptr, 0, 100);
      if (done == 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        ADD_FAILURE() << "a child took more than two minutes";
      }
      answers.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    Check(r, answers[0], answers[1]);
  }
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// With a library that cannot tell which key issued a CRL (no
// MP_GetCRLIssuerKey), IncludeCRL still reads a delta CRL itself and
// refuses it before anything moves: the base stays and nothing is
// deleted; the library's verification still holds the revocation.
// Exits with 0 when every answer and the folder are as expected.
[[noreturn]] void IncludeDeltaWithoutTheKeyCheck() {
  UseLibraryWithoutTheKeyCheck();
  if (!Hub().Lib) std::exit(3);
  const TKindsFixture& fixture = TKindsFixture::Get();
  static TUserDirs u("pse");
  WriteFile(u.dir / "crl/ca.crl", fixture.kinds.Base);
  SignTheText(fixture.dir.Path(), {"Petrov"});
  const Bytes sig = ReadFile(fixture.dir / "sig-Petrov");
  CxhubEngine* e = ChildUserEngine(u.dir.Path());
  if (!e) std::exit(4);
  WriteFile(fixture.dir / "delta.crl", fixture.kinds.Delta);
  if (Hub().IncludeCRL(e, U16(fixture.dir / "delta.crl").c_str()) != CX_MPRO_CRL_FILE_BAD) std::exit(5);
  if (ReadText(u.dir / "crl/ca.crl") != fixture.kinds.Base || fs::exists(u.dir / "crl/crl1.crl") ||
      ReadText(fixture.dir / "delta.crl") != fixture.kinds.Delta)
    std::exit(6);
  const int32_t r = VerifyTheText(e, sig);
  Hub().DoneCryptoEngine(e);
  std::exit(r == CX_MPRO_LIB_REVOKED ? 0 : 7);
}

TEST(MproCrlKindsDeath, WithoutTheLibrarysKeyCheckNothingIsDeleted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IncludeDeltaWithoutTheKeyCheck(), ::testing::ExitedWithCode(0), "");
}

// With a library without MP_GetCRLIssuerKey, IncludeCRL cannot tell which
// key signed a CRL of the issuer's name (another key of the CA's name, or
// one no trusted key may sign CRLs with): it weighs the CRLs by what it
// reads of them itself and replaces none of the folder's. A CRL with an
// unknown critical extension and a file of two CRLs are refused before
// anything moves; a CA-only CRL, the authority list, a CRL of the base's
// number, one not yet valid and the CA's next complete CRL go in beside
// the base, which stays. Petrov stays revoked throughout. Exits with 0
// when all holds, else with the step that failed.
[[noreturn]] void IncludeKindsWithoutTheKeyCheck() {
  UseLibraryWithoutTheKeyCheck();
  if (!Hub().Lib) std::exit(3);
  const cxtest::TCrlScopeKinds& k = TScopeFixture::Get().kinds;
  const Pki& pki = Pki::Get();
  const std::string work = TScopeFixture::Get().dir / "scope";
  // The CA's next complete CRL: number 6, Petrov listed, now.
  WriteFile(work + "/next.num", std::string("06\n"));
  WriteFile(work + "/next.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + work + "/base.txt\ncrlnumber=" + work +
                                    "/next.num\ndefault_md=md_gost94\n");
  const std::time_t now = std::time(nullptr);
  RunOk(std::string(kOpenssl) + " ca" + kEngine + " -cert " + (pki / "ca.pem") + " -keyfile " + (pki / "ca.key") +
        " -config " + work + "/next.cnf -gencrl -crl_lastupdate " + cxtest::CrlTime(now - 60) +
        " -crl_nextupdate " + cxtest::CrlTime(now + 30 * 86400) + " -out " + work + "/next.crl");
  const std::string next = ReadText(work + "/next.crl");
  static TUserDirs u("pse");
  WriteFile(u.dir / "crl/ca.crl", k.Base);
  SignTheText(work, {"Petrov"});
  const Bytes sig = ReadFile(work + "/sig-Petrov");
  CxhubEngine* e = ChildUserEngine(u.dir.Path());
  if (!e) std::exit(4);
  const auto petrov = [&] { return VerifyTheText(e, sig); };
  // Each step: the CRL delivered, the answer, and the folder afterwards by
  // file name and content.
  std::map<std::string, std::string> folder = {{"ca.crl", "base"}};
  const auto beside = [&](const std::string& aName, const std::string& aLabel) {
    folder[aName] = aLabel;
    return folder;
  };
  const struct {
    const std::string* crl;
    int32_t answer;
    std::map<std::string, std::string> folder;
  } kSteps[] = {
      {&k.OnlyCaCerts, 0, beside("crl1.crl", "ca-only")},
      {&k.AuthorityList, 0, beside("crl2.crl", "arl")},
      {&k.CriticalCrlExtension, CX_MPRO_CRL_FILE_BAD, folder},
      {&k.CriticalEntryExtension, CX_MPRO_CRL_FILE_BAD, folder},
      {&k.FakeThenBase, CX_MPRO_CRL_FILE_BAD, folder},
      {&k.SameNumber, 0, beside("crl3.crl", "same number")},
      // Not yet valid: beside the base, replacing nothing.
      {&k.NotYetValid, 0, beside("crl4.crl", "tomorrow")},
      // The next complete CRL goes in beside the base too: which of the
      // name's CRLs it takes the place of is the verification's judgement.
      {&next, 0, beside("crl5.crl", "next")},
  };
  const std::vector<std::pair<std::string, std::string>> known = {
      {"base", k.Base},          {"ca-only", k.OnlyCaCerts},   {"arl", k.AuthorityList},
      {"same number", k.SameNumber}, {"tomorrow", k.NotYetValid}, {"next", next}};
  int step = 10;
  for (const auto& s : kSteps) {
    const std::string file = work + "/in" + std::to_string(step) + ".crl";
    WriteFile(file, *s.crl);
    if (Hub().IncludeCRL(e, U16(file).c_str()) != s.answer) std::exit(step);
    if (FolderCrls(u.dir / "crl", known) != s.folder) std::exit(step + 1);
    const bool taken = s.answer == 0;
    if (fs::exists(file) == taken) std::exit(step + 2);
    if (petrov() != CX_MPRO_LIB_REVOKED) std::exit(step + 3);
    step += 10;
  }
  Hub().DoneCryptoEngine(e);
  std::exit(0);
}

TEST(MproCrlKindsDeath, WithoutTheLibrarysKeyCheckOneCompleteCrlPerIssuerName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IncludeKindsWithoutTheKeyCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest
