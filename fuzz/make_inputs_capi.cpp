// Seed inputs made by the CryptoAPI engine.
#include "CapiFixture.h"
#include "MakeInputs.h"

namespace inputs {

void CapiSeeds() {
  capi::TCryptoAPI20Engine& e = fuzz::CapiEngine();
  std::vector<char> text(size_t(e.GetMaxPublicKeyTransferSize()) + 1);
  int32_t r = e.GetPublicKeyTransfer(u"Fuzz Signer", text.data());
  Check(r == 0, "CryptoAPI GetPublicKeyTransfer", r);
  const std::string transfer(text.data());
  const Bytes block = TransferBlock(e, transfer);
  // The text and the block inside, for each reader.
  for (uint8_t reader = 0; reader < 4; ++reader) {
    const std::string n = std::to_string(reader);
    Seed("capi_transfer", "certificate_" + n, WithSelector(uint8_t(reader << 1), Bytes(transfer.begin(), transfer.end())));
    Seed("capi_transfer", "certificate_block_" + n, WithSelector(uint8_t(reader << 1 | 1), block));
  }
}

}  // namespace inputs
