// OpenSSL engine envelope opener: DecodeData of any bytes with the fixture
// user's key never crashes, reads or writes only the envelope's bytes, and
// what it opens is shorter than the envelope.
#include <cstdint>
#include <vector>

#include "SslFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  ossl::TOSSLEngine& e = fuzz::SslEngine();
  std::vector<uint8_t> env(data, data + size);
  int32_t length = int32_t(size);
  if (fuzz::Trace("DecodeData", e.DecodeData(env.data(), length, u"83")) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) < size);
  return 0;
}
