#include "tok_certinfo.h"

#include <string_view>

#include "MIMECODE.h"
#include "crtinfo.h"
#include "cx_results_token.h"
#include "platform/platform.h"

namespace token {

namespace {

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

// The process-wide reader, loaded on first use when the library's own
// start did not load it.
mpro::TIntelProvider* Reader() {
  if (!mpro::IntelProvider()) mpro::LoadProvider();
  return mpro::IntelProvider();
}

int32_t ConvertInfo(mpro::TIntelProvider& aReader, mpro::TCertInfo& info, TCertInfo& aInfo);

}  // namespace

int32_t IntelGetCertInfo(const std::vector<uint8_t>& aCert, TCertInfo& aInfo) {
  aInfo = {};
  mpro::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  std::vector<uint8_t> bytes = aCert;
  mpro::TCertInfo info;
  const int32_t r = reader->GetCertInfo(bytes, info);
  if (r != 0) return r;
  return ConvertInfo(*reader, info, aInfo);
}

int32_t IntelGetSignInfo(const void* aSign, int32_t aSignSize, TCertInfo& aInfo) {
  aInfo = {};
  mpro::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  mpro::TCertInfo info;
  const int32_t r = reader->GetSignInfo(aSign, aSignSize, info);
  if (r != 0) return r;
  return ConvertInfo(*reader, info, aInfo);
}

bool IntelGetSignUID(const void* aSign, int32_t aSignSize, std::string& aUID) {
  aUID.clear();
  mpro::TIntelProvider* reader = Reader();
  if (!reader) return false;
  std::u16string uid;
  if (!reader->GetSignUID(aSign, aSignSize, uid)) return false;
  aUID = plat::Utf16ToAnsi(uid);
  return true;
}

int32_t IntelAddSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 int32_t& aNewSignSize, void* aNewSign, const std::string& aValue) {
  mpro::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  return reader->AddSignerUnauthAttr(aOID, aSign, aSignSize, aValue, aNewSign, aNewSignSize);
}

int32_t IntelGetSignerUnauthAttr(const std::string& aOID, const void* aSign, int32_t aSignSize,
                                 std::string& aValue) {
  aValue.clear();
  mpro::TIntelProvider* reader = Reader();
  if (!reader) return CX_TOKEN_INIT_FAILED;
  // A signature without unsigned attributes is an error here.
  return reader->GetSignerUnauthAttr(aOID, aSign, aSignSize, aValue, mpro::TUnauthAttrMissing::Error);
}

namespace {
int32_t ConvertInfo(mpro::TIntelProvider& aReader, mpro::TCertInfo& info, TCertInfo& aInfo) {
  mpro::TIntelProvider* reader = &aReader;
  int32_t r = 0;
  aInfo.UID = plat::Utf16ToAnsi(info.UID);
  aInfo.PubData = info.PubData;
  aInfo.SigData = info.SigData;
  aInfo.SubjectDer = info.derSubject;
  // The serial as a DER INTEGER, encoded by the reader's library.
  if (!info.derSerial.empty()) {
    CRYPT_INTEGER_BLOB blob{DWORD(info.derSerial.size()), info.derSerial.data()};
    int32_t size = 0;
    r = reader->EncodeExtension(X509_MULTI_BYTE_INTEGER, &blob, nullptr, size);
    if (r != 0) return r;
    aInfo.SerialDer.resize(size_t(size));
    r = reader->EncodeExtension(X509_MULTI_BYTE_INTEGER, &blob, aInfo.SerialDer.data(), size);
    if (r != 0) return r;
    aInfo.SerialDer.resize(size_t(size));
  }
  const mpro::TCertInfoName& s = info.Subject;
  const std::pair<const char*, const std::u16string*> names[] = {
      {"CN", &s.CN},       {"E", &s.E},          {"O", &s.O},         {"OU", &s.OU},
      {"L", &s.L},         {"S", &s.S},          {"C", &s.C},         {"T", &s.T},
      {"OGRN", &s.OGRN},   {"OGRNIP", &s.OGRNIP}, {"SNILS", &s.SNILS}, {"INN", &s.INN},
      {"STREET", &s.STREET}};
  for (const auto& [name, value] : names)
    if (!value->empty()) aInfo.Subject.emplace_back(name, plat::Utf16ToUtf8(*value));
  return 0;
}
}  // namespace

int32_t IntelGetReportByCert(const std::vector<uint8_t>& aCert, std::u16string& aReport) {
  Reader();
  return mpro::IntelGetReportByCert(aCert, aReport);
}

int32_t IntelGetReportByReq(const std::vector<uint8_t>& aReq, std::u16string& aReport) {
  Reader();
  return mpro::IntelGetReportByReq(aReq, aReport);
}

bool DecodePEMCertificate(const std::vector<uint8_t>& aData, std::vector<uint8_t>& aDer) {
  if (AsText(aData).find("-----BEGIN ") == std::string_view::npos) return false;
  std::vector<uint8_t> bytes = aData;
  if (!mpro::DecodePEMCertificate(bytes) || bytes == aData) return false;
  aDer.swap(bytes);
  return true;
}

std::string CertificateToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kCertBegin, kCertEnd);
}

std::string RequestToPEM(const std::vector<uint8_t>& aData) {
  return ToPEM(aData, kReqBegin, kReqEnd);
}

}  // namespace token
