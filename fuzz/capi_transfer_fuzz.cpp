// CryptoAPI engine transfer reader. The first byte chooses what the rest
// is: the text of a public-key transfer as a peer sends it (bit 0 clear),
// or the block inside one (bit 0 set), which the engine signs with the own
// key and encodes first, so that its fields reach the block reader past
// the signature check; and which reader takes it (bits 1 and 2: UID,
// report, content, or the match of two transfers and the signed request),
// one per input as each checks the signature again. Never crash, never
// write past the caller's buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CapiFixture.h"
#include "MIMECODE.h"

namespace {

// The block signed by the engine as a transfer text; empty when the block
// is too large to sign.
std::string SignedTransfer(capi::TCryptoAPI20Engine& e, const uint8_t* aBlock, size_t aSize) {
  std::vector<uint8_t> work(aBlock, aBlock + aSize);
  work.resize(aSize + size_t(e.GetMaxSignAddition()));
  int32_t size = int32_t(aSize);
  FUZZ_CHECK(e.AddSign(work.data(), size, nullptr) == 0);
  FUZZ_CHECK(size > 0 && size_t(size) <= work.size());
  return EncodeBufferToString(work.data(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  capi::TCryptoAPI20Engine& e = fuzz::CapiEngine();
  std::string transfer;
  if (data[0] & 1) {
    if (size < 2) return 0;
    transfer = SignedTransfer(e, data + 1, size - 1);
  } else {
    transfer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  // The text with its zero, on the heap: a read past it is caught.
  std::vector<char> text(transfer.begin(), transfer.end());
  text.push_back('\0');
  switch ((data[0] >> 1) & 3) {
    case 0: {
      std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
      if (fuzz::Trace("GetUIDByPublicKeyTransfer", e.GetUIDByPublicKeyTransfer(text.data(), uid.data())) == 0)
        FUZZ_CHECK(std::char_traits<char16_t>::length(uid.data()) < uid.size());
      break;
    }
    case 1: {
      std::vector<char16_t> report(size_t(e.GetMaxReportSize()) + 1, u'\0');
      fuzz::Trace("GetReportByTransfer", e.GetReportByTransfer(text.data(), report.data()));
      FUZZ_CHECK(std::char_traits<char16_t>::length(report.data()) < report.size());
      break;
    }
    case 2: {
      std::vector<uint8_t> content(65536);
      int32_t length = int32_t(content.size());
      if (fuzz::Trace("ExportTransferContent", e.ExportTransferContent(0, text.data(), content.data(), length)) == 0)
        FUZZ_CHECK(length >= 0 && size_t(length) <= content.size());
      break;
    }
    default: {
      CxBool32 match = 0;
      std::vector<char> again(text);
      fuzz::Trace("CertAndRequestTransferMatch", e.CertAndRequestTransferMatch(text.data(), again.data(), match));
      // The signed request replaces the text in its own buffer.
      if (fuzz::Trace("ConvertTransferToSignedRequest", e.ConvertTransferToSignedRequest(again.data())) == 0)
        FUZZ_CHECK(std::strlen(again.data()) < again.size());
    }
  }
  return 0;
}
