// CRLs that must count for the CryptoAPI engine through the dispatcher
// (tests/support/crl_counting_kinds.h), with "Corr Two" (A), whom the CA's
// base CRL revokes, "Corr Three" (B), whom only the newer CRLs revoke, and
// "User One", whom no CRL lists:
//   - the base in every file form operators' tools leave, in the CRL folder
//     and through IncludeCRL, Import of a buffer (9) and of a file name
//     (10): a file whose CRL is followed only by white space or by copies of
//     itself is that CRL; in the folder a bundle of CRLs counts as each;
//   - a user-only CRL and partitions by distribution point, each counting
//     for the certificates it covers, and taken in beside one another;
//   - an expired CRL newer than the base, whose revocations count beside
//     it;
//   - the CRL of a separate CRL signer of the CA's name, refused before
//     anything moves;
//   - the CA's CRL with its issuer name in PrintableString or in other
//     letter case;
//   - a CRL delivered again, which adds no file;
//   - the CRL folder read again before every verification while an
//     operator replaces its CRL file (a copy under a new name, then the old
//     one removed; and a copy then moved over), with a CRL of 100,000
//     entries of another CA beside it, by a verifier process and by fresh
//     verifier processes: the revocation is there at every moment.
// Each answer is compared with "openssl verify -crl_check" on the folder
// the case leaves, except where the engine is stricter on purpose (an
// expired CRL's revocations, a newer user-only CRL beside the base,
// partitions for certificates without a distribution point, a separate
// signer's CRL).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/reporting_children.h"
#include "../../support/crl_counting_kinds.h"
#include "../../support/crl_folder_files.h"
#include "../../support/fixture_cache.h"
#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "capi_hub_mt.h"

namespace {
// Names of their own: the folder's test sources share translation units.
namespace capicount {

namespace fs = std::filesystem;
using capimt::Hub;
using capimt::U16;
using cxtest::TCrlFileForm;
using cxtest::files::NamesIn;
using cxtest::files::WriteFile;

constexpr char kKeyGen[] = " -engine gost -algorithm gost2001 -pkeyopt paramset:A";
constexpr char kTool[] = " -engine gost";
constexpr char kDigest[] = "md_gost94";

// How a CRL reaches the engine.
enum class TWay { Folder, IncludeCRL, ImportBuffer, ImportFile };

const char* WayName(TWay aWay) {
  switch (aWay) {
    case TWay::Folder: return "in the CRL folder";
    case TWay::IncludeCRL: return "through IncludeCRL";
    case TWay::ImportBuffer: return "through Import of a buffer";
    case TWay::ImportFile: return "through Import of a file name";
  }
  return "?";
}

// How openssl's verdict on the folder a case leaves compares with the
// engine's answers: the same for each signer; the engine stricter on
// purpose (where openssl revokes, so does the engine); or not compared
// (openssl judges a partition out of scope for certificates without a
// distribution point, and a separate signer's CRL a signature failure).
enum class TOpenssl { Same, Stricter, None };

class CapiCrlCounting : public capimt::THubFixture {
 protected:
  CapiCrlCounting() : THubFixture("cx_capi_crl_counting_") {}

  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    // The fixture's CA and users, and "Corr Three" (serial 0x3003), a
    // correspondent the CA certified too, with its key in a container.
    ASSERT_TRUE(Home().Cached(
        "capi-crl-counting",
        MaterialCommand() +
            " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout three.key"
            " -subj '/CN=Corr Three' -out three.csr && openssl x509 -engine gost -req -in three.csr -CA ca/ca.cer"
            " -CAkey ca.key -set_serial 0x3003 -days 10 -out ab/three.cer && '" +
            std::string(CX_BIN_DIR) + "/capitool' import --provider '" + capimt::kProvider +
            "' --container 'Corr Three' --key three.key --cert ab/three.cer"));
    Kinds = cxtest::CachedCrlCountingKinds(FDir + "/counting", FDir + "/ca/ca.cer", FDir + "/ca.key",
                                           FDir + "/ab/two.cer", FDir + "/ab/three.cer", kKeyGen, kTool, kDigest);
  }

  // The signatures of A, B and the good signer over Data.
  void Sign() {
    SigA = capimt::THubFixture::Sign(Open("ab/two.cer", false), Data, true);
    SigB = capimt::THubFixture::Sign(Open("ab/three.cer", false), Data, true);
    SigGood = capimt::THubFixture::Sign(Open("one.pem", false), Data, true);
    ASSERT_FALSE(SigA.empty());
    ASSERT_FALSE(SigB.empty());
    ASSERT_FALSE(SigGood.empty());
  }

  // An engine of "User One" with the CA folder aCaFolder and the CRL
  // folder aCrlFolder, both of the fixture's folder.
  CxhubEngine* Verifier(const std::string& aCrlFolder, const std::string& aCaFolder = "ca") {
    CxhubEngine* e = Open("one.pem", true, aCrlFolder);
    if (e) {
      EXPECT_EQ(Hub().SetCryptoParamValue(e, 4, U16(FDir + "/" + aCaFolder).c_str()), 0);
    }
    return e;
  }

  // The answers for A, B and the good signer, as "A/B/good".
  std::string Answers(CxhubEngine* e) {
    return std::to_string(Verify(e, Data, SigA)) + "/" + std::to_string(Verify(e, Data, SigB)) + "/" +
           std::to_string(Verify(e, Data, SigGood));
  }
  static std::string Expected(bool aRevokedA, bool aRevokedB) {
    const auto code = [](bool aRevoked) { return std::to_string(aRevoked ? CX_CAPI_CHAIN_REVOKED : CX_CAPI_OK); };
    return code(aRevokedA) + "/" + code(aRevokedB) + "/0";
  }

  // openssl's verdict on each signer over the CA folder and the CRL folder,
  // compared with the engine's answers ("A/B/good") as aHow says.
  void ExpectOpenssl(TOpenssl aHow, const std::string& aCaFolder, const std::string& aCrlFolder,
                     const std::string& aAnswers) {
    if (aHow == TOpenssl::None) return;
    const char* certs[] = {"ab/two.cer", "ab/three.cer", "one.pem"};
    size_t at = 0;
    for (const char* cert : certs) {
      const size_t end = aAnswers.find('/', at);
      const int32_t answer = std::stoi(aAnswers.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end + 1;
      const cxtest::TOpensslCrlVerdict v = cxtest::OpensslCrlFolderVerdict(
          FDir + "/openssl", FDir + "/" + aCaFolder, FDir + "/" + aCrlFolder, FDir + "/" + cert, kTool);
      SCOPED_TRACE(std::string(cert) + ": openssl says " + v.Summary());
      if (v.Says("certificate revoked")) {
        EXPECT_EQ(answer, CX_CAPI_CHAIN_REVOKED);
      } else if (aHow == TOpenssl::Same) {
        EXPECT_TRUE(v.Ok);
        EXPECT_EQ(answer, CX_CAPI_OK);
      }
    }
  }

  // Hands aCrl to the engine through aWay (a file aDelivered where the way
  // takes a file name): the answer.
  static int32_t Deliver(CxhubEngine* e, TWay aWay, const std::string& aDelivered, const std::string& aCrl) {
    WriteFile(aDelivered, aCrl);
    const std::u16string name = U16(aDelivered);
    if (aWay == TWay::IncludeCRL) return Hub().IncludeCRL(e, name.c_str());
    if (aWay == TWay::ImportFile) return Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(name.c_str()), 0);
    std::string bytes = aCrl;
    return Hub().Import(e, CX_IMPORT_CRL_BUFFER, 0, bytes.data(), int32_t(bytes.size()));
  }

  // One case: the CRLs aInFolder as files c0.crl, c1.crl... of a CRL folder
  // of its own, then aDelivered (when not empty) through aWay answering
  // aAnswer; the engine then answers aRevokedA, aRevokedB for A and B and 0
  // for the good signer, also once it read the folder again; the folder's
  // files stay as they were, and a CRL taken in joins them (a refused one
  // stays where it was); openssl's verdict compares as aHow says.
  struct TCase {
    std::string Name = {};
    std::vector<std::string> InFolder = {};
    std::string Delivered = {};
    TWay Way = TWay::IncludeCRL;
    int32_t Answer = CX_CAPI_OK;
    bool RevokedA = true, RevokedB = false;
    TOpenssl How = TOpenssl::Same;
    std::string CaFolder = "ca";
  };
  void Run(const TCase& aCase) {
    SCOPED_TRACE(aCase.Name + (aCase.Delivered.empty() ? "" : std::string(", ") + WayName(aCase.Way)));
    const std::string n = std::to_string(FCases++), folder = "case" + n, dir = FDir + "/" + folder;
    fs::create_directories(dir);
    for (size_t i = 0; i < aCase.InFolder.size(); ++i)
      WriteFile(dir + "/c" + std::to_string(i) + ".crl", aCase.InFolder[i]);
    CxhubEngine* e = Verifier(folder, aCase.CaFolder);
    ASSERT_NE(e, nullptr);
    if (!aCase.Delivered.empty()) {
      const std::string delivered = FDir + "/delivered" + n + ".crl";
      EXPECT_EQ(Deliver(e, aCase.Way, delivered, aCase.Delivered), aCase.Answer);
      const bool taken = aCase.Answer == CX_CAPI_OK;
      if (aCase.Way != TWay::ImportBuffer) {
        EXPECT_EQ(fs::exists(delivered), !taken);
      }
      EXPECT_EQ(NamesIn(dir).size(), aCase.InFolder.size() + (taken ? 1 : 0));
    }
    const std::string expected = Expected(aCase.RevokedA, aCase.RevokedB);
    EXPECT_EQ(Answers(e), expected);
    Hub().ClearCash(e);
    const std::string again = Answers(e);
    EXPECT_EQ(again, expected) << "once the folder is read again";
    for (size_t i = 0; i < aCase.InFolder.size(); ++i) {
      EXPECT_EQ(cxtest::FixtureFileText(dir + "/c" + std::to_string(i) + ".crl"), aCase.InFolder[i]) << i;
    }
    ExpectOpenssl(aCase.How, aCase.CaFolder, folder, again);
  }

  cxtest::TCrlCountingKinds Kinds;
  const std::vector<uint8_t> Data = std::vector<uint8_t>(700, 0x4B);
  std::vector<uint8_t> SigA, SigB, SigGood;
  int FCases = 0;
};

// The base CRL in each file form an operator's tool leaves: in the folder
// alone it revokes A (a bundle counts as each of its CRLs); delivered to a
// folder without CRLs, a form of the base alone is taken in and revokes A,
// a bundle of two different CRLs is refused before anything moves.
TEST_F(CapiCrlCounting, EveryFileFormOfTheBaseCounts) {
  Sign();
  for (const TCrlFileForm form : cxtest::kCrlFileForms) {
    const bool alone = cxtest::CrlFileFormIsBaseAlone(form);
    for (const TWay way : {TWay::Folder, TWay::IncludeCRL, TWay::ImportBuffer, TWay::ImportFile}) {
      SCOPED_TRACE(std::string(cxtest::CrlFileFormName(form)) + ", " + WayName(way));
      const std::string n = std::to_string(FCases++), folder = "form" + n, dir = FDir + "/" + folder;
      fs::create_directories(dir);
      if (way == TWay::Folder) Kinds.WriteForm(form, dir, "base.crl");
      CxhubEngine* e = Verifier(folder);
      ASSERT_NE(e, nullptr);
      bool revoked = true;
      if (way != TWay::Folder) {
        EXPECT_EQ(Answers(e), Expected(false, false)) << "no CRL yet";
        const std::string delivered = FDir + "/delivered" + n + ".crl";
        EXPECT_EQ(Deliver(e, way, delivered, Kinds.FileForm(form)), alone ? CX_CAPI_OK : CX_CAPI_CRL_FILE_OPERATION);
        if (way != TWay::ImportBuffer) {
          EXPECT_EQ(fs::exists(delivered), !alone);
        }
        EXPECT_EQ(NamesIn(dir).size(), alone ? 1u : 0u);
        revoked = alone;
      }
      const std::string answers = Answers(e);
      EXPECT_EQ(answers, Expected(revoked, false));
      if (way == TWay::Folder) {
        EXPECT_EQ(cxtest::FixtureFileText(dir + "/base.crl"), Kinds.FileForm(form));
      }
      if (revoked) ExpectOpenssl(TOpenssl::Same, "ca", folder, answers);
    }
  }
}

// What IncludeCRL takes in is the one CRL it judged: the CRL folder
// receives its DER (one new file), whatever white space or copies of it
// the delivered file held, so that reading the folder back costs the one
// CRL; the host's file goes, and A is revoked, also once the folder is read
// again. An unreadable file is refused with 40 (CX_CAPI_CRL_FILE_OPERATION)
// before anything moves, as the header promises, not with a code of the
// platform: a file larger than the folder's reader reads (64 MiB) and a PEM
// file cut short.
TEST_F(CapiCrlCounting, IncludeCrlStoresTheOneCrlItJudged) {
  Sign();
  const std::string lineEnds(1 << 20, '\n');
  std::string copies;
  for (int i = 0; i < 20000; ++i) copies += Kinds.BaseDer;
  // The base's PEM block with the second half of its Base64 lines gone,
  // its BEGIN and END lines kept (a transfer cut short and closed), and
  // cut within a line.
  std::string cutBlock, cutLine;
  {
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < Kinds.Base.size(); at = end + 1) {
      end = Kinds.Base.find('\n', at);
      if (end == std::string::npos) end = Kinds.Base.size();
      lines.push_back(Kinds.Base.substr(at, end - at));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    const size_t body = lines.size() - 2;
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool marker = i == 0 || i + 1 == lines.size();
      if (marker || i <= body / 2) cutBlock += lines[i] + "\n";
      if (marker || i < body / 2) cutLine += lines[i] + "\n";
      if (!marker && i == body / 2) cutLine += lines[i].substr(0, 37) + "\n";
    }
  }
  const struct {
    const char* Name;
    std::string Bytes;
    int32_t Answer;
  } kCases[] = {
      {"the base in PEM followed by 1 MiB of line ends", Kinds.Base + lineEnds, CX_CAPI_OK},
      {"the base in DER followed by 1 MiB of line ends", Kinds.BaseDer + lineEnds, CX_CAPI_OK},
      {"20,000 copies of the base in DER", copies, CX_CAPI_OK},
      {"the base in DER followed by 70 MiB of line ends", Kinds.BaseDer + std::string(70 << 20, '\n'),
       CX_CAPI_CRL_FILE_OPERATION},
      {"the base in PEM cut in the middle", Kinds.Base.substr(0, Kinds.Base.size() / 2), CX_CAPI_CRL_FILE_OPERATION},
      {"the base in PEM whose block lost its second half", cutBlock, CX_CAPI_CRL_FILE_OPERATION},
      {"the base in PEM whose block is cut within a line", cutLine, CX_CAPI_CRL_FILE_OPERATION},
      {"Base64 text of bytes that are no CRL", "garbage", CX_CAPI_CRL_FILE_OPERATION},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string n = std::to_string(FCases++), folder = "stored" + n, dir = FDir + "/" + folder;
    fs::create_directories(dir);
    CxhubEngine* e = Verifier(folder);
    ASSERT_NE(e, nullptr);
    const std::string delivered = FDir + "/delivered" + n + ".crl";
    EXPECT_EQ(Deliver(e, TWay::IncludeCRL, delivered, c.Bytes), c.Answer);
    const bool taken = c.Answer == CX_CAPI_OK;
    EXPECT_EQ(fs::exists(delivered), !taken);
    const std::vector<std::string> names = NamesIn(dir);
    ASSERT_EQ(names.size(), taken ? 1u : 0u);
    if (taken) {
      EXPECT_EQ(fs::file_size(dir + "/" + names.front()), Kinds.BaseDer.size());
      EXPECT_TRUE(cxtest::FixtureFileText(dir + "/" + names.front()) == Kinds.BaseDer) << "the base's DER";
    }
    EXPECT_EQ(Answers(e), Expected(taken, false));
    Hub().ClearCash(e);
    const std::string again = Answers(e);
    EXPECT_EQ(again, Expected(taken, false)) << "once the folder is read again";
    if (taken) ExpectOpenssl(TOpenssl::Same, "ca", folder, again);
  }
}

// A user-only CRL counts for the end-entity certificates it lists, alone
// or beside the base; partitions by distribution point never replace one
// another and each one's revocations count; each is taken in beside the
// CRLs of other scopes.
TEST_F(CapiCrlCounting, UserOnlyCrlsAndPartitionsCount) {
  Sign();
  const auto& k = Kinds;
  const TCase cases[] = {
      {.Name = "a user-only CRL alone", .InFolder = {k.UserOnly}},
      {.Name = "the base and a newer user-only CRL listing B too",
       .InFolder = {k.Base, k.UserOnlyAB},
       .RevokedB = true,
       .How = TOpenssl::Stricter},
      {.Name = "the base and a CA-only CRL listing A and B", .InFolder = {k.Base, k.CaOnly}},
      {.Name = "two partitions, the first listing A", .InFolder = {k.Partition1, k.Partition2}, .How = TOpenssl::None},
      {.Name = "a user-only CRL delivered alone", .Delivered = k.UserOnly},
      {.Name = "a user-only CRL delivered beside the base", .InFolder = {k.Base}, .Delivered = k.UserOnly},
      {.Name = "a newer user-only CRL listing B too delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.UserOnlyAB,
       .Way = TWay::ImportBuffer,
       .RevokedB = true,
       .How = TOpenssl::Stricter},
      {.Name = "the second partition delivered beside the first",
       .InFolder = {k.Partition1},
       .Delivered = k.Partition2,
       .How = TOpenssl::None},
      {.Name = "the first partition delivered beside the second",
       .InFolder = {k.Partition2},
       .Delivered = k.Partition1,
       .Way = TWay::ImportFile,
       .How = TOpenssl::None},
  };
  for (const TCase& c : cases) Run(c);
}

// An emergency CRL newer than the base that has expired already adds its
// revocations (B) beside the base, and replaces nothing.
TEST_F(CapiCrlCounting, AnExpiredNewerCrlAddsItsRevocations) {
  Sign();
  const auto& k = Kinds;
  const TCase cases[] = {
      {.Name = "the base and the expired emergency CRL",
       .InFolder = {k.Base, k.Emergency},
       .RevokedB = true,
       .How = TOpenssl::Stricter},
      {.Name = "the expired emergency CRL delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.Emergency,
       .RevokedB = true,
       .How = TOpenssl::Stricter},
      {.Name = "the expired emergency CRL delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.Emergency,
       .Way = TWay::ImportBuffer,
       .RevokedB = true,
       .How = TOpenssl::Stricter},
  };
  for (const TCase& c : cases) Run(c);
}

// The CRL of a separate CRL signer of the CA's name (cRLSign only,
// CA:FALSE, in the CA folder) signs no CRL that counts: an include refuses
// it as a CRL no trusted key may sign before anything moves, and in the
// folder it lifts nothing and adds nothing.
TEST_F(CapiCrlCounting, ASeparateCrlSignersCrlIsRefused) {
  Sign();
  fs::create_directories(FDir + "/ca-signer");
  fs::copy_file(FDir + "/ca/ca.cer", FDir + "/ca-signer/ca.cer");
  WriteFile(FDir + "/ca-signer/z-crl-signer.cer", Kinds.CrlSignerCert);
  const auto& k = Kinds;
  const std::string signer = "ca-signer";
  const TCase cases[] = {
      {.Name = "the signer's CRL delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.CrlSignerCrl,
       .Answer = CX_CAPI_CRL_SIGNATURE,
       .CaFolder = signer},
      {.Name = "the signer's CRL delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.CrlSignerCrl,
       .Way = TWay::ImportBuffer,
       .Answer = CX_CAPI_CRL_SIGNATURE,
       .CaFolder = signer},
      {.Name = "the signer's CRL delivered beside the base",
       .InFolder = {k.Base},
       .Delivered = k.CrlSignerCrl,
       .Way = TWay::ImportFile,
       .Answer = CX_CAPI_CRL_SIGNATURE,
       .CaFolder = signer},
      {.Name = "the base and the signer's CRL",
       .InFolder = {k.Base, k.CrlSignerCrl},
       .How = TOpenssl::None,
       .CaFolder = signer},
  };
  for (const TCase& c : cases) Run(c);
}

// The CA's CRL whose issuer name writes the CA's name in PrintableString,
// or in other letter case, is the CA's (RFC 5280 7.1): it revokes A in the
// folder and is taken in.
TEST_F(CapiCrlCounting, TheCasNameWrittenOtherwiseIsTheCas) {
  Sign();
  ASSERT_NE(Kinds.PrintableIssuerCaFileCheck.find("verify OK"), std::string::npos);
  ASSERT_NE(Kinds.CaseIssuerCaFileCheck.find("verify OK"), std::string::npos);
  const auto& k = Kinds;
  const TCase cases[] = {
      {.Name = "the CA's name in PrintableString", .InFolder = {k.PrintableIssuer}},
      {.Name = "the CA's name in other letter case", .InFolder = {k.CaseIssuer}},
      {.Name = "the CA's name in PrintableString delivered", .Delivered = k.PrintableIssuer},
      {.Name = "the CA's name in other letter case delivered", .Delivered = k.CaseIssuer, .Way = TWay::ImportBuffer},
      {.Name = "the CA's name in other letter case delivered beside another CA's CRL",
       .InFolder = {k.OtherCaCrl},
       .Delivered = k.CaseIssuer,
       .Way = TWay::ImportFile},
  };
  for (const TCase& c : cases) Run(c);
}

// A CRL delivered again, in any form and way, adds no file to the folder
// (its delivered file goes as a move would take it); neither does a CRL
// that a current one held of its scope supersedes. A CRL held whose file
// an operator removed is placed again.
TEST_F(CapiCrlCounting, ACrlHeldAlreadyAddsNoFile) {
  Sign();
  const std::string dir = FDir + "/held";
  fs::create_directories(dir);
  WriteFile(dir + "/base.crl", Kinds.Base);
  CxhubEngine* e = Verifier("held");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Answers(e), Expected(true, false));
  int n = 0;
  const auto deliver = [&](TWay aWay, const std::string& aCrl) {
    const std::string delivered = FDir + "/again" + std::to_string(n++) + ".crl";
    const int32_t answer = Deliver(e, aWay, delivered, aCrl);
    if (aWay != TWay::ImportBuffer) {
      EXPECT_FALSE(fs::exists(delivered));
    }
    return answer;
  };
  for (const TCrlFileForm form : {TCrlFileForm::Der, TCrlFileForm::Pem, TCrlFileForm::DerNewline,
                                  TCrlFileForm::PemTwice})
    for (const TWay way : {TWay::IncludeCRL, TWay::ImportBuffer, TWay::ImportFile}) {
      SCOPED_TRACE(std::string(cxtest::CrlFileFormName(form)) + ", " + WayName(way));
      EXPECT_EQ(deliver(way, Kinds.FileForm(form)), CX_CAPI_OK);
      EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"base.crl"});
    }
  // A newer user-only CRL joins once, however often it comes; the older
  // user-only CRL it supersedes adds nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(deliver(TWay::IncludeCRL, Kinds.UserOnlyAB), CX_CAPI_OK);
  EXPECT_EQ(NamesIn(dir).size(), 2u);
  EXPECT_EQ(deliver(TWay::ImportBuffer, Kinds.UserOnly), CX_CAPI_OK);
  EXPECT_EQ(NamesIn(dir).size(), 2u);
  EXPECT_EQ(Answers(e), Expected(true, true));
  // The base's file removed by hand: delivered again, it is placed again.
  fs::remove(dir + "/base.crl");
  EXPECT_EQ(deliver(TWay::IncludeCRL, Kinds.BaseDer), CX_CAPI_OK);
  EXPECT_EQ(NamesIn(dir).size(), 2u);
  Hub().ClearCash(e);
  const std::string answers = Answers(e);
  EXPECT_EQ(answers, Expected(true, true));
  ExpectOpenssl(TOpenssl::Stricter, "ca", "held", answers);
}

// A current complete CRL of the CA, newer than the base, that lists A only
// with the reason removeFromCRL takes the base's place and revokes nothing
// (RFC 5280 6.3.3 (i)): A verifies, as openssl verify -crl_check says.
TEST_F(CapiCrlCounting, ACertificateListedOnlyAsRemovedFromTheCrlIsNotRevoked) {
  Sign();
  const std::string removal = cxtest::RemovalCrl(FDir + "/removal", FDir + "/ca/ca.cer", FDir + "/ca.key",
                                                 FDir + "/ab/two.cer", kTool, kDigest);
  ASSERT_NE(removal.find("BEGIN X509 CRL"), std::string::npos);
  const std::string folder = "removal" + std::to_string(FCases++), dir = FDir + "/" + folder;
  fs::create_directories(dir);
  WriteFile(dir + "/base.crl", Kinds.Base);
  WriteFile(dir + "/removal.crl", removal);
  const std::string answers = Answers(Verifier(folder));
  EXPECT_EQ(answers, Expected(false, false));
  ExpectOpenssl(TOpenssl::Same, "ca", folder, answers);
}

// The base alone in the CRL folder in forms libcrypto reads (NUL padding
// after the DER, a byte-order mark before the PEM, the CA certificate's
// block first, the output of "openssl crl -text", a DER certificate after
// the DER, the DER many times over): each counts as the base, as openssl
// verify -crl_check says. Beside the base, files that hold no CRL (empty,
// a certificate in PEM or DER, a CRL label alone, text, 60 MB of PEM
// certificates) are passed over and stop nobody.
TEST_F(CapiCrlCounting, ACrlInAnyFormLibcryptoReadsCountsAndAFileOfNoCrlStopsNobody) {
  Sign();
  std::string caPem = cxtest::FixtureFileText(FDir + "/ca/ca.cer");
  if (caPem.rfind("-----BEGIN", 0) != 0) caPem = cxtest::crlcount::DerToPem(caPem, "CERTIFICATE");
  for (const cxtest::TCrlFolderFile& form : cxtest::BaseFormsLibcryptoReads(Kinds, caPem, FDir + "/forms")) {
    SCOPED_TRACE(form.Name);
    ASSERT_FALSE(form.Bytes.empty());
    const std::string folder = "libcrypto-form" + std::to_string(FCases++), dir = FDir + "/" + folder;
    fs::create_directories(dir);
    WriteFile(dir + "/base.crl", form.Bytes);
    const std::string answers = Answers(Verifier(folder));
    EXPECT_EQ(answers, Expected(true, false));
    if (form.Bytes.size() < (1u << 20)) ExpectOpenssl(TOpenssl::Same, "ca", folder, answers);
  }
  std::vector<cxtest::TCrlFolderFile> beside = cxtest::FilesOfNoCrl(caPem);
  beside.push_back({"60 MB of PEM certificates", cxtest::LargePemOfNoCrl(caPem, size_t(60) << 20)});
  // Every folder is written first, and read once its files are settled
  // (a file of no CRL changed a moment ago may be a CRL still being
  // written: the reader gives it a moment).
  std::vector<std::string> folders;
  for (const cxtest::TCrlFolderFile& file : beside) {
    folders.push_back("no-crl" + std::to_string(FCases++));
    const std::string dir = FDir + "/" + folders.back();
    fs::create_directories(dir);
    WriteFile(dir + "/base.crl", Kinds.Base);
    WriteFile(dir + "/stray.crl", file.Bytes);
  }
  cxtest::LetSettle(FDir + "/" + folders.back() + "/stray.crl");
  for (size_t i = 0; i < beside.size(); ++i) {
    SCOPED_TRACE(std::string("beside the base: ") + beside[i].Name);
    EXPECT_EQ(Answers(Verifier(folders[i])), Expected(true, false));
  }
}

// A CRL of the folder that cannot be read is never taken for no CRL: the
// base cut short (as it stays) or larger than any CRL (the base followed by
// 65 MB of line ends) fails the verification of every certificate of its
// CA with the CRL file code, while a cut CRL of another CA leaves this CA's
// answers as they are; a base the verifier may not read (another user's
// file of mode 000) fails every verification, as nothing of it shows whose
// CRL it is.
TEST_F(CapiCrlCounting, ACrlThatCannotBeReadFailsTheVerificationsItMayConcern) {
  Sign();
  const std::string kUnreadable = std::to_string(CX_CAPI_CRL_FILE_OPERATION) + "/" +
                                  std::to_string(CX_CAPI_CRL_FILE_OPERATION) + "/" +
                                  std::to_string(CX_CAPI_CRL_FILE_OPERATION);
  const auto folderOf = [&](const std::string& aName) {
    const std::string folder = aName + std::to_string(FCases++);
    fs::create_directories(FDir + "/" + folder);
    return folder;
  };
  {
    const std::string cutBase = folderOf("cut-base"), cutOther = folderOf("cut-other");
    WriteFile(FDir + "/" + cutBase + "/base.crl", cxtest::CutShort(Kinds.BaseDer));
    WriteFile(FDir + "/" + cutOther + "/base.crl", Kinds.Base);
    WriteFile(FDir + "/" + cutOther + "/other.crl", cxtest::CutShort(cxtest::crlcount::PemToDer(Kinds.OtherCaCrl)));
    // As they stay: not files still being written.
    cxtest::LetSettle(FDir + "/" + cutOther + "/other.crl");
    EXPECT_EQ(Answers(Verifier(cutBase)), kUnreadable) << "the base cut short";
    EXPECT_EQ(Answers(Verifier(cutOther)), Expected(true, false)) << "another CA's CRL cut short beside the base";
  }
  {
    SCOPED_TRACE("the base followed by 65 MB of line ends");
    const std::string folder = folderOf("large-base");
    WriteFile(FDir + "/" + folder + "/base.crl", Kinds.BaseDer + std::string(size_t(65) << 20, '\n'));
    EXPECT_EQ(Answers(Verifier(folder)), kUnreadable);
  }
  {
    SCOPED_TRACE("the base unreadable for the verifier");
    const std::string folder = folderOf("unreadable-base");
    WriteFile(FDir + "/" + folder + "/base.crl", Kinds.Base);
    WriteFile(FDir + "/" + folder + "/other.crl", Kinds.OtherCaCrl);
    std::string fault;
    const std::vector<int32_t> got = cxtest::AsOtherUser({FDir}, FDir + "/" + folder + "/base.crl", [&] {
      CxhubEngine* e = Verifier(folder);
      if (!e) return std::vector<int32_t>{};
      return std::vector<int32_t>{Verify(e, Data, SigA), Verify(e, Data, SigB), Verify(e, Data, SigGood)};
    }, fault);
    EXPECT_EQ(got, (std::vector<int32_t>{CX_CAPI_CRL_FILE_OPERATION, CX_CAPI_CRL_FILE_OPERATION,
                                         CX_CAPI_CRL_FILE_OPERATION}))
        << fault;
  }
}

// The CRL folder read again before every verification (ClearCash before
// each pair of A and the good signer) by a verifier process, and by fresh
// verifier processes started now and then, while this process, as an
// operator's script, replaces the CRL file over and over (the base in DER
// and in PEM in turn), a CRL of 100,000 entries of another CA beside it: A
// is revoked and the good signer verifies in every answer. The script
// copies each CRL under a new name and then removes the previous one, or
// copies it under a name the engine does not read and moves it over the
// CRL's file. The race goes on until the verifiers are done and the file
// has been replaced more often than the pairs; each verifier reports
// through a pipe and is waited for with a bound, and one that crashes or
// hangs fails the test with how it ended.
class CapiCrlWindows : public CapiCrlCounting {};

// What a verifier process saw: its pairs and the wrong ones.
struct TWindowTally {
  int Pairs = 0, Wrong = 0;
};

TEST_F(CapiCrlWindows, AnOperatorsReplacementLeavesNoMomentWithoutTheCrl) {
  constexpr int kPairs = 8, kFreshMost = 4, kFreshEvery = 5;
  const std::string large = cxtest::CachedLargeCrl(FDir + "/large", Kinds, kTool, kDigest);
  // The signatures, made in a process of their own: this process loads no
  // engine, so that each process forked from it starts the engine afresh.
  std::string end;
  {
    cxtest::TReportingChild<int> signer([&] {
      Sign();
      WriteFile(FDir + "/sig-a", std::string(SigA.begin(), SigA.end()));
      WriteFile(FDir + "/sig-good", std::string(SigGood.begin(), SigGood.end()));
      return int(!SigA.empty() && !SigGood.empty());
    });
    const std::optional<int> signed_ = signer.Report(300000, end);
    ASSERT_TRUE(signed_ && *signed_ == 1) << "the signatures: " << end;
  }
  const std::string a = cxtest::FixtureFileText(FDir + "/sig-a"), good = cxtest::FixtureFileText(FDir + "/sig-good");
  SigA.assign(a.begin(), a.end());
  SigGood.assign(good.begin(), good.end());
  // How the operator replaces the CRL in round aRound (from 1).
  enum class TReplace { CopyRemove, CopyMove };
  const struct {
    const char* Name;
    const char* First;  // the CRL's first file in the folder
    TReplace How;
  } kScripts[] = {
      {"a copy under a new name, then the previous file removed", "c0.crl", TReplace::CopyRemove},
      {"a copy under a name not read, then moved over the CRL's file", "current.crl", TReplace::CopyMove},
  };
  // A file written as cp writes it: made, then filled in two writes a
  // moment apart.
  const auto copyInto = [](const std::string& aPath, const std::string& aBytes) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    const size_t half = aBytes.size() / 2;
    out.write(aBytes.data(), std::streamsize(half));
    out.flush();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    out.write(aBytes.data() + half, std::streamsize(aBytes.size() - half));
  };
  int run = 0;
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.Name);
    const std::string work = FDir + "/window" + std::to_string(run++), folder = work.substr(FDir.size() + 1) + "/crl";
    fs::create_directories(work + "/crl");
    const std::string sources[] = {Kinds.BaseDer, Kinds.Base};
    fs::copy_file(large, work + "/crl/large.crl");
    WriteFile(work + "/crl/" + s.First, Kinds.BaseDer);
    // aPairs verification pairs of a new engine, with ClearCash before each
    // when aRefresh: A revoked, the good signer not.
    const auto verifier = [&](int aPairs, bool aRefresh) {
      return [=, this]() {
        TWindowTally t;
        CxhubEngine* e = Verifier(folder);
        if (!e) return TWindowTally{0, 1};
        for (; t.Pairs < aPairs; ++t.Pairs) {
          if (aRefresh) Hub().ClearCash(e);
          if (Verify(e, Data, SigA) != CX_CAPI_CHAIN_REVOKED || Verify(e, Data, SigGood) != CX_CAPI_OK) ++t.Wrong;
        }
        return t;
      };
    };
    using TVerifier = cxtest::TReportingChild<TWindowTally>;
    TVerifier refresher(verifier(kPairs, true));
    ASSERT_TRUE(refresher.Started()) << refresher.Fault();
    std::vector<std::unique_ptr<TVerifier>> fresh;
    int replaced = 0;
    const auto running = [&] {
      bool any = !refresher.Done() || replaced <= kPairs;
      for (const auto& f : fresh) any = any || !f->Done();
      return any;
    };
    cxtest::DriveWhile(running, [&](int aRound) {
      const std::string& crl = sources[aRound % 2];
      if (s.How == TReplace::CopyRemove) {
        copyInto(work + "/crl/c" + std::to_string(aRound) + ".crl", crl);
        fs::remove(work + "/crl/c" + std::to_string(aRound - 1) + ".crl");
      } else {
        copyInto(work + "/crl/current.crl.new", crl);
        fs::rename(work + "/crl/current.crl.new", work + "/crl/current.crl");
      }
      ++replaced;
      if (aRound % kFreshEvery == 0 && int(fresh.size()) < kFreshMost)
        fresh.push_back(std::make_unique<TVerifier>(verifier(1, false)));
    });
    const std::optional<TWindowTally> t = refresher.Report(120000, end);
    EXPECT_TRUE(t) << "the refreshing verifier: " << end;
    if (t) {
      EXPECT_EQ(t->Pairs, kPairs);
      EXPECT_EQ(t->Wrong, 0) << t->Wrong << " wrong in " << t->Pairs << " pairs";
    }
    int freshWrong = 0;
    for (const auto& f : fresh) {
      const std::optional<TWindowTally> ft = f->Report(120000, end);
      EXPECT_TRUE(ft) << "a fresh verifier: " << end;
      if (ft) freshWrong += ft->Wrong;
    }
    EXPECT_EQ(freshWrong, 0) << "wrong pairs of " << fresh.size() << " fresh verifiers";
    // The CRL's file was replaced more often than the pairs meanwhile.
    EXPECT_GT(replaced, kPairs);
    // A new engine over the folder as the script left it, in a child too:
    // this process stays without an engine for the next script's race.
    TVerifier last(verifier(1, false));
    const std::optional<TWindowTally> lt = last.Report(120000, end);
    EXPECT_TRUE(lt && lt->Pairs == 1 && lt->Wrong == 0) << "a new engine afterwards: " << end;
  }
}

}  // namespace capicount
}  // namespace
