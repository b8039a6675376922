// The CRLs that arrive beside a CA's CRL that revokes a certificate, made
// with the openssl command line: the base (CRL number 2, listing the
// certificate), and one second later
//   - a delta CRL of the same CA (deltaCRLIndicator, critical, naming base 2;
//     CRL number 3; listing nobody),
//   - an empty CRL of another CA certificate with the same subject and
//     another key (the CA's key change; whether that certificate is trusted
//     is the caller's choice: in the CA folder or not).
// A CRL of the other key is a file anyone can make: unless its certificate
// is trusted, no trusted key signed it.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "crl_pair.h"
#include "test_files_util.h"

namespace cxtest {

// The kinds of CRL that arrive after the base.
enum class TCrlKind {
  Delta,         // a delta CRL of the CA's own key
  OtherKey,      // a CRL of another CA certificate of the same subject, that certificate trusted
  UntrustedKey,  // the same CRL, its certificate trusted by nobody
};

inline const char* CrlKindName(TCrlKind aKind) {
  switch (aKind) {
    case TCrlKind::Delta:
      return "a delta CRL of the same CA";
    case TCrlKind::OtherKey:
      return "a CRL of another key of the CA's name, that key trusted";
    case TCrlKind::UntrustedKey:
      return "a CRL of another key of the CA's name, that key trusted by nobody";
  }
  return "?";
}

inline constexpr TCrlKind kCrlKinds[] = {TCrlKind::Delta, TCrlKind::OtherKey, TCrlKind::UntrustedKey};

struct TCrlKinds {
  std::string Base;         // PEM: number 2, lists the revoked certificate
  std::string Delta;        // PEM: delta of base 2, number 3, lists nobody
  std::string OtherCaCert;  // PEM: the CA's subject, another key, self-signed
  std::string OtherCaKey;   // the other key's PEM file (in aWork)
  std::string OtherEmpty;   // PEM: number 3 of the other key, lists nobody

  // The CRL of a kind that arrives after the base.
  const std::string& Arriving(TCrlKind aKind) const { return aKind == TCrlKind::Delta ? Delta : OtherEmpty; }
};

// The CA of aCaCert and aCaKey (PEM files, a self-signed CA) issues into
// aWork (a folder of the caller's own) the base CRL listing aRevoked (a PEM
// certificate the CA issued) and the delta CRL; a new key made by
// "openssl genpkey" + aKeyGen + " -out <file>" (for example
// " -engine gost -algorithm gost2012_256 -pkeyopt paramset:A") gets a
// self-signed CA certificate of exactly the CA's subject and issues the
// other empty CRL. The base's thisUpdate is an hour ago to the second, the
// others' one second later; nextUpdate is in 30 days. aTool is what follows
// the openssl command before its own options (" -engine gost" for GOST
// keys), aDigest the digest of the CRLs and the certificate. Each result is
// checked with openssl before it is handed out.
inline TCrlKinds MakeCrlKinds(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                              const std::string& aRevoked, const std::string& aKeyGen, const std::string& aTool,
                              const std::string& aDigest) {
  using files::WriteFile;
  const TCrlMaker maker(aWork, aTool, aDigest);
  const std::time_t now = std::time(nullptr);
  // One configuration per CRL: an empty database, its number, its
  // extensions.
  const auto config = [&](const std::string& aName, const std::string& aNumber, const std::string& aExtensions) {
    return maker.Config(aName, aNumber, aExtensions, "");
  };
  // The CRL issued into aOut, valid for 30 days and checked: its text.
  const auto gencrl = [&](const std::string& aCert, const std::string& aKey, const std::string& aConfig,
                          std::time_t aThisUpdate, const std::string& aOut) {
    maker.Issue(aCert, aKey, aConfig, aThisUpdate, now + 30 * 86400, aOut);
    return maker.Read(aOut);
  };

  TCrlKinds kinds;
  const std::string base = config("base", "02", "");
  maker.Run("openssl ca" + aTool + " -cert '" + aCaCert + "' -keyfile '" + aCaKey + "' -config '" + base +
            "' -revoke '" + aRevoked + "'");
  kinds.Base = gencrl(aCaCert, aCaKey, base, now - 3600, aWork + "/base.crl");
  // deltaCRLIndicator: critical, the base CRL number 2 (INTEGER 2 in DER).
  kinds.Delta = gencrl(aCaCert, aCaKey, config("delta", "03", "2.5.29.27=critical,DER:02:01:02"), now - 3599,
                       aWork + "/delta.crl");
  const std::string text = maker.Run("openssl crl -in '" + aWork + "/delta.crl' -noout -text");
  if (text.find("Delta CRL Indicator: critical") == std::string::npos)
    throw std::runtime_error("no delta CRL indicator:\n" + text);

  // The other key's certificate takes the CA's subject as it is encoded: the
  // request openssl makes of the CA certificate carries its name unchanged.
  kinds.OtherCaKey = aWork + "/other-ca.key";
  maker.Run("openssl genpkey" + aKeyGen + " -out '" + kinds.OtherCaKey + "'");
  WriteFile(aWork + "/other-ca.ext",
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n");
  maker.Run("openssl x509" + aTool + " -in '" + aCaCert + "' -x509toreq -signkey '" + kinds.OtherCaKey + "' -" +
            aDigest + " -out '" + aWork + "/other-ca.req'");
  maker.Run("openssl x509" + aTool + " -req -in '" + aWork + "/other-ca.req' -signkey '" + kinds.OtherCaKey + "' -" +
            aDigest + " -days 3650 -extfile '" + aWork + "/other-ca.ext' -out '" + aWork + "/other-ca.pem'");
  const std::string subjects =
      maker.Run("openssl x509 -in '" + aCaCert + "' -noout -subject -nameopt RFC2253") +
      maker.Run("openssl x509 -in '" + aWork + "/other-ca.pem' -noout -subject -nameopt RFC2253");
  if (subjects.substr(0, subjects.find('\n') + 1) != subjects.substr(subjects.find('\n') + 1))
    throw std::runtime_error("the other CA's subject differs:\n" + subjects);
  kinds.OtherCaCert = maker.Read(aWork + "/other-ca.pem");
  kinds.OtherEmpty =
      gencrl(aWork + "/other-ca.pem", kinds.OtherCaKey, config("other", "03", ""), now - 3599, aWork + "/other.crl");
  return kinds;
}

// The kinds MakeCrlKinds made into aWork (or a copy of that folder), read
// from their files.
inline TCrlKinds ReadCrlKinds(const std::string& aWork) {
  TCrlKinds kinds;
  kinds.Base = CrlFileText(aWork + "/base.crl");
  kinds.Delta = CrlFileText(aWork + "/delta.crl");
  kinds.OtherCaKey = aWork + "/other-ca.key";
  kinds.OtherCaCert = CrlFileText(aWork + "/other-ca.pem");
  kinds.OtherEmpty = CrlFileText(aWork + "/other.crl");
  return kinds;
}

// The same kinds made once per test pass (CachedCrlMaterial) and copied
// into aWork: for a CA, a revoked certificate and options that are the same
// in every test process. The base's thisUpdate is then up to two hours
// ago; every CRL stays current, and their order stays.
inline TCrlKinds CachedCrlKinds(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                                const std::string& aRevoked, const std::string& aKeyGen, const std::string& aTool,
                                const std::string& aDigest) {
  CachedCrlMaterial("crl-kinds", aWork, aKeyGen + '\n' + aTool + '\n' + aDigest, {aCaCert, aCaKey, aRevoked},
                    [&](const std::string& aOut) { MakeCrlKinds(aOut, aCaCert, aCaKey, aRevoked, aKeyGen, aTool, aDigest); });
  return ReadCrlKinds(aWork);
}

}  // namespace cxtest
