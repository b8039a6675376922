// Certificate checks share one store and one index of the CRLs until the
// stores change: every change (a delivered CRL, other folders, a reset) is
// seen by the next check, and a CRL's entries are found whatever its size.
// A check that held is kept with the store; it stops standing when a
// certificate of its chain expires.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cx_results.h"
#include "ossl_h.h"
#include "ssl_test_util.h"
#include "store_fixture.h"
#include "../../support/temp_folder.h"

namespace {

using namespace ossl;
namespace fs = std::filesystem;
using ssltest::ReadFile;
using ssltest::StoreDir;
using ssltest::U16;

class OsslVerifyState : public ::testing::Test {
  cxtest::TTempFolder FTemp{"cx_ssl_vs_"};
 protected:
  void SetUp() override {
    ASSERT_FALSE(StoreDir().empty());
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    W = FTemp.Path();
    fs::copy(StoreDir(), W, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(W + "/empty");
    // The copied CA database, with a configuration naming the copy.
    ssltest::Run("sed 's|" + StoreDir() + "/db|" + W + "/db|' " + W + "/db/ca.cnf > " + W + "/db/copy.cnf");
    P.SelfCertFilename = U16(W + "/ab/83.cer");
    P.AbonentsDirName = U16(W + "/ab/");
    P.CADirName = U16(W + "/ca/");
    P.CRLDirName = U16(W + "/crl/");
    P.SVMode = u"2";
  }
  int32_t Sync() {
    std::string uid;
    return Lib.GetSelfSN(P, uid);
  }
  int32_t Verify(const std::string& name) {
    const std::string b = ReadFile(W + "/" + name);
    int32_t code = 0;
    X509* c = Lib.ReadCertificate(b.data(), int32_t(b.size()), code);
    if (!c) return code;
    code = Lib.VerifyCertificate(c);
    Lib.FX509_free(c);
    return code;
  }
  // Revokes certificates with the copied CA and writes its new CRL.
  void Revoke(const std::vector<std::string>& pems, const std::string& crl) {
    const std::string ca = " -config " + W + "/db/copy.cnf -cert " + W + "/db/ca.pem -keyfile " + W +
                           "/db/ca.key 2>/dev/null";
    for (const std::string& pem : pems) ssltest::Run("openssl ca -revoke " + pem + ca);
    ssltest::Run("openssl ca -gencrl -out " + crl + ca);
    ASSERT_TRUE(fs::exists(crl));
  }
  // A detached PKCS#7 signature of aData made by the openssl command line
  // with a certificate (PEM) and its key.
  std::string SignWith(const std::string& aCertPem, const std::string& aKey,
                       const std::string& aData) {
    const std::string data = W + "/signed.txt", sig = W + "/signed.p7s";
    std::ofstream(data, std::ios::binary) << aData;
    fs::remove(sig);
    ssltest::Run("openssl smime -sign -binary -in " + data + " -signer " + aCertPem + " -inkey " +
                 aKey + " -outform DER -out " + sig + " 2>/dev/null");
    return fs::exists(sig) ? ReadFile(sig) : std::string();
  }
  // VerifySign of a PKCS#7 signature; aUID receives the signer.
  int32_t VerifySigned(const std::string& aData, const std::string& aSig, std::string& aUID,
                       bool aCheck = true) {
    return Lib.VerifySign(P, 4, aCheck, aData.data(), uint32_t(aData.size()),
                          reinterpret_cast<const uint8_t*>(aSig.data()), int32_t(aSig.size()),
                          aUID);
  }
  // A certificate of the copied CA for user.req (the key of key.pem),
  // valid from 2020 until aEnd, with serial 0B0B.
  std::string IssueUntil(std::time_t aEnd) {
    char until[32];
    std::strftime(until, sizeof until, "%Y%m%d%H%M%SZ", std::gmtime(&aEnd));
    const std::string brief = W + "/brief.cer";
    ssltest::Run("echo 0B0B > " + W + "/db/serial && openssl ca -batch -notext -config " + W +
                 "/db/copy.cnf -cert " + W + "/db/ca.pem -keyfile " + W + "/db/ca.key -startdate " +
                 "20200101000000Z -enddate " + until + " -in " + W + "/user.req -out " + brief +
                 ".pem 2>/dev/null && openssl x509 -in " + brief + ".pem -outform DER -out " + brief);
    return fs::exists(brief) ? brief : std::string();
  }
  // Issues brief.cer (IssueUntil) valid until a few seconds from now and
  // answers what aWhileValid answers on it, with the moment it expires.
  // aWhileValid must end before that moment: on a machine too busy for
  // that, its answers are dropped and the certificate is issued again, for
  // twice as long (a fixed few seconds were not always enough for the
  // openssl commands and the checks).
  template <class F>
  std::pair<std::time_t, std::invoke_result_t<F&, const std::string&>> WhileBriefIsValid(F&& aWhileValid) {
    for (int seconds = 3;; seconds *= 2) {
      const std::time_t end = std::time(nullptr) + seconds;
      const std::string brief = IssueUntil(end);
      EXPECT_FALSE(brief.empty());
      auto answers = aWhileValid(brief);
      if (std::time(nullptr) < end || seconds >= 96) return {end, std::move(answers)};
    }
  }
  // Waits until the certificate of WhileBriefIsValid has expired.
  static void UntilExpired(std::time_t aEnd) {
    while (std::time(nullptr) <= aEnd) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::string W;
  TOpenSSL_DLL Lib;
  TOSSLParam P;
};

constexpr int32_t kNoIssuer = CX_SSL_VERIFY_BASE - X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;

TEST_F(OsslVerifyState, EveryChangeOfTheStoresIsSeenByTheNextCheck) {
  ASSERT_EQ(Sync(), 0);
  for (int round = 0; round < 2; ++round) {  // built, then kept
    EXPECT_EQ(Verify("revoked.cer"), CX_SSL_CERT_REVOKED);
    EXPECT_EQ(Verify("0A1B.cer"), 0);
  }
  // A delivered CRL that also revokes 0A1B takes the older one's place.
  Revoke({W + "/0A1B.cer.pem"}, W + "/new.crl");
  ASSERT_EQ(Lib.IncludeCRLFile(P, U16(W + "/new.crl")), 0);
  EXPECT_EQ(Verify("0A1B.cer"), CX_SSL_CERT_REVOKED);
  EXPECT_EQ(Verify("revoked.cer"), CX_SSL_CERT_REVOKED);
  EXPECT_EQ(Verify("ab/83.cer"), 0);
  // No CRLs: nothing is revoked. No CA: nothing checks out.
  P.CRLDirName = U16(W + "/empty/");
  ASSERT_EQ(Sync(), 0);
  EXPECT_EQ(Verify("revoked.cer"), 0);
  P.CADirName = U16(W + "/empty/");
  ASSERT_EQ(Sync(), 0);
  EXPECT_EQ(Verify("0A1B.cer"), kNoIssuer);
  // The folders again: the delivered CRL is read from its folder.
  P.CADirName = U16(W + "/ca/");
  P.CRLDirName = U16(W + "/crl/");
  ASSERT_EQ(Sync(), 0);
  EXPECT_EQ(Verify("0A1B.cer"), CX_SSL_CERT_REVOKED);
  // A reset empties the stores until the next sync.
  Lib.ResetCash();
  EXPECT_EQ(Verify("ab/83.cer"), kNoIssuer);
  ASSERT_EQ(Sync(), 0);
  EXPECT_EQ(Verify("ab/83.cer"), 0);
  EXPECT_EQ(Verify("revoked.cer"), CX_SSL_CERT_REVOKED);
}

TEST_F(OsslVerifyState, LargeCrlFindsItsEntries) {
  // 3,000 more revoked serials in the CA's database, then its CRL.
  {
    std::ofstream index(W + "/db/index.txt", std::ios::app);
    for (int i = 0; i < 3000; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "%06X", 0x100000 + i);
      index << "R\t491231235959Z\t200101000000Z\t" << serial << "\tunknown\t/CN=Filler\n";
    }
  }
  fs::remove(W + "/crl/c1.crl");
  Revoke({W + "/0A1B.cer.pem"}, W + "/crl/big.crl");
  ASSERT_GT(fs::file_size(W + "/crl/big.crl"), 3000u * 20);
  ASSERT_EQ(Sync(), 0);
  EXPECT_EQ(Verify("0A1B.cer"), CX_SSL_CERT_REVOKED);
  EXPECT_EQ(Verify("revoked.cer"), CX_SSL_CERT_REVOKED);
  EXPECT_EQ(Verify("ab/83.cer"), 0);
  EXPECT_EQ(Verify("expired.cer"), CX_SSL_VERIFY_BASE - X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(OsslVerifyState, KeptCheckEndsWhenTheCertificateExpires) {
  // A certificate of the copied CA valid for a few seconds: checked, then
  // the kept result.
  const auto [end, whileValid] = WhileBriefIsValid([&](const std::string&) {
    const int32_t synced = Sync();
    return std::vector<int32_t>{synced, Verify("brief.cer"), Verify("brief.cer"), Verify("ab/83.cer")};
  });
  EXPECT_EQ(whileValid, (std::vector<int32_t>{0, 0, 0, 0}));
  UntilExpired(end);
  EXPECT_EQ(Verify("brief.cer"), CX_SSL_VERIFY_BASE - X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(Verify("ab/83.cer"), 0);
}

// A signature whose certificate was seen before is checked with the object
// decoded then, found by the certificate's bytes: another certificate of
// the same issuer, subject and serial (another key) is never taken for it.
TEST_F(OsslVerifyState, SignerCertificateKeptByItsBytesOnly) {
  const std::string data = "payment order 17";
  const std::string first = SignWith(W + "/0A1B.cer.pem", W + "/key.pem", data);
  ASSERT_FALSE(first.empty());
  // The twin: same issuer, subject and serial, a key of its own.
  ssltest::Run("openssl req -new -newkey rsa:1024 -nodes -keyout " + W + "/key2.pem -subj /CN=User -out " +
               W + "/user2.req 2>/dev/null && openssl x509 -req -in " + W + "/user2.req -CA " + W +
               "/db/ca.pem -CAkey " + W + "/db/ca.key -set_serial 0x0A1B -days 30 -out " + W +
               "/twin.pem 2>/dev/null");
  const std::string twin = SignWith(W + "/twin.pem", W + "/key2.pem", data);
  ASSERT_FALSE(twin.empty());
  std::string uid;
  for (int round = 0; round < 3; ++round) {  // decoded, then kept
    for (bool check : {true, false}) {
      EXPECT_EQ(VerifySigned(data, first, uid, check), 0);
      EXPECT_EQ(uid, "0A1B");
      EXPECT_EQ(VerifySigned(data, twin, uid, check), 0);
      EXPECT_EQ(uid, "0A1B");
      // Other data: both refused, with the library's code.
      EXPECT_GT(VerifySigned(data + ".", first, uid, check), 0);
      EXPECT_GT(VerifySigned(data + ".", twin, uid, check), 0);
    }
  }
  // The twin's signature carrying the first certificate in its place (the
  // two encodings are of one length when both keys are): refused, though
  // that certificate is kept.
  const std::string firstCert = ReadFile(W + "/0A1B.cer");
  std::string twinCert;
  {
    ssltest::Run("openssl x509 -in " + W + "/twin.pem -outform DER -out " + W + "/twin.cer");
    twinCert = ReadFile(W + "/twin.cer");
  }
  const size_t at = twin.find(twinCert);
  ASSERT_NE(at, std::string::npos);
  if (twinCert.size() == firstCert.size()) {
    std::string forged = twin;
    forged.replace(at, twinCert.size(), firstCert);
    EXPECT_GT(VerifySigned(data, forged, uid), 0);
    EXPECT_EQ(VerifySigned(data, twin, uid), 0);
  }
}

// A signature whose certificate is kept is decoded without it: changed,
// cut or lengthened, it gets the answer a context that never saw the
// certificate gives.
TEST_F(OsslVerifyState, KeptSignerChangedSignaturesAnsweredAsFresh) {
  const std::string data = "order";
  const std::string sig = SignWith(W + "/0A1B.cer.pem", W + "/key.pem", data);
  ASSERT_FALSE(sig.empty());
  const std::string cert = ReadFile(W + "/0A1B.cer");
  const size_t certAt = sig.find(cert);
  ASSERT_NE(certAt, std::string::npos);
  std::string uid;
  ASSERT_EQ(VerifySigned(data, sig, uid), 0);  // the certificate is kept
  std::vector<std::string> changed;
  for (size_t at : {size_t(0), size_t(1), size_t(3), size_t(20), certAt - 4, certAt - 1, certAt,
                    certAt + 10, certAt + cert.size() - 1, certAt + cert.size(),
                    certAt + cert.size() + 30, sig.size() - 40, sig.size() - 1}) {
    for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
      std::string c = sig;
      c[at] = char(c[at] ^ bit);
      changed.push_back(c);
    }
    changed.push_back(sig.substr(0, at));
  }
  changed.push_back(sig + std::string(3, '\0'));
  changed.push_back(sig + sig);
  for (size_t i = 0; i < changed.size(); ++i) {
    TOpenSSL_DLL fresh;
    std::string freshUID;
    // Both start from an empty error queue (a library code is the last
    // error queued).
    fresh.GetSelfSN(P, freshUID);
    fresh.LastOpenSSLError();
    const int32_t expected = fresh.VerifySign(
        P, 4, true, data.data(), uint32_t(data.size()),
        reinterpret_cast<const uint8_t*>(changed[i].data()), int32_t(changed[i].size()), freshUID);
    Lib.LastOpenSSLError();
    EXPECT_EQ(VerifySigned(data, changed[i], uid), expected) << i;
    if (expected == 0) {
      EXPECT_EQ(uid, freshUID) << i;
    }
  }
  EXPECT_EQ(VerifySigned(data, sig, uid), 0);
}

// A signer checked and kept is refused by the next check once a CRL that
// revokes it is delivered, and when its certificate expires.
TEST_F(OsslVerifyState, KeptSignerIsRevokedAndExpires) {
  const std::string data = "statement";
  const std::string sig = SignWith(W + "/0A1B.cer.pem", W + "/key.pem", data);
  ASSERT_FALSE(sig.empty());
  std::string uid;
  EXPECT_EQ(VerifySigned(data, sig, uid), 0);
  EXPECT_EQ(VerifySigned(data, sig, uid), 0);
  Revoke({W + "/0A1B.cer.pem"}, W + "/new.crl");
  ASSERT_EQ(Lib.IncludeCRLFile(P, U16(W + "/new.crl")), 0);
  EXPECT_EQ(VerifySigned(data, sig, uid), CX_SSL_CERT_REVOKED);
  EXPECT_EQ(VerifySigned(data, sig, uid, false), 0);  // no check asked

  // Signed under a certificate valid for a few seconds: checked, then the
  // kept result.
  std::string briefSig;
  const auto [end, whileValid] = WhileBriefIsValid([&](const std::string& aBrief) {
    briefSig = SignWith(aBrief + ".pem", W + "/key.pem", data);
    const int32_t first = VerifySigned(data, briefSig, uid);
    const std::string firstUid = uid;
    return std::make_tuple(first, firstUid, VerifySigned(data, briefSig, uid));
  });
  ASSERT_FALSE(briefSig.empty());
  EXPECT_EQ(whileValid, std::make_tuple(0, std::string("0B0B"), 0));
  UntilExpired(end);
  EXPECT_EQ(VerifySigned(data, briefSig, uid), CX_SSL_VERIFY_BASE - X509_V_ERR_CERT_HAS_EXPIRED);
}

}  // namespace
