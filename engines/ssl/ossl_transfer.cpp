// The public-key transfer of the OpenSSL engine: a certificate or request
// (the content), the sender's signature and the content length (4 bytes,
// little endian), as one base64 text without line breaks. Written with the
// user's key; read back only when the signature and its signer check out.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "ce_ossl.h"

namespace ossl {

namespace {

// Owns a buffer the base64 codec allocated.
struct TCodecBuffer {
  uint8_t* P = nullptr;
  int32_t Size = 0;
  ~TCodecBuffer() { std::free(P); }
};

void Debug(const char* aText, int64_t aNumber) {
  SendDebugMessage(std::string(aText) + " " + std::to_string(aNumber));
}

}  // namespace

int32_t TOSSLEngine::GetPublicKeyTransferByBuffer(char* aText, const void* aContent,
                                                  int32_t aSize) {
  // No exception text is kept: the operations calling this one report
  // their own.
  return Guarded(ClassName(), u"GetPublicKeyTransferByBuffer", ExceptionCode(), false,
                 [&]() -> int32_t {
    const int32_t maxText = GetMaxPublicKeyTransferSize();
    if (!aText || aSize < 0 || (!aContent && aSize > 0) ||
        int64_t(aSize) + GetMaxSignAddition() > maxText)
      return CX_SSL_BAD_POINTER_OR_LENGTH;
    Debug("GetPublicKeyTransferByBuffer: before add sign", aSize);
    // The content is signed in a buffer of its own: the caller's text stays
    // as it was unless the whole transfer succeeds.
    std::vector<uint8_t> signedBuf(size_t(aSize) + size_t(GetMaxSignAddition()));
    if (aSize > 0) std::memcpy(signedBuf.data(), aContent, size_t(aSize));
    int32_t n = aSize;
    if (int32_t code = AddSign(signedBuf.data(), n, nullptr); code != CX_SSL_OK) return code;
    Debug("GetPublicKeyTransferByBuffer: after add sign", n);
    TCodecBuffer text;
    TryEncodeBuffer(signedBuf.data(), n, text.P, text.Size);
    if (!text.P || text.Size <= 0) return CX_SSL_BAD_CERT_FORMAT;
    Debug("GetPublicKeyTransferByBuffer: after mime", text.Size);
    if (text.Size > maxText) return CX_SSL_BAD_CERT_FORMAT;
    std::memcpy(aText, text.P, size_t(text.Size));
    aText[text.Size] = 0;
    return CX_SSL_OK;
  });
}

int32_t TOSSLEngine::WriteTransferContainInBuffer(const char* aText,
                                                  std::vector<uint8_t>& aContent) {
  aContent.clear();
  return GuardedOp(u"WriteTransferContainInBuffer", [&]() -> int32_t {
    if (!aText || !aText[0]) return CX_SSL_BAD_POINTER_OR_LENGTH;
    // The caller's transfer buffer holds the longest text and its zero:
    // nothing beyond it is read.
    const size_t room = size_t(GetMaxPublicKeyTransferSize()) + 1;
    const size_t length = strnlen(aText, room);
    Debug("WriteTransferContainInBuffer: transfer size", int64_t(length));
    if (length == room) return CX_SSL_BAD_CERT_FORMAT;
    TCodecBuffer decoded;
    TryDecodeBuffer(aText, int32_t(length), decoded.P, decoded.Size);
    Debug("WriteTransferContainInBuffer: decoded transfer size", decoded.Size);
    if (!decoded.P || decoded.Size <= 0) return CX_SSL_BAD_CERT_FORMAT;
    int32_t size = decoded.Size;
    char16_t signer[64] = {};
    if (int32_t code = RemoveSignature(decoded.P, size, signer); code != CX_SSL_OK) return code;
    if (size > kMaxTransferContent) return CX_SSL_BAD_POINTER_OR_LENGTH;
    aContent.assign(decoded.P, decoded.P + size);
    return CX_SSL_OK;
  });
}

}  // namespace ossl
