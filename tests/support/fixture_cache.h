// Fixture material (a CA, keys, certificates made with the openssl command
// line) made once per test run and copied into each test's own folder.
//
// ctest runs every GoogleTest case as a process of its own, so a suite's
// set-up that makes keys and certificates would otherwise run again for
// every case. CachedFixture keeps what a maker made under the build folder
// (<build>/fixture-cache/<name>-<hash of the key>): the first process makes
// it, later ones copy it into their folder and may change their copy freely.
//
//  - A lock file per entry (flock) makes parallel processes wait for the
//    one making it instead of making it twice.
//  - The maker writes into <entry>.new, renamed to <entry> only when it
//    succeeded: a killed or failed maker leaves nothing that counts.
//  - Certificates are valid relative to the time they were made, and tests
//    check expiry: an entry older than its bound (one hour unless told) is
//    made again, and scripts/run-tests.sh empties the cache of a build
//    folder before its test pass.
//  - A maker may write the folder it made into its files (openssl ca
//    configurations name their database by absolute path): every copied
//    text file naming <entry>.new names the copy's folder instead.
//
// The shell-script hosts use the same cache through the small program
// cx_fixture_cache (tests/tools/fixture_cache.cpp), which makes an entry
// with a maker script.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

namespace cxtest {

// The cache folder of the build (CX_BUILD_DIR of tests/support/test_paths.h
// in the test programs); CX_FIXTURE_CACHE names another one.
inline std::string FixtureCacheRoot(const std::string& aBuildDir) {
  if (const char* e = std::getenv("CX_FIXTURE_CACHE"); e != nullptr && *e != '\0') return e;
  return aBuildDir + "/fixture-cache";
}

// The text of a file (empty when it cannot be read), for keys that name a
// maker script by its content.
inline std::string FixtureFileText(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

namespace fixture_cache_detail {

// FNV-1a, 64 bits, as hex: stable across programs and builds.
inline std::string Hash(const std::string& aText) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : aText) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Replaces aFrom with aTo in every regular text file (no NUL byte) under aDir.
inline void RewritePaths(const std::filesystem::path& aDir, const std::string& aFrom, const std::string& aTo) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(aDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string text = FixtureFileText(it->path().string());
    if (text.find('\0') != std::string::npos || text.find(aFrom) == std::string::npos) continue;
    for (size_t at = text.find(aFrom); at != std::string::npos; at = text.find(aFrom, at + aTo.size()))
      text.replace(at, aFrom.size(), aTo);
    std::ofstream(it->path(), std::ios::binary | std::ios::trunc) << text;
  }
}

}  // namespace fixture_cache_detail

// Fills aDest (an existing folder) with the fixture aName made by aMake into
// the folder it is given (aMake answers false when it failed). aKey holds
// everything the material depends on besides the folder (the maker
// script's text and its other arguments, the text of the header holding the
// maker): a changed key makes a new entry. aRoot: FixtureCacheRoot().
// Answers false when the material could not be made or copied; aDest then
// holds nothing of it.
inline bool CachedFixture(const std::string& aRoot, const std::string& aName, const std::string& aKey,
                          const std::string& aDest, const std::function<bool(const std::string&)>& aMake,
                          long aMaxAgeSeconds = 3600) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(aRoot, ec);
  const std::string entry = aRoot + "/" + aName + "-" + fixture_cache_detail::Hash(aName + '\n' + aKey);
  const std::string fresh = entry + ".new";
  const std::string stamp = entry + "/.fixture-made";
  // Closed on exec: a program a maker starts in the background must not
  // keep the entry locked. Unlocked also when the maker throws.
  struct Lock {
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) return false;
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  struct stat st {};
  if (::stat(stamp.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime >= aMaxAgeSeconds) {
    fs::remove_all(entry, ec);
    fs::remove_all(fresh, ec);
    bool made = false;
    try {
      made = fs::create_directories(fresh, ec) && aMake(fresh) && std::ofstream(fresh + "/.fixture-made").good();
    } catch (...) {
      fs::remove_all(fresh, ec);
      throw;
    }
    if (made) fs::rename(fresh, entry, ec);
    if (!made || ec) {
      fs::remove_all(fresh, ec);
      return false;
    }
  }
  fs::copy(entry, aDest, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                             fs::copy_options::copy_symlinks, ec);
  if (ec) return false;
  fs::remove(aDest + "/.fixture-made", ec);
  fixture_cache_detail::RewritePaths(aDest, fresh, fs::absolute(aDest).string());
  return true;
}

// The same for a maker script run as `sh <script> <folder> <args...>`: the
// key is the script's text and the arguments.
inline bool CachedScriptFixture(const std::string& aRoot, const std::string& aDest, const std::string& aScript,
                                const std::string& aArgs = "") {
  const std::string name = std::filesystem::path(aScript).stem().string();
  return CachedFixture(aRoot, name, FixtureFileText(aScript) + '\n' + aArgs, aDest,
                       [&](const std::string& out) {
                         const std::string cmd = "sh '" + aScript + "' '" + out + "'" +
                                                 (aArgs.empty() ? "" : " " + aArgs);
                         return std::system(cmd.c_str()) == 0;
                       });
}

// The same for a shell command run in the folder being made (its working
// folder, $PWD to the command): the key is the command's text. Its output
// is dropped; when it fails, its error output goes to standard error with
// the command.
inline bool CachedCommandFixture(const std::string& aRoot, const std::string& aName, const std::string& aCommand,
                                 const std::string& aDest) {
  return CachedFixture(aRoot, aName, aCommand, aDest, [&](const std::string& out) {
    const std::string run = "cd '" + out + "' && (" + aCommand + ") >/dev/null 2>.maker.err";
    const bool made = std::system(run.c_str()) == 0;
    const std::string err = FixtureFileText(out + "/.maker.err");
    std::remove((out + "/.maker.err").c_str());
    if (!made) std::fprintf(stderr, "fixture %s failed: %s\n%s", aName.c_str(), aCommand.c_str(), err.c_str());
    return made;
  });
}

// The same for a test's own maker: the key is the text of the test source
// aSource that holds it. aMake fills the folder it is given. Throws when the
// material cannot be made: no test of the file can go on without it.
inline void CachedSourceFixture(const std::string& aRoot, const std::string& aName, const std::string& aSource,
                                const std::string& aDest, const std::function<void(const std::string&)>& aMake) {
  if (!CachedFixture(aRoot, aName, FixtureFileText(aSource), aDest, [&](const std::string& out) {
        aMake(out);
        return true;
      }))
    throw std::runtime_error("the test PKI could not be made");
}

}  // namespace cxtest
