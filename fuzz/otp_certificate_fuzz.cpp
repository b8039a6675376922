// One-time-password certificate reader: never crashes; a certificate it
// accepts encodes to text that decodes to the same certificate.
#include <cstdint>
#include <string>

#include "FuzzUtil.h"
#include "ce_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  static otp::TPassEngine engine;
  otp::TCertificateNode cert;
  if (engine.DecodeBase64Certificate(data, int32_t(size), cert) != 0) return 0;
  const std::string once = otp::TOTPEngine::EncodeCertificate(cert);
  otp::TCertificateNode again;
  FUZZ_CHECK(engine.DecodeBase64Certificate(once.data(), int32_t(once.size()), again) == 0);
  FUZZ_CHECK(otp::TOTPEngine::EncodeCertificate(again) == once);
  return 0;
}
