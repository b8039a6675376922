// A CA that changed its key several times keeps a CRL per key in the CRL
// folder: for the Message-PRO engine through the dispatcher each CRL counts
// for the certificates of the key that signed it only, whichever keys of
// the name the folder's CRLs come from, at the first verification of an
// engine object and at every later one.
#include <filesystem>
#include <string>
#include <vector>

#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

// Four keys of the CA name "Rolled CA" (ca1.pem to ca4.pem, self-signed,
// with their key identifiers), users issued by keys 1, 3 and 4 (u1, u3,
// u4: serials 0x5101, 0x5103, 0x5104, naming their issuer's key), and the
// CRLs the openssl command makes: key 1's revoking u1, key 2's listing the
// serials of u3 and u4 (which key 2 did not issue), key 4's listing
// nobody; key 3 has none. forged.crl is a CRL of the name that no trusted
// key signed (a fifth key's, not in the CA folder) listing u3.
struct TRolledCa {
  cxtest::TTempFolder dir;
  TRolledCa() {
    const std::string o = std::string(kOpenssl), d = dir.Path();
    const auto key = [&](const std::string& name) {
      RunOk(o + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " + d + "/" + name + ".key");
    };
    for (const char* ca : {"ca1", "ca2", "ca3", "ca4", "ca5"}) {
      key(ca);
      RunOk(o + " req" + kEngine + " -new -x509 -days 365 -key " + d + "/" + ca + ".key -subj /CN=Rolled\\ CA -out " +
            d + "/" + ca + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    }
    WriteFile(d + "/user.ext", std::string("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"));
    for (const char* n : {"1", "3", "4"}) {
      const std::string user = d + "/u" + n;
      key("u" + std::string(n));
      RunOk(o + " req" + kEngine + " -new -key " + user + ".key -subj /CN=User\\ " + n + "/O=Bank -out " + user +
            ".csr");
      RunOk(o + " x509" + kEngine + " -req -in " + user + ".csr -CA " + d + "/ca" + n + ".pem -CAkey " + d + "/ca" + n +
            ".key -set_serial 0x510" + n + " -days 30 -extfile " + d + "/user.ext -out " + user + ".pem");
    }
    // Each CRL from a database written here: the serials it revokes.
    const auto crl = [&](const std::string& ca, const std::string& out, std::vector<const char*> serials) {
      std::string index;
      for (const char* s : serials) index += std::string("R\t351231000000Z\t250101000000Z\t") + s + "\tunknown\t/CN=X\n";
      WriteFile(d + "/" + out + ".txt", index);
      WriteFile(d + "/" + out + ".cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/" + out +
                                            ".txt\ndefault_md=md_gost94\n");
      RunOk(o + " ca" + kEngine + " -config " + d + "/" + out + ".cnf -cert " + d + "/" + ca + ".pem -keyfile " + d +
            "/" + ca + ".key -gencrl -crldays 30 -out " + d + "/" + out + ".crl");
    };
    crl("ca1", "key1", {"5101"});
    crl("ca2", "key2", {"5103", "5104"});
    crl("ca4", "key4", {});
    crl("ca5", "forged", {"5103"});
    WriteFile(d + "/data", std::string("pay"));
    for (const char* n : {"1", "3", "4"})
      RunOk(o + " cms" + kEngine + " -sign -binary -outform DER -signer " + d + "/u" + n + ".pem -inkey " + d + "/u" +
            n + ".key -in " + d + "/data -out " + d + "/u" + n + ".sig");
  }
  static const TRolledCa& Get() {
    static TRolledCa ca;
    return ca;
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

class MproCrlKeys : public MproHubTest {
 protected:
  int32_t Verify(CxhubEngine* e, const std::string& aUser) {
    const TRolledCa& ca = TRolledCa::Get();
    const Bytes data = ReadFile(ca / "data"), sig = ReadFile(ca / (aUser + ".sig"));
    std::vector<char16_t> uid(800, 0);
    return Hub().VerifyData(e, data.data(), int32_t(data.size()), const_cast<uint8_t*>(sig.data()),
                            int32_t(sig.size()), uid.data());
  }
};

TEST_F(MproCrlKeys, EachKeysCrlCountsForThatKeysCertificatesOnly) {
  const TRolledCa& ca = TRolledCa::Get();
  const struct {
    const char* name;
    std::vector<const char*> crls;
    int32_t u1, u3, u4;
  } kCases[] = {
      {"the CRLs of keys 1, 2 and 4", {"key1", "key2", "key4"}, CX_MPRO_LIB_REVOKED, 0, 0},
      // No CRL of key 3 counts for u3; one that no trusted key signed is a
      // bad CRL signature for it, and nothing for those whose key has one.
      {"and a CRL no trusted key signed", {"key1", "key2", "key4", "forged"}, CX_MPRO_LIB_REVOKED,
       CX_MPRO_LIB_CRL_SIGNATURE_BAD, 0},
      {"key 2's CRL alone", {"key2"}, 0, 0, 0},
      {"key 2's CRL and the unsigned one", {"key2", "forged"}, CX_MPRO_LIB_CRL_SIGNATURE_BAD,
       CX_MPRO_LIB_CRL_SIGNATURE_BAD, CX_MPRO_LIB_CRL_SIGNATURE_BAD},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TUserDirs u("pse");
    for (int k = 1; k <= 4; ++k)
      fs::copy_file(ca / ("ca" + std::to_string(k) + ".pem"), u.dir / ("ca/rolled" + std::to_string(k) + ".cer"));
    for (const char* f : c.crls) fs::copy_file(ca / (std::string(f) + ".crl"), u.dir / ("crl/" + std::string(f) + ".crl"));
    for (const char* user : {"u1", "u3", "u4"})
      fs::copy_file(ca / (std::string(user) + ".pem"), u.dir / ("certs/" + std::string(user) + ".cer"));
    // The answers at the first verification of each user, by an engine
    // object of its own, then again in one engine in another order.
    for (const auto& [user, expected] : {std::pair{"u1", c.u1}, std::pair{"u3", c.u3}, std::pair{"u4", c.u4}}) {
      CxhubEngine* first = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
      EXPECT_EQ(Verify(first, user), expected) << user << " first";
      Hub().ClearCash(first);
    }
    CxhubEngine* e = UserEngine(u.dir / "self.pem", u.dir / "keys", u);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Verify(e, "u4"), c.u4) << round;
      EXPECT_EQ(Verify(e, "u3"), c.u3) << round;
      EXPECT_EQ(Verify(e, "u1"), c.u1) << round;
    }
  }
}

}  // namespace
}  // namespace mptest
