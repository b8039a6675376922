// Reports of the Message-PRO engine's provider context: the fixed
// name=value reports and the library's whole texts of certificates and
// certificate requests, and the certificate information reader's reports.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crtinfo.h"
#include "cx_results_mpro.h"
#include "mpro_h.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace mpro {

using cx::x509::BufferToBytes;
using cx::x509::IntelGetReportByCert;
using cx::x509::IntelGetReportByReq;
using cx::x509::OidOf;
using cx::x509::TSubjectAttr;

namespace {

// Every report line ends with this pair; the key block closes with two of them.
const std::u16string kCrLf = u"\r\n";

using TNameAttr = cx::x509::TNameOid;
constexpr auto Named = cx::x509::NameOid;
// The order of this table is the order of the name lines in both reports. Each entry pairs the
// name written before "=" with the OID passed to FGetX509NameAttribute; the last three entries
// give their OID inline.
constexpr TNameAttr kNameAttrs[] = {
    Named(TSubjectAttr::CN),    Named(TSubjectAttr::C),
    Named(TSubjectAttr::S),     Named(TSubjectAttr::L),
    Named(TSubjectAttr::O),     Named(TSubjectAttr::OU),
    Named(TSubjectAttr::E),     Named(TSubjectAttr::T),
    Named(TSubjectAttr::INN),   Named(TSubjectAttr::OGRN),
    Named(TSubjectAttr::OGRNIP), Named(TSubjectAttr::SNILS),
    {u"SNAME", "2.5.4.4"},      {u"GN", "2.5.4.42"},
    {u"ST", OidOf(TSubjectAttr::STREET)},
};

// "dd.mm.yyyy hh:mm:ss" as "dd-mm-yy hh:mm:ss"; a year from 2080 on keeps
// its four digits.
std::u16string ReportDate(const char* aText) {
  std::u16string d = FromUtf8(aText);
  std::replace(d.begin(), d.end(), u'.', u'-');
  bool fourDigits = false;
  // Example: "05.03.2021 10:20:30" becomes "05-03-2021 10:20:30", then the two characters at index
  // 6 are erased, giving "05-03-21 10:20:30". "05.03.2085 ..." keeps "2085". Text shorter than ten
  // characters only gets its dots replaced.
  if (d.size() >= 10) {
    const std::u16string y = d.substr(6, 4);
    // If the four year characters are not all digits, fourDigits stays false, so two characters
    // are still erased.
    if (std::all_of(y.begin(), y.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      fourDigits = std::stoi(plat::Utf16ToUtf8(y)) >= 2080;
    if (!fourDigits) d.erase(6, 2);
  }
  return d;
}

// Strips every character at or below the space from both ends, control characters included;
// all-blank text gives an empty string.
std::u16string TrimText(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// "PKeyAlg=" and "PKey=" from the library's key description.
std::u16string PublicKeyBlock(const char* aText) {
  const std::u16string t = FromUtf8(aText);
  const std::u16string marker = u"Public Key Algorithm: ";
  std::u16string out;
  const size_t lf = t.find(u'\n');
  const size_t m = t.find(marker);
  // The marker only counts when it starts before the first line feed, and PKeyAlg takes the rest
  // of that first line.
  if (m != std::u16string::npos && (lf == std::u16string::npos || m < lf)) {
    const size_t from = m + marker.size();
    out += u"PKeyAlg=" + t.substr(from, lf == std::u16string::npos ? std::u16string::npos : lf - from) + kCrLf;
  }
  // Everything after the first line is the key dump. Without a line feed it is empty, and the
  // block still ends with an empty "PKey=" entry.
  std::u16string rest = lf == std::u16string::npos ? std::u16string() : t.substr(lf + 1);
  const std::u16string eight(8, u' ');
  // Each run of eight spaces is cut wherever it occurs, which removes indentation in steps of
  // eight; a shorter leftover run stays.
  for (size_t p; (p = rest.find(eight)) != std::u16string::npos;) rest.erase(p, 8);
  rest = TrimText(rest);
  std::u16string key;
  // Line ends are rebuilt as CRLF whatever the library used: each \n becomes \r\n and every \r is
  // dropped.
  for (char16_t c : rest) {
    if (c == u'\n') key += kCrLf;
    else if (c != u'\r') key += c;
  }
  return out + u"PKey=" + kCrLf + key + kCrLf + kCrLf;
}

}  // namespace

int32_t TMProDLL::GetCertInfoBuffer(const void* aCert, int32_t aSize, MP_CERT_INFO& aInfo) {
  // Zeroed first so the record has defined contents even when EnsureInitialized fails and the
  // library never fills it. The callers in this file free it on both paths.
  std::memset(&aInfo, 0, sizeof aInfo);
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  Log(u"GetCertInfoBufferEX - before FGetCertificateInfoBufferEx");
  r = L().FGetCertificateInfoBufferEx(aCert, aSize, &aInfo);
  Log(u"GetCertInfoBufferEX - after FGetCertificateInfoBufferEx");
  return r;
}

// One line per name attribute present; an absent one (207) is skipped, any
// other failure ends the lines with its code.
int32_t TMProDLL::NameLines(const void* aName, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport) {
  for (const TNameAttr& a : kNameAttrs) {
    // Cleared before each attribute, so the error read after a null result belongs to this
    // attribute and not to an earlier one.
    L().FClearLastTokenError();
    char* v = L().FGetX509NameAttribute(aName, aLen, a.OID);
    // A null result is either an absent attribute, which is skipped, or a failure. A null with no
    // recorded error still fails, as CX_MPRO_LIB_NO_CONTEXT.
    if (!v) {
      int32_t code = L().FGetMessageProLastError();
      if (code == CX_MPRO_LIB_PARAM_NOT_FOUND) continue;
      return code != 0 ? code : CX_MPRO_LIB_NO_CONTEXT;
    }
    const std::u16string value = FromUtf8(v);
    L().FFreeBuffer(v);
    // An attribute that is present but empty produces no line.
    if (!value.empty()) aReport += aPrefix + a.Name + u"=" + value + kCrLf;
  }
  return 0;
}

void TMProDLL::SignToolLine(void* aData, int32_t aLen, const std::u16string& aPrefix, std::u16string& aReport) {
  // A null buffer or a non-positive length adds nothing.
  if (!aData || aLen <= 0) return;
  // Exactly aLen bytes are taken from the buffer and terminated before conversion.
  std::u16string v = FromUtf8(std::string(static_cast<const char*>(aData), size_t(aLen)).c_str());
  if (!v.empty()) aReport += aPrefix + u"STOOL=" + v + kCrLf;
}

int32_t TMProDLL::GetFixedCertificateReport(const void* aCert, int32_t aLn, std::u16string& aReport, int32_t aMode) {
  aReport.clear();
  // Mode 1 parses the bytes with the certificate information reader instead of the library; any
  // other mode uses the library records below.
  if (aMode == 1) return IntelGetReportByBuffer(aCert, aLn, true, aReport);
  MP_CERT_INFO info;
  int32_t r = GetCertInfoBuffer(aCert, aLn, info);
  // When the info read fails, the record is still freed and the report stays empty.
  if (r != 0) {
    L().FFreeCertificateInfo(&info);
    return r;
  }
  aReport = u"SN=" + FromUtf8(info.Slot[MP_CERT_SERIAL]) + kCrLf;
  void* ctx = L().FMP_GetCertificateContext(MP_SOURCE_BUFFER, aLn, aCert);
  // A missing context makes r nonzero. That skips both name passes and the tail, and there is then
  // no context to free.
  if (!ctx) r = CodeOrLast(0);
  // Kind 7 lines are unprefixed and kind 8 lines get "I", so kind 8's "CN" becomes "ICN". The loop
  // stops at the first error, and the report keeps the lines already added when a nonzero code is
  // returned.
  for (int kind = 7; r == 0 && kind <= 8; ++kind) {
    void* name = nullptr;
    int len = 0;
    r = L().FMP_GetCertificateContextParam(ctx, kind, nullptr, &name, &len);
    if (r == 0) {
      r = NameLines(name, len, kind == 7 ? u"" : u"I", aReport);
      L().FFreeBuffer(name);
    }
  }
  if (r == 0) {
    // The STOOL lines of kinds 9 and 10 are best-effort: a failed fetch adds no line and leaves r
    // unchanged.
    for (int kind = 9; kind <= 10; ++kind) {
      void* data = nullptr;
      int len = 0;
      if (L().FMP_GetCertificateContextParam(ctx, kind, nullptr, &data, &len) == 0) {
        SignToolLine(data, len, kind == 9 ? u"" : u"I", aReport);
        L().FFreeBuffer(data);
      }
    }
    aReport += u"NotBefore=" + ReportDate(info.Slot[MP_CERT_NOT_BEFORE]) + u" (GMT)" + kCrLf;
    aReport += u"NotAfter=" + ReportDate(info.Slot[MP_CERT_NOT_AFTER]) + u" (GMT)" + kCrLf;
    aReport += PublicKeyBlock(info.Slot[MP_CERT_KEY_TEXT]);
    const std::u16string sign = FromUtf8(info.Slot[MP_CERT_SIGNATURE]);
    // CertSign comes last and gets no line end of its own.
    if (!sign.empty()) aReport += u"CertSign=" + kCrLf + sign;
  }
  // The context is freed once, on every path where it was obtained; the info record is freed on
  // all paths.
  if (ctx) L().FMP_FreeCertificateContext(ctx);
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::GetFixedRequestReport(const void* aReq, int32_t aLn, std::u16string& aReport, int32_t aMode) {
  aReport.clear();
  if (aMode == 1) return IntelGetReportByBuffer(aReq, aLn, false, aReport);
  MP_REQUEST_INFO info;
  // A failed info read leaves ctx null, so the context and name steps are skipped and only the
  // record is freed.
  int32_t r = GetReqInfoBuffer(aReq, aLn, info);
  void* ctx = nullptr;
  if (r == 0) {
    ctx = L().FMP_GetRequestContext(MP_SOURCE_BUFFER, aLn, aReq);
    if (!ctx) r = CodeOrLast(0);
  }
  if (r == 0) {
    void* name = nullptr;
    int len = 0;
    // For a request, kind 7 is the name and kind 8 the sign tool, unlike kinds 9 and 10 for
    // certificates.
    r = L().FMP_GetRequestContextParam(ctx, 7, nullptr, &name, &len);
    if (r == 0) {
      r = NameLines(name, len, u"", aReport);
      L().FFreeBuffer(name);
    }
  }
  if (r == 0) {
    void* data = nullptr;
    int len = 0;
    if (L().FMP_GetRequestContextParam(ctx, 8, nullptr, &data, &len) == 0) {
      SignToolLine(data, len, u"", aReport);
      L().FFreeBuffer(data);
    }
    // Request reports carry no dates or signature, only the names, the STOOL line and the key
    // block.
    aReport += PublicKeyBlock(info.Slot[MP_REQ_KEY_TEXT]);
  }
  if (ctx) L().FMP_FreeRequestContext(ctx);
  L().FFreeRequestInfo(&info);
  return r;
}

int32_t TMProDLL::GetReqInfoBuffer(const void* aReq, int32_t aLn, MP_REQUEST_INFO& aInfo) {
  std::memset(&aInfo, 0, sizeof aInfo);
  L().FClearLastTokenError();
  const int32_t r = EnsureInitialized();
  // Same preparation as GetCertInfoBuffer, but without its log lines.
  return r != 0 ? r : L().FGetRequestInfoBuffer(aReq, aLn, &aInfo);
}

int32_t TMProDLL::GetFixedCertificateText(const void* aCert, int32_t aLn, std::u16string& aReport) {
  aReport.clear();
  MP_CERT_INFO info;
  const int32_t r = GetCertInfoBuffer(aCert, aLn, info);
  // The whole text slot is copied only on success; the record is freed either way.
  if (r == 0) aReport = FromUtf8(info.Slot[MP_CERT_FULL_TEXT]);
  L().FFreeCertificateInfo(&info);
  return r;
}

int32_t TMProDLL::GetFixedRequestText(const void* aReq, int32_t aLn, std::u16string& aReport) {
  aReport.clear();
  MP_REQUEST_INFO info;
  const int32_t r = GetReqInfoBuffer(aReq, aLn, info);
  if (r == 0) aReport = FromUtf8(info.Slot[MP_REQ_FULL_TEXT]);
  L().FFreeRequestInfo(&info);
  return r;
}

int32_t TMProDLL::IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::u16string& ReportStr) {
  std::vector<uint8_t> bytes;
  // The raw buffer is copied into a byte vector, which is the input form both reader functions
  // take.
  BufferToBytes(pBuffer, iSize, bytes);
  const int32_t r = bCert ? IntelGetReportByCert(bytes, ReportStr) : IntelGetReportByReq(bytes, ReportStr);
  // The reader's result code is logged for both kinds before being returned unchanged.
  Log(std::u16string(bCert ? u"IntelGetReportByBuffer - IntelGetReportByCert Result="
                           : u"IntelGetReportByBuffer - IntelGetReportByReq Result=") +
      plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

}  // namespace mpro
