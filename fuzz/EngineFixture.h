// Key sets of the engine fuzz targets: the files kept in fuzz/fixtures/,
// copied into a private folder of the process (the engines rename and add
// key files where they find them). SslFixture.h and CcomFixture.h point one
// engine object per process at them; the engines are linked as static
// libraries and called directly, without the dispatcher. (The two engines'
// headers do not go together: each declares its library's RAND_bytes.)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzPaths.h"
#include "FuzzUtil.h"

namespace fuzz {

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A folder private to this process beside the scratch files, removed when
// the process exits normally.
inline std::string ScratchFolder(const char* name) {
  struct TRemoveAtExit {
    std::string Dir;
    ~TRemoveAtExit() {
      std::error_code ec;
      std::filesystem::remove_all(Dir, ec);
    }
  };
  static TRemoveAtExit made{ScratchFile("dir")};
  std::filesystem::create_directories(made.Dir);
  const std::string dir = made.Dir + "/" + name;
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

inline std::string FixtureFile(const std::string& aName) {
  return std::string(CX_FUZZ_SOURCE_DIR) + "/fixtures/" + aName;
}

// Copies fixtures/<from> to <to>.
inline void CopyFixture(const std::string& aFrom, const std::string& aTo) {
  std::filesystem::create_directories(std::filesystem::path(aTo).parent_path());
  std::filesystem::copy_file(FixtureFile(aFrom), aTo,
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace fuzz
