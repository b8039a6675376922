// Certificates, CRLs and reports of the Message-PRO engine as a host drives
// them through cxhub2x.so: files moved into the certificates and CRL
// directories, CRLs made by an openssl CA taking effect, and the report
// lines checked against openssl's own view of the certificate.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <utility>

#include "mpro_hub.h"
#include "../../support/crl_der.h"
#include "../../support/file_nodes.h"

namespace mptest {
namespace {

namespace fs = std::filesystem;

class MproCerts : public MproHubTest {
 protected:
  CxhubEngine* Engine(const TUserDirs& u) { return UserEngine(u.dir / "self.pem", u.dir / "keys", u); }
  // A user certificate issued by the shared CA.
  std::string Issue(const std::string& name, const std::string& subject, int serial) {
    const Pki& pki = Pki::Get();
    const std::string o = std::string(kOpenssl);
    const std::string n = tmp / name;
    RunOk(o + " genpkey" + kEngine + " -algorithm gost2001 -pkeyopt paramset:A -out " + n + ".key");
    RunOk(o + " req" + kEngine + " -new -key " + n + ".key -subj '" + subject + "' -out " + n + ".csr");
    RunOk(o + " x509" + kEngine + " -req -in " + n + ".csr -CA " + (pki / "ca.pem") + " -CAkey " + (pki / "ca.key") +
          " -set_serial " + std::to_string(serial) + " -days 30 -out " + n + ".pem");
    return n + ".pem";
  }
  // A CRL of the shared CA that revokes the given certificate only.
  // Each one a CRL number higher than the one before, from 10.
  std::string RevokingCrl(const std::string& certPem) {
    const Pki& pki = Pki::Get();
    const std::string db = tmp / "db";
    fs::create_directories(db);
    WriteFile(db + "/index.txt", "");
    WriteFile(db + "/crlnumber", std::to_string(10 + crls_++) + "\n");
    WriteFile(db + "/ca.cnf", "[ca]\ndefault_ca=CA\n[CA]\ndatabase=" + db + "/index.txt\ncrlnumber=" + db +
                                  "/crlnumber\ndefault_md=md_gost94\ndefault_crl_days=30\n");
    const std::string ca = std::string(kOpenssl) + " ca" + kEngine + " -config " + db + "/ca.cnf -cert " +
                           (pki / "ca.pem") + " -keyfile " + (pki / "ca.key");
    RunOk(ca + " -revoke " + certPem);
    RunOk(ca + " -gencrl -out " + (tmp / "new.crl"));
    return tmp / "new.crl";
  }
  Bytes SignedBy(const std::string& pem, const std::string& key) {
    RunOk(std::string(kOpenssl) + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " + pem +
          " -inkey " + key + " -in " + (tmp / "data") + " -out " + (tmp / "sig"));
    return ReadFile(tmp / "sig");
  }
  int32_t Verify(CxhubEngine* e, Bytes sig) {
    std::vector<char16_t> uid(800, 0);
    return Hub().VerifyData(e, data_.data(), int32_t(data_.size()), sig.data(), int32_t(sig.size()), uid.data());
  }
  std::vector<uint8_t> data_ = {'p', 'a', 'y', ' ', '2', '0', '0'};
  int crls_ = 0;
};

TEST_F(MproCerts, IncludeCrlReplacesTheIssuersCrlAndRevokesInEveryContext) {
  TUserDirs u("pse");
  WriteFile(tmp / "data", Bytes(data_.begin(), data_.end()));
  const std::string volkov = Issue("Volkov", "/CN=Volkov/O=Bank", 0x3A01);
  fs::copy_file(volkov, u.dir / "certs/Volkov.cer");
  const Pki& pki = Pki::Get();
  const Bytes petrovSig = SignedBy(pki / "Petrov.pem", pki / "Petrov.key");
  const Bytes volkovSig = SignedBy(volkov, tmp / "Volkov.key");

  // Engines that have only verified so far: the one that takes the CRL in
  // and one with other settings (a context of its own).
  CxhubEngine* e = Engine(u);
  CxhubEngine* other = Engine(u);
  Set(other, 20, "CN");
  EXPECT_EQ(Verify(e, petrovSig), 0);
  EXPECT_EQ(Verify(e, volkovSig), 0);
  EXPECT_EQ(Verify(other, volkovSig), 0);

  const std::string crl = RevokingCrl(volkov);
  EXPECT_EQ(Hub().IncludeCRL(e, U16(crl).c_str()), 0);
  // The CA's earlier CRL (same issuer) is gone, the new one is crl1.crl.
  EXPECT_FALSE(fs::exists(crl));
  EXPECT_FALSE(fs::exists(u.dir / "crl/ca.crl"));
  ASSERT_TRUE(fs::exists(u.dir / "crl/crl1.crl"));
  EXPECT_EQ(ReadFile(u.dir / "crl/crl1.crl").size(), fs::file_size(u.dir / "crl/crl1.crl"));

  // Revoked: the strict code stands although the relaxed retry passes. The
  // other context checks first, before anything reloaded the library's
  // CAs and CRLs, which are process-wide.
  EXPECT_EQ(Verify(other, volkovSig), CX_MPRO_LIB_REVOKED);
  EXPECT_EQ(Verify(other, petrovSig), 0);
  EXPECT_EQ(Verify(e, volkovSig), CX_MPRO_LIB_REVOKED);
  EXPECT_EQ(Verify(e, petrovSig), 0);

  // A second CRL of the same CA replaces crl1.crl again.
  const std::string again = RevokingCrl(volkov);
  EXPECT_EQ(Hub().IncludeCRL(e, U16(again).c_str()), 0);
  EXPECT_TRUE(fs::exists(u.dir / "crl/crl1.crl"));
  EXPECT_FALSE(fs::exists(u.dir / "crl/crl2.crl"));

  // Bad input.
  EXPECT_EQ(Hub().IncludeCRL(e, U16(tmp / "missing.crl").c_str()), CX_MPRO_CRL_FILE_NOT_FOUND);
  WriteFile(tmp / "junk.crl", "not a CRL");
  EXPECT_EQ(Hub().IncludeCRL(e, U16(tmp / "junk.crl").c_str()), CX_MPRO_CRL_FILE_BAD);
  EXPECT_TRUE(fs::exists(tmp / "junk.crl"));
}

// Certificates whose public key libcrypto cannot read: an algorithm it does
// not know, and GOST key bits that do not decode. Every call that reads the
// key answers an error and the host lives on.
TEST_F(MproCerts, CertificateWithAnUnreadableKeyAnswersAnErrorEverywhere) {
  const Pki& pki = Pki::Get();
  RunOk(std::string(kOpenssl) + " x509 -in " + (pki / "Petrov.pem") + " -outform DER -out " + (tmp / "petrov.der"));
  const Bytes good = ReadFile(tmp / "petrov.der");
  auto patched = [&](const Bytes& from, const Bytes& to) {
    Bytes b = good;
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(at, b.end());
    if (at != b.end()) std::copy(to.begin(), to.end(), at);
    return b;
  };
  struct Case {
    const char* name;
    Bytes der;
  };
  // 1.2.643.2.2.19 becomes 1.2.643.2.2.127; the key's OCTET STRING becomes
  // a SEQUENCE.
  const Case cases[] = {
      {"unknown algorithm", patched({0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13},
                                    {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x7F})},
      {"damaged key", patched({0x03, 0x43, 0x00, 0x04, 0x40}, {0x03, 0x43, 0x00, 0x30, 0x40})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUserDirs u("pse");
    CxhubEngine* e = Engine(u);
    const std::string file = tmp / "broken.cer";
    WriteFile(file, c.der);
    EXPECT_EQ(Hub().IncludePublicKey(e, U16(file).c_str()), CX_MPRO_LIB_CERT_READ);
    EXPECT_TRUE(fs::exists(file));
    // The transfer carries the certificate as it is.
    std::vector<char> transfer(25096 + 1, 0);
    EXPECT_EQ(Hub().GetPublicKeyTransferByFile(e, transfer.data(), U16(file).c_str()), 0);
    for (int type : {14, 41}) {
      std::vector<char16_t> text(16384, 0);
      int32_t size = int32_t(text.size());
      EXPECT_NE(Hub().ExportObject(e, type, const_cast<unsigned char*>(c.der.data()), int32_t(c.der.size()), 0,
                                   text.data(), &size),
                0)
          << type;
    }
    EXPECT_NE(Hub().Import(e, 12, 0, const_cast<unsigned char*>(c.der.data()), int32_t(c.der.size())), 0);
    // In the certificates folder it is no correspondent; an envelope for it
    // is refused and the good ones still verify.
    fs::remove(u.dir / "certs/Petrov.cer");
    fs::copy_file(file, u.dir / "certs/Petrov.cer");
    std::vector<uint8_t> data(64 + 2048, 'x');
    int32_t size = 64;
    EXPECT_EQ(Hub().EncodeData(e, data.data(), &size, u"Petrov"), CX_MPRO_LIB_RECIPIENT_NOT_FOUND);
    WriteFile(tmp / "data", Bytes(data_.begin(), data_.end()));
    EXPECT_EQ(Verify(e, SignedBy(pki / "Ivanov.pem", pki / "Ivanov.key")), 0);
  }
}

// A device or a FIFO named where a certificate or CRL file is expected is
// refused at once: never read to its end, never waited on.
TEST_F(MproCerts, DeviceAndFifoNamedAsFilesAnswerAnErrorAtOnce) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::string fifo = tmp / "pipe.cer";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  using Call = std::function<int32_t(const std::u16string&)>;
  const std::pair<const char*, Call> calls[] = {
      {"IncludePublicKey", [&](const std::u16string& f) { return Hub().IncludePublicKey(e, f.c_str()); }},
      {"IncludeCRL", [&](const std::u16string& f) { return Hub().IncludeCRL(e, f.c_str()); }},
      {"GetPublicKeyTransferByFile",
       [&](const std::u16string& f) {
         std::vector<char> transfer(25096 + 1, 0);
         return Hub().GetPublicKeyTransferByFile(e, transfer.data(), f.c_str());
       }},
  };
  // The processor time of the calling thread (what the call itself spends:
  // reading an endless device, say), not the time that passes meanwhile
  // (a busy machine may pause the thread for more than a second).
  const auto threadTime = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (const std::string& file : {fifo, std::string("/dev/zero")}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(file + " " + name);
      auto done = std::async(std::launch::async, [&, call = call] {
        const auto start = threadTime();
        const int32_t answer = call(U16(file));
        return std::make_pair(answer, threadTime() - start);
      });
      // A call that waits for a writer of the FIFO never ends.
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after 5 s";
        // Let a reader blocked on the FIFO go (it sees the end of the file).
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
      }
      const auto [answer, spent] = done.get();
      EXPECT_NE(answer, 0);
      EXPECT_LT(spent, std::chrono::seconds(1));
    }
  }
}

// A CRL and a certificate named through symbolic links are taken in as
// copies: the link and its file stay where they are, and the folders get
// regular files. A device node named as either is refused and stays.
TEST_F(MproCerts, FilesNamedThroughLinksAreCopiedAndNodesStay) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::string volkov = Issue("Volkov", "/CN=Volkov/O=Bank", 0x3A03);
  const std::string crl = RevokingCrl(volkov);
  const Bytes crlBytes = ReadFile(crl), certBytes = ReadFile(volkov);
  fs::create_directories(tmp / "links");
  fs::create_symlink("../new.crl", tmp / "links/new.crl");
  fs::create_symlink("../Volkov.pem", tmp / "links/Volkov.pem");

  EXPECT_EQ(Hub().IncludeCRL(e, U16(tmp / "links/new.crl").c_str()), 0);
  EXPECT_EQ(cxtest::NodeKind(tmp / "links/new.crl"), 'l');
  EXPECT_EQ(cxtest::NodeKind(crl), 'f');
  EXPECT_EQ(cxtest::NodeKind(u.dir / "crl/crl1.crl"), 'f');
  const std::string crlDer = cxtest::CrlDerOf(std::string(crlBytes.begin(), crlBytes.end()));
  EXPECT_EQ(ReadFile(u.dir / "crl/crl1.crl"), Bytes(crlDer.begin(), crlDer.end())) << "the CRL's DER";

  EXPECT_EQ(Hub().IncludePublicKey(e, U16(tmp / "links/Volkov.pem").c_str()), 0);
  EXPECT_EQ(cxtest::NodeKind(tmp / "links/Volkov.pem"), 'l');
  EXPECT_EQ(cxtest::NodeKind(volkov), 'f');
  EXPECT_EQ(cxtest::NodeKind(u.dir / "certs/Volkov.cer"), 'f');
  EXPECT_EQ(ReadFile(u.dir / "certs/Volkov.cer"), certBytes);

  std::string why;
  if (!cxtest::MakeNode('c', tmp / "null.crl", why)) GTEST_SKIP() << why;
  EXPECT_EQ(Hub().IncludeCRL(e, U16(tmp / "null.crl").c_str()), CX_MPRO_CRL_FILE_BAD);
  EXPECT_EQ(Hub().IncludePublicKey(e, U16(tmp / "null.crl").c_str()), CX_MPRO_FILE_IO);
  EXPECT_EQ(cxtest::NodeKind(tmp / "null.crl"), 'c');
  EXPECT_EQ(cxtest::NodeKind(u.dir / "crl/crl2.crl"), '-');
}

TEST_F(MproCerts, IncludeCrlTakesEffectInAnEngineThatHasOnlyVerified) {
  TUserDirs u("pse");
  WriteFile(tmp / "data", Bytes(data_.begin(), data_.end()));
  const std::string volkov = Issue("Volkov", "/CN=Volkov/O=Bank", 0x3A02);
  fs::copy_file(volkov, u.dir / "certs/Volkov.cer");
  const Pki& pki = Pki::Get();
  const Bytes petrovSig = SignedBy(pki / "Petrov.pem", pki / "Petrov.key");
  const Bytes volkovSig = SignedBy(volkov, tmp / "Volkov.key");
  CxhubEngine* e = Engine(u);
  EXPECT_EQ(Verify(e, petrovSig), 0);
  EXPECT_EQ(Hub().IncludeCRL(e, U16(RevokingCrl(volkov)).c_str()), 0);
  EXPECT_EQ(Verify(e, volkovSig), CX_MPRO_LIB_REVOKED);
  EXPECT_EQ(Verify(e, petrovSig), 0);
}

TEST_F(MproCerts, IncludePublicKeyMovesEarlierFilesAsideAndRefusesPathUids) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const std::string first = Issue("Kuznetsov1", "/CN=Kuznetsov/O=Bank", 0x4B01);
  const std::string second = Issue("Kuznetsov2", "/CN=Kuznetsov/O=Bank", 0x4B02);
  fs::copy_file(first, u.dir / "certs/Kuznetsov.cer");
  const Bytes oldBytes = ReadFile(u.dir / "certs/Kuznetsov.cer");
  const Bytes newBytes = ReadFile(second);
  EXPECT_EQ(Hub().IncludePublicKey(e, U16(second).c_str()), 0);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(ReadFile(u.dir / "certs/Kuznetsov.001"), oldBytes);
  EXPECT_EQ(ReadFile(u.dir / "certs/Kuznetsov.cer"), newBytes);

  // UID.pem and UID.cer both present: each is moved aside under a number of
  // its own, nothing is overwritten.
  fs::copy_file(first, u.dir / "certs/Kuznetsov.pem");
  const std::string third = Issue("Kuznetsov3", "/CN=Kuznetsov/O=Bank", 0x4B03);
  EXPECT_EQ(Hub().IncludePublicEncodeKey(e, U16(third).c_str()), 0);
  EXPECT_EQ(ReadFile(u.dir / "certs/Kuznetsov.001"), oldBytes);
  EXPECT_EQ(ReadFile(u.dir / "certs/Kuznetsov.002"), oldBytes);  // the .pem
  EXPECT_EQ(ReadFile(u.dir / "certs/Kuznetsov.003"), newBytes);  // the former .cer
  EXPECT_FALSE(fs::exists(u.dir / "certs/Kuznetsov.pem"));
  EXPECT_TRUE(fs::exists(u.dir / "certs/Kuznetsov.cer"));

  // A CN that is a path: -110, nothing written outside (or inside).
  const std::string evil = Issue("evil", "/CN=..\\/..\\/evil", 0x4B04);
  const auto before = std::distance(fs::directory_iterator(u.dir / "certs"), fs::directory_iterator());
  EXPECT_EQ(Hub().IncludePublicKey(e, U16(evil).c_str()), CX_MPRO_BAD_UID);
  EXPECT_TRUE(fs::exists(evil));
  EXPECT_FALSE(fs::exists(u.dir / "evil.cer"));
  EXPECT_FALSE(fs::exists(u.dir / "../evil.cer"));
  EXPECT_EQ(std::distance(fs::directory_iterator(u.dir / "certs"), fs::directory_iterator()), before);

  EXPECT_EQ(Hub().IncludePublicKey(e, U16(tmp / "missing.cer").c_str()), CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND);
  EXPECT_EQ(ErrorText(e, CX_MPRO_BAD_UID), u"UID error. Bad UID setting or incorrect UID passed to the function.");
  EXPECT_EQ(ErrorText(e, 13), u"ошибка в формате поля сертификата \\\"NotBefore\\\"");
}

TEST_F(MproCerts, RemoveAndUpdateCertificateCash) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  EXPECT_EQ(Hub().RemoveCertificate(e, u"Ivanov"), CX_MPRO_OWN_CERTIFICATE);
  EXPECT_TRUE(fs::exists(u.dir / "self.pem"));
  EXPECT_EQ(Hub().RemoveCertificate(e, u""), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().RemoveCertificate(e, nullptr), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().RemoveCertificate(e, u"../self"), CX_MPRO_BAD_UID);
  EXPECT_TRUE(fs::exists(u.dir / "self.pem"));
  EXPECT_EQ(Hub().RemoveCertificate(e, u"Petrov"), 0);
  EXPECT_FALSE(fs::exists(u.dir / "certs/Petrov.cer"));
  EXPECT_TRUE(fs::exists(u.dir / "certs/Sidorov.cer"));

  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"Sidorov"), 0);  // already held
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"Nobody"), CX_MPRO_PUBLIC_KEY_FILE_NOT_FOUND);
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"a/b"), CX_MPRO_BAD_UID);
  // A certificate put into the directory by hand joins the cache.
  const Pki& pki = Pki::Get();
  fs::copy_file(pki / "Petrov.pem", u.dir / "certs/Petrov.pem");
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"Petrov"), 0);
  std::vector<char16_t> report(8449, 0);
  EXPECT_EQ(Hub().GetReport(e, u"Petrov", report.data()), 0);
}

TEST_F(MproCerts, ReportOfACorrespondentStartsWithItsSerialAndNames) {
  TUserDirs u("pse");
  CxhubEngine* e = Engine(u);
  const Pki& pki = Pki::Get();
  std::string serial = Shell(std::string(kOpenssl) + " x509" + kEngine + " -noout -serial -in " + (pki / "Petrov.pem"));
  ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
  serial = serial.substr(7, serial.find_first_of("\r\n") - 7);
  std::vector<char16_t> report(8449 + 16, u'#');
  ASSERT_EQ(Hub().GetReport(e, u"Petrov", report.data()), 0);
  const std::u16string text(report.data());
  EXPECT_EQ(text.rfind(U16("SN=" + serial + "\r\nCN=Petrov\r\nO=Bank\r\nICN=Test CA\r\nNotBefore="), 0), 0u)
      << U8(text.c_str());
  EXPECT_NE(text.find(u" (GMT)\r\nNotAfter="), std::u16string::npos);
  EXPECT_NE(text.find(u"\r\nPKeyAlg=ECR3410-CP\r\nPKey=\r\n"), std::u16string::npos) << U8(text.c_str());
  EXPECT_NE(text.find(u"CertSign=\r\n"), std::u16string::npos);
  EXPECT_LE(text.size(), 8448u);
  EXPECT_EQ(report[8449], u'#');

  // A subject with a country: the C line comes after the CN line, and the
  // issuer's lines carry the "I" prefix.
  const std::string kuz = Issue("Kuz", "/CN=Kuznetsov/C=RU/O=Bank", 0x4C01);
  ASSERT_EQ(Hub().IncludePublicKey(e, U16(kuz).c_str()), 0);
  ASSERT_EQ(Hub().GetReport(e, u"Kuznetsov", report.data()), 0);
  EXPECT_NE(std::u16string(report.data()).find(u"\r\nCN=Kuznetsov\r\nC=RU\r\nO=Bank\r\nICN=Test CA\r\n"),
            std::u16string::npos);

  EXPECT_EQ(Hub().GetReport(e, u"Petrov", nullptr), CX_MPRO_BAD_ARGUMENT);
  EXPECT_EQ(Hub().GetReport(e, u"Nobody", report.data()), CX_MPRO_LIB_RECIPIENT_NOT_FOUND);
  // No UID: the last request's report, and no request was made.
  EXPECT_EQ(Hub().GetReport(e, u"", report.data()), CX_MPRO_NO_REMOTE_GEN_PATH);
}

}  // namespace
}  // namespace mptest
