// File versions read back from the note the build writes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "../support/temp_folder.h"

namespace {

std::string ExeDir() {
  std::string exe = plat::Utf16ToUtf8(plat::GetExecutablePath());
  return exe.substr(0, exe.find_last_of('/'));
}

bool Read(const std::string& file, plat::FileVersion& v) {
  return plat::ReadFileVersion(plat::Utf8ToUtf16(file), v);
}

// Files of one test in a folder of their own, removed afterwards.
class TempFiles {
 public:
  std::string Add(const std::string& name, const std::string& content) {
    std::string path = FFolder / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  cxtest::TTempFolder FFolder{"cxver."};
};

}  // namespace

TEST(FileVersion, ReadsTheVersionGivenAtBuildTime) {
  plat::FileVersion v;
  ASSERT_TRUE(Read(ExeDir() + "/plat_fixture.so", v));
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 14u);
  EXPECT_EQ(v.release, 15u);
  EXPECT_EQ(v.build, 926u);
  // Backslashes are accepted in the name.
  std::string win = ExeDir() + "/plat_fixture.so";
  for (auto& c : win)
    if (c == '/') c = '\\';
  EXPECT_TRUE(Read(win, v));
}

TEST(FileVersion, FilesWithoutTheNoteHaveNone) {
  std::ifstream in(ExeDir() + "/plat_fixture.so", std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(elf.size(), 200u);
  TempFiles tmp;
  const std::string files[] = {
      "/bin/true",                                    // an ELF program without the note
      tmp.Add("plain.txt", "just text\n"),           // no ELF file
      tmp.Add("empty.bin", ""),                      // empty
      tmp.Add("cut.so", elf.substr(0, 100)),         // ELF header only
      tmp.Add("half.so", elf.substr(0, elf.size() / 2)),  // section headers cut off
      "/no/such/file.so",
      "/tmp",                                          // a folder
  };
  for (const std::string& f : files) {
    plat::FileVersion v{7, 7, 7, 7};
    EXPECT_FALSE(Read(f, v)) << f;
  }
}
