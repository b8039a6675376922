// The OpenSSL engine's files under harsh conditions: a CRL delivered from
// another file system, two processes writing numbered files into one
// folder, a full disk, and a process killed at random moments while it
// finishes a key regeneration. After each, what a fresh context reads from
// the folders is checked: no key, certificate or CRL may be lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../support/child_processes.h"
#include "../../support/crl_der.h"
#include "cx_results.h"
#include "ossl_h.h"
#include "regen_fixture.h"
#include "ssl_test_util.h"
#include "store_fixture.h"

namespace {

using namespace ossl;
namespace fs = std::filesystem;
using ssltest::ReadFile;
using ssltest::StoreDir;
using ssltest::U16;
using ssltest::UserKeyText;
using ssltest::WriteFile;

// A small file system of the test's own (tmpfs), unmounted at the end.
class TSmallFs {
 public:
  explicit TSmallFs(const std::string& aAt, const char* aSize = "size=512k") : FAt(aAt) {
    fs::create_directories(aAt);
    const std::string options = std::string(aSize) + ",mode=0755";
    FMounted = mount("tmpfs", aAt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!FMounted) FError = std::strerror(errno);
  }
  ~TSmallFs() {
    if (FMounted) umount2(FAt.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }
  // Takes every free block.
  void Fill() {
    const std::string chunk(4096, 'f');
    const std::string name = FAt + "/filler" + std::to_string(FFillers++);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  void Empty() {
    for (int i = 0; i < FFillers; ++i) fs::remove(FAt + "/filler" + std::to_string(i));
    FFillers = 0;
  }

 private:
  std::string FAt, FError;
  bool FMounted = false;
  int FFillers = 0;
};

#define NEED_MOUNT(fsObject)                                                                 \
  if (!(fsObject).Mounted())                                                                 \
  GTEST_SKIP() << "cannot mount a small file system here (" << (fsObject).Error() << ")"

// Names of a folder and their contents, fillers left out.
std::map<std::string, std::string> Contents(const std::string& aDir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(aDir)) {
    const std::string name = fs::relative(e.path(), aDir).string();
    if (name.rfind("filler", 0) == 0) continue;
    out[name] = e.is_regular_file() ? ReadFile(e.path().string()) : "<folder>";
  }
  return out;
}

class OsslFiles : public ::testing::Test {
  // A memory file system where there is one: the many small writes of
  // these tests then cost no disk flushes.
  cxtest::TTempFolder FTemp{"cx_ssl_files_", CX_TEMP_IN_MEMORY};

 protected:
  void SetUp() override {
    ASSERT_FALSE(StoreDir().empty());
    ASSERT_TRUE(Lib.IsAllFunctionInited());
    W = FTemp.Path();
  }
  // The store folders of store_certs.sh copied to aDir, and P pointed at
  // them.
  void CopyStore(const std::string& aDir) {
    fs::copy(StoreDir(), aDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(aDir + "/ab/83.cer.pem");
    P.SelfCertFilename = U16(aDir + "/ab/83.cer");
    P.AbonentsDirName = U16(aDir + "/ab/");
    P.CADirName = U16(aDir + "/ca/");
    P.CRLDirName = U16(aDir + "/crl/");
    P.SVMode = u"2";
  }
  // The verification code of a certificate file in a fresh context, as
  // another process would see the folders.
  int32_t VerifyFresh(const std::string& aCertFile) {
    TOpenSSL_DLL fresh;
    const std::string b = ReadFile(aCertFile);
    int32_t code = 0;
    X509* c = fresh.ReadCertificate(b.data(), int32_t(b.size()), code);
    if (!c) return code;
    std::string uid;
    if ((code = fresh.GetSelfSN(P, uid)) == CX_SSL_OK) code = fresh.VerifyCertificate(c);
    fresh.FX509_free(c);
    return code;
  }
  std::string W;
  TOpenSSL_DLL Lib;
  TOSSLParam P;
};

// A CRL delivered from removable media or another disk moves in; a failure
// to store it leaves the folder as it was.
TEST_F(OsslFiles, CrlFromAnotherFileSystemReplacesTheOldOneWhole) {
  CopyStore(W + "/store");
  TSmallFs media(W + "/media");
  NEED_MOUNT(media);
  const std::string crl = ReadFile(W + "/store/crl/c1.crl");
  fs::rename(W + "/store/crl/c1.crl", W + "/store/crl/first.crl");
  ASSERT_EQ(VerifyFresh(W + "/store/revoked.cer"), CX_SSL_CERT_REVOKED);

  // Delivered on the other file system: stored, the older one retired.
  WriteFile(W + "/media/delivered.crl", crl);
  ASSERT_EQ(Lib.IncludeCRLFile(P, U16(W + "/media/delivered.crl")), CX_SSL_OK);
  EXPECT_FALSE(fs::exists(W + "/media/delivered.crl"));
  EXPECT_EQ(Contents(W + "/store/crl"),
            (std::map<std::string, std::string>{{"c1.crl", cxtest::CrlDerOf(crl)}, {"first.old", crl}}));
  EXPECT_EQ(VerifyFresh(W + "/store/revoked.cer"), CX_SSL_CERT_REVOKED);

  // The CRL folder on a full disk: refused, nothing changed, the delivered
  // file stays, and the CRL in force still revokes.
  CopyStore(W + "/media/store");
  fs::remove_all(W + "/media/store/crl");
  fs::create_directories(W + "/media/store/crl");
  WriteFile(W + "/media/store/crl/c1.crl", crl);
  WriteFile(W + "/delivered.crl", crl);
  media.Fill();
  const auto before = Contents(W + "/media/store/crl");
  EXPECT_EQ(Lib.IncludeCRLFile(P, U16(W + "/delivered.crl")), CX_SSL_FILE_WRITE_ERROR);
  EXPECT_EQ(Contents(W + "/media/store/crl"), before);
  EXPECT_EQ(ReadFile(W + "/delivered.crl"), crl);
  media.Empty();
  EXPECT_EQ(VerifyFresh(W + "/media/store/revoked.cer"), CX_SSL_CERT_REVOKED);
}

// Two processes make 100 keys each in one folder: every key stays, the
// newest as new.key, the others under numbered names.
TEST_F(OsslFiles, TwoProcessesGeneratingKeysKeepEveryKey) {
  // On a disk, whose flushes widen the moments between a look and a
  // naming.
  cxtest::TTempFolder disk("cx_ssl_files_");
  const std::string dir = disk / "keys";
  constexpr int kKeys = 100;
  ASSERT_TRUE(cxtest::InProcesses(2, [&](int who) {
    TKeyGenSubject s;
    s.CN = who ? u"Second" : u"First";
    std::string request;
    for (int i = 0; i < kKeys; ++i)
      if (Lib.CreateNewRSAKey_Mem(s, 512, U16(dir), request) != CX_SSL_OK) return false;
    return true;
  }));
  std::set<std::string> keys;
  int files = 0;
  for (const auto& [name, text] : Contents(dir)) {
    ++files;
    keys.insert(text);
    EXPECT_TRUE(name == "new.key" || name.rfind("new", 0) == 0) << name;
  }
  EXPECT_EQ(files, 2 * kKeys);
  EXPECT_EQ(keys.size(), size_t(2 * kKeys));
}

// Two processes store 50 CA certificates each in one folder: every one is
// kept under a number of its own.
TEST_F(OsslFiles, TwoProcessesStoringCaCertificatesKeepEveryOne) {
  CopyStore(W + "/store");
  const std::string certs[2] = {ReadFile(W + "/store/ab/83.cer"), ReadFile(W + "/store/0A1B.cer")};
  constexpr int kCerts = 50;
  ASSERT_TRUE(cxtest::InProcesses(2, [&](int who) {
    for (int i = 0; i < kCerts; ++i)
      if (Lib.IncludeCACertFromBuffer(P, certs[who].data(), int32_t(certs[who].size()), true) !=
          CX_SSL_OK)
        return false;
    return true;
  }));
  std::map<std::string, int> copies;
  for (const auto& [name, bytes] : Contents(W + "/store/ca"))
    if (name != "ca.cer") ++copies[bytes];
  EXPECT_EQ(copies[certs[0]], kCerts);
  EXPECT_EQ(copies[certs[1]], kCerts);
  EXPECT_EQ(copies.size(), 2u);
}

// A failed key generation (a full disk) leaves the older key file where it
// was; the own key search moves a key file in its way aside, never deletes
// it; a folder made for keys is the owner's only.
TEST_F(OsslFiles, KeyFilesAreNeverLost) {
  TSmallFs disk(W + "/disk");
  NEED_MOUNT(disk);
  const mode_t oldMask = umask(022);
  TKeyGenSubject s;
  s.CN = u"User";
  std::string request;
  ASSERT_EQ(Lib.CreateNewRSAKey_Mem(s, 512, U16(W + "/disk/made/keys"), request), CX_SSL_OK);
  umask(oldMask);
  for (const char* folder : {"/disk/made", "/disk/made/keys"}) {
    struct stat st {};
    ASSERT_EQ(stat((W + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const auto before = Contents(W + "/disk/made");
  disk.Fill();
  EXPECT_EQ(Lib.CreateNewRSAKey_Mem(s, 512, U16(W + "/disk/made/keys"), request),
            CX_SSL_FILE_WRITE_ERROR);
  EXPECT_EQ(Contents(W + "/disk/made"), before);
  disk.Empty();

  // 83.key holds a key of another certificate; the user's key is user.key.
  std::string other, pub;
  ASSERT_EQ(Lib.CreateNewRSAKeyPairMem(512, other, pub), CX_SSL_OK);
  fs::create_directories(W + "/keys");
  WriteFile(W + "/keys/83.key", other);
  WriteFile(W + "/keys/user.key", UserKeyText());
  P.SKDir = U16(W + "/keys/");
  P.SelfCertFilename = U16(StoreDir() + "/ab/83.cer");
  P.SVMode = u"2";
  int32_t code = 0;
  EVP_PKEY* key = Lib.GetCachedPrivateKey(P, 0, 0, code);
  ASSERT_NE(key, nullptr) << code;
  Lib.FEVP_PKEY_free(key);
  const std::string userKey = UserKeyText();
  EXPECT_EQ(Contents(W + "/keys"),
            (std::map<std::string, std::string>{
                {"83.key", userKey}, {"830.key", other}, {"user.key", userKey}}));

  // The end of a regeneration keeps a different key found under the new
  // certificate's name the same way.
  fs::copy_file(StoreDir() + "/ab/83.cer", W + "/self.cer");
  P.SelfCertFilename = U16(W + "/self.cer");
  WriteFile(W + "/keys/0A1B.key", other);
  WriteFile(W + "/keys/__newsec.key", userKey);
  const std::string newCert = ReadFile(StoreDir() + "/0A1B.cer");
  ASSERT_EQ(Lib.ExchangeKeysInCash(P, newCert.data(), int32_t(newCert.size()),
                                   U16(W + "/keys/__newsec.key")),
            CX_SSL_OK);
  EXPECT_EQ(ReadFile(W + "/keys/0A1B.key"), userKey);
  EXPECT_EQ(ReadFile(W + "/keys/0A1B0.key"), other);
  EXPECT_FALSE(fs::exists(W + "/keys/__newsec.key"));
}

// The end of a regeneration on a full disk fails and changes nothing; the
// same finish with room installs the bank's certificate and the new key.
TEST_F(OsslFiles, FullDiskDuringFinishThenRetryInstallsTheCertificate) {
  TSmallFs disk(W + "/disk");
  NEED_MOUNT(disk);
  const std::string d = W + "/disk/user";
  fs::create_directories(d + "/keys");
  fs::create_directories(d + "/ab");
  fs::copy_file(StoreDir() + "/ab/83.cer", d + "/self.cer");
  for (const char* name : {"/keys/user.key", "/keys/__newsec.key"})
    WriteFile(d + name, UserKeyText());
  P.SKDir = U16(d + "/keys/");
  P.SelfCertFilename = U16(d + "/self.cer");
  P.AbonentsDirName = U16(d + "/ab/");
  P.SVMode = u"2";
  const std::string oldCert = ReadFile(d + "/self.cer");
  const std::string newCert = ReadFile(StoreDir() + "/0A1B.cer");
  const std::u16string newKey = U16(d + "/keys/__newsec.key");

  const auto before = Contents(d);
  disk.Fill();
  EXPECT_EQ(Lib.ExchangeKeysInCash(P, newCert.data(), int32_t(newCert.size()), newKey),
            CX_SSL_FILE_WRITE_ERROR);
  EXPECT_EQ(Contents(d), before);
  disk.Empty();

  ASSERT_EQ(Lib.ExchangeKeysInCash(P, newCert.data(), int32_t(newCert.size()), newKey), CX_SSL_OK);
  EXPECT_EQ(ReadFile(d + "/self.cer"), newCert);
  EXPECT_EQ(ReadFile(d + "/ab/c1.cer"), oldCert);
  EXPECT_FALSE(fs::exists(d + "/keys/__newsec.key"));
  TOpenSSL_DLL fresh;
  std::string uid;
  ASSERT_EQ(fresh.GetSelfSN(P, uid), CX_SSL_OK);
  EXPECT_EQ(uid, "0A1B");
  int32_t code = 0;
  EVP_PKEY* key = fresh.GetCachedPrivateKey(P, 0, 0, code);
  ASSERT_NE(key, nullptr) << code;
  fresh.FEVP_PKEY_free(key);
}

// A process finishing a regeneration is killed at random moments. Every
// time, the folder holds a certificate and its key: the old pair with the
// new-key file still there (the finish can be run again), or the new pair.
TEST_F(OsslFiles, KilledFinishAlwaysLeavesAUsableKeySet) {
  const std::string newCert = ReadFile(StoreDir() + "/0A1B.cer");
  const std::string oldCert = ReadFile(StoreDir() + "/ab/83.cer");
  const std::string keyText = UserKeyText();
  auto prepare = [&](const std::string& d, bool withAbonents) {
    fs::create_directories(d + "/keys");
    fs::create_directories(d + "/ab");
    WriteFile(d + "/self.cer", oldCert);
    WriteFile(d + "/keys/user.key", keyText);
    WriteFile(d + "/keys/__newsec.key", keyText);
    TOSSLParam p;
    p.SKDir = U16(d + "/keys/");
    p.SelfCertFilename = U16(d + "/self.cer");
    if (withAbonents) p.AbonentsDirName = U16(d + "/ab/");
    p.SVMode = u"2";
    return p;
  };
  // A child that finishes in the folder of p; it tells through the pipe
  // when it begins.
  auto finishIn = [&](const TOSSLParam& p, int aReady) -> pid_t {
    const pid_t pid = fork();
    if (pid == 0) {
      const char go = 1;
      if (write(aReady, &go, 1) != 1) _exit(2);
      _exit(Lib.ExchangeKeysInCash(p, newCert.data(), int32_t(newCert.size()),
                                   p.SKDir + u"__newsec.key") == CX_SSL_OK
                ? 0
                : 1);
    }
    return pid;
  };

  // The parent's context has read a certificate once, so that the
  // children spend their time on the finish itself.
  {
    std::string uid;
    ASSERT_EQ(Lib.GetSelfSN(prepare(W + "/warm", true), uid), CX_SSL_OK);
  }
  // How long one finish takes in a child, unkilled (the middle of three).
  std::vector<long> spans;
  for (int i = 0; i < 3; ++i) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = finishIn(prepare(W + "/timed" + std::to_string(i), true), ready[1]);
    ASSERT_GT(pid, 0);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    spans.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count()));
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::sort(spans.begin(), spans.end());
  const long span = spans[1];
  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> delay(0, span + span / 4);
  TOpenSSL_DLL check;
  int oldPairs = 0, newPairs = 0, rounds = 0;
  // At least five rounds however slow the machine (a sanitizer build forks
  // slowly, a busy machine more so), then as many as a few seconds allow.
  constexpr int kLeastRounds = 5;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (; rounds < 300 && (rounds < kLeastRounds || std::chrono::steady_clock::now() < end); ++rounds) {
    const std::string d = W + "/r" + std::to_string(rounds);
    const TOSSLParam p = prepare(d, rounds % 2 == 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = finishIn(p, ready[1]);
    ASSERT_GT(pid, 0);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    close(ready[0]);
    close(ready[1]);
    usleep(useconds_t(delay(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    std::string uid;
    ASSERT_EQ(check.GetSelfSN(p, uid), CX_SSL_OK) << "round " << rounds;
    int32_t code = 0;
    EVP_PKEY* key = check.GetCachedPrivateKey(p, 0, 0, code);
    ASSERT_NE(key, nullptr) << "round " << rounds << ", code " << code;
    check.FEVP_PKEY_free(key);
    if (uid == "83") {
      ++oldPairs;
      ASSERT_TRUE(fs::exists(d + "/keys/__newsec.key")) << "round " << rounds;
    } else {
      ++newPairs;
      ASSERT_EQ(uid, "0A1B") << "round " << rounds;
    }
    std::error_code ec;
    fs::remove_all(d, ec);
  }
  RecordProperty("rounds", rounds);
  std::printf("%d rounds of a finish of %ld us: %d old pairs, %d new pairs\n", rounds, span,
              oldPairs, newPairs);
  EXPECT_GE(rounds, kLeastRounds);
}

}  // namespace
