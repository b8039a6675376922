// OpenSSL engine transfer reader: any text as a public-key transfer (UID,
// report and content of the transfer) never crashes and never writes past
// the caller's buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SslFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  ossl::TOSSLEngine& e = fuzz::SslEngine();
  // The text with its zero, on the heap: a read past it is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (fuzz::Trace("GetUIDByPublicKeyTransfer",
                  e.GetUIDByPublicKeyTransfer(text.data(), uid.data())) == 0)
    FUZZ_CHECK(std::char_traits<char16_t>::length(uid.data()) < uid.size());
  std::vector<char16_t> report(size_t(e.GetMaxReportSize()) + 1, u'\0');
  fuzz::Trace("GetReportByTransfer", e.GetReportByTransfer(text.data(), report.data()));
  FUZZ_CHECK(std::char_traits<char16_t>::length(report.data()) < report.size());
  std::vector<uint8_t> content(ossl::TOSSLEngine::kMaxTransferContent);
  int32_t length = int32_t(content.size());
  if (fuzz::Trace("ExportTransferContent",
                  e.ExportTransferContent(0, text.data(), content.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= content.size());
  CxBool32 match = 0;
  std::vector<char> again(text);
  e.CertAndRequestTransferMatch(text.data(), again.data(), match);
  return 0;
}
