// Local key generation of the OpenSSL engine: a new RSA key with its
// certificate request, or a bare key pair in sign mode "5".
#include <cstring>

#include "CallerBuffer.h"
#include "SecureWipe.h"
#include "RGenUtil.h"
#include "ce_ossl.h"

namespace ossl {

namespace {
// Room the caller gives ExportRequestForNewKey: the text and its zero.
constexpr int32_t kRequestExportSize = 4096;
// The sign-mode value that makes GenerateNewSEK and ExportRequestForNewKey produce a bare RSA key
// pair instead of a key with a certificate request. It is compared against the whole parameter
// text, so "5 " or "05" does not select it.
constexpr char16_t kBareKeyPairMode[] = u"5";
}  // namespace

// Gathers the seven subject fields of a certificate request from the key-generation parameters.
// Callers refuse to generate when the result reports Empty.
TKeyGenSubject TOSSLEngine::KeyGenSubject() const {
  TKeyGenSubject s;
  s.CN = Param(kParamKeyGenCommonName);
  s.C = Param(kParamKeyGenCountry);
  s.S = Param(kParamKeyGenState);
  s.L = Param(kParamKeyGenCity);
  s.O = Param(kParamKeyGenCompany);
  s.OU = Param(kParamKeyGenDepartment);
  s.E = Param(kParamKeyGenEmail);
  return s;
}

// Fails early on a bad key length or when no context is available. In bare mode the subject
// parameters are never consulted.
int32_t TOSSLEngine::GenerateNewSEK() {
  return GuardedOp(u"GenerateNewSEK", [&]() -> int32_t {
    int32_t bits = 0;
    if (int32_t code = ReadKeyLength(bits); code != CX_SSL_OK) return code;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != CX_SSL_OK) return code;
    if (Param(kParamSignMode) == kBareKeyPairMode)
      return context->CreateNewRSAKeyPair(bits, ExpandRootPath(Param(kParamKeyGenSKeyFile)),
                                          ExpandRootPath(Param(kParamKeyGenPKeyFile)));
    const TKeyGenSubject subject = KeyGenSubject();
    if (subject.Empty()) return CX_SSL_KEY_GEN_PARAMS_MISSING;
    return context->CreateNewRSAKey(subject, bits, ExpandRootDir(Param(kParamKeyGenSKeyFile)),
                                    ExpandRootPath(Param(kParamKeyGenPKeyFile)));
  });
}

// Both key kinds are produced by the same path.
int32_t TOSSLEngine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TOSSLEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportRequestForNewKey", [&]() -> int32_t {
    // The room is checked before any key is generated, so a missing or short buffer gets its
    // answer without creating keys or files.
    if (const auto answer = cx::CheckFixedRoom({.Room = kRequestExportSize, .ShortCode = CX_SSL_NO_MEMORY},
                                               aData, aDataSize))
      return *answer;
    int32_t bits = 0;
    if (int32_t code = ReadKeyLength(bits); code != CX_SSL_OK) return code;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != CX_SSL_OK) return code;
    std::string text;
    if (Param(kParamSignMode) == kBareKeyPairMode) {
      std::string secKey;
      int32_t code = context->CreateNewRSAKeyPairMem(bits, secKey, text);
      if (code == CX_SSL_OK &&
          !WriteBufferToFile(ExpandRootPath(Param(kParamKeyGenSKeyFile)), secKey.data(),
                             int32_t(secKey.size()), true))
        code = CX_SSL_FILE_WRITE_ERROR;
      // The secret key text is wiped before any return, whether or not the file write succeeded.
      SecureClear(secKey);
      if (code != CX_SSL_OK) return code;
    } else {
      const TKeyGenSubject subject = KeyGenSubject();
      if (subject.Empty()) return CX_SSL_KEY_GEN_PARAMS_MISSING;
      const int32_t code = context->CreateNewRSAKey_Mem(
          subject, bits, ExpandRootDir(Param(kParamKeyGenSKeyFile)), text);
      if (code != CX_SSL_OK) return code;
    }
    // At most 4095 bytes and a zero are copied, but the full text length is reported. For example,
    // a 5000-byte text leaves 4095 bytes in the buffer and sets aDataSize to 5000, so any size
    // above 4095 tells the caller the text was cut.
    const size_t n = std::min<size_t>(text.size(), size_t(kRequestExportSize - 1));
    std::memcpy(aData, text.data(), n);
    static_cast<char*>(aData)[n] = 0;
    aDataSize = int32_t(text.size());
    return CX_SSL_OK;
  });
}

}  // namespace ossl
