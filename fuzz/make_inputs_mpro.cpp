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

  Bytes sig(size_t(e.GetMaxSignatureLength()));
  int32_t n = int32_t(sig.size());
  r = e.SignData(const_cast<char*>(kData.data()), int32_t(kData.size()), sig.data(), n, nullptr);
  Check(r == 0, "Message-PRO SignData", r);
  sig.resize(size_t(n));
  Seed("mpro_signature", "detached", WithSelector(0, sig));
  Bytes attached(kData.begin(), kData.end());
  attached.resize(attached.size() + size_t(e.GetMaxSignAddition()));
  n = int32_t(kData.size());
  r = e.AddSign(attached.data(), n, nullptr);
  Check(r == 0, "Message-PRO AddSign", r);
  attached.resize(size_t(n));
  Seed("mpro_signature", "attached", WithSelector(1, attached));

  // An envelope for the own certificate (GOST 28147-89), and the same with
  // damaged cipher parameters.
  Bytes env(kData.begin(), kData.end());
  env.resize(env.size() + size_t(e.GetMaxEncodeAddition()));
  n = int32_t(kData.size());
  r = e.EncodeData(env.data(), n, u"");
  Check(r == 0, "Message-PRO EncodeData", r);
  env.resize(size_t(n));
  Seed("mpro_envelope", "gost", env);
  Seed("mpro_envelope", "gost_damaged_parameters", DamagedGostParameters(env));

  Seed("mpro_crl", "crl", GostCrl(false));
  Seed("mpro_crl", "crl_revoking_the_signer", GostCrl(true));
}

}  // namespace inputs
