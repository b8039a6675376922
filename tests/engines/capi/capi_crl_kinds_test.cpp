// A revocation stays for the CryptoAPI engine through the dispatcher
// whatever other CRL arrives beside the CA's CRL that revokes the signer:
// a delta CRL of the CA, a CRL of another key of the CA's name (a key
// change, that key trusted), or the same CRL with that key trusted by
// nobody. Each kind in the CRL folder beside the revoking CRL (read before
// or after it), taken in by IncludeCRL, and by Import of a buffer or a file
// name. The delta CRL and the untrusted one are refused before anything
// moves or is written; the other key's CRL is taken in and never displaces
// the CA's.
//
// And the CRLs of the CA's own key that must never lift that revocation
// (tests/support/crl_scope_kinds.h): scoped CRLs and an authority
// revocation list, CRLs with an unknown critical CRL or entry extension,
// CRLs that are not current (from tomorrow, expired, two minutes ahead), an
// empty CRL of the base's number and thisUpdate, CRLs of keys of the CA's
// name that may not sign CRLs, and a file of an unsigned CRL followed by the
// base. Each in the folder, read before or after
// the base, and through each intake: the revoked signer stays revoked, the
// good signer verifies, the base stays, and the report of the folder's CRLs
// lists every CRL there, each with the signature check it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../support/crl_kinds.h"
#include "../../support/crl_scope_kinds.h"
#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "capi_hub_mt.h"

namespace {

namespace fs = std::filesystem;
using capimt::Hub;
using cxtest::TCrlKind;
using cxtest::files::NamesIn;
using cxtest::files::ReadFile;
using cxtest::files::WriteFile;

class CapiCrlKinds : public capimt::THubFixture {
 protected:
  CapiCrlKinds() : THubFixture("cx_capi_crl_kinds_") {}

  // An engine of the type that verifies as "User One" with the CA folder
  // aCaFolder and the CRL folder aCrlFolder (both of the fixture's folder).
  // The CryptoPro flavour lists neither "Crypto Provider" (1) nor "Key gen
  // - Key Length" (11) of the full list: its numbers of the others are
  // smaller.
  CxhubEngine* OpenVerifier(const char16_t* aType, const std::string& aCaFolder, const std::string& aCrlFolder) {
    const bool cryptoPro = std::u16string(aType) == u"CryptoPro CSP/1.1";
    CxhubEngine* e = Hub().InitCryptoEngine(aType);
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FEngines.push_back(e);
    const auto set = [&](int32_t aFull, const std::string& aValue) {
      const int32_t n = !cryptoPro ? aFull : aFull <= 10 ? aFull - 1 : aFull - 2;
      EXPECT_EQ(Hub().SetCryptoParamValue(e, n, capimt::U16(aValue).c_str()), 0) << n;
    };
    if (!cryptoPro) set(1, capimt::kProvider);
    set(3, FDir + "/one.pem");
    set(4, FDir + "/" + aCaFolder);
    set(5, FDir + "/ab");
    set(9, "3600");
    set(10, "3600");
    set(22, "CN");
    set(23, "CN");
    set(24, FDir + "/" + aCrlFolder);
    return e;
  }

  // The report of every CRL of the engine's stores (ExportObject 4, without
  // the lists of revoked certificates), or "?" when the export fails.
  static std::string CrlsReport(CxhubEngine* e) {
    std::vector<char16_t> text(1 << 16, u'\0');
    int32_t size = int32_t(text.size() * sizeof(char16_t));
    if (Hub().ExportObject(e, CX_EXPORT_CRLS_REPORT, nullptr, 0, 1, text.data(), &size) != 0) return "?";
    std::string report;
    for (size_t i = 0; i < text.size() && text[i]; ++i) report.push_back(char(text[i]));
    return report;
  }

  // The reports of the CRLs in a report of every CRL, one each.
  static std::vector<std::string> CrlReports(const std::string& aReport) {
    std::vector<std::string> reports;
    const std::string separator = "\r\n\r\nEND_OF_CRL\r\n\r\n";
    for (size_t at = 0; !aReport.empty();) {
      const size_t end = aReport.find(separator, at);
      reports.push_back(aReport.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + separator.size();
    }
    return reports;
  }

  // How many CRL reports of aReport end in aCheck ("CheckRes=7").
  static size_t Checked(const std::string& aReport, const std::string& aCheck) {
    size_t n = 0;
    for (const std::string& one : CrlReports(aReport))
      if (one.size() >= aCheck.size() + 2 && one.compare(one.size() - aCheck.size() - 2, std::string::npos,
                                                        aCheck + "\r\n") == 0)
        ++n;
    return n;
  }
};

// How the CRL of a kind arrives.
enum class TWay { FolderAfter, FolderBefore, IncludeCRL, ImportBuffer, ImportFile };

const char* WayName(TWay aWay) {
  switch (aWay) {
    case TWay::FolderAfter: return "in the CRL folder, read after the revoking CRL";
    case TWay::FolderBefore: return "in the CRL folder, read before the revoking CRL";
    case TWay::IncludeCRL: return "through IncludeCRL";
    case TWay::ImportBuffer: return "through Import of a buffer";
    case TWay::ImportFile: return "through Import of a file name";
  }
  return "?";
}

// Writes the CRL folder aDir for aWay: the base and the arriving CRL in
// the order the way reads them, or the base alone ("base.crl") for the
// intakes. The base's file name.
std::string PlaceCrls(TWay aWay, const std::string& aDir, const std::string& aBase, const std::string& aArriving) {
  if (aWay == TWay::FolderAfter) {
    cxtest::PlaceCrlsInReadingOrder(aDir, aBase, aArriving);
    return cxtest::ListedCrlFiles(aDir).front();
  }
  if (aWay == TWay::FolderBefore) {
    cxtest::PlaceCrlsInReadingOrder(aDir, aArriving, aBase);
    return cxtest::ListedCrlFiles(aDir).back();
  }
  fs::create_directories(aDir);
  WriteFile(aDir + "/base.crl", aBase);
  return "base.crl";
}

// Hands aCrl to the engine through the intake aWay, as the file aDelivered
// where the way takes a file name: the intake's answer.
int32_t Deliver(CxhubEngine* e, TWay aWay, const std::string& aDelivered, const std::string& aCrl) {
  WriteFile(aDelivered, aCrl);
  const std::u16string name = capimt::U16(aDelivered);
  if (aWay == TWay::IncludeCRL) return Hub().IncludeCRL(e, name.c_str());
  if (aWay == TWay::ImportFile) return Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(name.c_str()), 0);
  std::string bytes = aCrl;
  return Hub().Import(e, CX_IMPORT_CRL_BUFFER, 0, bytes.data(), int32_t(bytes.size()));
}

// What an intake that answered aAnswer left: a refused CRL stays where it
// was and nothing joins the folder aDir of one CRL; a CRL taken in joins it
// (a file moves in, a buffer is written). Whether it was taken.
bool CheckIntake(TWay aWay, int32_t aAnswer, const std::string& aDelivered, const std::string& aDir) {
  const bool taken = aAnswer == CX_CAPI_OK;
  if (aWay != TWay::ImportBuffer) {
    EXPECT_EQ(fs::exists(aDelivered), !taken) << aDelivered;
  }
  EXPECT_EQ(NamesIn(aDir).size(), taken ? 2u : 1u);
  return taken;
}

// The base stays in the folder under its name, as it was.
void ExpectBaseKept(const std::string& aDir, const std::string& aName, const std::string& aBase) {
  const bool kept = fs::exists(aDir + "/" + aName);
  EXPECT_TRUE(kept) << aName;
  if (kept) {
    const cxtest::files::Bytes bytes = ReadFile(aDir + "/" + aName);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), aBase);
  }
}

// The answer of an include for each kind: a delta CRL is no CRL the engine
// takes in, a CRL that no trusted key signed fails its signature check.
int32_t IncludeAnswer(TCrlKind aKind) {
  switch (aKind) {
    case TCrlKind::Delta: return CX_CAPI_BAD_CRL_FORMAT;
    case TCrlKind::OtherKey: return CX_CAPI_OK;
    case TCrlKind::UntrustedKey: return CX_CAPI_CRL_SIGNATURE;
  }
  return -1;
}

// The correspondent "Corr Two" signs; the CA's CRL number 2 revokes it.
// An engine of "User One" with a CRL folder of the revoking CRL and, per
// way, the CRL of the kind: the signature is refused as revoked before and
// after the CRL arrives, the revoking CRL stays in the folder under its
// name, and an include answers as its kind says.
TEST_F(CapiCrlKinds, ARevocationStaysWhateverCrlArrives) {
  CxhubEngine* two = Open("ab/two.cer", false);
  const std::vector<uint8_t> data(512, 0x5A);
  const std::vector<uint8_t> sig = Sign(two, data, true);
  ASSERT_FALSE(sig.empty());
  const cxtest::TCrlKinds kinds =
      cxtest::CachedCrlKinds(FDir + "/kinds", FDir + "/ca/ca.cer", FDir + "/ca.key", FDir + "/ab/two.cer",
                           " -engine gost -algorithm gost2001 -pkeyopt paramset:A", " -engine gost", "md_gost94");
  // The CA folders: the CA alone, and the CA beside its other key.
  fs::create_directories(FDir + "/ca-two-keys");
  fs::copy_file(FDir + "/ca/ca.cer", FDir + "/ca-two-keys/ca.cer", fs::copy_options::overwrite_existing);
  WriteFile(FDir + "/ca-two-keys/other-ca.cer", kinds.OtherCaCert);

  int i = 0;
  for (const char16_t* type : {u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1"}) {
    for (const TCrlKind kind : cxtest::kCrlKinds) {
      for (const TWay way : {TWay::FolderAfter, TWay::FolderBefore, TWay::IncludeCRL, TWay::ImportBuffer,
                             TWay::ImportFile}) {
        SCOPED_TRACE(std::string(type, type + std::char_traits<char16_t>::length(type)) + ": " +
                     cxtest::CrlKindName(kind) + ", " + WayName(way));
        const std::string folder = "crl-kind" + std::to_string(i), dir = FDir + "/" + folder;
        const std::string delivered = FDir + "/delivered" + std::to_string(i++) + ".crl";
        const std::string& arriving = kinds.Arriving(kind);
        const bool inFolder = way == TWay::FolderAfter || way == TWay::FolderBefore;
        const std::string baseName = PlaceCrls(way, dir, kinds.Base, arriving);
        CxhubEngine* e = OpenVerifier(type, kind == TCrlKind::OtherKey ? "ca-two-keys" : "ca", folder);
        if (!inFolder) {
          EXPECT_EQ(Verify(e, data, sig), CX_CAPI_CHAIN_REVOKED) << "the revoking CRL alone";
          const int32_t answer = Deliver(e, way, delivered, arriving);
          EXPECT_EQ(answer, IncludeAnswer(kind));
          // A refused CRL stays where it was and nothing joins the folder; the
          // other key's CRL joins it (a file moves in, a buffer is written).
          CheckIntake(way, IncludeAnswer(kind), delivered, dir);
        }
        EXPECT_EQ(Verify(e, data, sig), CX_CAPI_CHAIN_REVOKED);
        // The revoking CRL stays in the folder under its name.
        ExpectBaseKept(dir, baseName, kinds.Base);
      }
    }
  }
}

// What an include answers for a CRL of the CA's name beside the base: a
// CRL that carries a critical extension not processed is no CRL the engine
// takes in, a CRL whose signer may not sign CRLs fails its signature
// check, and any other CRL of the CA's key is taken in beside the base,
// current or not, of its scope (which replaces nothing of another scope).
int32_t ScopeAnswer(cxtest::TCrlScopeKind aKind) {
  if (aKind == cxtest::TCrlScopeKind::CriticalCrlExtension || aKind == cxtest::TCrlScopeKind::CriticalEntryExtension)
    return CX_CAPI_BAD_CRL_FORMAT;
  return cxtest::CrlScopeKindHasOwnSigner(aKind) ? CX_CAPI_CRL_SIGNATURE : CX_CAPI_OK;
}

// "Corr Two" is revoked by the base (CRL number 2, an hour ago); "User One"
// is not. For every CRL of the CA's name that must not lift the revocation,
// in each way it arrives: "Corr Two" answers 51 and "User One" 0, before and
// after; an include answers as the kind says and moves or writes nothing
// when it refuses; the base stays in the folder as it was; the report of
// the CRLs lists every CRL of the folder, with CheckRes=7 for the CRL of a
// signer that may not sign CRLs and 0 for the others.
TEST_F(CapiCrlKinds, NoOtherCrlOfTheCaLiftsARevocation) {
  const std::vector<uint8_t> data(512, 0x5A);
  const std::vector<uint8_t> revokedSig = Sign(Open("ab/two.cer", false), data, true);
  const std::vector<uint8_t> goodSig = Sign(Open("one.pem", false), data, true);
  ASSERT_FALSE(revokedSig.empty());
  ASSERT_FALSE(goodSig.empty());
  const cxtest::TCrlScopeKinds kinds = cxtest::MakeCrlScopeKinds(
      FDir + "/scope", FDir + "/ca/ca.cer", FDir + "/ca.key", FDir + "/ab/two.cer",
      " -engine gost -algorithm gost2001 -pkeyopt paramset:A", " -engine gost", "md_gost94");

  struct TRow {
    std::string Name;
    const std::string& Crl;
    const std::string& Signer;  // the certificate that signed it, when not the CA's
    int32_t Answer;             // of an include
    bool Unchecked;             // its report in the folder says CheckRes=7
  };
  std::vector<TRow> rows;
  for (const cxtest::TCrlScopeKind kind : cxtest::kCrlScopeKinds)
    rows.push_back({cxtest::CrlScopeKindName(kind), kinds.Arriving(kind), kinds.Signer(kind), ScopeAnswer(kind),
                    cxtest::CrlScopeKindHasOwnSigner(kind)});
  const std::string none;
  rows.push_back({"a CRL two minutes ahead listing what the base lists", kinds.Ahead, none, CX_CAPI_OK, false});
  // A file of two different CRLs is no CRL an include takes in; in the
  // folder it counts as each of them (the unsigned one for nobody).
  rows.push_back({"an unsigned DER CRL dated 2049 followed by the base in PEM", kinds.FakeThenBase, none,
                  CX_CAPI_CRL_FILE_OPERATION, true});
  const std::string twoCrls = kinds.NotYetValid + kinds.Base;
  rows.push_back({"a newer CRL followed by the base, in PEM", twoCrls, none, CX_CAPI_CRL_FILE_OPERATION, false});

  int i = 0;
  for (const char16_t* type : {u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1"}) {
    for (const TRow& row : rows) {
      for (const TWay way : {TWay::FolderAfter, TWay::FolderBefore, TWay::IncludeCRL, TWay::ImportBuffer,
                             TWay::ImportFile}) {
        SCOPED_TRACE(std::string(type, type + std::char_traits<char16_t>::length(type)) + ": " + row.Name + ", " +
                     WayName(way));
        const std::string n = std::to_string(i++);
        const std::string folder = "scope-crl" + n, dir = FDir + "/" + folder;
        const std::string delivered = FDir + "/scope-delivered" + n + ".crl";
        // The CA folder: the CA, and the kind's own signer beside it.
        std::string caFolder = "ca";
        if (!row.Signer.empty()) {
          caFolder = "scope-ca" + n;
          fs::create_directories(FDir + "/" + caFolder);
          fs::copy_file(FDir + "/ca/ca.cer", FDir + "/" + caFolder + "/ca.cer");
          WriteFile(FDir + "/" + caFolder + "/signer.cer", row.Signer);
        }
        const bool inFolder = way == TWay::FolderAfter || way == TWay::FolderBefore;
        const std::string baseName = PlaceCrls(way, dir, kinds.Base, row.Crl);
        CxhubEngine* e = OpenVerifier(type, caFolder, folder);
        bool taken = inFolder;
        if (!inFolder) {
          EXPECT_EQ(Verify(e, data, revokedSig), CX_CAPI_CHAIN_REVOKED) << "the base alone";
          EXPECT_EQ(Verify(e, data, goodSig), CX_CAPI_OK) << "the base alone";
          const int32_t answer = Deliver(e, way, delivered, row.Crl);
          EXPECT_EQ(answer, row.Answer);
          taken = CheckIntake(way, row.Answer, delivered, dir);
        }
        EXPECT_EQ(Verify(e, data, revokedSig), CX_CAPI_CHAIN_REVOKED);
        EXPECT_EQ(Verify(e, data, goodSig), CX_CAPI_OK);
        ExpectBaseKept(dir, baseName, kinds.Base);
        // Every CRL of the folder is in the report, whether it counts or not.
        const std::string report = CrlsReport(e);
        EXPECT_EQ(CrlReports(report).size(), taken ? 2u : 1u) << report;
        EXPECT_EQ(Checked(report, "CheckRes=7"), taken && row.Unchecked ? 1u : 0u) << report;
      }
    }
  }
}

// The report of the CRL folder lists a CRL that no trusted key signed (of
// "Other Root CA", whose certificate is in no folder of the engine) beside
// the CA's, with CheckRes=7, and the CA's with CheckRes=0; the revocation
// the CA's CRL holds stays.
TEST_F(CapiCrlKinds, TheReportListsACrlNoTrustedKeySigned) {
  const std::vector<uint8_t> data(256, 0x33);
  const std::vector<uint8_t> revokedSig = Sign(Open("ab/two.cer", false), data, true);
  ASSERT_FALSE(revokedSig.empty());
  const cxtest::TCrlKinds kinds =
      cxtest::CachedCrlKinds(FDir + "/kinds", FDir + "/ca/ca.cer", FDir + "/ca.key", FDir + "/ab/two.cer",
                           " -engine gost -algorithm gost2001 -pkeyopt paramset:A", " -engine gost", "md_gost94");
  const std::string work = FDir + "/other";
  fs::create_directories(work);
  WriteFile(work + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + work + "/index.txt\ncrlnumber=" + work +
                                  "/crlnumber\ndefault_md=md_gost94\ndefault_crl_days=30\n");
  cxtest::CrlCommand("cd '" + work + "' && touch index.txt && echo 07 > crlnumber"
                     " && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout o.key"
                     " -subj '/CN=Other Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out o.pem"
                     " && openssl ca -engine gost -config ca.cnf -keyfile o.key -cert o.pem -gencrl -out o.crl");
  const cxtest::files::Bytes other = ReadFile(work + "/o.crl");
  cxtest::PlaceCrlsInReadingOrder(FDir + "/other-crl", std::string(other.begin(), other.end()), kinds.Base);
  for (const char16_t* type : {u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1"}) {
    SCOPED_TRACE(std::string(type, type + std::char_traits<char16_t>::length(type)));
    CxhubEngine* e = OpenVerifier(type, "ca", "other-crl");
    EXPECT_EQ(Verify(e, data, revokedSig), CX_CAPI_CHAIN_REVOKED);
    const std::vector<std::string> reports = CrlReports(CrlsReport(e));
    ASSERT_EQ(reports.size(), 2u);
    for (const std::string& one : reports) {
      const bool foreign = one.rfind("ICN=Other Root CA\r\n", 0) == 0;
      EXPECT_EQ(one.substr(one.size() - 14), foreign ? "\r\nCheckRes=7\r\n" : "\r\nCheckRes=0\r\n") << one;
    }
    EXPECT_EQ(Checked(reports[0] + "\r\n\r\nEND_OF_CRL\r\n\r\n" + reports[1], "CheckRes=7"), 1u);
  }
}

}  // namespace
