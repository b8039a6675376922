// The CryptoAPI engine's files under kill -9 and failed writes: key files
// whose password is being changed, PFX imports, signatures with keys on
// disk and the certificate folders of a regeneration finish. A forked child
// repeats the operation until it is killed at a random moment; afterwards
// the key signs with the old or the new password (openssl verifies), the
// folder holds one whole version, and no decrypted private key (PKCS#8) is
// left in any file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "cx_datatypes.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_password_answers.h"
#include "capi_home.h"

namespace capifiles {
namespace {

namespace fs = std::filesystem;
using capitest::Answer;
using capitest::gAnswers;
using capitest::gPrompts;

constexpr char kGost[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Kills of the password change: 150 over 5/4 of one change; a sanitizer
// build, where every key file costs many times as long, checks memory over
// fewer kills spread a little wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CX_FILES_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CX_FILES_SANITIZED 1
#endif
#endif
#ifdef CX_FILES_SANITIZED
constexpr int kChangeKills = 30;
constexpr long kChangeSpan = 6;  // quarters of one change
#else
constexpr int kChangeKills = 150;
constexpr long kChangeSpan = 5;
#endif

std::string ReadText(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CapiFiles : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_files_"};
 protected:
  void SetUp() override {
    FKeys = FDir + "/keys";
    unsetenv("CX_REMOVABLE_DRIVES");
    // The CA, the user and its PFX, and the data: the same in every case.
    ASSERT_TRUE(FHome.Cached(
        "capi-files",
        "mkdir -p ca home fixture && printf 'extendedKeyUsage=clientAuth\\n' > fixture/ext.cnf"
        " && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout fixture/ca.key"
        " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
        " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout fixture/one.key"
        " -subj '/CN=User One' -out fixture/one.csr && openssl x509 -engine gost -req -in fixture/one.csr"
        " -CA ca/ca.cer -CAkey fixture/ca.key -set_serial 7 -days 10 -extfile fixture/ext.cnf -out one.pem"
        " && openssl pkcs12 -engine gost -export -inkey fixture/one.key -in one.pem -keypbe gost89"
        " -certpbe gost89 -macalg md_gost94 -passout pass:pfxpass -out one.pfx"
        " && head -c 2000 /dev/urandom > data.bin"));
    FPfx = cxtest::ReadBytes(FDir + "/one.pfx");
    gAnswers.clear();
    gPrompts.clear();
    capi::SetInternalPasswordCallback(nullptr, &Answer);
  }
  void TearDown() override {
    FEngines.clear();
    capi::FreeCryptoAPICache();
    capi::SetInternalPasswordCallback(nullptr, nullptr);
  }

  std::string Sh(const std::string& aCommand) { return cxtest::Shell("cd '" + FDir + "' && " + aCommand); }

  // An engine whose key lies in aKeys; time-outs 0, so that every use
  // reads the key files again.
  capi::TCryptoAPI20Engine& Engine(const std::string& aKeys, const std::string& aCert = "one.pem") {
    FEngines.push_back(std::make_unique<capi::TCryptoAPI20Engine>());
    capi::TCryptoAPI20Engine& e = *FEngines.back();
    e.SetCryptoParamValue(1, U(kGost).c_str());
    e.SetCryptoParamValue(3, U(FDir + "/" + aCert).c_str());
    e.SetCryptoParamValue(4, U(FDir + "/ca").c_str());
    e.SetCryptoParamValue(9, u"0");
    e.SetCryptoParamValue(10, u"0");
    e.SetCryptoParamValue(22, u"CN");
    e.SetCryptoParamValue(23, U("DISK:" + aKeys).c_str());
    e.SetPasswordRequestEx(&Answer);
    return e;
  }

  // Export 46 of the fixture's PFX with the key files' password.
  int32_t ImportPfx(capi::TCryptoAPI20Engine& e, const std::u16string& aPassword) {
    gAnswers = {u"pfxpass", aPassword, aPassword};
    std::vector<uint8_t> out(1024);
    int32_t size = int32_t(out.size());
    return e.ExportObject(CX_EXPORT_FROM_PFX, FPfx.data(), int32_t(FPfx.size()), 0, out.data(), size);
  }

  int32_t ChangePassword(capi::TCryptoAPI20Engine& e, const std::u16string& aOld, const std::u16string& aNew) {
    gAnswers = {aOld, aNew, aNew};
    int32_t size = 0;
    return e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size);
  }

  // Signs data.bin with the password given (nothing more is answered);
  // with aVerify the signature is checked by openssl against the CA.
  int32_t Sign(capi::TCryptoAPI20Engine& e, const std::u16string& aPassword, bool aVerify = true) {
    gAnswers = {aPassword};
    const std::vector<uint8_t> data = cxtest::ReadBytes(FDir + "/data.bin");
    std::vector<uint8_t> sig(size_t(e.GetMaxSignatureLength()));
    int32_t size = 0;
    const int32_t r = e.SignData(const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), size, u"");
    e.ResetAllKeys();
    if (r != 0 || !aVerify) return r;
    std::ofstream(FDir + "/s.sig", std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), size);
    const std::string out = Sh("openssl cms -verify -engine gost -binary -inform DER -in s.sig -content data.bin"
                               " -CAfile ca/ca.cer -purpose any -out /dev/null 2>&1 || true");
    return out.find("Verification successful") != std::string::npos ? 0 : -1;
  }

  // Files anywhere below the stand-in's home and the key folders that hold
  // a decrypted private key (PKCS#8, as the stand-in writes its keys).
  std::vector<std::string> PlainKeys() {
    std::vector<std::string> found;
    for (const std::string& root : {FDir + "/home", FKeys, FDir + "/pk"}) {
      std::error_code ec;
      if (!fs::exists(root, ec)) continue;
      for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        if (ReadText(it->path()).find("PRIVATE KEY-----") != std::string::npos) found.push_back(it->path());
      }
    }
    return found;
  }

  // Runs aChild in a forked process (it never returns; aSetup first, before
  // the pause starts) and kills it after a random pause below aSpanUs,
  // aRounds times; aCheck then judges what the kill left (true: sound).
  struct TKillCounts {
    int Rounds = 0, Bad = 0;
  };
  TKillCounts KillRounds(int aRounds, long aSpanUs, const std::function<void()>& aChild,
                         const std::function<bool(int)>& aCheck, const std::function<void()>& aSetup = {}) {
    TKillCounts counts;
    std::mt19937 random(unsigned(getpid()) ^ unsigned(time(nullptr)));
    for (int round = 0; round < aRounds; ++round) {
      int ready[2];
      if (pipe(ready) != 0) break;
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        if (aSetup) aSetup();
        const char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(3);
        aChild();
        _exit(0);
      }
      close(ready[1]);
      char c = 0;
      EXPECT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      usleep(useconds_t(random() % uint32_t(aSpanUs)));
      kill(child, SIGKILL);
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself";
      ++counts.Rounds;
      if (!aCheck(round)) ++counts.Bad;
    }
    return counts;
  }

  // How long aRun takes here, in microseconds (the machine may be busy).
  static long Duration(const std::function<void()>& aRun) {
    const auto start = std::chrono::steady_clock::now();
    aRun();
    return long(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }

  std::string KeyName() {
    for (const auto& e : fs::directory_iterator(FKeys))
      if (e.path().extension() == ".key") return e.path().stem().string();
    return {};
  }

  const std::string FDir = FHome.Dir();
  std::string FKeys;
  std::vector<uint8_t> FPfx;
  std::vector<std::unique_ptr<capi::TCryptoAPI20Engine>> FEngines;
};

// A password change killed at random moments: the key signs afterwards with
// the old or the new password, and no decrypted key is on disk once the
// folder has been used again.
TEST_F(CapiFiles, KilledPasswordChangeLeavesAUsablePair) {
  capi::TCryptoAPI20Engine& e = Engine(FKeys);
  ASSERT_EQ(ImportPfx(e, u"a"), 0);
  const std::string name = KeyName();
  ASSERT_FALSE(name.empty());
  Sh("mkdir fixture/keys && cp keys/" + name + ".* fixture/keys/");
  std::u16string current = u"a", other = u"b";
  ASSERT_EQ(ChangePassword(e, current, other), 0);
  const long one = Duration([&] { ASSERT_EQ(ChangePassword(e, other, current), 0); });
  ASSERT_EQ(Sign(e, current), 0);
  std::printf("one password change: %ld us\n", one);

  int plain = 0, newer = 0;
  capi::TCryptoAPI20Engine* child = nullptr;
  const auto rounds = [&](int aRounds, long aSpanUs) {
    return KillRounds(
      aRounds, aSpanUs,
      [&] {
        capi::TCryptoAPI20Engine& c = *child;
        std::u16string p = current, q = other;
        for (;;) {
          ChangePassword(c, p, q);
          std::swap(p, q);
        }
      },
      [&](int aRound) {
        // openssl checks every tenth signature.
        const bool verify = aRound % 10 == 0;
        int32_t r = Sign(e, current, verify);
        if (r == CX_CAPI_BAD_PASSWORD) {
          std::swap(current, other);
          ++newer;
          r = Sign(e, current, verify);
        }
        const std::vector<std::string> left = PlainKeys();
        if (!left.empty()) {
          ++plain;
          ADD_FAILURE() << "round " << aRound << ": a decrypted key in " << left.front();
          Sh("rm -rf home/type*");
        }
        if (r == 0) return left.empty();
        ADD_FAILURE() << "round " << aRound << ": the key does not sign (" << r << ")";
        // The first pair back, so that the next rounds count on their own.
        Sh("rm -rf keys && cp -r fixture/keys keys");
        current = u"a";
        other = u"b";
        return false;
      },
      [&] {
        // The child's engine set up (and the folder used) before the kill
        // window opens, so that the window spans whole changes.
        child = &Engine(FKeys);
        Sign(*child, current, false);
      });
  };
  TKillCounts counts = rounds(kChangeKills, one * kChangeSpan / 4);
  // The window must also reach past whole changes. A child slowed down by a
  // busy machine may have finished none in it: further rounds with a window
  // of several changes then show that a finished change is taken up too.
  for (long span = one * 4; newer == 0 && span <= one * 16; span *= 2) {
    const TKillCounts more = rounds(10, span);
    counts.Rounds += more.Rounds;
    counts.Bad += more.Bad;
  }
  std::printf("password change: %d kills, %d bad, %d with a decrypted key left, %d after a finished change\n",
              counts.Rounds, counts.Bad, plain, newer);
  EXPECT_GE(counts.Rounds, kChangeKills);
  EXPECT_EQ(counts.Bad, 0);
  EXPECT_GT(newer, 0);
}

// PFX imports and signatures with keys on disk killed at random moments
// leave no decrypted key in any file.
TEST_F(CapiFiles, KilledImportsAndSignaturesLeaveNoDecryptedKey) {
  const std::string pk = FDir + "/pk";
  capi::TCryptoAPI20Engine& e = Engine(pk, "pkcert/self.cer");
  ASSERT_EQ(ImportPfx(e, u"k"), 0);
  fs::remove_all(pk);
  const long one = Duration([&] { ASSERT_EQ(ImportPfx(e, u"k"), 0); });
  std::printf("one import: %ld us\n", one);
  int leftImport = 0, leftSign = 0;
  const auto Check = [&](int& aCount) {
    return [&](int aRound) {
      const std::vector<std::string> left = PlainKeys();
      if (left.empty()) return true;
      ++aCount;
      ADD_FAILURE() << "round " << aRound << ": a decrypted key in " << left.front();
      Sh("rm -rf home/type*");
      return false;
    };
  };
  const TKillCounts imports = KillRounds(
      40, one + one / 4,
      [&] {
        capi::TCryptoAPI20Engine& c = Engine(pk, "pkcert/self.cer");
        for (;;) {
          std::error_code ec;
          fs::remove_all(pk, ec);
          ImportPfx(c, u"k");
        }
      },
      Check(leftImport));
  fs::remove_all(pk);
  ASSERT_EQ(ImportPfx(e, u"k"), 0);
  const long sign = Duration([&] { ASSERT_EQ(Sign(e, u"k", false), 0); });
  std::printf("one signature: %ld us\n", sign);
  const TKillCounts signs = KillRounds(
      40, sign + sign / 4,
      [&] {
        capi::TCryptoAPI20Engine& c = Engine(pk, "pkcert/self.cer");
        for (;;) Sign(c, u"k", false);
      },
      [&](int aRound) {
        // The next start of a signature with the folder, then the files.
        EXPECT_EQ(Sign(e, u"k", aRound % 10 == 0), 0) << "round " << aRound;
        return Check(leftSign)(aRound);
      });
  std::printf("PFX import: %d kills, %d with a decrypted key left; signature: %d kills, %d with a decrypted key left\n",
              imports.Rounds, leftImport, signs.Rounds, leftSign);
  EXPECT_EQ(imports.Bad + signs.Bad, 0);
}

// The certificate file cannot be written after the key files were: the
// import fails, takes its key files back, and the same import then succeeds.
TEST_F(CapiFiles, FailedImportCanBeRepeated) {
  Sh("touch blocker");
  capi::TCryptoAPI20Engine& e = Engine(FKeys, "blocker/self.cer");
  EXPECT_EQ(ImportPfx(e, u"k"), CX_CAPI_WRITE_CERT_FAILED);
  EXPECT_EQ(Sh("ls -A keys 2>/dev/null || true"), "");
  e.SetCryptoParamValue(3, U(FDir + "/out/self.cer").c_str());
  ASSERT_EQ(ImportPfx(e, u"k"), 0);
  EXPECT_EQ(Sh("ls keys | wc -l"), "2\n");
  EXPECT_EQ(Sign(e, u"k"), 0);
}

// What interrupted changes and killed loaders left is dealt with at the
// next use of the key folder: a committed password change is finished,
// stale work folders and temporary files go (fresh ones stay: a writer may
// be at work), a temporary container named after the folder goes.
TEST_F(CapiFiles, LeftOversOfKilledWritersAreMendedAtTheNextUse) {
  capi::TCryptoAPI20Engine& e = Engine(FKeys);
  ASSERT_EQ(ImportPfx(e, u"a"), 0);
  const std::string name = KeyName();

  // A change committed but not finished: the new pair in "new" with its
  // commit file, the old pair still in place.
  Sh("cp -r keys other");
  capi::TCryptoAPI20Engine& o = Engine(FDir + "/other");
  ASSERT_EQ(ChangePassword(o, u"a", u"b"), 0);
  Sh("mkdir keys/new && cp other/" + name + ".* keys/new/ && touch keys/new/" + name + ".done");
  ASSERT_EQ(Sign(e, u"b"), 0);
  EXPECT_EQ(cxtest::ReadBytes(FKeys + "/" + name + ".key"), cxtest::ReadBytes(FDir + "/other/" + name + ".key"));
  EXPECT_EQ(Sh("ls -A keys"), name + ".key\n" + name + ".mk\n");

  // Work folders and a temporary file without a commit: kept while fresh,
  // removed once stale; the key files are not touched.
  Sh("mkdir keys/new keys/bak && echo x > keys/new/x && echo y > keys/bak/y && echo z > keys/" + name +
     ".key.cxhub-tmp.ab12cd3456");
  ASSERT_EQ(Sign(e, u"b"), 0);
  EXPECT_EQ(Sh("ls -A keys | wc -l"), "5\n");
  Sh("touch -d '2 hours ago' keys/new/x keys/bak/y keys/" + name + ".key.cxhub-tmp.ab12cd3456 keys/new keys/bak");
  ASSERT_EQ(Sign(e, u"b"), 0);
  EXPECT_EQ(Sh("ls -A keys"), name + ".key\n" + name + ".mk\n");

  // Temporary containers killed loaders left, holding the key in the
  // clear: gone after the folder's first use in the process (a folder not
  // used before here).
  const std::string fresh = FDir + "/keys2";
  Sh("cp -r keys keys2 && '" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" + kGost +
     "' --container '" + fresh + "' --key fixture/one.key && '" + CX_BIN_DIR + "/capitool' import --provider '" +
     kGost + "' --container '" + fresh + "3' --key fixture/one.key");
  ASSERT_FALSE(PlainKeys().empty());
  capi::TCryptoAPI20Engine& f = Engine(fresh);
  ASSERT_EQ(Sign(f, u"b"), 0);
  EXPECT_EQ(PlainKeys(), std::vector<std::string>());
  EXPECT_EQ(Sh("'" + std::string(CX_BIN_DIR) + "/capitool' list --provider '" + kGost + "'"), "");
}

// The own work folder of a password change killed before its commit goes
// at the next use of the key folder, however young; one that a change at
// work still holds stays.
TEST_F(CapiFiles, WorkFolderOfAKilledChangeGoes) {
  capi::TCryptoAPI20Engine& e = Engine(FKeys);
  ASSERT_EQ(ImportPfx(e, u"a"), 0);
  const std::string name = KeyName();
  Sh("mkdir keys/new.ab12cd keys/new.zz99yy && cp keys/" + name + ".* keys/new.ab12cd/ && cp keys/" + name +
     ".* keys/new.zz99yy/");
  const int held = open((FKeys + "/new.zz99yy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_EQ(Sign(e, u"a"), 0);
  EXPECT_EQ(Sh("ls -A keys"), name + ".key\n" + name + ".mk\nnew.zz99yy\n");
  close(held);
  ASSERT_EQ(ChangePassword(e, u"a", u"b"), 0);
  EXPECT_EQ(Sh("ls -A keys"), name + ".key\n" + name + ".mk\n");
  ASSERT_EQ(Sign(e, u"b"), 0);
}

// A folder rewritten by the regeneration finish, killed at random moments:
// the folder is always there with one whole version of its files, and the
// next rewrite leaves no sibling behind.
TEST_F(CapiFiles, KilledFolderRewriteLeavesOneWholeVersion) {
  const std::string dir = FDir + "/certs";
  constexpr int kFiles = 40;
  const auto Fill = [](int aVersion) {
    return [aVersion](const std::u16string& aFresh) {
      for (int i = 0; i < kFiles; ++i)
        std::ofstream(plat::ToNativePath(aFresh) + "c" + std::to_string(i) + ".cer") << "version " << aVersion;
      return true;
    };
  };
  ASSERT_TRUE(capi::RewriteFolder(U(dir), Fill(0)));
  const long one = Duration([&] { ASSERT_TRUE(capi::RewriteFolder(U(dir), Fill(1))); });
  const auto Whole = [&]() -> bool {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    std::string version;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string text = ReadText(entry.path());
      if (files++ == 0) version = text;
      if (text != version || text.empty()) return false;
    }
    return files == kFiles;
  };
  const TKillCounts counts = KillRounds(
      150, 2 * one + 2000,
      [&] {
        for (int v = 2;; ++v) capi::RewriteFolder(U(dir), Fill(v));
      },
      [&](int aRound) {
        // The next use: a rewrite mends what the kill left.
        const bool before = Whole();
        EXPECT_TRUE(capi::RewriteFolder(U(dir), [&](const std::u16string& aFresh) { return Fill(aRound)(aFresh); }))
            << aRound;
        EXPECT_TRUE(Whole()) << aRound;
        EXPECT_FALSE(fs::exists(dir + ".rg-new") || fs::exists(dir + ".rg-old")) << aRound;
        if (!before) ADD_FAILURE() << "round " << aRound << ": no whole folder after the kill";
        return before;
      });
  std::printf("folder rewrite: %d kills, %d without a whole folder\n", counts.Rounds, counts.Bad);
  EXPECT_EQ(counts.Bad, 0);
}

}  // namespace
}  // namespace capifiles
