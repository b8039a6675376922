// What the stand-in libraries' tests share: a library of the build loaded
// the way its engine loads it (by path, RTLD_LOCAL, entry points bound by
// name), reproducible test data, lower-case hexadecimal text, and the
// digest the openssl command line prints with its GOST engine.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "test_files_util.h"

namespace cxtest {

// A library of the build's program folder.
inline std::string LibraryPath(const std::string& relative) {
  return std::string(CX_BIN_DIR) + "/" + relative;
}

// One loaded copy of a library, unloaded at the end of its scope.
class Library {
 public:
  explicit Library(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void* Symbol(const char* name) const { return dlsym(handle_, name); }
  // The entry point with the type F; a missing one throws.
  template <class F>
  F* Get(const char* name) const {
    void* p = Symbol(name);
    if (!p) throw std::runtime_error(std::string("missing entry point ") + name);
    return reinterpret_cast<F*>(p);
  }

 private:
  void* handle_;
};

inline std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const files::Bytes& b) { return Hex(b.data(), b.size()); }

// n bytes that differ with the seed and are the same at every run.
inline files::Bytes Pattern(std::size_t n, unsigned seed = 1) {
  files::Bytes b(n);
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

// The digest or MAC that "openssl dgst -engine gost <args> <file>" prints
// after "= ".
inline std::string OpensslDigest(const std::string& args, const std::string& file) {
  std::string out = files::Shell("openssl dgst -engine gost " + args + " " + file);
  std::size_t eq = out.rfind("= ");
  if (eq == std::string::npos) return "no answer: " + out;
  std::string hex = out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

}  // namespace cxtest
