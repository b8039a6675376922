// What the token engine reads from certificates and requests, and the PEM
// text forms of certificate data.
//
// Certificate information and reports come from the process-wide
// certificate information reader (crtinfo, over the CryptoAPI library bound
// by name). The engine only walks the elements of the token's own DER
// signatures in place, to add the unsigned attribute and to key the cache
// of signer information.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace token {

struct TCertInfo {
  std::string UID;                   // serial number in hexadecimal, most significant byte first
  std::vector<uint8_t> PubData;      // public key value (the OCTET STRING of the key bits)
  std::vector<uint8_t> SigData;
  std::vector<uint8_t> SerialDer;    // DER INTEGER of the serial number
  std::vector<uint8_t> SubjectDer;   // DER Name of the subject
  // Subject values by short name ("CN", "C", "S", "L", "O", "OU", "T", "E",
  // "OGRN", "OGRNIP", "SNILS", "INN", "STREET"), values in UTF-8.
  std::vector<std::pair<std::string, std::string>> Subject;

  // The first value of a short name, empty when absent.
  std::string SubjectValue(const std::string& aName) const {
    for (const auto& [n, v] : Subject)
      if (n == aName) return v;
    return {};
  }
};

// Thin calls of the reader (PEM input is taken as well).
int32_t IntelGetCertInfo(const std::vector<uint8_t>& aCert, TCertInfo& aInfo);
int32_t IntelGetReportByCert(const std::vector<uint8_t>& aCert, std::u16string& aReport);
int32_t IntelGetReportByReq(const std::vector<uint8_t>& aReq, std::u16string& aReport);
// The signer's certificate information of a CMS signature (kept per
// certificates and signer identifier, so each certificate is decoded once);
// the signer's UID from the signer information alone.
int32_t IntelGetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& aInfo);
bool IntelGetSignUID(const void* aSign, int32_t aSignSize, std::string& aUID);
// One more unsigned attribute of the first signer (see the reader's
// AddSignerUnauthAttr), and the value of the first one when it has aOID (a
// signature without unsigned attributes gives the platform's code). A DER
// signature of one signer without unsigned attributes gets the attribute
// appended in place, byte for byte what the reader writes.
int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 int32_t& aNewSignSize, void* aNewSign, const std::string& aValue);
int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 std::string& aValue);

// True when the bytes hold the begin marker of a PEM certificate (or of
// any PEM block), and then aDer receives the Base64 body decoded.
bool DecodePEMCertificate(const std::vector<uint8_t>& aData, std::vector<uint8_t>& aDer);
// PEM text of DER bytes: the begin marker, CR LF, Base64 in lines of 64
// characters joined by CR LF, CR LF, the end marker (no line end after it).
// Input that already holds the begin marker is returned unchanged; empty
// input gives empty text.
std::string CertificateToPEM(const std::vector<uint8_t>& aData);
std::string RequestToPEM(const std::vector<uint8_t>& aData);

}  // namespace token
