// Whole-file writes through a temporary file and a rename: modes of new and
// replaced files, and a write that fails midway keeping the old file; moves,
// numbered names claimed by racing processes, leftovers of killed writers,
// the folders made for keys, and outputs and inputs that are devices, FIFOs,
// links and other nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "KeyFileOrigin.h"
#include "KxFiles.h"
#include "KxStrings.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "platform/platform.h"
#include "../support/file_nodes.h"
#include "../support/stopped_lock_holder.h"
#include "../support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A name in the test's folder as the file functions take it.
std::u16string U(const cxtest::TTempFolder& dir, const std::string& name) {
  return plat::Utf8ToUtf16(dir / name);
}

// The bytes of a regular file (a FIFO or a device in a file's place, which a
// fault may leave, is never opened).
std::string ReadAll(const fs::path& p) { return cxtest::RegularFileText(p.string()); }

void WriteRaw(const fs::path& p, const std::string& data, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(SafeFile, ModesOfNewAndReplacedFiles) {
  struct Case {
    const char* Name;
    int OldMode;   // -1: no old file
    bool Secret;
    mode_t Expected;
  };
  // The umask is 022 while the cases run.
  const Case cases[] = {
      {"new plain", -1, false, 0644},
      {"new key material", -1, true, 0600},
      {"replaced plain keeps its mode", 0640, false, 0640},
      {"replaced with secret narrowed", 0664, true, 0600},
      {"replaced narrower stays", 0400, true, 0400},
  };
  const mode_t oldMask = umask(022);
  cxtest::TTempFolder dir{"safefile."};
  const std::string data("\x00\x01key\xff\r\n", 8);
  for (const Case& c : cases) {
    const fs::path file = dir / "key.bin";
    fs::remove(file);
    if (c.OldMode >= 0) WriteRaw(file, "old content", mode_t(c.OldMode));
    EXPECT_TRUE(WriteBufferToFile(U(dir, "key.bin"), data.data(), int32_t(data.size()), c.Secret)) << c.Name;
    EXPECT_EQ(ReadAll(file), data) << c.Name;
    EXPECT_EQ(ModeOf(file), c.Expected) << c.Name;
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"key.bin"}) << c.Name;
  }
  umask(oldMask);

  // An empty buffer gives an empty file; a nil buffer with a size fails.
  EXPECT_TRUE(WriteBufferToFile(U(dir, "empty"), nullptr, 0));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_FALSE(WriteBufferToFile(U(dir, "bad"), nullptr, 1));
  EXPECT_FALSE(WriteBufferToFile(U(dir, "no/such/folder/x"), "x", 1));
  EXPECT_FALSE(fs::exists(dir / "bad"));

  // The string list writes its bytes through the same path.
  TKxANSIStringList list;
  list.Add("a");
  list.Add("b");
  list.SaveToFile(U(dir, "list.txt"));
  EXPECT_EQ(ReadAll(dir / "list.txt"), "a\r\nb\r\n");
}

// A write that fails midway: the file size limit of the process makes the
// system refuse every byte past 4096 (EFBIG), as a full disk would.
TEST(SafeFile, FailedWriteKeepsTheOldFileByteForByte) {
  cxtest::TTempFolder dir{"safefile."};
  const fs::path file = dir / "keys.dat";
  const std::string old = "the old key file\r\n";
  WriteRaw(file, old, 0600);
  WriteRaw(dir / "other.tmp.abcdef", "not ours", 0600);   // looks like a temporary file

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    const std::string big(100000, 'k');
    if (WriteBufferToFile(plat::Utf8ToUtf16(file.string()), big.data(), int32_t(big.size()), true)) _exit(11);
    TKxANSIStringList list;
    list.Add(big);
    try {
      list.SaveToFile(plat::Utf8ToUtf16(file.string()));
      _exit(12);
    } catch (const EKxFileError&) {
    }
    const cx::TSafeWriteResult r = cx::SafeWriteFile(file.string(), big);
    if (r.Ok() || r.Error != EFBIG || r.Step != cx::TSafeWriteStep::Write) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), old);
  EXPECT_EQ(ModeOf(file), 0600u);
  // No temporary file is left, and the look-alike that is not ours stays.
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"keys.dat", "other.tmp.abcdef"}));
}

// Numbered names claimed by two processes at once: every file keeps a name
// of its own, a taken name is never overwritten, and a file moved to a
// numbered name never replaces one.
TEST(SafeFile, NumberedNamesAreClaimedNeverOverwritten) {
  // In memory where it can be: the many flushes cost no disk time there.
  cxtest::TTempFolder dir{"safefile.", CX_TEMP_IN_MEMORY};
  constexpr int kFiles = 75;
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = fork();
    ASSERT_GE(children[who], 0);
    if (children[who] == 0) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string data = std::to_string(who) + ":" + std::to_string(i);
        // Every other file is written directly, the rest moved in.
        const cx::TNumberedNames names = NextNumberedNames(U(dir, ""), u"c", u".cer");
        if (i % 2 == 0) {
          if (cx::WriteNumberedFile(names, data, false).empty()) _exit(1);
        } else {
          const std::string from = dir / ("from" + data);
          std::ofstream(from, std::ios::binary) << data;
          if (cx::MoveToNumberedFile(from, names).empty()) _exit(2);
        }
      }
      _exit(0);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> contents;
  for (const auto& name : Names(dir.Path())) {
    EXPECT_EQ(name.rfind("c", 0), 0u) << name;
    contents.insert(ReadAll(dir / name));
  }
  EXPECT_EQ(Names(dir.Path()).size(), size_t(2 * kFiles));
  EXPECT_EQ(contents.size(), size_t(2 * kFiles));

  // Zero-padded numbers from the highest found; a taken name is skipped.
  WriteRaw(dir / "sk000007.sec", "seven", 0600);
  const cx::TNumberedNames sk = NextNumberedNames(U(dir, ""), u"sk", u".sec", 6);
  EXPECT_EQ(sk.NameOf(sk.First), dir / "sk000008.sec");
  WriteRaw(dir / "sk000008.sec", "eight", 0600);
  EXPECT_EQ(cx::WriteNumberedFile(sk, "key", true), dir / "sk000009.sec");
  EXPECT_EQ(ReadAll(dir / "sk000008.sec"), "eight");
  EXPECT_EQ(ModeOf(dir / "sk000009.sec"), 0600u);
  // No free name: nothing written, nothing left behind.
  cx::TNumberedNames one;
  one.Count = 1;
  one.NameOf = [&](int) { return dir / "sk000008.sec"; };
  int error = 0;
  EXPECT_EQ(cx::WriteNumberedFile(one, "other", true, &error), "");
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadAll(dir / "sk000008.sec"), "eight");
  WriteRaw(dir / "x", "x", 0600);
  EXPECT_EQ(cx::RenameNoReplace(dir / "x", dir / "sk000007.sec"),
            EEXIST);
  EXPECT_EQ(ReadAll(dir / "sk000007.sec"), "seven");
  EXPECT_EQ(cx::MoveToNumberedFile(dir / "gone", sk, &error), "");
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(Names(dir.Path()).size(), size_t(2 * kFiles + 4));
}

// Moves to another file system copy the file whole, keep its mode and
// remove the source; a move that must not replace leaves a taken name and
// its own source as they were.
TEST(SafeFile, MovesAcrossFileSystems) {
  cxtest::TTempFolder dir{"safefile."};
  const fs::path other = dir / "other";
  fs::create_directory(other);
  if (mount("tmpfs", other.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path At;
    ~Unmount() { umount2(At.c_str(), MNT_DETACH); }
  } unmount{other};

  WriteRaw(other / "delivered.crl", "crl bytes", 0640);
  ASSERT_EQ(cx::MoveFile((other / "delivered.crl").string(), dir / "c1.crl", false),
            0);
  EXPECT_FALSE(fs::exists(other / "delivered.crl"));
  EXPECT_EQ(ReadAll(dir / "c1.crl"), "crl bytes");
  EXPECT_EQ(ModeOf(dir / "c1.crl"), 0640u);

  WriteRaw(other / "second.crl", "second", 0600);
  EXPECT_EQ(cx::MoveFile((other / "second.crl").string(), dir / "c1.crl", false),
            EEXIST);
  EXPECT_EQ(ReadAll(dir / "c1.crl"), "crl bytes");
  EXPECT_EQ(ReadAll(other / "second.crl"), "second");
  const std::string taken = cx::MoveToNumberedFile(
      (other / "second.crl").string(), NextNumberedNames(U(dir, ""), u"c", u".crl"));
  EXPECT_EQ(taken, dir / "c2.crl");
  EXPECT_EQ(ReadAll(dir / "c2.crl"), "second");
  EXPECT_FALSE(fs::exists(other / "second.crl"));

  WriteRaw(other / "third", "third", 0600);
  ASSERT_EQ(cx::MoveFile((other / "third").string(), dir / "c1.crl", true), 0);
  EXPECT_EQ(ReadAll(dir / "c1.crl"), "third");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"c1.crl", "c2.crl", "other"}));
  EXPECT_TRUE(Names(other).empty());
}

// Temporary files that a killed writer left are removed at the next write
// into their folder once they are a day old; younger ones, look-alikes and
// other kinds of entries stay.
TEST(SafeFile, StaleTemporaryFilesGoAtTheNextWrite) {
  cxtest::TTempFolder dir{"safefile."};
  const struct timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0},
                                         {time(nullptr) - 2 * 86400, 0}};
  auto age = [&](const std::string& name) {
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), twoDaysAgo, AT_SYMLINK_NOFOLLOW), 0);
  };
  WriteRaw(dir / "self.cer.cxhub-tmp.Ab3xY9k2Lm", "stale", 0600);
  age("self.cer.cxhub-tmp.Ab3xY9k2Lm");
  WriteRaw(dir / "new.key.cxhub-tmp.QQQQQQQQQQ", "being written", 0600);
  WriteRaw(dir / "notes.cxhub-tmp.abc", "old, not ours", 0600);
  age("notes.cxhub-tmp.abc");
  fs::create_directory(dir / "dir.cxhub-tmp.ABCDEFGHIJ");
  age("dir.cxhub-tmp.ABCDEFGHIJ");
  fs::create_symlink("self.cer.cxhub-tmp.Ab3xY9k2Lm", dir / "link.cxhub-tmp.zzzzzzzzzz");
  age("link.cxhub-tmp.zzzzzzzzzz");

  ASSERT_TRUE(WriteBufferToFile(U(dir, "self.cer"), "cert", 4));
  EXPECT_EQ(Names(dir.Path()),
            (std::set<std::string>{"self.cer", "new.key.cxhub-tmp.QQQQQQQQQQ", "notes.cxhub-tmp.abc",
                                   "dir.cxhub-tmp.ABCDEFGHIJ", "link.cxhub-tmp.zzzzzzzzzz"}));
}

// The host's own files beside an output, whatever their names look like
// (a ".tmp." and six letters or digits among them, three days old), are
// never swept as temporaries: each stays byte for byte with its time.
TEST(SafeFile, HostFilesBesideAnOutputStay) {
  cxtest::TTempFolder dir{"safefile."};
  const struct timespec threeDaysAgo[2] = {{time(nullptr) - 3 * 86400, 0},
                                           {time(nullptr) - 3 * 86400, 0}};
  const char* const kHostFiles[] = {"ledger.tmp.backup", "report.tmp.202512", "self.cer.tmp.Ab3xY9",
                                    "orders.tmp.ABCDEF.cxhub-tmp", "x.cxhub-tmp.short"};
  for (const char* name : kHostFiles) {
    WriteRaw(dir / name, std::string("host data of ") + name, 0600);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), threeDaysAgo, 0), 0);
  }
  ASSERT_TRUE(WriteBufferToFile(U(dir, "self.cer"), "cert", 4));
  ASSERT_TRUE(cx::SafeWriteFile(dir / "signed.bin", std::string_view("signed")).Ok());
  EXPECT_EQ(cx::RemoveStaleTemporaries(dir.Path(), 0), 0);
  for (const char* name : kHostFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadAll(dir / name), std::string("host data of ") + name);
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, threeDaysAgo[1].tv_sec);
  }
}

// Folders made for keys are the owner's only, missing parents included.
TEST(SafeFile, ForceDirsWithTheModeOfKeyFolders) {
  cxtest::TTempFolder dir{"safefile."};
  const mode_t oldMask = umask(022);
  EXPECT_TRUE(ForceDirs(U(dir, "keys/a/b"), 0700));
  EXPECT_TRUE(ForceDirs(U(dir, "plain/c")));
  umask(oldMask);
  EXPECT_EQ(ModeOf(dir / "keys"), 0700u);
  EXPECT_EQ(ModeOf(dir / "keys/a/b"), 0700u);
  EXPECT_EQ(ModeOf(dir / "plain/c"), 0755u);
}

// ---- Outputs and inputs that are not regular files ---------------------------

namespace {

char KindOf(const fs::path& p) { return cxtest::NodeKind(p.string()); }

bool MakeNode(char kind, const fs::path& p, std::string& why) { return cxtest::MakeNode(kind, p.string(), why); }

using cxtest::TFifoReader;

std::string LinkText(const fs::path& p) { return cxtest::LinkText(p.string()); }

}  // namespace

// What the writer does with each kind of node named as its output, checked
// with the node's kind after the call: a device or a FIFO with a reader is
// written into and stays, a FIFO without one answers at once, a link is
// followed to the file it leads to (even on another file system) and stays,
// and what is neither a file nor one of these is refused and left alone.
TEST(SafeFile, OutputsThatAreNotRegularFilesAreNeverReplaced) {
  cxtest::TTempFolder dir{"safefile."};
  const fs::path d = dir.Path();
  fs::create_directories(d / "real/deeper");
  WriteRaw(d / "real/deeper/target.bin", "old", 0640);

  struct TCase {
    const char* Name;   // the output named to the writer
    char Make;          // node made first: c b p s d, 'l' a link, 'f' a file
    const char* Link;   // the link's text for 'l'
    int Error;          // the writer's errno (0: written)
    char KindAfter;     // the kind of node left at Name
  } const kCases[] = {
      {"null", 'c', "", 0, 'c'},
      {"fifo-without-reader", 'p', "", ENXIO, 'p'},
      {"folder", 'd', "", EISDIR, 'd'},
      {"socket", 's', "", EINVAL, 's'},
      {"disk", 'b', "", EINVAL, 'b'},
      {"relative", 'l', "real/deeper/target.bin", 0, 'l'},
      {"chain", 'l', "relative", 0, 'l'},
      {"dangling", 'l', "real/created.bin", 0, 'l'},
      {"to-null", 'l', "null", 0, 'l'},
      {"to-folder", 'l', "folder", EISDIR, 'l'},
      {"loop", 'l', "loop", ELOOP, 'l'},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const fs::path out = d / c.Name;
    std::string why;
    if (c.Make == 'l') {
      fs::create_symlink(c.Link, out);
    } else if (!MakeNode(c.Make, out, why)) {
      std::printf("skipped %s: %s\n", c.Name, why.c_str());
      continue;
    }
    const cx::TSafeWriteResult r = cx::SafeWriteFile(out.string(), "new bytes");
    EXPECT_EQ(r.Error, c.Error) << std::strerror(r.Error);
    EXPECT_EQ(KindOf(out), c.KindAfter);
    if (c.Make == 'l') {
      EXPECT_EQ(LinkText(out), c.Link);
    }
  }
  // The links' files got the bytes (the chain's twice); nothing else
  // appeared beside them.
  EXPECT_EQ(ReadAll(d / "real/deeper/target.bin"), "new bytes");
  EXPECT_EQ(ModeOf(d / "real/deeper/target.bin"), 0640u);
  EXPECT_EQ(ReadAll(d / "real/created.bin"), "new bytes");
  EXPECT_EQ(Names(d / "real/deeper"), std::set<std::string>{"target.bin"});
  EXPECT_EQ(Names(d / "real"), (std::set<std::string>{"created.bin", "deeper"}));
  EXPECT_TRUE(Names(d / "folder").empty());

  // A FIFO with a reader gets the bytes in place.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  TFifoReader reader((d / "fifo").string());
  ASSERT_GE(reader.Fd, 0);
  EXPECT_TRUE(cx::SafeWriteFile((d / "fifo").string(), "through the pipe").Ok());
  EXPECT_EQ(KindOf(d / "fifo"), 'p');
  EXPECT_EQ(reader.Drain(), "through the pipe");
  // Through the whole-file routine too.
  EXPECT_TRUE(WriteBufferToFile(U(dir, "fifo"), "again", 5));
  EXPECT_EQ(reader.Drain(), "again");

  // A link into another file system: the file there is replaced in place.
  const fs::path other = d / "other";
  fs::create_directory(other);
  if (mount("tmpfs", other.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0) {
    std::printf("skipped the link into another file system: %s\n", std::strerror(errno));
    return;
  }
  struct Unmount {
    fs::path At;
    ~Unmount() { umount2(At.c_str(), MNT_DETACH); }
  } unmount{other};
  WriteRaw(other / "far.bin", "far", 0604);
  fs::create_symlink(other / "far.bin", d / "far-link");
  EXPECT_TRUE(cx::SafeWriteFile((d / "far-link").string(), "far new").Ok());
  EXPECT_EQ(KindOf(d / "far-link"), 'l');
  EXPECT_EQ(ReadAll(other / "far.bin"), "far new");
  EXPECT_EQ(ModeOf(other / "far.bin"), 0604u);
  EXPECT_EQ(Names(other), std::set<std::string>{"far.bin"});
}

// A FIFO whose reader goes away while the writer writes: the write fails,
// and the process is not ended by the signal that brings.
TEST(SafeFile, FifoWhoseReaderLeavesFailsTheWriteOnly) {
  cxtest::TTempFolder dir{"safefile."};
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    TFifoReader reader(fifo.string());
    ASSERT_GE(reader.Fd, 0);
    // More than the pipe holds, so that the writer waits for the reader.
    // The reader leaves once the writer has filled the pipe: a reader that
    // left after a pause of a fixed time could be gone before the writer
    // had even opened the FIFO (a busy machine), which fails the open.
    const int room = fcntl(reader.Fd, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    std::atomic<bool> returned{false};
    std::thread leave([&] {
      for (int queued = 0; !returned && ioctl(reader.Fd, FIONREAD, &queued) == 0 && queued < room;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      close(reader.Fd);
      reader.Fd = -1;
    });
    const cx::TSafeWriteResult r = cx::SafeWriteFile(fifo.string(), std::string(1 << 20, 'x'));
    returned = true;
    leave.join();
    EXPECT_EQ(r.Error, EPIPE);
    EXPECT_EQ(r.Step, cx::TSafeWriteStep::Write);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_EQ(KindOf(fifo), 'p');
}

// Moves and the taking in of a named input never move or replace a node
// that is not a regular file; a link's file is copied and stays, and the
// taking in leaves the link too.
TEST(SafeFile, MovesTakeOnlyRegularFiles) {
  cxtest::TTempFolder dir{"safefile."};
  const fs::path d = dir.Path();
  fs::create_directories(d / "in");
  fs::create_directories(d / "crl");
  WriteRaw(d / "in/list.crl", "crl list", 0644);
  fs::create_symlink("list.crl", d / "in/link.crl");
  ASSERT_EQ(mkfifo((d / "in/fifo.crl").c_str(), 0600), 0);
  std::string why;
  const bool device = MakeNode('c', d / "in/null.crl", why);
  if (!device) std::printf("skipped the device: %s\n", why.c_str());
  const auto names = NextNumberedNames(U(dir, "crl/"), u"crl", u".crl");

  // Neither a FIFO nor a device, nor a link to one, is moved or taken in.
  fs::create_symlink("fifo.crl", d / "in/to-fifo.crl");
  for (const char* name : {"fifo.crl", "null.crl", "to-fifo.crl"}) {
    SCOPED_TRACE(name);
    if (!device && std::string(name) == "null.crl") continue;
    const std::string from = (d / "in" / name).string();
    int error = 0;
    EXPECT_EQ(cx::TakeInToNumberedFile(from, names, 1 << 20, &error), "");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(cx::MoveToNumberedFile(from, names, &error), "");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(cx::MoveFile(from, (d / "crl/x.crl").string(), true), EINVAL);
    EXPECT_EQ(cx::TakeInFile(from, (d / "crl/x.crl").string(), false, 1 << 20), EINVAL);
  }
  EXPECT_TRUE(Names(d / "crl").empty());
  EXPECT_EQ(KindOf(d / "in/fifo.crl"), 'p');
  if (device) {
    EXPECT_EQ(KindOf(d / "in/null.crl"), 'c');
  }

  // Taken in through a link: a copy; the link and its file stay.
  EXPECT_EQ(cx::TakeInToNumberedFile((d / "in/link.crl").string(), names, 1 << 20),
            (d / "crl/crl1.crl").string());
  EXPECT_EQ(KindOf(d / "crl/crl1.crl"), 'f');
  EXPECT_EQ(ReadAll(d / "crl/crl1.crl"), "crl list");
  EXPECT_EQ(KindOf(d / "in/link.crl"), 'l');
  EXPECT_EQ(ReadAll(d / "in/list.crl"), "crl list");
  int error = 0;
  EXPECT_EQ(cx::TakeInToNumberedFile((d / "in/link.crl").string(), names, 4, &error), "");
  EXPECT_EQ(error, EFBIG);

  // A move through a link: the link goes, its file stays.
  ASSERT_EQ(cx::MoveFile((d / "in/link.crl").string(), (d / "crl/moved.crl").string(), false), 0);
  EXPECT_EQ(KindOf(d / "crl/moved.crl"), 'f');
  EXPECT_EQ(KindOf(d / "in/link.crl"), '-');
  EXPECT_EQ(ReadAll(d / "in/list.crl"), "crl list");

  // A replacing move never replaces a device or a FIFO, and follows a link.
  WriteRaw(d / "in/next.crl", "next", 0600);
  EXPECT_EQ(cx::MoveFile((d / "in/next.crl").string(), (d / "in/fifo.crl").string(), true), EINVAL);
  if (device) {
    EXPECT_EQ(cx::MoveFile((d / "in/next.crl").string(), (d / "in/null.crl").string(), true), EINVAL);
  }
  EXPECT_EQ(cx::MoveFile((d / "in/next.crl").string(), (d / "crl").string(), true), EISDIR);
  fs::create_symlink("../in/list.crl", d / "crl/current.crl");
  ASSERT_EQ(cx::MoveFile((d / "in/next.crl").string(), (d / "crl/current.crl").string(), true), 0);
  EXPECT_EQ(KindOf(d / "crl/current.crl"), 'l');
  EXPECT_EQ(ReadAll(d / "in/list.crl"), "next");
  EXPECT_EQ(KindOf(d / "in/fifo.crl"), 'p');
  if (device) {
    EXPECT_EQ(KindOf(d / "in/null.crl"), 'c');
  }

  // A regular file is moved, as before.
  WriteRaw(d / "in/plain.crl", "plain", 0600);
  EXPECT_EQ(cx::TakeInToNumberedFile((d / "in/plain.crl").string(), names, 1 << 20),
            (d / "crl/crl2.crl").string());
  EXPECT_EQ(KindOf(d / "in/plain.crl"), '-');
}

// The folder lock: readers share it, a changer waits for them and they for
// it; a folder that cannot be opened is no lock and says why.
TEST(SafeFile, FolderLockIsSharedByReadersAndExcludesAChanger) {
  cxtest::TTempFolder dir("cx_folder_lock_");
  const std::string d = dir.Path();
  // What another process would get right now, without waiting.
  const auto wouldGet = [&](int aKind) {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool got = ::flock(fd, aKind | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    cx::TFolderLock one(d, false), two(d, false);
    EXPECT_TRUE(one.Held());
    EXPECT_TRUE(two.Held());
    EXPECT_TRUE(wouldGet(LOCK_SH));
    EXPECT_FALSE(wouldGet(LOCK_EX));
    one.Release();
    EXPECT_FALSE(one.Held());
    EXPECT_FALSE(wouldGet(LOCK_EX));  // the other reader still holds it
  }
  EXPECT_TRUE(wouldGet(LOCK_EX));
  {
    const cx::TFolderLock changer(d, true);
    EXPECT_TRUE(changer.Held());
    EXPECT_FALSE(wouldGet(LOCK_SH));
    EXPECT_FALSE(wouldGet(LOCK_EX));
  }
  EXPECT_TRUE(wouldGet(LOCK_SH));
  const cx::TFolderLock missing(d + "/none", false);
  EXPECT_FALSE(missing.Held());
  EXPECT_EQ(missing.Error(), ENOENT);
}

// The folder lock's wait is bounded: a process stopped while it holds the
// lock keeps a reader and a changer out for the wait's bound only (then
// ETIMEDOUT, the lock not held), and once that process is gone the lock is
// had at once. A holder that lets go during the wait lets the waiter in.
TEST(SafeFile, FolderLockWaitsForAStoppedHolderOnlyItsBound) {
  cxtest::TTempFolder dir("cx_folder_lock_wait_");
  const std::string d = dir.Path();
  {
    cxtest::TStoppedLockHolder holder(d);
    ASSERT_TRUE(holder.Holding());
    for (const bool exclusive : {false, true}) {
      const cx::TFolderLock waited(d, exclusive, 200);
      EXPECT_FALSE(waited.Held()) << exclusive;
      EXPECT_EQ(waited.Error(), ETIMEDOUT) << exclusive;
    }
    holder.Kill();
    const cx::TFolderLock after(d, true, 0);
    EXPECT_TRUE(after.Held());
  }
  cx::TFolderLock first(d, true);
  ASSERT_TRUE(first.Held());
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.Release();
  });
  const cx::TFolderLock second(d, true, 600000);
  letGo.join();
  EXPECT_TRUE(second.Held());
  EXPECT_EQ(second.Error(), 0);
}

// A cached key's file is looked at before each use of the key: a file that
// was not there when it was noted, or that changed after its read began
// (noted only after the read), is never taken for "nothing changed".
TEST(KeyFileOrigin, AFileMissingOrChangedUnderTheReadIsLookedAtAgain) {
  cxtest::TTempFolder dir("cx_keyorigin");
  const fs::path key = fs::path(dir.Path()) / "key.bin";
  WriteRaw(key, "key", 0600);

  // Waits until file times, stamped from the coarse clock (or finer), are
  // later than aThen.
  const auto passTick = [](const timespec& aThen) {
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > aThen.tv_sec || (now.tv_sec == aThen.tv_sec && now.tv_nsec > aThen.tv_nsec)) return;
      std::this_thread::yield();
    }
  };

  // Noted before the read, or after a read that began once the file was
  // written: the same file until it changes.
  const timespec began = cx::FileClockNow();
  for (const timespec* readBegan : {static_cast<const timespec*>(nullptr), &began}) {
    cx::TKeyFileOrigin origin;
    EXPECT_TRUE(origin.Add(key.string(), readBegan));
    EXPECT_FALSE(origin.Empty());
    EXPECT_TRUE(origin.StillItsFiles());
  }

  // Written again after the read began: noted as changed.
  const timespec readBegan = cx::FileClockNow();
  passTick(readBegan);
  WriteRaw(key, "new key", 0600);
  {
    cx::TKeyFileOrigin origin;
    EXPECT_FALSE(origin.Add(key.string(), &readBegan));
    EXPECT_FALSE(origin.StillItsFiles());
  }

  // Gone before it was noted: looked at again, never "nothing to look at".
  ASSERT_EQ(::unlink(key.c_str()), 0);
  {
    cx::TKeyFileOrigin origin;
    EXPECT_FALSE(origin.Add(key.string()));
    EXPECT_TRUE(origin.Empty());
    EXPECT_FALSE(origin.StillItsFiles());
  }
}
