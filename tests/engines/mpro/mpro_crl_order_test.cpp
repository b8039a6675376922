// Of two CRLs of one CA in the CRL folder, the newer counts for the
// Message-PRO engine through the dispatcher, also when the CA issued both
// within one second (the same thisUpdate; the CRL number tells the newer),
// whichever of the two the folder holds first.
#include <filesystem>
#include <string>
#include <vector>

#include "crl_pair.h"
#include "mpro_hub.h"

namespace mptest {
namespace {

class MproCrlOrder : public MproHubTest {};

// Petrov's signature verified by a fresh engine of Ivanov whose CRL folder
// holds the two CRLs: refused as revoked exactly when the newer lists
// Petrov.
TEST_F(MproCrlOrder, TheNewerOfTwoCrlsOfOneSecondCounts) {
  const Pki& pki = Pki::Get();
  const std::string data = "pay 200";
  WriteFile(tmp / "data", data);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / "Petrov") +
        ".pem -inkey " + (pki / "Petrov") + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  const Bytes sig = ReadFile(tmp / "sig");
  const struct {
    const char* Name;
    bool NewerLists;
    bool OlderFirst;
  } kCases[] = {
      {"the newer revokes, held second", true, true},
      {"the newer revokes, held first", true, false},
      {"the older revokes, held first", false, true},
      {"the older revokes, held second", false, false},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TUserDirs u("pse");
    std::filesystem::remove(u.dir / "crl/ca.crl");
    // CRL numbers 0x7F and 0x80: the higher one's DER begins with a zero.
    const cxtest::TCrlPair pair = cxtest::MakeCrlPair(tmp / ("pair" + std::to_string(i++)), pki / "ca.pem",
                                                      pki / "ca.key", pki / "Petrov.pem", c.NewerLists, "7F", kEngine,
                                                      "md_gost94");
    cxtest::PlaceCrlsInReadingOrder(u.dir / "crl", c.OlderFirst ? pair.Older : pair.Newer,
                                    c.OlderFirst ? pair.Newer : pair.Older);
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    std::vector<char16_t> uid(800, 0);
    EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
              c.NewerLists ? CX_MPRO_LIB_REVOKED : 0);
    if (!c.NewerLists) {
      EXPECT_EQ(std::u16string(uid.data()), u"Petrov");
    }
  }
}

}  // namespace
}  // namespace mptest
