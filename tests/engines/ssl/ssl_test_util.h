// Helpers of the OpenSSL engine tests: a folder of certificates made by the
// openssl command line, the command's output, and text conversions.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../../support/fixture_cache.h"
#include "../../support/temp_folder.h"

namespace ssltest {

// Output of a shell command (stdout), empty when it cannot be run.
inline std::string Run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}
// Run, under the name the tests use (a test's own Run is GoogleTest's).
inline std::string Sh(const std::string& cmd) { return Run(cmd); }

// A fresh folder of the test's own, removed when the object goes (at exit
// of the process for a static one); Dir is its path, empty when it could not
// be made or filled.
struct TRemovedAtExit {
  std::unique_ptr<cxtest::TTempFolder> Folder;
  std::string Dir;
  // Makes the folder <prefix>_XXXXXX: false when it cannot be made.
  bool Make(const char* prefix) {
    try {
      Folder = std::make_unique<cxtest::TTempFolder>(std::string(prefix) + "_");
    } catch (const std::exception&) {
      return false;
    }
    Dir = Folder->Path();
    return true;
  }
  void Drop() {
    Folder.reset();
    Dir.clear();
  }
};

// A fresh folder filled with what one of the test's certificate scripts
// makes (made once per test run, tests/support/fixture_cache.h); Dir empty
// when the script failed.
inline TRemovedAtExit MadeCertDir(const char* prefix, const char* script) {
  TRemovedAtExit d;
  if (d.Make(prefix) && !cxtest::CachedScriptFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), d.Dir,
                                                     std::string(CX_TEST_SOURCE_DIR) + "/" + script))
    d.Drop();
  return d;
}

// The certificates of make_certs.sh, made once.
inline const std::string& CertDir() {
  static const TRemovedAtExit dir{MadeCertDir("cx_ssl_test", "make_certs.sh")};
  return dir.Dir;
}

inline std::string CertPath(const char* name) { return CertDir() + "/" + name; }

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string U8(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) {
    if (c < 0x80) {
      r += char(c);
    } else if (c < 0x800) {
      r += char(0xC0 | (c >> 6));
      r += char(0x80 | (c & 0x3F));
    } else {
      r += char(0xE0 | (c >> 12));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    }
  }
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string Hex(const void* data, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<const unsigned char*>(data)[i];
    r += d[b >> 4];
    r += d[b & 15];
  }
  return r;
}

// The hex digest that `openssl dgst -<alg>` prints for a file, upper case.
inline std::string OpensslDigest(const std::string& alg, const std::string& file) {
  std::string out = Run("openssl dgst -" + alg + " -r " + file);
  out = out.substr(0, out.find(' '));
  for (char& c : out) c = char(toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace ssltest
