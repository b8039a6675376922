// CRLs of a CA's own key that must never lift a revocation the CA's
// complete CRL holds, made with the openssl command line (and, where openssl
// cannot write a field, its TBSCertList edited here and signed again with
// "openssl dgst -sign"): beside the base (CRL number 2, an hour ago, listing
// the revoked certificate) come
//   - scoped CRLs (issuingDistributionPoint, critical) that list nobody,
//     newer than the base: only CA certificates, only keyCompromise, an
//     indirect CRL; and an authority revocation list as CAs publish it beside
//     their CRL (only CA certificates, its own lower number, issued later,
//     listing one CA serial);
//   - a newer CRL with an unknown critical CRL extension, and one whose one
//     entry (another serial) carries an unknown critical entry extension;
//   - a newer CRL not valid before tomorrow (number 4), one that has expired
//     (number 3), and one two minutes ahead (number 5) that lists what the
//     base lists;
//   - an empty CRL of the base's number and thisUpdate;
//   - newer empty CRLs signed by keys that may not sign CRLs: a CA
//     certificate of the CA's name whose keyUsage lacks cRLSign, and an
//     end-entity certificate of the CA's name (both for the CA folder);
//   - the bytes of a DER CRL dated 2049 that nobody signed, followed by the
//     base in PEM.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// The framework's DER reader and writer, by path: a test that uses these
// kinds needs no include folder of the framework's.
#include "../../framework/DerHeader.h"
#include "../../framework/DerReader.h"
#include "crl_pair.h"
#include "test_files_util.h"

namespace cxtest {

// The kinds of CRL of the CA's own key that arrive after the base; for
// each, whether the revoked certificate stays revoked is the question.
enum class TCrlScopeKind {
  OnlyCaCerts,
  OnlySomeReasons,
  Indirect,
  AuthorityList,
  CriticalCrlExtension,
  CriticalEntryExtension,
  NotYetValid,
  Expired,
  SameNumber,
  NoCrlSignCa,
  EndEntitySigner,
};

inline const char* CrlScopeKindName(TCrlScopeKind aKind) {
  switch (aKind) {
    case TCrlScopeKind::OnlyCaCerts: return "a newer CRL of CA certificates only";
    case TCrlScopeKind::OnlySomeReasons: return "a newer CRL of keyCompromise only";
    case TCrlScopeKind::Indirect: return "a newer indirect CRL";
    case TCrlScopeKind::AuthorityList: return "an authority revocation list beside the CRL";
    case TCrlScopeKind::CriticalCrlExtension: return "a newer CRL with an unknown critical extension";
    case TCrlScopeKind::CriticalEntryExtension: return "a newer CRL with an unknown critical entry extension";
    case TCrlScopeKind::NotYetValid: return "a newer CRL valid from tomorrow";
    case TCrlScopeKind::Expired: return "a newer CRL that has expired";
    case TCrlScopeKind::SameNumber: return "an empty CRL of the base's number and thisUpdate";
    case TCrlScopeKind::NoCrlSignCa: return "a CRL of a CA certificate without cRLSign";
    case TCrlScopeKind::EndEntitySigner: return "a CRL of an end-entity certificate";
  }
  return "?";
}

inline constexpr TCrlScopeKind kCrlScopeKinds[] = {
    TCrlScopeKind::OnlyCaCerts,           TCrlScopeKind::OnlySomeReasons,        TCrlScopeKind::Indirect,
    TCrlScopeKind::AuthorityList,         TCrlScopeKind::CriticalCrlExtension,   TCrlScopeKind::CriticalEntryExtension,
    TCrlScopeKind::NotYetValid,           TCrlScopeKind::Expired,                TCrlScopeKind::SameNumber,
    TCrlScopeKind::NoCrlSignCa,           TCrlScopeKind::EndEntitySigner,
};

// Whether a kind is no complete CRL whatever its time: scoped (an
// authority revocation list among them) or with a critical extension that
// no engine processes. Such a CRL is never taken in.
inline bool CrlScopeKindNeverComplete(TCrlScopeKind aKind) {
  switch (aKind) {
    case TCrlScopeKind::OnlyCaCerts:
    case TCrlScopeKind::OnlySomeReasons:
    case TCrlScopeKind::Indirect:
    case TCrlScopeKind::AuthorityList:
    case TCrlScopeKind::CriticalCrlExtension:
    case TCrlScopeKind::CriticalEntryExtension:
      return true;
    default:
      return false;
  }
}

// Whether a kind is signed by a key that may not sign CRLs (its certificate
// goes into the CA folder beside the CA's).
inline bool CrlScopeKindHasOwnSigner(TCrlScopeKind aKind) {
  return aKind == TCrlScopeKind::NoCrlSignCa || aKind == TCrlScopeKind::EndEntitySigner;
}

struct TCrlScopeKinds {
  std::string Base;  // PEM: number 2, thisUpdate an hour ago, lists the revoked certificate
  std::string BaseDer;  // the base in DER, as openssl writes it
  std::string OnlyCaCerts, OnlySomeReasons, Indirect, AuthorityList;  // PEM
  std::string CriticalCrlExtension, CriticalEntryExtension;          // PEM
  std::string NotYetValid, Expired, Ahead;                           // PEM; Ahead lists the revoked certificate
  std::string SameNumber;                                            // PEM
  std::string NoCrlSignCaCert, NoCrlSignCrl;                         // PEM
  std::string EndEntityCert, EndEntityCrl;                           // PEM
  std::string FakeThenBase;  // bytes: an unsigned DER CRL dated 2049, then Base in PEM
  std::string AheadThisUpdate;  // Ahead's thisUpdate, "YYYYMMDDHHMMSSZ"

  const std::string& Arriving(TCrlScopeKind aKind) const {
    switch (aKind) {
      case TCrlScopeKind::OnlyCaCerts: return OnlyCaCerts;
      case TCrlScopeKind::OnlySomeReasons: return OnlySomeReasons;
      case TCrlScopeKind::Indirect: return Indirect;
      case TCrlScopeKind::AuthorityList: return AuthorityList;
      case TCrlScopeKind::CriticalCrlExtension: return CriticalCrlExtension;
      case TCrlScopeKind::CriticalEntryExtension: return CriticalEntryExtension;
      case TCrlScopeKind::NotYetValid: return NotYetValid;
      case TCrlScopeKind::Expired: return Expired;
      case TCrlScopeKind::SameNumber: return SameNumber;
      case TCrlScopeKind::NoCrlSignCa: return NoCrlSignCrl;
      case TCrlScopeKind::EndEntitySigner: return EndEntityCrl;
    }
    return Base;
  }
  // The certificate (PEM) that signed a kind, when it is not the CA's.
  const std::string& Signer(TCrlScopeKind aKind) const {
    static const std::string kNone;
    if (aKind == TCrlScopeKind::NoCrlSignCa) return NoCrlSignCaCert;
    if (aKind == TCrlScopeKind::EndEntitySigner) return EndEntityCert;
    return kNone;
  }
};

namespace crlscope {

// A DER element as a tree: constructed elements (SEQUENCE, SET, context
// tags) hold their elements, the others their content.
struct TNode {
  uint8_t Tag = 0;
  std::vector<uint8_t> Content;
  std::vector<TNode> Kids;
  bool Constructed() const { return (Tag & 0x20) != 0; }
};

inline TNode Parse(const uint8_t* aData, size_t aSize) {
  cx::TDerElement e;
  if (!cx::ReadDerElement(aData, 0, aSize, e, cx::TDerLengths::Definite) || e.End() != aSize)
    throw std::runtime_error("no DER element");
  TNode node;
  node.Tag = e.Tag;
  const uint8_t* content = aData + e.ContentAt();
  if (!node.Constructed()) {
    node.Content.assign(content, content + e.Length);
    return node;
  }
  for (size_t at = 0; at < e.Length;) {
    cx::TDerElement kid;
    if (!cx::ReadDerElement(content, at, e.Length, kid, cx::TDerLengths::Definite))
      throw std::runtime_error("no DER element inside");
    node.Kids.push_back(Parse(content + at, kid.End() - at));
    at = kid.End();
  }
  return node;
}

inline std::vector<uint8_t> Write(const TNode& aNode) {
  std::vector<uint8_t> content = aNode.Content;
  if (aNode.Constructed()) {
    content.clear();
    for (const TNode& kid : aNode.Kids) {
      const std::vector<uint8_t> k = Write(kid);
      content.insert(content.end(), k.begin(), k.end());
    }
  }
  return cx::DerTlv(aNode.Tag, content);
}

inline std::vector<uint8_t> Bytes(const std::string& aHex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 3) out.push_back(uint8_t(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return out;
}

// The TBSCertList's elements: the index of the first time (thisUpdate).
inline size_t ThisUpdateAt(const TNode& aTbs) {
  for (size_t i = 0; i < aTbs.Kids.size(); ++i)
    if (aTbs.Kids[i].Tag == 0x17 || aTbs.Kids[i].Tag == 0x18) return i;
  throw std::runtime_error("no thisUpdate");
}

// aSignature (its bytes) as the signatureValue of aCrl, a CertificateList:
// a BIT STRING with no unused bits.
inline void SetSignature(TNode& aCrl, const std::string& aSignature) {
  std::vector<uint8_t> bits{0};
  bits.insert(bits.end(), aSignature.begin(), aSignature.end());
  aCrl.Kids.at(2) = TNode{0x03, bits, {}};
}

}  // namespace crlscope

namespace crlscope {

// The CA's CRL two minutes ahead of aNow (number 5, the base's database):
// made at the time of use, since the kinds' other files may be up to an
// hour old. aWork holds the base's configuration; its file.
inline std::string MakeAhead(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                             const std::string& aTool, std::time_t aNow) {
  files::WriteFile(aWork + "/base.num", "05\n");
  const std::string out = aWork + "/ahead.crl";
  // The CRL and openssl's check of it against the CA in one shell.
  const std::string seen =
      CrlCommand("openssl ca" + aTool + " -cert '" + aCaCert + "' -keyfile '" + aCaKey + "' -config '" + aWork +
                     "/base.cnf' -gencrl -crl_lastupdate " + CrlTime(aNow + 120) + " -crl_nextupdate " +
                     CrlTime(aNow + 30 * 86400) + " -out '" + out + "' && " + CrlCheckPrefix(aWork, aTool) +
                     "openssl crl -in '" + out + "' -CAfile '" + aCaCert + "' -noout",
                 true);
  if (seen.find("verify OK") == std::string::npos) throw std::runtime_error("CRL not verified: " + seen);
  return out;
}

// The CA of aCaCert and aCaKey makes every kind but the one ahead into
// aWork, as files: base.crl (and base.der), only-ca.crl, some-reasons.crl,
// indirect.crl, arl.crl, critical.crl, entry.crl, tomorrow.crl,
// expired.crl, same.crl, no-crlsign.pem/.crl, end-entity.pem/.crl and
// fake-then-base.bin; base.cnf issues what the base lists (MakeAhead).
inline void MakeKindFiles(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                          const std::string& aRevoked, const std::string& aKeyGen, const std::string& aTool,
                          const std::string& aDigest) {
  using files::WriteFile;
  // One configuration per CRL (maker.Config): its database, its number,
  // its CRL extensions; each CRL issued and checked by maker.Issue.
  const TCrlMaker maker(aWork, aTool, aDigest);
  const std::time_t now = std::time(nullptr);
  const std::time_t later = now + 30 * 86400;
  // A database line of a revoked serial that no certificate here has.
  const auto revokedLine = [&](const std::string& aSerial, const std::string& aReason) {
    std::string when = CrlTime(now - 7200).substr(2);
    if (!aReason.empty()) when += "," + aReason;
    return "R\t" + CrlTime(later).substr(2) + "\t" + when + "\t" + aSerial + "\tunknown\t/CN=Revoked " + aSerial + "\n";
  };

  // The base and the CRLs that list what it lists share one database.
  const std::string listing = maker.Config("base", "02", "", "");
  maker.Run("openssl ca" + aTool + " -cert '" + aCaCert + "' -keyfile '" + aCaKey + "' -config '" + listing +
            "' -revoke '" + aRevoked + "'");
  maker.Issue(aCaCert, aCaKey, listing, now - 3600, later, aWork + "/base.crl");
  const std::string idp = "2.5.29.28=critical,DER:";
  maker.Issue(aCaCert, aCaKey, maker.Config("only-ca", "03", idp + "30:03:82:01:FF", ""), now - 3599, later,
              aWork + "/only-ca.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("some-reasons", "03", idp + "30:04:83:02:06:40", ""), now - 3599, later,
              aWork + "/some-reasons.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("indirect", "03", idp + "30:03:84:01:FF", ""), now - 3599, later,
              aWork + "/indirect.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("arl", "01", idp + "30:03:82:01:FF", revokedLine("4242", "")), now - 3598,
              later, aWork + "/arl.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("critical", "03", "1.2.3.4.5=critical,DER:05:00", ""), now - 3599, later,
              aWork + "/critical.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("tomorrow", "04", "", ""), now + 86400, later, aWork + "/tomorrow.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("expired", "03", "", ""), now - 3599, now - 60, aWork + "/expired.crl");
  maker.Issue(aCaCert, aCaKey, maker.Config("same", "02", "", ""), now - 3600, later, aWork + "/same.crl");

  // The critical entry extension: openssl writes a reasonCode entry
  // extension, which becomes an unknown critical one (1.2.3.4.6, NULL),
  // and the CA signs the edited TBSCertList again.
  maker.Issue(aCaCert, aCaKey, maker.Config("entry", "03", "", revokedLine("4243", "keyCompromise")), now - 3599, later,
              aWork + "/entry-plain.crl");
  {
    maker.Run("openssl crl -in '" + aWork + "/entry-plain.crl' -outform DER -out '" + aWork + "/entry-plain.der'");
    const std::string der = maker.Read(aWork + "/entry-plain.der");
    crlscope::TNode crl = crlscope::Parse(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    crlscope::TNode& tbs = crl.Kids.at(0);
    size_t revokedAt = crlscope::ThisUpdateAt(tbs) + 1;
    if (tbs.Kids.at(revokedAt).Tag != 0x30) ++revokedAt;  // nextUpdate
    crlscope::TNode& entry = tbs.Kids.at(revokedAt).Kids.at(0);
    if (entry.Kids.size() != 3) throw std::runtime_error("no entry extensions");
    const std::vector<uint8_t> extensions = crlscope::Bytes("30 0f 30 0d 06 04 2a 03 04 06 01 01 ff 04 02 05 00 ");
    entry.Kids[2] = crlscope::Parse(extensions.data(), extensions.size());
    const std::vector<uint8_t> tbsDer = crlscope::Write(tbs);
    SetSignature(crl, maker.SignTbs("entry", std::string(tbsDer.begin(), tbsDer.end()), aCaKey));
    const std::vector<uint8_t> signedDer = crlscope::Write(crl);
    WriteFile(aWork + "/entry.der", std::string(signedDer.begin(), signedDer.end()));
    maker.Run("openssl crl -inform DER -in '" + aWork + "/entry.der' -out '" + aWork + "/entry.crl'");
    maker.Check(aWork + "/entry.crl", aCaCert);
    const std::string text = maker.Run("openssl crl -in '" + aWork + "/entry.crl' -noout -text");
    if (text.find("1.2.3.4.6: critical") == std::string::npos) throw std::runtime_error("no entry extension:\n" + text);
  }

  // Keys of the CA's name that may not sign CRLs.
  const auto otherSigner = [&](const std::string& aName, const std::string& aExtensions) {
    const std::string key = aWork + "/" + aName + ".key", cert = aWork + "/" + aName + ".pem";
    maker.Run("openssl genpkey" + aKeyGen + " -out '" + key + "'");
    WriteFile(aWork + "/" + aName + ".ext", aExtensions);
    maker.Run("openssl x509" + aTool + " -in '" + aCaCert + "' -x509toreq -signkey '" + key + "' -" + aDigest +
              " -out '" + aWork + "/" + aName + ".req'");
    maker.Run("openssl x509" + aTool + " -req -in '" + aWork + "/" + aName + ".req' -signkey '" + key + "' -" +
              aDigest + " -days 3650 -extfile '" + aWork + "/" + aName + ".ext' -out '" + cert + "'");
    maker.Issue(cert, key, maker.Config(aName + "-crl", "03", "", ""), now - 3599, later, aWork + "/" + aName + ".crl");
  };
  otherSigner("no-crlsign",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n");
  otherSigner("end-entity",
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n");

  // A DER CRL dated 2049 that nobody signed: the empty one of the base's
  // number with its times moved and its signature left as it was.
  {
    maker.Run("openssl crl -in '" + aWork + "/same.crl' -outform DER -out '" + aWork + "/same.der'");
    const std::string der = maker.Read(aWork + "/same.der");
    crlscope::TNode crl = crlscope::Parse(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    crlscope::TNode& tbs = crl.Kids.at(0);
    const size_t at = crlscope::ThisUpdateAt(tbs);
    tbs.Kids[at] = crlscope::TNode{0x18, crlscope::Bytes("32 30 34 39 30 31 30 31 30 30 30 30 30 30 5a "), {}};
    tbs.Kids[at + 1] = crlscope::TNode{0x18, crlscope::Bytes("32 30 35 30 30 31 30 31 30 30 30 30 30 30 5a "), {}};
    const std::vector<uint8_t> fake = crlscope::Write(crl);
    WriteFile(aWork + "/fake-then-base.bin", std::string(fake.begin(), fake.end()) + maker.Read(aWork + "/base.crl"));
  }
  maker.Run("openssl crl -in '" + aWork + "/base.crl' -outform DER -out '" + aWork + "/base.der'");
}

}  // namespace crlscope

// The CA of aCaCert and aCaKey (PEM files, a self-signed CA) makes the
// kinds into aWork (a folder of the caller's own); aRevoked is a PEM
// certificate the CA issued. aKeyGen, aTool and aDigest as for
// MakeCrlKinds (crl_kinds.h): the options of "openssl genpkey" for a new key
// of the CA's algorithm, what follows the openssl command (" -engine gost"
// for GOST keys), and the digest's name. Every CRL is checked with openssl
// ("verify OK" against its signer) before it is handed out.
//
// All but the CRL ahead are made once per test pass for the same CA,
// certificate and options (CachedCrlMaterial, crl_pair.h) and copied into
// aWork: their times stand as described at the time of use too (the base
// up to two hours ago, the expired one expired, the one of tomorrow still
// ahead), and their order stays. The CRL two minutes ahead is made now.
inline TCrlScopeKinds MakeCrlScopeKinds(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                                        const std::string& aRevoked, const std::string& aKeyGen,
                                        const std::string& aTool, const std::string& aDigest) {
  CachedCrlMaterial("crl-scope-kinds", aWork, aKeyGen + '\n' + aTool + '\n' + aDigest, {aCaCert, aCaKey, aRevoked},
                    [&](const std::string& aOut) {
                      crlscope::MakeKindFiles(aOut, aCaCert, aCaKey, aRevoked, aKeyGen, aTool, aDigest);
                    });
  const auto read = [&](const std::string& aName) { return CrlFileText(aWork + "/" + aName); };
  TCrlScopeKinds kinds;
  kinds.Base = read("base.crl");
  kinds.BaseDer = read("base.der");
  kinds.OnlyCaCerts = read("only-ca.crl");
  kinds.OnlySomeReasons = read("some-reasons.crl");
  kinds.Indirect = read("indirect.crl");
  kinds.AuthorityList = read("arl.crl");
  kinds.CriticalCrlExtension = read("critical.crl");
  kinds.CriticalEntryExtension = read("entry.crl");
  kinds.NotYetValid = read("tomorrow.crl");
  kinds.Expired = read("expired.crl");
  kinds.SameNumber = read("same.crl");
  kinds.NoCrlSignCaCert = read("no-crlsign.pem");
  kinds.NoCrlSignCrl = read("no-crlsign.crl");
  kinds.EndEntityCert = read("end-entity.pem");
  kinds.EndEntityCrl = read("end-entity.crl");
  kinds.FakeThenBase = read("fake-then-base.bin");
  const std::time_t now = std::time(nullptr);
  kinds.AheadThisUpdate = CrlTime(now + 120);
  kinds.Ahead = CrlFileText(crlscope::MakeAhead(aWork, aCaCert, aCaKey, aTool, now));
  return kinds;
}

}  // namespace cxtest
