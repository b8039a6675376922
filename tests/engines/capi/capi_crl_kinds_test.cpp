// A revocation stays for the CryptoAPI engine through the dispatcher
// whatever other CRL arrives beside the CA's CRL that revokes the signer:
// a delta CRL of the CA, a CRL of another key of the CA's name (a key
// change, that key trusted), or the same CRL with that key trusted by
// nobody. Each kind in the CRL folder beside the revoking CRL (read before
// or after it), taken in by IncludeCRL, and by Import of a buffer or a file
// name. The delta CRL and the untrusted one are refused before anything
// moves or is written; the other key's CRL is taken in and never displaces
// the CA's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../support/crl_kinds.h"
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
      cxtest::MakeCrlKinds(FDir + "/kinds", FDir + "/ca/ca.cer", FDir + "/ca.key", FDir + "/ab/two.cer",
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
        std::string baseName = "base.crl";
        if (way == TWay::FolderAfter) {
          cxtest::PlaceCrlsInReadingOrder(dir, kinds.Base, arriving);
          baseName = cxtest::ListedCrlFiles(dir).front();
        } else if (way == TWay::FolderBefore) {
          cxtest::PlaceCrlsInReadingOrder(dir, arriving, kinds.Base);
          baseName = cxtest::ListedCrlFiles(dir).back();
        } else {
          fs::create_directories(dir);
          WriteFile(dir + "/" + baseName, kinds.Base);
        }
        CxhubEngine* e = OpenVerifier(type, kind == TCrlKind::OtherKey ? "ca-two-keys" : "ca", folder);
        if (!inFolder) {
          EXPECT_EQ(Verify(e, data, sig), CX_CAPI_CHAIN_REVOKED) << "the revoking CRL alone";
          WriteFile(delivered, arriving);
          const std::u16string name = capimt::U16(delivered);
          int32_t answer = -1;
          if (way == TWay::IncludeCRL) {
            answer = Hub().IncludeCRL(e, name.c_str());
          } else if (way == TWay::ImportFile) {
            answer = Hub().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(name.c_str()), 0);
          } else {
            std::string bytes = arriving;
            answer = Hub().Import(e, CX_IMPORT_CRL_BUFFER, 0, bytes.data(), int32_t(bytes.size()));
          }
          EXPECT_EQ(answer, IncludeAnswer(kind));
          // A refused CRL stays where it was and nothing joins the folder; the
          // other key's CRL joins it (a file moves in, a buffer is written).
          const bool taken = IncludeAnswer(kind) == CX_CAPI_OK;
          if (way != TWay::ImportBuffer) {
            EXPECT_EQ(fs::exists(delivered), !taken) << delivered;
          }
          EXPECT_EQ(NamesIn(dir).size(), taken ? 2u : 1u);
        }
        EXPECT_EQ(Verify(e, data, sig), CX_CAPI_CHAIN_REVOKED);
        // The revoking CRL stays in the folder under its name.
        const bool baseKept = fs::exists(dir + "/" + baseName);
        EXPECT_TRUE(baseKept) << baseName;
        if (baseKept) {
          const cxtest::files::Bytes kept = ReadFile(dir + "/" + baseName);
          EXPECT_EQ(std::string(kept.begin(), kept.end()), kinds.Base);
        }
      }
    }
  }
}

}  // namespace
