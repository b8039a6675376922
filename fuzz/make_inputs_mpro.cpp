// Seed inputs made by the Message-PRO engine.
#include "MakeInputs.h"
#include "MproFixture.h"

namespace inputs {

void MproSeeds() {
  mpro::TMPro2xCryptoEngine& e = fuzz::MproEngine();
  std::vector<char> text(size_t(e.GetMaxPublicKeyTransferSize()) + 1);
  int32_t r = e.ExcludeSelfPublicKeyTransfer(text.data());
  Check(r == 0, "Message-PRO ExcludeSelfPublicKeyTransfer", r);
  const std::string transfer(text.data());
  const Bytes block = TransferBlock(e, transfer);
  // The text and the block inside, for each reader; the CryptoAPI engine
  // reads this block's layout too.
  for (uint8_t reader = 0; reader < 4; ++reader) {
    const std::string n = std::to_string(reader);
    Seed("mpro_transfer", "certificate_" + n, WithSelector(uint8_t(reader << 1), Bytes(transfer.begin(), transfer.end())));
    Seed("mpro_transfer", "certificate_block_" + n, WithSelector(uint8_t(reader << 1 | 1), block));
    Seed("capi_transfer", "mpro_certificate_block_" + n, WithSelector(uint8_t(reader << 1 | 1), block));
  }

  SignatureSeeds(e, "mpro_signature", "Message-PRO");
  // An envelope for the own certificate.
  EnvelopeSeeds(e, "mpro_envelope", u"", "Message-PRO");

  Seed("mpro_crl", "crl", GostCrl(false));
  Seed("mpro_crl", "crl_revoking_the_signer", GostCrl(true));
  Seed("mpro_crl", "crl_of_ca_certificates_only", GostCrl(false, kOnlyCaCertsScope));
  Seed("mpro_crl", "crl_with_an_unknown_critical_extension", GostCrl(false, kUnknownCriticalExtension));
}

}  // namespace inputs
