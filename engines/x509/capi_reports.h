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
  // The message calls of the CMC request decoding (optional: without them
  // a CMC request does not decode).
  HCRYPTMSG(CAPI_CALL* CryptMsgOpenToDecode)(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                             HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                             PCMSG_STREAM_INFO pStreamInfo) = nullptr;
  BOOL(CAPI_CALL* CryptMsgUpdate)(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) = nullptr;
  BOOL(CAPI_CALL* CryptMsgGetParam)(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                    DWORD* pcbData) = nullptr;
  BOOL(CAPI_CALL* CryptMsgClose)(HCRYPTMSG hCryptMsg) = nullptr;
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
  // A CMC message without a tagged request.
  int32_t NoCmcRequestCode = 85;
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
  options.NoCmcRequestCode = -26;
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
// Logs "Error %d: %s. %s" (the thread's last error, the step, the system's
// message) and answers the code.
int32_t LogLastError(const std::u16string& aStep);

// The lines of an alternative name (AltE=, AltDNS=, AltURL=, AltIP=,
// AltREGID= and the known other names), each with the prefix and CR LF.
std::u16string GetAltNameReport(const TReportApi& Api, const CERT_ALT_NAME_INFO& aNames,
                                const std::u16string& aPrefix);
// Subject alternative name without prefix, issuer alternative name with "I".
std::u16string GetAltNamesReport(const TReportApi& Api, const CERT_INFO& aInfo);
// SecNotBefore=/SecNotAfter= of the private key usage period; empty when an
// element is not a 17-byte time.
std::u16string GetPrivateKeyPeriodReport(const TReportApi& Api, const CERT_INFO& aInfo);
// AkiSN=, AkiKId= and the AkiSubject name lines, each behind the prefix.
std::u16string GetAuthorityKeyIdReport(const TReportApi& Api, const CERT_AUTHORITY_KEY_ID2_INFO& aKeyId,
                                       const std::u16string& aPrefix, const TReportOptions& Options = {});
std::u16string GetAuthorityKeyIdExtReport(const TReportApi& Api, const CERT_INFO& aInfo,
                                          const TReportOptions& Options = {});
// The CR and PreviousCert authority-key-identifier lines.
std::u16string GetCertLinksReport(const TReportApi& Api, const CERT_INFO& aInfo, const TReportOptions& Options = {});
// The indented lines of the CRL distribution points.
std::u16string GetCRLDistPointsReport(const TReportApi& Api, const CERT_INFO& aInfo);
// The encoded value of the first other name 2.5.4.12 of the subject
// alternative name in hex; empty without one.
std::u16string GetRGKeyNumReport(const TReportApi& Api, const CERT_INFO& aInfo);
// KAKeyID= and KASKU= of the key attributes, no CR LF at the end.
std::u16string GetKeyAttributesReport(const TReportApi& Api, const CERT_INFO& aInfo);

// The header lines of a certificate: subject, SN=, issuer with prefix "I",
// SKU=, PKU=, SPKId=, RGKeyNum=, SKName= (when a container name is given
// and the header is not plain), the authority key identifier, CRLDp=, the
// key attributes and the signature lines of the encoded certificate.
std::u16string GetCertHeaderReport(const TReportApi& Api, const CERT_INFO& aInfo, const BYTE* aEncoded,
                                   DWORD aEncodedSize, const TReportOptions& Options = {},
                                   const std::u16string& aContainerName = {});
// CertVer=, the alternative names, the private key period and the
// certificate links: what the report on certificate bytes adds to the header.
std::u16string GetCertTailReport(const TReportApi& Api, const CERT_INFO& aInfo, const TReportOptions& Options = {});

// ---- Requests ----
// A request decoded into aRequest (a CERT_REQUEST_INFO in at most
// Options.RequestBufferSize bytes): the bytes as a signed PKCS#10 request,
// else as a CMC message that carries one. 0, Options.TooSmallCode for a
// request larger than the buffer, Options.NoCmcRequestCode for a CMC body
// without a tagged request, else the failing call's code.
int32_t DecodeCertificateRequest(const TReportApi& Api, const BYTE* aData, DWORD aSize,
                                 std::vector<uint64_t>& aRequest, const TReportOptions& Options = {});
// The same, and when the bytes do not decode, again on the DER of their
// PEM or Base64 text (15 when the text does not decode); aDer receives the
// bytes that decoded.
int32_t DecodeCertificateRequestText(const TReportApi& Api, const BYTE* aData, DWORD aSize,
                                     std::vector<uint64_t>& aRequest, std::vector<uint8_t>& aDer,
                                     const TReportOptions& Options = {});
// The extended key usages of the request's extension attributes: 0 with
// the text, Options.EmptyCode for an empty list, Options.AbsentCode without.
int32_t GetRequestExtKeyUsageReport(const TReportApi& Api, const CERT_REQUEST_INFO& aRequest, std::u16string& aText,
                                    const TReportOptions& Options = {});
// The body of a request report: PKU=, SKU=, PKeyAlg=, the PKey= block, the
// request's own signature lines, alternative names, SPKId= and the key
// attribute validity, of the request and its DER bytes.
std::u16string GetRequestReportBody(const TReportApi& Api, const CERT_REQUEST_INFO& aRequest, const BYTE* aDer,
                                    DWORD aDerSize, const TReportOptions& Options = {});

// ---- CRLs ----
// The lines of one CRL: issuer lines with "I", NotBefore=/NotAfter=,
// CRLSN=, the issuer's key identifier lines and, when asked, the RList=
// block followed by CR LF.
std::u16string GetCRLReportText(const TReportApi& Api, const CRL_INFO& aCrl, bool aAddRList,
                                const TReportOptions& Options = {});

}  // namespace capi_reports
