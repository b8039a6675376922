// Signing and verification of the OpenSSL engine with the user's own key
// and the certificate stores of its parameters.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "DbugIntf.h"

#include "RGenUtil.h"
#include "ce_ossl.h"
#include "ossl_owned.h"

namespace ossl {

// Signs with the hash algorithm from GetHashAlg. mData may be nil only when mSize is 0, and
// mSignSize is written only on success.
int32_t TOSSLEngine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                              const char16_t*) {
  return GuardedOp(u"SignData", [&]() -> int32_t {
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

// Reads the sign mode as a decimal number. "4" gives 4, while an empty value, a value of 10 or
// more characters, or any non-digit such as "4a" gives 2.
int32_t TOSSLEngine::SignFormatVersion() const {
  const std::u16string mode = Param(kParamSignMode);
  int64_t v = 0;
  bool digits = !mode.empty() && mode.size() < 10;
  for (char16_t c : mode) {
    if (c < u'0' || c > u'9') digits = false;
    else v = v * 10 + (c - u'0');
  }
  return digits ? int32_t(v) : 2;
}

// Shared by VerifyData and VerifySignWOCheckValidity, which differ only in aValChk; the context
// also receives the format number from SignFormatVersion. On success the signer's UID is copied
// into UID, bounded by GetMaxUIDLength()+1 characters. On failure UID is left as it was.
int32_t TOSSLEngine::Verify(std::u16string_view aName, bool aValChk, void* mData, int32_t mSize,
                            void* mSignData, int32_t mSignSize, char16_t* UID) {
  return GuardedOp(aName, [&]() -> int32_t {
    if (!UID) return CX_SSL_BAD_POINTER_OR_LENGTH;
    if (!mSignData || mSignSize <= 0 || mSize < 0 || (!mData && mSize > 0))
      return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    std::string signer;
    const int32_t code = context->VerifySign(param, SignFormatVersion(), aValChk, mData,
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
  return GuardedOp(u"GetCurrentUID", [&]() -> int32_t {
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

// A failure to obtain a context is ignored, and the result of the guarded operation is discarded.
void TOSSLEngine::ResetAllKeys() {
  GuardedOp(u"ResetAllKeys", [&]() -> int32_t {
    TOpenSSL_DLL* context = nullptr;
    if (Context(context) == CX_SSL_OK && context) context->ResetCash();
    return CX_SSL_OK;
  });
}

// Appends the signature and a 4-byte little-endian length of the original data. For example, 10
// data bytes with a 128-byte signature become 10 + 128 + 4 = 142 bytes, the last four being 0A 00
// 00 00. RemoveSignature reads this layout back.
int32_t TOSSLEngine::AddSign(void* mData, int32_t& mSize, const char16_t* UID) {
  return GuardedOp(u"AddSign", [&]() -> int32_t {
    if (!mData || mSize < 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    // The signature is made in a scratch buffer sized for the longest signature. It is copied
    // after the data only once signing succeeds, so a failure leaves the caller's buffer and mSize
    // unchanged.
    std::vector<uint8_t> sig(static_cast<size_t>(GetMaxSignatureLength()));
    int32_t s = 0;
    if (int32_t code = SignData(mData, mSize, sig.data(), s, UID); code != CX_SSL_OK) return code;
    // The caller's buffer has GetMaxSignAddition bytes beyond the data.
    auto* out = static_cast<uint8_t*>(mData) + mSize;
    std::memcpy(out, sig.data(), size_t(s));
    const uint32_t n = uint32_t(mSize);
    for (int i = 0; i < 4; ++i) out[s + i] = uint8_t(n >> (8 * i));
    mSize += s + 4;
    return CX_SSL_OK;
  });
}

int32_t TOSSLEngine::RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) {
  return GuardedOp(u"RemoveSignature", [&]() -> int32_t {
    SendDebugMessage(u"RemoveSignature: whole size " + plat::Utf8ToUtf16(std::to_string(mSize)));
    // Five bytes is the least a signed block can hold: the 4-byte trailer and at least one
    // signature byte.
    if (!mData || mSize < 5) return CX_SSL_BAD_SIGNED_DATA;
    const auto* bytes = static_cast<const uint8_t*>(mData);
    uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= uint32_t(bytes[mSize - 4 + i]) << (8 * i);
    const int32_t n = int32_t(raw);
    SendDebugMessage(u"RemoveSignature: RealDataSize " + plat::Utf8ToUtf16(std::to_string(n)));
    // Requiring n ≤ mSize - 5 keeps at least one signature byte. For a 142-byte block whose
    // trailer says 10, the signature is bytes 10 to 137, and s = 142 - 10 - 4 = 128.
    if (n < 0 || n > mSize - 5) return CX_SSL_BAD_SIGNED_DATA;
    // The signer's UID goes to the caller; a caller without a buffer still
    // gets the content.
    std::vector<char16_t> own;
    if (!UID) {
      own.assign(size_t(GetMaxUIDLength()) + 1, u'\0');
      UID = own.data();
    }
    auto* sign = static_cast<uint8_t*>(mData) + n;
    const int32_t s = mSize - n - 4;
    int32_t code = VerifyData(mData, n, sign, s, UID);
    // mSize shrinks to the content only on success, so a failed check leaves the whole block as it
    // was.
    if (code == CX_SSL_OK) mSize = n;
    // A PKCS#7 the library failed on: when the bytes between the data and
    // the trailer are no PKCS#7 at all (a peer's signature handed over
    // without the trailer, whose last bytes were read as one), the signed
    // data is not well formed.
    if (code > 0 && SignFormatVersion() == 4) {
      TOpenSSL_DLL* context = nullptr;
      if (Context(context, true) == CX_SSL_OK) {
        // The PKCS#7 read here is freed through FPKCS7_free when p7 leaves scope. LastOpenSSLError
        // is called right after the read, before the result is tested.
        TLibOwned<PKCS7> p7{context->ReadPkcs7(sign, s, true), context->FPKCS7_free};
        context->LastOpenSSLError();
        if (!p7.P) code = CX_SSL_BAD_SIGNED_DATA;
      }
    }
    return code;
  });
}

// Extracts the bare signature value from a signed block and returns it as raw bytes or hex,
// depending on aOutType, through ReturnBufferOrHex.
int32_t TOSSLEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType,
                                 void* aPureSign, int32_t& aPureSignLen) {
  return GuardedOp(u"GetPureSign", [&]() -> int32_t {
    // The size must fit in int32_t because it is passed on as one.
    if (!aSign || aSignSize == 0 || aSignSize > uint32_t(INT32_MAX)) return CX_SSL_BAD_SIGNED_DATA;
    const auto* bytes = static_cast<const uint8_t*>(aSign);
    // A PKCS#7 signature (sign mode "4", or another signer's signed data,
    // DER or BER) gives its first signer's value, read as the verification
    // reads the signature; one the engine cannot read is refused, never read
    // as the own format.
    if (BeginsAsContentInfo(bytes, aSignSize)) {
      TOpenSSL_DLL* context = nullptr;
      if (int32_t code = Context(context, true); code != CX_SSL_OK) return code;
      std::vector<uint8_t> value;
      if (int32_t code = context->Pkcs7SignatureValue(bytes, int32_t(aSignSize), value); code != CX_SSL_OK)
        return code;
      return ReturnBufferOrHex(CX_SSL_BAD_POINTER_OR_LENGTH, value.data(), int32_t(value.size()),
                               aPureSignLen, aPureSign, aOutType);
    }
    // In the engine's own format, the signer's UID comes first, then a zero, one hash-algorithm
    // byte and the signature value; OpenSSLSignData reads the same layout.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, aSignSize));
    if (!zero) return CX_SSL_BAD_SIGNED_DATA;
    const uint32_t u = uint32_t(zero - bytes);
    // The UID must be 1 to GetMaxUIDLength bytes, and at least one value byte must follow. With
    // UID "AB" the zero sits at 2, the hash byte at 3 and the value starts at 4, so aSignSize must
    // be at least 5.
    if (u == 0 || u > uint32_t(GetMaxUIDLength()) || aSignSize <= u + 2)
      return CX_SSL_BAD_SIGNED_DATA;
    return ReturnBufferOrHex(CX_SSL_BAD_POINTER_OR_LENGTH, bytes + u + 2,
                             int32_t(aSignSize - u - 2), aPureSignLen, aPureSign, aOutType);
  });
}

}  // namespace ossl
