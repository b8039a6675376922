// The framework's CRL folder reader (CrlFolder.h) on the bytes of a file and
// on a folder: which CRLs a file holds in the forms libcrypto reads, what a
// CRL that cannot be read shows of its issuer, which files hold no CRL, and
// that nodes of a folder that are no regular files (a FIFO, a link that
// leads nowhere) are passed over at once. A CRL listing a certificate only
// with the reason removeFromCRL says so in its facts. A reading's cache
// keeps a file's content only by a settled status. The CA, its CRL and
// the certificates are made with the openssl command line, once per test
// pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CrlFacts.h"
#include "CrlFolder.h"
#include "RegularFile.h"
#include "../support/crl_pair.h"
#include "../support/fixture_cache.h"
#include "../support/temp_folder.h"
#include "../support/test_files_util.h"

namespace {

std::string ReadText(const std::string& aFile) {
  const cxtest::files::Bytes bytes = cxtest::files::ReadFile(aFile);
  return std::string(bytes.begin(), bytes.end());
}

class CrlFolderReader : public ::testing::Test {
 protected:
  // A CA, a user it revoked with the reason removeFromCRL (serial 0x1234),
  // the CA's CRL in PEM and DER, the CA certificate in DER and the CRL's
  // "openssl crl -text" output.
  static void SetUpTestSuite() {
    Dir = new cxtest::TTempFolder;
    const std::string d = Dir->Path();
    cxtest::CachedSourceFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR),
        "crl-folder-reader", std::string(CX_SOURCE_DIR) + "/tests/providers/crl_folder_test.cpp", d,
        [](const std::string& aOut) {
          cxtest::CrlCommand(
              "cd '" + aOut + "'" +
              " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj /CN=Folder\\ CA -days 30"
              " -out ca.pem -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
              " && openssl req -new -newkey rsa:1024 -nodes -keyout u.key -subj /CN=User -out u.csr 2>/dev/null"
              " && openssl x509 -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x1234 -days 30 -out u.pem"
              " 2>/dev/null"
              " && : > db.txt && echo 01 > db.num"
              " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=db.txt\\ncrlnumber=db.num\\ndefault_md=sha256\\n'"
              " > db.cnf"
              " && openssl ca -config db.cnf -cert ca.pem -keyfile ca.key -revoke u.pem -crl_reason removeFromCRL"
              " 2>/dev/null"
              " && openssl ca -config db.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 30 -out crl.pem 2>/dev/null"
              " && openssl crl -in crl.pem -outform DER -out crl.der"
              " && openssl crl -in crl.pem -text -out crl.txt"
              " && openssl x509 -in ca.pem -outform DER -out ca.der");
        });
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static std::string File(const char* aName) { return ReadText(Dir->Path() + "/" + aName); }
  static cxtest::TTempFolder* Dir;
};
cxtest::TTempFolder* CrlFolderReader::Dir = nullptr;

// The forms libcrypto reads each hold the one CRL, byte for byte; copies
// count once.
TEST_F(CrlFolderReader, EachFormLibcryptoReadsHoldsTheCrl) {
  const std::string der = File("crl.der"), pem = File("crl.pem"), caPem = File("ca.pem"), caDer = File("ca.der");
  const std::vector<std::pair<const char*, std::string>> kForms = {
      {"DER", der},
      {"DER and a line end", der + "\r\n"},
      {"DER padded with NUL bytes", der + std::string(700, '\0')},
      {"DER and the CA certificate's DER", der + caDer},
      {"DER three times", der + der + der},
      {"PEM", pem},
      {"PEM after a byte-order mark", "\xEF\xBB\xBF" + pem},
      {"PEM after the CA certificate", caPem + pem},
      {"openssl crl -text", File("crl.txt")},
      {"PEM twice with CR LF", pem + "\r\n" + pem},
  };
  for (const auto& [name, bytes] : kForms) {
    SCOPED_TRACE(name);
    const cx::TCrlFileContent content = cx::ReadCrlFileContent(bytes);
    ASSERT_EQ(content.Crls.size(), 1u);
    EXPECT_EQ(std::string(content.Crls[0].begin(), content.Crls[0].end()), der);
    EXPECT_TRUE(content.Unreadable.empty());
  }
}

// A CRL cut short shows its issuer when the bytes reach past it, none when
// they end before; a PEM block cut short or with headers is a CRL that
// cannot be read. Bytes that are no CRL hold nothing.
TEST_F(CrlFolderReader, ACrlCutShortShowsItsIssuerAndBytesOfNoCrlHoldNothing) {
  const std::string der = File("crl.der"), pem = File("crl.pem");
  cx::TCrlFacts facts;
  ASSERT_TRUE(cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), facts));
  const struct {
    const char* Name;
    std::string Bytes;
    bool IssuerShown;
  } kCut[] = {
      {"DER cut in its entries", der.substr(0, der.size() - 40), true},
      {"DER cut before its issuer ends", der.substr(0, 14), false},
      {"PEM cut short", pem.substr(0, pem.size() / 2 + 40), true},
      {"PEM with headers", cxtest::crlcount::DerToPem(der, "X509 CRL").insert(25, "Proc-Type: 4,ENCRYPTED\n\n"), true},
      {"a whole CRL, then one cut short", der + der.substr(0, der.size() / 2), true},
  };
  for (const auto& c : kCut) {
    SCOPED_TRACE(c.Name);
    const cx::TCrlFileContent content = cx::ReadCrlFileContent(c.Bytes);
    ASSERT_EQ(content.Unreadable.size(), 1u);
    EXPECT_EQ(content.Unreadable[0], c.IssuerShown ? facts.Issuer : std::string());
  }
  for (const std::string& bytes :
       {std::string(), File("ca.pem"), File("ca.der"), std::string("-----BEGIN X509 CRL-----\n"),
        std::string("-----BEGIN X509 CRL-----\n!!!!\n-----END X509 CRL-----\n"), std::string("\x30\x82", 2),
        std::string(1000, '\0')}) {
    const cx::TCrlFileContent content = cx::ReadCrlFileContent(bytes);
    EXPECT_TRUE(content.Crls.empty() && content.Unreadable.empty()) << bytes.size();
  }
}

// A FIFO and a link that leads nowhere, named as CRL files, are passed over
// at once: the reading neither waits on them nor takes them for CRLs that
// cannot be read; the CRL beside them counts.
TEST_F(CrlFolderReader, NodesThatAreNoRegularFilesArePassedOver) {
  cxtest::TTempFolder folder;
  const std::string d = folder.Path();
  cxtest::files::WriteFile(d + "/a.crl", File("crl.der"));
  ASSERT_EQ(::mkfifo((d + "/fifo.crl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((d + "/nowhere").c_str(), (d + "/link.crl").c_str()), 0);
  const cx::TCrlFolderListing list = [&](const std::string&, bool&) {
    return std::vector<std::string>{d + "/a.crl", d + "/fifo.crl", d + "/link.crl"};
  };
  const cx::TCrlFolderRead read = cx::ReadCrlFolderFiles(d, list);
  EXPECT_TRUE(read.Settled);
  ASSERT_EQ(read.Files.size(), 1u);
  EXPECT_EQ(read.Files[0].Native, d + "/a.crl");
  EXPECT_EQ(read.Files[0].Content.Crls.size(), 1u);
  EXPECT_FALSE(read.Files[0].HasUnreadable());
}

// A reading given a cache keeps what a file held by its path and status
// only when the file was a second or more old when it was read (a file
// rewritten in place within one tick of the file clock may keep its
// status); a later reading takes a kept file's content while its status
// stays, and reads the file again once it changed.
TEST_F(CrlFolderReader, ACacheKeepsAFileOnlyByASettledStatus) {
  cxtest::TTempFolder folder;
  const std::string d = folder.Path(), a = d + "/a.crl", der = File("crl.der");
  const cx::TCrlFolderListing list = [&](const std::string&, bool&) { return std::vector<std::string>{a}; };
  const auto status = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(a.c_str(), &st), 0);
    return st;
  };
  const auto crlsRead = [&](cx::TCrlFileCache& aCache) {
    cx::TCrlFolderOptions options;
    options.Cache = &aCache;
    const cx::TCrlFolderRead read = cx::ReadCrlFolderFiles(d, list, options);
    EXPECT_EQ(read.Files.size(), 1u);
    return read.Files.empty() ? size_t(99) : read.Files[0].Content.Crls.size();
  };
  cx::TCrlFileCache cache;
  // Just written: read, but not kept.
  cxtest::files::WriteFile(a, der);
  EXPECT_EQ(crlsRead(cache), 1u);
  const struct stat young = status();
  if (!cx::FileTimesSettled(young.st_mtim, young.st_ctim, cx::FileClockNow())) {
    EXPECT_EQ(cache.Find(a, young), nullptr) << "a file younger than the file clock's tick kept";
  }
  // Once its times are settled: kept at its status.
  while (!cx::FileTimesSettled(young.st_mtim, young.st_ctim, cx::FileClockNow()))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(crlsRead(cache), 1u);
  const std::shared_ptr<const cx::TCrlFileContent> kept = cache.Find(a, status());
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->Crls.size(), 1u);
  EXPECT_EQ(std::string(kept->Crls[0].begin(), kept->Crls[0].end()), der);
  // A later reading takes what is kept at the file's status, without
  // reading it (an entry put in its place shows that)...
  cache.Keep(a, status(), std::make_shared<const cx::TCrlFileContent>());
  EXPECT_EQ(crlsRead(cache), 0u);
  // ...and reads the file again once its status changed, as does a
  // reading without the cache.
  cxtest::files::WriteFile(a, der);
  EXPECT_EQ(crlsRead(cache), 1u);
  cache.Forget();
  EXPECT_EQ(cache.Find(a, status()), nullptr);
  EXPECT_EQ(cx::ReadCrlFolderFiles(d, list).Files.at(0).Content.Crls.size(), 1u);
}

// The CRL lists the user only with the reason removeFromCRL: its facts say
// so, for the serial however many leading zero bytes it is written with.
TEST_F(CrlFolderReader, AnEntryOfReasonRemoveFromCrlIsToldApart) {
  const std::string der = File("crl.der");
  cx::TCrlFacts facts;
  ASSERT_TRUE(cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(der.data()), der.size(), facts));
  const uint8_t serial[] = {0x12, 0x34}, padded[] = {0x00, 0x12, 0x34}, other[] = {0x12, 0x35};
  EXPECT_TRUE(cx::CrlEntryRemoved(facts, serial, sizeof serial));
  EXPECT_TRUE(cx::CrlEntryRemoved(facts, padded, sizeof padded));
  EXPECT_FALSE(cx::CrlEntryRemoved(facts, other, sizeof other));
}

}  // namespace
