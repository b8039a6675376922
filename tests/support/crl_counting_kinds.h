// CRLs of a CA that must count for the certificates they cover, made with
// the openssl command line (and, where openssl cannot write a field, their
// TBSCertList edited here and signed again with "openssl dgst -sign", as
// crl_scope_kinds.h does). Two certificates the CA issued are revoked: A,
// which the base lists, and B ("one more signer"), which only the newer
// CRLs list. Made once per test pass for a CA, its two certificates and the
// options (CachedCrlMaterial, crl_pair.h):
//   - the base (CRL number 2, thisUpdate an hour ago, nextUpdate in 30 days,
//     listing A) in the file forms operators' tools leave: DER, PEM, DER
//     followed by "\n" or "\r\n", DER twice, PEM twice, and a PEM bundle of
//     the base and another CA's CRL (in both orders);
//   - scoped CRLs (issuingDistributionPoint, critical): user-only (number 3
//     listing A, number 4 listing A and B), CA-only (number 3 listing A and
//     B, which are no CA certificates), and two partitions by distribution
//     point (http://x/1.crl, number 3, listing A; http://x/2.crl, number 4,
//     newer, listing a serial no certificate here has);
//   - an emergency CRL: newer than the base (number 3), already expired,
//     listing A and B;
//   - a separate CRL-signing certificate of the CA's name (issued by the
//     CA, keyUsage cRLSign only, CA:FALSE, a key of its own) and its CRL
//     (number 3) listing A and B;
//   - the CA's CRL (number 3, listing A) with its issuer name written
//     otherwise than the CA certificate writes its subject: in
//     PrintableString where the certificate has UTF8String, and in other
//     letter case; each signed again by the CA's key;
//   - another CA of the same key type and its CRL, and on request a CRL of
//     that CA listing 100,000 serials (CachedLargeCrl).
// And openssl's verdict on a certificate over a CA folder and CRLs
// (OpensslCrlVerdict), for tests that compare an engine's answer with it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "crl_pair.h"
#include "crl_scope_kinds.h"
#include "test_files_util.h"

namespace cxtest {

// The serial (hexadecimal, as a CRL entry of openssl ca) that the second
// partition lists: no certificate here has it.
inline constexpr const char* kCrlUnknownSerial = "4242";
// The distribution points of the two partitions.
inline constexpr const char* kCrlPartition1Uri = "http://x/1.crl";
inline constexpr const char* kCrlPartition2Uri = "http://x/2.crl";

// The files a base CRL comes in.
enum class TCrlFileForm {
  Der,                  // the DER alone
  Pem,                  // the PEM alone (as openssl writes it, ending in "\n")
  DerNewline,           // DER, then "\n"
  DerCrLf,              // DER, then "\r\n"
  DerTwice,             // DER, then the same DER again
  PemTwice,             // PEM, then the same PEM again
  PemBundle,            // PEM of the base, then PEM of the other CA's CRL
  PemBundleOtherFirst,  // PEM of the other CA's CRL, then PEM of the base
};

inline const char* CrlFileFormName(TCrlFileForm aForm) {
  switch (aForm) {
    case TCrlFileForm::Der: return "the base in DER";
    case TCrlFileForm::Pem: return "the base in PEM";
    case TCrlFileForm::DerNewline: return "the base in DER followed by \\n";
    case TCrlFileForm::DerCrLf: return "the base in DER followed by \\r\\n";
    case TCrlFileForm::DerTwice: return "the base in DER twice";
    case TCrlFileForm::PemTwice: return "the base in PEM twice";
    case TCrlFileForm::PemBundle: return "a PEM bundle of the base and another CA's CRL";
    case TCrlFileForm::PemBundleOtherFirst: return "a PEM bundle of another CA's CRL and the base";
  }
  return "?";
}

inline constexpr TCrlFileForm kCrlFileForms[] = {
    TCrlFileForm::Der,      TCrlFileForm::Pem,      TCrlFileForm::DerNewline, TCrlFileForm::DerCrLf,
    TCrlFileForm::DerTwice, TCrlFileForm::PemTwice, TCrlFileForm::PemBundle,  TCrlFileForm::PemBundleOtherFirst,
};

// Whether a form holds the base alone, followed only by white space or by
// byte-identical copies of itself (a file IncludeCRL may take); the
// bundles hold two different CRLs.
inline bool CrlFileFormIsBaseAlone(TCrlFileForm aForm) {
  return aForm != TCrlFileForm::PemBundle && aForm != TCrlFileForm::PemBundleOtherFirst;
}

// The CRLs, each as PEM text as openssl writes it unless told otherwise.
// Times: T is when the material was made (at most an hour before its use,
// CachedCrlMaterial); "30 days" is T + 30 days.
struct TCrlCountingKinds {
  // The folder the material is in (the caller's aWork). It holds each CRL
  // as <name>.crl (PEM) and <name>.der: base, user-only, user-only-ab,
  // ca-only, p1, p2, emergency, crl-signer, printable-issuer, case-issuer,
  // other-ca; and the certificates crl-signer.pem and other-ca.pem.
  std::string Dir;
  // The serials of A and B as "openssl x509 -serial" prints them (upper
  // case hexadecimal, "1001").
  std::string SerialA, SerialB;

  std::string Base;     // number 2, thisUpdate T-3600, nextUpdate in 30 days, lists A
  std::string BaseDer;  // the base in DER

  // issuingDistributionPoint critical, onlyContainsUserCerts TRUE:
  std::string UserOnly;    // number 3, thisUpdate T-3599, lists A
  std::string UserOnlyAB;  // number 4, thisUpdate T-3598, lists A and B
  // issuingDistributionPoint critical, onlyContainsCACerts TRUE: number 3,
  // thisUpdate T-3599, lists A and B (end-entity certificates it does not
  // cover).
  std::string CaOnly;
  // issuingDistributionPoint critical, distributionPoint fullName URI:
  std::string Partition1;  // kCrlPartition1Uri, number 3, thisUpdate T-3599, lists A
  std::string Partition2;  // kCrlPartition2Uri, number 4, thisUpdate T-3598, lists kCrlUnknownSerial

  // Number 3, thisUpdate T-1800, nextUpdate T-60 (expired), lists A and B.
  std::string Emergency;

  // The separate CRL signer: subject and issuer the CA's subject (as the
  // CA certificate encodes it), keyUsage critical cRLSign only,
  // basicConstraints critical CA:FALSE, subject and authority key
  // identifiers, serial 0x7C5C0001, signed by the CA's key; for the CA
  // folder.
  std::string CrlSignerCert;  // PEM
  std::string CrlSignerKey;   // the path of its key's PEM file (in Dir)
  // Signed by the CRL signer's key: number 3, thisUpdate T-3599, nextUpdate
  // in 30 days, lists A and B.
  std::string CrlSignerCrl;

  // The CA's CRL, number 3, thisUpdate T-3599, nextUpdate in 30 days,
  // listing A, its issuer name edited and signed again by the CA's key:
  // every UTF8String of the name written as PrintableString (the same
  // characters), and every letter of the name's UTF8Strings in the other
  // case ("Root CA" as "rOOT ca"). Other attributes (countryName is a
  // PrintableString anyway) stay as they are.
  std::string PrintableIssuer;
  std::string CaseIssuer;
  // What "openssl crl -CAfile <CA certificate> -noout" said of each (its
  // whole output; "verify OK" when openssl found the CA by the name and its
  // key verified the CRL). Each was also verified with the CA's public key
  // alone ("openssl dgst -verify" over the TBSCertList), which does not
  // depend on the name.
  std::string PrintableIssuerCaFileCheck, CaseIssuerCaFileCheck;

  // Another CA of the same key type ("/CN=Another CA", self-signed, CA:TRUE,
  // keyCertSign and cRLSign) and its CRL: number 1, thisUpdate T-3600,
  // nextUpdate in 30 days, listing the serial 4243.
  std::string OtherCaCert;  // PEM
  std::string OtherCaKey;   // the path of its key's PEM file (in Dir)
  std::string OtherCaCrl;

  // The bytes of a form of the base.
  std::string FileForm(TCrlFileForm aForm) const {
    switch (aForm) {
      case TCrlFileForm::Der: return BaseDer;
      case TCrlFileForm::Pem: return Base;
      case TCrlFileForm::DerNewline: return BaseDer + "\n";
      case TCrlFileForm::DerCrLf: return BaseDer + "\r\n";
      case TCrlFileForm::DerTwice: return BaseDer + BaseDer;
      case TCrlFileForm::PemTwice: return Base + Base;
      case TCrlFileForm::PemBundle: return Base + OtherCaCrl;
      case TCrlFileForm::PemBundleOtherFirst: return OtherCaCrl + Base;
    }
    return Base;
  }
  // Writes a form of the base into aDir (made when missing) as aName; its
  // path.
  std::string WriteForm(TCrlFileForm aForm, const std::string& aDir, const std::string& aName) const {
    std::filesystem::create_directories(aDir);
    const std::string path = aDir + "/" + aName;
    files::WriteFile(path, FileForm(aForm));
    return path;
  }
};

namespace crlcount {

inline const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The DER of the first PEM block of aPem (empty when there is none).
inline std::string PemToDer(const std::string& aPem) {
  const size_t begin = aPem.find("-----BEGIN ");
  const size_t body = begin == std::string::npos ? begin : aPem.find('\n', begin);
  const size_t end = body == std::string::npos ? body : aPem.find("-----END ", body);
  if (end == std::string::npos) return "";
  std::string der;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = body; i < end; ++i) {
    const char* at = std::char_traits<char>::find(kBase64, 64, aPem[i]);
    if (at == nullptr) continue;  // line ends, padding
    bits = (bits << 6) | uint32_t(at - kBase64);
    if ((count += 6) >= 8) {
      count -= 8;
      der.push_back(char((bits >> count) & 0xFF));
    }
  }
  return der;
}

// aDer as a PEM block of aLabel ("CERTIFICATE"), 64 characters a line.
inline std::string DerToPem(const std::string& aDer, const std::string& aLabel) {
  std::string text;
  for (size_t i = 0; i < aDer.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(aDer[i])) << 16;
    if (i + 1 < aDer.size()) n |= uint32_t(uint8_t(aDer[i + 1])) << 8;
    if (i + 2 < aDer.size()) n |= uint8_t(aDer[i + 2]);
    text += kBase64[(n >> 18) & 63];
    text += kBase64[(n >> 12) & 63];
    text += i + 1 < aDer.size() ? kBase64[(n >> 6) & 63] : '=';
    text += i + 2 < aDer.size() ? kBase64[n & 63] : '=';
  }
  std::string pem = "-----BEGIN " + aLabel + "-----\n";
  for (size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
  return pem + "-----END " + aLabel + "-----\n";
}

inline crlscope::TNode ParseDer(const std::string& aDer) {
  return crlscope::Parse(reinterpret_cast<const uint8_t*>(aDer.data()), aDer.size());
}

inline std::string WriteDer(const crlscope::TNode& aNode) {
  const std::vector<uint8_t> der = crlscope::Write(aNode);
  return std::string(der.begin(), der.end());
}

// The subject of a certificate's DER, as a tree.
inline crlscope::TNode CertificateSubject(const std::string& aDer) {
  const crlscope::TNode cert = ParseDer(aDer);
  const crlscope::TNode& tbs = cert.Kids.at(0);
  // [0] version, serial, signature, issuer, validity, subject
  return tbs.Kids.at(tbs.Kids.at(0).Tag == 0xA0 ? 5 : 4);
}

// The DirectoryStrings in UTF8String of a Name, each as its node: the value
// of every AttributeTypeAndValue of every RDN.
inline std::vector<crlscope::TNode*> Utf8Values(crlscope::TNode& aName) {
  std::vector<crlscope::TNode*> values;
  for (crlscope::TNode& rdn : aName.Kids)
    for (crlscope::TNode& atv : rdn.Kids)
      if (atv.Kids.size() == 2 && atv.Kids[1].Tag == 0x0C) values.push_back(&atv.Kids[1]);
  return values;
}

// Whether a character may stand in a PrintableString (X.680).
inline bool Printable(uint8_t c) {
  return std::isalnum(c) != 0 || std::string(" '()+,-./:=?").find(char(c)) != std::string::npos;
}

// The hexadecimal DER an openssl configuration takes ("30:03:81:01:FF")
// of an issuingDistributionPoint naming the distribution point aUri.
inline std::string PartitionIdp(const std::string& aUri) {
  std::vector<uint8_t> uri(aUri.begin(), aUri.end());
  const std::vector<uint8_t> idp = cx::DerTlv(0x30, cx::DerTlv(0xA0, cx::DerTlv(0xA0, cx::DerTlv(0x86, uri))));
  std::string hex;
  for (uint8_t b : idp) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!hex.empty()) hex += ':';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The serial of a PEM certificate as "openssl x509 -serial" prints it.
inline std::string Serial(const std::string& aCert) {
  const std::string seen = CrlCommand("openssl x509 -in '" + aCert + "' -noout -serial");
  if (seen.rfind("serial=", 0) != 0) throw std::runtime_error("no serial: " + seen);
  return seen.substr(7, seen.find_first_of("\r\n") - 7);
}

// The CA of aCaCert and aCaKey makes the material into aWork as files:
// base.crl/.der, user-only.crl, user-only-ab.crl, ca-only.crl, p1.crl,
// p2.crl, emergency.crl, crl-signer.pem/.key, crl-signer.crl,
// printable-issuer.crl, case-issuer.crl (with what "openssl crl -CAfile"
// said of each in .cafile), other-ca.pem/.key, other-ca.crl, and
// serial-a, serial-b. Each CRL's der form is beside it (.der).
inline void MakeCountingFiles(const std::string& aWork, const std::string& aCaCert, const std::string& aCaKey,
                              const std::string& aRevokedA, const std::string& aRevokedB, const std::string& aKeyGen,
                              const std::string& aTool, const std::string& aDigest) {
  using files::WriteFile;
  // One configuration per CRL (maker.Config): its database, its number, its
  // extensions.
  const TCrlMaker maker(aWork, aTool, aDigest);
  const std::time_t now = std::time(nullptr);
  const std::time_t later = now + 30 * 86400;

  const std::string serialA = Serial(aRevokedA), serialB = Serial(aRevokedB);
  if (serialA == serialB) throw std::runtime_error("A and B have one serial: " + serialA);
  WriteFile(aWork + "/serial-a", serialA);
  WriteFile(aWork + "/serial-b", serialB);
  // A database line revoking a serial two hours ago.
  const auto line = [&](const std::string& aSerial) {
    return "R\t" + CrlTime(later).substr(2) + "\t" + CrlTime(now - 7200).substr(2) + "\t" + aSerial +
           "\tunknown\t/CN=Revoked " + aSerial + "\n";
  };
  const std::string listsA = line(serialA), listsAB = line(serialA) + line(serialB);
  // A CRL into <aName>.crl (PEM) and <aName>.der, checked against aCert.
  const auto gencrl = [&](const std::string& aName, const std::string& aCert, const std::string& aKey,
                          const std::string& aConfig, std::time_t aThisUpdate, std::time_t aNextUpdate) {
    const std::string out = aWork + "/" + aName + ".crl";
    maker.Issue(aCert, aKey, aConfig, aThisUpdate, aNextUpdate, out);
    maker.Run("openssl crl -in '" + out + "' -outform DER -out '" + aWork + "/" + aName + ".der'");
  };
  const auto caCrl = [&](const std::string& aName, const std::string& aNumber, const std::string& aExtensions,
                         const std::string& aDatabase, std::time_t aThisUpdate, std::time_t aNextUpdate) {
    gencrl(aName, aCaCert, aCaKey, maker.Config(aName, aNumber, aExtensions, aDatabase), aThisUpdate, aNextUpdate);
  };

  gencrl("base", aCaCert, aCaKey, maker.Config("base", "02", "", listsA), now - 3600, later);
  const std::string idp = "2.5.29.28=critical,DER:";
  caCrl("user-only", "03", idp + "30:03:81:01:FF", listsA, now - 3599, later);
  caCrl("user-only-ab", "04", idp + "30:03:81:01:FF", listsAB, now - 3598, later);
  caCrl("ca-only", "03", idp + "30:03:82:01:FF", listsAB, now - 3599, later);
  caCrl("p1", "03", idp + PartitionIdp(kCrlPartition1Uri), listsA, now - 3599, later);
  caCrl("p2", "04", idp + PartitionIdp(kCrlPartition2Uri), line(kCrlUnknownSerial), now - 3598, later);
  caCrl("emergency", "03", "", listsAB, now - 1800, now - 60);
  for (const char* name : {"user-only", "user-only-ab", "ca-only", "p1", "p2"}) {
    const std::string text = maker.Run("openssl crl -in '" + aWork + "/" + name + ".crl' -noout -text");
    if (text.find("Issuing Distribution Point: critical") == std::string::npos)
      throw std::runtime_error(std::string("no issuing distribution point in ") + name + ":\n" + text);
  }

  maker.Run("openssl x509 -in '" + aCaCert + "' -outform DER -out '" + aWork + "/ca.der'");
  // The separate CRL signer: a request of exactly the CA's subject (openssl
  // copies the name as it is encoded), certified by the CA.
  const std::string signerKey = aWork + "/crl-signer.key", signer = aWork + "/crl-signer.pem";
  maker.Run("openssl genpkey" + aKeyGen + " -out '" + signerKey + "'");
  WriteFile(aWork + "/crl-signer.ext",
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,cRLSign\nsubjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\n");
  maker.Run("openssl x509" + aTool + " -in '" + aCaCert + "' -x509toreq -signkey '" + signerKey + "' -" + aDigest +
            " -out '" + aWork + "/crl-signer.req'");
  maker.Run("openssl x509" + aTool + " -req -in '" + aWork + "/crl-signer.req' -CA '" + aCaCert + "' -CAkey '" +
            aCaKey + "' -set_serial 0x7C5C0001 -" + aDigest + " -days 3650 -extfile '" + aWork +
            "/crl-signer.ext' -out '" + signer + "'");
  {
    maker.Run("openssl x509 -in '" + signer + "' -outform DER -out '" + aWork + "/crl-signer.der'");
    if (WriteDer(CertificateSubject(maker.Read(aWork + "/ca.der"))) !=
        WriteDer(CertificateSubject(maker.Read(aWork + "/crl-signer.der"))))
      throw std::runtime_error("the CRL signer's subject is not the CA's as encoded");
    const std::string seen = maker.Run("openssl verify" + aTool + " -CAfile '" + aCaCert + "' '" + signer + "'");
    if (seen.find(": OK") == std::string::npos) throw std::runtime_error("the CRL signer does not verify: " + seen);
  }
  gencrl("crl-signer", signer, signerKey, maker.Config("crl-signer", "03", "", listsAB), now - 3599, later);

  // The CA's CRL whose issuer name is written otherwise, signed again.
  const std::string caPub = aWork + "/ca-pub.pem";
  maker.Run("openssl x509" + aTool + " -in '" + aCaCert + "' -noout -pubkey -out '" + caPub + "'");
  const std::string caSubject = WriteDer(CertificateSubject(maker.Read(aWork + "/ca.der")));
  const auto reissue = [&](const std::string& aName, bool aPrintable) {
    caCrl(aName + "-plain", "03", "", listsA, now - 3599, later);
    crlscope::TNode crl = ParseDer(maker.Read(aWork + "/" + aName + "-plain.der"));
    crlscope::TNode& tbs = crl.Kids.at(0);
    crlscope::TNode& issuer = tbs.Kids.at(crlscope::ThisUpdateAt(tbs) - 1);
    if (WriteDer(issuer) != caSubject) throw std::runtime_error("the CRL's issuer is not the CA's subject");
    const std::vector<crlscope::TNode*> values = Utf8Values(issuer);
    if (values.empty()) throw std::runtime_error("the CA's subject holds no UTF8String");
    bool letters = false;
    for (crlscope::TNode* value : values) {
      for (uint8_t& c : value->Content) {
        if (aPrintable && !Printable(c)) throw std::runtime_error("the CA's name is no PrintableString");
        if (!aPrintable && std::isalpha(c)) {
          c = uint8_t(std::islower(c) ? std::toupper(c) : std::tolower(c));
          letters = true;
        }
      }
      if (aPrintable) value->Tag = 0x13;
    }
    if (!aPrintable && !letters) throw std::runtime_error("the CA's name has no letters");
    crlscope::SetSignature(crl, maker.SignTbs(aName, WriteDer(tbs), aCaKey));
    const std::string verified =
        maker.Run("openssl dgst" + aTool + " -" + aDigest + " -verify '" + caPub + "' -signature '" + aWork + "/" +
                  aName + ".sig' '" + aWork + "/" + aName + ".tbs'");
    if (verified.find("Verified OK") == std::string::npos)
      throw std::runtime_error("the CA's key does not verify " + aName + ": " + verified);
    WriteFile(aWork + "/" + aName + ".der", WriteDer(crl));
    maker.Run("openssl crl -inform DER -in '" + aWork + "/" + aName + ".der' -out '" + aWork + "/" + aName + ".crl'");
    int status = 0;
    WriteFile(aWork + "/" + aName + ".cafile",
              files::Shell("{ { " + maker.CheckPrefix + "openssl crl -in '" + aWork + "/" + aName + ".crl' -CAfile '" +
                               aCaCert + "' -noout; } 2>&1; }",
                           &status));
  };
  reissue("printable-issuer", true);
  reissue("case-issuer", false);

  // Another CA of the same key type, and its CRL.
  const std::string otherKey = aWork + "/other-ca.key", other = aWork + "/other-ca.pem";
  maker.Run("openssl genpkey" + aKeyGen + " -out '" + otherKey + "'");
  maker.Run("openssl req" + aTool + " -new -x509 -days 3650 -" + aDigest + " -key '" + otherKey +
            "' -subj '/CN=Another CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -out '" +
            other + "'");
  gencrl("other-ca", other, otherKey, maker.Config("other-ca", "01", "", line("4243")), now - 3600, later);
}

}  // namespace crlcount

// The material crlcount::MakeCountingFiles made into aWork (or a copy of
// that folder), read from its files.
inline TCrlCountingKinds ReadCrlCountingKinds(const std::string& aWork) {
  const auto read = [&](const std::string& aName) { return CrlFileText(aWork + "/" + aName); };
  TCrlCountingKinds kinds;
  kinds.Dir = aWork;
  kinds.SerialA = read("serial-a");
  kinds.SerialB = read("serial-b");
  kinds.Base = read("base.crl");
  kinds.BaseDer = read("base.der");
  kinds.UserOnly = read("user-only.crl");
  kinds.UserOnlyAB = read("user-only-ab.crl");
  kinds.CaOnly = read("ca-only.crl");
  kinds.Partition1 = read("p1.crl");
  kinds.Partition2 = read("p2.crl");
  kinds.Emergency = read("emergency.crl");
  kinds.CrlSignerCert = read("crl-signer.pem");
  kinds.CrlSignerKey = aWork + "/crl-signer.key";
  kinds.CrlSignerCrl = read("crl-signer.crl");
  kinds.PrintableIssuer = read("printable-issuer.crl");
  kinds.CaseIssuer = read("case-issuer.crl");
  kinds.PrintableIssuerCaFileCheck = read("printable-issuer.cafile");
  kinds.CaseIssuerCaFileCheck = read("case-issuer.cafile");
  kinds.OtherCaCert = read("other-ca.pem");
  kinds.OtherCaKey = aWork + "/other-ca.key";
  kinds.OtherCaCrl = read("other-ca.crl");
  return kinds;
}

// The CA of aCaCert and aCaKey (PEM files of a self-signed CA whose
// subject writes its DirectoryStrings in UTF8String, openssl's default, with
// characters a PrintableString allows) makes the material into aWork (a
// folder of the caller's own); aRevokedA and aRevokedB are PEM certificates
// the CA issued, of different serials. aKeyGen, aTool and aDigest as for
// MakeCrlKinds (crl_kinds.h): the options of "openssl genpkey" for a new
// key of the CA's algorithm (" -algorithm RSA -pkeyopt rsa_keygen_bits:2048",
// " -engine gost -algorithm gost2001 -pkeyopt paramset:A"), what follows
// the openssl command before its own options (" -engine gost" for GOST
// keys, else empty), and the digest's name ("sha256", "md_gost94"). Every
// CRL is checked with openssl ("verify OK" against its signer) before it is
// handed out; throws when anything fails.
//
// Made once per test pass for the same CA, certificates and options
// (CachedCrlMaterial, crl_pair.h) and copied into aWork: the base is then
// up to two hours old, every CRL but the emergency one current, the
// emergency one expired, and their order stays.
inline TCrlCountingKinds CachedCrlCountingKinds(const std::string& aWork, const std::string& aCaCert,
                                                const std::string& aCaKey, const std::string& aRevokedA,
                                                const std::string& aRevokedB, const std::string& aKeyGen,
                                                const std::string& aTool, const std::string& aDigest) {
  std::string options = aKeyGen + '\n' + aTool + '\n' + aDigest;
#ifdef CX_BUILD_DIR
  options += '\n' + FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/support/crl_counting_kinds.h");
#endif
  CachedCrlMaterial("crl-counting-kinds", aWork, options, {aCaCert, aCaKey, aRevokedA, aRevokedB},
                    [&](const std::string& aOut) {
                      crlcount::MakeCountingFiles(aOut, aCaCert, aCaKey, aRevokedA, aRevokedB, aKeyGen, aTool, aDigest);
                    });
  return ReadCrlCountingKinds(aWork);
}

// A CRL of the other CA of aKinds listing aEntries serials (0x10000000 and
// on; no certificate here has one), number 2, thisUpdate an hour ago,
// nextUpdate in 30 days, in DER: a large CRL of a key that is not the CA's,
// to make every read of a CRL folder long. Made once per test pass
// (CachedCrlMaterial) into aWork (a folder of the caller's own, not
// aKinds.Dir), checked with openssl against the other CA; its path
// (aWork/large.crl). aTool and aDigest as for CachedCrlCountingKinds.
inline std::string CachedLargeCrl(const std::string& aWork, const TCrlCountingKinds& aKinds, const std::string& aTool,
                                  const std::string& aDigest, size_t aEntries = 100000) {
  std::string options = aTool + '\n' + aDigest + '\n' + std::to_string(aEntries);
#ifdef CX_BUILD_DIR
  options += '\n' + FixtureFileText(std::string(CX_SOURCE_DIR) + "/tests/support/crl_counting_kinds.h");
#endif
  const std::string otherCert = aKinds.Dir + "/other-ca.pem";
  CachedCrlMaterial("crl-large", aWork, options, {otherCert, aKinds.OtherCaKey}, [&](const std::string& aOut) {
    const std::time_t now = std::time(nullptr);
    const std::string expiry = CrlTime(now + 30 * 86400).substr(2), revoked = CrlTime(now - 7200).substr(2);
    std::string database;
    database.reserve(aEntries * 48);
    char serial[16];
    for (size_t i = 0; i < aEntries; ++i) {
      std::snprintf(serial, sizeof serial, "%08zX", size_t(0x10000000) + i);
      database += "R\t" + expiry + "\t" + revoked + "\t" + serial + "\tunknown\t/CN=X\n";
    }
    files::WriteFile(aOut + "/large.txt", database);
    files::WriteFile(aOut + "/large.num", "02\n");
    files::WriteFile(aOut + "/large.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + aOut + "/large.txt\ncrlnumber=" +
                                              aOut + "/large.num\ndefault_md=" + aDigest + "\n");
    CrlCommand("openssl ca" + aTool + " -cert '" + otherCert + "' -keyfile '" + aKinds.OtherCaKey + "' -config '" +
                   aOut + "/large.cnf' -gencrl -crl_lastupdate " + CrlTime(now - 3600) + " -crl_nextupdate " +
                   CrlTime(now + 30 * 86400) + " -out '" + aOut + "/large.pem'",
               true);
    CrlCommand("openssl crl -in '" + aOut + "/large.pem' -outform DER -out '" + aOut + "/large.crl'");
    const std::string seen = CrlCommand(CrlCheckPrefix(aOut, aTool) + "openssl crl -inform DER -in '" + aOut +
                                            "/large.crl' -CAfile '" + otherCert + "' -noout",
                                        true);
    if (seen.find("verify OK") == std::string::npos) throw std::runtime_error("large CRL not verified: " + seen);
    std::filesystem::remove(aOut + "/large.txt");
    std::filesystem::remove(aOut + "/large.pem");
  });
  return aWork + "/large.crl";
}

// What "openssl verify -crl_check" said of a certificate.
struct TOpensslCrlVerdict {
  bool Ok = false;                  // it printed "<certificate>: OK"
  std::vector<std::string> Errors;  // the text of each "error N at D depth lookup: <text>", in order
  std::string Text;                 // everything it wrote
  // Whether one of its errors is aError ("certificate revoked", "CRL has
  // expired", "unable to get certificate CRL").
  bool Says(const std::string& aError) const {
    for (const std::string& e : Errors)
      if (e == aError) return true;
    return false;
  }
  // "OK", or its errors joined by "; ": for messages.
  std::string Summary() const {
    if (Ok && Errors.empty()) return "OK";
    std::string s = Ok ? "OK after " : "";
    for (size_t i = 0; i < Errors.size(); ++i) s += (i ? "; " : "") + Errors[i];
    return s.empty() ? Text : s;
  }
};

// openssl's verdict on aCert (a PEM or DER certificate file) with
// "openssl verify -crl_check -CAfile <every certificate of aCaFolder>
// -CRLfile <each of aCrlFiles> aCert" (aTool as for the makers: " -engine
// gost" for GOST). openssl continues after an expired or not yet valid CRL
// and after an unhandled critical extension, so Errors may hold those and
// the verdict that follows. The CA bundle and a PEM copy of the
// certificate are written into aWork (a folder of the caller's own) and
// removed.
//
// The bundle holds the CA folder's certificates in the order of their file
// names, and openssl takes as a certificate's issuer the first certificate
// of the issuer's name it meets (the certificates here carry no authority
// key identifier): with the CRL signer (CA:FALSE, the CA's name) in the CA
// folder, name its file so that it sorts after the CA's, or openssl builds
// the chain through it ("invalid CA certificate"). openssl has no extended
// CRL support here: a CRL the CRL signer signed is a "CRL signature
// failure" to it.
inline TOpensslCrlVerdict OpensslCrlVerdict(const std::string& aWork, const std::string& aCaFolder,
                                            const std::vector<std::string>& aCrlFiles, const std::string& aCert,
                                            const std::string& aTool) {
  namespace fs = std::filesystem;
  fs::create_directories(aWork);
  // The CA folder's certificates (PEM files as they are, DER as PEM), in
  // the order of their names.
  const auto asPem = [](const std::string& aFile) {
    const std::string bytes = CrlFileText(aFile);
    if (bytes.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
      return bytes.back() == '\n' ? bytes : bytes + "\n";
    if (!bytes.empty() && uint8_t(bytes[0]) == 0x30) return crlcount::DerToPem(bytes, "CERTIFICATE");
    return std::string();
  };
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(aCaFolder))
    if (entry.is_regular_file()) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  std::string bundle;
  for (const std::string& name : names) bundle += asPem(name);
  static std::atomic<int> made{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++made);
  const std::string bundleFile = aWork + "/verify-ca-" + tag + ".pem",
                    certFile = aWork + "/verify-cert-" + tag + ".pem";
  files::WriteFile(bundleFile, bundle);
  files::WriteFile(certFile, asPem(aCert));
  std::string command = "openssl verify" + aTool + " -crl_check -CAfile '" + bundleFile + "'";
  for (const std::string& crl : aCrlFiles) command += " -CRLfile '" + crl + "'";
  command += " '" + certFile + "'";
  TOpensslCrlVerdict verdict;
  int status = 0;
  verdict.Text = files::Shell("{ { " + command + "; } 2>&1; }", &status);
  const std::string lookup = " depth lookup: ";
  for (size_t at = 0; at < verdict.Text.size();) {
    size_t end = verdict.Text.find('\n', at);
    if (end == std::string::npos) end = verdict.Text.size();
    const std::string text = verdict.Text.substr(at, end - at);
    const size_t found = text.find(lookup);
    if (text.rfind("error ", 0) == 0 && found != std::string::npos)
      verdict.Errors.push_back(text.substr(found + lookup.size()));
    if (text == certFile + ": OK") verdict.Ok = true;
    at = end + 1;
  }
  fs::remove(bundleFile);
  fs::remove(certFile);
  return verdict;
}

// The same with every regular file of aCrlFolder as a CRL file, in the
// order of their names.
inline TOpensslCrlVerdict OpensslCrlFolderVerdict(const std::string& aWork, const std::string& aCaFolder,
                                                  const std::string& aCrlFolder, const std::string& aCert,
                                                  const std::string& aTool) {
  std::vector<std::string> crls;
  for (const auto& entry : std::filesystem::directory_iterator(aCrlFolder))
    if (entry.is_regular_file()) crls.push_back(entry.path().string());
  std::sort(crls.begin(), crls.end());
  return OpensslCrlVerdict(aWork, aCaFolder, crls, aCert, aTool);
}

}  // namespace cxtest
