// Helpers of fuzz_make_inputs (make_inputs*.cpp): seed files written into
// fuzz/seeds/<target>/.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzPaths.h"
#include "../tests/support/ber_layouts.h"
#include "../tests/support/damaged_envelopes.h"

namespace inputs {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline const std::string kSource = CX_FUZZ_SOURCE_DIR;

inline void Check(bool ok, const char* what, int32_t code = 0) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_make_inputs: %s failed (%d)\n", what, code);
  std::exit(1);
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One seed file: fuzz/seeds/<target>/<name>.
inline void Seed(const char* target, const std::string& name, const Bytes& bytes) {
  const std::string dir = kSource + "/seeds/" + target;
  fs::create_directories(dir);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline void Seed(const char* target, const std::string& name, const std::string& text) {
  Seed(target, name, Bytes(text.begin(), text.end()));
}
inline Bytes WithSelector(uint8_t aSelector, const Bytes& b) {
  Bytes r{aSelector};
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

inline const std::string kData = "Payment order No 1, 100.00 RUB";

// The block inside a transfer text: Base64 decoded, the signature removed
// by the engine that reads it (RemoveSignature).
template <class Engine>
Bytes TransferBlock(Engine& e, const std::string& aText);

// An envelope with GOST 28147-89 content encryption whose parameters'
// parameter-set OID is damaged as a hostile correspondent may send it: its
// length byte 0xF4 (116 length bytes to follow), its content bytes 0xFF,
// every size kept.
inline Bytes DamagedGostParameters(Bytes aEnvelope) {
  // GOST 28147-89's OID, then SEQUENCE { OCTET STRING (8), OID }.
  const Bytes gost{0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  const auto at = std::search(aEnvelope.begin(), aEnvelope.end(), gost.begin(), gost.end());
  Check(at != aEnvelope.end() && aEnvelope.end() - at > 22, "GOST 28147-89 parameters in an envelope");
  const size_t set = size_t(at - aEnvelope.begin()) + 20;
  Check(aEnvelope[set] == 0x06 && set + 2 + aEnvelope[set + 1] <= aEnvelope.size(), "the parameter set's OID");
  const size_t length = aEnvelope[set + 1];
  aEnvelope[set + 1] = 0xF4;
  std::fill(aEnvelope.begin() + long(set) + 2, aEnvelope.begin() + long(set + 2 + length), 0xFF);
  return aEnvelope;
}

// Runs a shell command over the fixture files (the openssl command line
// with the GOST engine); stops the program when it fails.
inline void Run(const std::string& aCommand) {
  Check(std::system(aCommand.c_str()) == 0, aCommand.c_str());
}

// A CRL of the fixture CA (DER, GOST R 34.10-2001 with GOST R 34.11-94),
// revoking the fixture user when asked (make_inputs_crl.cpp).
// A CRL of the fixture CA (listing the user's certificate when
// aRevokeUser) with, when given, one critical extension: its object
// identifier's DER followed by the DER of its value.
Bytes GostCrl(bool aRevokeUser, const Bytes& aCriticalExtension = {});
// issuingDistributionPoint of CA certificates only, and an extension of
// an object identifier no engine knows.
inline const Bytes kOnlyCaCertsScope = {0x06, 0x03, 0x55, 0x1D, 0x1C, 0x30, 0x03, 0x82, 0x01, 0xFF};
inline const Bytes kUnknownCriticalExtension = {0x06, 0x04, 0x2A, 0x03, 0x04, 0x05, 0x05, 0x00};

void SslSeeds();
void CcomKeySet();
void CcomSeeds();
void CapiSeeds();
void MproSeeds();
void TokenKeySet();
void TokenSeeds();

}  // namespace inputs

#include "MIMECODE.h"

namespace inputs {

// A detached signature of kData made by the engine (SignData); aWho names
// the engine when it fails.
template <class Engine>
Bytes DetachedSignature(Engine& e, const std::string& aWho) {
  Bytes sig(size_t(e.GetMaxSignatureLength()));
  int32_t n = int32_t(sig.size());
  const int32_t r = e.SignData(const_cast<char*>(kData.data()), int32_t(kData.size()), sig.data(), n, nullptr);
  Check(r == 0, (aWho + " SignData").c_str(), r);
  sig.resize(size_t(n));
  return sig;
}

// kData with its attached signature made by the engine (AddSign).
template <class Engine>
Bytes AttachedSignature(Engine& e, const std::string& aWho) {
  Bytes attached(kData.begin(), kData.end());
  attached.resize(attached.size() + size_t(e.GetMaxSignAddition()));
  int32_t n = int32_t(kData.size());
  const int32_t r = e.AddSign(attached.data(), n, nullptr);
  Check(r == 0, (aWho + " AddSign").c_str(), r);
  attached.resize(size_t(n));
  return attached;
}

// The seeds "detached" (selector 0) and "attached" (selector 1) of a
// signature target.
template <class Engine>
void SignatureSeeds(Engine& e, const char* aTarget, const std::string& aWho) {
  Seed(aTarget, "detached", WithSelector(0, DetachedSignature(e, aWho)));
  Seed(aTarget, "attached", WithSelector(1, AttachedSignature(e, aWho)));
}

// A seed's name: aPrefix and a test's name for it, each character that is
// no letter or digit an underscore.
inline std::string SeedName(const std::string& aPrefix, const std::string& aName) {
  std::string name = aPrefix;
  for (const char c : aName) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The seeds of an envelope's recipient damaged in each way the tests know
// (tests/support/damaged_envelopes.h): its key transport with each length
// inside it wrong and in forms no key opens, and key agreements the GOST
// engine would read unchecked, each "<aPrefix><what>".
inline void RecipientSeeds(const char* aTarget, const std::string& aPrefix, const Bytes& aEnvelope) {
  const std::vector<cxtest::TDamagedEnvelope> damaged = cxtest::DamagedRecipients(aEnvelope);
  Check(!damaged.empty(), "a GOST key transport in an envelope");
  for (const cxtest::TDamagedEnvelope& d : damaged) Seed(aTarget, SeedName(aPrefix, d.Name), d.Envelope);
}

// An envelope of kData made by openssl for a GOST R 34.10-2012 key of its
// own (256 bits), with the cipher aCipher of openssl's GOST engine.
inline Bytes Gost2012Envelope(const std::string& aCipher) {
  char dir[] = "/tmp/cx_fuzz_seedsXXXXXX";
  Check(mkdtemp(dir) != nullptr, "a temporary folder");
  const std::string d = dir;
  std::ofstream(d + "/data", std::ios::binary) << kData;
  Run("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " + d +
      "/key.pem -subj /CN=Fuzz2012 -days 30 -out " + d + "/cert.pem 2>/dev/null && openssl cms -encrypt -engine gost"
      " -binary -outform DER -" + aCipher + " -in " + d + "/data -out " + d + "/env " + d + "/cert.pem 2>/dev/null");
  const Bytes env = ReadBytes(d + "/env");
  fs::remove_all(d);
  return env;
}

// The seeds of an envelope target: kData encrypted by the engine
// (EncodeData, GOST 28147-89) for aUID ("gost"), the same with its cipher
// parameters damaged, with its key transport damaged (RecipientSeeds), and
// with key agreements of sound form for its recipient, put first and alone
// (their originator's key one of another curve, with which libcrypto and
// the GOST engine once freed memory twice); envelopes of the key exports
// (Kuznyechik with OMAC, Magma) for another recipient, sound and damaged,
// whose transports are checked as well.
template <class Engine>
void EnvelopeSeeds(Engine& e, const char* aTarget, const char16_t* aUID, const std::string& aWho) {
  Bytes env(kData.begin(), kData.end());
  env.resize(env.size() + size_t(e.GetMaxEncodeAddition()));
  int32_t n = int32_t(kData.size());
  const int32_t r = e.EncodeData(env.data(), n, aUID);
  Check(r == 0, (aWho + " EncodeData").c_str(), r);
  env.resize(size_t(n));
  Seed(aTarget, "gost", env);
  // The same envelope in BER (indefinite lengths, the content and the
  // encrypted key in pieces; nested pieces and long length forms) and in
  // PEM of BER.
  for (const cxtest::TBerLayout& layout : {cxtest::kBerLayouts[5], cxtest::kBerLayouts[4]})
    Seed(aTarget, SeedName("gost_ber_", layout.Name), cxtest::InBer(env, layout));
  Seed(aTarget, "gost_pem_of_ber", cxtest::InPem(cxtest::InBer(env, cxtest::kBerLayouts[1]), "CMS", 64, "\n"));
  Seed(aTarget, "gost_damaged_parameters", DamagedGostParameters(env));
  RecipientSeeds(aTarget, "gost_", env);
  for (const char* cipher : {"kuznyechik-ctr-acpkm-omac", "magma-ctr-acpkm"}) {
    const Bytes exported = Gost2012Envelope(cipher);
    const std::string prefix = cipher[0] == 'k' ? "kuznyechik" : "magma";
    Seed(aTarget, prefix, exported);
    RecipientSeeds(aTarget, prefix + "_", exported);
    if (cipher[0] != 'k') continue;
    const std::vector<cxtest::TKeyAgreementEnvelope> agreements = cxtest::KeyAgreementEnvelopes(env, exported);
    Check(!agreements.empty(), "key agreements for the engine's recipient");
    for (const cxtest::TKeyAgreementEnvelope& a : agreements) Seed(aTarget, SeedName("gost_", a.Name), a.Envelope);
  }
}

template <class Engine>
Bytes TransferBlock(Engine& e, const std::string& aText) {
  uint8_t* decoded = nullptr;
  int32_t length = 0;
  TryDecodeBuffer(aText.data(), int32_t(aText.size()), decoded, length);
  Check(decoded != nullptr && length > 0, "transfer text decoding");
  Bytes block(decoded, decoded + length);
  std::free(decoded);
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, 0);
  int32_t size = length;
  const int32_t r = e.RemoveSignature(block.data(), size, uid.data());
  Check(r == 0, "RemoveSignature of a transfer", r);
  block.resize(size_t(size));
  return block;
}

}  // namespace inputs
