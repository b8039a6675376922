// CryptoAPI engine signature readers, through the stand-in's CMS readers:
// the first byte chooses whether the rest is a detached signature of a fixed
// text (VerifyData, VerifySignWOCheckValidity) or data with its attached
// signature (RemoveSignature); GetPureSign reads it too. Never crash, never
// write past the caller's buffers; an accepted signature names a UID that
// fits its room.
#include <cstdint>

#include "CapiFixture.h"
#include "SignatureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  capi::TCryptoAPI20Engine& e = fuzz::CapiEngine();
  fuzz::ReadSignatureInput(e, data, size, 1024);
  return 0;
}
