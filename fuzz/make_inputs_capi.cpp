// Seed inputs made by the CryptoAPI engine and for its stand-in's key
// files.
#include <unistd.h>

#include "CapiFixture.h"
#include "MakeInputs.h"

namespace inputs {

namespace {

// The key file seeds (capi_keyfiles): PFX files of the fixture user made by
// the openssl command line (GOST and openssl's default password-based
// encryption, password "fuzz"), one with damaged GOST 28147-89 parameters,
// the user's key as blobs in the clear and the container's key file.
void KeyFileSeeds() {
  const std::string gost = kSource + "/fixtures/gost";
  const std::string tmp = fuzz::ScratchFolder("capi_seeds");
  Run("openssl x509 -inform DER -in " + gost + "/user.cer -out " + tmp + "/user.pem");
  Run("openssl pkcs12 -export -engine gost -inkey " + gost + "/user.key -in " + tmp + "/user.pem -keypbe gost89" +
      " -certpbe gost89 -macalg md_gost94 -passout pass:fuzz -out " + tmp + "/gost.pfx 2>/dev/null");
  Run("openssl pkcs12 -export -engine gost -inkey " + gost + "/user.key -in " + tmp + "/user.pem" +
      " -passout pass:fuzz -out " + tmp + "/default.pfx 2>/dev/null");
  Run("openssl pkcs8 -topk8 -nocrypt -engine gost -in " + gost + "/user.key -outform DER -out " + tmp +
      "/user.p8 2>/dev/null");
  Run("openssl pkey -engine gost -in " + gost + "/user.key -pubout -outform DER -out " + tmp + "/user.spki 2>/dev/null");
  const Bytes pfx = ReadBytes(tmp + "/gost.pfx");
  Seed("capi_keyfiles", "pfx_gost", WithSelector(0, pfx));
  Seed("capi_keyfiles", "pfx_gost_damaged_parameters", WithSelector(0, DamagedGostParameters(pfx)));
  Seed("capi_keyfiles", "pfx_default", WithSelector(0, ReadBytes(tmp + "/default.pfx")));
  // Blob header: type, version 2, two zero bytes, the algorithm (GOST R
  // 34.10-2001 key exchange, little-endian).
  const auto blob = [](uint8_t aType, const Bytes& aBody) {
    Bytes b{aType, 2, 0, 0, 0x24, 0xAA, 0x00, 0x00};
    b.insert(b.end(), aBody.begin(), aBody.end());
    return b;
  };
  Seed("capi_keyfiles", "blob_private", WithSelector(1, blob(7, ReadBytes(tmp + "/user.p8"))));
  Seed("capi_keyfiles", "blob_public", WithSelector(1, blob(6, ReadBytes(tmp + "/user.spki"))));
  for (const auto& type : fs::directory_iterator(kSource + "/fixtures/capi"))
    for (const auto& folder : fs::directory_iterator(type.path(), fs::directory_options::skip_permission_denied))
      if (fs::exists(folder.path() / "1.key"))
        Seed("capi_keyfiles", "container_key", WithSelector(2, ReadBytes((folder.path() / "1.key").string())));
}

}  // namespace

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

  // An envelope for the user, its signatures.
  EnvelopeSeeds(e, "capi_envelope", u"Fuzz Signer", "CryptoAPI");
  SignatureSeeds(e, "capi_signature", "CryptoAPI");

  Seed("capi_crl", "crl", GostCrl(false));
  Seed("capi_crl", "crl_revoking_the_signer", GostCrl(true));
  Seed("capi_crl", "crl_of_ca_certificates_only", GostCrl(false, kOnlyCaCertsScope));
  Seed("capi_crl", "crl_with_an_unknown_critical_extension", GostCrl(false, kUnknownCriticalExtension));
  KeyFileSeeds();
}

}  // namespace inputs
