/*
 * These tests check file helpers: path endings, folder creation, whole-file reading, writing and
 * copying, searches by extension and mask, numbered file names, tree deletion that leaves symlinks
 * unfollowed, time-record conversions and transliterated time-stamped names. Fixture tests work in
 * a temporary folder of their own. They build inputs with Write, pass UTF-16 paths made by P to
 * the helpers, and check the disk through N. The path and time tests need no folder.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "KxFiles.h"
#include "KxStrings.h"
#include "RGenUtil.h"
#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using U16List = std::vector<std::u16string>;

class KxFilesTest : public ::testing::Test {
  // Given its owner's rights back before it is removed: some cases take
  // them away.
  cxtest::TTempFolder FTemp{"kxfiles_"};

 protected:
  void SetUp() override { root_ = FTemp.Path(); }
  // A path below the temporary folder, as UTF-16 text.
  std::u16string P(const std::string& rel) const {
    // Joins with fs::path and converts to UTF-16, since the helpers take UTF-16 paths.
    return plat::Utf8ToUtf16((root_ / rel).string());
  }
  fs::path N(const std::string& rel) const { return root_ / rel; }
  // Creates the parent folders first so any nested path can be written. Binary mode keeps the
  // bytes exact.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(N(rel).parent_path());
    std::ofstream(N(rel), std::ios::binary) << content;
  }
  // Returns the whole file, or an empty string when it cannot be opened.
  std::string Read(const std::string& rel) {
    std::ifstream in(N(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// Sorts both sides because the helpers return files in directory iteration order, which varies.
U16List Sorted(U16List v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(KxFilesPaths, AddTrailingBackslash) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u""},
      {u"C", u"C/"},  // no drive letters here: a folder named C
      {u"C:\\x", u"C:\\x/"},
      {u"C:\\x\\", u"C:\\x\\"},
      {u"/tmp/a", u"/tmp/a/"},
      {u"/tmp/a/", u"/tmp/a/"},
      {u"/", u"/"},
  };
  // A "/" is appended unless the text already ends in "/" or "\\". Empty text stays empty, and "/"
  // stays "/".
  for (const auto& [in, out] : cases) EXPECT_EQ(AddTrailingBackslash(in), out);
}

TEST_F(KxFilesTest, ForceDirsCreatesEveryMissingParent) {
  // Empty input fails, and so does a path that is, or passes through, an existing file.
  EXPECT_FALSE(ForceDirs(u""));
  EXPECT_TRUE(ForceDirs(P("a/b\\c\\")));  // both separators, trailing one ignored
  EXPECT_TRUE(fs::is_directory(N("a/b/c")));
  EXPECT_TRUE(ForceDirs(P("a/b/c")));  // already there
  EXPECT_TRUE(ForceDirs(P("x")));      // a short name is created, not taken as a drive
  EXPECT_TRUE(fs::is_directory(N("x")));
  Write("file", "1");
  EXPECT_FALSE(ForceDirs(P("file")));
  EXPECT_FALSE(ForceDirs(P("file/sub")));
  EXPECT_TRUE(ForceDirs(u"/"));
}

TEST_F(KxFilesTest, WholeFileRoutines) {
  Write("ten.bin", "0123456789");
  char buf[32];
  int32_t size = 9;
  // size is both the buffer size and the result. A buffer of 9 for a 10-byte file fails and leaves
  // size at 9. A buffer of 32 succeeds and sets size to 10.
  EXPECT_FALSE(ReadFileToBuffer(P("ten.bin"), buf, size));
  EXPECT_EQ(size, 9);
  size = 10;
  EXPECT_TRUE(ReadFileToBuffer(P("ten.bin"), buf, size));
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  size = 32;
  EXPECT_TRUE(ReadFileToBuffer(P("ten.bin"), buf, size));
  EXPECT_EQ(size, 10);
  size = 32;
  EXPECT_FALSE(ReadFileToBuffer(P("missing"), buf, size));
  EXPECT_FALSE(ReadFileToBuffer(plat::Utf8ToUtf16(root_.string()), buf, size));  // a folder
  EXPECT_EQ(size, 32);
  EXPECT_FALSE(ReadFileToBuffer(P("ten.bin"), nullptr, size));

  // The buffer size is the file length plus one: 10 bytes gives 11, an empty file gives 1, and a
  // missing file gives 0.
  EXPECT_EQ(GetFileBufferSize(P("ten.bin")), 11);
  EXPECT_EQ(GetFileBufferSize(P("missing")), 0);

  // Starts with one element of value 9. The read result shows the contents replaced rather than
  // appended.
  std::vector<uint8_t> bytes{9};
  EXPECT_TRUE(ReadFileToBytes(P("ten.bin"), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
  Write("empty", "");
  // An empty file counts as a failure here even though it exists.
  EXPECT_FALSE(ReadFileToBytes(P("empty"), bytes));
  EXPECT_FALSE(ReadFileToBytes(P("missing"), bytes));
  EXPECT_EQ(GetFileBufferSize(P("empty")), 1);

  // Written anew: a longer old file leaves nothing behind.
  Write("out.bin", "a much longer old content");
  // The file is truncated before writing. A zero-length write still creates an empty file, and a
  // null buffer with a non-zero length fails.
  EXPECT_TRUE(WriteBufferToFile(P("out.bin"), "new", 3));
  EXPECT_EQ(Read("out.bin"), "new");
  EXPECT_TRUE(WriteBufferToFile(P("zero.bin"), "", 0));
  EXPECT_TRUE(fs::exists(N("zero.bin")));
  EXPECT_EQ(fs::file_size(N("zero.bin")), 0u);
  EXPECT_FALSE(WriteBufferToFile(P("no/such/dir/f"), "x", 1));
  EXPECT_FALSE(WriteBufferToFile(P("bad"), nullptr, 4));
  // Backslashes in the name are separators.
  fs::create_directories(N("d"));
  EXPECT_TRUE(WriteBufferToFile(P("d") + u"\\w.bin", "w", 1));
  EXPECT_EQ(Read("d/w.bin"), "w");

  EXPECT_TRUE(CopyFileByStream(P("ten.bin"), P("copy.bin")));
  EXPECT_EQ(Read("copy.bin"), "0123456789");
  EXPECT_TRUE(CopyFileByStream(P("out.bin"), P("copy.bin")));  // truncated
  EXPECT_EQ(Read("copy.bin"), "new");
  // Copying a file onto itself keeps its contents, and a missing source creates no destination.
  EXPECT_TRUE(CopyFileByStream(P("copy.bin"), P("copy.bin")));  // onto itself
  EXPECT_EQ(Read("copy.bin"), "new");
  EXPECT_FALSE(CopyFileByStream(P("missing"), P("copy2.bin")));
  EXPECT_FALSE(fs::exists(N("copy2.bin")));
  EXPECT_FALSE(CopyFileByStream(P("ten.bin"), P("no/such/dir/f")));
}

TEST_F(KxFilesTest, FindFilesByExt) {
  Write("top.cer", "");
  Write("UPPER.CER", "");
  Write("other.der", "");
  Write("cer", "");  // three characters equal to the extension: matches
  Write(".hidden.cer", "");
  Write("sub/inner.Cer", "");
  Write("sub/deeper/deep.cer", "");
  Write(".dotdir/skipped.cer", "");
  Write("outside/linked.cer", "");
  fs::create_directory_symlink(N("outside"), N("sub/link"));  // not followed
  fs::create_directories(N("sub/folder.cer"));                // a folder, not a file

  U16List found;
  // The match ignores case, and a name equal to the extension counts. Names starting with a dot,
  // folders and symlinks are skipped. Results are the given path plus "/" plus the name, so
  // "sub/.." stays unnormalized. The last argument turns recursion on.
  FindFilesByExt(P("sub/.."), u"cer", found, false);
  const std::u16string base = P("sub/..") + u"/";
  EXPECT_EQ(Sorted(found), Sorted({base + u"top.cer", base + u"UPPER.CER", base + u"cer"}));

  found.clear();
  FindFilesByExt(P("sub"), u"CER", found, true);
  EXPECT_EQ(Sorted(found), Sorted({P("sub/inner.Cer"), P("sub/deeper/deep.cer")}));

  // Input with backslashes is written with "/".
  found.clear();
  // Backslashes are rewritten to "/", and a trailing separator is not doubled.
  FindFilesByExt(P("sub") + u"\\deeper\\", u"cer", found, false);
  EXPECT_EQ(found, U16List{P("sub/deeper/deep.cer")});

  found.clear();
  FindFilesByExt(P("missing"), u"cer", found, true);
  EXPECT_TRUE(found.empty());

  TKxANSIStringList ansi;
  ansi.Add("kept");
  // The ANSI-list overload appends after existing items, so "kept" stays at index 0 and the found
  // path is narrow text.
  FindFilesByExt(P("sub/deeper"), u"CeR", ansi, true);
  ASSERT_EQ(ansi.Count(), 2);
  EXPECT_EQ(ansi[1], (root_ / "sub/deeper/deep.cer").string());
}

TEST_F(KxFilesTest, NumberedFileNames) {
  fs::create_directories(N("empty"));
  // An empty folder gives 1, and a missing folder or a mask without "*" gives 0.
  EXPECT_EQ(GetNextFileNumber(P("empty"), u"req*.txt"), 1);
  EXPECT_EQ(GetNextFileNumber(P("missing"), u"req*.txt"), 0);
  Write("r/req1.txt", "");
  Write("r/req12.txt", "");
  EXPECT_EQ(GetNextFileNumber(P("r"), u"req*.txt"), 13);
  EXPECT_EQ(GetNextFileNumber(P("r"), u"req1.txt"), 0);  // no "*"
  Write("r/REQ20.TXT", "");  // matched without regard to case
  Write("r/reqx.txt", "");   // no number
  Write("r/req.txt", "");    // empty number
  Write("r/req99.doc", "");  // other mask
  Write("r/req999999999999.txt", "");  // too large
  fs::create_directories(N("r/req50.txt"));  // a folder
  // Among the valid numbers 1, 12 and 20 (REQ20 in upper case), the largest is 20, so the answer
  // is 21. Non-numeric, empty and too-large numbers and the folder are ignored.
  EXPECT_EQ(GetNextFileNumber(P("r"), u"req*.txt"), 21);
  EXPECT_EQ(GetNextFileNumber(P("r"), u"*.doc"), 1);  // "req99" is no number

  EXPECT_EQ(GetNextExtNumber(P("empty"), u"key"), 1);
  EXPECT_EQ(GetNextExtNumber(P("missing"), u"key"), 0);
  Write("k/key.001", "");
  Write("k/key.007", "");
  Write("k/key.abc", "");
  Write("k/keys.050", "");  // other prefix
  // key.001 and key.007 give 8. KEY.010 also counts, which makes 11, and IntToStrPad3 pads that to
  // "011".
  EXPECT_EQ(GetNextExtNumber(P("k"), u"key"), 8);
  Write("k/KEY.010", "");
  EXPECT_EQ(GetNextExtNumber(P("k"), u"key"), 11);
  EXPECT_EQ(u"key." + IntToStrPad3(GetNextExtNumber(P("k"), u"key")), u"key.011");
}

TEST_F(KxFilesTest, DeleteDirFilesKeepsDotNames) {
  Write("d/a.txt", "a");
  Write("d/sub/b.txt", "b");
  Write("d/.hidden", "h");
  fs::permissions(N("d/a.txt"), fs::perms::owner_read);  // read-only files go too
  // The result reports whether the folder itself went: the dot-named file keeps it, while the
  // other files and sub-folders go, read-only or not.
  EXPECT_FALSE(DeleteDirFiles(P("d"), true));  // .hidden stays, so the folder stays
  EXPECT_TRUE(fs::exists(N("d/.hidden")));
  EXPECT_FALSE(fs::exists(N("d/a.txt")));
  EXPECT_FALSE(fs::exists(N("d/sub")));

  Write("e/a.txt", "a");
  Write("e/sub/sub2/c.txt", "c");
  // With false the folder stays, emptied. With true it is removed, and a missing folder gives
  // false.
  EXPECT_TRUE(DeleteDirFiles(P("e"), false));
  EXPECT_TRUE(fs::is_directory(N("e")));
  EXPECT_TRUE(fs::is_empty(N("e")));
  Write("e/x", "x");
  EXPECT_TRUE(DeleteDirFiles(P("e"), true));
  EXPECT_FALSE(fs::exists(N("e")));
  EXPECT_FALSE(DeleteDirFiles(P("e"), true));  // missing
}

TEST_F(KxFilesTest, TreeDeletionDoesNotFollowLinks) {
  Write("keep/precious.txt", "p");
  Write("keep/dir/inner.txt", "i");
  Write("t/a.txt", "a");
  Write("t/.dot", "d");
  Write("t/s1/b.txt", "b");
  Write("t/s1/s2/c.txt", "c");
  fs::create_directory_symlink(N("keep"), N("t/s1/dirlink"));
  fs::create_symlink(N("keep/precious.txt"), N("t/filelink"));
  Write("u/f", "f");
  fs::create_directory_symlink(N("keep"), N("u/dirlink"));

  U16List subs;
  // The directory symlink is neither listed nor counted. Recursion finds s1/s2.
  EXPECT_EQ(ListSubDirs(P("t"), subs, true), 2);  // the link is no sub-directory
  EXPECT_EQ(Sorted(subs), Sorted({P("t/s1"), P("t/s1/s2")}));

  // Links inside the tree are removed as links, so their targets survive, as the next checks show.
  EXPECT_TRUE(RemoveDirTree(P("t")));
  EXPECT_FALSE(fs::exists(N("t")));
  EXPECT_TRUE(DeleteDirFiles(P("u"), true));
  EXPECT_FALSE(fs::exists(N("u")));
  EXPECT_EQ(Read("keep/precious.txt"), "p");
  EXPECT_EQ(Read("keep/dir/inner.txt"), "i");
  fs::create_directory_symlink(N("keep"), N("rootlink"));
  // A root that is itself a symlink is refused, and the link is left in place.
  EXPECT_FALSE(RemoveDirTree(P("rootlink")));
  EXPECT_TRUE(fs::is_symlink(N("rootlink")));
  EXPECT_FALSE(RemoveDirTree(u""));
  EXPECT_FALSE(RemoveDirTree(P("t")));
}

TEST_F(KxFilesTest, DeleteFilesByMask) {
  Write("m/a.tmp", "");
  Write("m/B.TMP", "");
  Write("m/c.txt", "");
  Write("m/noext", "");
  fs::create_directories(N("m/dir.tmp"));
  // Files only and case-insensitive: the folder named dir.tmp stays. The result is the count
  // removed.
  EXPECT_EQ(DeleteFilesByMask(P("m"), u"*.tmp"), 2);
  EXPECT_FALSE(fs::exists(N("m/a.tmp")));
  EXPECT_FALSE(fs::exists(N("m/B.TMP")));
  EXPECT_TRUE(fs::is_directory(N("m/dir.tmp")));
  // "?" stands for exactly one character.
  EXPECT_EQ(DeleteFilesByMask(P("m"), u"?.txt"), 1);
  EXPECT_EQ(DeleteFilesByMask(P("m"), u"*.*"), 1);  // also names without a dot
  EXPECT_EQ(DeleteFilesByMask(P("missing"), u"*.*"), 0);
}

TEST(KxFilesTime, FileTimeConversions) {
  // 05.03.2018 14:07:09.123, checked with Python's datetime.
  TFileTime ft{1, 1};
  DateTimeToFileTimeRec(ft, 43164.588300034724);
  // The record holds one 64-bit tick count split into 32-bit halves. The high word is shifted back
  // into place to read it.
  const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_EQ(ticks, 131647324291230000ULL);
  EXPECT_NEAR(FileTimeRecToDateTime(ft), 43164.588300034724, 1e-9);

  // Before 30.12.1899 the time of day counts forward from the (negative) day.
  DateTimeToFileTimeRec(ft, -1.25);
  EXPECT_EQ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 94352472000000000ULL);
  EXPECT_DOUBLE_EQ(FileTimeRecToDateTime(ft), -1.25);

  // This day maps to zero ticks, the lowest value the record holds.
  DateTimeToFileTimeRec(ft, -109205.0);  // 01.01.1601
  EXPECT_EQ(ft.dwLowDateTime, 0u);
  EXPECT_EQ(ft.dwHighDateTime, 0u);
  EXPECT_DOUBLE_EQ(FileTimeRecToDateTime(TFileTime{0, 0}), -109205.0);

  // Days before the lowest, values too large, and NaN all set both halves to 0, replacing the {1,
  // 1} set before each call.
  for (double bad : {-109206.0, 1e20, std::nan("")}) {
    ft = {1, 1};
    DateTimeToFileTimeRec(ft, bad);
    EXPECT_EQ(ft.dwLowDateTime, 0u);
    EXPECT_EQ(ft.dwHighDateTime, 0u);
  }
}

TEST(KxFilesTime, TimeStampedNames) {
  // Checks the suffix " (DD-MM-YYYY HH-MM-SS)" at the very end. The prefix before it is compared
  // exactly.
  const std::regex stamp(R"( \((\d\d)-(\d\d)-(\d{4}) (\d\d)-(\d\d)-(\d\d)\)$)");
  struct Case {
    std::u16string name;
    std::string prefix;
  };
  const Case cases[] = {
      {u"Иванов Иван", "IVANOV"},
      {u"Иванов", "IVANOV"},
      {u"Ли Вэй", "LI VEAIY"},
      {u"Ann Smith", "ANN"},
      {u"абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
       "ABVGDEEGHZIIYKLMNOPRSTUFHTCCHSHSHC'E'EAUYA"},
      {u"Jo-ёж x", "JO-EGH"},
      {u"Їжак", "\u0407GHAK"},  // letters outside the table are kept
  };
  for (const auto& c : cases) {
    // Each case checks the transliterated upper-case prefix. StripTimeStamp must then give back
    // exactly that prefix.
    const std::u16string made = MakeTimeStampedName(c.name);
    const std::string utf8 = plat::Utf16ToUtf8(made);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(utf8, m, stamp)) << utf8;
    EXPECT_EQ(utf8.substr(0, static_cast<size_t>(m.position(0))), c.prefix);
    const int day = std::stoi(m[1]), month = std::stoi(m[2]), hour = std::stoi(m[4]);
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour <= 23);
    EXPECT_EQ(plat::Utf16ToUtf8(StripTimeStamp(made)), c.prefix);
  }
}

}  // namespace
