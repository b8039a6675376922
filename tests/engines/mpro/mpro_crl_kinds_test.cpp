// A revocation holds for the Message-PRO engine through the dispatcher
// whatever other CRL arrives beside the CA's CRL that revokes the signer:
// a delta CRL of the CA, a CRL of another key of the CA's name whose
// certificate is trusted, and the same CRL with that certificate trusted by
// nobody. Each arrives in the CRL folder, through IncludeCRL and through
// Import; the revoked signer stays revoked, the base CRL stays where it was,
// and a CRL the engine cannot count is refused before anything moves. A CRL
// of the CA's own key that is not newer than the one in the folder (one
// from before the revocation) replaces nothing either.
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_answer.h"
#include "crl_kinds.h"
#include "cx_datatypes.h"
#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

// The CRLs of the kinds, made once for the program: the base revokes
// Petrov.
struct TKindsFixture {
  cxtest::TTempFolder dir;
  cxtest::TCrlKinds kinds;
  TKindsFixture() {
    const Pki& pki = Pki::Get();
    kinds = cxtest::MakeCrlKinds(dir / "kinds", pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                                 std::string(kEngine) + " -algorithm gost2001 -pkeyopt paramset:A", kEngine,
                                 "md_gost94");
  }
  static const TKindsFixture& Get() {
    static TKindsFixture fixture;
    return fixture;
  }
};

// A folder's files by name, each told by which of the known CRLs it holds
// (aKnown: label and content, PEM or DER), "?" for anything else.
std::map<std::string, std::string> FolderCrls(const std::string& aDir,
                                              const std::vector<std::pair<std::string, std::string>>& aKnown) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(aDir)) {
    const std::string text = ReadText(e.path());
    std::string& label = files[e.path().filename().string()] = "?";
    for (const auto& [name, pem] : aKnown)
      if (pem == text) label = name;
  }
  return files;
}

class MproCrlKinds : public MproHubTest {
 protected:
  // Ivanov's folders with the base CRL as crl/ca.crl, and the other CA
  // certificate in the CA folder when the kind trusts it.
  void Prepare(const TUserDirs& u, cxtest::TCrlKind aKind) {
    const cxtest::TCrlKinds& k = TKindsFixture::Get().kinds;
    WriteFile(u.dir / "crl/ca.crl", k.Base);
    if (aKind == cxtest::TCrlKind::OtherKey) WriteFile(u.dir / "ca/other-ca.cer", k.OtherCaCert);
  }
  Bytes Signature(const std::string& aWho) {
    const Pki& pki = Pki::Get();
    WriteFile(tmp / "data", data_);
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / aWho) +
          ".pem -inkey " + (pki / aWho) + ".key -in " + (tmp / "data") + " -out " + (tmp / ("sig-" + aWho)));
    return ReadFile(tmp / ("sig-" + aWho));
  }
  int32_t Verify(CxhubEngine* e, const Bytes& sig) {
    std::vector<char16_t> uid(800, 0);
    return Hub().VerifyData(e, data_.data(), int32_t(data_.size()), const_cast<uint8_t*>(sig.data()),
                            int32_t(sig.size()), uid.data());
  }
  std::string data_ = "pay 200";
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
      EXPECT_EQ(Verify(e, petrov), CX_MPRO_LIB_REVOKED);
      EXPECT_EQ(Verify(e, sidorov), 0);
      // A fresh engine reads the folders anew and answers the same.
      CxhubEngine* fresh = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
      Set(fresh, 20, "CN");
      EXPECT_EQ(Verify(fresh, petrov), CX_MPRO_LIB_REVOKED);
      EXPECT_EQ(Verify(fresh, sidorov), 0);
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
  TSeriesFixture() {
    const Pki& pki = Pki::Get();
    const std::string o = kOpenssl;
    const auto ca = [&](const std::string& aDb) {
      return o + " ca" + kEngine + " -cert " + (pki / "ca.pem") + " -keyfile " + (pki / "ca.key") + " -config " +
             (dir / (aDb + ".cnf"));
    };
    for (const std::string db : {"none", "petrov", "both"}) {
      WriteFile(dir / (db + ".txt"), "");
      WriteFile(dir / (db + ".cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (dir / (db + ".txt")) +
                                         "\ncrlnumber=" + (dir / (db + ".num")) + "\ndefault_md=md_gost94\n");
    }
    RunOk(ca("petrov") + " -revoke " + (pki / "Petrov.pem"));
    RunOk(ca("both") + " -revoke " + (pki / "Petrov.pem"));
    RunOk(ca("both") + " -revoke " + (pki / "Sidorov.pem"));
    const std::time_t at = std::time(nullptr) - 1800;
    int n = 0;
    const auto issue = [&](const std::string& aDb, const std::string& aNumber, std::time_t aThisUpdate) {
      const std::string out = dir / ("crl" + std::to_string(n++));
      WriteFile(dir / (aDb + ".num"), aNumber + "\n");
      RunOk(ca(aDb) + " -gencrl -crl_lastupdate " + cxtest::CrlTime(aThisUpdate) + " -crl_nextupdate " +
            cxtest::CrlTime(at + 30 * 86400) + " -out " + out + ".pem");
      RunOk(o + " crl -in " + out + ".pem -outform DER -out " + out + ".der");
      return TCrl{ReadText(out + ".pem"), ReadText(out + ".der")};
    };
    Current = issue("petrov", "03", at);
    Older = issue("none", "02", at - 60);
    SameSecondLower = issue("none", "02", at);
    SameAge = issue("none", "03", at);
    Newer = issue("both", "04", at + 60);
    SameSecondHigher = issue("both", "04", at);
  }
  static const TSeriesFixture& Get() {
    static TSeriesFixture fixture;
    return fixture;
  }
};

// With the CA's CRL that revokes Petrov in the folder, a CRL of the same
// key delivered through IncludeCRL or Import replaces it only when it is
// newer: one that is not (older, or of the same age) is answered with 0 and
// changes nothing, the delivered file staying where it was, so Petrov stays
// revoked; a newer one replaces it (Sidorov is revoked too then). The
// folder's CRL and the delivered one in PEM and DER, each way round.
TEST_F(MproCrlKinds, ACrlOfTheSameKeyReplacesOnlyAnOlderOne) {
  const TSeriesFixture& s = TSeriesFixture::Get();
  const Bytes petrov = Signature("Petrov"), sidorov = Signature("Sidorov");
  using TCrl = TSeriesFixture::TCrl;
  const struct {
    const char* name;
    const TCrl* crl;
    bool newer;
  } kCases[] = {
      {"an earlier thisUpdate, number 2", &s.Older, false},
      {"the same thisUpdate, number 2", &s.SameSecondLower, false},
      {"the same thisUpdate, the same number 3", &s.SameAge, false},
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

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// With a library that cannot tell which key issued a CRL (no
// MP_GetCRLIssuerKey), IncludeCRL takes the new CRL in beside the base and
// deletes nothing; the library's verification still holds the revocation.
// Exits with 0 when every answer and the folder are as expected.
[[noreturn]] void IncludeDeltaWithoutTheKeyCheck() {
  setenv("CX_LIBRARY_ALIASES",
         ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_crl_check/mespro3.so").c_str(), 1);
  if (!Hub().Lib) std::exit(3);
  const TKindsFixture& fixture = TKindsFixture::Get();
  const Pki& pki = Pki::Get();
  static TUserDirs u("pse");
  WriteFile(u.dir / "crl/ca.crl", fixture.kinds.Base);
  WriteFile(fixture.dir / "data", std::string("pay 200"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (fixture.dir / "data") + " -out " +
        (fixture.dir / "sig"));
  Bytes sig = ReadFile(fixture.dir / "sig");
  CxhubEngine* e = Hub().InitCryptoEngine(kType);
  for (const auto& [n, v] : std::vector<std::pair<int, std::string>>{
           {1, u.dir / "self.pem"}, {2, u.dir / "certs"}, {3, u.dir / "keys"}, {25, u.dir / "ca"}, {26, u.dir / "crl"}})
    if (Hub().SetCryptoParamValue(e, n, U16(v).c_str()) != 0) std::exit(4);
  WriteFile(fixture.dir / "delta.crl", fixture.kinds.Delta);
  if (Hub().IncludeCRL(e, U16(fixture.dir / "delta.crl").c_str()) != 0) std::exit(5);
  if (ReadText(u.dir / "crl/ca.crl") != fixture.kinds.Base || ReadText(u.dir / "crl/crl1.crl") != fixture.kinds.Delta)
    std::exit(6);
  std::string data = "pay 200";
  std::vector<char16_t> uid(800, 0);
  const int32_t r = Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data());
  Hub().DoneCryptoEngine(e);
  std::exit(r == CX_MPRO_LIB_REVOKED ? 0 : 7);
}

TEST(MproCrlKindsDeath, WithoutTheLibrarysKeyCheckNothingIsDeleted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IncludeDeltaWithoutTheKeyCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest
