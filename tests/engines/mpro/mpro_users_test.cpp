// Several users and trust settings of the Message-PRO engine in one host
// process, through cxhub2x.so: each engine object opens only the envelopes
// made for its own key set (openssl's cms -decrypt judges who can open
// what) and trusts only its own CA and CRL folders, whatever another
// object of the process loaded or cleared.
#include <cstdlib>

#include "mpro_hub.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

// A user of the shared PKI whose CA or CRL folder the test empties.
void WithoutCa(const TUserDirs& u) { fs::remove(u.dir / "ca/ca.cer"); }
void WithoutCrl(const TUserDirs& u) { fs::remove(u.dir / "crl/ca.crl"); }

class MproUsers : public MproHubTest {
 protected:
  // An engine object of the user; objects of users with different folders
  // work in contexts of their own.
  CxhubEngine* Engine(const TUserDirs& u) { return UserEngine(u.dir / "self.pem", u.dir / "keys", u); }
  std::string Openssl(const std::string& args, int* status) {
    return Shell(std::string(kOpenssl) + " cms" + kEngine + " " + args + " 2>/dev/null", status);
  }
  // openssl's answer to who opens the envelope: the plaintext, or "" when
  // the user's certificate and key do not open it.
  std::string OpensslOpens(const std::string& envFile, const std::string& who) {
    const Pki& pki = Pki::Get();
    int status = 0;
    std::string plain = Openssl("-decrypt -binary -inform DER -in " + envFile + " -recip " + (pki / (who + ".pem")) +
                                    " -inkey " + (pki / (who + ".key")),
                                &status);
    return status == 0 ? plain : std::string();
  }
  // DecodeData of a copy of the envelope: the code, and the plaintext on 0.
  int32_t Decode(CxhubEngine* e, const Bytes& env, std::string& plain) {
    Bytes copy = env;
    int32_t n = int32_t(copy.size());
    char16_t uid[800] = {};
    const int32_t r = Hub().DecodeData(e, copy.data(), &n, uid);
    plain = r == 0 ? std::string(copy.begin(), copy.begin() + n) : std::string();
    return r;
  }
  // A signature of data_ by a user of the shared PKI (no certificate inside).
  Bytes SignedBy(const std::string& who) {
    const Pki& pki = Pki::Get();
    WriteFile(tmp / "data", Bytes(data_.begin(), data_.end()));
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
          (pki / (who + ".pem")) + " -inkey " + (pki / (who + ".key")) + " -in " + (tmp / "data") + " -out " +
          (tmp / "sig"));
    return ReadFile(tmp / "sig");
  }
  int32_t Verify(CxhubEngine* e, const Bytes& sig) {
    std::vector<char16_t> uid(800, 0);
    Bytes copy = sig;
    return Hub().VerifyData(e, data_.data(), int32_t(data_.size()), copy.data(), int32_t(copy.size()), uid.data());
  }
  std::vector<uint8_t> data_ = {'p', 'a', 'y', ' ', '5', '0', '0'};
};

// Petrov's and Ivanov's engine objects in one process: an envelope made for
// Petrov alone (by Ivanov's object, and by openssl) opens for Petrov's
// object only, also after Petrov's object has loaded its key; one made for
// Ivanov alone opens for Ivanov's only; one made for both opens for both.
TEST_F(MproUsers, EachObjectOpensOnlyTheEnvelopesOfItsOwnKeySet) {
  const Pki& pki = Pki::Get();
  TUserDirs petrovDirs("pse", "Petrov"), ivanovDirs("pse");
  CxhubEngine* petrov = Engine(petrovDirs);
  CxhubEngine* ivanov = Engine(ivanovDirs);
  const std::string text = "payment order 500";
  WriteFile(tmp / "plain", text);
  auto encode = [&](CxhubEngine* e, const char16_t* uids) {
    std::vector<uint8_t> buf(text.begin(), text.end());
    buf.resize(text.size() + 2048);
    int32_t n = int32_t(text.size());
    EXPECT_EQ(Hub().EncodeData(e, buf.data(), &n, uids), 0);
    return Bytes(buf.begin(), buf.begin() + std::max(n, 0));
  };
  auto opensslEncode = [&](const std::string& recipients) {
    int status = 0;
    Openssl("-encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") + " -out " + (tmp / "made") + " " +
                recipients,
            &status);
    EXPECT_EQ(status, 0);
    return ReadFile(tmp / "made");
  };
  struct Case {
    const char* name;
    Bytes envelope;
    bool forPetrov, forIvanov;
  };
  const Case cases[] = {
      {"Ivanov's object for Petrov", encode(ivanov, u"Petrov"), true, false},
      {"openssl for Petrov", opensslEncode(pki / "Petrov.pem"), true, false},
      {"openssl for Ivanov", opensslEncode(pki / "Ivanov.pem"), false, true},
      {"Petrov's object for Ivanov", encode(petrov, u"Ivanov"), false, true},
      {"Ivanov's object for both", encode(ivanov, u"Petrov;Ivanov"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / "env", c.envelope);
    // openssl judges who can open it.
    EXPECT_EQ(OpensslOpens(tmp / "env", "Petrov"), c.forPetrov ? text : "");
    EXPECT_EQ(OpensslOpens(tmp / "env", "Ivanov"), c.forIvanov ? text : "");
    // The recipient's object first, so that its key is loaded when the
    // other object tries.
    CxhubEngine* order[2] = {c.forPetrov ? petrov : ivanov, c.forPetrov ? ivanov : petrov};
    for (CxhubEngine* e : order) {
      const bool opens = e == petrov ? c.forPetrov : c.forIvanov;
      std::string plain;
      EXPECT_EQ(Decode(e, c.envelope, plain), opens ? 0 : CX_MPRO_LIB_DECRYPT) << (e == petrov ? "Petrov" : "Ivanov");
      EXPECT_EQ(plain, opens ? text : "");
    }
  }
}

// An object whose CA folder is empty trusts no CA another object loaded: it
// answers as it does alone, before and after the other object verified.
TEST_F(MproUsers, AnObjectWithAnEmptyCaFolderTrustsNoOtherObjectsCa) {
  TUserDirs withCa("pse"), withoutCa("pse");
  WithoutCa(withoutCa);
  CxhubEngine* trusting = Engine(withCa);
  CxhubEngine* empty = Engine(withoutCa);
  const Bytes sig = SignedBy("Petrov");
  EXPECT_EQ(Verify(empty, sig), CX_MPRO_LIB_UNKNOWN_ISSUER);
  EXPECT_EQ(Verify(trusting, sig), 0);
  EXPECT_EQ(Verify(empty, sig), CX_MPRO_LIB_UNKNOWN_ISSUER);
  EXPECT_EQ(Verify(trusting, sig), 0);
}

// A CA with the subject of the real one but a key of its own, in one
// object's CA folder: the object with the real CA still verifies, whichever
// loaded its CA first, and the other one still refuses.
TEST_F(MproUsers, AnObjectTrustsItsOwnCaWhateverCaOfTheSameSubjectAnotherLoaded) {
  const std::string o = std::string(kOpenssl);
  RunOk(o + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " + (tmp / "other_ca.key"));
  RunOk(o + " req" + kEngine + " -new -x509 -days 365 -key " + (tmp / "other_ca.key") +
        " -subj /CN=Test\\ CA -out " + (tmp / "other_ca.pem") +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  TUserDirs realDirs("pse"), otherDirs("pse");
  fs::copy_file(tmp / "other_ca.pem", otherDirs.dir / "ca/ca.cer", fs::copy_options::overwrite_existing);
  CxhubEngine* other = Engine(otherDirs);
  CxhubEngine* real = Engine(realDirs);
  const Bytes sig = SignedBy("Petrov");
  const int32_t refused = Verify(other, sig);
  EXPECT_NE(refused, 0);
  EXPECT_EQ(Verify(real, sig), 0);
  EXPECT_EQ(Verify(other, sig), refused);
  EXPECT_EQ(Verify(real, sig), 0);
}

// Three objects: one with the CA and its CRL (which revokes Sidorov), one
// with the CA and no CRL, one with neither. Each answers as its own folders
// say, in any order and after ClearCash in any of them.
TEST_F(MproUsers, EachObjectAnswersByItsOwnFoldersWhateverAnotherClears) {
  TUserDirs full("pse"), noCrl("pse"), none("pse");
  WithoutCrl(noCrl);
  WithoutCa(none);
  WithoutCrl(none);
  CxhubEngine* objects[3] = {Engine(full), Engine(noCrl), Engine(none)};
  const Bytes petrov = SignedBy("Petrov"), sidorov = SignedBy("Sidorov");
  // Answers of each object for Petrov's and Sidorov's signatures.
  const int32_t want[3][2] = {{0, CX_MPRO_LIB_REVOKED},
                              {0, 0},
                              {CX_MPRO_LIB_UNKNOWN_ISSUER, CX_MPRO_LIB_UNKNOWN_ISSUER}};
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Verify(objects[i], petrov), want[i][0]) << "object " << i;
      EXPECT_EQ(Verify(objects[i], sidorov), want[i][1]) << "object " << i;
    }
  };
  check("first");
  for (int cleared = 0; cleared < 3; ++cleared) {
    Hub().ClearCash(objects[cleared]);
    // The others first, before the cleared one loads again.
    for (int i = 1; i <= 3; ++i) {
      const int at = (cleared + i) % 3;
      SCOPED_TRACE("after ClearCash of object " + std::to_string(cleared));
      EXPECT_EQ(Verify(objects[at], petrov), want[at][0]) << "object " << at;
      EXPECT_EQ(Verify(objects[at], sidorov), want[at][1]) << "object " << at;
    }
  }
  check("last");
}

// With a library that keeps one set of keys and CAs for the whole process
// (no sessions), ClearCash in one object clears them for every object, and
// each loads its own again: the other object still signs afterwards.
[[noreturn]] void SignAfterAnotherObjectClearedWithoutSessions() {
  setenv("CX_LIBRARY_ALIASES",
         ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_sessions/mespro3.so").c_str(), 1);
  if (!Hub().Lib) std::exit(3);
  static TUserDirs u("pse");
  auto engine = [&](const std::string& certs) {
    CxhubEngine* e = Hub().InitCryptoEngine(kType);
    Hub().SetCryptoParamValue(e, 1, U16(u.dir / "self.pem").c_str());
    Hub().SetCryptoParamValue(e, 2, U16(certs).c_str());
    Hub().SetCryptoParamValue(e, 3, U16(u.dir / "keys").c_str());
    Hub().SetCryptoParamValue(e, 22, u"3600");
    return e;
  };
  // Other certificate folders: contexts of their own.
  CxhubEngine* first = engine(u.dir / "certs");
  CxhubEngine* second = engine(u.dir / "ca");
  std::vector<uint8_t> data = {1, 2, 3};
  auto signs = [&](CxhubEngine* e) {
    std::vector<uint8_t> sig(9216);
    int32_t n = int32_t(sig.size());
    return Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr) == 0;
  };
  bool ok = signs(first) && signs(second);
  Hub().ClearCash(first);
  ok = ok && signs(second) && signs(first);
  std::exit(ok ? 0 : 1);
}

TEST(MproUsersDeath, WithoutSessionsClearCashMakesEveryObjectLoadAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignAfterAnotherObjectClearedWithoutSessions(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest
