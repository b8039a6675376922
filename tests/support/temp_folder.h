/* A folder of a test's own under the temporary folder ($TMPDIR, else /tmp),
 * named <prefix> and six random characters, made new (mkdtemp) so that
 * tests running at the same time never share one, and removed with
 * everything in it when the test is done.
 *
 * Folders the tests took their owner's rights from are given them back
 * before the removal. With CX_TEST_KEEP_TEMP set in the environment nothing
 * is removed and each folder kept is named on stderr, to look into what a
 * failed test left.
 *
 * The C hosts use the two functions; C++ tests the scope cxtest::TTempFolder
 * over them. */
#ifndef CX_TESTS_SUPPORT_TEMP_FOLDER_H
#define CX_TESTS_SUPPORT_TEMP_FOLDER_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Where a folder is made: the temporary folder, or a memory file system
 * (/dev/shm) where there is a writable one, for tests of many small
 * writes. */
enum { CX_TEMP_ON_DISK = 0, CX_TEMP_IN_MEMORY = 1 };

/* Makes the folder: 1 with its path in out (cap bytes), 0 with out empty
 * when the path does not fit or the folder cannot be made. */
static inline int CxMakeTempFolder(char* out, size_t cap, const char* prefix, int place) {
  const char* base = NULL;
  if (place == CX_TEMP_IN_MEMORY && access("/dev/shm", W_OK | X_OK) == 0) {
    base = "/dev/shm";
  } else {
    base = getenv("TMPDIR");
    if (base == NULL || base[0] != '/') base = "/tmp";
  }
  if (cap == 0) return 0;
  const int n = snprintf(out, cap, "%s/%sXXXXXX", base, prefix);
  if (n < 0 || (size_t)n >= cap || mkdtemp(out) == NULL) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

/* Whether folders are kept for a look after the run (CX_TEST_KEEP_TEMP). */
static inline int CxKeepTempFolders(void) {
  const char* keep = getenv("CX_TEST_KEEP_TEMP");
  return keep != NULL && keep[0] != 0;
}

/* Removes the folder and everything in it (nothing for an empty path): 1
 * when it is gone or kept, 0 with the reason on stderr. */
static inline int CxRemoveTempFolder(const char* path) {
  if (path == NULL || path[0] == 0) return 1;
  if (CxKeepTempFolders()) {
    fprintf(stderr, "kept %s\n", path);
    return 1;
  }
  char command[4200];
  const int n = snprintf(command, sizeof command, "chmod -R u+rwx '%s' 2>/dev/null; rm -rf '%s'", path, path);
  if (n < 0 || (size_t)n >= sizeof command || system(command) != 0 || access(path, F_OK) == 0) {
    fprintf(stderr, "cannot remove %s\n", path);
    return 0;
  }
  return 1;
}

#ifdef __cplusplus
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace cxtest {

// The folder for the scope of this object. Construction throws when the
// folder cannot be made, which fails the test (or the fixture) at once.
class TTempFolder {
 public:
  explicit TTempFolder(const std::string& aPrefix = "cx_test_", int aPlace = CX_TEMP_ON_DISK) {
    char path[4096];
    if (!CxMakeTempFolder(path, sizeof path, aPrefix.c_str(), aPlace))
      throw std::runtime_error("cannot make a temporary folder " + aPrefix + "XXXXXX");
    FPath = path;
    Live().push_back(FPath);
  }
  ~TTempFolder() {
    Remove(FPath);
    std::erase(Live(), FPath);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // A path in the folder.
  std::string operator/(const std::string& aName) const { return FPath + "/" + aName; }

  // Removes the folders of this process that still exist: for a child
  // process that ends with _exit, which runs no destructors.
  static void RemoveLive() {
    for (const std::string& path : Live()) Remove(path);
    Live().clear();
  }

 private:
  // Never destroyed: folders held by objects of static storage go at exit,
  // after any list made later than them would be gone.
  static std::vector<std::string>& Live() {
    static auto* live = new std::vector<std::string>;
    return *live;
  }
  static void Remove(const std::string& aPath) {
    namespace fs = std::filesystem;
    if (aPath.empty()) return;
    if (CxKeepTempFolders()) {
      fprintf(stderr, "kept %s\n", aPath.c_str());
      return;
    }
    std::error_code ec;
    if (fs::remove_all(aPath, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A folder without its owner's rights: give them back on the way down
    // (each folder is opened after its entry was seen), then remove again.
    fs::permissions(aPath, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(aPath, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    ec.clear();
    fs::remove_all(aPath, ec);
    if (ec) fprintf(stderr, "cannot remove %s: %s\n", aPath.c_str(), ec.message().c_str());
  }

  std::string FPath;
};

}  // namespace cxtest
#endif

#endif
