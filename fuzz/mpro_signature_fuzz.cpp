// Message-PRO engine signature reader: PKCS#7 heads, the signer lookup by
// the serials a signature names, and the signature value. The first byte
// chooses whether the rest is a detached signature of a fixed text
// (VerifyData, VerifySignWOCheckValidity) or data with its attached
// signature (RemoveSignature); GetPureSign reads it too. Never crash, never
// write past the caller's buffers; an accepted signature names a UID that
// fits its room.
#include <cstdint>
#include <string>
#include <vector>

#include "MproFixture.h"

namespace {

const std::string kData = "Payment order No 1, 100.00 RUB";

void CheckUID(const std::vector<char16_t>& aUID) {
  FUZZ_CHECK(std::char_traits<char16_t>::length(aUID.data()) < aUID.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  mpro::TMPro2xCryptoEngine& e = fuzz::MproEngine();
  const size_t n = size - 1;
  // Exactly the input's bytes on the heap: a read past them is caught.
  std::vector<uint8_t> sig(data + 1, data + size);
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (data[0] & 1) {
    int32_t length = int32_t(n);
    if (fuzz::Trace("RemoveSignature", e.RemoveSignature(sig.data(), length, uid.data())) == 0) {
      FUZZ_CHECK(length >= 0 && size_t(length) < n);
      CheckUID(uid);
    }
  } else {
    std::vector<uint8_t> text(kData.begin(), kData.end());
    if (fuzz::Trace("VerifyData",
                    e.VerifyData(text.data(), int32_t(text.size()), sig.data(), int32_t(n), uid.data())) == 0)
      CheckUID(uid);
    std::fill(uid.begin(), uid.end(), u'\0');
    if (fuzz::Trace("VerifySignWOCheckValidity", e.VerifySignWOCheckValidity(text.data(), int32_t(text.size()),
                                                                             sig.data(), int32_t(n), uid.data())) == 0)
      CheckUID(uid);
  }
  std::vector<uint8_t> pure(1024);
  for (int32_t outType : {0, 1}) {
    int32_t pureLength = int32_t(pure.size());
    std::vector<uint8_t> in(data + 1, data + size);
    if (fuzz::Trace("GetPureSign", e.GetPureSign(in.data(), uint32_t(n), outType, pure.data(), pureLength)) == 0)
      FUZZ_CHECK(pureLength >= 0 && size_t(pureLength) <= pure.size());
  }
  return 0;
}
