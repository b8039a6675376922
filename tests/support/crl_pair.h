// Two CRLs of one CA issued within one second, made with the openssl
// command line: the same thisUpdate, consecutive CRL numbers, one of them
// listing a certificate and the other not. And a CRL folder holding two
// files that every reader meets in a given order, whether it goes by the
// file system's listing or sorts the names.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_cache.h"
#include "test_files_util.h"

namespace cxtest {

// The two CRLs as PEM text.
struct TCrlPair {
  std::string Older, Newer;
};

// "YYYYMMDDHHMMSSZ" of a moment (seconds since 1970).
inline std::string CrlTime(std::time_t aWhen) {
  struct tm tm {};
  gmtime_r(&aWhen, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// Runs a command of the CRL makers: its standard output, with its error
// output too where aWithErrors; throws, with the command and what it
// wrote, when it fails.
inline std::string CrlCommand(const std::string& aCommand, bool aWithErrors = false) {
  int status = 0;
  const std::string out = files::Shell(aWithErrors ? "{ { " + aCommand + "; } 2>&1; }" : aCommand, &status);
  if (status != 0) throw std::runtime_error("failed: " + aCommand + "\n" + out);
  return out;
}

// The text of a file the CRL makers wrote.
inline std::string CrlFileText(const std::string& aFile) {
  const files::Bytes bytes = files::ReadFile(aFile);
  return std::string(bytes.begin(), bytes.end());
}

// What goes before "openssl crl" for the CRLs of a CA whose openssl
// commands take aTool (" -engine gost" for GOST keys): "openssl crl" takes
// no engine option, so the GOST engine comes from a configuration of its
// own, written into aWork. Empty for no tool.
inline std::string CrlCheckPrefix(const std::string& aWork, const std::string& aTool) {
  if (aTool.empty()) return "";
  files::WriteFile(aWork + "/gost.cnf",
                   "openssl_conf = conf\n[conf]\nengines = eng\n[eng]\ngost = gost\n[gost]\nengine_id = gost\n"
                   "default_algorithms = ALL\n");
  return "OPENSSL_CONF='" + aWork + "/gost.cnf' ";
}

// What the CRL makers share for the files of one CA tool's folder aWork
// (aTool and aDigest as for MakeCrlPair): commands with their error output,
// one "openssl ca" configuration per CRL, a CRL issued and checked with
// "openssl crl" against its signer, and a TBSCertList signed again. Makes
// aWork when it is missing.
struct TCrlMaker {
  TCrlMaker(const std::string& aWork, const std::string& aTool, const std::string& aDigest)
      : Work(MadeFolder(aWork)), Tool(aTool), Digest(aDigest), CheckPrefix(CrlCheckPrefix(aWork, aTool)) {}
  // What a command writes, its error output too ("openssl crl" tells there
  // whether a CRL verifies); throws when it fails.
  static std::string Run(const std::string& aCommand) { return CrlCommand(aCommand, true); }
  static std::string Read(const std::string& aFile) { return CrlFileText(aFile); }
  // Throws unless "openssl crl -CAfile" says aSigner's certificate verifies
  // the CRL of aFile.
  void Check(const std::string& aFile, const std::string& aSigner) const {
    const std::string seen = Run(CheckPrefix + "openssl crl -in '" + aFile + "' -CAfile '" + aSigner + "' -noout");
    if (seen.find("verify OK") == std::string::npos) throw std::runtime_error("CRL not verified: " + seen);
  }
  // The configuration of one CRL, <aName>.cnf in the folder: its database
  // <aName>.txt holding aDatabase, its number <aName>.num (aNumber, hex),
  // the digest, and aExtensions as its CRL extensions (none when empty);
  // its path.
  std::string Config(const std::string& aName, const std::string& aNumber, const std::string& aExtensions,
                     const std::string& aDatabase) const {
    const std::string base = Work + "/" + aName;
    files::WriteFile(base + ".txt", aDatabase);
    files::WriteFile(base + ".num", aNumber + "\n");
    files::WriteFile(base + ".cnf",
                     "[ca]\ndefault_ca=d\n[d]\ndatabase=" + base + ".txt\ncrlnumber=" + base +
                         ".num\ndefault_md=" + Digest + "\n" +
                         (aExtensions.empty() ? "" : "crl_extensions=ext\n[ext]\n" + aExtensions + "\n"));
    return base + ".cnf";
  }
  // The CRL of aConfig, signed with aCert's key aKey, into aOut (PEM), with
  // the thisUpdate and nextUpdate given; checked against aCert.
  void Issue(const std::string& aCert, const std::string& aKey, const std::string& aConfig, std::time_t aThisUpdate,
             std::time_t aNextUpdate, const std::string& aOut) const {
    Run("openssl ca" + Tool + " -cert '" + aCert + "' -keyfile '" + aKey + "' -config '" + aConfig +
        "' -gencrl -crl_lastupdate " + CrlTime(aThisUpdate) + " -crl_nextupdate " + CrlTime(aNextUpdate) + " -out '" +
        aOut + "'");
    Check(aOut, aCert);
  }
  // aTbs (DER) written to <aName>.tbs in the folder and signed with aKey by
  // "openssl dgst -sign" into <aName>.sig: the signature's bytes.
  std::string SignTbs(const std::string& aName, const std::string& aTbs, const std::string& aKey) const {
    const std::string tbsFile = Work + "/" + aName + ".tbs", sigFile = Work + "/" + aName + ".sig";
    files::WriteFile(tbsFile, aTbs);
    Run("openssl dgst" + Tool + " -" + Digest + " -sign '" + aKey + "' -out '" + sigFile + "' '" + tbsFile + "'");
    return Read(sigFile);
  }
  std::string Work, Tool, Digest;
  // What goes before "openssl crl" (CrlCheckPrefix).
  std::string CheckPrefix;

 private:
  static const std::string& MadeFolder(const std::string& aDir) {
    std::filesystem::create_directories(aDir);
    return aDir;
  }
};

// Fills aWork with the CRL material aMake writes into the folder it is
// given, made once per test pass (fixture_cache.h) and copied: aName names
// the entry, aOptions holds the maker's arguments besides its files, and
// aInputs names the files it reads (a CA's certificate and key, a
// certificate to revoke), whose content joins the key with the text of the
// CRL makers' headers. A program outside the test wiring (no build folder)
// makes the material in aWork itself. The material's times are those of
// when it was made, at most an hour before (the cache's bound): a caller
// makes anything that must stand near "now" at its time of use.
inline void CachedCrlMaterial(const std::string& aName, const std::string& aWork, const std::string& aOptions,
                              const std::vector<std::string>& aInputs,
                              const std::function<void(const std::string&)>& aMake) {
  std::filesystem::create_directories(aWork);
#ifdef CX_BUILD_DIR
  std::string key = aOptions;
  for (const char* header : {"crl_pair.h", "crl_kinds.h", "crl_scope_kinds.h"})
    key += '\n' + FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/support/" + header);
  for (const std::string& input : aInputs) key += '\n' + FixtureFileText(input);
  if (!CachedFixture(FixtureCacheRoot(CX_BUILD_DIR), aName, key, aWork, [&](const std::string& aOut) {
        aMake(aOut);
        return true;
      }))
    throw std::runtime_error("the CRL material " + aName + " could not be made");
#else
  (void)aName;
  (void)aOptions;
  (void)aInputs;
  aMake(aWork);
#endif
}

// The CA of aCaCert and aCaKey (PEM files) issues two CRLs into aWork (a
// folder of the caller's own): the older with the CRL number aNumber (hex),
// the newer with aNumber + 1, both with thisUpdate an hour ago to the second
// and nextUpdate in 30 days. The newer lists aListed (a PEM certificate of
// the CA) when aNewerLists, else the older does. aTool is what follows
// "openssl ca" before its own options (" -engine gost" for GOST keys),
// aDigest the CRL's digest. Each CRL is checked with "openssl crl" before
// it is handed out.
inline TCrlPair MakeCrlPair(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                            const std::string& aListed, bool aNewerLists, const std::string& aNumber,
                            const std::string& aTool, const std::string& aDigest) {
  namespace fs = std::filesystem;
  using files::WriteFile;
  fs::create_directories(aWork);
  // One database with the certificate revoked, one without; one counter of
  // CRL numbers for both.
  for (const char* db : {"listed", "empty"}) {
    WriteFile(aWork + "/" + db + ".txt", "");
    WriteFile(aWork + "/" + db + ".cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aWork + "/" + db +
                                             ".txt\ncrlnumber=" + aWork + "/crlnumber\ndefault_md=" + aDigest +
                                             "\n");
  }
  WriteFile(aWork + "/crlnumber", aNumber + "\n");
  const std::string ca = "openssl ca" + aTool + " -cert '" + aCaCert + "' -keyfile '" + aCaKey + "' -config '" + aWork;
  CrlCommand(ca + "/listed.cnf' -revoke '" + aListed + "'");
  const std::time_t now = std::time(nullptr);
  const std::string times = " -crl_lastupdate " + CrlTime(now - 3600) + " -crl_nextupdate " + CrlTime(now + 30 * 86400);
  TCrlPair pair;
  const char* order[2] = {aNewerLists ? "empty" : "listed", aNewerLists ? "listed" : "empty"};
  std::string* out[2] = {&pair.Older, &pair.Newer};
  std::string lastUpdate;
  for (int i = 0; i < 2; ++i) {
    const std::string file = aWork + "/" + order[i] + ".crl";
    CrlCommand(ca + "/" + order[i] + ".cnf' -gencrl" + times + " -out '" + file + "'");
    // The oracle: the same thisUpdate, the numbers in turn.
    const std::string seen = CrlCommand("openssl crl -in '" + file + "' -noout -lastupdate -crlnumber");
    const std::string update = seen.substr(0, seen.find('\n'));
    if (i == 1 && update != lastUpdate) throw std::runtime_error("thisUpdate differs: " + seen);
    lastUpdate = update;
    const files::Bytes bytes = files::ReadFile(file);
    out[i]->assign(bytes.begin(), bytes.end());
  }
  return pair;
}

// The names of aDir's entries ending in ".crl", in the order the file
// system lists them.
inline std::vector<std::string> ListedCrlFiles(const std::string& aDir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(aDir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".crl") == 0) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Writes aFirst and aSecond into aDir (which holds no other ".crl" file) as
// two files whose names sort in that order and which the file system lists
// in that order too: pairs of names are tried, each written in both orders,
// until the listing agrees with the names. A reader meets aFirst first
// whether it follows the listing or sorts.
inline void PlaceCrlsInReadingOrder(const std::string& aDir, const std::string& aFirst, const std::string& aSecond) {
  namespace fs = std::filesystem;
  fs::create_directories(aDir);
  for (int i = 0; i < 64; ++i) {
    const std::string a = "c" + std::to_string(i) + "a.crl", b = "c" + std::to_string(i) + "b.crl";
    for (bool aFirstMade : {true, false}) {
      for (const std::string& n : aFirstMade ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a})
        files::WriteFile(aDir + "/" + n, n == a ? aFirst : aSecond);
      if (ListedCrlFiles(aDir) == std::vector<std::string>{a, b}) return;
      fs::remove(aDir + "/" + a);
      fs::remove(aDir + "/" + b);
    }
  }
  throw std::runtime_error("no pair of names is listed in the order of their names in " + aDir);
}

}  // namespace cxtest
