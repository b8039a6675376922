// Signed and enveloped messages of advapi32.so (loaded by path), checked
// against the openssl command line with its GOST engine: our signatures pass
// `openssl cms -verify`, its signatures pass ours, our envelopes open with
// `openssl cms -decrypt` and its envelopes with ours. Then key blobs under
// password-derived keys, memory-only named contexts and token providers.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "capi_api.h"
#include "../support/damaged_envelopes.h"
#include "../support/fixture_cache.h"
#include "capi_test_util.h"

namespace capimsg {
namespace {

using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;

using capitest::Kernel32LastError;

const char* const kGost12Hash = "1.2.643.7.1.1.2.2";
const char* const kGost94Hash = "1.2.643.2.2.9";
const char* const kSha1 = "1.3.14.3.2.26";

// A GOST CA with users of GOST R 34.10-2012 (256 bits) and 2001, an RSA
// CA with one user, and a stranger of each GOST kind; made once.
struct TPki {
  cxtest::TTempFolder Dir;
  std::string Cwd = Dir.Path();  // where Sh runs: the folder being made
  std::string Sh(const std::string& cmd) {
    int rc = 0;
    std::string out = Shell("cd " + Cwd + " && " + cmd, &rc);
    if (rc != 0) throw std::runtime_error("failed: " + cmd);
    return out;
  }
  std::string Path(const std::string& n) const { return Dir / n; }
  void Issue(const std::string& name, const std::string& newkey, const std::string& ca, const std::string& serial) {
    Sh("openssl req -engine gost -new " + newkey + " -nodes -keyout " + name + ".key -subj '/O=Test Bank/CN=" + name +
       "' -out " + name + ".csr");
    Sh("openssl x509 -engine gost -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
       serial + " -days 10 -out " + name + ".pem");
    Sh("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
  }
  // Made once per test run (tests/support/fixture_cache.h), keyed by the
  // text of this file, and copied into Dir.
  TPki() {
    cxtest::CachedSourceFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "capi-msg-pki",
                                std::string(CX_SOURCE_DIR) + "/tests/providers/capi_msg_test.cpp", Dir.Path(),
                                [this](const std::string& out) {
                                  Cwd = out;
                                  Make();
                                });
    Cwd = Dir.Path();
  }
  void Make() {
    const std::string g12 = "-newkey gost2012_256 -pkeyopt paramset:A";
    const std::string g01 = "-newkey gost2001 -pkeyopt paramset:A";
    Sh("openssl req -engine gost -x509 " + g12 + " -nodes -keyout ca.key -subj '/O=Test Bank/CN=Test CA' -days 30 -out ca.pem");
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rca.key -subj '/O=Test Bank/CN=RSA CA' -days 30 -out rca.pem");
    Issue("user12", g12, "ca", "0x0102");
    Issue("user01", g01, "ca", "0x0103");
    Issue("other12", g12, "ca", "0x0104");
    Issue("rsauser", "-newkey rsa:2048", "rca", "0x0105");
  }
};

TPki& Pki() {
  static TPki* pki = new TPki;
  return *pki;
}

struct TUser {
  const char* Name;
  const char16_t* Provider;
  DWORD Type;
};
const TUser kUser12{"user12", CP_GR3410_2012_PROV_W, PROV_GOST_2012_256};
const TUser kUser01{"user01", CP_GR3410_2001_PROV_W, PROV_GOST_2001_DH};
const TUser kRsaUser{"rsauser", MS_DEF_PROV_W, PROV_RSA_FULL};

class CapiMsg : public ::testing::Test {
 protected:
  cxtest::TTempFolder tmp;
  std::string home = tmp / "home";
  Library lib{cxtest::LibraryPath("advapi32.so")};
  std::vector<HCRYPTPROV> provs;
  std::vector<PCCERT_CONTEXT> certs;

  void SetUp() override {
    Pki();
    setenv("CX_CAPI_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    CAPI_BIND(lib, CertFreeCertificateContext);
    CAPI_BIND(lib, CryptReleaseContext);
    for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
    for (HCRYPTPROV p : provs) CryptReleaseContext(p, 0);
    unsetenv("CX_CAPI_HOME");
  }

  std::string Sh(const std::string& cmd, int* rc = nullptr) {
    return Shell("cd " + Pki().Dir.Path() + " && " + cmd, rc);
  }

  // An envelope openssl makes of the file data.bin in tmp for the
  // recipient's certificate (<aRecipient>.pem of the PKI); empty when
  // openssl fails.
  Bytes OpensslEnvelope(const std::string& aCipher, const std::string& aRecipient) {
    int rc = 0;
    Sh("openssl cms -encrypt -engine gost -binary -outform DER " + aCipher + " -in " + tmp / "data.bin" +
           " -out " + tmp / "env.der " + aRecipient + ".pem",
       &rc);
    return rc == 0 ? ReadFile(tmp / "env.der") : Bytes();
  }

  // A signature openssl makes of the file data.bin in tmp with aOptions
  // (the signers and their keys among them); empty when openssl fails.
  Bytes OpensslSignature(const std::string& aOptions) {
    int rc = 0;
    Sh("openssl cms -sign -engine gost -binary -outform DER " + aOptions + " -in " + tmp / "data.bin" + " -out " +
           tmp / "sig.der",
       &rc);
    return rc == 0 ? ReadFile(tmp / "sig.der") : Bytes();
  }

  PCCERT_CONTEXT Cert(const std::string& name) {
    CAPI_BIND(lib, CertCreateCertificateContext);
    const Bytes der = ReadFile(Pki().Path(name + ".der"));
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), DWORD(der.size()));
    EXPECT_NE(c, nullptr);
    certs.push_back(c);
    return c;
  }

  // The user's key put into a container by capitool, its certificate with
  // the key context of the opened container.
  PCCERT_CONTEXT UserWithKey(const TUser& u) {
    const std::string tool = std::string(CX_BIN_DIR) + "/capitool";
    int rc = 0;
    std::string provider;
    for (const char16_t* p = u.Provider; *p; ++p) provider += char(*p);
    Shell("CX_CAPI_HOME=" + home + " " + tool + " import --provider '" + provider + "' --container " + u.Name +
              " --key " + Pki().Path(std::string(u.Name) + ".key") + " --keyspec 1",
          &rc);
    EXPECT_EQ(rc, 0);
    CAPI_BIND(lib, CryptAcquireContextW);
    CAPI_BIND(lib, CertSetCertificateContextProperty);
    std::u16string container(u.Name, u.Name + std::strlen(u.Name));
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, container.c_str(), u.Provider, u.Type, 0)) << std::hex << Kernel32LastError();
    provs.push_back(prov);
    PCCERT_CONTEXT c = Cert(u.Name);
    CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), prov, AT_KEYEXCHANGE};
    EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, &kc));
    return c;
  }

  // A memory store with the user's certificate and its key, to decrypt
  // with; the test closes it.
  HCERTSTORE DecryptStore(const TUser& u) {
    CAPI_BIND(lib, CertOpenStore);
    CAPI_BIND(lib, CertAddCertificateContextToStore);
    PCCERT_CONTEXT user = UserWithKey(u);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, user, CERT_STORE_ADD_ALWAYS, nullptr));
    return store;
  }

  struct TSignOptions {
    bool Detached = true;
    bool WithCert = true;
    DWORD Flags = 0;
    std::vector<CRYPT_ATTRIBUTE> Auth, Unauth;
  };

  Bytes Sign(PCCERT_CONTEXT signer, const char* hashOid, const Bytes& data, const TSignOptions& o) {
    CAPI_BIND(lib, CryptSignMessage);
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = signer;
    para.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    para.cMsgCert = o.WithCert ? 1 : 0;
    para.rgpMsgCert = &signer;
    para.cAuthAttr = DWORD(o.Auth.size());
    para.rgAuthAttr = const_cast<CRYPT_ATTRIBUTE*>(o.Auth.data());
    para.cUnauthAttr = DWORD(o.Unauth.size());
    para.rgUnauthAttr = const_cast<CRYPT_ATTRIBUTE*>(o.Unauth.data());
    para.dwFlags = o.Flags;
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {DWORD(data.size())};
    DWORD len = 0;
    EXPECT_TRUE(CryptSignMessage(&para, o.Detached, 1, parts, sizes, nullptr, &len)) << std::hex << Kernel32LastError();
    Bytes out(len);
    EXPECT_TRUE(CryptSignMessage(&para, o.Detached, 1, parts, sizes, out.data(), &len)) << std::hex << Kernel32LastError();
    out.resize(len);
    return out;
  }

  Bytes Encode(const char* type, const void* info) {
    CAPI_BIND(lib, CryptEncodeObject);
    DWORD len = 0;
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &len));
    Bytes out(len);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, out.data(), &len));
    out.resize(len);
    return out;
  }

  // Verifies a detached signature; the signer certificate's serial (hex of
  // the platform's reversed bytes) or the failure code.
  uint32_t VerifyDetached(const Bytes& sig, const Bytes& data, std::string* signerSerial = nullptr) {
    CAPI_BIND(lib, CryptVerifyDetachedMessageSignature);
    CAPI_BIND(lib, CertFreeCertificateContext);
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {DWORD(data.size())};
    PCCERT_CONTEXT signer = nullptr;
    if (!CryptVerifyDetachedMessageSignature(&vp, 0, sig.data(), DWORD(sig.size()), 1, parts, sizes, &signer))
      return Kernel32LastError();
    if (!signer) return 0xFFFFFFFF;
    if (signerSerial)
      *signerSerial = cxtest::Hex(signer->pCertInfo->SerialNumber.pbData, signer->pCertInfo->SerialNumber.cbData);
    CertFreeCertificateContext(signer);
    return 0;
  }
};

Bytes Data(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Signing: ours checked by openssl ----

TEST_F(CapiMsg, DetachedSignaturesPassOpensslVerify) {
  struct TCase {
    const TUser* User;
    const char* Hash;
    const char* Ca;
  } cases[] = {{&kUser12, kGost12Hash, "ca"}, {&kUser01, kGost94Hash, "ca"}, {&kRsaUser, kSha1, "rca"}};
  const Bytes data = cxtest::Pattern(3000);
  WriteFile(tmp / "data.bin", data);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User->Name);
    PCCERT_CONTEXT signer = UserWithKey(*c.User);
    TSignOptions o;
    o.Flags = 0x800;  // the hardware digest flag changes nothing here
    const Bytes sig = Sign(signer, c.Hash, data, o);
    WriteFile(tmp / "sig.der", sig);
    int rc = 0;
    Sh("openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "sig.der" + " -content " + tmp / "data.bin" +
           " -CAfile " + c.Ca + ".pem -out /dev/null",
       &rc);
    EXPECT_EQ(rc, 0);
    const std::string print = Sh("openssl cms -cmsout -print -inform DER -in " + tmp / "sig.der");
    // No signed attributes, no content, the signer's certificate.
    EXPECT_EQ(print.find("messageDigest"), std::string::npos);
    EXPECT_NE(print.find("eContent: <ABSENT>"), std::string::npos) << print;
    EXPECT_NE(print.find(std::string("CN=") + c.User->Name), std::string::npos);
    // Altered content fails openssl's check.
    Bytes altered = data;
    altered[100] ^= 1;
    WriteFile(tmp / "altered.bin", altered);
    Sh("openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "sig.der" + " -content " +
           tmp / "altered.bin" + " -CAfile " + c.Ca + ".pem -out /dev/null",
       &rc);
    EXPECT_NE(rc, 0);
  }
}

TEST_F(CapiMsg, AttachedSignatureWithAttributesPassesOpensslVerify) {
  PCCERT_CONTEXT signer = UserWithKey(kUser12);
  // The signing time as signed attribute, the sign-device text as unsigned
  // attribute 2.5.4.5 (an octet string ending in one zero byte).
  FILETIME now{};
  const uint64_t ticks = (uint64_t(time(nullptr)) + 11644473600ULL) * 10000000ULL;
  now.dwLowDateTime = DWORD(ticks);
  now.dwHighDateTime = DWORD(ticks >> 32);
  Bytes time = Encode(PKCS_UTC_TIME, &now);
  ASSERT_EQ(time[0], 0x17);  // UTCTime
  const char device[] = "[Reader 1]:";
  CRYPT_DATA_BLOB deviceBlob{DWORD(sizeof device), reinterpret_cast<BYTE*>(const_cast<char*>(device))};
  Bytes octets = Encode(X509_OCTET_STRING, &deviceBlob);
  CRYPT_ATTR_BLOB timeValue{DWORD(time.size()), time.data()};
  CRYPT_ATTR_BLOB deviceValue{DWORD(octets.size()), octets.data()};
  TSignOptions o;
  o.Detached = false;
  o.Auth.push_back({const_cast<char*>("1.2.840.113549.1.9.5"), 1, &timeValue});
  o.Unauth.push_back({const_cast<char*>("2.5.4.5"), 1, &deviceValue});
  const Bytes data = Data("attached content");
  const Bytes sig = Sign(signer, kGost12Hash, data, o);
  WriteFile(tmp / "sig.der", sig);
  int rc = 0;
  const std::string out =
      Sh("openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "sig.der" + " -CAfile ca.pem", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "attached content");
  const std::string print = Sh("openssl cms -cmsout -print -inform DER -in " + tmp / "sig.der");
  for (const char* attr : {"signingTime", "contentType", "messageDigest"})
    EXPECT_NE(print.find(attr), std::string::npos) << attr;

  // Ours: the content and the signer back; the unsigned attribute read
  // through the low-level decoder without verification.
  CAPI_BIND(lib, CryptVerifyMessageSignature);
  CAPI_BIND(lib, CertFreeCertificateContext);
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
  Bytes content(data.size() - 1);
  DWORD len = DWORD(content.size());
  PCCERT_CONTEXT who = nullptr;
  EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 0, sig.data(), DWORD(sig.size()), content.data(), &len, &who));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(len, data.size());
  content.resize(len);
  ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, sig.data(), DWORD(sig.size()), content.data(), &len, &who));
  EXPECT_EQ(content, data);
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(who->cbCertEncoded, signer->cbCertEncoded);
  CertFreeCertificateContext(who);

  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgGetParam);
  CAPI_BIND(lib, CryptMsgClose);
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(msg, sig.data(), DWORD(sig.size()), TRUE));
  DWORD size = 0;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size));
  std::vector<uint64_t> block((size + 7) / 8);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, block.data(), &size));
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(block.data());
  ASSERT_EQ(attrs->cAttr, 1u);
  EXPECT_STREQ(attrs->rgAttr[0].pszObjId, "2.5.4.5");
  ASSERT_EQ(attrs->rgAttr[0].cValue, 1u);
  EXPECT_EQ(Bytes(attrs->rgAttr[0].rgValue[0].pbData, attrs->rgAttr[0].rgValue[0].pbData + attrs->rgAttr[0].rgValue[0].cbData),
            octets);
  CryptMsgClose(msg);
}

// Our messages carry exactly what openssl's own CMS signing writes (the same
// DER, the signing time and a GOST signature value aside: RSA's is the same
// too), pass `openssl cms -verify` and ours, for every digest, detached and
// attached, with and without signed attributes, and for content of every
// length class of the digest, the empty one included (the GOST engine's
// R 34.11-94 value of the empty message is its own). A detached content in
// several pieces is signed as their concatenation; the signature of a call
// with a buffer and no length query before it is the same.
TEST_F(CapiMsg, SignaturesAreOpensslsOwnBytesAtEverySizeAndForm) {
  struct TCase {
    const TUser* User;
    const char* Hash;
    const char* Md;  // openssl's name of the digest
    const char* Ca;
    std::vector<size_t> Sizes;
  };
  const std::vector<size_t> all{0, 1, 31, 32, 33, 1500, 200001};
  const TCase cases[] = {{&kUser01, kGost94Hash, "md_gost94", "ca", all},
                         {&kUser12, kGost12Hash, "md_gost12_256", "ca", {0, 33, 1500}},
                         {&kRsaUser, kSha1, "sha1", "rca", {0, 64, 1500}},
                         {&kRsaUser, "2.16.840.1.101.3.4.2.1", "sha256", "rca", {0, 65}}};
  // asn1parse's lines, the times' masked, and the signature value's
  // unless it is to be the same.
  const auto parsed = [&](const std::string& file, bool sameSignature) {
    std::istringstream in(Sh("openssl asn1parse -inform DER -in " + file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.find("UTCTIME") != std::string::npos ? "" : line);
    if (!sameSignature && !lines.empty()) lines.back().erase(std::min(lines.back().size(), lines.back().find("[HEX DUMP]")));
    return lines;
  };
  FILETIME now{};
  const uint64_t ticks = (uint64_t(time(nullptr)) + 11644473600ULL) * 10000000ULL;
  now.dwLowDateTime = DWORD(ticks);
  now.dwHighDateTime = DWORD(ticks >> 32);
  Bytes time = Encode(PKCS_UTC_TIME, &now);
  CRYPT_ATTR_BLOB timeValue{DWORD(time.size()), time.data()};
  CAPI_BIND(lib, CryptSignMessage);
  CAPI_BIND(lib, CryptVerifyMessageSignature);
  for (const TCase& c : cases) {
    PCCERT_CONTEXT signer = UserWithKey(*c.User);
    for (size_t size : c.Sizes) {
      const Bytes data = cxtest::Pattern(size, unsigned(size));
      WriteFile(tmp / "data.bin", data);
      for (const bool detached : {true, false}) {
        for (const bool attrs : {false, true}) {
          SCOPED_TRACE(std::string(c.Md) + " " + std::to_string(size) + (detached ? " detached" : " attached") +
                       (attrs ? " with signed attributes" : ""));
          TSignOptions o;
          o.Detached = detached;
          if (attrs) o.Auth.push_back({const_cast<char*>("1.2.840.113549.1.9.5"), 1, &timeValue});
          const Bytes ours = Sign(signer, c.Hash, data, o);
          ASSERT_FALSE(ours.empty());
          WriteFile(tmp / "ours.der", ours);
          const Bytes theirs = OpensslSignature("-md " + std::string(c.Md) + (attrs ? " -nosmimecap" : " -noattr") +
                                                (detached ? "" : " -nodetach") + " -signer " + c.User->Name +
                                                ".pem -inkey " + c.User->Name + ".key");
          ASSERT_FALSE(theirs.empty());
          WriteFile(tmp / "theirs.der", theirs);
          if (detached && !attrs) WriteFile(tmp / "plain.der", ReadFile(tmp / "theirs.der"));
          const bool rsa = c.User == &kRsaUser;
          EXPECT_EQ(parsed(tmp / "ours.der", rsa && !attrs), parsed(tmp / "theirs.der", rsa && !attrs));
          const std::string verified =
              Sh("{ openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "ours.der" +
                 (detached ? " -content " + tmp / "data.bin" : std::string()) + " -CAfile " + c.Ca + ".pem -out " +
                 tmp / "out.bin" + " 2>&1; }");
          EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
          if (!detached) {
            EXPECT_EQ(ReadFile(tmp / "out.bin"), data);
          }
          // Ours takes both.
          for (const char* file : {"ours.der", "theirs.der"}) {
            const Bytes sig = ReadFile(tmp / file);
            if (detached) {
              EXPECT_EQ(VerifyDetached(sig, data), 0u) << file;
              continue;
            }
            CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
            Bytes content(size + 1);
            DWORD len = DWORD(content.size());
            EXPECT_TRUE(CryptVerifyMessageSignature(&vp, 0, sig.data(), DWORD(sig.size()), content.data(), &len,
                                                    nullptr))
                << file << " " << std::hex << Kernel32LastError();
            content.resize(len);
            EXPECT_EQ(content, data) << file;
          }
        }
      }
      // Detached in three pieces, signed with a buffer at once.
      SCOPED_TRACE(std::string(c.Md) + " " + std::to_string(size) + " in pieces");
      CRYPT_SIGN_MESSAGE_PARA para{};
      para.cbSize = sizeof para;
      para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
      para.pSigningCert = signer;
      para.HashAlgorithm.pszObjId = const_cast<char*>(c.Hash);
      para.cMsgCert = 1;
      para.rgpMsgCert = &signer;
      const size_t a = size / 3, b = size / 2;
      const BYTE* parts[] = {data.data(), data.data() + a, data.data() + b};
      DWORD sizes[] = {DWORD(a), DWORD(b - a), DWORD(size - b)};
      Bytes sig(8192);
      DWORD len = DWORD(sig.size());
      ASSERT_TRUE(CryptSignMessage(&para, TRUE, 3, parts, sizes, sig.data(), &len)) << std::hex << Kernel32LastError();
      sig.resize(len);
      WriteFile(tmp / "pieces.der", sig);
      const bool rsa = c.User == &kRsaUser;
      EXPECT_EQ(parsed(tmp / "pieces.der", rsa), parsed(tmp / "plain.der", rsa));
      const std::string verified = Sh("{ openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "pieces.der" +
                                      " -content " + tmp / "data.bin" + " -CAfile " + c.Ca + ".pem -out /dev/null 2>&1; }");
      EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
    }
  }
}

// ---- Verification: openssl's signatures checked by ours ----

TEST_F(CapiMsg, OpensslSignaturesPassOurVerification) {
  const Bytes data = cxtest::Pattern(1500, 7);
  WriteFile(tmp / "data.bin", data);
  Bytes altered = data;
  altered.back() ^= 0x80;
  // GOST R 34.10-2012 with its own hashes, GOST R 34.10-2001 with
  // GOST R 34.11-94 (with and without signed attributes).
  for (const std::string opts : {"", "-noattr", "-md md_gost12_256", "01", "01 -noattr"}) {
    SCOPED_TRACE(opts);
    const bool gost01 = opts.rfind("01", 0) == 0;
    const std::string user = gost01 ? "user01" : "user12";
    const Bytes sig =
        OpensslSignature((gost01 ? opts.substr(2) : opts) + " -signer " + user + ".pem -inkey " + user + ".key");
    ASSERT_FALSE(sig.empty());
    std::string serial;
    EXPECT_EQ(VerifyDetached(sig, data, &serial), 0u);
    if (!gost01) {
      EXPECT_EQ(serial, "0201");  // 0x0102, least significant byte first
    }
    const uint32_t bad = VerifyDetached(sig, altered);
    EXPECT_TRUE(bad == NTE_BAD_SIGNATURE || bad == CRYPT_E_HASH_VALUE) << std::hex << bad;
  }
  // Without certificates the signer cannot be found in the message.
  const Bytes bare = OpensslSignature("-nocerts -noattr -signer user12.pem -inkey user12.key");
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(VerifyDetached(bare, data), CRYPT_E_NOT_FOUND);
  CAPI_BIND(lib, CryptGetMessageCertificates);
  CAPI_BIND(lib, CertEnumCertificatesInStore);
  CAPI_BIND(lib, CertCloseStore);
  const auto count = [&](const Bytes& sig) {
    // CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG
    HCERTSTORE s =
        CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0x2001, sig.data(), DWORD(sig.size()));
    EXPECT_NE(s, nullptr);
    int n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) ++n;
    CertCloseStore(s, 0);
    return n;
  };
  EXPECT_EQ(count(bare), 0);
  EXPECT_EQ(count(OpensslSignature("-signer user12.pem -inkey user12.key -certfile ca.pem")), 2);
}

// Attached signatures of openssl: with its certificate the verification
// gives the content; without, the low-level decoder checks the signer named
// by the certificate the caller found and gives the content.
TEST_F(CapiMsg, OpensslAttachedSignaturesGiveTheirContent) {
  const Bytes data = cxtest::Pattern(640, 11);
  WriteFile(tmp / "data.bin", data);
  const Bytes att = OpensslSignature("-nodetach -signer user01.pem -inkey user01.key -md md_gost94");
  ASSERT_FALSE(att.empty());
  const Bytes bare = OpensslSignature("-nodetach -nocerts -noattr -signer user01.pem -inkey user01.key -md md_gost94");
  ASSERT_FALSE(bare.empty());
  CAPI_BIND(lib, CryptVerifyMessageSignature);
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
  Bytes content(2000);
  DWORD len = DWORD(content.size());
  ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, att.data(), DWORD(att.size()), content.data(), &len, nullptr))
      << std::hex << Kernel32LastError();
  content.resize(len);
  EXPECT_EQ(content, data);

  PCCERT_CONTEXT user = Cert("user01");
  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgGetParam);
  CAPI_BIND(lib, CryptMsgControl);
  CAPI_BIND(lib, CryptMsgClose);
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(msg, bare.data(), DWORD(bare.size()), TRUE));
  EXPECT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, user->pCertInfo)) << std::hex << Kernel32LastError();
  len = 0;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &len));
  Bytes inner(len);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, inner.data(), &len));
  EXPECT_EQ(inner, data);
  CryptMsgClose(msg);
  // A changed byte of the content inside the message fails the check.
  Bytes changed = bare;
  const auto at = std::search(changed.begin(), changed.end(), data.begin(), data.begin() + 16);
  ASSERT_NE(at, changed.end());
  *(at + 100) ^= 1;
  msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(msg, changed.data(), DWORD(changed.size()), TRUE));
  EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, user->pCertInfo));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_SIGNATURE);
  CryptMsgClose(msg);
}

// The low-level decoder of a detached signature: the first final update
// takes the signature (its signer, value and certificates readable at once),
// the second the content the check hashes.
TEST_F(CapiMsg, DetachedDecodingInTwoSteps) {
  const Bytes data = cxtest::Pattern(700, 3);
  WriteFile(tmp / "data.bin", data);
  const Bytes sig = OpensslSignature("-nocerts -signer user12.pem -inkey user12.key");
  ASSERT_FALSE(sig.empty());
  PCCERT_CONTEXT user = Cert("user12");
  PCCERT_CONTEXT other = Cert("other12");
  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgGetParam);
  CAPI_BIND(lib, CryptMsgControl);
  CAPI_BIND(lib, CryptMsgClose);
  for (bool alter : {false, true}) {
    SCOPED_TRACE(alter);
    HCRYPTMSG msg =
        CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(msg, sig.data(), DWORD(sig.size()), TRUE));
    DWORD size = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size));
    std::vector<uint64_t> block((size + 7) / 8);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, block.data(), &size));
    const auto* info = reinterpret_cast<const CERT_INFO*>(block.data());
    EXPECT_EQ(cxtest::Hex(info->SerialNumber.pbData, info->SerialNumber.cbData), "0201");
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, 0, nullptr, &size));
    EXPECT_EQ(size, 64u);
    // Not before the content.
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, user->pCertInfo));
    Bytes content = data;
    if (alter) content[5] ^= 1;
    ASSERT_TRUE(CryptMsgUpdate(msg, content.data(), 300, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(msg, content.data() + 300, DWORD(content.size() - 300), TRUE));
    // Another certificate is no signer of it.
    EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, other->pCertInfo));
    EXPECT_EQ(Kernel32LastError(), CRYPT_E_SIGNER_NOT_FOUND);
    EXPECT_EQ(CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, user->pCertInfo) != FALSE, !alter);
    CryptMsgClose(msg);
  }
}

// The low-level decoder checks a detached content it takes in pieces, as a
// caller without the signer's certificate in the message feeds it, against
// openssl's own signatures without certificates: for every digest, with and
// without signed attributes, for the empty content and longer ones, the
// content in one piece or in several (an empty one among them) gives the
// same answer, which holds twice; a changed, a missing or an added byte is
// refused with the code of the digest's failure. A message of two signers
// with different digests checks each with its own certificate.
TEST_F(CapiMsg, DetachedContentInPiecesIsCheckedAsItArrives) {
  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgControl);
  CAPI_BIND(lib, CryptMsgClose);
  // The answer of the check of signer `cert` over the content in the given
  // pieces (sizes summing to the content's): 0 or the failure's code.
  const auto check = [&](const Bytes& sig, const Bytes& content, const std::vector<size_t>& pieces,
                         PCCERT_CONTEXT cert, int times = 1) {
    HCRYPTMSG msg =
        CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    EXPECT_NE(msg, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(msg, sig.data(), DWORD(sig.size()), TRUE));
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(CryptMsgUpdate(msg, content.data() + at, DWORD(pieces[i]), i + 1 == pieces.size()));
      at += pieces[i];
    }
    EXPECT_EQ(at, content.size());
    uint32_t code = 0;
    for (int k = 0; k < times; ++k) {
      const uint32_t again = CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo) ? 0 : Kernel32LastError();
      if (k == 0) code = again;
      EXPECT_EQ(again, code) << "the check a second time";
    }
    CryptMsgClose(msg);
    return code;
  };
  const auto whole = [](const Bytes& b) { return std::vector<size_t>{b.size()}; };
  const auto split = [](const Bytes& b) {
    const size_t n = b.size();
    return std::vector<size_t>{0, n / 3, 0, n / 2 - n / 3, n - n / 2};
  };
  struct TCase {
    const char* User;
    const char* Options;
  } cases[] = {{"user01", "-md md_gost94"}, {"user01", "-md md_gost94 -noattr"}, {"user12", ""},
               {"user12", "-noattr"},       {"rsauser", "-md sha1 -noattr"},   {"rsauser", "-md sha256"}};
  for (const TCase& c : cases) {
    PCCERT_CONTEXT user = Cert(c.User);
    const bool attrs = std::strstr(c.Options, "-noattr") == nullptr;
    const uint32_t refused = attrs ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE;
    for (size_t size : {size_t(0), size_t(1), size_t(33), size_t(1500), size_t(200001)}) {
      SCOPED_TRACE(std::string(c.User) + " " + c.Options + " " + std::to_string(size));
      const Bytes data = cxtest::Pattern(size, unsigned(size) + 5);
      WriteFile(tmp / "data.bin", data);
      const Bytes sig = OpensslSignature("-nocerts " + std::string(c.Options) + " -signer " + c.User + ".pem -inkey " +
                                         c.User + ".key");
      ASSERT_FALSE(sig.empty());
      EXPECT_EQ(check(sig, data, whole(data), user, 2), 0u);
      EXPECT_EQ(check(sig, data, split(data), user, 2), 0u);
      Bytes longer = data;
      longer.push_back(0);
      EXPECT_EQ(check(sig, longer, split(longer), user), refused);
      if (size == 0) continue;
      Bytes changed = data;
      changed[size / 2] ^= 0x01;
      EXPECT_EQ(check(sig, changed, whole(changed), user, 2), refused);
      EXPECT_EQ(check(sig, changed, split(changed), user), refused);
      const Bytes shorter(data.begin(), data.end() - 1);
      EXPECT_EQ(check(sig, shorter, split(shorter), user), refused);
    }
  }
  // Two signers, GOST R 34.11-94 and SHA-256 (the keys' own digests).
  const Bytes data = cxtest::Pattern(70000, 9);
  WriteFile(tmp / "data.bin", data);
  const Bytes two =
      OpensslSignature("-nocerts -signer user01.pem -inkey user01.key -signer rsauser.pem -inkey rsauser.key");
  ASSERT_FALSE(two.empty());
  Bytes changed = data;
  changed[12345] ^= 0x40;
  for (const char* name : {"user01", "rsauser"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check(two, data, split(data), Cert(name), 2), 0u);
    EXPECT_EQ(check(two, changed, split(changed), Cert(name)), CRYPT_E_HASH_VALUE);
  }
  EXPECT_EQ(check(two, data, split(data), Cert("other12")), CRYPT_E_SIGNER_NOT_FOUND);
}

// ---- Envelopes ----

TEST_F(CapiMsg, EnvelopesOpenWithOpensslDecrypt) {
  struct TCase {
    std::vector<const TUser*> Users;
    const char* Cipher;
  } cases[] = {{{&kUser12, &kUser01}, "1.2.643.2.2.21"},
               {{&kRsaUser}, "1.2.840.113549.3.7"},
               {{&kRsaUser}, "2.16.840.1.101.3.4.1.42"}};
  CAPI_BIND(lib, CryptEncryptMessage);
  const Bytes data = cxtest::Pattern(2049, 5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cipher);
    std::vector<PCCERT_CONTEXT> recipients;
    for (const TUser* u : c.Users) recipients.push_back(Cert(u->Name));
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(c.Cipher);
    DWORD len = 0;
    ASSERT_TRUE(CryptEncryptMessage(&para, DWORD(recipients.size()), recipients.data(), data.data(),
                                    DWORD(data.size()), nullptr, &len))
        << std::hex << Kernel32LastError();
    Bytes env(len);
    ASSERT_TRUE(CryptEncryptMessage(&para, DWORD(recipients.size()), recipients.data(), data.data(),
                                    DWORD(data.size()), env.data(), &len));
    env.resize(len);
    WriteFile(tmp / "env.der", env);
    const std::string print = Sh("openssl cms -cmsout -print -inform DER -in " + tmp / "env.der");
    EXPECT_NE(print.find(std::string("(") + c.Cipher + ")"), std::string::npos) << print;
    for (const TUser* u : c.Users) {
      int rc = 0;
      const std::string out = Sh(std::string("openssl cms -decrypt -engine gost -binary -inform DER -in ") +
                                     tmp / "env.der" + " -inkey " + u->Name + ".key -recip " + u->Name + ".pem",
                                 &rc);
      EXPECT_EQ(rc, 0) << u->Name;
      EXPECT_EQ(Bytes(out.begin(), out.end()), data) << u->Name;
    }
  }
}

// The length query encrypts, and the identical call that follows gets that
// envelope; a call whose content changed since, or one after a too small
// buffer, still gets an envelope of its own content.
TEST_F(CapiMsg, EnvelopeOfTheLengthQueryServesTheCallAfterIt) {
  CAPI_BIND(lib, CryptEncryptMessage);
  PCCERT_CONTEXT r = Cert(kUser12.Name);
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.643.2.2.21");
  const auto opened = [&](const Bytes& env) {
    WriteFile(tmp / "env.der", env);
    int rc = 0;
    const std::string out = Sh(std::string("openssl cms -decrypt -engine gost -binary -inform DER -in ") +
                                   tmp / "env.der" + " -inkey " + kUser12.Name + ".key -recip " + kUser12.Name + ".pem",
                               &rc);
    EXPECT_EQ(rc, 0);
    return Bytes(out.begin(), out.end());
  };
  Bytes data = cxtest::Pattern(3000, 7);
  const Bytes first = data;
  DWORD len = 0;
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), nullptr, &len));
  // Too small a buffer: the length again, and the envelope stays kept.
  Bytes env(len);
  DWORD small = len - 1;
  EXPECT_FALSE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), env.data(), &small));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(small, len);
  DWORD got = len;
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), env.data(), &got));
  EXPECT_EQ(got, len);
  EXPECT_EQ(opened(env), first);
  // The content changed between the query and the call.
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), nullptr, &len));
  data[100] ^= 0x55;
  env.assign(len + 64, 0);
  got = DWORD(env.size());
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), env.data(), &got));
  env.resize(got);
  EXPECT_EQ(opened(env), data);
}

TEST_F(CapiMsg, OpensslEnvelopesOpenWithOurs) {
  const Bytes data = cxtest::Pattern(999, 9);
  WriteFile(tmp / "data.bin", data);
  struct TCase {
    const TUser* User;
    const char* Cipher;
  } cases[] = {{&kUser12, "-gost89"}, {&kUser01, "-gost89"}, {&kRsaUser, "-des3"}};
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertFreeCertificateContext);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User->Name);
    PCCERT_CONTEXT user = UserWithKey(*c.User);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store, Cert("other12"), CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, user, CERT_STORE_ADD_ALWAYS, nullptr));
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
    const Bytes env = OpensslEnvelope(c.Cipher, c.User->Name);
    ASSERT_FALSE(env.empty());
    DWORD len = 0;
    ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), DWORD(env.size()), nullptr, &len, nullptr))
        << std::hex << Kernel32LastError();
    EXPECT_EQ(len, data.size());
    Bytes out(len);
    PCCERT_CONTEXT xchg = nullptr;
    ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), DWORD(env.size()), out.data(), &len, &xchg));
    EXPECT_EQ(out, data);
    ASSERT_NE(xchg, nullptr);
    EXPECT_EQ(xchg->cbCertEncoded, user->cbCertEncoded);
    CertFreeCertificateContext(xchg);

    // An envelope for someone else: no decryption certificate, the buffer
    // untouched, a length of 0.
    const Bytes env2 = OpensslEnvelope("-gost89", "other12");
    Bytes keep(2000, 0xAA);
    len = DWORD(keep.size());
    EXPECT_FALSE(CryptDecryptMessage(&para, env2.data(), DWORD(env2.size()), keep.data(), &len, nullptr));
    EXPECT_EQ(Kernel32LastError(), CRYPT_E_NO_DECRYPT_CERT);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(keep, Bytes(2000, 0xAA));
    CertCloseStore(store, 0);
  }
}

// The content of an envelope comes into a buffer of any room that holds
// it, from the exact length to more than the envelope, and never past the
// room: a shorter one gets the length and stays untouched; a content that
// fails at its last block leaves no part of it behind.
TEST_F(CapiMsg, DecryptionFillsEveryRoomThatHoldsTheContentAndNothingPastIt) {
  const Bytes data = cxtest::Pattern(999, 4);  // AES pads it with seven bytes
  WriteFile(tmp / "data.bin", data);
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertCloseStore);
  struct TCase {
    const TUser* User;
    const char* Cipher;
  } cases[] = {{&kUser12, "-gost89"}, {&kRsaUser, "-aes256"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cipher);
    PCCERT_CONTEXT user = UserWithKey(*c.User);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store, user, CERT_STORE_ADD_ALWAYS, nullptr));
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
    const Bytes env = OpensslEnvelope(c.Cipher, c.User->Name);
    ASSERT_FALSE(env.empty());
    DWORD len = 0;
    ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), DWORD(env.size()), nullptr, &len, nullptr));
    EXPECT_EQ(len, data.size());
    constexpr size_t kGuard = 64;
    for (const size_t room : {data.size() - 1, data.size(), data.size() + 1, env.size(), env.size() + 100}) {
      SCOPED_TRACE(room);
      Bytes out(room + kGuard, 0xAA);
      len = DWORD(room);
      const bool fits = room >= data.size();
      EXPECT_EQ(CryptDecryptMessage(&para, env.data(), DWORD(env.size()), out.data(), &len, nullptr) != FALSE, fits)
          << std::hex << Kernel32LastError();
      EXPECT_EQ(len, data.size());
      if (fits) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(data.size())), data);
        EXPECT_EQ(Bytes(out.begin() + long(data.size()), out.end()), Bytes(out.size() - data.size(), 0xAA));
      } else {
        EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
        EXPECT_EQ(out, Bytes(out.size(), 0xAA));
      }
    }
    // The padding of AES's last block broken (its last byte, through the
    // block before it); GOST's stream opens into altered content.
    if (c.User == &kRsaUser) {
      Bytes broken = env;
      broken[broken.size() - 17] ^= 1;
      for (const size_t room : {data.size(), env.size()}) {
        SCOPED_TRACE(room);
        Bytes out(room + kGuard, 0xAA);
        len = DWORD(room);
        EXPECT_FALSE(CryptDecryptMessage(&para, broken.data(), DWORD(broken.size()), out.data(), &len, nullptr));
        EXPECT_EQ(Kernel32LastError(), DWORD(NTE_BAD_DATA));
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(std::search(out.begin(), out.end(), data.begin(), data.begin() + 16), out.end());
        EXPECT_EQ(Bytes(out.begin() + long(room), out.end()), Bytes(kGuard, 0xAA));
      }
    }
    CertCloseStore(store, 0);
  }
}

// An envelope whose GOST 28147-89 parameters are damaged (the parameter
// set's OID broken, an IV of another length, parts missing or left over) is
// refused as bad data before the GOST engine reads them, by the length
// query and by the decryption itself, with no length and the caller's
// buffer untouched; the same envelope undamaged opens. Before the check,
// the engine's reader crashed the process on a broken OID.
TEST_F(CapiMsg, DamagedGostCipherParametersAreRefusedAsBadData) {
  const Bytes data = cxtest::Pattern(700, 9);
  WriteFile(tmp / "data.bin", data);
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CertCloseStore);
  HCERTSTORE store = DecryptStore(kUser01);
  CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
  const Bytes env = OpensslEnvelope("-gost89", kUser01.Name);
  const Bytes sound = cxtest::ContentAlgorithm(env);
  const std::vector<cxtest::TDamagedAlgorithm> damaged = cxtest::DamagedGost28147(sound);
  ASSERT_FALSE(damaged.empty());
  // The helper's own rebuild of the undamaged envelope opens.
  const Bytes rebuilt = cxtest::WithContentAlgorithm(env, sound);
  ASSERT_EQ(rebuilt, env);
  DWORD len = 0;
  ASSERT_TRUE(CryptDecryptMessage(&para, rebuilt.data(), DWORD(rebuilt.size()), nullptr, &len, nullptr));
  EXPECT_EQ(len, data.size());
  for (const cxtest::TDamagedAlgorithm& d : damaged) {
    SCOPED_TRACE(d.Name);
    const Bytes bad = cxtest::WithContentAlgorithm(env, d.Algorithm);
    ASSERT_FALSE(bad.empty());
    len = 12345;
    EXPECT_FALSE(CryptDecryptMessage(&para, bad.data(), DWORD(bad.size()), nullptr, &len, nullptr));
    EXPECT_EQ(Kernel32LastError(), DWORD(NTE_BAD_DATA));
    EXPECT_EQ(len, 0u);
    Bytes out(bad.size() + 64, 0xAA);
    len = DWORD(bad.size());
    EXPECT_FALSE(CryptDecryptMessage(&para, bad.data(), DWORD(bad.size()), out.data(), &len, nullptr));
    EXPECT_EQ(Kernel32LastError(), DWORD(NTE_BAD_DATA));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0xAA));
  }
  CertCloseStore(store, 0);
}

// Envelopes of each GOST 28147-89 parameter set the GOST engine offers for
// them (the test set, CryptoPro A to D, TC26 Z), made by openssl, open.
TEST_F(CapiMsg, EveryGostCipherParameterSetOpens) {
  const Bytes data = cxtest::Pattern(300, 5);
  WriteFile(tmp / "data.bin", data);
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CertCloseStore);
  HCERTSTORE store = DecryptStore(kUser12);
  CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
  for (const char* set : {"id-Gost28147-89-TestParamSet", "id-Gost28147-89-CryptoPro-A-ParamSet",
                          "id-Gost28147-89-CryptoPro-B-ParamSet", "id-Gost28147-89-CryptoPro-C-ParamSet",
                          "id-Gost28147-89-CryptoPro-D-ParamSet", "id-tc26-gost-28147-param-Z"}) {
    SCOPED_TRACE(set);
    WriteFile(tmp / "gost.cnf", std::string("openssl_conf = conf\n[conf]\nengines = eng\n[eng]\ngost = gost\n"
                                            "[gost]\nengine_id = gost\ndefault_algorithms = ALL\nCRYPT_PARAMS = ") +
                                    set + "\n");
    int rc = 0;
    Sh("OPENSSL_CONF=" + tmp / "gost.cnf" + " openssl cms -encrypt -gost89 -binary -outform DER -in " +
           tmp / "data.bin" + " -out " + tmp / "env.der " + kUser12.Name + ".pem && openssl cms -cmsout -print " +
           "-inform DER -in " + tmp / "env.der" + " | grep -q " + (set[3] == 't' ? "TC26" : set),
       &rc);
    ASSERT_EQ(rc, 0);
    const Bytes env = ReadFile(tmp / "env.der");
    Bytes out(env.size());
    DWORD len = DWORD(out.size());
    ASSERT_TRUE(CryptDecryptMessage(&para, env.data(), DWORD(env.size()), out.data(), &len, nullptr))
        << std::hex << Kernel32LastError();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
  }
  CertCloseStore(store, 0);
}

TEST_F(CapiMsg, UnknownAndLegacyCiphers) {
  CAPI_BIND(lib, CryptEncryptMessage);
  PCCERT_CONTEXT r = Cert("rsauser");
  const Bytes data = Data("legacy");
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.3.4");
  DWORD len = 0;
  EXPECT_FALSE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), nullptr, &len));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_UNKNOWN_ALGO);
  // RC2 through the legacy provider, which this system has.
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.840.113549.3.2");
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), nullptr, &len))
      << std::hex << Kernel32LastError();
  Bytes env(len);
  ASSERT_TRUE(CryptEncryptMessage(&para, 1, &r, data.data(), DWORD(data.size()), env.data(), &len));
  env.resize(len);
  WriteFile(tmp / "env.der", env);
  int rc = 0;
  const std::string out = Sh("openssl cms -decrypt -provider legacy -provider default -binary -inform DER -in " +
                                 tmp / "env.der" + " -inkey rsauser.key",
                             &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "legacy");
}

// ---- Public key info and the small encodings ----

TEST_F(CapiMsg, ExportPublicKeyInfoMatchesCertificate) {
  CAPI_BIND(lib, CryptExportPublicKeyInfo);
  CAPI_BIND(lib, CryptExportPublicKeyInfoEx);
  for (const TUser* u : {&kUser12, &kUser01, &kRsaUser}) {
    SCOPED_TRACE(u->Name);
    PCCERT_CONTEXT c = UserWithKey(*u);
    HCRYPTPROV prov = provs.back();
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    std::vector<uint64_t> block((size + 7) / 8);
    DWORD small = size - 1;
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                          reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data()), &small));
    EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data()), &size));
    const auto* info = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(block.data());
    const CERT_PUBLIC_KEY_INFO& want = c->pCertInfo->SubjectPublicKeyInfo;
    EXPECT_STREQ(info->Algorithm.pszObjId, want.Algorithm.pszObjId);
    EXPECT_EQ(Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData),
              Bytes(want.PublicKey.pbData, want.PublicKey.pbData + want.PublicKey.cbData));
    EXPECT_EQ(Bytes(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData),
              Bytes(want.Algorithm.Parameters.pbData, want.Algorithm.Parameters.pbData + want.Algorithm.Parameters.cbData));
    // The key's own OID is accepted, another refused.
    EXPECT_TRUE(CryptExportPublicKeyInfoEx(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, want.Algorithm.pszObjId, 0, nullptr,
                                           nullptr, &size));
    EXPECT_FALSE(CryptExportPublicKeyInfoEx(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                            const_cast<char*>("1.2.840.10045.2.1"), 0, nullptr, nullptr, &size));
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &size));
    EXPECT_EQ(Kernel32LastError(), NTE_NO_KEY);
  }
}

TEST_F(CapiMsg, EncodedObjectsDecodeBack) {
  CAPI_BIND(lib, CryptDecodeObject);
  BYTE bits[] = {0xA5, 0xF0};
  CRYPT_BIT_BLOB bitBlob{2, bits, 4};
  EXPECT_EQ(Encode(X509_BITS, &bitBlob), (Bytes{0x03, 0x03, 0x04, 0xA5, 0xF0}));
  BYTE octets[200];
  for (int i = 0; i < 200; ++i) octets[i] = BYTE(i);
  CRYPT_DATA_BLOB octetBlob{200, octets};
  const Bytes der = Encode(X509_OCTET_STRING, &octetBlob);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 3), (Bytes{0x04, 0x81, 0xC8}));
  DWORD size = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, der.data(), DWORD(der.size()), 0, nullptr, &size));
  std::vector<uint64_t> block((size + 7) / 8);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, der.data(), DWORD(der.size()), 0, block.data(), &size));
  const auto* back = reinterpret_cast<const CRYPT_DATA_BLOB*>(block.data());
  EXPECT_EQ(Bytes(back->pbData, back->pbData + back->cbData), Bytes(octets, octets + 200));
  // Signing times: UTCTime up to 2049, GeneralizedTime from 2050.
  for (const auto& [unix, tag] : {std::pair<int64_t, int>{1700000000, 0x17}, {2600000000LL, 0x18}}) {
    const uint64_t ticks = uint64_t(unix + 11644473600LL) * 10000000ULL;
    FILETIME t{DWORD(ticks), DWORD(ticks >> 32)};
    const Bytes enc = Encode(PKCS_UTC_TIME, &t);
    EXPECT_EQ(enc[0], tag);
    FILETIME dec{};
    size = sizeof dec;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, PKCS_UTC_TIME, enc.data(), DWORD(enc.size()), 0, &dec, &size));
    EXPECT_EQ(dec.dwLowDateTime, t.dwLowDateTime);
    EXPECT_EQ(dec.dwHighDateTime, t.dwHighDateTime);
  }
}


// ---- The decoded signing key and the length query ----

// One CryptSignMessage call over `data`: with `out` the message, without
// it the length; the failure code when it fails.
struct TSignCall {
  DWORD Len = 0;
  uint32_t Error = 0;
};

class CapiSignReuse : public CapiMsg {
 protected:
  CRYPT_SIGN_MESSAGE_PARA Para(PCCERT_CONTEXT* signer, const char* hashOid) {
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = *signer;
    para.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    para.cMsgCert = 1;
    para.rgpMsgCert = signer;
    return para;
  }
  TSignCall Call(CRYPT_SIGN_MESSAGE_PARA& para, BOOL detached, const Bytes& data, BYTE* out, DWORD room) {
    CAPI_BIND(lib, CryptSignMessage);
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {DWORD(data.size())};
    TSignCall r;
    r.Len = room;
    if (!CryptSignMessage(&para, detached, 1, parts, sizes, out, &r.Len)) r.Error = Kernel32LastError();
    return r;
  }
  // Puts a key file into a container from another process, as a second
  // program sharing the container would.
  void ImportFromOutside(const char* keyOf, const char* container) {
    int rc = 0;
    Shell("CX_CAPI_HOME=" + home + " " + std::string(CX_BIN_DIR) + "/capitool import --provider '" +
              "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider' --container " + container + " --key " +
              Pki().Path(std::string(keyOf) + ".key") + " --keyspec 1",
          &rc);
    ASSERT_EQ(rc, 0);
  }
  // Key files are kept decoded only once they are a second old.
  static void LetKeyFilesAge() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  PCCERT_CONTEXT CertOfContext(const std::string& name, HCRYPTPROV prov) {
    CAPI_BIND(lib, CertSetCertificateContextProperty);
    PCCERT_CONTEXT c = Cert(name);
    CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), prov, AT_KEYEXCHANGE};
    EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, &kc));
    return c;
  }
};

TEST_F(CapiSignReuse, SigningKeyFollowsTheContainer) {
  PCCERT_CONTEXT user = UserWithKey(kUser12);
  LetKeyFilesAge();
  const HCRYPTPROV prov = provs.back();
  PCCERT_CONTEXT other = CertOfContext("other12", prov);
  const Bytes data = cxtest::Pattern(500);
  // Signed twice with the key as read (the second from the kept key).
  for (int i = 0; i < 2; ++i) EXPECT_EQ(VerifyDetached(Sign(user, kGost12Hash, data, {}), data), 0u);
  PCCERT_CONTEXT otherSigner = other;
  CRYPT_SIGN_MESSAGE_PARA withOther = Para(&otherSigner, kGost12Hash);
  EXPECT_EQ(Call(withOther, TRUE, data, nullptr, 0).Error, NTE_BAD_PUBLIC_KEY);

  // Another process replaces the container's key: the open context signs
  // with the new key at once, the old certificate no longer matches.
  ImportFromOutside("other12", "user12");
  std::string serial;
  EXPECT_EQ(VerifyDetached(Sign(other, kGost12Hash, data, {}), data, &serial), 0u);
  EXPECT_EQ(serial, "0401");
  PCCERT_CONTEXT userSigner = user;
  CRYPT_SIGN_MESSAGE_PARA withUser = Para(&userSigner, kGost12Hash);
  EXPECT_EQ(Call(withUser, TRUE, data, nullptr, 0).Error, NTE_BAD_PUBLIC_KEY);

  // The container deleted (by this process): no key to sign with.
  CAPI_BIND(lib, CryptAcquireContextW);
  HCRYPTPROV gone = 0;
  ASSERT_TRUE(CryptAcquireContextW(&gone, u"user12", CP_GR3410_2012_PROV_W, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
  EXPECT_NE(Call(withOther, TRUE, data, nullptr, 0).Error, 0u);
  // Made again with the first key: that one signs again.
  ImportFromOutside("user12", "user12");
  EXPECT_EQ(VerifyDetached(Sign(user, kGost12Hash, data, {}), data), 0u);
  EXPECT_EQ(Call(withOther, TRUE, data, nullptr, 0).Error, NTE_BAD_PUBLIC_KEY);
}

TEST_F(CapiSignReuse, LengthQueryGivesTheLengthOfTheNextMessage) {
  struct TCase {
    const TUser* User;
    const char* Hash;
    BOOL Detached;
    size_t Size;
  } cases[] = {{&kUser12, kGost12Hash, TRUE, 1000},  {&kUser12, kGost12Hash, FALSE, 0},
               {&kUser12, kGost12Hash, FALSE, 70000}, {&kRsaUser, kSha1, TRUE, 1},
               {&kRsaUser, kSha1, FALSE, 300}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.User->Name) + " " + std::to_string(c.Size) + (c.Detached ? " detached" : " attached"));
    PCCERT_CONTEXT signer = UserWithKey(*c.User);
    CRYPT_SIGN_MESSAGE_PARA para = Para(&signer, c.Hash);
    const Bytes data = cxtest::Pattern(c.Size);
    const TSignCall query = Call(para, c.Detached, data, nullptr, 0);
    ASSERT_EQ(query.Error, 0u);
    Bytes out(query.Len + 16);
    const TSignCall sign = Call(para, c.Detached, data, out.data(), DWORD(out.size()));
    ASSERT_EQ(sign.Error, 0u);
    EXPECT_EQ(sign.Len, query.Len);
    out.resize(sign.Len);
    if (c.Detached) {
      EXPECT_EQ(VerifyDetached(out, data), 0u);
    }
    WriteFile(tmp / "msg.der", out);
    WriteFile(tmp / "data.bin", data);
    int rc = 0;
    Sh("openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "msg.der" +
           (c.Detached ? " -content " + tmp / "data.bin" : std::string()) + " -CAfile " +
           (c.User == &kRsaUser ? "rca" : "ca") + ".pem -out " + tmp / "out.bin",
       &rc);
    EXPECT_EQ(rc, 0);
    if (!c.Detached) {
      EXPECT_EQ(ReadFile(tmp / "out.bin"), data);
    }
  }
}

TEST_F(CapiSignReuse, CallAfterTheLengthQuerySignsWhatItIsGiven) {
  PCCERT_CONTEXT user = UserWithKey(kUser12);
  LetKeyFilesAge();
  const HCRYPTPROV prov = provs.back();
  PCCERT_CONTEXT other = CertOfContext("other12", prov);
  CRYPT_SIGN_MESSAGE_PARA para = Para(&user, kGost12Hash);
  const Bytes data = cxtest::Pattern(2000);
  Bytes changed = data;
  changed[1500] ^= 0x40;

  // Other content of the same size after the query: its own signature.
  TSignCall query = Call(para, TRUE, data, nullptr, 0);
  ASSERT_EQ(query.Error, 0u);
  Bytes out(query.Len);
  ASSERT_EQ(Call(para, TRUE, changed, out.data(), query.Len).Error, 0u);
  EXPECT_EQ(VerifyDetached(out, changed), 0u);
  EXPECT_NE(VerifyDetached(out, data), 0u);

  // Other attributes after the query: they are in the message.
  query = Call(para, FALSE, data, nullptr, 0);
  ASSERT_EQ(query.Error, 0u);
  BYTE value[] = {0x04, 0x02, 'o', 'k'};
  CRYPT_ATTR_BLOB blob{sizeof value, value};
  CRYPT_ATTRIBUTE attr{const_cast<char*>("2.5.4.5"), 1, &blob};
  para.cUnauthAttr = 1;
  para.rgUnauthAttr = &attr;
  out.assign(query.Len + 64, 0);
  TSignCall sign = Call(para, FALSE, data, out.data(), DWORD(out.size()));
  ASSERT_EQ(sign.Error, 0u);
  EXPECT_GT(sign.Len, query.Len);
  para.cUnauthAttr = 0;

  // Too small a buffer: the length again, then the message.
  query = Call(para, TRUE, data, nullptr, 0);
  out.assign(query.Len, 0);
  sign = Call(para, TRUE, data, out.data(), query.Len - 1);
  EXPECT_EQ(sign.Error, CAPI_ERROR_MORE_DATA);
  EXPECT_EQ(sign.Len, query.Len);
  sign = Call(para, TRUE, data, out.data(), query.Len);
  ASSERT_EQ(sign.Error, 0u);
  EXPECT_EQ(VerifyDetached(out, data), 0u);

  // The key replaced between the query and the call: nothing signed with
  // the key that is gone.
  query = Call(para, TRUE, data, nullptr, 0);
  ASSERT_EQ(query.Error, 0u);
  ImportFromOutside("other12", "user12");
  out.assign(query.Len, 0);
  EXPECT_EQ(Call(para, TRUE, data, out.data(), query.Len).Error, NTE_BAD_PUBLIC_KEY);
  std::string serial;
  EXPECT_EQ(VerifyDetached(Sign(other, kGost12Hash, data, {}), data, &serial), 0u);
  EXPECT_EQ(serial, "0401");
}

// ---- Key blobs and containers ----

class CapiKeys : public CapiMsg {
 protected:
  HCRYPTKEY PasswordKey(HCRYPTPROV prov, const std::string& password) {
    CAPI_BIND(lib, CryptCreateHash);
    CAPI_BIND(lib, CryptHashData);
    CAPI_BIND(lib, CryptDeriveKey);
    CAPI_BIND(lib, CryptDestroyHash);
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(password.data()), DWORD(password.size()), 0));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptDeriveKey(prov, CALG_RC4, h, CRYPT_EXPORTABLE, &k)) << std::hex << Kernel32LastError();
    CryptDestroyHash(h);
    return k;
  }
  Bytes Export(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type, uint32_t* error = nullptr) {
    CAPI_BIND(lib, CryptExportKey);
    DWORD len = 0;
    if (!CryptExportKey(key, wrap, type, 0, nullptr, &len)) {
      if (error) *error = Kernel32LastError();
      return {};
    }
    Bytes out(len);
    EXPECT_TRUE(CryptExportKey(key, wrap, type, 0, out.data(), &len));
    out.resize(len);
    if (error) *error = 0;
    return out;
  }
  HCRYPTKEY Import(HCRYPTPROV prov, const Bytes& blob, HCRYPTKEY wrap, DWORD flags, uint32_t* error = nullptr) {
    CAPI_BIND(lib, CryptImportKey);
    HCRYPTKEY k = 0;
    const BOOL ok = CryptImportKey(prov, blob.data(), DWORD(blob.size()), wrap, flags, &k);
    if (error) *error = ok ? 0 : Kernel32LastError();
    return k;
  }
  HCRYPTPROV NamedVerifyContext(const TUser& u, const char16_t* name) {
    CAPI_BIND(lib, CryptAcquireContextW);
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, name, u.Provider, u.Type, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
        << std::hex << Kernel32LastError();
    provs.push_back(prov);
    return prov;
  }
  std::string ProvText(HCRYPTPROV prov, DWORD param, uint32_t* error = nullptr) {
    CAPI_BIND(lib, CryptGetProvParam);
    DWORD len = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &len, 0)) {
      if (error) *error = Kernel32LastError();
      return {};
    }
    std::string out(len, '\0');
    EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(out.data()), &len, 0));
    if (error) *error = 0;
    return out.substr(0, out.find('\0'));
  }
  std::string Capitool(const std::string& args, int* rc) {
    return Shell("CX_CAPI_HOME=" + home + " " + std::string(CX_BIN_DIR) + "/capitool " + args, rc);
  }
};

// The key files of a password-protected key, as keys on disk are written:
// the private key under a fresh export key, the export key under the key of
// the password. Read back into a memory-only named context, the key signs.
TEST_F(CapiKeys, PrivateKeyBlobRoundTripIntoNamedVerifyContext) {
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptDestroyKey);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  PCCERT_CONTEXT user = UserWithKey(kUser12);
  HCRYPTPROV prov = provs.back();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));

  // In the clear: the header, then PKCS#8 that openssl reads as the user's key.
  const Bytes plain = Export(key, 0, PRIVATEKEYBLOB);
  ASSERT_GT(plain.size(), 8u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), (Bytes{PRIVATEKEYBLOB, 2, 0, 0, 0x46, 0xAA, 0, 0}));
  WriteFile(tmp / "p8.der", Bytes(plain.begin() + 8, plain.end()));
  EXPECT_EQ(Sh("openssl pkey -engine gost -inform DER -in " + tmp / "p8.der" + " -pubout"),
            Sh("openssl pkey -engine gost -in user12.key -pubout"));

  HCRYPTKEY password = PasswordKey(prov, "correct horse");
  HCRYPTKEY exportKey = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, CRYPT_EXPORTABLE, &exportKey));
  const Bytes keyFile = Export(key, exportKey, PRIVATEKEYBLOB);
  const Bytes mkFile = Export(exportKey, password, SYMMETRICWRAPKEYBLOB);
  ASSERT_FALSE(keyFile.empty());
  ASSERT_FALSE(mkFile.empty());
  EXPECT_EQ(mkFile[0], SYMMETRICWRAPKEYBLOB);
  // The key bytes appear nowhere in the protected blob.
  const Bytes p8(plain.begin() + 8, plain.end());
  EXPECT_EQ(std::search(keyFile.begin(), keyFile.end(), p8.end() - 32, p8.end()), keyFile.end());
  // The PBKDF2 count after the header: the password's key is stretched by
  // 100,000 iterations, the export key, 32 random bytes, by one.
  const auto Iterations = [](const Bytes& aBlob) {
    return aBlob.size() < 12 ? 0u
                             : uint32_t(aBlob[8]) | uint32_t(aBlob[9]) << 8 | uint32_t(aBlob[10]) << 16 |
                                   uint32_t(aBlob[11]) << 24;
  };
  EXPECT_EQ(Iterations(mkFile), 100000u);
  EXPECT_EQ(Iterations(keyFile), 1u);
  // Key files written with 100,000 iterations under the export key (as
  // they were before) read back all the same: the export key read back
  // from its file wraps as any key not drawn here does.
  HCRYPTKEY exportRead = Import(prov, mkFile, password, CRYPT_EXPORTABLE);
  const Bytes olderKeyFile = Export(key, exportRead, PRIVATEKEYBLOB);
  EXPECT_EQ(Iterations(olderKeyFile), 100000u);
  for (HCRYPTKEY k : {key, password, exportKey, exportRead}) CryptDestroyKey(k);

  HCRYPTPROV mem = NamedVerifyContext(kUser12, u"C:\\keys\\user12");
  EXPECT_EQ(ProvText(mem, PP_CONTAINER), "C:\\keys\\user12");
  // A wrong password fails, and so does a damaged key file.
  uint32_t error = 0;
  HCRYPTKEY wrong = PasswordKey(mem, "correct horsE");
  EXPECT_EQ(Import(mem, mkFile, wrong, 0, &error), 0u);
  EXPECT_EQ(error, NTE_BAD_DATA);
  HCRYPTKEY right = PasswordKey(mem, "correct horse");
  HCRYPTKEY exportBack = Import(mem, mkFile, right, 0, &error);
  ASSERT_EQ(error, 0u) << std::hex << error;
  Bytes damaged = keyFile;
  damaged[damaged.size() / 2] ^= 0x20;
  EXPECT_EQ(Import(mem, damaged, exportBack, 0, &error), 0u);
  EXPECT_EQ(error, NTE_BAD_DATA);
  HCRYPTKEY imported = Import(mem, keyFile, exportBack, 0, &error);
  ASSERT_EQ(error, 0u) << std::hex << error;
  HCRYPTKEY older = Import(mem, olderKeyFile, exportBack, 0, &error);
  ASSERT_EQ(error, 0u) << std::hex << error;
  EXPECT_EQ(Export(older, 0, PUBLICKEYBLOB), Export(imported, 0, PUBLICKEYBLOB));
  CryptDestroyKey(older);
  // Imported without CRYPT_EXPORTABLE: not in the clear.
  Export(imported, 0, PRIVATEKEYBLOB, &error);
  EXPECT_EQ(error, NTE_BAD_KEY_STATE);
  for (HCRYPTKEY k : {wrong, right, exportBack, imported}) CryptDestroyKey(k);

  // The certificate with the memory context's key signs; openssl agrees.
  CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), mem, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(user, CERT_KEY_CONTEXT_PROP_ID, 0, &kc));
  const Bytes data = Data("signed in memory");
  WriteFile(tmp / "data.bin", data);
  WriteFile(tmp / "sig.der", Sign(user, kGost12Hash, data, {}));
  int rc = 0;
  Sh("openssl cms -verify -engine gost -binary -inform DER -in " + tmp / "sig.der" + " -content " + tmp / "data.bin" +
         " -CAfile ca.pem -out /dev/null",
     &rc);
  EXPECT_EQ(rc, 0);
  // And decrypts what openssl encrypts for the certificate.
  CAPI_BIND(lib, CryptDecryptMessage);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertCloseStore);
  Sh("openssl cms -encrypt -engine gost -binary -outform DER -gost89 -in " + tmp / "data.bin" + " -out " +
         tmp / "env.der user12.pem",
     &rc);
  ASSERT_EQ(rc, 0);
  const Bytes env = ReadFile(tmp / "env.der");
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(store, user, CERT_STORE_ADD_ALWAYS, nullptr));
  CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof dp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
  Bytes opened(100);
  DWORD len = DWORD(opened.size());
  EXPECT_TRUE(CryptDecryptMessage(&dp, env.data(), DWORD(env.size()), opened.data(), &len, nullptr))
      << std::hex << Kernel32LastError();
  opened.resize(len);
  EXPECT_EQ(opened, data);
  CertCloseStore(store, 0);
  // Nothing of it was written: the provider lists only the real container.
  EXPECT_EQ(Capitool("list --provider 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider'", &rc), "user12\n");
}

TEST_F(CapiKeys, KeysImportedWithoutExportStayInside) {
  CAPI_BIND(lib, CryptAcquireContextW);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptDestroyKey);
  int rc = 0;
  Capitool("import --provider 'Microsoft Base Cryptographic Provider v1.0' --container locked --no-export --key " +
               Pki().Path("rsauser.key"),
           &rc);
  ASSERT_EQ(rc, 0);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"locked", MS_DEF_PROV_W, PROV_RSA_FULL, 0));
  provs.push_back(prov);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  uint32_t error = 0;
  EXPECT_TRUE(Export(key, 0, PRIVATEKEYBLOB, &error).empty());
  EXPECT_EQ(error, NTE_BAD_KEY_STATE);
  // Its public key leaves, as SubjectPublicKeyInfo after the header.
  const Bytes pub = Export(key, 0, PUBLICKEYBLOB, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 8), (Bytes{PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0}));
  WriteFile(tmp / "spki.der", Bytes(pub.begin() + 8, pub.end()));
  EXPECT_EQ(Sh("openssl pkey -pubin -inform DER -in " + tmp / "spki.der" + " -pubout"),
            Sh("openssl pkey -in rsauser.key -pubout"));
  // A non-exportable secret key wraps but does not leave.
  HCRYPTKEY fixed = 0, wrap = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, 0, &fixed));
  ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, CRYPT_EXPORTABLE, &wrap));
  Export(fixed, wrap, SYMMETRICWRAPKEYBLOB, &error);
  EXPECT_EQ(error, NTE_BAD_KEY_STATE);
  // An exportable key import keeps it exportable, in a real container too.
  HCRYPTPROV other = 0;
  ASSERT_TRUE(CryptAcquireContextW(&other, u"copy", MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  provs.push_back(other);
  const Bytes wrapped = Export(key, wrap, PRIVATEKEYBLOB, &error);
  ASSERT_EQ(error, 0u);
  HCRYPTKEY copy = Import(other, wrapped, wrap, CRYPT_EXPORTABLE, &error);
  ASSERT_EQ(error, 0u) << std::hex << error;
  EXPECT_FALSE(Export(copy, 0, PRIVATEKEYBLOB, &error).empty());
  // An RSA key is refused by a GOST provider.
  HCRYPTPROV gost = NamedVerifyContext(kUser12, u"g");
  Import(gost, wrapped, wrap, 0, &error);
  EXPECT_EQ(error, NTE_BAD_ALGID);
  for (HCRYPTKEY k : {key, fixed, wrap, copy}) CryptDestroyKey(k);
}

TEST_F(CapiKeys, TokenProvidersNameTheirContainers) {
  std::filesystem::create_directories(home);
  WriteFile(home + "/providers.conf",
            "GOST R 34.10-2001 eToken CSP;75;gost2001;reader=Aladdin R 0;token=ETOKEN;serial=0A1b2C3d\n"
            "Broken eToken CSP;75;gost2001;reader=R;token=OTHER;serial=12\n");
  int rc = 0;
  Capitool("import --provider 'GOST R 34.10-2001 eToken CSP' --container onToken --key " + Pki().Path("user01.key"),
           &rc);
  ASSERT_EQ(rc, 0);
  // The token's containers are its own, not the type's.
  EXPECT_EQ(Capitool("list --provider 'GOST R 34.10-2001 eToken CSP'", &rc), "onToken\n");
  EXPECT_EQ(Capitool("list --provider 'Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider'", &rc), "");
  Capitool("list --provider 'Broken eToken CSP'", &rc);
  EXPECT_NE(rc, 0);
  CAPI_BIND(lib, CryptAcquireContextW);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"ontoken", u"GOST R 34.10-2001 eToken CSP", PROV_GOST_2001_DH, 0))
      << std::hex << Kernel32LastError();
  provs.push_back(prov);
  EXPECT_EQ(ProvText(prov, PP_CONTAINER), "onToken");
  EXPECT_EQ(ProvText(prov, PP_UNIQUE_CONTAINER), "SCARD\\ETOKEN_0A1b2C3d\\onToken");
  EXPECT_EQ(ProvText(prov, PP_FQCN), "\\\\.\\Aladdin R 0\\onToken");
  // Other providers have no reader.
  HCRYPTPROV plain = NamedVerifyContext(kUser01, u"mem");
  uint32_t error = 0;
  ProvText(plain, PP_FQCN, &error);
  EXPECT_EQ(error, NTE_BAD_TYPE);
  EXPECT_EQ(ProvText(plain, PP_UNIQUE_CONTAINER), "mem");
}

}  // namespace
}  // namespace capimsg
