// Line builders of the certificate, request and CRL text reports: lines of
// name=value joined by CR LF. They decode through a small table of the
// CryptoAPI calls they need, so that any binding of crypt32 (the CryptoAPI
// engine's wrapper, the Message-PRO certificate reader) can serve them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define CAPI_API_NO_PROTOTYPES
#include "capi_api.h"

namespace capi_reports {

// The CryptoAPI calls the builders make.
struct TReportApi {
  BOOL(CAPI_CALL* CryptDecodeObject)(DWORD dwCertEncodingType, const char* lpszStructType,
                                     const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                     void* pvStructInfo, DWORD* pcbStructInfo) = nullptr;
  PCCRYPT_OID_INFO(CAPI_CALL* CryptFindOIDInfo)(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) = nullptr;
};

// How a report differs between its writers. The defaults are the CryptoAPI
// engine's report; ReaderOptions() gives the certificate information reader's.
struct TReportOptions {
  // Four-digit years in NotAfter= from this year on, in NotBefore= from
  // NotBeforeFourDigitsFrom on (0: never).
  int NotAfterFourDigitsFrom = 2080;
  int NotBeforeFourDigitsFrom = 2100;
  // Name lines: every key of the fixed list CN= ... ST= is written, empty
  // when the name lacks it, a repeated attribute by its last value, and
  // there are no FIO=, SNAME= or GN= lines. Off: one line per value of
  // every known attribute, absent ones left out.
  bool FixedNameLines = false;
  // The header leaves out the container name, the policies and the lines
  // that only the Avest providers write.
  bool PlainHeader = false;
  // The certificate report ends with its Thmb= line (no chain check lines).
  bool EndWithThumbprint = false;
  // The work buffer a request is decoded into; a larger request fails with
  // TooSmallCode.
  DWORD RequestBufferSize = 6200;
  // Results of a builder: nothing of the item there, an empty list, a
  // caller buffer too small.
  int32_t AbsentCode = 2;
  int32_t EmptyCode = 4;
  int32_t TooSmallCode = 5;
};

// The certificate information reader's report: fixed name lines, a plain
// header, the thumbprint last, a 4096-byte request buffer, -101 for an
// absent item and -117 for a too small buffer.
inline TReportOptions ReaderOptions() {
  TReportOptions options;
  options.FixedNameLines = true;
  options.PlainHeader = true;
  options.EndWithThumbprint = true;
  options.RequestBufferSize = 4096;
  options.AbsentCode = -101;
  options.EmptyCode = -101;
  options.TooSmallCode = -117;
  return options;
}

inline constexpr char16_t kCrLf[] = u"\r\n";

// dd-mm-yy hh:nn:ss of a UTC file time, the year with four digits when
// FourDigits; empty for a zero time.
std::u16string FormatFileTime(const FILETIME& aTime, bool FourDigits);
// The year of a UTC file time (0 for a zero time).
int FileTimeYear(const FILETIME& aTime);
// The names of the set bits of a key-usage byte and the byte in hex:
// "DigitalSignature;NonRepudiation(C0)", "(0)" for none.
std::u16string KeyUsageToStr(uint8_t aUsage);
// friendly name(OID);... of the OIDs.
std::u16string OIDListToStr(const TReportApi& Api, const char* const* aOIDs, DWORD aCount);
// The bytes in decimal joined by ".".
std::u16string BytesToDottedStr(const BYTE* aData, DWORD aSize);
// Caption + "name(OID)" or the bare OID, then ", Parameters: " and their hex
// when 1 to 200 bytes long.
std::u16string FormatAlgorithm(const TReportApi& Api, const std::u16string& aCaption,
                               const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm);

// CryptDecodeObject into an owned buffer (size query, then the value):
// false when either call fails; the buffer is aligned for the structures.
bool Decode(const TReportApi& Api, const char* aType, const BYTE* aData, DWORD aSize,
            std::vector<uint64_t>& aOut);
// The first extension with the OID, or nullptr.
const CERT_EXTENSION* FindExtension(const CERT_INFO& aInfo, const char* aOID);

// Prefix + key + "=" + value + CR LF for every known attribute of the name,
// keys in their fixed order, values in the name's order (see
// TReportOptions::FixedNameLines for the reader's form).
std::u16string GetNameReport(const TReportApi& Api, const CERT_NAME_BLOB& aName,
                             const std::u16string& aPrefix, const TReportOptions& Options = {});
// The key-usage text of the certificate; false without the extension.
bool GetKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo, std::u16string& aText);
// The extended key usages; empty without any.
std::u16string GetExtKeyUsageReport(const TReportApi& Api, const CERT_INFO& aInfo);
// The subject key identifier in hex; empty without one.
std::u16string GetKeySPKId(const TReportApi& Api, const CERT_INFO& aInfo);
// PKeyAlg=, NotAfter=/NotBefore= (both times non-zero) and the PKey=
// block of the key bytes, ending in an empty line.
std::u16string GetKeyValidityReport(const TReportApi& Api, const BYTE* aKey, DWORD aKeySize,
                                    const CRYPT_ALGORITHM_IDENTIFIER& aAlgorithm, const FILETIME& aNotAfter,
                                    const FILETIME& aNotBefore, const TReportOptions& Options = {});
// CertSignAlg= and the CertSign= block (ending in CR LF) of an encoded
// signed structure; false when it does not decode.
bool GetCertSignatureReport(const TReportApi& Api, const BYTE* aEncoded, DWORD aSize, std::u16string& aText);
// The header lines of a certificate: subject, SN=, issuer with prefix "I",
// SKU=, PKU=, SPKId=.
std::u16string GetCertHeaderReport(const TReportApi& Api, const CERT_INFO& aInfo,
                                   const TReportOptions& Options = {});

}  // namespace capi_reports
