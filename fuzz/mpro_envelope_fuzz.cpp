// Message-PRO engine envelope opener: DecodeData of any bytes with the
// fixture user's key, through the stand-in's check of the content cipher,
// never crashes, reads or writes only the envelope's bytes, and what it
// opens is shorter than the envelope.
#include <cstdint>
#include <vector>

#include "MproFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  mpro::TMPro2xCryptoEngine& e = fuzz::MproEngine();
  std::vector<uint8_t> env(data, data + size);
  int32_t length = int32_t(size);
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (fuzz::Trace("DecodeData", e.DecodeData(env.data(), length, uid.data())) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) < size);
  return 0;
}
