// The raw OpenSSL side of the signing benchmarks: a CMS signature made with
// CMS_sign and written out in DER, as an engine hands its signature back.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <cstddef>
#include <cstdint>

namespace cxbench {

// CMS_sign of the data with the key and certificate and the given flags,
// its DER form written into aOut; its length, 0 on failure or when it
// needs more than aRoom bytes.
inline int32_t RawCmsSign(X509* aCert, EVP_PKEY* aKey, const uint8_t* aData, size_t aSize, unsigned aFlags,
                          uint8_t* aOut, int32_t aRoom) {
  BIO* in = BIO_new_mem_buf(aData, int(aSize));
  CMS_ContentInfo* cms = in ? CMS_sign(aCert, aKey, nullptr, in, aFlags) : nullptr;
  int32_t length = 0;
  if (cms) {
    const int n = i2d_CMS_ContentInfo(cms, nullptr);
    if (n > 0 && n <= aRoom) {
      unsigned char* p = aOut;
      length = i2d_CMS_ContentInfo(cms, &p);
    }
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return length;
}

}  // namespace cxbench
