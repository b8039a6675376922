// CryptoAPI engine transfer reader (fuzz::ReadSignedTransfer); after the match
// of two transfers, the signed request made of the second.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CapiFixture.h"
#include "TransferFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  if ((data[0] & 1) && size < 2) return 0;
  capi::TCryptoAPI20Engine& e = fuzz::CapiEngine();
  fuzz::ReadSignedTransfer(e, data, size, [&](std::vector<char>& again) {
    // The signed request replaces the text in its own buffer.
    if (fuzz::Trace("ConvertTransferToSignedRequest", e.ConvertTransferToSignedRequest(again.data())) == 0)
      FUZZ_CHECK(std::strlen(again.data()) < again.size());
  });
  return 0;
}
