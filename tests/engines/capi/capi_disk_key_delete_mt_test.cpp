// The deletion of the user's key on disk ("DISK:" key files under a
// password) through the dispatcher's C interface (Import 18 with a
// confirmation that answers 1, then Import 17):
//   - while three threads sign on three more handles of the same settings
//     without pause, no signature begun after the deletion answered
//     succeeds (the key is not loaded back from files not yet erased),
//     over many rounds;
//   - another process that holds the key in its cache signs no more once
//     the key is deleted, and asks the password again once the key files
//     are replaced (written anew under their names);
//   - in a read-only place the answer tells what became of the key: its
//     names removed but its bytes left (read-only files), destroyed but
//     its files left (a read-only folder), or whole (both).
// Every scenario runs in a child process of its own, with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../../support/process_pair.h"
#include "capi_disk_keys.h"

// A namespace of its own: the test programs build their sources as one.
namespace capidiskdelete {

using namespace capidiskkeys;

int32_t CX_STDCALL ConfirmDeletion(const char16_t*, void*, int32_t) { return 1; }

// Import 18 (the confirmation, answering 1) and Import 17 on e.
int32_t Delete(CxhubEngine* e) {
  Hub().Import(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, reinterpret_cast<void*>(&ConfirmDeletion), 0);
  return Hub().Import(e, CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0);
}

// Drops the superuser's overrides of file permissions from this process (a
// child of the test), so that permission bits hold for it as for any user:
// the tests may run as root.
bool ObeyPermissionBits() {
  if (geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

class CapiDiskKeyDelete : public TDiskKeyTest {};

// Four handles of the same settings (one provider wrapper, one key cache)
// sign with the key cached; handle 0 deletes it while the other three sign
// without pause. Every signature begun after the deletion answered fails
// (the key files are gone: the key is not found), in every round.
TEST_F(CapiDiskKeyDelete, NoThreadSignsAfterTheDeletion) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 3;
  constexpr int kBefore = 8;  // signatures each thread makes before the deletion
  constexpr int kAfter = 8;   // signatures each thread begins after it
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + Dec(round));
    ASSERT_TRUE(Fresh());
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      cxtest::NestingPassword() = "secret";
      std::vector<CxhubEngine*> handles;
      for (int i = 0; i <= kThreads; ++i) handles.push_back(DiskEngine());
      std::string text = "signed " + Dec(Sign(handles[0]));
      std::atomic<int> ready{0};
      std::atomic<bool> deleted{false};
      std::atomic<int> signedAfter{0}, begunAfter{0};
      std::vector<std::thread> threads;
      for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
          int before = 0, after = 0;
          while (after < kAfter) {
            const bool late = deleted.load();
            const int32_t r = Sign(handles[size_t(t)]);
            if (late) {
              ++after;
              ++begunAfter;
              if (r == 0) ++signedAfter;
            } else if (++before == kBefore) {
              ++ready;
            }
          }
        });
      }
      // The deletion comes while the threads sign: once each has signed a
      // few times.
      while (ready.load() < kThreads) std::this_thread::yield();
      text += ", deleted " + Dec(Delete(handles[0]));
      deleted = true;
      for (std::thread& t : threads) t.join();
      text += ", begun after " + Dec(begunAfter.load()) + ", signed after " + Dec(signedAfter.load());
      text += ", files " + Dec(KeyFiles(FDir + "/A/keys"));
      return text;
    });
    EXPECT_EQ(got, "signed 0, deleted 0, begun after " + Dec(kThreads * kAfter) + ", signed after 0, files 0");
    if (HasFailure()) break;
  }
}

// Process 2 holds the key in its cache (time-outs of an hour); process 1
// deletes it, or writes its files anew under their names (a copy of each
// put in its place, as a password change or a key put back does). Process
// 2's next signatures look at the files: after the deletion none signs
// (the key is not found); after the new files they ask the password again
// once and sign.
TEST_F(CapiDiskKeyDelete, AChangeOfTheFilesReachesAnotherProcess) {
  struct TCase {
    const char* Name;
    bool Replace;
    std::string Then;
  };
  const std::string none = Dec(CX_CAPI_SECRET_KEY_NOT_FOUND);
  const TCase cases[] = {{"deleted", false, none + " " + none + " " + none + " " + none + ", requests 1"},
                         {"written anew", true, "0 0 0 0, requests 2"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Fresh());
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      cxtest::NestingPassword() = "secret";
      CxhubEngine* e = nullptr;
      return cxtest::InProcessPair(
          [&] {
            e = DiskEngine();
            const std::string text = "signed " + Dec(Sign(e));
            return text + ", requests " + Dec(cxtest::PasswordRequests().load());
          },
          [&] {
            if (c.Replace)
              return Run("cd A/keys && for f in *.key *.mk; do cp -p \"$f\" \"$f.copy\" && mv \"$f.copy\" \"$f\"; done")
                         ? std::string("written anew")
                         : std::string("copy failed");
            return "deleted " + Dec(Delete(DiskEngine()));
          },
          [&] {
            std::string then;
            for (int i = 0; i < 4; ++i) then += (i ? " " : "") + Dec(Sign(e));
            return then + ", requests " + Dec(cxtest::PasswordRequests().load());
          });
    });
    EXPECT_EQ(got, std::string("signed 0, requests 1; ") + (c.Replace ? "written anew" : "deleted 0") + "; " + c.Then);
  }
}

// A deletion in a read-only place, made by a process that obeys permission
// bits: read-only key files lose their names but keep their bytes; in a
// read-only folder the files are overwritten with zeros and stay; with
// both nothing is erased and the key still signs after its password. The
// answer tells which, and no handle signs with a key that is gone.
TEST_F(CapiDiskKeyDelete, ADeletionInAReadOnlyPlaceTellsWhatIsLeft) {
  struct TCase {
    const char* Name;
    const char* Protect;
    int32_t Answer;
    const char* Files;
    int32_t Then;
  };
  const TCase cases[] = {
      {"read-only files", "chmod 0400 A/keys/*.key A/keys/*.mk", CX_CAPI_DISK_KEY_NOT_WIPED, "0",
       CX_CAPI_SECRET_KEY_NOT_FOUND},
      {"read-only folder", "chmod 0500 A/keys", CX_CAPI_DISK_KEY_FILES_LEFT, "2 zeroed", CX_CAPI_BAD_PASSWORD},
      {"read-only files in a read-only folder", "chmod 0400 A/keys/*.key A/keys/*.mk && chmod 0500 A/keys",
       CX_CAPI_DISK_KEY_NOT_ERASED, "2 whole", 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Fresh());
    ASSERT_TRUE(Run(c.Protect));
    const std::string got = cxtest::TextWithinSeconds(kBound, [&] {
      if (!ObeyPermissionBits()) return std::string("permission overrides kept");
      cxtest::NestingPassword() = "secret";
      CxhubEngine* a = DiskEngine();
      CxhubEngine* b = DiskEngine();
      std::string text = "signed " + Dec(Sign(a)) + " " + Dec(Sign(b));
      text += ", deleted " + Dec(Delete(a));
      const int files = KeyFiles(FDir + "/A/keys");
      text += ", files " + Dec(files);
      if (files == 2) {
        const bool zeroed = Run("for f in A/keys/*.key A/keys/*.mk; do cmp -s -n $(stat -c %s \"$f\") \"$f\" "
                                "/dev/zero || exit 1; done");
        text += zeroed ? " zeroed" : " whole";
      }
      text += ", then " + Dec(Sign(a)) + " " + Dec(Sign(b)) + " " + Dec(Sign(DiskEngine()));
      return text;
    });
    Run("chmod -R u+w A");
    const std::string then = Dec(c.Then);
    EXPECT_EQ(got, "signed 0 0, deleted " + Dec(c.Answer) + ", files " + c.Files + ", then " + then + " " + then +
                       " " + then);
  }
}

}  // namespace capidiskdelete
