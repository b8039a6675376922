// Signing and verification of the OpenSSL engine with the user's own key
// and the certificate stores of its parameters.
#include <string>

#include "RGenUtil.h"
#include "ce_ossl.h"

namespace ossl {

int32_t TOSSLEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                              const char16_t*) {
  return Operation(u"SignData", [&]() -> int32_t {
    int32_t lastLoad = 0, lastReq = 0;
    if (int32_t code = ReadTimeOuts(lastLoad, lastReq); code != CX_SSL_OK) return code;
    const uint8_t h = GetHashAlg();
    if (h == 0) return CX_SSL_BAD_HASH_ALG;
    if (!mSignData || mSize < 0 || (!mData && mSize > 0)) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    // The caller's buffer holds the engine's longest signature.
    int32_t size = GetMaxSignatureLength();
    const int32_t code = context->SignData(param, h, lastLoad, lastReq, mData, uint32_t(mSize),
                                           static_cast<uint8_t*>(mSignData), size);
    if (code == CX_SSL_OK) mSignSize = size;
    return code;
  });
}

int32_t TOSSLEngine::Verify(std::u16string_view aName, bool aValChk, void* mData, int32_t mSize,
                            void* mSignData, int32_t mSignSize, char16_t* UID) {
  return Operation(aName, [&]() -> int32_t {
    if (!UID) return CX_SSL_BAD_POINTER_OR_LENGTH;
    if (!mSignData || mSignSize <= 0 || mSize < 0 || (!mData && mSize > 0))
      return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    int64_t version = 2;
    {
      const std::u16string mode = Param(kParamSignMode);
      int64_t v = 0;
      bool digits = !mode.empty() && mode.size() < 10;
      for (char16_t c : mode) {
        if (c < u'0' || c > u'9') digits = false;
        else v = v * 10 + (c - u'0');
      }
      if (digits) version = v;
    }
    std::string signer;
    const int32_t code = context->VerifySign(param, int32_t(version), aValChk, mData,
                                             uint32_t(mSize), static_cast<uint8_t*>(mSignData),
                                             mSignSize, signer);
    if (code == CX_SSL_OK) CopyText(plat::AnsiToUtf16(signer), UID, GetMaxUIDLength() + 1);
    return code;
  });
}

int32_t TOSSLEngine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                char16_t* UID) {
  return Verify(u"VerifyData", true, mData, mSize, mSignData, mSignSize, UID);
}

int32_t TOSSLEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                               int32_t mSignSize, char16_t* UID) {
  return Verify(u"VerifySignWOCheckValidity", false, mData, mSize, mSignData, mSignSize, UID);
}

int32_t TOSSLEngine::GetCurrentUID(char16_t* CurrentUID) {
  return Operation(u"GetCurrentUID", [&]() -> int32_t {
    if (!CurrentUID) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    std::string uid;
    const int32_t code = context->GetSelfSN(param, uid);
    if (code == CX_SSL_OK) CopyText(plat::AnsiToUtf16(uid), CurrentUID, GetMaxUIDLength() + 1);
    return code;
  });
}

void TOSSLEngine::ResetAllKeys() {
  Operation(u"ResetAllKeys", [&]() -> int32_t {
    TOpenSSL_DLL* context = nullptr;
    if (Context(context) == CX_SSL_OK && context) context->ResetCash();
    return CX_SSL_OK;
  });
}

}  // namespace ossl
