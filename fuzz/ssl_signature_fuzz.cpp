// OpenSSL engine signature readers: the first byte chooses the sign mode
// ("1" to "4": the own format with its hash numbers, and detached PKCS#7)
// and whether the rest is a detached signature of a fixed text (VerifyData,
// VerifySignWOCheckValidity) or data with its attached signature
// (RemoveSignature, GetPureSign). Never crash, never write past the caller's
// buffers; an accepted signature names a UID that fits its room.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SignatureFuzz.h"
#include "SslFixture.h"

namespace {

ossl::TOSSLEngine& Engine(int aMode) {
  static const char16_t* kModes[] = {u"1", u"2", u"3", u"4"};
  static ossl::TOSSLEngine engines[4];
  static bool pointed[4] = {};
  if (!pointed[aMode]) {
    fuzz::PointSslEngine(engines[aMode], kModes[aMode]);
    fuzz::FreeSslContextsAtExit(engines[aMode]);
  }
  pointed[aMode] = true;
  return engines[aMode];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  const uint8_t selector = data[0];
  ossl::TOSSLEngine& e = Engine(selector & 3);
  std::vector<uint8_t> sig(data + 1, data + size);
  if (selector & 4) {
    fuzz::RemoveSignatureOf(e, sig);
    fuzz::PureSignOf(e, data + 1, size - 1, size - 1);
  } else {
    fuzz::VerifySignatureOf(e, sig);
    fuzz::VerifySignatureWithoutValidityOf(e, sig);
  }
  return 0;
}
