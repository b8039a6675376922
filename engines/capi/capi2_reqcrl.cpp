// The wrapper's reports on certificate requests, CRLs and the signing time
// of a signature, and the UID of a request.
#include <cstring>
#include <vector>

#include "CrlFacts.h"
#include "RWSyncs.h"
#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Capacity of the buffer that GetUIDFromReqFile reads a request file into.
constexpr int32_t kRequestFileMax = 4096;

// Decodes a request given as text (PEM or DER) into its info block and its DER bytes.
int32_t DecodeRequestBuffer(const capi_reports::TReportApi& aApi, const void* aBuffer, uint32_t aSize,
                            std::vector<uint64_t>& aRequest, std::vector<uint8_t>& aDer) {
  // The decoded info block goes into a vector of 64-bit words, so the CERT_REQUEST_INFO read from
  // its start is aligned.
  return capi_reports::DecodeCertificateRequestText(aApi, static_cast<const BYTE*>(aBuffer), aSize, aRequest, aDer);
}

}  // namespace

// bReq turns true once the buffer decodes as a request. The report body is built from the decoded
// info and the DER bytes together, and both vectors live until it is built.
int32_t TCryptoAPI20_DLL::GetPublicKeyReportByRequestBuffer(const void* RequestBuffer, uint32_t RequestBufferSize,
                                                            bool& bReq, std::u16string& aReport) {
  bReq = false;
  aReport.clear();
  std::vector<uint64_t> request;
  std::vector<uint8_t> der;
  const capi_reports::TReportApi api = ReportApi();
  const int32_t result = DecodeRequestBuffer(api, RequestBuffer, RequestBufferSize, request, der);
  if (result != 0) return result;
  bReq = true;
  aReport = capi_reports::GetRequestReportBody(api, *reinterpret_cast<const CERT_REQUEST_INFO*>(request.data()),
                                               der.data(), DWORD(der.size()));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportHeaderByRequestBuffer(const void* RequestBuffer,
                                                                  uint32_t RequestBufferSize,
                                                                  std::u16string& aReport) {
  aReport.clear();
  std::vector<uint64_t> request;
  std::vector<uint8_t> der;
  const capi_reports::TReportApi api = ReportApi();
  const int32_t result = DecodeRequestBuffer(api, RequestBuffer, RequestBufferSize, request, der);
  // Only the subject name goes into the header; on a decode failure the report stays empty and the
  // error is returned.
  if (result == 0)
    aReport = capi_reports::GetNameReport(api, reinterpret_cast<const CERT_REQUEST_INFO*>(request.data())->Subject, u"");
  return result;
}

namespace {

// For the two serial-number locations a fixed text is returned instead of a value; every other
// location is looked up in the request subject through GetUIDFromName.
std::u16string RequestUID(TCryptoAPI20_DLL& aWrapper, const std::vector<uint64_t>& aRequest,
                          const std::u16string& aLocation) {
  if (aLocation == u"SN" || aLocation == u"QZK_SN") return u"Certificate Serial Number";
  return aWrapper.GetUIDFromName(reinterpret_cast<const CERT_REQUEST_INFO*>(aRequest.data())->Subject, aLocation);
}

}  // namespace

int32_t TCryptoAPI20_DLL::GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const std::u16string& aUIDLocation,
                                              std::u16string& UID) {
  UID.clear();
  // A null buffer, or a size of 0 or less, is refused before any decoding.
  if (!aReqBuf || aReqSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  std::vector<uint64_t> request;
  // Here the buffer is decoded as it is, while the file path below goes through the text decoder,
  // which also takes PEM.
  const int32_t result =
      capi_reports::DecodeCertificateRequest(ReportApi(), static_cast<const BYTE*>(aReqBuf), DWORD(aReqSize), request);
  if (result != 0) return result;
  UID = RequestUID(*this, request, aUIDLocation);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqFile(const std::u16string& aReqFile, const std::u16string& aUIDLocation,
                                            std::u16string& UID) {
  UID.clear();
  std::vector<uint8_t> bytes(kRequestFileMax, 0);
  int32_t length = kRequestFileMax;
  // A larger file does not fit the buffer and is refused by the read.
  if (!ReadFileToBuffer(aReqFile, bytes.data(), length)) return CX_CAPI_FILE_OPERATION;
  std::vector<uint64_t> request;
  std::vector<uint8_t> der;
  const int32_t result =
      capi_reports::DecodeCertificateRequestText(ReportApi(), bytes.data(), DWORD(length), request, der);
  if (result != 0) return result;
  UID = RequestUID(*this, request, aUIDLocation);
  return 0;
}

// Writes the CRL text and then, only when the public key objects initialize, a CheckRes line: 0
// when TrustedCRLSigner finds an issuer-list certificate that signed the CRL, 7 otherwise. When
// initialization fails there is no CheckRes line at all. Past the null test the return is always
// 0.
int32_t TCryptoAPI20_DLL::GetCRLReportByContext(const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT aCrl,
                                                bool bAddRList, std::u16string& aReport) {
  aReport.clear();
  if (!aCrl || !aCrl->pCrlInfo) return CX_CAPI_CRL_FILE_OPERATION;
  aReport = capi_reports::GetCRLReportText(ReportApi(), *aCrl->pCrlInfo, bAddRList);
  bool ready = false, verified = false;
  {
    // Initialization and the signer lookup share one lock, so the issuer list cannot change
    // between them.
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    ready = InitPublicKeyObjects(PubKeyIdent, false) == 0;
    // Checked: a certificate of the issuer list that may sign CRLs signed
    // it.
    if (ready)
      if (PCCERT_CONTEXT signer = TrustedCRLSigner(aCrl, TCRLSigners::IssuerList)) {
        verified = true;
        // The signer context only shows that a signer exists and is released at once.
        FCrypt32.FCertFreeCertificateContext(signer);
      }
  }
  if (ready)
    aReport += std::u16string(capi_reports::kCrLf) + u"CheckRes=" + (verified ? u"0" : u"7") + capi_reports::kCrLf;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCRLReportByFile(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& UserCRLFile,
                                             bool bAddRList, std::u16string& aReport) {
  aReport.clear();
  PCCRL_CONTEXT crl = nullptr;
  const int32_t result = LoadCRLFromFile(UserCRLFile, crl);
  if (result != 0) return result;
  // A load that reports success but gives no context still counts as a CRL file error.
  if (!crl) return CX_CAPI_CRL_FILE_OPERATION;
  const int32_t report = GetCRLReportByContext(PubKeyIdent, crl, bAddRList, aReport);
  FCrypt32.FCertFreeCRLContext(crl);
  return report;
}

// Reports every CRL of the issuer store, with the separator placed only between entries. The lock
// is recursive, which GetCRLReportByContext needs because it takes the same lock again for each
// CRL. When initialization fails, 0 is returned before the report is cleared, so the caller's text
// is left as it was.
int32_t TCryptoAPI20_DLL::GetCRLsReport(const TPubKeyIdentifiers& PubKeyIdent, bool bAddRList, std::u16string& aReport) {
  if (!FCrypt32.FCertEnumCRLsInStore) return -1;
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  if (InitPublicKeyObjects(PubKeyIdent, false) != 0) return 0;
  aReport.clear();
  if (!FIssuerCertificateStore) return 0;
  const std::u16string separator = u"\r\n\r\nEND_OF_CRL\r\n\r\n";
  // Passing the previous CRL to CertEnumCRLsInStore releases it, so each context is freed in turn
  // and nothing is left once the enumeration returns null.
  for (PCCRL_CONTEXT crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, nullptr); crl;
       crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, crl)) {
    std::u16string one;
    GetCRLReportByContext(PubKeyIdent, crl, bAddRList, one);
    if (!aReport.empty()) aReport += separator;
    aReport += one;
  }
  return 0;
}

// Collects SignTime lines from the signed attributes of signer 0 of a detached signature. Any
// failure along the way gives an empty or partial report, never an error code.
std::u16string TCryptoAPI20_DLL::GetSignReport(const void* aSign, uint32_t aSignSize) {
  std::u16string report;
  if (!aSign || aSignSize == 0) return report;
  HCRYPTMSG msg = FCrypt32.FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, FProviderHandle, nullptr, nullptr);
  if (!msg) return report;
  if (FCrypt32.FCryptMsgUpdate(msg, static_cast<const BYTE*>(aSign), aSignSize, TRUE)) {
    DWORD size = 0;
    if (FCrypt32.FCryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &size) && size) {
      // The attributes are read into 64-bit words for alignment, one word more than size needs: a
      // size of 100 gives 13 words, which is 104 bytes.
      std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
      if (FCrypt32.FCryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, buffer.data(), &size)) {
        const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
        for (DWORD i = 0; i < attrs->cAttr; ++i) {
          const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[i];
          // Only a signing-time attribute with at least one value is read, and only its first
          // value; each such attribute adds one line.
          if (!attr.pszObjId || std::strcmp(attr.pszObjId, "1.2.840.113549.1.9.5") != 0 || attr.cValue == 0) continue;
          FILETIME time{};
          DWORD timeSize = sizeof time;
          // A value that does not decode as a UTC time adds no line.
          if (FCrypt32.FCryptDecodeObject(kEncoding, PKCS_UTC_TIME, attr.rgValue[0].pbData, attr.rgValue[0].cbData, 0,
                                          &time, &timeSize))
            report += u"SignTime=" + capi_reports::FormatFileTime(time, false) + capi_reports::kCrLf;
        }
      }
    }
  }
  FCrypt32.FCryptMsgClose(msg);
  return report;
}

}  // namespace capi
