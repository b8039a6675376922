// The user's key on disk ("DISK:" key files under a password, written by a
// PFX import) through the dispatcher's C interface, with calls the host
// makes from inside the password request of a signature:
//   - a deleted key signs nowhere afterwards: on the handle that deleted
//     it, on another handle of its settings, on a new handle, in a new
//     process; its files are gone, also a copy on another removable drive;
//   - a signature made from inside the password request of another one
//     leaves no copy of the key in the host's memory once the cache is
//     cleared and the handles are done (in a sanitizer build, whose memory
//     the search cannot read: the leak check at the process's exit finds
//     nothing);
//   - a remote generation's finish made there answers CX_CAPI_NESTED_CALL
//     and changes nothing; made afterwards it puts the new key in use, and
//     every handle signs with it.
// Every scenario runs in a child process of its own, with a bound; the key
// is imported in a child too, so that this process never holds it and a
// child forked from it is a process that never loaded the key.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "../../support/child_answer.h"
#include "../../support/child_processes.h"
#include "../../support/hub_binding.h"
#include "../../support/nested_calls.h"
#include "../../support/openssl_shell.h"
#include "../../support/writable_memory.h"
#include "capi_disk_keys.h"
#include "capi_home.h"

// A namespace of its own: the test programs build their sources as one.
namespace capidiskcalls {

using namespace capidiskkeys;

// The private key's scalar as the memory search looks for it: its 16
// low-order bytes in either byte order. Kept here, where the search leaves
// them out, and nowhere else in this process.
unsigned char gLowBigEndian[16];
unsigned char gLowLittleEndian[16];

// aWork's text in a child process that then exits through std::exit, so
// that a sanitizer's leak check at exit runs, and ", exit " with the child's
// exit status (a leak found makes it non-zero).
inline std::string WithExitStatus(const std::function<std::string()>& aWork) {
  int in = -1;
  std::string fault;
  const pid_t pid = cxtest::ForkWithPipe(
      [&](int aWrite) {
        const std::string text = aWork();
        for (size_t done = 0; done < text.size();) {
          const ssize_t n = write(aWrite, text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += size_t(n);
        }
        close(aWrite);
        std::exit(0);
        return 0;
      },
      in, fault);
  if (pid < 0) return fault;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(in);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return text + ", lost child";
  return text + ", " + cxtest::ChildEnd(status);
}

class CapiDiskKeyCalls : public TDiskKeyTest {
 protected:
  // The search's needles from one.priv.
  bool ReadScalar() {
    std::vector<uint8_t> hex = cxtest::ReadBytes(FDir + "/one.priv");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    // openssl writes the scalar without its leading zero digits: its
    // bytes 16..31 are the last 32 digits.
    if (hex.size() < 32 || hex.size() > 64) return false;
    const auto nibble = [](uint8_t c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    // The 32-byte scalar's bytes 16..31 (big-endian), straight into the
    // needles.
    const size_t low = hex.size() - 32;
    for (size_t i = 0; i < 16; ++i) {
      const int hi = nibble(hex[low + 2 * i]), lo = nibble(hex[low + 1 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      gLowBigEndian[i] = static_cast<unsigned char>(hi * 16 + lo);
      gLowLittleEndian[15 - i] = gLowBigEndian[i];
    }
    return true;
  }

  // Copies of the key's low-order bytes in this process's writable memory.
  static size_t KeyCopies() {
    const std::vector<cxtest::TOwnBytes> own{{gLowBigEndian, sizeof gLowBigEndian},
                                             {gLowLittleEndian, sizeof gLowLittleEndian}};
    return cxtest::TagsInWritableMemory(gLowBigEndian, sizeof gLowBigEndian, own) +
           cxtest::TagsInWritableMemory(gLowLittleEndian, sizeof gLowLittleEndian, own);
  }

};

// Import 17 deletes the key: asked alone (after two handles signed, the
// second from the cache), with the second handle of other settings (a key
// cache of its own), from inside the password request of a signature on
// another handle of its settings (the deletion is in force once that
// signature ends), and with a copy of the files on another removable drive.
// Nothing signs afterwards, and the key files are gone.
TEST_F(CapiDiskKeyCalls, ADeletedKeySignsNowhere) {
  struct TCase {
    const char* Name;
    bool FromPasswordRequest;
    bool CopyOnOtherDrive;
    const char* SecondAbonents;
  };
  const TCase cases[] = {{"asked alone", false, false, "ab"},
                         {"asked alone, the second handle of other settings", false, false, "ab2"},
                         {"asked from the password request of a signature", true, false, "ab"},
                         {"a copy on another removable drive", false, true, "ab"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Fresh());
    if (c.CopyOnOtherDrive) {
      ASSERT_TRUE(Run("mkdir -p B/keys && cp A/keys/*.key A/keys/*.mk B/keys/"));
      setenv("CX_REMOVABLE_DRIVES", (FDir + "/A;" + FDir + "/B").c_str(), 1);
    }
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      cxtest::NestingPassword() = "secret";
      CxhubEngine* a = DiskEngine();
      CxhubEngine* b = DiskEngine("3600", c.SecondAbonents);
      std::string text;
      if (c.FromPasswordRequest) {
        text = cxtest::RunNested(
            1, 1, [&](int, int) { return Sign(a); },
            [&](int) { return Hub().Import(b, CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0); }, 1);
        cxtest::TNestedHost::Get().Nested = nullptr;
      } else {
        text = "signed " + Dec(Sign(a)) + " " + Dec(Sign(b));
        text += ", deleted " + Dec(Hub().Import(a, CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0));
      }
      text += ", files " + Dec(KeyFiles(FDir + "/A/keys") + KeyFiles(FDir + "/B/keys"));
      text += ", then " + Dec(Sign(a)) + " " + Dec(Sign(b)) + " " + Dec(Sign(DiskEngine()));
      return text;
    });
    const std::string deletion = c.FromPasswordRequest ? "outer 0x1; nested 0x1" : "signed 0 0, deleted 0";
    const std::string none = Dec(CX_CAPI_SECRET_KEY_NOT_FOUND);
    EXPECT_EQ(got, deletion + ", files 0, then " + none + " " + none + " " + none);
    // A process that never held the key.
    EXPECT_EQ(cxtest::TextWithinSeconds(kBound,
                                        [&] {
                                          cxtest::NestingPassword() = "secret";
                                          return Dec(Sign(DiskEngine()));
                                        }),
              none);
    unsetenv("CX_REMOVABLE_DRIVES");
  }
}

// A signature made from inside the password request of another signature
// of the same settings loads the key a second time: once the cache is
// cleared and both handles are done, the host's memory holds no copy of
// the key (a copy planted in the heap is found), as after two signatures
// made one after the other. In a sanitizer build the child exits through
// std::exit, and the leak check at exit finds nothing (the nested load's
// context was one leaked EVP_PKEY).
TEST_F(CapiDiskKeyCalls, ANestedLoadLeavesNoCopyOfTheKey) {
  ASSERT_TRUE(ReadScalar());
  ASSERT_TRUE(Fresh());
  struct TCase {
    const char* Name;
    bool Nested;
    const char* TimeOut;
  };
  const TCase cases[] = {{"one after the other", false, "3600"},
                         {"nested, time-outs 3600", true, "3600"},
                         {"nested, time-outs 0", true, "0"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto scenario = [&] {
      cxtest::NestingPassword() = "secret";
      CxhubEngine* a = DiskEngine(c.TimeOut);
      CxhubEngine* b = DiskEngine(c.TimeOut);
      std::string text = c.Nested ? cxtest::RunNested(
                                        1, 1, [&](int, int) { return Sign(a); }, [&](int) { return Sign(b); }, 1)
                                  : "signed " + Dec(Sign(a)) + " " + Dec(Sign(b));
      cxtest::TNestedHost::Get().Nested = nullptr;
      Hub().ClearCash(a);
      Hub().DoneCryptoEngine(a);
      Hub().DoneCryptoEngine(b);
#ifndef CX_TEST_NO_MEMORY_SCAN
      text += ", copies " + Dec(int64_t(KeyCopies()));
      auto* planted = static_cast<unsigned char*>(std::malloc(64));
      std::memcpy(planted + 8, gLowLittleEndian, sizeof gLowLittleEndian);
      text += ", planted " + Dec(int64_t(KeyCopies()));
      explicit_bzero(planted, 64);
      std::free(planted);
#endif
      return text;
    };
#ifdef CX_TEST_NO_MEMORY_SCAN
    // The leak checker looks when the process exits.
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] { return WithExitStatus(scenario); });
    const std::string expected = c.Nested ? "outer 0x1; nested 0x1, exit 0" : "signed 0 0, exit 0";
#else
    const std::string got = cxtest::TextWithinSeconds(kBound, scenario);
    const std::string expected =
        std::string(c.Nested ? "outer 0x1; nested 0x1" : "signed 0 0") + ", copies 0, planted 1";
#endif
    EXPECT_EQ(got, expected);
  }
}

// A remote generation's finish made from inside the password request of a
// signature (a new key waiting for the certificate the CA issued on its
// request) answers CX_CAPI_NESTED_CALL at once and changes nothing, on the
// signing handle and on another handle of its settings: both go on signing
// with the current key and certificate (a finish that went through there
// left the current key cached beside the new certificate, and every
// signature failed until ClearCash); the same finish made afterwards puts
// the new key in use, and every handle, a new one too, signs with the new
// key (openssl verifies the signature under the new certificate).
TEST_F(CapiDiskKeyCalls, AFinishFromThePasswordRequestAnswersAtOnce) {
  for (const bool sameHandle : {false, true}) {
    SCOPED_TRACE(sameHandle ? "on the signing handle" : "on another handle of its settings");
    ASSERT_TRUE(Fresh());
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      cxtest::NestingPassword() = "secret";
      CxhubEngine* a = DiskEngine();
      CxhubEngine* b = sameHandle ? a : DiskEngine();
      // The new key and its certificate.
      std::vector<char> bare(size_t(Hub().GetMaxPublicKeyTransferSize(a)) + 1, 0);
      int32_t step = 20;
      if (const int32_t r = Hub().RemoteGenerateStartEx(a, nullptr, bare.data(), &step)) return "start " + Dec(r);
      {
        FILE* f = std::fopen((FDir + "/new.b64").c_str(), "wb");
        if (!f) return std::string("no request file");
        std::fwrite(bare.data(), 1, std::strlen(bare.data()), f);
        std::fclose(f);
      }
      if (!Run("tr -d '\\r\\n' < new.b64 | base64 -d > new.der && openssl x509 -engine gost -req -inform DER"
               " -in new.der -CA ca/ca.cer -CAkey ca.key -set_serial 0x77 -days 10 -out new.pem"
               " && openssl x509 -in new.pem -noout -fingerprint > new.fp"))
        return std::string("no certificate");
      const std::vector<uint8_t> pem = cxtest::ReadBytes(FDir + "/new.pem");
      const auto finish = [&](CxhubEngine* e) {
        std::vector<char> text(pem.begin(), pem.end());
        text.push_back(0);
        int32_t rawStep = 20;
        return Hub().RemoteGenerateFinishEx(e, text.data(), &rawStep);
      };
      Hub().ClearCash(a);
      std::string text = cxtest::RunNested(
          1, 1, [&](int, int) { return Sign(a); }, [&](int) { return finish(b); }, 1);
      cxtest::TNestedHost::Get().Nested = nullptr;
      // Nothing changed: the current key and certificate still sign.
      text += ", still " + Dec(Sign(a)) + " " + Dec(Sign(b));
      text += ", finish " + Dec(finish(a));
      std::vector<uint8_t> data, sig;
      text += ", then " + Dec(Sign(a, &data, &sig)) + " " + Dec(Sign(b)) + " " + Dec(Sign(DiskEngine()));
      FILE* f = std::fopen((FDir + "/after.bin").c_str(), "wb");
      FILE* s = std::fopen((FDir + "/after.sig").c_str(), "wb");
      if (!f || !s) return text + ", no files";
      std::fwrite(data.data(), 1, data.size(), f);
      std::fwrite(sig.data(), 1, sig.size(), s);
      std::fclose(f);
      std::fclose(s);
      const bool newKey = Run(
          "openssl cms -verify -engine gost -binary -inform DER -in after.sig -content after.bin -CAfile ca/ca.cer"
          " -purpose any -signer signer.pem -out /dev/null && openssl x509 -in signer.pem -noout -fingerprint"
          " | cmp - new.fp");
      return text + (newKey ? ", signed by the new key" : ", not signed by the new key");
    });
    EXPECT_EQ(got, "outer 0x1; nested " + Dec(CX_CAPI_NESTED_CALL) +
                       "x1, still 0 0, finish 0, then 0 0 0, signed by the new key");
  }
}

}  // namespace capidiskcalls
