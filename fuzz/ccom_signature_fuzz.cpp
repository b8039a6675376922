// Crypto-COM engine signature reader: the first byte chooses whether the
// rest is a signature of a fixed text (VerifyData) or data with its
// attached signature (RemoveSignature); GetPureSign reads it too. Never
// crash, never write past the caller's buffers; an accepted signature names
// a UID that fits its room.
#include <cstdint>
#include <vector>

#include "CcomFixture.h"
#include "SignatureFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  ccom::TCryptoCom3xEngine& e = fuzz::CcomEngine();
  std::vector<uint8_t> sig(data + 1, data + size);
  if (data[0] & 1)
    fuzz::RemoveSignatureOf(e, sig);
  else
    fuzz::VerifySignatureOf(e, sig);
  fuzz::PureSignOf(e, data + 1, size - 1, 256);
  return 0;
}
