// SoftHSM2 tokens for tests: a temporary SOFTHSM2_CONF with initialised
// tokens, and pkcs11-tool as the independent view of them (slot order,
// serial numbers, labels, data objects). SoftHSM picks serials and slot
// order, so tests read them from here. The two readers of pkcs11-tool's
// listings use <regex>; they are compiled once (softhsm_tokens.cpp, in the
// cx_test_support library every test program links), not in every test.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sanitized_host.h"
#include "temp_folder.h"

namespace softhsm {

inline const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

inline bool Available() { return std::filesystem::exists(kModule); }

// Everything left to read from a stream.
inline std::string Drain(FILE* aStream) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, aStream)) > 0) out.append(buf, n);
  return out;
}

// Runs a command; its standard output (standard error dropped).
inline std::string Run(const std::string& aCommand) {
  FILE* p = popen((aCommand + " 2>/dev/null").c_str(), "r");
  if (!p) return {};
  std::string out = Drain(p);
  pclose(p);
  return out;
}

// The start of a command line that runs a program built without sanitizers
// (pkcs11-tool) on a module of this build.
inline std::string ModuleHostPrefix() { return cxtest::SanitizedModuleHostPrefix(); }

struct TToken {
  std::string Label, Serial, Pin;
};

// The initialised tokens in slot order, as pkcs11-tool lists them.
std::vector<TToken> ListTokens();

// A token store of its own in a temporary folder, with one token per
// (label, PIN); SOFTHSM2_CONF points at it while the object lives. The
// folder is in memory (/dev/shm) where the machine has it: SoftHSM rewrites
// its object files on every change, which on a busy disk makes a test wait
// for the disk rather than for the code under test.
class TTokenStore {
 public:
  explicit TTokenStore(const std::vector<std::pair<std::string, std::string>>& aTokens) {
    std::filesystem::create_directory(Dir + "/tokens");
    FILE* f = fopen((Dir + "/softhsm2.conf").c_str(), "w");
    if (!f) return;
    fprintf(f, "directories.tokendir = %s/tokens\nobjectstore.backend = file\n", Dir.c_str());
    fclose(f);
    setenv("SOFTHSM2_CONF", (Dir + "/softhsm2.conf").c_str(), 1);
    for (const auto& [label, pin] : aTokens)
      Run("softhsm2-util --init-token --free --label " + label + " --pin " + pin +
          " --so-pin 87654321");
    Tokens = ListTokens();
    for (auto& t : Tokens)
      for (const auto& [label, pin] : aTokens)
        if (t.Label == label) t.Pin = pin;
  }
  ~TTokenStore() {
    unsetenv("SOFTHSM2_CONF");
  }
  TTokenStore(const TTokenStore&) = delete;
  TTokenStore& operator=(const TTokenStore&) = delete;

  // pkcs11-tool's listing of the token's data objects; with login when a
  // PIN is given.
  std::string Objects(const TToken& aToken, bool aLogin) const {
    std::string cmd = std::string("pkcs11-tool --module ") + kModule + " --token-label " +
                      aToken.Label + " --list-objects --type data";
    if (aLogin) cmd += " --login --pin " + aToken.Pin;
    return Run(cmd);
  }
  // The bytes of a data object as pkcs11-tool reads them.
  std::string ReadObject(const TToken& aToken, const std::string& aLabel, bool aLogin) const {
    const std::string file = Dir + "/object.bin";
    std::filesystem::remove(file);
    std::string cmd = std::string("pkcs11-tool --module ") + kModule + " --token-label " +
                      aToken.Label + " --read-object --type data --label '" + aLabel +
                      "' --output-file " + file;
    if (aLogin) cmd += " --login --pin " + aToken.Pin;
    Run(cmd);
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return {};
    std::string bytes = Drain(f);
    fclose(f);
    return bytes;
  }

  cxtest::TTempFolder Folder{"softhsm_test", CX_TEMP_IN_MEMORY};
  std::string Dir = Folder.Path();
  std::vector<TToken> Tokens;
};

// The labels pkcs11-tool prints for the objects of a listing (in quotes
// for data objects, bare for keys and certificates).
std::vector<std::string> ObjectLabels(const std::string& aListing);

}  // namespace softhsm
