// The CryptoAPI engine through the dispatcher, with outputs and inputs named
// as device nodes, FIFOs, sockets, folders and symbolic links made in the
// test's own folder: SaveSignedDataToFile and the request file of
// GenerateNewSEK write into a device or a FIFO with a reader, follow a link
// to its file and keep the link, and refuse the rest without replacing it;
// IncludeCRL takes in only a regular file, through a link by a copy that
// leaves link and file where they are. The kind of every node is checked
// with lstat after the call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ce_capi2.h"
#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/crl_der.h"
#include "../../support/file_nodes.h"
#include "../../support/hub_binding.h"
#include "../../support/openssl_shell.h"
#include "capi_home.h"

namespace capinodes {
namespace {

#define CAPI_NODES_ENTRIES(X)                                                            \
  X(InitCryptoEngine) X(DoneCryptoEngine) X(SetCryptoParamValue) X(SetPasswordRequestFunc) \
  X(SaveSignedDataToFile) X(GenerateNewSEK) X(IncludeCRL) X(IncludePublicKey)

CX_TEST_HUB(CAPI_NODES_ENTRIES)

namespace fs = std::filesystem;
using cxtest::NodeKind;
using cxtest::RegularFileText;
using cxtest::Shell;

constexpr char kProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// No password is given for new keys.
CxBool32 CX_STDCALL NoPassword(char16_t*, int32_t) { return 0; }

class CapiNodes : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_nodes_"};

 protected:
  void SetUp() override { ASSERT_NE(Hub().Lib, nullptr) << dlerror(); }
  void TearDown() override {
    for (CxhubEngine* e : FEngines) Hub().DoneCryptoEngine(e);
  }

  // A CA and its CRL; the user "User One" (serial 0x1001) in the stand-in.
  void MakeUser() {
    Shell(Cd() + "mkdir -p home ca ab crl in && openssl req -engine gost -x509 -newkey gost2001"
                 " -pkeyopt paramset:A -nodes -keyout ca.key -subj '/CN=Root CA' -days 30"
                 " -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
                 " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
                 " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr"
                 " -CA ca/ca.cer -CAkey ca.key -set_serial 0x1001 -days 10 -out one.pem"
                 " && touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=c\\n[c]\\n"
                 "database=index.txt\\ncrlnumber=crlnumber\\ndefault_md=md_gost94\\ndefault_crl_days=30\\n' > c.cnf"
                 " && openssl ca -engine gost -config c.cnf -keyfile ca.key -cert ca/ca.cer -gencrl -out in/list.crl");
    Shell(Cd() + "'" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + kProvider +
          "' --container 'User One' --key one.key --cert one.pem");
  }

  // An engine of the user, with the CRL folder, and the settings of a key
  // generation for "Key User" whose request goes to aRequest.
  CxhubEngine* Open(const std::string& aRequest = "") {
    CxhubEngine* e = Hub().InitCryptoEngine(u"Ms Crypto API 2.0");
    EXPECT_NE(e, nullptr);
    if (!e) return nullptr;
    FEngines.push_back(e);
    const std::pair<int32_t, std::string> kParams[] = {
        {1, kProvider}, {3, Dir() + "/one.pem"}, {4, Dir() + "/ca"}, {5, Dir() + "/ab"},
        {11, "1024"},   {12, "Key User"},        {18, "RU"},         {19, aRequest},
        {22, "CN"},     {23, "CN"},              {24, Dir() + "/crl"}, {26, "DigitalSignature"}};
    for (const auto& [n, v] : kParams) EXPECT_EQ(Hub().SetCryptoParamValue(e, n, U16(v).c_str()), 0) << n;
    Hub().SetPasswordRequestFunc(e, &NoPassword);
    return e;
  }

  // A node of the kind ('l': a link with the text aLink) at aPath; false,
  // with the reason printed, where the system refuses to make it.
  static bool Make(char aKind, const std::string& aPath, const std::string& aLink = "") {
    if (aKind == 'l') return symlink(aLink.c_str(), aPath.c_str()) == 0;
    std::string why;
    if (cxtest::MakeNode(aKind, aPath, why)) return true;
    std::printf("skipped %s: %s\n", aPath.c_str(), why.c_str());
    return false;
  }

  std::string Cd() const { return "cd '" + Dir() + "' && "; }
  const std::string& Dir() const { return FHome.Dir(); }
  std::vector<CxhubEngine*> FEngines;
};

// The signed data file: a device or a FIFO with a reader gets the bytes and
// stays what it was; a link (relative, or a chain) gets its file replaced
// and stays a link; a FIFO without a reader answers at once; a folder, a
// socket or a block device is refused and left alone.
TEST_F(CapiNodes, SignedDataFileNamedAsANode) {
  CxhubEngine* e = Open();
  ASSERT_NE(e, nullptr);
  const std::string d = Dir();
  fs::create_directories(d + "/real");
  std::FILE* old = std::fopen((d + "/real/signed.bin").c_str(), "wb");
  ASSERT_NE(old, nullptr);
  std::fputs("old", old);
  std::fclose(old);
  const char data[] = "payment order";
  const char sign[] = "signature";
  const std::string expected = std::string("\x0e\0\0\0", 4) + std::string(data, sizeof data) + "signature";

  struct TCase {
    const char* Name;
    char Make;
    const char* Link;
    int32_t Answer;
    char KindAfter;
  } const kCases[] = {
      {"null", 'c', "", 0, 'c'},
      {"fifo-without-reader", 'p', "", CX_CAPI_FILE_OPERATION, 'p'},
      {"folder", 'd', "", CX_CAPI_FILE_OPERATION, 'd'},
      {"socket", 's', "", CX_CAPI_FILE_OPERATION, 's'},
      {"disk", 'b', "", CX_CAPI_FILE_OPERATION, 'b'},
      {"link", 'l', "real/signed.bin", 0, 'l'},
      {"chain", 'l', "link", 0, 'l'},
      {"to-null", 'l', "null", 0, 'l'},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string out = d + "/" + c.Name;
    if (!Make(c.Make, out, c.Link)) continue;
    EXPECT_EQ(Hub().SaveSignedDataToFile(e, data, sizeof data, sign, 9, U16(out).c_str()), c.Answer);
    EXPECT_EQ(NodeKind(out), c.KindAfter);
    if (c.Make == 'l') {
      EXPECT_EQ(cxtest::LinkText(out), c.Link);
    }
  }
  EXPECT_EQ(RegularFileText(d + "/real/signed.bin"), expected);
  EXPECT_EQ(NodeKind(d + "/real/signed.bin"), 'f');
  EXPECT_TRUE(fs::is_empty(d + "/folder"));

  // A FIFO with a reader gets the file's bytes.
  ASSERT_TRUE(Make('p', d + "/fifo"));
  cxtest::TFifoReader reader(d + "/fifo");
  ASSERT_GE(reader.Fd, 0);
  EXPECT_EQ(Hub().SaveSignedDataToFile(e, data, sizeof data, sign, 9, U16(d + "/fifo").c_str()), 0);
  EXPECT_EQ(NodeKind(d + "/fifo"), 'p');
  EXPECT_EQ(reader.Drain(), expected);
}

// The host's own files beside the signed data file it asked for, named as
// a temporary of some other program would be and three days old, stay byte
// for byte with their times: the writer sweeps only temporaries of its own.
TEST_F(CapiNodes, HostFilesBesideTheSignedDataFileStay) {
  CxhubEngine* e = Open();
  ASSERT_NE(e, nullptr);
  const std::string d = Dir() + "/host";
  fs::create_directories(d);
  const time_t threeDaysAgo = time(nullptr) - 3 * 86400;
  const char* const kHostFiles[] = {"ledger.tmp.backup", "report.tmp.202512", "signed.bin.tmp.Ab3xY9"};
  for (const char* name : kHostFiles) {
    std::FILE* f = std::fopen((d + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(name, f);
    std::fclose(f);
    const struct timespec times[2] = {{threeDaysAgo, 0}, {threeDaysAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d + "/" + name).c_str(), times, 0), 0);
  }
  const char data[] = "payment order";
  EXPECT_EQ(Hub().SaveSignedDataToFile(e, data, sizeof data, "signature", 9, U16(d + "/signed.bin").c_str()), 0);
  for (const char* name : kHostFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RegularFileText(d + "/" + name), name);
    struct stat st {};
    ASSERT_EQ(stat((d + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, threeDaysAgo);
  }
  EXPECT_EQ(NodeKind(d + "/signed.bin"), 'f');
}

// The request file of a new key: written into a device, through a link to
// its file; a FIFO without a reader fails the generation (its new container
// goes with it) and stays a FIFO.
TEST_F(CapiNodes, RequestFileNamedAsANode) {
  MakeUser();
  const std::string d = Dir();
  const auto requestHeld = [](const std::string& aPath) {
    const std::string text = RegularFileText(aPath);
    return text.find("-----BEGIN") != std::string::npos || text.size() > 200;
  };

  if (Make('c', d + "/null")) {
    EXPECT_EQ(Hub().GenerateNewSEK(Open(d + "/null")), 0);
    EXPECT_EQ(NodeKind(d + "/null"), 'c');
  }

  ASSERT_TRUE(Make('l', d + "/req-link", "in/req.txt"));
  EXPECT_EQ(Hub().GenerateNewSEK(Open(d + "/req-link")), 0);
  EXPECT_EQ(NodeKind(d + "/req-link"), 'l');
  EXPECT_EQ(cxtest::LinkText(d + "/req-link"), "in/req.txt");
  EXPECT_EQ(NodeKind(d + "/in/req.txt"), 'f');
  EXPECT_TRUE(requestHeld(d + "/in/req.txt"));

  ASSERT_TRUE(Make('p', d + "/req-fifo"));
  const std::string containersBefore =
      Shell("'" + std::string(CX_BIN_DIR) + "/capitool' list --provider '" + kProvider + "'");
  EXPECT_EQ(Hub().GenerateNewSEK(Open(d + "/req-fifo")), CX_CAPI_WRITE_CERT_FAILED);
  EXPECT_EQ(NodeKind(d + "/req-fifo"), 'p');
  EXPECT_EQ(Shell("'" + std::string(CX_BIN_DIR) + "/capitool' list --provider '" + kProvider + "'"),
            containersBefore);
}

// IncludeCRL of a device, a FIFO, a socket or a link to a FIFO: refused
// before anything is moved (the node stays where it was, the CRL folder
// stays empty). Through a link to a CRL file: taken in as a copy; the link
// and its file stay. A plain CRL file is moved in, as before; the same CRL
// once more adds no file.
TEST_F(CapiNodes, IncludeCRLTakesInOnlyRegularFiles) {
  MakeUser();
  CxhubEngine* e = Open();
  ASSERT_NE(e, nullptr);
  const std::string d = Dir();
  Make('c', d + "/in/null.crl");
  Make('p', d + "/in/fifo.crl");
  Make('s', d + "/in/socket.crl");
  Make('l', d + "/in/to-fifo.crl", "fifo.crl");
  for (const char* name : {"null.crl", "fifo.crl", "socket.crl", "to-fifo.crl"}) {
    SCOPED_TRACE(name);
    const std::string path = d + "/in/" + name;
    const char kind = NodeKind(path);
    if (kind == '-') continue;
    EXPECT_EQ(Hub().IncludeCRL(e, U16(path).c_str()), CX_CAPI_CRL_FILE_OPERATION);
    EXPECT_EQ(NodeKind(path), kind);
    EXPECT_TRUE(fs::is_empty(d + "/crl"));
  }
  // A certificate named as a FIFO is not taken in either.
  EXPECT_NE(Hub().IncludePublicKey(e, U16(d + "/in/fifo.crl").c_str()), 0);
  EXPECT_EQ(NodeKind(d + "/in/fifo.crl"), 'p');
  EXPECT_TRUE(fs::is_empty(d + "/ab"));

  // Relative to its own folder, from another one.
  fs::create_directories(d + "/elsewhere");
  ASSERT_TRUE(Make('l', d + "/elsewhere/link.crl", "../in/list.crl"));
  const std::string crl = RegularFileText(d + "/in/list.crl");
  EXPECT_EQ(Hub().IncludeCRL(e, U16(d + "/elsewhere/link.crl").c_str()), 0);
  EXPECT_EQ(NodeKind(d + "/elsewhere/link.crl"), 'l');
  EXPECT_EQ(NodeKind(d + "/in/list.crl"), 'f');
  EXPECT_EQ(NodeKind(d + "/crl/crl1.crl"), 'f');
  EXPECT_EQ(RegularFileText(d + "/crl/crl1.crl"), cxtest::CrlDerOf(crl));

  // The same CRL again, as a plain file: it goes as a move takes it, and
  // the folder keeps its one file of that CRL.
  fs::copy_file(d + "/in/list.crl", d + "/in/plain.crl");
  EXPECT_EQ(Hub().IncludeCRL(e, U16(d + "/in/plain.crl").c_str()), 0);
  EXPECT_EQ(NodeKind(d + "/in/plain.crl"), '-');
  EXPECT_EQ(NodeKind(d + "/crl/crl2.crl"), '-');
  EXPECT_EQ(RegularFileText(d + "/crl/crl1.crl"), cxtest::CrlDerOf(crl));
}

// The certificate folders rewritten at a regeneration's finish: a folder
// named through a link is rewritten where the link leads, and the link
// stays; a name that is no folder is left alone.
TEST_F(CapiNodes, RewrittenFolderBehindALink) {
  const std::string d = Dir();
  fs::create_directories(d + "/shared/ca");
  std::FILE* f = std::fopen((d + "/shared/ca/old.cer").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_TRUE(Make('l', d + "/ca-link", "shared/ca"));
  const auto fill = [](const std::u16string& aFresh) {
    std::FILE* n = std::fopen((std::string(aFresh.begin(), aFresh.end()) + "new.cer").c_str(), "wb");
    if (n) std::fclose(n);
    return n != nullptr;
  };
  ASSERT_TRUE(capi::RewriteFolder(U16(d + "/ca-link/"), fill));
  EXPECT_EQ(NodeKind(d + "/ca-link"), 'l');
  EXPECT_EQ(NodeKind(d + "/shared/ca"), 'd');
  EXPECT_EQ(NodeKind(d + "/shared/ca/new.cer"), 'f');
  EXPECT_EQ(NodeKind(d + "/shared/ca/old.cer"), '-');
  EXPECT_EQ(NodeKind(d + "/ca-link.rg-new"), '-');
  EXPECT_EQ(NodeKind(d + "/shared/ca.rg-new"), '-');

  ASSERT_TRUE(Make('p', d + "/ab-fifo"));
  EXPECT_FALSE(capi::RewriteFolder(U16(d + "/ab-fifo"), fill));
  EXPECT_EQ(NodeKind(d + "/ab-fifo"), 'p');
}

}  // namespace
}  // namespace capinodes
