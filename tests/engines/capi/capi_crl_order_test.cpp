// Of two CRLs of one CA, the newer counts for the CryptoAPI engine through
// the dispatcher, also when the CA issued both within one second (the same
// thisUpdate; the CRL number tells the newer), whichever of the two the CRL
// folder lists first or the host takes in last.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../support/crl_pair.h"
#include "cx_results_capi.h"
#include "capi_hub_mt.h"

namespace {

using capimt::Hub;

class CapiCrlOrder : public capimt::THubFixture {
 protected:
  CapiCrlOrder() : THubFixture("cx_capi_crl_order_") {}
};

// A correspondent's signature verified by a fresh engine whose CRL folder
// holds the two CRLs, or by an engine whose folder holds one of them after
// IncludeCRL of the other: refused as revoked exactly when the newer lists
// the correspondent.
TEST_F(CapiCrlOrder, TheNewerOfTwoCrlsOfOneSecondCounts) {
  CxhubEngine* two = Open("ab/two.cer", false);
  const std::vector<uint8_t> data(512, 0x5A);
  const std::vector<uint8_t> sig = Sign(two, data, true);
  ASSERT_FALSE(sig.empty());
  const struct {
    const char* Name;
    bool NewerLists;
    bool OlderFirst;  // listed first in the folder, or in it before the other is taken in
    bool Included;    // the second taken in by IncludeCRL
  } kCases[] = {
      {"the newer revokes, listed second", true, true, false},
      {"the newer revokes, listed first", true, false, false},
      {"the older revokes, listed first", false, true, false},
      {"the older revokes, listed second", false, false, false},
      {"the newer revokes, taken in last", true, true, true},
      {"the newer revokes, taken in first", true, false, true},
      {"the older revokes, taken in first", false, true, true},
      {"the older revokes, taken in last", false, false, true},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = "crl" + std::to_string(i), work = FDir + "/pair" + std::to_string(i++);
    // CRL numbers 0x7F and 0x80: the higher one's DER begins with a zero.
    const cxtest::TCrlPair pair = cxtest::MakeCrlPair(work, FDir + "/ca/ca.cer", FDir + "/ca.key", FDir + "/ab/two.cer",
                                                      c.NewerLists, "7F", " -engine gost", "md_gost94");
    const std::string& first = c.OlderFirst ? pair.Older : pair.Newer;
    const std::string& second = c.OlderFirst ? pair.Newer : pair.Older;
    CxhubEngine* e = nullptr;
    if (c.Included) {
      std::filesystem::create_directories(FDir + "/" + folder);
      cxtest::files::WriteFile(FDir + "/" + folder + "/first.crl", first);
      cxtest::files::WriteFile(work + "/delivered.crl", second);
      e = Open("one.pem", true, folder);
      const bool firstLists = c.OlderFirst != c.NewerLists;
      ASSERT_EQ(Verify(e, data, sig), firstLists ? CX_CAPI_CHAIN_REVOKED : 0);
      ASSERT_EQ(Hub().IncludeCRL(e, capimt::U16(work + "/delivered.crl").c_str()), 0);
    } else {
      cxtest::PlaceCrlsInReadingOrder(FDir + "/" + folder, first, second);
      e = Open("one.pem", true, folder);
    }
    std::u16string signer;
    EXPECT_EQ(Verify(e, data, sig, &signer), c.NewerLists ? CX_CAPI_CHAIN_REVOKED : 0);
    if (!c.NewerLists) {
      EXPECT_EQ(signer, u"Corr Two");
    }
  }
}

}  // namespace
