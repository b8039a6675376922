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

// How a reader's report differs from the engine's.
struct TReportOptions {
  // Four-digit years in NotAfter= from this year on, in NotBefore= from
  // NotBeforeFourDigitsFrom on (0: never).
  int NotAfterFourDigitsFrom = 2080;
  int NotBeforeFourDigitsFrom = 2100;
};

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
// keys in their fixed order, values in the name's order.
std::u16string GetNameReport(const TReportApi& Api, const CERT_NAME_BLOB& aName,
                             const std::u16string& aPrefix);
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
std::u16string GetCertHeaderReport(const TReportApi& Api, const CERT_INFO& aInfo);

}  // namespace capi_reports
