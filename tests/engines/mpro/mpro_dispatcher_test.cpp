// The Message-PRO engine as a host drives it: cxhub2x.so loaded at run time,
// engine type "M-Pro v2.x", mespro3.so beside it, a GOST PKI made by the
// openssl command line, and openssl as the oracle for every signature and
// envelope.
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <map>

#include "ber_layouts.h"
#include "child_answer.h"
#include "damaged_envelopes.h"
#include "gost_envelope_forms.h"
#include "mpro_hub.h"
#include "pem_headers.h"

namespace mptest {
namespace {

std::u16string gPassword;
CxBool32 CX_STDCALL PasswordEx(const char16_t*, char16_t* buf, int32_t size) {
  if (gPassword.empty()) return 0;
  size_t n = std::min(gPassword.size(), size_t(size));
  std::copy(gPassword.begin(), gPassword.begin() + long(n), buf);
  buf[n] = 0;
  return -1;
}

class MproHost : public MproHubTest {
 protected:
  CxhubEngine* Engine(const TUserDirs& u, const char* keys = "keys") {
    return UserEngine(u.dir / "self.pem", u.dir / keys, u, &PasswordEx);
  }
  std::string Openssl(const std::string& args, int* status) {
    return Shell(std::string(kOpenssl) + " cms" + kEngine + " " + args, status);
  }
};

TEST_F(MproHost, FortySevenParametersAndTheirInfo) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  EXPECT_EQ(Hub().GetCryptoParamNumber(e), 47);
  int32_t type = 0, len = 0;
  ASSERT_EQ(Hub().GetParamInfo(e, 21, &type, nullptr, &len), 0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(len, 11);
  std::vector<char16_t> info(size_t(len), u'#');
  ASSERT_EQ(Hub().GetParamInfo(e, 21, &type, info.data(), &len), 0);
  EXPECT_EQ(std::u16string(info.data()), u"0\r\n1\r\n2\r\n3");
  len = 10;
  EXPECT_EQ(Hub().GetParamInfo(e, 21, &type, info.data(), &len), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(Hub().GetParamInfo(e, 48, &type, nullptr, &len), CX_MPRO_NO_SUCH_PARAM);
  EXPECT_EQ(Hub().GetParamInfo(e, 0, &type, nullptr, &len), CX_MPRO_NO_SUCH_PARAM);
  len = 100;
  std::vector<char16_t> info36(100, 0);
  ASSERT_EQ(Hub().GetParamInfo(e, 36, &type, info36.data(), &len), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(std::u16string(info36.data()), u"64");
}

TEST_F(MproHost, EngineLibraryLinksNoLibcrypto) {
  std::string out = Shell(std::string("readelf -d ") + CX_BIN_DIR + "/cx_mpro2x.so");
  EXPECT_NE(out.find("NEEDED"), std::string::npos);
  EXPECT_EQ(out.find("libcrypto"), std::string::npos);
}

TEST_F(MproHost, SignDataVerifiesInOpensslWithAndWithoutTheSignerCertificate) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
  WriteFile(tmp / "data", Bytes(data.begin(), data.end()));
  std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(e)));
  int32_t n = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, nullptr), 0);
  WriteFile(tmp / "sig", Bytes(sig.begin(), sig.begin() + n));
  const std::string verify = "-verify -binary -inform DER -in " + (tmp / "sig") + " -content " + (tmp / "data") +
                             " -CAfile " + (u.dir / "ca/ca.cer") + " -out /dev/null";
  int status = 0;
  Openssl(verify + " -certfile " + (u.dir / "self.pem"), &status);
  EXPECT_EQ(status, 0);
  Openssl(verify, &status);
  EXPECT_NE(status, 0);  // no certificate inside

  Set(e, 40, " 1 ");
  n = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, nullptr), 0);
  WriteFile(tmp / "sig", Bytes(sig.begin(), sig.begin() + n));
  Openssl(verify, &status);
  EXPECT_EQ(status, 0);
  Set(e, 40, "yes");  // only "1" includes it
  n = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, nullptr), 0);
  WriteFile(tmp / "sig", Bytes(sig.begin(), sig.begin() + n));
  Openssl(verify, &status);
  EXPECT_NE(status, 0);

  // Our own signature verifies through the engine, with the signer's UID.
  std::vector<char16_t> uid(800, u'#');
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), n, uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()), u"Ivanov");
  // Bad input is refused before any context.
  EXPECT_EQ(Hub().SignData(e, data.data(), 0, sig.data(), &n, nullptr), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), 0, uid.data()), CX_MPRO_BAD_ARGUMENT);
}

TEST_F(MproHost, VerifyDataOfCorrespondentsSignatures) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  std::vector<uint8_t> data = {'p', 'a', 'y', ' ', '1', '0', '0'};
  WriteFile(tmp / "data", Bytes(data.begin(), data.end()));
  const Pki& pki = Pki::Get();
  auto sign = [&](const std::string& who) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / who) +
          ".pem -inkey " + (pki / who) + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  std::vector<char16_t> uid(800, 0);
  Bytes sig = sign("Petrov");
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()), 0);
  EXPECT_EQ(std::u16string(uid.data()), u"Petrov");
  std::vector<uint8_t> altered = data;
  altered[0] ^= 1;
  EXPECT_EQ(Hub().VerifyData(e, altered.data(), int32_t(altered.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_SIGNATURE_BAD);
  // Self-signed: the strict code stays although the relaxed check passes;
  // without validity checks it verifies.
  sig = sign("self");
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_SELF_SIGNED);
  EXPECT_EQ(Hub().VerifySignWOCheckValidity(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()),
                                            uid.data()),
            CX_MPRO_LIB_SELF_SIGNED);  // the chain is still checked
  // Revoked by the CA's CRL: the strict code stands (the relaxed check
  // skips the chain and passes).
  sig = sign("Sidorov");
  EXPECT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_REVOKED);
  // A signer not in the certificates directory.
  std::filesystem::remove(u.dir / "certs/Petrov.cer");
  CxhubEngine* e2 = Engine(u);
  Set(e2, 2, u.dir / "ca");  // another directory: another context
  sig = sign("Petrov");
  EXPECT_EQ(Hub().VerifyData(e2, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_SIGNER_NOT_FOUND);
}

// The detail error file says in words what failed: the verification of
// altered data, a revoked signer, and that no library call failed when the
// engine itself found no signer certificate.
TEST_F(MproHost, DetailErrorFileSaysWhatFailed) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::string detail = tmp / "detail.txt";
  Set(e, 18, detail);
  std::vector<uint8_t> data = {'p', 'a', 'y', ' ', '3', '0', '0'};
  WriteFile(tmp / "data", Bytes(data.begin(), data.end()));
  const Pki& pki = Pki::Get();
  auto sign = [&](const std::string& who) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + (pki / who) +
          ".pem -inkey " + (pki / who) + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  std::vector<char16_t> uid(800, 0);
  auto lastLine = [&] {
    std::string text = ReadText(detail);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  };
  Bytes sig = sign("Petrov");
  std::vector<uint8_t> altered = data;
  altered[0] ^= 1;
  ASSERT_EQ(Hub().VerifyData(e, altered.data(), int32_t(altered.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_SIGNATURE_BAD);
  std::string line = lastLine();
  EXPECT_NE(line.find("error 163"), std::string::npos) << line;
  EXPECT_NE(line.find("the signature does not match the data"), std::string::npos) << line;
  EXPECT_NE(line.find("OpenSSL:"), std::string::npos) << line;  // libcrypto's own reason
  sig = sign("Sidorov");
  ASSERT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_REVOKED);
  line = lastLine();
  EXPECT_NE(line.find("error 23"), std::string::npos) << line;
  EXPECT_NE(line.find("certificate revoked"), std::string::npos) << line;
  std::filesystem::remove(u.dir / "certs/Petrov.cer");
  Set(e, 2, u.dir / "ca");  // another directory: another context
  sig = sign("Petrov");
  ASSERT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), sig.data(), int32_t(sig.size()), uid.data()),
            CX_MPRO_LIB_SIGNER_NOT_FOUND);
  // The engine found no signer certificate; no library call failed, and
  // the report does not repeat the earlier failure.
  line = lastLine();
  EXPECT_EQ(line.find("error 23"), std::string::npos) << line;
  EXPECT_NE(line.find("no library call failed"), std::string::npos) << line;
}

TEST_F(MproHost, EnvelopesBothWaysWithOpenssl) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const Pki& pki = Pki::Get();
  std::string text = "secret payment order";
  std::vector<uint8_t> buf(text.begin(), text.end());
  buf.resize(text.size() + 1024);
  int32_t n = int32_t(text.size());
  ASSERT_EQ(Hub().EncodeData(e, buf.data(), &n, u""), 0);  // to the own certificate
  WriteFile(tmp / "env", Bytes(buf.begin(), buf.begin() + n));
  int status = 0;
  std::string plain = Openssl("-decrypt -binary -inform DER -in " + (tmp / "env") + " -recip " + (pki / "Ivanov.pem") +
                                  " -inkey " + (pki / "Ivanov.key"),
                              &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plain, text);
  // openssl's envelope opens with DecodeData.
  WriteFile(tmp / "plain", text);
  Openssl("-encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") + " -out " + (tmp / "env2") + " " +
              (pki / "Ivanov.pem"),
          &status);
  ASSERT_EQ(status, 0);
  Bytes env = ReadFile(tmp / "env2");
  n = int32_t(env.size());
  char16_t uid[800] = {};
  ASSERT_EQ(Hub().DecodeData(e, env.data(), &n, uid), 0);
  EXPECT_EQ(std::string(env.begin(), env.begin() + n), text);
  // A recipient missing from the store: 134.
  buf.assign(text.begin(), text.end());
  buf.resize(text.size() + 2048);
  n = int32_t(text.size());
  EXPECT_EQ(Hub().EncodeData(e, buf.data(), &n, u"Petrov;Nobody"), CX_MPRO_LIB_RECIPIENT_NOT_FOUND);
}

// An envelope of the engine's own whose GOST 28147-89 parameters are
// damaged (the parameter set's OID broken as a hostile correspondent may
// send it, and other damage) answers 125 from DecodeData and leaves the
// buffer and its size as they were; before, the GOST engine's reader
// crashed the host. Each decode runs in a child process, so that a crash
// fails its check.
TEST_F(MproHost, DamagedCipherParametersAnswer125WithoutCrashing) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::string text = "payment order with damaged parameters";
  std::vector<uint8_t> buf(text.begin(), text.end());
  buf.resize(text.size() + 2048);
  int32_t n = int32_t(text.size());
  ASSERT_EQ(Hub().EncodeData(e, buf.data(), &n, u""), 0);
  const Bytes env(buf.begin(), buf.begin() + n);
  const std::vector<cxtest::TDamagedAlgorithm> damaged = cxtest::DamagedGost28147(cxtest::ContentAlgorithm(env));
  ASSERT_FALSE(damaged.empty());
  for (const cxtest::TDamagedAlgorithm& d : damaged) {
    SCOPED_TRACE(d.Name);
    const Bytes bad = cxtest::WithContentAlgorithm(env, d.Algorithm);
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(cxtest::AnswerInChild([&]() -> int32_t {
                Bytes copy = bad;
                int32_t size = int32_t(copy.size());
                char16_t uid[800] = {};
                const int32_t r = Hub().DecodeData(e, copy.data(), &size, uid);
                // The buffer and its size stay as they were.
                return r == CX_MPRO_LIB_DECRYPT && (copy != bad || size != int32_t(bad.size())) ? -1 : r;
              }),
              "answer 125");
  }
  Bytes copy = env;
  n = int32_t(copy.size());
  char16_t uid[800] = {};
  ASSERT_EQ(Hub().DecodeData(e, copy.data(), &n, uid), 0);
  EXPECT_EQ(std::string(copy.begin(), copy.begin() + n), text);
}

// The key set users of the GOST envelope tests: GOST R 34.10-2001, and
// 2012 with 256 and 512 bits.
struct TRecipient {
  const char* Name;
  bool Gost2012;
};
const TRecipient kRecipients[] = {{"Ivanov", false}, {"Kuznetsov", true}, {"Smirnov", true}};

class MproEnvelopes : public MproHost {
 protected:
  void SetUp() override {
    plain_.resize(777);
    for (size_t i = 0; i < plain_.size(); ++i) plain_[i] = uint8_t(i * 7 + 3);
    WriteFile(tmp / "plain.bin", plain_);
  }
  // openssl's envelopes of plain.bin, each checked to be there.
  std::map<std::string, Bytes> Envelopes(const std::map<std::string, cxtest::TOpensslEnvelope>& aForms) {
    std::map<std::string, Bytes> out = cxtest::OpensslEnvelopes(tmp.Path(), "plain.bin", aForms);
    for (const auto& [name, env] : out) EXPECT_FALSE(env.empty()) << name;
    return out;
  }
  // The certificate of the PKI's user aName.
  static std::string Cert(const std::string& aName) { return Pki::Get() / (aName + ".pem"); }
  // DecodeData of a copy of aEnvelope in a buffer of its size: the result,
  // the content in aOut.
  int32_t Decode(CxhubEngine* e, const Bytes& aEnvelope, Bytes& aOut) {
    aOut = aEnvelope;
    int32_t size = int32_t(aOut.size());
    char16_t uid[800] = {};
    const int32_t r = Hub().DecodeData(e, aOut.data(), &size, uid);
    aOut.resize(r == 0 ? size_t(size) : aOut.size());
    return r;
  }
  const Bytes& Plain() const { return plain_; }
  // openssl's envelopes of both OMAC forms (Magma and Kuznyechik CTR-ACPKM
  // with OMAC) for Smirnov, by name.
  std::map<std::string, Bytes> OmacEnvelopes() {
    return Envelopes({{"magma", {"-magma-ctr-acpkm-omac " + Cert("Smirnov"), ""}},
                      {"kuznyechik", {"-kuznyechik-ctr-acpkm-omac " + Cert("Smirnov"), ""}}});
  }
  // Each OMAC envelope, laid out by aLayout, opens through Smirnov's engine
  // to its plaintext; with its MAC or its content altered, it answers 125
  // and leaves the buffer as it was.
  template <class L>
  void MacGuardsTheContent(L aLayout) {
    TUserDirs u("pse", "Smirnov");
    CxhubEngine* e = Engine(u);
    for (const auto& [name, env] : OmacEnvelopes()) {
      const Bytes laid = aLayout(env);
      ASSERT_FALSE(laid.empty()) << name;
      Bytes out;
      ASSERT_EQ(Decode(e, laid, out), 0) << name;
      EXPECT_EQ(out, Plain());
      const std::vector<cxtest::TDamagedEnvelope> altered = cxtest::AlteredMacOrContent(env);
      ASSERT_EQ(altered.size(), 2u);
      for (const cxtest::TDamagedEnvelope& a : altered) {
        SCOPED_TRACE(name + ": " + a.Name);
        const Bytes alteredLaid = aLayout(a.Envelope);
        EXPECT_EQ(Decode(e, alteredLaid, out), CX_MPRO_LIB_DECRYPT);
        EXPECT_EQ(out, alteredLaid);
      }
    }
  }
  // aCheck(engine, name, envelope) for each of aEnvelopes, with the engine
  // of the recipient whose name the envelope's name begins with.
  template <class F>
  void ForEachRecipient(const std::map<std::string, Bytes>& aEnvelopes, F aCheck) {
    for (const TRecipient& r : kRecipients) {
      TUserDirs u("pse", r.Name);
      CxhubEngine* e = Engine(u);
      for (const auto& [name, env] : aEnvelopes)
        if (name.rfind(std::string(r.Name) + "-", 0) == 0) aCheck(e, name, env);
    }
  }

 private:
  Bytes plain_;
};

// Every form openssl makes for a recipient of each kind opens through
// DecodeData to its plaintext: GOST 28147-89 in each parameter set, and for
// GOST R 34.10-2012 keys the Magma and Kuznyechik CTR-ACPKM ciphers with
// their key exports, with OMAC and without.
TEST_F(MproEnvelopes, EveryFormOpensslMakesOpensToItsPlaintext) {
  std::map<std::string, cxtest::TOpensslEnvelope> forms;
  for (const TRecipient& r : kRecipients)
    forms.merge(cxtest::EveryGostEnvelopeForm(r.Name, Cert(r.Name), r.Gost2012));
  ForEachRecipient(Envelopes(forms), [&](CxhubEngine* e, const std::string& name, const Bytes& env) {
    SCOPED_TRACE(name);
    Bytes out;
    EXPECT_EQ(Decode(e, env, out), 0);
    EXPECT_EQ(out, Plain());
  });
}

// An envelope of no content opens to nothing: DecodeData answers 0 and a
// size of 0. Before, the stand-in handed the null pointer of its empty
// output to memmove (undefined, reported by UndefinedBehaviorSanitizer).
TEST_F(MproEnvelopes, AnEnvelopeOfNoContentOpensToNothing) {
  WriteFile(tmp / "empty.bin", Bytes());
  const std::map<std::string, Bytes> envelopes =
      cxtest::OpensslEnvelopes(tmp.Path(), "empty.bin", {{"empty", {"-gost89 " + Cert("Ivanov"), ""}}});
  const Bytes& env = envelopes.at("empty");
  ASSERT_FALSE(env.empty());
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Bytes buf = env;
  int32_t size = int32_t(buf.size());
  char16_t uid[800] = {};
  EXPECT_EQ(Hub().DecodeData(e, buf.data(), &size, uid), 0);
  EXPECT_EQ(size, 0);
}

// Content of several key sections of the CTR-ACPKM ciphers (8 KiB for
// Magma, 256 KiB for Kuznyechik in CMS content), as openssl encrypts it,
// opens to its plaintext with each cipher, with OMAC and without. Before,
// the content went wrong after the first 1 KiB (Magma) or 4 KiB
// (Kuznyechik): answer 0 with other bytes, and the OMAC forms failed their
// MAC (125).
TEST_F(MproEnvelopes, CtrAcpkmContentOfManySectionsOpensToItsPlaintext) {
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  cxtest::ExpectAcpkmEnvelopesOfManySectionsOpen(tmp.Path(), Cert("Smirnov"),
                                                 [&](const Bytes& env, Bytes& out) { return Decode(e, env, out); });
}

// A large envelope (its content of many of the pieces it is decrypted in)
// opens in place to its plaintext, and so does one that openssl streams
// (BER: indefinite lengths, the content in pieces of 4 KiB) or writes in
// PEM, with GOST 28147-89 and the CTR-ACPKM ciphers (the large content
// spans twelve of Magma's key sections).
TEST_F(MproEnvelopes, LargeStreamedAndPemEnvelopesOpenToTheirPlaintext) {
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + 5);
  WriteFile(tmp / "big.bin", big);
  const std::string cert = " " + Cert("Smirnov");
  struct TForm {
    const char* Plain;
    std::string Options;
    const Bytes& Content;
    uint8_t Byte1;  // the second byte: the long form of a definite length, an indefinite one, '-' of "-----BEGIN"
  };
  const TForm forms[] = {{"big.bin", "-gost89" + cert, big, 0x83},
                         {"big.bin", "-stream -gost89" + cert, big, 0x80},
                         {"big.bin", "-stream -magma-ctr-acpkm" + cert, big, 0x80},
                         {"big.bin", "-stream -kuznyechik-ctr-acpkm-omac" + cert, big, 0x80},
                         {"big.bin", "-outform PEM -gost89" + cert, big, '-'}};
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  for (const TForm& f : forms) {
    SCOPED_TRACE(f.Options);
    const Bytes env = cxtest::OpensslEnvelopes(tmp.Path(), f.Plain, {{"form", {f.Options, ""}}}).at("form");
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
// nested or not, lengths in long forms), and each of them in PEM (lines of
// 64 characters ended by LF, of 1000 ended by CR LF, the labels CMS and
// PKCS7), open in place to their plaintext, with GOST 28147-89 and with
// Kuznyechik CTR-ACPKM with OMAC (whose MAC checks the content whole);
// openssl opens every layout of GOST 28147-89 too. The content is read
// where it lies in its pieces while the plaintext is written over the same
// buffer.
TEST_F(MproEnvelopes, EnvelopesInEveryBerLayoutAndInPemOpenToTheirPlaintext) {
  const Bytes big = cxtest::LongLayoutContent();
  WriteFile(tmp / "big.bin", big);
  const std::string cert = " " + Cert("Smirnov");
  const std::map<std::string, Bytes> bigEnvelopes = cxtest::OpensslEnvelopes(
      tmp.Path(), "big.bin", {{"gost89", {"-gost89" + cert, ""}}, {"kuznyechik-omac", {"-kuznyechik-ctr-acpkm-omac" + cert, ""}}});
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  for (const auto& [name, env] : bigEnvelopes) {
    ASSERT_FALSE(env.empty()) << name;
    for (const cxtest::TBerLayout& layout : cxtest::kBerLayouts) {
      SCOPED_TRACE(name + ", " + layout.Name);
      const Bytes ber = cxtest::InBer(env, layout);
      ASSERT_FALSE(ber.empty());
      if (name == "gost89") {
        // openssl's command opens no CTR-ACPKM content this long: the
        // layouts are shown sound with GOST 28147-89.
        ASSERT_EQ(cxtest::OpensslLayoutFault(tmp.Path(), ber, Cert("Smirnov"), Pki::Get() / "Smirnov.key", big), "");
      }
      Bytes out;
      EXPECT_EQ(Decode(e, ber, out), 0);
      EXPECT_TRUE(out == big);
      for (const auto& [label, line, eol] : {std::tuple<const char*, size_t, const char*>{"CMS", 64, "\n"},
                                             std::tuple<const char*, size_t, const char*>{"PKCS7", 1000, "\r\n"}}) {
        const std::string pem = cxtest::InPem(ber, label, line, eol);
        EXPECT_EQ(Decode(e, Bytes(pem.begin(), pem.end()), out), 0) << label;
        EXPECT_TRUE(out == big) << label;
      }
    }
  }
}

// Envelopes in BER whose content in pieces is damaged (a piece of another
// type, pieces nested past the limit, a piece over the string that holds
// it, the end-of-contents missing) are refused, the buffer and its size as
// they were, in BER and in PEM.
TEST_F(MproEnvelopes, EnvelopesInBerWithDamagedPiecesAreRefused) {
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  const std::map<std::string, Bytes> envelopes = Envelopes({{"gost89", {"-gost89 " + Cert("Smirnov"), ""}}});
  const Bytes& env = envelopes.at("gost89");
  for (const cxtest::TBerLayout& layout : cxtest::kDamagedBerLayouts) {
    SCOPED_TRACE(layout.Name);
    const Bytes ber = cxtest::InBer(env, layout);
    const std::string pem = cxtest::InPem(ber, "CMS", 64, "\n");
    for (const Bytes& damaged : {ber, Bytes(pem.begin(), pem.end())}) {
      Bytes buffer = damaged;
      int32_t size = int32_t(buffer.size());
      char16_t uid[800] = {};
      EXPECT_NE(Hub().DecodeData(e, buffer.data(), &size, uid), 0);
      EXPECT_EQ(size, int32_t(damaged.size()));
      EXPECT_TRUE(buffer == damaged);
    }
  }
}

// An envelope in PEM whose block carries headers, those of an encrypted
// PEM block among them, is refused at once like any text that is not
// base64: nothing asks for a pass phrase. Before, libcrypto's PEM reader
// was handed the text without a pass-phrase callback and asked for one on
// the process's terminal, or on its standard input when it has none, and
// the call waited there for an answer. Each call runs in a child process
// without a terminal whose standard input holds a line: it must be left
// unread (-2 when it was read). An alarm ends a child that waits after
// 20 s.
TEST_F(MproEnvelopes, APemBlockWithHeadersIsRefusedWithoutAskingForAPassPhrase) {
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  const std::map<std::string, Bytes> envelopes = Envelopes({{"gost89", {"-gost89 " + Cert("Smirnov"), ""}}});
  const std::string pem = cxtest::InPem(envelopes.at("gost89"), "CMS", 64, "\n");
  Bytes out;
  ASSERT_EQ(Decode(e, Bytes(pem.begin(), pem.end()), out), 0);  // the key is loaded before the children
  ASSERT_EQ(out, Plain());
  const size_t body = pem.find('\n') + 1;
  for (const std::string headers : {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n",
                                    "Comment: a header of another kind\n\n"}) {
    SCOPED_TRACE(headers);
    const std::string withHeaders = pem.substr(0, body) + headers + pem.substr(body);
    const std::string answer = cxtest::AnswerInChild([&] {
      static const char kLine[] = "a pass phrase\n";
      int input[2];
      if (setsid() < 0 || pipe(input) != 0 || write(input[1], kLine, sizeof kLine - 1) != ssize_t(sizeof kLine - 1) ||
          close(input[1]) != 0 || dup2(input[0], 0) < 0)
        return int32_t(-1);
      alarm(20);
      Bytes buffer(withHeaders.begin(), withHeaders.end());
      int32_t size = int32_t(buffer.size());
      char16_t uid[800] = {};
      const int32_t r = Hub().DecodeData(e, buffer.data(), &size, uid);
      char left[sizeof kLine] = {};
      if (read(0, left, sizeof left) != ssize_t(sizeof kLine - 1)) return int32_t(-2);
      return size == int32_t(withHeaders.size()) && std::equal(buffer.begin(), buffer.end(), withHeaders.begin())
                 ? r
                 : int32_t(0);
    });
    EXPECT_EQ(answer, "answer " + std::to_string(CX_MPRO_LIB_NOT_ENVELOPED));
  }
}

// PEM texts whose block carries headers, an encrypted block's among them,
// reach libcrypto's PEM readers from every side of the engine: signatures a
// host hands in, the certificates, CA certificates and CRLs of the folders
// and those a host names, requests, key files. Each call answers at once,
// as for data that is no such object (a correspondent's certificate of the
// folder is passed over, a CA certificate or a CRL of the folders fails the
// call, a file that is no certificate makes a request's transfer), and
// nothing asks for a pass phrase. Before, the readers of signatures,
// certificates, CRLs, requests and of the cipher of an encrypted key block
// were given no pass-phrase callback, and libcrypto asked for one on the
// terminal, or on standard input when the process has none. Each call runs
// in a child process without a terminal whose standard input holds a line
// that must be left unread; a watchdog ends a child that waits.
TEST_F(MproHost, PemBlocksWithHeadersAreReadWithoutAskingForAPassPhrase) {
  const Pki& pki = Pki::Get();
  const Bytes data = {'p', 'a', 'y', ' ', '1', '0', '0'};
  WriteFile(tmp / "data", data);
  const std::string sign = std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -signer " +
                           (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data");
  RunOk(sign + " -outform DER -out " + (tmp / "sig.der"));
  RunOk(sign + " -outform PEM -out " + (tmp / "sig.pem"));
  const Bytes der = ReadFile(tmp / "sig.der");
  const std::string pem = ReadText(tmp / "sig.pem");
  // The signature verifies in both forms as they came.
  {
    TUserDirs u("pse");
    CxhubEngine* e = Engine(u);
    char16_t uid[800] = {};
    ASSERT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), der.data(), int32_t(der.size()), uid), 0);
    ASSERT_EQ(Hub().VerifyData(e, data.data(), int32_t(data.size()), pem.data(), int32_t(pem.size()), uid), 0);
  }
  const auto verify = [&](CxhubEngine* e, const std::string& aSig, bool aStrict) {
    return [=] {
      char16_t uid[800] = {};
      return aStrict ? Hub().VerifyData(e, data.data(), int32_t(data.size()), aSig.data(), int32_t(aSig.size()), uid)
                     : Hub().VerifySignWOCheckValidity(e, data.data(), int32_t(data.size()), aSig.data(),
                                                       int32_t(aSig.size()), uid);
    };
  };
  const std::string derText(der.begin(), der.end());
  // Each case makes a user's folders with the PEM text in its place (the
  // headers given) and answers the call the child makes.
  std::list<TUserDirs> users;
  struct Case {
    const char* name;
    std::function<std::function<int32_t()>(const std::string& aHeaders)> prepare;
    int32_t answer;
  };
  const Case cases[] = {
      {"VerifyData of a signature in PEM",
       [&](const std::string& h) {
         return verify(Engine(users.emplace_back("pse")), cxtest::WithPemHeaders(pem, h), true);
       },
       CX_MPRO_LIB_ASN1_DECODE},
      {"VerifySignWOCheckValidity of a signature in PEM",
       [&](const std::string& h) {
         return verify(Engine(users.emplace_back("pse")), cxtest::WithPemHeaders(pem, h), false);
       },
       CX_MPRO_LIB_ASN1_DECODE},
      {"the signer's certificate in the certificates folder",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "certs/Petrov.cer", cxtest::WithPemHeaders(ReadText(pki / "Petrov.pem"), h));
         return verify(Engine(u), derText, true);
       },
       CX_MPRO_LIB_SIGNER_NOT_FOUND},
      {"the CA certificate in the CA folder",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "ca/ca.cer", cxtest::WithPemHeaders(ReadText(pki / "ca.pem"), h));
         return verify(Engine(u), derText, true);
       },
       CX_MPRO_LIB_CERT_READ},
      {"the CRL in the CRL folder",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "crl/ca.crl", cxtest::WithPemHeaders(ReadText(pki / "crl/ca.crl"), h));
         return verify(Engine(u), derText, true);
       },
       CX_MPRO_LIB_CRL_READ},
      {"the own certificate",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "self.pem", cxtest::WithPemHeaders(ReadText(pki / "Ivanov.pem"), h));
         CxhubEngine* e = Engine(u);
         return std::function<int32_t()>([e] {
           char16_t uid[800] = {};
           return Hub().GetCurrentUserUID(e, uid);
         });
       },
       CX_MPRO_LIB_CERT_READ},
      {"IncludePublicKey of a certificate file",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "in.pem", cxtest::WithPemHeaders(ReadText(pki / "Petrov.pem"), h));
         CxhubEngine* e = Engine(u);
         const std::u16string file = U16(u.dir / "in.pem");
         return std::function<int32_t()>([e, file] { return Hub().IncludePublicKey(e, file.c_str()); });
       },
       CX_MPRO_LIB_CERT_READ},
      {"GetPublicKeyTransferByFile of a certificate file",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "in.pem", cxtest::WithPemHeaders(ReadText(pki / "Petrov.pem"), h));
         CxhubEngine* e = Engine(u);
         const std::u16string file = U16(u.dir / "in.pem");
         return std::function<int32_t()>([e, file] {
           std::vector<char> transfer(25097, 0);
           return Hub().GetPublicKeyTransferByFile(e, transfer.data(), file.c_str());
         });
       },
       0},
      {"GetPublicKeyPropertiesByTransfer of a request",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "in.req", cxtest::WithPemHeaders(ReadText(pki / "Petrov.csr"), h));
         CxhubEngine* e = Engine(u);
         std::vector<char> transfer(25097, 0);
         EXPECT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(u.dir / "in.req").c_str()), 0);
         return std::function<int32_t()>([e, transfer] {
           std::vector<char16_t> report(8449, 0);
           return Hub().GetPublicKeyPropertiesByTransfer(e, transfer.data(), report.data());
         });
       },
       CX_MPRO_LIB_REQUEST_READ},
      {"CertAndRequestTransferMatch of a request",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "in.req", cxtest::WithPemHeaders(ReadText(pki / "Petrov.csr"), h));
         CxhubEngine* e = Engine(u);
         std::vector<char> request(25097, 0), cert(25097, 0);
         EXPECT_EQ(Hub().GetPublicKeyTransferByFile(e, request.data(), U16(u.dir / "in.req").c_str()), 0);
         EXPECT_EQ(Hub().GetPublicKeyTransferByFile(e, cert.data(), U16(pki / "Petrov.pem").c_str()), 0);
         return std::function<int32_t()>([e, request, cert] {
           CxBool32 match = -1;
           const int32_t r = Hub().CertAndRequestTransferMatch(e, cert.data(), request.data(), &match);
           return match == 0 ? r : int32_t(-1000);
         });
       },
       CX_MPRO_LIB_REQUEST_READ},
      {"IncludeCRL of a CRL file",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "in.crl", cxtest::WithPemHeaders(ReadText(pki / "crl/ca.crl"), h));
         CxhubEngine* e = Engine(u);
         const std::u16string file = U16(u.dir / "in.crl");
         return std::function<int32_t()>([e, file] { return Hub().IncludeCRL(e, file.c_str()); });
       },
       CX_MPRO_CRL_FILE_BAD},
      {"the private key block of a key file",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse");
         WriteFile(u.dir / "keys/Ivanov.key",
                   cxtest::WithPemHeaders(ReadText(u.dir / "keys/Ivanov.key"), h, "PRIVATE KEY"));
         CxhubEngine* e = Engine(u);
         return std::function<int32_t()>([e, data] {
           std::vector<uint8_t> sig(8192);
           int32_t n = int32_t(sig.size());
           return Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, nullptr);
         });
       },
       CX_MPRO_LIB_KEY_READ},
      {"the encrypted private key block of a key file",
       [&](const std::string& h) {
         TUserDirs& u = users.emplace_back("pse_enc");
         WriteFile(u.dir / "keys/ivanov.key",
                   cxtest::WithPemHeaders(ReadText(u.dir / "keys/ivanov.key"), h, "ENCRYPTED PRIVATE KEY"));
         CxhubEngine* e = Engine(u);
         return std::function<int32_t()>([e, data] {
           gPassword = u"secret";
           std::vector<uint8_t> sig(8192);
           int32_t n = int32_t(sig.size());
           return Hub().SignData(e, data.data(), int32_t(data.size()), sig.data(), &n, nullptr);
         });
       },
       CX_MPRO_LIB_KEY_READ},
  };
  for (const Case& c : cases)
    for (const std::string& headers : {cxtest::kEncryptedPemHeaders, cxtest::kOtherPemHeaders}) {
      SCOPED_TRACE(std::string(c.name) + ", headers " + headers);
      EXPECT_EQ(cxtest::AnswerWithoutTerminal(c.prepare(headers)), "answer " + std::to_string(c.answer));
    }
}

// The MAC of the OMAC forms guards their content: an envelope whose MAC or
// content is altered answers 125, the buffer as it was; unaltered, it
// opens.
TEST_F(MproEnvelopes, TheMacOfTheOmacFormsGuardsTheirContent) {
  MacGuardsTheContent([](const Bytes& aEnvelope) { return aEnvelope; });
}

// The MAC guards the content of an OMAC envelope in BER too (its outer
// lengths indefinite, which the library decodes apart from the caller's
// buffer): altered MAC or content answers 125 with the buffer as it was,
// however far the content was decrypted; unaltered, the envelope opens.
TEST_F(MproEnvelopes, TheMacGuardsTheContentOfAnEnvelopeInBerToo) {
  MacGuardsTheContent([](const Bytes& aEnvelope) { return cxtest::WithIndefiniteLengths(aEnvelope); });
}

// The MAC attribute of the OMAC forms under a content cipher that has no
// MAC (an OMAC envelope of openssl's whose cipher OID is changed to the
// same cipher without OMAC) answers 125, the buffer as it was. Before, the
// envelope opened with answer 0 to bytes that were not its plaintext, the
// MAC dropped without a word.
TEST_F(MproEnvelopes, TheMacAttributeUnderACipherWithoutMacAnswers125) {
  TUserDirs u("pse", "Smirnov");
  CxhubEngine* e = Engine(u);
  for (const auto& [name, env] : OmacEnvelopes()) {
    SCOPED_TRACE(name);
    const Bytes plainCipher = cxtest::OmacCipherMadePlain(env);
    ASSERT_FALSE(plainCipher.empty());
    Bytes out;
    EXPECT_EQ(Decode(e, plainCipher, out), CX_MPRO_LIB_DECRYPT);
    EXPECT_EQ(out, plainCipher);
  }
}

// An envelope whose key transport is damaged, each length inside it wrong
// or in a form no key opens, or that has a key agreement in a form the GOST
// engine reads unchecked, answers 125 with the buffer and its size as they
// were: before, a wrong length aborted the host inside the GOST engine,
// and such a key agreement crashed it. Each decode runs in a child
// process, so that a crash fails its check.
TEST_F(MproEnvelopes, DamagedKeyTransportsAndAgreementsAnswer125WithoutCrashing) {
  std::map<std::string, cxtest::TOpensslEnvelope> forms;
  for (const TRecipient& r : kRecipients) forms.merge(cxtest::KeyTransportForms(r.Name, Cert(r.Name), r.Gost2012));
  ForEachRecipient(Envelopes(forms), [&](CxhubEngine* e, const std::string& name, const Bytes& env) {
    // The envelope undamaged opens (and the key is loaded before the
    // children, each of which would load it again).
    Bytes out;
    ASSERT_EQ(Decode(e, env, out), 0) << name;
    EXPECT_EQ(out, Plain());
    const std::vector<cxtest::TDamagedEnvelope> damaged = cxtest::DamagedRecipients(env);
    ASSERT_GT(damaged.size(), 20u) << name;
    const std::vector<std::string> answers = cxtest::OpenInChildren(damaged, [&](uint8_t* p, int32_t* n) {
      char16_t uid[800] = {};
      return Hub().DecodeData(e, p, n, uid);
    });
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(name + ": " + damaged[i].Name);
      EXPECT_FALSE(damaged[i].Envelope.empty());
      EXPECT_EQ(answers[i], "answer 125");
    }
  });
}

// Key agreements (KeyAgreeRecipientInfo) of the GOST key exports, sound in
// form and addressed to the user, in a GOST 28147-89 envelope for a GOST R
// 34.10-2012 user (256 and 512 bits), the originator's key one of the other
// user's curve: neither the library nor anyone it serves makes them, so
// they are left out of the envelope. Put before the
// user's key transport, the envelope opens to its plaintext; alone, they
// leave no recipient of the user's, and the answer is the one of an
// envelope for someone else (125). Before, libcrypto and the GOST engine
// freed memory twice and the host ended ("double free", SIGABRT or
// SIGSEGV). Each envelope opens in a child process of its own, which
// answers kNotThePlaintext when it opens to other bytes.
TEST_F(MproEnvelopes, KeyAgreementsAreLeftOutOfTheEnvelope) {
  constexpr int32_t kNotThePlaintext = INT32_MIN;
  const std::map<std::string, Bytes> envelopes = Envelopes(
      {{"Kuznetsov", {"-gost89 " + Cert("Kuznetsov"), ""}}, {"Smirnov", {"-gost89 " + Cert("Smirnov"), ""}}});
  // The answer to an envelope for someone else: Smirnov's opened by Kuznetsov.
  TUserDirs other("pse", "Kuznetsov");
  Bytes out;
  const int32_t notForTheUser = Decode(Engine(other), envelopes.at("Smirnov"), out);
  EXPECT_EQ(notForTheUser, CX_MPRO_LIB_DECRYPT);
  for (const char* name : {"Kuznetsov", "Smirnov"}) {
    TUserDirs u("pse", name);
    CxhubEngine* e = Engine(u);
    // The key loaded before the children, each of which would load it again.
    ASSERT_EQ(Decode(e, envelopes.at(name), out), 0);
    const std::vector<cxtest::TKeyAgreementEnvelope> agreements =
        cxtest::KeyAgreementEnvelopes(envelopes.at(name), envelopes.at(name[0] == 'K' ? "Smirnov" : "Kuznetsov"));
    ASSERT_EQ(agreements.size(), 4u);
    for (const cxtest::TKeyAgreementEnvelope& a : agreements) {
      SCOPED_TRACE(std::string(name) + ": " + a.Name);
      const std::string answer = cxtest::AnswerInChild([&]() -> int32_t {
        Bytes content;
        const int32_t r = Decode(e, a.Envelope, content);
        return r == 0 && content != Plain() ? kNotThePlaintext : r;
      });
      EXPECT_EQ(answer, "answer " + std::to_string(a.Alone ? notForTheUser : 0));
    }
  }
}

TEST_F(MproHost, AddSignVerifiesInOpensslAndRemoveSignGivesDataAndSigner) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  std::string text = "attached";
  std::vector<uint8_t> buf(text.begin(), text.end());
  buf.resize(text.size() + size_t(Hub().GetMaxSignatureLength(e)));
  int32_t n = int32_t(text.size());
  ASSERT_EQ(Hub().AddSign(e, buf.data(), &n, nullptr), 0);
  WriteFile(tmp / "msg", Bytes(buf.begin(), buf.begin() + n));
  int status = 0;
  std::string out = Openssl("-verify -binary -inform DER -in " + (tmp / "msg") + " -CAfile " + (u.dir / "ca/ca.cer") +
                                " -certfile " + (u.dir / "self.pem"),
                            &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, text);
  std::vector<char16_t> uid(800, u'#');
  ASSERT_EQ(Hub().RemoveSign(e, buf.data(), &n, uid.data()), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), text);
  EXPECT_EQ(std::u16string(uid.data()), u"Ivanov");
  // The raw signature value of a detached signature: 64 bytes, or hex.
  std::vector<uint8_t> sig(9216);
  int32_t sn = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(e, buf.data(), n, sig.data(), &sn, nullptr), 0);
  int32_t len = 0;
  ASSERT_EQ(Hub().GetPureSign(e, sig.data(), uint32_t(sn), 1, nullptr, &len), 0);
  EXPECT_EQ(len, 64);
  len = 63;
  std::vector<uint8_t> value(200);
  EXPECT_EQ(Hub().GetPureSign(e, sig.data(), uint32_t(sn), 1, value.data(), &len), CX_MPRO_BAD_ARGUMENT);
}

TEST_F(MproHost, CurrentUidAndTwoEnginesShareOneContext) {
  TUserDirs u("pse");
  CxhubEngine* a = Engine(u);
  CxhubEngine* b = Engine(u);
  char16_t uid[800] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(a, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Ivanov");
  std::vector<uint8_t> data = {1, 2, 3};
  std::vector<uint8_t> sig(9216);
  int32_t n = int32_t(sig.size());
  ASSERT_EQ(Hub().SignData(a, data.data(), 3, sig.data(), &n, nullptr), 0);
  ASSERT_EQ(Hub().VerifyData(b, data.data(), 3, sig.data(), n, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Ivanov");
}

TEST_F(MproHost, WrongKeyPasswordGives107AndItsText) {
  TUserDirs u("pse_enc");
  CxhubEngine* e = Engine(u);
  std::vector<uint8_t> data = {1, 2, 3};
  std::vector<uint8_t> sig(9216);
  int32_t n = int32_t(sig.size());
  gPassword = u"wrong";
  EXPECT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), CX_MPRO_LIB_KEY_READ);
  EXPECT_EQ(ErrorText(e, CX_MPRO_LIB_KEY_READ), u"ошибка при чтении файла секретного ключа");
  gPassword = u"secret";
  n = int32_t(sig.size());
  EXPECT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), 0);
  gPassword.clear();
  EXPECT_EQ(ErrorText(e, 1), u"Неизвестная ошибка 1");
  EXPECT_EQ(ErrorText(e, CX_MPRO_WRONG_TOKEN_SERIAL), u"Некорректный серийный номер USB-токена");
}

TEST_F(MproHost, SerialNumbersAsUidsAndEncodeUidCopies) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Set(e, 20, "SN");
  char16_t uid[800] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(e, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"1A2B");  // as openssl x509 -serial shows it
  const Pki& pki = Pki::Get();
  WriteFile(tmp / "data", std::string("x"));
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  Bytes sig = ReadFile(tmp / "sig");
  uint8_t x = 'x';
  ASSERT_EQ(Hub().VerifyData(e, &x, 1, sig.data(), int32_t(sig.size()), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"1A2C");
  // The signer UID as recipient: copied, at most 778 characters.
  char16_t out[800] = {};
  ASSERT_EQ(Hub().GetEncodeUIDBySignUID(e, u"Petrov", out), 0);
  EXPECT_EQ(std::u16string(out), u"Petrov");
  std::u16string tooLong(779, u'a');
  EXPECT_EQ(Hub().GetEncodeUIDBySignUID(e, tooLong.c_str(), out), CX_MPRO_STRING_LENGTH);
}

TEST_F(MproHost, ClearCashDropsTheLoadedKeysSoThePasswordIsAskedAgain) {
  TUserDirs u("pse_enc");
  CxhubEngine* e = Engine(u);
  Set(e, 22, "3600");  // keys stay an hour (empty: they expire at once)
  std::vector<uint8_t> data = {1, 2, 3};
  std::vector<uint8_t> sig(9216);
  int32_t n = int32_t(sig.size());
  gPassword = u"secret";
  ASSERT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), 0);
  gPassword.clear();
  n = int32_t(sig.size());
  EXPECT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), 0);  // cached
  // A clear through an object of another context has this one add its CAs,
  // certificate and CRLs again, but keeps its keys.
  CxhubEngine* other = Engine(u);
  Set(other, 20, "CN");
  Hub().ClearCash(other);
  n = int32_t(sig.size());
  EXPECT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), 0);
  Hub().ClearCash(e);
  n = int32_t(sig.size());
  EXPECT_EQ(Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr), CX_MPRO_LIB_KEY_READ);
}

// The library's loaded keys, seen from the host process: whether the
// library signs for the certificate file with the keys it holds now.
int32_t LibrarySignsFor(const std::string& certFile) {
  void* lib = dlopen((std::string(CX_BIN_DIR) + "/mespro3.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return -1;
  auto getCtx = reinterpret_cast<void*(CX_STDCALL*)()>(dlsym(lib, "GetSignCTX"));
  auto freeCtx = reinterpret_cast<void(CX_STDCALL*)(void*)>(dlsym(lib, "FreeSignCTX"));
  auto addSigner = reinterpret_cast<int(CX_STDCALL*)(void*, int, const void*, int)>(dlsym(lib, "AddSigner"));
  auto sign = reinterpret_cast<int(CX_STDCALL*)(void*, const void*, int, void*, int*, int)>(dlsym(lib, "SignBufferEx"));
  void* ctx = getCtx();
  int32_t r = addSigner(ctx, 0 /* certificate file */, certFile.c_str(), 0);
  if (r == 0) {
    unsigned char data[3] = {1, 2, 3};
    std::vector<unsigned char> out(9216);
    int n = int(out.size());
    r = sign(ctx, data, 3, out.data(), &n, 1);
  }
  freeCtx(ctx);
  dlclose(lib);
  return r;
}

TEST_F(MproHost, ClearCashAndTheLastDoneCryptoEngineClearTheLibrarysKeys) {
  constexpr int32_t kKeyNotLoaded = 215;
  TUserDirs u("pse");
  std::vector<uint8_t> data = {1, 2, 3};
  std::vector<uint8_t> sig(9216);
  auto signs = [&](CxhubEngine* e) {
    int32_t n = int32_t(sig.size());
    return Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr);
  };
  CxhubEngine* e = Engine(u);
  // A second engine object with a context of its own.
  CxhubEngine* other = Engine(u);
  Set(other, 22, "3600");
  ASSERT_EQ(signs(other), 0);
  ASSERT_EQ(signs(e), 0);
  const std::string self = u.dir / "self.pem";
  ASSERT_EQ(LibrarySignsFor(self), 0);
  Hub().ClearCash(e);
  EXPECT_EQ(LibrarySignsFor(self), kKeyNotLoaded);
  // Both load the key again when they need it.
  EXPECT_EQ(signs(other), 0);
  EXPECT_EQ(signs(e), 0);
  EXPECT_EQ(LibrarySignsFor(self), 0);
  // Done with one engine object: the other may still sign with the key.
  Hub().DoneCryptoEngine(e);
  engines_.erase(engines_.begin());
  EXPECT_EQ(LibrarySignsFor(self), 0);
  Hub().DoneCryptoEngine(other);
  engines_.clear();
  EXPECT_EQ(LibrarySignsFor(self), kKeyNotLoaded);
  // A new engine object loads it again.
  EXPECT_EQ(signs(Engine(u)), 0);
}

TEST_F(MproHost, CreateDirStructureFillsTheFoldersAndKeepsEarlierCertificates) {
  namespace fs = std::filesystem;
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Set(e, 1, tmp / "new/self.pem");
  Set(e, 2, tmp / "new/certs");
  Set(e, 3, tmp / "new/keys");
  fs::create_directories(tmp / "new/certs");
  WriteFile(tmp / "new/certs/Ivanov.cer", std::string("old cer"));
  WriteFile(tmp / "new/certs/Ivanov.pem", std::string("old pem"));
  const std::string cas = (u.dir / "ca/ca.cer") + ";" + (Pki::Get() / "self.pem");
  ASSERT_EQ(Hub().CreateDirStructure(e, U16(u.dir / "self.pem").c_str(), U16(cas).c_str()), 0);
  EXPECT_EQ(ReadFile(tmp / "new/self.pem"), ReadFile(u.dir / "self.pem"));
  EXPECT_EQ(ReadFile(tmp / "new/certs/Ivanov.cer"), ReadFile(u.dir / "self.pem"));
  EXPECT_EQ(ReadText(tmp / "new/certs/Ivanov.001"), "old pem");
  EXPECT_EQ(ReadText(tmp / "new/certs/Ivanov.002"), "old cer");
  EXPECT_EQ(ReadFile(tmp / "new/keys/CA/ca1.cer"), ReadFile(u.dir / "ca/ca.cer"));
  EXPECT_EQ(ReadFile(tmp / "new/keys/CA/ca2.cer"), ReadFile(Pki::Get() / "self.pem"));
  EXPECT_EQ(Hub().CreateDirStructure(e, U16(tmp / "missing.pem").c_str(), u""), CX_MPRO_FILE_IO);
}

TEST(MproHostDeath, MissingLibraryGivesMinus127AndLeavesNoContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CX_LIBRARY_ALIASES", "mespro3.dll=/nonexistent/mespro3.so", 1);
        if (!Hub().Lib) std::exit(3);
        CxhubEngine* e = Hub().InitCryptoEngine(kType);
        std::vector<uint8_t> data = {1};
        std::vector<uint8_t> sig(9216);
        int32_t n = int32_t(sig.size());
        int32_t r = Hub().SignData(e, data.data(), 1, sig.data(), &n, nullptr);
        char16_t text[261] = {};
        Hub().GetCryptoErrorString(e, r, text);
        std::exit(r == CX_MPRO_LIBRARY_NOT_LOADED && U8(text) == "Unable to load mespro3.dll" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// Signs with a library of the given flavour folder in a fresh process; exits
// with 0 when the result and its text are the expected ones.
[[noreturn]] void SignWithFlavour(const std::string& folder, int32_t expected, const std::string& text) {
  setenv("CX_LIBRARY_ALIASES",
         ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/" + folder + "/mespro3.so").c_str(), 1);
  if (!Hub().Lib) std::exit(3);
  static TUserDirs u("pse");
  CxhubEngine* e = Hub().InitCryptoEngine(kType);
  Hub().SetCryptoParamValue(e, 1, U16(u.dir / "self.pem").c_str());
  Hub().SetCryptoParamValue(e, 3, U16(u.dir / "keys").c_str());
  std::vector<uint8_t> data = {1};
  std::vector<uint8_t> sig(9216);
  int32_t n = int32_t(sig.size());
  int32_t r = Hub().SignData(e, data.data(), 1, sig.data(), &n, nullptr);
  char16_t buf[261] = {};
  Hub().GetCryptoErrorString(e, r, buf);
  std::exit(r == expected && (text.empty() || U8(buf) == text) ? 0 : 1);
}

TEST(MproHostDeath, FlavoursWithoutOptionalNamesWorkWithoutAMandatoryOneDoNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignWithFlavour("no_optional", 0, ""), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(SignWithFlavour("no_logout", 0, ""), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(SignWithFlavour("no_pse31", CX_MPRO_LIBRARY_INCOMPLETE,
                              "Unable to retrive all necessary functionns from mespro3.dll"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// Two tokens of the stand-in's token table: an eToken in slot 3 without a
// PIN and a Rutoken (PKCS#11) in slot 3 with the PIN 1234, each holding
// Ivanov's key set in a folder "Keys".
class MproTokens : public MproHost {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const Pki& pki = Pki::Get();
    for (const char* t : {"etoken3", "rutoken"}) {
      fs::create_directories(tokens_ / (std::string(t) + "/Keys"));
      fs::copy_file(pki / "pse/Ivanov.key", tokens_ / (std::string(t) + "/Keys/Ivanov.key"));
    }
    WriteFile(tokens_ / "tokens.ini",
              "[ETOKEN3:\\]\ndir=" + (tokens_ / "etoken3") + "\nname=eToken\nserial=0012AB\nreader=Aladdin 0\n" +
                  "[PKCS113:\\RTPKCS11ECP\\]\ndir=" + (tokens_ / "rutoken") +
                  "\nname=Rutoken ECP\nserial=00A1B2\nreader=Aktiv Rutoken ECP 0\n"
                  "pin_sha256=03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4\n");
    setenv("CX_MESPRO_TOKENS", (tokens_ / "tokens.ini").c_str(), 1);
  }
  void TearDown() override {
    MproHost::TearDown();
    unsetenv("CX_MESPRO_TOKENS");
    gPassword.clear();
  }
  int32_t Sign(CxhubEngine* e) {
    std::vector<uint8_t> data = {1, 2, 3};
    std::vector<uint8_t> sig(9216);
    int32_t n = int32_t(sig.size());
    return Hub().SignData(e, data.data(), 3, sig.data(), &n, nullptr);
  }
  cxtest::TTempFolder tokens_;
};

TEST_F(MproTokens, SlotSearchFindsTheTokenAndItsSerialIsChecked) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Hub().SetCryptoParamValue(e, 3, u"etoken:\\keys");
  EXPECT_EQ(Sign(e), 0);  // slot 3, "Keys" found without case
  Hub().SetCryptoParamValue(e, 45, u" 12ab ");
  EXPECT_EQ(Sign(e), 0);
  Hub().SetCryptoParamValue(e, 45, u"ffff");
  EXPECT_EQ(Sign(e), CX_MPRO_WRONG_TOKEN_SERIAL);
  EXPECT_EQ(ErrorText(e, CX_MPRO_WRONG_TOKEN_SERIAL), u"Некорректный серийный номер USB-токена");
  // No token holds this folder in any slot.
  CxhubEngine* other = Engine(u);
  Hub().SetCryptoParamValue(other, 3, u"ETOKEN:\\nokeys");
  EXPECT_EQ(Sign(other), CX_MPRO_CTX_NO_TOKEN_SLOT);
  EXPECT_EQ(ErrorText(other, CX_MPRO_CTX_NO_TOKEN_SLOT), u"Unable to load private key for operation");
}

TEST_F(MproTokens, Pkcs11TokenAsksItsPin) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  Hub().SetCryptoParamValue(e, 3, u"PKCS11:\\ETPKCS11G\\keys");  // no such token: no slot
  EXPECT_EQ(Sign(e), CX_MPRO_CTX_NO_TOKEN_SLOT);
  Hub().SetCryptoParamValue(e, 3, u"pkcs11:\\rtpkcs11ecp\\keys");
  Hub().SetCryptoParamValue(e, 45, u"a1b2");
  gPassword = u"9999";
  EXPECT_EQ(Sign(e), 169);
  gPassword = u"1234";
  EXPECT_EQ(Sign(e), 0);
}

}  // namespace
}  // namespace mptest
