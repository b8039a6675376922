// Envelopes of the OpenSSL engine: the recipients and the cipher from the
// engine's parameters, the work done by the provider context.
#include <string>

#include "ce_ossl.h"
#include "platform/platform.h"

namespace ossl {

namespace {

std::u16string TrimBlanks(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// The envelope method of an "Encrypt Method" value, any case; 0 for none.
int32_t EnvelopeMethodByName(const std::u16string& aName) {
  std::u16string n = aName;
  for (char16_t& c : n)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  if (n == u"RC4") return kEnvelopeRC4;
  if (n == u"RC2_ECB") return kEnvelopeRC2_ECB;
  if (n == u"RC2_CBC") return kEnvelopeRC2_CBC;
  if (n == u"RC5_ECB") return kEnvelopeRC5_ECB;
  if (n == u"RC5_CBC") return kEnvelopeRC5_CBC;
  return 0;
}

}  // namespace

int32_t TOSSLEngine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  return GuardedOp(u"EncodeData", [&]() -> int32_t {
    const std::u16string recipients =
        UID && UID[0] ? std::u16string(UID) : TrimBlanks(Param(kParamEncryptForUID));
    if (recipients.empty()) return CX_SSL_NO_RECIPIENT;
    const int32_t method = EnvelopeMethodByName(Param(kParamEncryptMethod));
    if (method == 0) return CX_SSL_BAD_CIPHER;
    // An envelope of no data could not be opened again (RC4 gives no
    // ciphertext at all).
    if (!mData || mSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    // The caller's buffer has GetMaxAdditionEx(recipients) bytes beyond
    // the data.
    return context->EncryptData(param, true, method, plat::Utf16ToAnsi(recipients),
                                static_cast<uint8_t*>(mData), mSize);
  });
}

int32_t TOSSLEngine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  return GuardedOp(u"DecodeData", [&]() -> int32_t {
    int32_t lastLoad = 0, lastReq = 0;
    if (int32_t code = ReadTimeOuts(lastLoad, lastReq); code != CX_SSL_OK) return code;
    if (!mData || mSize < 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->DecryptData(param, lastLoad, lastReq, static_cast<uint8_t*>(mData), mSize);
  });
}

}  // namespace ossl
