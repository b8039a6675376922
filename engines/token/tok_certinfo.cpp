#include "tok_certinfo.h"

#include <atomic>
#include <string_view>

#include "MIMECODE.h"
#include "cx_results_token.h"

namespace token {

namespace {

std::atomic<const TCertReader*> gReader{nullptr};

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kReqBegin = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr std::string_view kReqEnd = "-----END CERTIFICATE REQUEST-----";

std::string_view AsText(const std::vector<uint8_t>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string ToPEM(const std::vector<uint8_t>& aData, std::string_view aBegin,
                  std::string_view aEnd) {
  if (aData.empty()) return {};
  const std::string_view text = AsText(aData);
  if (text.find(aBegin) != std::string_view::npos) return std::string(text);
  const std::string b64 = EncodeBufferToString(aData.data(), int32_t(aData.size()));
  std::string r(aBegin);
  r += "\r\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    if (i) r += "\r\n";
    r += b64.substr(i, 64);
  }
  r += "\r\n";
  r += aEnd;
  return r;
}

// DER bytes of the input: PEM decoded, anything else unchanged.
std::vector<uint8_t> Der(const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(aData, der)) return der;
  return aData;
}

}  // namespace

void SetCertReader(const TCertReader* aReader) { gReader.store(aReader); }

int32_t IntelGetCertInfo(const std::vector<uint8_t>& aCert, TCertInfo& aInfo) {
  aInfo = {};
  const TCertReader* r = gReader.load();
  if (!r || !r->GetCertInfo) return CX_TOKEN_NOT_SUPPORTED;
  const std::vector<uint8_t> der = Der(aCert);
  return r->GetCertInfo(der.data(), der.size(), aInfo);
}

int32_t IntelGetReportByCert(const std::vector<uint8_t>& aCert, std::u16string& aReport) {
  aReport.clear();
  const TCertReader* r = gReader.load();
  if (!r || !r->ReportByCert) return CX_TOKEN_NOT_SUPPORTED;
  const std::vector<uint8_t> der = Der(aCert);
  return r->ReportByCert(der.data(), der.size(), aReport);
}

int32_t IntelGetReportByReq(const std::vector<uint8_t>& aReq, std::u16string& aReport) {
  aReport.clear();
  const TCertReader* r = gReader.load();
  if (!r || !r->ReportByReq) return CX_TOKEN_NOT_SUPPORTED;
  const std::vector<uint8_t> der = Der(aReq);
  return r->ReportByReq(der.data(), der.size(), aReport);
}

bool DecodePEMCertificate(const std::vector<uint8_t>& aData, std::vector<uint8_t>& aDer) {
  const std::string_view text = AsText(aData);
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  const size_t bodyStart = text.find("-----", begin + 11);
  if (bodyStart == std::string_view::npos) return false;
  const size_t body = bodyStart + 5;
  const size_t end = text.find("-----END ", body);
  if (end == std::string_view::npos) return false;
  std::string b64;
  for (char c : text.substr(body, end - body))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64 += c;
  try {
    aDer = DecodeBase64ToBytes(b64);
  } catch (...) {
    return false;
  }
  return !aDer.empty();
}

std::string CertificateToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kCertBegin, kCertEnd);
}

std::string RequestToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kReqBegin, kReqEnd);
}

}  // namespace token
