// The raw OpenSSL side of the signing and envelope benchmarks: a CMS
// signature made with CMS_sign and written out in DER, as an engine hands
// its signature back; an envelope opened as libcrypto opens it.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The envelope aEnvelope (aSize bytes of DER) opened as raw OpenSSL opens
// it: decoded, decrypted with CMS_decrypt into a memory BIO, the content
// copied into aOut. False unless the content is aContent bytes long.
inline bool RawCmsDecrypt(X509* aCert, EVP_PKEY* aKey, const uint8_t* aEnvelope, size_t aSize, uint8_t* aOut,
                          size_t aContent) {
  const unsigned char* p = aEnvelope;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(aSize));
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = cms && out && CMS_decrypt(cms, aKey, aCert, nullptr, out, CMS_BINARY) == 1;
  char* content = nullptr;
  const long n = ok ? BIO_get_mem_data(out, &content) : 0;
  ok = ok && n >= 0 && size_t(n) == aContent;
  if (ok && n > 0) std::memcpy(aOut, content, size_t(n));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return ok;
}

}  // namespace cxbench
