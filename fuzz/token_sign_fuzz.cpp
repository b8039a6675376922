// Token engine readers of what peers send. The first byte chooses what the
// rest is: a signature of a fixed text (0), either the raw form with its
// "KxSIGN:1;" header (verified on the token by the signer the header
// names) or a CMS signature (its signer's certificate and the reader of
// the signature device read too); or a certificate or request, as DER, PEM
// or a transfer's text (1): its UID, its reports, the match of two, and
// the engine's own certificate taken from it. Never crash, never write past
// the caller's buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TokenFixture.h"

namespace {

const std::string kData = "Payment order No 1, 100.00 RUB";

// An engine whose own certificate the input replaces.
token::TARDTokenEngine& Holder() {
  static token::TARDTokenEngine* e = [] {
    auto* made = new token::TARDTokenEngine;
    fuzz::PointTokenEngine(*made, u"holder");
    return made;
  }();
  return *e;
}

void Signature(const std::vector<uint8_t>& aSig) {
  token::TARDTokenEngine& e = fuzz::TokenVerifier();
  std::vector<uint8_t> text(kData.begin(), kData.end());
  std::vector<uint8_t> sig(aSig);
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (fuzz::Trace("VerifyData", e.VerifyData(text.data(), int32_t(text.size()), sig.data(), int32_t(sig.size()),
                                             uid.data())) == 0)
    FUZZ_CHECK(std::char_traits<char16_t>::length(uid.data()) < uid.size());
  std::vector<uint8_t> out(512);
  int32_t length = int32_t(out.size());
  if (fuzz::Trace("ExportCertUIDBySign",
                  e.ExportCertUIDBySign(0, sig.data(), int32_t(sig.size()), out.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= out.size());
  length = int32_t(out.size());
  if (fuzz::Trace("ExportSignReader", e.ExportSignReader(sig.data(), int32_t(sig.size()), 0, out.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= out.size());
}

void Certificate(const std::vector<uint8_t>& aCert) {
  token::TARDTokenEngine& e = fuzz::TokenVerifier();
  // The text with its zero, on the heap: a read past it is caught.
  std::vector<char> text(aCert.begin(), aCert.end());
  text.push_back('\0');
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (fuzz::Trace("GetUIDByPublicKeyTransfer", e.GetUIDByPublicKeyTransfer(text.data(), uid.data())) == 0)
    FUZZ_CHECK(std::char_traits<char16_t>::length(uid.data()) < uid.size());
  std::vector<char16_t> report(size_t(e.GetMaxReportSize()) + 1, u'\0');
  fuzz::Trace("GetReportByTransfer", e.GetReportByTransfer(text.data(), report.data()));
  FUZZ_CHECK(std::char_traits<char16_t>::length(report.data()) < report.size());
  std::vector<uint8_t> bytes(aCert);
  std::vector<uint8_t> out(8192);
  int32_t length = int32_t(out.size());
  if (fuzz::Trace("ExportKeyReportByBuffer",
                  e.ExportKeyReportByBuffer(0, bytes.data(), int32_t(bytes.size()), out.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= out.size());
  CxBool32 match = 0;
  std::vector<char> again(text);
  fuzz::Trace("CertAndRequestTransferMatch", e.CertAndRequestTransferMatch(text.data(), again.data(), match));
  fuzz::Trace("IncludeSelfPKBufferCashOnly",
              Holder().IncludeSelfPKBufferCashOnly(0, bytes.data(), int32_t(bytes.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] & 1)
    Certificate(rest);
  else
    Signature(rest);
  return 0;
}
