// mespro3.so loaded as the Message-PRO engine loads it (by path, entries by
// name), checked against the openssl command line with the GOST engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <set>
#include <sstream>

#include "mespro3_api.h"
#include "../support/crl_kinds.h"
#include "../support/damaged_envelopes.h"
#include "../support/mespro3_pki.h"

namespace mptest {
namespace {

std::string LibraryPath(const std::string& relative = "mespro3.so") {
  return std::string(CX_BIN_DIR) + "/" + relative;
}

class Library {
 public:
  explicit Library(const std::string& path = LibraryPath()) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  ~Library() { dlclose(handle_); }
  template <class F>
  F* Get(const char* name) const {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing entry point ") + name);
    return reinterpret_cast<F*>(p);
  }

 private:
  void* handle_;
};
#define MP(name) lib().Get<decltype(::name)>(#name)

std::vector<std::string> ExportList() {
  std::ifstream f(std::string(CX_SOURCE_DIR) + "/providers/mespro3/mespro3_exports.txt");
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

std::set<std::string> DynamicNames(const std::string& library) {
  std::istringstream out(Shell("nm -D --defined-only " + library));
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) {
    std::string name = line.substr(line.rfind(' ') + 1);
    std::size_t at = name.find("@@");
    if (at != std::string::npos) names.insert(name.substr(0, at));
  }
  return names;
}

TEST(Mespro3Exports, TheBoundNamesAndTheTokenProbesOnly) {
  std::vector<std::string> expected = ExportList();
  ASSERT_EQ(expected.size(), 108u);
  EXPECT_EQ(expected.front(), "ClearLastTokenError");
  EXPECT_EQ(expected[99], "GetLastTokenError");
  EXPECT_EQ(expected[103], "iKeyInserted");
  // The sessions of the library's own, after the token probes, then its
  // CRL issuer key check.
  EXPECT_EQ(std::vector<std::string>(expected.begin() + 104, expected.end()),
            (std::vector<std::string>{"MP_OpenSession", "MP_CloseSession", "MP_UseSession", "MP_GetCRLIssuerKey"}));
  std::set<std::string> names = DynamicNames(LibraryPath());
  EXPECT_EQ(names, std::set<std::string>(expected.begin(), expected.end()));
  // Flavours: each lacks exactly what its folder says.
  struct Flavour {
    const char* folder;
    std::set<std::string> missing;
  };
  for (const Flavour& f : {Flavour{"no_logout", {"LogoutToken"}},
                           Flavour{"no_pse31", {"PSE31_Generation"}},
                           Flavour{"no_sessions", {"MP_OpenSession", "MP_CloseSession", "MP_UseSession"}},
                           Flavour{"no_crl_check", {"MP_GetCRLIssuerKey"}},
                           Flavour{"no_optional",
                                   {"PrintDetailErrors", "ResetExtensions", "SetSubjectSignTool", "SetKeyUsage",
                                    "AddExtendedKeyUsage", "AddCertificatePolicy", "LogoutToken",
                                    "GetLastTokenError"}}}) {
    std::set<std::string> flavour = DynamicNames(LibraryPath(std::string("mespro3_flavours/") + f.folder + "/mespro3.so"));
    std::set<std::string> want(expected.begin(), expected.end());
    for (const auto& m : f.missing) want.erase(m);
    EXPECT_EQ(flavour, want) << f.folder;
  }
}

// The library with the PKI's CA and CRL directory, Ivanov's key set
// loaded and the test's password answer.
class Mespro3 : public ::testing::Test {
 protected:
  static Library& lib() {
    static Library l;
    return l;
  }
  const Pki& pki = Pki::Get();
  cxtest::TTempFolder tmp;

  static std::string gPassword;
  static std::vector<std::pair<int, std::string>> gKeyErrors;
  static int MP_CALL PasswordCallback(char* buf, int size, int, const char*) {
    if (gPassword.empty()) return 0;
    std::snprintf(buf, size_t(size) + 1, "%s", gPassword.c_str());
    return int(std::strlen(buf));
  }
  static int MP_CALL KeyErrorCallback(int code, const char* name) {
    gKeyErrors.emplace_back(code, name ? name : "");
    return 0;
  }

  void SetUp() override {
    ASSERT_EQ(MP(PKCS7Init)(nullptr, 0), 0);
    ASSERT_EQ(MP(SetInputCodePage)(5), 0);
    MP(SetKeysPasswordCallbackFun)(&PasswordCallback);
    MP(SetPrivateKeyErrorCallbackFun)(&KeyErrorCallback);
    MP(SetCertificateVerifyFlags)(0x80000000u);
    MP(InsertCertificateToSign)(0);
    MP(SetDigestAlgorithm)("R3410-R3411");
    MP(SetCipherAlgorithm)("RUS-GAMMAR");
    gPassword.clear();
    gKeyErrors.clear();
  }
  void TearDown() override {
    MP(ClearCAs)();
    MP(PKCS7Final)();
  }

  void LoadCa() {
    Bytes ca = ReadFile(pki / "ca.pem");
    ASSERT_EQ(MP(AddCAFromBuffer)(ca.data(), int(ca.size())), 0);
  }
  void LoadIvanovKey() { ASSERT_EQ(MP(AddPSEPrivateKeyEx)("", nullptr, (pki / "pse/Ivanov.key").c_str(), nullptr), 0); }

  // SignBufferEx with the certificate file as signer.
  int Sign(const std::string& certFile, const Bytes& data, Bytes& out, int detach) {
    void* ctx = MP(GetSignCTX)();
    int rc = MP(AddSigner)(ctx, MP_SOURCE_FILE, certFile.c_str(), 0);
    if (rc == 0) {
      out.assign(data.size() + 9216, 0);
      int n = int(out.size());
      rc = MP(SignBufferEx)(ctx, data.data(), int(data.size()), out.data(), &n, detach);
      out.resize(rc == 0 ? size_t(n) : 0);
    }
    MP(FreeSignCTX)(ctx);
    return rc;
  }
  // CheckBufferSignEx of a detached signature with the signer's
  // certificate; the status of signature 0 in status.
  int Verify(const std::string& certFile, const Bytes& sig, const Bytes& data, int* status = nullptr) {
    void* ctx = MP(GetSignCTX)();
    Bytes cert = ReadFile(certFile);
    EXPECT_EQ(MP(AddSigner)(ctx, MP_SOURCE_BUFFER, cert.data(), int(cert.size())), 0);
    int rc = MP(CheckBufferSignEx)(ctx, sig.data(), int(sig.size()), nullptr, nullptr, 0, data.data(), int(data.size()));
    if (status) *status = MP(GetSignatureCount)(ctx) > 0 ? MP(GetSignatureStatus)(ctx, 0) : -1;
    MP(FreeSignCTX)(ctx);
    return rc;
  }
  std::string OpensslVerify(const std::string& sigFile, const std::string& dataFile, const std::string& extra) {
    int status = 0;
    Shell(std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform DER -in " + sigFile + " -content " +
              dataFile + " -CAfile " + (pki / "ca.pem") + " " + extra + " -out /dev/null",
          &status);
    return status == 0 ? "ok" : "failed";
  }
};
std::string Mespro3::gPassword;
std::vector<std::pair<int, std::string>> Mespro3::gKeyErrors;

TEST_F(Mespro3, DetachedSignatureVerifiesInOpensslWithTheCertificateOnlyWhenInserted) {
  LoadIvanovKey();
  Bytes data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  WriteFile(tmp / "data", data);
  Bytes sig;
  ASSERT_EQ(Sign(pki / "Ivanov.pem", data, sig, 1), 0);
  WriteFile(tmp / "sig", sig);
  EXPECT_EQ(OpensslVerify(tmp / "sig", tmp / "data", "-certfile " + (pki / "Ivanov.pem")), "ok");
  EXPECT_EQ(OpensslVerify(tmp / "sig", tmp / "data", ""), "failed");  // no certificate inside

  MP(InsertCertificateToSign)(1);
  ASSERT_EQ(Sign(pki / "Ivanov.pem", data, sig, 1), 0);
  WriteFile(tmp / "sig2", sig);
  EXPECT_EQ(OpensslVerify(tmp / "sig2", tmp / "data", ""), "ok");
  // Altered content fails in openssl.
  data[10] ^= 1;
  WriteFile(tmp / "data", data);
  EXPECT_EQ(OpensslVerify(tmp / "sig2", tmp / "data", ""), "failed");
}

TEST_F(Mespro3, AttachedSignatureCarriesTheDataAndComesBackOut) {
  LoadIvanovKey();
  LoadCa();
  Bytes data{'h', 'e', 'l', 'l', 'o'};
  Bytes msg;
  ASSERT_EQ(Sign(pki / "Ivanov.pem", data, msg, 0), 0);
  WriteFile(tmp / "msg", msg);
  EXPECT_EQ(Shell(std::string(kOpenssl) + " cms" + kEngine + " -verify -inform DER -in " + (tmp / "msg") +
                  " -CAfile " + (pki / "ca.pem") + " -certfile " + (pki / "Ivanov.pem")),
            "hello");
  void* ctx = MP(GetSignCTX)();
  Bytes cert = ReadFile(pki / "Ivanov.pem");
  ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_BUFFER, cert.data(), int(cert.size())), 0);
  Bytes out(msg.size());
  int n = int(out.size());
  EXPECT_EQ(MP(CheckBufferSignEx)(ctx, msg.data(), int(msg.size()), out.data(), &n, 1, nullptr, 0), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
  MP(FreeSignCTX)(ctx);
}

// Our messages carry exactly what openssl's own CMS_sign writes (the same
// DER, signing time and signature value aside), verify in openssl, and our
// verification takes both, over content of every length class of the hash
// (a part block, whole blocks, many blocks).
TEST_F(Mespro3, SignaturesAreOpensslsOwnBytesAndVerifyBothWaysAtEverySize) {
  LoadIvanovKey();
  LoadCa();
  // asn1parse's lines, the signing time's and the signature value's masked.
  auto parsed = [&](const std::string& file) {
    std::istringstream in(Shell(std::string(kOpenssl) + " asn1parse -inform DER -in " + file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.find("UTCTIME") != std::string::npos ? "" : line);
    if (!lines.empty()) lines.back().erase(std::min(lines.back().size(), lines.back().find("[HEX DUMP]")));
    return lines;
  };
  for (size_t size : {size_t(1), size_t(31), size_t(32), size_t(33), size_t(1500), size_t(1) << 20}) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    WriteFile(tmp / "data", data);
    for (int detach : {1, 0}) {
      SCOPED_TRACE(std::to_string(size) + (detach ? " detached" : " attached"));
      Bytes ours;
      ASSERT_EQ(Sign(pki / "Ivanov.pem", data, ours, detach), 0);
      WriteFile(tmp / "ours", ours);
      RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -nocerts -outform DER" +
            (detach ? "" : " -nodetach") + " -signer " + (pki / "Ivanov.pem") + " -inkey " + (pki / "Ivanov.key") +
            " -in " + (tmp / "data") + " -out " + (tmp / "theirs"));
      EXPECT_EQ(parsed(tmp / "ours"), parsed(tmp / "theirs"));
      const std::string content = detach ? " -content " + (tmp / "data") : "";
      EXPECT_NE(Shell("{ " + std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform DER -in " +
                      (tmp / "ours") + content + " -CAfile " + (pki / "ca.pem") + " -certfile " +
                      (pki / "Ivanov.pem") + " -out /dev/null 2>&1; }")
                    .find("Verification successful"),
                std::string::npos);
      for (const char* file : {"ours", "theirs"}) {
        Bytes sig = ReadFile(tmp / file);
        if (detach) {
          EXPECT_EQ(Verify(pki / "Ivanov.pem", sig, data), 0) << file;
          Bytes altered = data;
          altered[size / 2] ^= 0x40;
          EXPECT_EQ(Verify(pki / "Ivanov.pem", sig, altered), 163) << file;
        } else {
          void* ctx = MP(GetSignCTX)();
          Bytes cert = ReadFile(pki / "Ivanov.pem");
          ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_BUFFER, cert.data(), int(cert.size())), 0);
          Bytes out(size);
          int n = int(out.size());
          EXPECT_EQ(MP(CheckBufferSignEx)(ctx, sig.data(), int(sig.size()), out.data(), &n, 1, nullptr, 0), 0) << file;
          EXPECT_EQ(MP(GetSignatureCount)(ctx), 1);
          EXPECT_TRUE(n == int(size) && out == data) << file;
          MP(FreeSignCTX)(ctx);
        }
      }
    }
  }
  // Empty content (md_gost94's value of it is not the published one) and a
  // signature without signed attributes (over the content's digest itself).
  Bytes one{'x'};
  WriteFile(tmp / "empty", Bytes{});
  WriteFile(tmp / "one", one);
  struct Case {
    const char* file;
    const char* extra;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"one", " -noattr"}}) {
    SCOPED_TRACE(c.file + std::string(c.extra));
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -nocerts -outform DER" + c.extra + " -signer " +
          (pki / "Ivanov.pem") + " -inkey " + (pki / "Ivanov.key") + " -in " + (tmp / c.file) + " -out " +
          (tmp / "sig"));
    Bytes sig = ReadFile(tmp / "sig");
    void* ctx = MP(GetSignCTX)();
    Bytes cert = ReadFile(pki / "Ivanov.pem");
    ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_BUFFER, cert.data(), int(cert.size())), 0);
    const int length = std::string(c.file) == "empty" ? 0 : 1;
    EXPECT_EQ(MP(CheckBufferSignEx)(ctx, sig.data(), int(sig.size()), nullptr, nullptr, 0, one.data(), length), 0);
    EXPECT_EQ(MP(CheckBufferSignEx)(ctx, sig.data(), int(sig.size()), nullptr, nullptr, 0, one.data(), 1 - length),
              163);
    MP(FreeSignCTX)(ctx);
  }
}

// An attached signature is written around the caller's data, into a
// buffer of its own or into the data's own buffer, with every length form
// of the elements that enclose the data: each is the DER openssl writes
// again for the message it reads, verifies in openssl and gives the data
// back unchanged.
TEST_F(Mespro3, AttachedSignaturesAroundTheDataAtEveryLengthFormAndInPlace) {
  LoadIvanovKey();
  LoadCa();
  std::vector<size_t> sizes;
  for (size_t limit : {size_t(128), size_t(256), size_t(1) << 16})
    for (size_t less : {size_t(16), size_t(1), size_t(0)}) sizes.push_back(limit - less);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t size = sizes[i];
    const bool inPlace = i % 2 == 1;
    SCOPED_TRACE(std::to_string(size) + (inPlace ? " in place" : " into its own buffer"));
    Bytes data(size);
    for (size_t j = 0; j < size; ++j) data[j] = static_cast<unsigned char>(j * 131 + (j >> 8));
    Bytes ours;
    if (inPlace) {
      void* ctx = MP(GetSignCTX)();
      ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_FILE, (pki / "Ivanov.pem").c_str(), 0), 0);
      ours = data;
      ours.resize(size + 9216);
      int n = int(ours.size());
      EXPECT_EQ(MP(SignBufferEx)(ctx, ours.data(), int(size), ours.data(), &n, 0), 0);
      ours.resize(size_t(n));
      MP(FreeSignCTX)(ctx);
    } else {
      ASSERT_EQ(Sign(pki / "Ivanov.pem", data, ours, 0), 0);
    }
    WriteFile(tmp / "ours", ours);
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -cmsout -inform DER -outform DER -in " + (tmp / "ours") +
          " -out " + (tmp / "again"));
    EXPECT_TRUE(ReadFile(tmp / "again") == ours);
    EXPECT_NE(Shell("{ " + std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform DER -in " +
                    (tmp / "ours") + " -CAfile " + (pki / "ca.pem") + " -certfile " + (pki / "Ivanov.pem") +
                    " -out " + (tmp / "content") + " 2>&1; }")
                  .find("Verification successful"),
              std::string::npos);
    EXPECT_TRUE(ReadFile(tmp / "content") == data);
  }
}

TEST_F(Mespro3, SignerWithoutItsKeyOrWithSha1OnAGostKeyIsRefused) {
  Bytes data{1, 2, 3}, sig;
  EXPECT_EQ(Sign(pki / "Petrov.pem", data, sig, 1), 215);  // no key of Petrov loaded
  LoadIvanovKey();
  ASSERT_EQ(MP(SetDigestAlgorithm)("SHA1"), 0);
  EXPECT_EQ(Sign(pki / "Ivanov.pem", data, sig, 1), 108);
  EXPECT_EQ(MP(SetDigestAlgorithm)("MD5"), 108);
  EXPECT_EQ(MP(SetCipherAlgorithm)("AES"), 109);
  // A buffer too small: 160, nothing written, the size needed.
  ASSERT_EQ(MP(SetDigestAlgorithm)("R3410-R3411"), 0);
  void* ctx = MP(GetSignCTX)();
  ASSERT_EQ(MP(AddSigner)(ctx, MP_SOURCE_FILE, (pki / "Ivanov.pem").c_str(), 0), 0);
  Bytes small(20, 0xEE);
  int n = int(small.size());
  EXPECT_EQ(MP(SignBufferEx)(ctx, data.data(), 3, small.data(), &n, 1), 160);
  EXPECT_GT(n, 20);
  EXPECT_EQ(small, Bytes(20, 0xEE));
  MP(FreeSignCTX)(ctx);
}

TEST_F(Mespro3, VerificationOfOpensslSignaturesGivesTheX509Codes) {
  LoadCa();
  Bytes cadir;
  ASSERT_EQ(MP(AddCRLs)((pki / "crl").c_str()), 0);
  Bytes data{'p', 'a', 'y'};
  WriteFile(tmp / "data", data);
  struct Case {
    const char* signer;
    unsigned flags;
    int code;
  };
  for (const Case& c : {Case{"Petrov", 0x80000000u, 0}, Case{"Selfish", 0x80000000u, 18},
                        Case{"Selfish", 0x8000000Bu, 0}, Case{"Sidorov", 0x80000000u, 23},
                        Case{"Sidorov", 0x80000003u, 23}}) {
    std::string base = std::string(c.signer) == "Selfish" ? pki / "self" : pki / c.signer;
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer " + base + ".pem -inkey " +
        base + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    MP(SetCertificateVerifyFlags)(c.flags);
    int status = -1;
    EXPECT_EQ(Verify(base + ".pem", ReadFile(tmp / "sig"), data, &status), c.code) << c.signer << " " << c.flags;
    EXPECT_EQ(status, c.code) << c.signer;
  }
  // Altered data: the signature itself fails.
  MP(SetCertificateVerifyFlags)(0x80000000u);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer " + (pki / "Petrov.pem") +
      " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  EXPECT_EQ(Verify(pki / "Petrov.pem", ReadFile(tmp / "sig"), Bytes{'p', 'a', 'Y'}), 163);
  // Without the certificate inside, another signer's certificate: not found.
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
        (pki / "Petrov.pem") + " -inkey " + (pki / "Petrov.key") + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
  EXPECT_EQ(Verify(pki / "Ivanov.pem", ReadFile(tmp / "sig"), data), 129);
}

TEST_F(Mespro3, SignatureSerialAndValueOfAMessage) {
  LoadIvanovKey();
  Bytes data{9, 9}, sig;
  ASSERT_EQ(Sign(pki / "Ivanov.pem", data, sig, 1), 0);
  int type = 0;
  void* p7 = nullptr;
  ASSERT_EQ(MP(GetPKCS7TypeBufferEx)(sig.data(), int(sig.size()), &type, &p7), 0);
  EXPECT_EQ(type, MP_PKCS7_SIGNED);
  EXPECT_EQ(MP(GetPKCS7SignatureNumber)(p7), 1);
  char* serial = MP(GetPKCS7SignatureSerial)(p7, 0);
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "1A2B");
  MP(FreeBuffer)(serial);
  void* value = nullptr;
  int len = 0;
  ASSERT_EQ(MP(GetPKCS7Param)(p7, MP_PKCS7_PARAM_SIGNATURE, &value, &len), 0);
  EXPECT_EQ(len, 64);  // GOST R 34.10-2001
  MP(FreeBuffer)(value);
  MP(FreePKCS7CTX)(p7);
  EXPECT_EQ(MP(GetPKCS7TypeBufferEx)(data.data(), 2, &type, &p7), 123);
}

TEST_F(Mespro3, EnvelopesOpenBothWaysWithOpenssl) {
  LoadIvanovKey();
  Bytes data(3000, 'x');
  data[0] = 0;
  void* ctx = MP(GetCipherCTX)();
  ASSERT_EQ(MP(AddRecipient)(ctx, MP_SOURCE_FILE, (pki / "Ivanov.pem").c_str(), 0), 0);
  Bytes env(data.size() + 1024);
  int n = int(env.size());
  ASSERT_EQ(MP(EncryptBuffer)(ctx, data.data(), int(data.size()), env.data(), &n), 0);
  MP(FreeCipherCTX)(ctx);
  env.resize(size_t(n));
  WriteFile(tmp / "env", env);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -decrypt -binary -inform DER -in " + (tmp / "env") + " -recip " +
      (pki / "Ivanov.pem") + " -inkey " + (pki / "Ivanov.key") + " -out " + (tmp / "plain"));
  EXPECT_EQ(ReadFile(tmp / "plain"), data);

  // openssl's envelope opens with the loaded key, in place.
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") +
      " -out " + (tmp / "env2") + " " + (pki / "Ivanov.pem"));
  Bytes env2 = ReadFile(tmp / "env2");
  n = int(env2.size());
  ASSERT_EQ(MP(DecryptBuffer)(env2.data(), n, env2.data(), &n), 0);
  EXPECT_EQ(Bytes(env2.begin(), env2.begin() + n), data);

  // An envelope for Petrov: no loaded key opens it; data that is no envelope.
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") +
      " -out " + (tmp / "env3") + " " + (pki / "Petrov.pem"));
  Bytes env3 = ReadFile(tmp / "env3");
  n = int(env3.size());
  EXPECT_EQ(MP(DecryptBuffer)(env3.data(), n, env3.data(), &n), 125);
  n = int(data.size());
  EXPECT_EQ(MP(DecryptBuffer)(data.data(), n, data.data(), &n), 138);
}

// An envelope whose GOST 28147-89 parameters are damaged answers 125, as an
// envelope no loaded key opens, before the GOST engine reads them (its
// reader crashed the process on a broken parameter-set OID); the output
// stays as it was. The same envelope undamaged opens.
TEST_F(Mespro3, DamagedGostCipherParametersAnswer125) {
  LoadIvanovKey();
  const Bytes data(500, 'p');
  WriteFile(tmp / "plain", data);
  RunOk(std::string(kOpenssl) + " cms" + kEngine + " -encrypt -gost89 -binary -outform DER -in " + (tmp / "plain") +
        " -out " + (tmp / "env") + " " + (pki / "Ivanov.pem"));
  const Bytes env = ReadFile(tmp / "env");
  const std::vector<cxtest::TDamagedAlgorithm> damaged = cxtest::DamagedGost28147(cxtest::ContentAlgorithm(env));
  ASSERT_FALSE(damaged.empty());
  for (const cxtest::TDamagedAlgorithm& d : damaged) {
    SCOPED_TRACE(d.Name);
    const Bytes bad = cxtest::WithContentAlgorithm(env, d.Algorithm);
    ASSERT_FALSE(bad.empty());
    Bytes out(bad.size(), 0xAA);
    int n = int(out.size());
    EXPECT_EQ(MP(DecryptBuffer)(bad.data(), int(bad.size()), out.data(), &n), 125);
    EXPECT_EQ(out, Bytes(bad.size(), 0xAA));
  }
  Bytes out(env.size());
  int n = int(out.size());
  ASSERT_EQ(MP(DecryptBuffer)(env.data(), int(env.size()), out.data(), &n), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
}

// A key file encrypted with GOST 28147-89 under PBES2 whose parameter-set
// OID is broken answers 107 without asking for the password (the GOST
// engine's reader crashed the process once the password was given); the
// same file undamaged loads with it.
TEST_F(Mespro3, KeyFileWithDamagedCipherParametersIs107BeforeThePassword) {
  const std::string pub = Shell(std::string(kOpenssl) + " pkey" + kEngine + " -in " + (pki / "Ivanov.key") + " -pubout");
  RunOk(std::string(kOpenssl) + " pkcs8" + kEngine + " -topk8 -v2 gost89 -in " + (pki / "Ivanov.key") +
        " -passout pass:secret -outform DER -out " + (tmp / "key.der"));
  const Bytes sound = ReadFile(tmp / "key.der");
  // The parameter set OID after GOST 28147-89's OID and its IV.
  const Bytes gost{0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  const auto at = std::search(sound.begin(), sound.end(), gost.begin(), gost.end());
  ASSERT_NE(at, sound.end());
  const size_t set = size_t(at - sound.begin()) + 20;
  ASSERT_EQ(sound[set], 0x06);
  Bytes damaged = sound;
  damaged[set + 1] = 0xF4;
  std::fill(damaged.begin() + long(set) + 2, damaged.begin() + long(set) + 2 + sound[set + 1], 0xFF);
  int calls = 0;
  static int* gCalls;
  gCalls = &calls;
  MP(SetKeysPasswordCallbackFun)([](char* buf, int size, int, const char*) -> int {
    ++*gCalls;
    return std::snprintf(buf, size_t(size) + 1, "secret");
  });
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken);
    const std::string dir = tmp / (broken ? "broken" : "sound");
    std::filesystem::create_directories(dir);
    WriteFile(tmp / "key.der", broken ? damaged : sound);
    const std::string pem = Shell("openssl base64 -in " + (tmp / "key.der"));
    WriteFile(dir + "/ivanov.key", pub + "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + pem +
                                       "-----END ENCRYPTED PRIVATE KEY-----\n");
    calls = 0;
    EXPECT_EQ(MP(AddPSEPrivateKeys)(dir.c_str(), nullptr), broken ? 107 : 0);
    EXPECT_EQ(calls, broken ? 0 : 1);
  }
}

TEST_F(Mespro3, EncryptedKeyAsksThePasswordAndAWrongOneGives107) {
  const std::string file = pki / "pse_enc/ivanov.key";
  gPassword = "wrong";
  EXPECT_EQ(MP(AddPSEPrivateKeys)((pki / "pse_enc").c_str(), nullptr), 107);
  ASSERT_EQ(gKeyErrors.size(), 1u);
  EXPECT_EQ(gKeyErrors[0].first, 107);
  EXPECT_EQ(gKeyErrors[0].second, file);
  EXPECT_EQ(std::string(MP(GetKeyFileNameForPassword)()), file);
  gPassword.clear();  // refused
  EXPECT_EQ(MP(AddPSEPrivateKeys)((pki / "pse_enc").c_str(), nullptr), 107);
  gPassword = "secret";
  EXPECT_EQ(MP(AddPSEPrivateKeys)((pki / "pse_enc").c_str(), nullptr), 0);
  Bytes data{1}, sig;
  EXPECT_EQ(Sign(pki / "Ivanov.pem", data, sig, 1), 0);
}

TEST_F(Mespro3, KeySetMatchesCertificatesByPublicKey) {
  char name[1024] = {};
  Bytes petrov = ReadFile(pki / "Petrov.pem");
  EXPECT_NE(MP(CertAndPSEPrivateKeysMatchBuffer)(petrov.data(), int(petrov.size()), (pki / "pse").c_str(), name), 0);
  EXPECT_EQ(std::string(name), pki / "pse/Petrov.key");
  EXPECT_NE(MP(CertAndPSEPrivateKeysMatch)((pki / "Ivanov.pem").c_str(), (pki / "pse_enc").c_str(), nullptr), 0);
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatch)((pki / "Petrov.pem").c_str(), (pki / "pse_enc").c_str(), nullptr), 0);
  // One sub-folder down counts, two do not; backslashes are separators.
  std::filesystem::create_directories(tmp / "a/b/c");
  std::filesystem::copy_file(pki / "pse/Petrov.key", tmp / "a/b/p.key");
  std::string winPath = tmp.Path() + "\\a";
  EXPECT_NE(MP(CertAndPSEPrivateKeysMatchBuffer)(petrov.data(), int(petrov.size()), winPath.c_str(), nullptr), 0);
  EXPECT_EQ(MP(CertAndPSEPrivateKeysMatchBuffer)(petrov.data(), int(petrov.size()), (tmp / "").c_str(), nullptr), 0);
  EXPECT_EQ(MP(AddPSEPrivateKeys)((tmp / "a/b/c").c_str(), nullptr), 106);
}

TEST_F(Mespro3, CertificateInformationRecord) {
  Bytes der = Bytes();
  RunOk(std::string(kOpenssl) + " x509 -in " + (pki / "Ivanov.pem") + " -outform DER -out " + (tmp / "iv.der"));
  for (const std::string& file : {pki / "Ivanov.pem", tmp / "iv.der"}) {
    Bytes cert = ReadFile(file);
    MP_CERT_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(MP(GetCertificateInfoBufferEx)(cert.data(), int(cert.size()), &info), 0);
    EXPECT_STREQ(info.Slot[MP_CERT_SERIAL], "1A2B");
    EXPECT_STREQ(info.Slot[MP_CERT_UID], "Ivanov");
    std::string nb = info.Slot[MP_CERT_NOT_BEFORE];
    EXPECT_EQ(nb.size(), 19u);
    EXPECT_EQ(nb[2], '.');
    EXPECT_EQ(std::string(info.Slot[MP_CERT_KEY_TEXT]).rfind("Public Key Algorithm: ECR3410-CP\n", 0), 0u);
    EXPECT_NE(std::string(info.Slot[MP_CERT_FULL_TEXT]).find("Ivanov"), std::string::npos);
    EXPECT_NE(info.Slot[MP_CERT_SIGNATURE], nullptr);
    MP(FreeCertificateInfo)(&info);
    EXPECT_EQ(info.Slot[MP_CERT_SERIAL], nullptr);
    char* alg = MP(GetCertPublicKeyAlgorithmBuffer)(cert.data(), int(cert.size()));
    ASSERT_NE(alg, nullptr);
    EXPECT_STREQ(alg, "ECR3410-CP");
    MP(FreeBuffer)(alg);
  }
  char* serial = MP(GetCertificateSerial)((pki / "Ivanov.pem").c_str());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(std::string(serial), Shell("openssl x509 -noout -serial -in " + (pki / "Ivanov.pem")).substr(7, 4));
  MP(FreeBuffer)(serial);
  // Name attributes: present, absent (207).
  Bytes cert = ReadFile(pki / "Ivanov.pem");
  void* ctx = MP(MP_GetCertificateContext)(MP_SOURCE_BUFFER, int(cert.size()), cert.data());
  ASSERT_NE(ctx, nullptr);
  void* name = nullptr;
  int len = 0, reserved = 0;
  ASSERT_EQ(MP(MP_GetCertificateContextParam)(ctx, 7, &reserved, &name, &len), 0);
  char* o = MP(GetX509NameAttribute)(name, len, "2.5.4.10");
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o, "Bank");
  MP(FreeBuffer)(o);
  EXPECT_EQ(MP(GetX509NameAttribute)(name, len, "1.2.840.113549.1.9.1"), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), 207);
  // By index, in the name's order: CN=Ivanov, O=Bank; past the last: 206.
  ASSERT_EQ(MP(GetX509NameAttributeNumber)(name, len), 2);
  EXPECT_EQ(MP(GetMessageProLastError)(), 0);
  const std::pair<const char*, const char*> attrs[] = {{"2.5.4.3", "Ivanov"}, {"2.5.4.10", "Bank"}};
  for (int i = 0; i < 2; ++i) {
    char* oid = MP(GetX509NameAttributeOID)(name, len, i);
    char* value = MP(GetX509NameAttributeValue)(name, len, i);
    ASSERT_TRUE(oid && value) << i;
    EXPECT_STREQ(oid, attrs[i].first);
    EXPECT_STREQ(value, attrs[i].second);
    MP(FreeBuffer)(oid);
    MP(FreeBuffer)(value);
  }
  for (int i : {-1, 2}) {
    EXPECT_EQ(MP(GetX509NameAttributeOID)(name, len, i), nullptr);
    EXPECT_EQ(MP(GetMessageProLastError)(), 206);
    EXPECT_EQ(MP(GetX509NameAttributeValue)(name, len, i), nullptr);
    EXPECT_EQ(MP(GetMessageProLastError)(), 206);
  }
  // A name cut short does not decode: 0 attributes and the decoding code.
  EXPECT_EQ(MP(GetX509NameAttributeNumber)(name, len - 1), 0);
  EXPECT_EQ(MP(GetMessageProLastError)(), 123);
  MP(FreeBuffer)(name);
  MP(MP_FreeCertificateContext)(ctx);
  Bytes junk{1, 2, 3};
  MP_CERT_INFO info{};
  EXPECT_EQ(MP(GetCertificateInfoBufferEx)(junk.data(), 3, &info), 166);
}

TEST_F(Mespro3, RequestContextInformationAndMatchWithCertificates) {
  RunOk(std::string(kOpenssl) + " req" + kEngine + " -new -key " + (pki / "Petrov.key") +
        " -subj /CN=Petrov/O=Bank -out " + (tmp / "req.pem"));
  RunOk(std::string(kOpenssl) + " req" + kEngine + " -in " + (tmp / "req.pem") + " -outform DER -out " +
        (tmp / "req.der"));
  const Bytes petrov = ReadFile(pki / "Petrov.pem"), ivanov = ReadFile(pki / "Ivanov.pem");
  for (const std::string& file : {tmp / "req.pem", tmp / "req.der"}) {
    Bytes req = ReadFile(file);
    void* ctx = MP(MP_GetRequestContext)(MP_SOURCE_BUFFER, int(req.size()), req.data());
    ASSERT_NE(ctx, nullptr) << file;
    void* name = nullptr;
    int len = 0;
    ASSERT_EQ(MP(MP_GetRequestContextParam)(ctx, 7, nullptr, &name, &len), 0);
    char* cn = MP(GetX509NameAttribute)(name, len, "2.5.4.3");
    ASSERT_NE(cn, nullptr);
    EXPECT_STREQ(cn, "Petrov");
    MP(FreeBuffer)(cn);
    MP(FreeBuffer)(name);
    EXPECT_NE(MP(MP_GetRequestContextParam)(ctx, 8, nullptr, &name, &len), 0);  // no sign tool
    MP(MP_FreeRequestContext)(ctx);

    MP_REQUEST_INFO info{};
    ASSERT_EQ(MP(GetRequestInfoBuffer)(req.data(), int(req.size()), &info), 0);
    EXPECT_EQ(std::string(info.Slot[MP_REQ_KEY_TEXT]).rfind("Public Key Algorithm: ECR3410-CP\n", 0), 0u);
    EXPECT_NE(std::string(info.Slot[MP_REQ_FULL_TEXT]).find("Petrov"), std::string::npos);
    MP(FreeRequestInfo)(&info);
    EXPECT_EQ(info.Slot[MP_REQ_KEY_TEXT], nullptr);

    // Equal public keys match; another key does not (155).
    EXPECT_EQ(MP(CertAndRequestMatchBuffer)(petrov.data(), int(petrov.size()), req.data(), int(req.size())), 1);
    EXPECT_EQ(MP(CertAndRequestMatchBuffer)(ivanov.data(), int(ivanov.size()), req.data(), int(req.size())), 0);
    EXPECT_EQ(MP(GetMessageProLastError)(), 155);
  }
  Bytes junk{'x', 'y'};
  EXPECT_EQ(MP(MP_GetRequestContext)(MP_SOURCE_BUFFER, 2, junk.data()), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), 197);
  EXPECT_EQ(MP(MP_GetRequestContext)(MP_SOURCE_FILE, 2, junk.data()), nullptr);
}

TEST_F(Mespro3, ClearCAsDropsTheCAsAndTheCRLs) {
  LoadCa();
  ASSERT_EQ(MP(AddCRLs)((pki / "crl").c_str()), 0);
  Bytes data{'p', 'a', 'y'};
  WriteFile(tmp / "data", data);
  auto sign = [&](const std::string& who) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer " + (pki / who) +
          ".pem -inkey " + (pki / who) + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  const Bytes sidorov = sign("Sidorov"), petrov = sign("Petrov");
  EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), 23);
  ASSERT_EQ(MP(ClearCAs)(), 0);
  EXPECT_EQ(Verify(pki / "Petrov.pem", petrov, data), 20);  // no CA
  LoadCa();
  EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), 0);  // and no CRL
}

// Verifications keep what they learnt about a chain, but a CRL added later
// revokes at the very next check, and a CRL whose signature is not its
// issuer's is refused with code 8.
TEST_F(Mespro3, ACrlAddedLaterRevokesAtOnceAndAForgedOneIsRefused) {
  LoadCa();
  Bytes data{'p', 'a', 'y'};
  WriteFile(tmp / "data", data);
  auto sign = [&](const std::string& who) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -binary -outform DER -signer " + (pki / who) +
          ".pem -inkey " + (pki / who) + ".key -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  const Bytes sidorov = sign("Sidorov"), petrov = sign("Petrov");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), 0);  // no CRL yet
  ASSERT_EQ(MP(AddCRLs)((pki / "crl").c_str()), 0);
  EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), 23);
  EXPECT_EQ(Verify(pki / "Petrov.pem", petrov, data), 0);
  ASSERT_EQ(MP(AddCRLs)((pki / "crl").c_str()), 0);  // the same CRL again changes nothing
  EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), 23);
  EXPECT_EQ(Verify(pki / "Petrov.pem", petrov, data), 0);

  // A CRL naming the CA as issuer, signed by another key.
  const std::string o = std::string(kOpenssl), d = tmp / "forger";
  std::filesystem::create_directories(d + "/crl");
  RunOk(o + " req" + kEngine + " -new -x509 -days 30 -key " + (pki / "self.key") + " -subj /CN=Test\\ CA -out " + d +
        "/ca.pem");
  WriteFile(d + "/index.txt", "");
  WriteFile(d + "/crlnumber", "01\n");
  WriteFile(d + "/ca.cnf", "[ca]\ndefault_ca=CA\n[CA]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                               "/crlnumber\ndefault_md=md_gost94\ndefault_crl_days=30\n");
  RunOk(o + " ca" + kEngine + " -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + (pki / "self.key") +
        " -gencrl -out " + d + "/crl/forged.crl");
  ASSERT_EQ(MP(ClearCAs)(), 0);
  LoadCa();
  ASSERT_EQ(MP(AddCRLs)((d + "/crl").c_str()), 0);
  EXPECT_EQ(Verify(pki / "Petrov.pem", petrov, data), 8);
}

// Beside the CA's CRL that revokes Petrov (the base), another CRL of the
// CA's name counts only for the certificates of the key that signed it: a
// delta CRL counts for nobody, a CRL of another trusted key of the name (a
// CA's key change) for that key's certificates, a CRL no trusted key signed
// for nobody (alone, it is a bad CRL signature). MP_GetCRLIssuerKey names
// the trusted key that issued a complete CRL, and refuses the others.
TEST_F(Mespro3, ACrlCountsOnlyForTheCertificatesOfTheKeyThatSignedIt) {
  namespace fs = std::filesystem;
  const std::string o = std::string(kOpenssl), work = tmp / "kinds";
  const cxtest::TCrlKinds kinds = cxtest::MakeCrlKinds(work, pki / "ca.pem", pki / "ca.key", pki / "Petrov.pem",
                                                       std::string(kEngine) + " -algorithm gost2001 -pkeyopt paramset:A",
                                                       kEngine, "md_gost94");
  // Volkov, issued by the other key, and that key's CRL revoking him.
  RunOk(o + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " + (tmp / "volkov.key"));
  RunOk(o + " req" + kEngine + " -new -key " + (tmp / "volkov.key") + " -subj /CN=Volkov/O=Bank -out " +
        (tmp / "volkov.csr"));
  // With extensions: openssl then names the issuer's key (authority key
  // identifier), which tells the two CAs of one name apart.
  WriteFile(tmp / "volkov.ext", std::string("basicConstraints=CA:FALSE\n"));
  RunOk(o + " x509" + kEngine + " -req -in " + (tmp / "volkov.csr") + " -CA " + work + "/other-ca.pem -CAkey " +
        kinds.OtherCaKey + " -set_serial 0x3B01 -days 30 -extfile " + (tmp / "volkov.ext") + " -out " +
        (tmp / "volkov.pem"));
  ASSERT_NE(Shell(o + " x509 -in " + (tmp / "volkov.pem") + " -noout -ext authorityKeyIdentifier"), "");
  const std::string otherCa = " -cert " + work + "/other-ca.pem -keyfile " + kinds.OtherCaKey + " -config " + work +
                              "/other.cnf";
  RunOk(o + " ca" + kEngine + otherCa + " -revoke " + (tmp / "volkov.pem"));
  RunOk(o + " ca" + kEngine + otherCa + " -gencrl -crldays 30 -out " + (tmp / "volkov.crl"));

  const std::string caOnly = tmp / "ca", caBoth = tmp / "ca2", files = tmp / "files";
  for (const std::string& d : {caOnly, caBoth, files}) fs::create_directories(d);
  fs::copy_file(pki / "ca.pem", caOnly + "/ca.pem");
  fs::copy_file(pki / "ca.pem", caBoth + "/ca.pem");
  WriteFile(caBoth + "/other-ca.pem", kinds.OtherCaCert);
  WriteFile(files + "/base.crl", kinds.Base);
  WriteFile(files + "/delta.crl", kinds.Delta);
  WriteFile(files + "/other.crl", kinds.OtherEmpty);
  WriteFile(files + "/junk.crl", std::string("not a CRL"));

  // The key text and the code.
  auto keyOf = [&](const std::string& file, const std::string& caDir) {
    char* text = MP(MP_GetCRLIssuerKey)((files + "/" + file).c_str(), caDir.c_str());
    const std::pair<std::string, int> answer(text ? text : "", MP(GetMessageProLastError)());
    MP(FreeBuffer)(text);
    return answer;
  };
  const std::pair<std::string, int> first = keyOf("base.crl", caOnly), second = keyOf("other.crl", caBoth);
  EXPECT_EQ(first.second, 0);
  EXPECT_EQ(second.second, 0);
  EXPECT_EQ(first.first.size(), 64u);
  EXPECT_EQ(second.first.size(), 64u);
  EXPECT_NE(first.first, second.first);
  EXPECT_EQ(keyOf("base.crl", caBoth), first);
  EXPECT_EQ(keyOf("delta.crl", caBoth), (std::pair<std::string, int>("", 154)));
  EXPECT_EQ(keyOf("other.crl", caOnly), (std::pair<std::string, int>("", 8)));
  EXPECT_EQ(keyOf("base.crl", ""), (std::pair<std::string, int>("", 20)));
  EXPECT_EQ(keyOf("junk.crl", caBoth), (std::pair<std::string, int>("", 153)));
  // The session's own CAs count as well.
  LoadCa();
  EXPECT_EQ(keyOf("base.crl", ""), first);
  ASSERT_EQ(MP(ClearCAs)(), 0);

  Bytes data{'p', 'a', 'y'};
  WriteFile(tmp / "data", data);
  auto sign = [&](const std::string& cert, const std::string& key) {
    RunOk(o + " cms" + kEngine + " -sign -binary -outform DER -signer " + cert + " -inkey " + key + " -in " +
          (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  };
  const Bytes petrov = sign(pki / "Petrov.pem", pki / "Petrov.key"), sidorov = sign(pki / "Sidorov.pem", pki / "Sidorov.key"),
              volkov = sign(tmp / "volkov.pem", tmp / "volkov.key");
  const struct {
    const char* name;
    std::vector<std::string> crls;
    bool bothKeys;
    int petrov, sidorov, volkov;
  } kCases[] = {
      {"the base", {kinds.Base}, false, 23, 0, 20},
      {"the base and a delta CRL", {kinds.Base, kinds.Delta}, false, 23, 0, 20},
      {"a delta CRL alone", {kinds.Delta}, false, 0, 0, 20},
      {"the base and the other key's CRL, both keys trusted", {kinds.Base, kinds.OtherEmpty}, true, 23, 0, 0},
      {"the base and the other key's CRL, that key untrusted", {kinds.Base, kinds.OtherEmpty}, false, 23, 0, 20},
      {"the other key's CRL alone, both keys trusted", {kinds.OtherEmpty}, true, 0, 0, 0},
      {"the other key's CRL alone, that key untrusted", {kinds.OtherEmpty}, false, 8, 8, 20},
      {"the base and the other key's CRL revoking Volkov", {kinds.Base, ReadText(tmp / "volkov.crl")}, true, 23, 0, 23},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string crlDir = tmp / ("crl" + std::to_string(i++));
    fs::create_directories(crlDir);
    for (size_t n = 0; n < c.crls.size(); ++n) WriteFile(crlDir + "/c" + std::to_string(n) + ".crl", c.crls[n]);
    ASSERT_EQ(MP(ClearCAs)(), 0);
    ASSERT_EQ(MP(AddCAs)((c.bothKeys ? caBoth : caOnly).c_str()), 0);
    ASSERT_EQ(MP(AddCRLs)(crlDir.c_str()), 0);
    EXPECT_EQ(Verify(pki / "Petrov.pem", petrov, data), c.petrov);
    EXPECT_EQ(Verify(pki / "Sidorov.pem", sidorov, data), c.sidorov);
    EXPECT_EQ(Verify(tmp / "volkov.pem", volkov, data), c.volkov);
  }
}

// A certificate file is decoded once while it stays the same; rewritten in
// place or replaced by a rename, it is read again at once.
TEST_F(Mespro3, ACertificateFileRewrittenOrReplacedIsReadAgain) {
  const std::string file = tmp / "c.pem";
  auto serialOf = [&] {
    char* s = MP(GetCertificateSerial)(file.c_str());
    std::string out = s ? s : "";
    MP(FreeBuffer)(s);
    return out;
  };
  WriteFile(file, ReadFile(pki / "Petrov.pem"));
  EXPECT_EQ(serialOf(), "1A2C");
  EXPECT_EQ(serialOf(), "1A2C");
  WriteFile(file, ReadFile(pki / "Sidorov.pem"));  // in place
  EXPECT_EQ(serialOf(), "1A2D");
  WriteFile(tmp / "new.pem", ReadFile(pki / "Ivanov.pem"));
  std::filesystem::rename(tmp / "new.pem", file);
  EXPECT_EQ(serialOf(), "1A2B");
  std::filesystem::remove(file);
  EXPECT_EQ(serialOf(), "");
}

// A certificate file rewritten in place by one of the same size, within
// the tick of the file clock that stamped the first (a CA replaced at once
// after it was taken in), is read again too: its size, inode and times may
// all be those of the file read before.
TEST_F(Mespro3, ACertificateRewrittenInPlaceWithinOneClockTickIsReadAgain) {
  const std::string o = std::string(kOpenssl), file = tmp / "c.pem";
  std::string pem[2];
  for (int i = 0; i < 2; ++i) {
    const std::string out = tmp / ("serial" + std::to_string(i) + ".pem");
    RunOk(o + " req" + kEngine + " -new -x509 -days 30 -key " + (pki / "self.key") +
          " -subj /CN=Same\\ Size -set_serial " + std::to_string(0x1001 + i) + " -out " + out);
    const Bytes bytes = ReadFile(out);
    pem[i].assign(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(pem[0].size(), pem[1].size());
  auto serialOf = [&] {
    char* s = MP(GetCertificateSerial)(file.c_str());
    std::string out = s ? s : "";
    MP(FreeBuffer)(s);
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    const int i = round % 2;
    WriteFile(file, pem[i]);  // in place, the same inode and size each time
    ASSERT_EQ(serialOf(), i == 0 ? "1001" : "1002") << "round " << round;
  }
}

TEST_F(Mespro3, NamesNoEnginePathCallsAnswer202) {
  EXPECT_EQ(MP(PSE31_Generation)("x", 0), 202);
  EXPECT_EQ(MP(GetCertificateBySerial)("x", nullptr, nullptr), 202);
  EXPECT_EQ(MP(GetCertificateSubjectBuffer)("x", 1), nullptr);
  EXPECT_EQ(MP(GetMessageProLastError)(), 202);
}

// The token-inserted probes answer from the token table by type word and
// slot; the table's reader names the reader of a token.
TEST_F(Mespro3, TokenInsertedProbesAnswerFromTheTokenTable) {
  WriteFile(tmp / "tokens.ini",
            "[etoken2:\\]\nname=eToken\nserial=12ab\nreader=Virtual PCD 00 00\n"
            "[PKCS113:\\RTPKCS11ECP\\]\nname=Rutoken\nserial=0A\n[RUTOKEN0:\\]\n[IKEY1:\\]\n");
  setenv("CX_MESPRO_TOKENS", (tmp / "tokens.ini").c_str(), 1);
  struct Case {
    decltype(&::eTokenInserted) Probe;
    int Slot, Answer;
  } cases[] = {
      {MP(eTokenInserted), 2, 1},      {MP(eTokenInserted), 0, 0},      {MP(eTokenInserted), -1, 0},
      {MP(PKCS11TokenInserted), 3, 1}, {MP(PKCS11TokenInserted), 1, 0}, {MP(ruTokenInserted), 0, 1},
      {MP(ruTokenInserted), 3, 0},     {MP(iKeyInserted), 1, 1},        {MP(iKeyInserted), 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Probe(c.Slot), c.Answer) << c.Slot;
  char reader[64] = {};
  int len = int(sizeof reader) - 1;
  ASSERT_EQ(MP(GetTokenInfo)("ETOKEN2:\\", MP_TOKEN_READER, reader, &len), 0);
  EXPECT_STREQ(reader, "Virtual PCD 00 00");
  unsetenv("CX_MESPRO_TOKENS");
  EXPECT_EQ(MP(eTokenInserted)(2), 0);
}


// ---- Key generation and requests ----

int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
std::vector<std::string> KeyFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".key") out.push_back(e.path().string());
  return out;
}
std::string ReqText(const std::string& file, const char* inform = "PEM") {
  // openssl req -verify answers 0 on a bad signature too: its text says.
  return Shell(std::string("(") + kOpenssl + " req" + kEngine + " -inform " + inform + " -in " + file +
               " -noout -text -verify -nameopt utf8,sep_comma_plus 2>&1)");
}

class Mespro3Keys : public Mespro3 {
 protected:
  static int gNewPasswordCalls;
  static std::string gNewPassword;
  static int MP_CALL NewPasswordCallback(char* buf, int size, int, const char*) {
    ++gNewPasswordCalls;
    if (gNewPassword.empty()) return 0;
    std::snprintf(buf, size_t(size) + 1, "%s", gNewPassword.c_str());
    return int(std::strlen(buf));
  }
  void SetUp() override {
    Mespro3::SetUp();
    gNewPasswordCalls = 0;
    gNewPassword.clear();
    MP(SetKeysNewPasswordCallbackFun)(&NewPasswordCallback);
    MP(ResetExtensions)();
    MP(ResetDistinguishedName)();
  }
  // A new key set in dir with the algorithm, subject C=RU, O, CN, OGRN.
  int Generate(const std::string& dir, const char* algorithm, const char* password = nullptr) {
    int rc = MP(PSE_Generation)(dir.c_str(), 0, 0, 1);
    if (rc != 0 && rc != 180) return rc;
    if ((rc = MP(SetNewKeysAlgorithm)(algorithm)) != 0) return rc;
    MP(ResetDistinguishedName)();
    MP(SetCountry)("RU");
    MP(SetOrganization)("ООО \"Банк\"");
    MP(SetCommonName)("Иванов Иван");
    MP(SetDistinguishedNameAttribute)("1.2.643.100.1", "1027700000001");
    return MP(NewKeysGenerationEx)(dir.c_str(), password, nullptr, password, 0);
  }
};
int Mespro3Keys::gNewPasswordCalls = 0;
std::string Mespro3Keys::gNewPassword;

TEST_F(Mespro3Keys, NewKeysAndRequestsThatOpensslVerifiesForEachKeyKind) {
  struct Case {
    const char* algorithm;
    const char* keyText;
  } cases[] = {{"ECR3410", "GOST R 34.10-2001"},
               {"CryptoPro-GostR3410-2001-XchB-ParamSet", "GOST R 34.10-2001"},
               {"GOST3410-2012-256-A-ParamSet", "GOST R 34.10-2012 with 256 bit modulus"},
               {"GOST3410-2012-512-B-ParamSet", "GOST R 34.10-2012 with 512 bit modulus"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const std::string dir = tmp / (std::string("pse_") + c.algorithm), req = tmp / "req.pem";
    ASSERT_EQ(Generate(dir, c.algorithm), 0);
    EXPECT_EQ(FileMode(dir), 0700);
    std::vector<std::string> keys = KeyFilesIn(dir);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(FileMode(keys[0]), 0600);
    EXPECT_EQ(ReadText(keys[0]).find("ENCRYPTED"), std::string::npos);
    ASSERT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
    std::string text = ReqText(req);
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find(c.keyText), std::string::npos) << text;
    EXPECT_NE(text.find("C=RU"), std::string::npos) << text;
    EXPECT_NE(text.find("O=ООО \"Банк\""), std::string::npos) << text;
    EXPECT_NE(text.find("CN=Иванов Иван"), std::string::npos) << text;
    EXPECT_NE(text.find("OGRN=1027700000001"), std::string::npos) << text;
    // The folder holds key objects now: 180, and a second key takes the next number.
    EXPECT_EQ(MP(PSE_Generation)(dir.c_str(), 0, 0, 1), 180);
    ASSERT_EQ(MP(NewKeysGenerationEx)(dir.c_str(), nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(KeyFilesIn(dir).size(), 2u);
  }
  // A request signature that was altered fails openssl's check.
  const std::string dir = tmp / "pse_alt", req = tmp / "alt.der", pemReq = tmp / "alt.pem";
  ASSERT_EQ(Generate(dir, "GOST3410-2012-256-B-ParamSet"), 0);
  alignas(8) char reply[64] = {};
  char dest[64];
  std::snprintf(dest, sizeof dest, "buffer:%" PRIXPTR, reinterpret_cast<uintptr_t>(reply));
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(dest, dir.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  unsigned long long pointer = 0;
  std::size_t length = 0;
  ASSERT_EQ(std::sscanf(reply, "POINTER=%llX LENGTH=%zu", &pointer, &length), 2) << reply;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(pointer));
  // The buffer holds the PEM text a request file would hold.
  const std::string pem(bytes, bytes + length);
  MP(FreeBuffer)(reinterpret_cast<void*>(static_cast<uintptr_t>(pointer)));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
  WriteFile(pemReq, pem);
  EXPECT_NE(ReqText(pemReq).find("verify OK"), std::string::npos);
  RunOk(std::string(kOpenssl) + " req" + kEngine + " -in " + pemReq + " -outform DER -out " + req);
  Bytes der = ReadFile(req);
  EXPECT_NE(ReqText(req, "DER").find("verify OK"), std::string::npos);
  der[der.size() - 5] ^= 0x55;
  WriteFile(req, der);
  EXPECT_EQ(ReqText(req, "DER").find("verify OK"), std::string::npos);
}

TEST_F(Mespro3Keys, AlgorithmNamesAndSubjectOids) {
  EXPECT_EQ(MP(SetNewKeysAlgorithm)("GOST3410-2012-256-D-ParamSet"), 167);
  EXPECT_EQ(MP(SetNewKeysAlgorithm)("RSA"), 167);
  for (const char* name : {"ECR3410", "ECR3410-CP", "CryptoPro-GostR3410-2001-B-ParamSet",
                           "CryptoPro-GostR3410-2001-C-ParamSet", "CryptoPro-GostR3410-2001-XchA-ParamSet",
                           "CryptoPro-GostR3410-2001-XchB-ParamSet", "GOST3410-2012-256-A-ParamSet",
                           "GOST3410-2012-256-B-ParamSet", "GOST3410-2012-256-C-ParamSet",
                           "GOST3410-2012-256-XchA-ParamSet", "GOST3410-2012-256-XchB-ParamSet",
                           "GOST3410-2012-512-A-ParamSet", "GOST3410-2012-512-B-ParamSet"})
    EXPECT_EQ(MP(SetNewKeysAlgorithm)(name), 0) << name;
  EXPECT_EQ(MP(SetDistinguishedNameAttribute)("not an oid", "x"), 145);
  EXPECT_EQ(MP(SetDistinguishedNameAttribute)("2.5.4.9", "ул. Ленина, 1"), 0);
  EXPECT_EQ(MP(PSE_Generation)(nullptr, 0, 0, 1), 159);
}

TEST_F(Mespro3Keys, NewPasswordFromTheCallbackOrRefusedWith184AndNoKeyFile) {
  const std::string dir = tmp / "pse";
  EXPECT_EQ(Generate(dir, "ECR3410", ""), 184);
  EXPECT_EQ(gNewPasswordCalls, 1);
  EXPECT_TRUE(KeyFilesIn(dir).empty());
  gNewPassword = "новый пароль";
  ASSERT_EQ(Generate(dir, "ECR3410", ""), 0);
  std::vector<std::string> keys = KeyFilesIn(dir);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(ReadText(keys[0]).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(FileMode(keys[0]), 0600);
  int status = 1;
  Shell(std::string(kOpenssl) + " pkey" + kEngine + " -in " + keys[0] + " -passin 'pass:новый пароль' -noout", &status);
  EXPECT_EQ(status, 0);
  // The key loads through the password callback.
  gPassword = "новый пароль";
  EXPECT_EQ(MP(AddPSEPrivateKeyEx)("", nullptr, keys[0].c_str(), nullptr), 0);
  // A named key file is never overwritten.
  ASSERT_EQ(MP(NewKeysGenerationEx)(dir.c_str(), nullptr, "own.key", nullptr, 0), 0);
  EXPECT_EQ(MP(NewKeysGenerationEx)(dir.c_str(), nullptr, "own.key", nullptr, 0), 195);
}

TEST_F(Mespro3Keys, RequestExtensionsAsOpensslReadsThem) {
  const std::string dir = tmp / "pse", req = tmp / "req.pem";
  ASSERT_EQ(MP(SetKeyUsage)(1 | 2 | 16, 1), 0);
  ASSERT_EQ(MP(AddExtendedKeyUsage)("1.3.6.1.5.5.7.3.2", 0), 0);
  ASSERT_EQ(MP(AddExtendedKeyUsage)("1.3.6.1.5.5.7.3.4", 0), 0);
  EXPECT_EQ(MP(AddExtendedKeyUsage)("", 0), 203);
  ASSERT_EQ(MP(AddCertificatePolicy)("1.2.643.100.113.1", 0), 0);
  ASSERT_EQ(MP(SetSubjectSignTool)(), 0);
  ASSERT_EQ(Generate(dir, "GOST3410-2012-256-A-ParamSet"), 0);
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  std::string text = ReqText(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Agreement"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy: Class of Signing Tool KC1"), std::string::npos) << text;  // 1.2.643.100.113.1
  EXPECT_NE(text.find("Signing Tool of Subject: \n                    Message-PRO 3"), std::string::npos) << text;
  // Reset: a request without extensions.
  ASSERT_EQ(MP(ResetExtensions)(), 0);
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  text = ReqText(req);
  EXPECT_EQ(text.find("Requested Extensions:\n        X509v3"), std::string::npos) << text;
  EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
}

TEST_F(Mespro3Keys, RequestSignedWithTheCurrentCertificate) {
  LoadIvanovKey();
  const std::string dir = tmp / "pse", req = tmp / "req.p7", out = tmp / "req.der";
  ASSERT_EQ(Generate(dir, "GOST3410-2012-256-A-ParamSet"), 0);
  const std::string cert = pki / "Ivanov.pem";
  ASSERT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 0, cert.c_str(), nullptr), 0);
  EXPECT_NE(ReadText(req).find("-----BEGIN PKCS7-----"), std::string::npos);
  int status = 1;
  Shell(std::string(kOpenssl) + " cms" + kEngine + " -verify -binary -inform PEM -in " + req + " -CAfile " +
            (pki / "ca.pem") + " -out " + out, &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(ReqText(out, "DER").find("verify OK"), std::string::npos);
  // By the certificate's bytes; without its key: 215.
  Bytes petrov = ReadFile(pki / "Petrov.pem");
  int n = int(petrov.size());
  EXPECT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 4, petrov.data(), &n), 215);
  Bytes ivanov = ReadFile(cert);
  n = int(ivanov.size());
  EXPECT_EQ(MP(MakePSECertificateRequestEx)(req.c_str(), dir.c_str(), nullptr, nullptr, nullptr, 4, ivanov.data(), &n), 0);
}

}  // namespace
}  // namespace mptest
