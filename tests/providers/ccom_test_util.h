// Loading ccom.so the way the Crypto-COM engine does (by path, RTLD_LOCAL,
// entry points bound by name), temporary folders, and the openssl command
// line with the GOST engine as the oracle.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ccom_api.h"
#include "../support/stand_in_util.h"
#include "../support/test_files_util.h"

namespace ccomtest {

using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;
using cxtest::Hex;
using cxtest::OpensslDigest;
using cxtest::Pattern;

inline std::string LibraryPath(const std::string& relative = "ccom.so") {
  return cxtest::LibraryPath(relative);
}

// One loaded copy of the library; CADB_init after loading and CADB_close
// before unloading, as the engine does.
class Library : public cxtest::Library {
 public:
  explicit Library(const std::string& path = LibraryPath()) : cxtest::Library(path) {
    if (auto init = reinterpret_cast<int (*)()>(Symbol("CADB_init"))) init();
  }
  ~Library() {
    if (auto close = reinterpret_cast<int (*)()>(Symbol("CADB_close"))) close();
  }
};

// Binds the named entry point with the type of its prototype in ccom_api.h.
#define CCOM_BIND(lib, name) auto* name = (lib).Get<decltype(::name)>(#name)

inline std::string Base64(const Bytes& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i < data.size()) {
    unsigned v = data[i] << 16;
    if (i + 1 < data.size()) v |= data[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < data.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The SubjectPublicKeyInfo prefix of a GOST R 34.10-2001 key of parameter
// set A: followed by the 64 bytes after the 0x04 of a 65-byte public key.
inline const Bytes& SpkiPrefix() {
  static const Bytes prefix = {0x30, 0x63, 0x30, 0x1c, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
                               0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02,
                               0x02, 0x23, 0x01, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02,
                               0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40};
  return prefix;
}

inline std::string PublicKeyPem(const unsigned char pub65[65]) {
  Bytes der = SpkiPrefix();
  der.insert(der.end(), pub65 + 1, pub65 + 65);
  std::string b64 = Base64(der), pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// The 65-byte public key of a key file that openssl made.
inline Bytes PublicKeyOfOpensslKey(const std::string& keyFile, const std::string& tmpDer) {
  Shell("openssl pkey -engine gost -in " + keyFile + " -pubout -outform DER -out " + tmpDer);
  Bytes der = ReadFile(tmpDer);
  if (der.size() != SpkiPrefix().size() + 64 ||
      !std::equal(SpkiPrefix().begin(), SpkiPrefix().end(), der.begin()))
    return {};
  Bytes pub{0x04};
  pub.insert(pub.end(), der.end() - 64, der.end());
  return pub;
}

inline int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace ccomtest
