// The envelopes openssl makes for a GOST recipient with its GOST engine,
// every form of them, made at once by openssl cms -encrypt in a folder: the
// oracle of the tests that open GOST envelopes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_files_util.h"

namespace cxtest {

// The GOST 28147-89 parameter sets of openssl's gost89 cipher (the set
// chosen by the GOST engine's CRYPT_PARAMS) and the CTR-ACPKM ciphers of
// its key exports, which it makes for GOST R 34.10-2012 recipients only.
inline const char* const kGost28147ParamSets[] = {
    "id-Gost28147-89-TestParamSet",         "id-Gost28147-89-CryptoPro-A-ParamSet",
    "id-Gost28147-89-CryptoPro-B-ParamSet", "id-Gost28147-89-CryptoPro-C-ParamSet",
    "id-Gost28147-89-CryptoPro-D-ParamSet", "id-tc26-gost-28147-param-Z"};
inline const char* const kAcpkmCiphers[] = {"magma-ctr-acpkm", "magma-ctr-acpkm-omac", "kuznyechik-ctr-acpkm",
                                            "kuznyechik-ctr-acpkm-omac"};

// How openssl makes one envelope: its cms options (cipher and recipient
// certificate) and the GOST engine's CRYPT_PARAMS (none: the default).
struct TOpensslEnvelope {
  std::string Options;
  std::string ParamSet;
};

// The CTR-ACPKM forms (Magma and Kuznyechik, with OMAC and without) for the
// GOST R 34.10-2012 recipient certificate aCert, by name: aPrefix + "-" +
// the cipher.
inline std::map<std::string, TOpensslEnvelope> AcpkmForms(const std::string& aPrefix, const std::string& aCert) {
  std::map<std::string, TOpensslEnvelope> forms;
  for (const char* cipher : kAcpkmCiphers) forms[aPrefix + "-" + cipher] = {"-" + std::string(cipher) + " " + aCert, ""};
  return forms;
}

// Every form for the recipient certificate aCert (a file name), by name:
// aPrefix + "-" + the parameter set or the cipher.
inline std::map<std::string, TOpensslEnvelope> EveryGostEnvelopeForm(const std::string& aPrefix,
                                                                      const std::string& aCert, bool aGost2012) {
  std::map<std::string, TOpensslEnvelope> forms;
  for (const char* set : kGost28147ParamSets) forms[aPrefix + "-" + set] = {"-gost89 " + aCert, set};
  if (aGost2012) forms.merge(AcpkmForms(aPrefix, aCert));
  return forms;
}

// The forms whose key transports the damage of the tests starts from, by
// name as above: GOST 28147-89 (the GOST R 34.10 key transport), and for
// GOST R 34.10-2012 recipients Magma and Kuznyechik CTR-ACPKM (the key
// exports of both ciphers).
inline std::map<std::string, TOpensslEnvelope> KeyTransportForms(const std::string& aPrefix, const std::string& aCert,
                                                                  bool aGost2012) {
  std::map<std::string, TOpensslEnvelope> forms{{aPrefix + "-gost89", {"-gost89 " + aCert, ""}}};
  if (aGost2012)
    for (const char* cipher : {"magma-ctr-acpkm", "kuznyechik-ctr-acpkm"})
      forms[aPrefix + "-" + cipher] = {"-" + std::string(cipher) + " " + aCert, ""};
  return forms;
}

// openssl's envelopes of the file aPlain in the folder aDir (where relative
// certificate names are read and the envelopes written), all made at once;
// by name, each empty when openssl failed.
inline std::map<std::string, std::vector<uint8_t>> OpensslEnvelopes(const std::string& aDir, const std::string& aPlain,
                                                                    const std::map<std::string, TOpensslEnvelope>& aForms) {
  std::string cmd = "cd '" + aDir + "' || exit 1; pids=''";
  for (const auto& [name, form] : aForms) {
    std::string engine = " -engine gost";
    cmd += "; ";
    if (!form.ParamSet.empty()) {
      files::WriteFile(aDir + "/" + name + ".cnf",
                       "openssl_conf = conf\n[conf]\nengines = eng\n[eng]\ngost = gost\n[gost]\nengine_id = gost\n"
                       "default_algorithms = ALL\nCRYPT_PARAMS = " + form.ParamSet + "\n");
      cmd += "OPENSSL_CONF=" + name + ".cnf ";
      engine = "";
    }
    cmd += "openssl cms -encrypt" + engine + " -binary -outform DER -in '" + aPlain + "' -out " + name + ".env " +
           form.Options + " & pids=\"$pids $!\"";
  }
  files::Shell(cmd + "; for p in $pids; do wait $p; done");
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : aForms) {
    const files::Bytes env = files::ReadFile(aDir + "/" + entry.first + ".env");
    out[entry.first].assign(env.begin(), env.end());
  }
  return out;
}

// openssl's CTR-ACPKM envelopes (AcpkmForms, the recipient certificate
// aCert) of content of several sections of both ciphers in CMS content (8
// KiB for Magma, 256 KiB for Kuznyechik; a whole number of neither, each key
// changing at least twice), made in the folder aDir, each opened whole by
// aDecode (the envelope in, the answer out, the content in aContent).
inline void ExpectAcpkmEnvelopesOfManySectionsOpen(
    const std::string& aDir, const std::string& aCert,
    const std::function<int32_t(const std::vector<uint8_t>& aEnvelope, std::vector<uint8_t>& aContent)>& aDecode) {
  std::vector<uint8_t> plain(2 * 256 * 1024 + 8 * 1024 + 13);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i ^ (i >> 8) ^ (i >> 16));
  files::WriteFile(aDir + "/long.bin", plain);
  for (const auto& [name, env] : OpensslEnvelopes(aDir, "long.bin", AcpkmForms("long", aCert))) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(env.empty());
    std::vector<uint8_t> out;
    EXPECT_EQ(aDecode(env, out), 0);
    EXPECT_EQ(out.size(), plain.size());
    const size_t common = std::min(out.size(), plain.size());
    EXPECT_TRUE(out == plain) << "first difference at byte "
                              << std::mismatch(out.begin(), out.begin() + std::ptrdiff_t(common), plain.begin()).first -
                                     out.begin();
  }
}

}  // namespace cxtest
