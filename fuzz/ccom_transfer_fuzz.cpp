// Crypto-COM engine transfer reader: any text as a public-key transfer
// (UID, report and content of the transfer) never crashes and never writes
// past the caller's buffers.
#include <cstdint>
#include <vector>

#include "CcomFixture.h"
#include "TransferFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  ccom::TCryptoCom3xEngine& e = fuzz::CcomEngine();
  std::vector<char> text = fuzz::TransferText(data, size);
  fuzz::ReadTransferUID(e, text);
  fuzz::ReadTransferReport(e, text);
  fuzz::ReadTransferContent(e, text, 4096);
  return 0;
}
