// GOST envelopes opened by the CryptoAPI engine through the dispatcher, as a
// host opens them: every form openssl makes for a GOST R 34.10-2001 or
// 2012 (256 and 512 bits) recipient opens to exactly openssl's plaintext,
// the MAC of the forms that carry one guards their content, and envelopes
// whose key transport is damaged (each length inside it wrong, forms no
// key opens) are refused as bad data with the host's buffer as it was.
// Each damaged envelope is opened in a child process, so that an abort
// fails its one check.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capi_api.h"
#include "cxhub2x.h"
#include "../../support/ber_layouts.h"
#include "../../support/damaged_envelopes.h"
#include "../../support/gost_envelope_forms.h"
#include "../../support/hub_binding.h"
#include "../../support/test_files_util.h"
#include "capi_home.h"

namespace {

#define CAPI_ENVELOPE_ENTRIES(X) \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(DecodeData) X(GetCryptoErrorString)

CX_TEST_HUB(CAPI_ENVELOPE_ENTRIES)

using Bytes = std::vector<uint8_t>;
using cxtest::files::WriteFile;

constexpr int32_t kBadData = int32_t(NTE_BAD_DATA);

// The recipients, each with a key of its own in the provider of its kind.
struct TUser {
  const char* File;  // <File>.pem and <File>.key in the folder
  const char* Name;  // common name and container
  const char* Provider;
  bool Gost2012;
};
const TUser kUsers[] = {
    {"u2001", "User 2001", "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", false},
    {"u256", "User 256", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", true},
    {"u512", "User 512", "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", true},
};

// A user with an RSA key, its certificate its own.
const TUser kRsaUser{"ursa", "User RSA", "Microsoft Enhanced Cryptographic Provider v1.0", false};

// A CA and the users, their keys seeded into the stand-in's containers.
std::string MakeUsersCommand() {
  std::string cmd =
      "mkdir -p ca && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
      " -keyout ca.key -subj '/CN=Envelope CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
      " -out ca/ca.cer";
  int serial = 0x501;
  for (const TUser& u : kUsers) {
    const std::string f = u.File;
    const std::string algorithm = f == "u2001" ? "gost2001" : f == "u256" ? "gost2012_256" : "gost2012_512";
    cmd += " && openssl req -engine gost -new -newkey " + algorithm + " -pkeyopt paramset:A -nodes -keyout " + f +
           ".key -subj '/CN=" + u.Name + "' -out " + f + ".csr && openssl x509 -engine gost -req -in " + f +
           ".csr -CA ca/ca.cer -CAkey ca.key -set_serial " + std::to_string(serial++) + " -days 10 -out " + f +
           ".pem && '" + CX_BIN_DIR + "/capitool' import --provider '" + u.Provider + "' --container '" + u.Name +
           "' --key " + f + ".key --cert " + f + ".pem";
  }
  return cmd + " && openssl req -new -newkey rsa:1024 -nodes -keyout ursa.key -subj '/CN=" + kRsaUser.Name +
         "' -out ursa.csr && openssl x509 -engine gost -req -in ursa.csr -CA ca/ca.cer -CAkey ca.key -set_serial " +
         std::to_string(serial) + " -days 10 -out ursa.pem && '" + CX_BIN_DIR + "/capitool' import --provider '" + kRsaUser.Provider +
         "' --container '" + kRsaUser.Name + "' --key ursa.key --cert ursa.pem";
}

class CapiEnvelopes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Hub().Lib, nullptr) << dlerror();
    ASSERT_TRUE(FHome.Cached("capi-envelope-users", MakeUsersCommand()));
    FPlain.resize(777);
    for (size_t i = 0; i < FPlain.size(); ++i) FPlain[i] = uint8_t(i * 7 + 3);
    WriteFile(FDir + "/plain.bin", FPlain);
  }
  void TearDown() override {
    for (CxhubEngine* e : FEngines) Hub().DoneCryptoEngine(e);
  }

  // The engine whose own user (certificate and key) is aUser.
  CxhubEngine* Engine(const TUser& aUser) {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FEngines.push_back(e);
    const auto set = [&](int32_t n, const std::string& v) {
      EXPECT_EQ(Hub().SetCryptoParamValue(e, n, std::u16string(v.begin(), v.end()).c_str()), 0) << n;
    };
    set(1, aUser.Provider);
    set(3, FDir + "/" + aUser.File + ".pem");
    set(4, FDir + "/ca");
    set(22, "CN");
    set(23, "CN");
    return e;
  }

  // aCheck(engine, name, envelope) for each of aEnvelopes, with the engine
  // of the user whose file name the envelope's name begins with.
  template <class F>
  void ForEachUser(const std::map<std::string, Bytes>& aEnvelopes, F aCheck) {
    for (const TUser& u : kUsers) {
      CxhubEngine* e = Engine(u);
      ASSERT_NE(e, nullptr);
      for (const auto& [name, env] : aEnvelopes)
        if (name.rfind(std::string(u.File) + "-", 0) == 0) aCheck(e, name, env);
    }
  }

  // openssl's envelopes of plain.bin, each checked to be there.
  std::map<std::string, Bytes> Openssl(const std::map<std::string, cxtest::TOpensslEnvelope>& aForms) {
    std::map<std::string, Bytes> out = cxtest::OpensslEnvelopes(FDir, "plain.bin", aForms);
    for (const auto& [name, env] : out) EXPECT_FALSE(env.empty()) << name;
    return out;
  }

  // openssl's envelopes of both OMAC forms (Magma and Kuznyechik CTR-ACPKM
  // with OMAC) for the user of 512 bits, by name.
  std::map<std::string, Bytes> OmacEnvelopes() {
    return Openssl(
        {{"magma", {"-magma-ctr-acpkm-omac u512.pem", ""}}, {"kuznyechik", {"-kuznyechik-ctr-acpkm-omac u512.pem", ""}}});
  }

  // DecodeData of a copy of aEnvelope in a buffer of its size: the result,
  // the content in aOut.
  int32_t Decode(CxhubEngine* e, const Bytes& aEnvelope, Bytes& aOut) {
    aOut = aEnvelope;
    int32_t size = int32_t(aOut.size());
    const int32_t r = Hub().DecodeData(e, aOut.data(), &size, nullptr);
    aOut.resize(r == 0 ? size_t(size) : aOut.size());
    return r;
  }

  capitest::TCapiHome FHome{"cx_capi_env_"};
  const std::string FDir = FHome.Dir();
  Bytes FPlain;
  std::vector<CxhubEngine*> FEngines;
};

// Every form openssl makes for each recipient opens to its plaintext: GOST
// 28147-89 in each parameter set, and for GOST R 34.10-2012 keys the Magma
// and Kuznyechik CTR-ACPKM ciphers with their key exports, with OMAC and
// without.
TEST_F(CapiEnvelopes, EveryFormOpensslMakesOpensToItsPlaintext) {
  std::map<std::string, cxtest::TOpensslEnvelope> forms;
  for (const TUser& u : kUsers) forms.merge(cxtest::EveryGostEnvelopeForm(u.File, u.File + std::string(".pem"), u.Gost2012));
  ForEachUser(Openssl(forms), [&](CxhubEngine* e, const std::string& name, const Bytes& env) {
    SCOPED_TRACE(name);
    Bytes out;
    EXPECT_EQ(Decode(e, env, out), 0);
    EXPECT_EQ(out, FPlain);
  });
}

// Content of several key sections of the CTR-ACPKM ciphers (8 KiB for
// Magma, 256 KiB for Kuznyechik in CMS content), as openssl encrypts it,
// opens to its plaintext with each cipher, with OMAC and without. Before,
// the content went wrong after the first 1 KiB (Magma) or 4 KiB
// (Kuznyechik): answer 0 with other bytes, and the OMAC forms failed their
// MAC (bad data).
TEST_F(CapiEnvelopes, CtrAcpkmContentOfManySectionsOpensToItsPlaintext) {
  CxhubEngine* e = Engine(kUsers[1]);
  ASSERT_NE(e, nullptr);
  cxtest::ExpectAcpkmEnvelopesOfManySectionsOpen(FDir, "u256.pem",
                                                 [&](const Bytes& env, Bytes& out) { return Decode(e, env, out); });
}

// A large envelope (its content of many of the pieces it is decrypted in)
// opens to its plaintext, and so does one that openssl streams (BER:
// indefinite lengths, the content in pieces of 4 KiB), with GOST 28147-89
// and the CTR-ACPKM ciphers (the large content spans twelve of Magma's key
// sections).
TEST_F(CapiEnvelopes, LargeAndStreamedEnvelopesOpenToTheirPlaintext) {
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + 5);
  WriteFile(FDir + "/big.bin", big);
  struct TForm {
    const char* Plain;
    std::string Options;
    const Bytes& Content;
    uint8_t Byte1;  // the second byte: the long form of a definite length, or an indefinite one
  };
  const TForm forms[] = {{"big.bin", "-gost89 u512.pem", big, 0x83},
                         {"big.bin", "-stream -gost89 u512.pem", big, 0x80},
                         {"big.bin", "-stream -magma-ctr-acpkm u512.pem", big, 0x80},
                         {"big.bin", "-stream -kuznyechik-ctr-acpkm-omac u512.pem", big, 0x80}};
  CxhubEngine* e = Engine(kUsers[2]);
  ASSERT_NE(e, nullptr);
  for (const TForm& f : forms) {
    SCOPED_TRACE(f.Options);
    const Bytes env = cxtest::OpensslEnvelopes(FDir, f.Plain, {{"form", {f.Options, ""}}}).at("form");
    ASSERT_GT(env.size(), 2u);
    EXPECT_EQ(env[1], f.Byte1);
    Bytes out;
    EXPECT_EQ(Decode(e, env, out), 0);
    EXPECT_EQ(out, f.Content);
  }
}

// Envelopes written anew in each BER layout a peer's software may use
// (ber_layouts.h: indefinite lengths, the content and the encrypted keys in
// pieces of 1 byte to more than the 16 KiB the content is decrypted in,
// nested or not, lengths in long forms) open to their plaintext, with GOST
// 28147-89 and with Kuznyechik CTR-ACPKM with OMAC (whose MAC checks the
// content whole); openssl opens every layout of GOST 28147-89 too.
TEST_F(CapiEnvelopes, EnvelopesInEveryBerLayoutOpenToTheirPlaintext) {
  const Bytes big = cxtest::LongLayoutContent();
  WriteFile(FDir + "/big.bin", big);
  const std::map<std::string, Bytes> envelopes = cxtest::OpensslEnvelopes(
      FDir, "big.bin", {{"gost89", {"-gost89 u512.pem", ""}}, {"kuznyechik-omac", {"-kuznyechik-ctr-acpkm-omac u512.pem", ""}}});
  CxhubEngine* e = Engine(kUsers[2]);
  ASSERT_NE(e, nullptr);
  for (const auto& [name, env] : envelopes) {
    ASSERT_FALSE(env.empty()) << name;
    for (const cxtest::TBerLayout& layout : cxtest::kBerLayouts) {
      SCOPED_TRACE(name + ", " + layout.Name);
      const Bytes ber = cxtest::InBer(env, layout);
      ASSERT_FALSE(ber.empty());
      if (name == "gost89") {
        // openssl's command opens no CTR-ACPKM content this long: the
        // layouts are shown sound with GOST 28147-89.
        ASSERT_EQ(cxtest::OpensslLayoutFault(FDir, ber, FDir + "/u512.pem", FDir + "/u512.key", big), "");
      }
      Bytes out;
      EXPECT_EQ(Decode(e, ber, out), 0);
      EXPECT_TRUE(out == big);
    }
  }
}

// Envelopes in BER whose content in pieces is damaged (a piece of another
// type, pieces nested past the limit, a piece over the string that holds
// it, the end-of-contents missing) are refused, the buffer and its size as
// they were.
TEST_F(CapiEnvelopes, EnvelopesInBerWithDamagedPiecesAreRefused) {
  const std::map<std::string, Bytes> envelopes = Openssl({{"gost89", {"-gost89 u512.pem", ""}}});
  CxhubEngine* e = Engine(kUsers[2]);
  ASSERT_NE(e, nullptr);
  for (const cxtest::TBerLayout& layout : cxtest::kDamagedBerLayouts) {
    SCOPED_TRACE(layout.Name);
    const Bytes damaged = cxtest::InBer(envelopes.at("gost89"), layout);
    Bytes buffer = damaged;
    int32_t size = int32_t(buffer.size());
    EXPECT_NE(Hub().DecodeData(e, buffer.data(), &size, nullptr), 0);
    EXPECT_EQ(size, int32_t(damaged.size()));
    EXPECT_TRUE(buffer == damaged);
  }
}

// The MAC of the OMAC forms guards their content: an envelope whose MAC or
// content is altered is refused, the buffer as it was; the same envelope
// unaltered opens.
TEST_F(CapiEnvelopes, TheMacOfTheOmacFormsGuardsTheirContent) {
  const std::map<std::string, Bytes> envelopes = OmacEnvelopes();
  CxhubEngine* e = Engine(kUsers[2]);
  ASSERT_NE(e, nullptr);
  for (const auto& [name, env] : envelopes) {
    Bytes out;
    ASSERT_EQ(Decode(e, env, out), 0) << name;
    EXPECT_EQ(out, FPlain);
    const std::vector<cxtest::TDamagedEnvelope> altered = cxtest::AlteredMacOrContent(env);
    ASSERT_EQ(altered.size(), 2u);
    for (const cxtest::TDamagedEnvelope& a : altered) {
      SCOPED_TRACE(name + ": " + a.Name);
      Bytes buf = a.Envelope;
      int32_t size = int32_t(buf.size());
      EXPECT_EQ(Hub().DecodeData(e, buf.data(), &size, nullptr), kBadData);
      EXPECT_EQ(buf, a.Envelope);
      EXPECT_EQ(size, int32_t(a.Envelope.size()));
    }
  }
}

// The MAC attribute of the OMAC forms under a content cipher that has no
// MAC (an OMAC envelope of openssl's whose cipher OID is changed to the
// same cipher without OMAC) is bad data, the host's buffer and size as they
// were. Before, the envelope opened with answer 0 to bytes that were not
// its plaintext, the MAC dropped without a word.
TEST_F(CapiEnvelopes, TheMacAttributeUnderACipherWithoutMacIsBadData) {
  const std::map<std::string, Bytes> envelopes = OmacEnvelopes();
  CxhubEngine* e = Engine(kUsers[2]);
  ASSERT_NE(e, nullptr);
  for (const auto& [name, env] : envelopes) {
    SCOPED_TRACE(name);
    const Bytes plainCipher = cxtest::OmacCipherMadePlain(env);
    ASSERT_FALSE(plainCipher.empty());
    Bytes buf = plainCipher;
    int32_t size = int32_t(buf.size());
    EXPECT_EQ(Hub().DecodeData(e, buf.data(), &size, nullptr), kBadData);
    EXPECT_EQ(buf, plainCipher);
    EXPECT_EQ(size, int32_t(plainCipher.size()));
  }
}

// An envelope whose key transport is damaged, each length inside it wrong
// or in a form no key opens, or that has a key agreement for the recipient
// in a form the GOST engine reads unchecked, is refused as bad data ("Bad
// Data."), the host's buffer and size as they were: never an abort, never
// content that is not the plaintext. Before, a wrong length aborted the
// host inside the GOST engine, such a key agreement crashed it, and a key
// transport that did not unwrap opened to noise.
TEST_F(CapiEnvelopes, DamagedKeyTransportsAndAgreementsAreRefusedAsBadData) {
  std::map<std::string, cxtest::TOpensslEnvelope> forms;
  for (const TUser& u : kUsers) forms.merge(cxtest::KeyTransportForms(u.File, u.File + std::string(".pem"), u.Gost2012));
  ForEachUser(Openssl(forms), [&](CxhubEngine* e, const std::string& name, const Bytes& env) {
    // The envelope undamaged opens (and the key is loaded before the
    // children, each of which would load it again).
    Bytes out;
    ASSERT_EQ(Decode(e, env, out), 0) << name;
    EXPECT_EQ(out, FPlain);
    const std::vector<cxtest::TDamagedEnvelope> damaged = cxtest::DamagedRecipients(env);
    ASSERT_GT(damaged.size(), 20u) << name;
    const std::vector<std::string> answers =
        cxtest::OpenInChildren(damaged, [&](uint8_t* p, int32_t* n) { return Hub().DecodeData(e, p, n, nullptr); });
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(name + ": " + damaged[i].Name);
      EXPECT_FALSE(damaged[i].Envelope.empty());
      EXPECT_EQ(answers[i], "answer " + std::to_string(kBadData));
    }
  });
  std::vector<char16_t> text(512, 0);
  Hub().GetCryptoErrorString(FEngines.front(), kBadData, text.data());
  EXPECT_EQ(std::u16string(text.data()).find(u"Bad Data."), 0u);
}

// Key agreements (KeyAgreeRecipientInfo) of the GOST key exports, sound in
// form and addressed to the user, in a GOST 28147-89 envelope for a GOST R
// 34.10-2012 user (256 and 512 bits), the originator's key one of the other
// user's curve: neither the engine's stand-in nor anyone it serves makes
// them, so they are left out of the envelope. Put
// before the user's key transport, the envelope opens to its plaintext;
// alone, they leave no recipient of the user's, and the answer is the one
// of an envelope for someone else. Before, libcrypto and the GOST engine
// freed memory twice and the host ended ("double free", SIGABRT or
// SIGSEGV). Each envelope opens in a child process of its own, which
// answers kNotThePlaintext when it opens to other bytes.
TEST_F(CapiEnvelopes, KeyAgreementsAreLeftOutOfTheEnvelope) {
  constexpr int32_t kNotThePlaintext = INT32_MIN;
  const std::map<std::string, Bytes> envelopes =
      Openssl({{"u256", {"-gost89 u256.pem", ""}}, {"u512", {"-gost89 u512.pem", ""}}});
  // The answer to an envelope for someone else: u512's opened by u256.
  CxhubEngine* other = Engine(kUsers[1]);
  ASSERT_NE(other, nullptr);
  Bytes out;
  const int32_t notForTheUser = Decode(other, envelopes.at("u512"), out);
  EXPECT_EQ(notForTheUser, int32_t(CRYPT_E_NO_DECRYPT_CERT));
  for (const TUser& u : {kUsers[1], kUsers[2]}) {
    CxhubEngine* e = Engine(u);
    ASSERT_NE(e, nullptr);
    // The key loaded before the children, each of which would load it again.
    ASSERT_EQ(Decode(e, envelopes.at(u.File), out), 0);
    const std::vector<cxtest::TKeyAgreementEnvelope> agreements =
        cxtest::KeyAgreementEnvelopes(envelopes.at(u.File), envelopes.at(std::string(u.File) == "u256" ? "u512" : "u256"));
    ASSERT_EQ(agreements.size(), 4u);
    for (const cxtest::TKeyAgreementEnvelope& a : agreements) {
      SCOPED_TRACE(std::string(u.File) + ": " + a.Name);
      const std::string answer = cxtest::AnswerInChild([&]() -> int32_t {
        Bytes content;
        const int32_t r = Decode(e, a.Envelope, content);
        return r == 0 && content != FPlain ? kNotThePlaintext : r;
      });
      EXPECT_EQ(answer, "answer " + std::to_string(a.Alone ? notForTheUser : 0));
    }
  }
}

// openssl's RC4 envelope for an RSA recipient opens (its cipher comes from
// OpenSSL's legacy provider, and its parameters are an empty IV), and an
// RSA key transport that does not unwrap is bad data too, the host's
// buffer and size as they were: libcrypto's random content key (its answer
// to a PKCS#1 padding that fails, against padding oracles) never reaches the
// host, where a stream cipher such as RC4 would open it to noise. openssl
// itself opens such an envelope to noise without its -debug_decrypt.
TEST_F(CapiEnvelopes, RsaKeyTransportThatDoesNotUnwrapIsBadData) {
  cxtest::files::Shell("cd '" + FDir + "' && openssl cms -encrypt -provider legacy -provider default -rc4 -binary"
                       " -outform DER -in plain.bin -out rsa.env ursa.pem");
  const Bytes env = cxtest::files::ReadFile(FDir + "/rsa.env");
  ASSERT_FALSE(env.empty());
  CxhubEngine* e = Engine(kRsaUser);
  ASSERT_NE(e, nullptr);
  Bytes out;
  ASSERT_EQ(Decode(e, env, out), 0);
  EXPECT_EQ(out, FPlain);
  // A bit of the middle of the RSA-encrypted content key flipped.
  const uint8_t kEncryptedKey[] = {0x04, 0x81, 0x80};
  const auto at = std::search(env.begin(), env.end(), std::begin(kEncryptedKey), std::end(kEncryptedKey));
  ASSERT_NE(at, env.end());
  Bytes damaged = env;
  damaged[size_t(at - env.begin()) + 3 + 64] ^= 0x01;
  Bytes buf = damaged;
  int32_t size = int32_t(buf.size());
  EXPECT_EQ(Hub().DecodeData(e, buf.data(), &size, nullptr), kBadData);
  EXPECT_EQ(buf, damaged);
  EXPECT_EQ(size, int32_t(damaged.size()));
}

}  // namespace
