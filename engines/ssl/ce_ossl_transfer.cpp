// Operations of the OpenSSL engine over public-key transfers, and the
// remote regeneration of the user's key in two calls: the new key and its
// request, then the certificate the bank issued for it.
#include <cstring>
#include <string>
#include <vector>

#include "CallerBuffer.h"
#include "RGenUtil.h"
#include "SecureWipe.h"
#include "ce_ossl.h"

namespace ossl {

namespace {

// Room of the files read whole for a transfer.
constexpr int32_t kMaxTransferFile = 4096;
// Room of the regenerated key file read at the end of a regeneration.
constexpr int32_t kMaxNewKeyFile = 3170;
// Name of the regenerated key file that RemoteGenerateFinishEx looks for in the key directory,
// appended after AddTrailingBackslash of that directory.
constexpr char16_t kNewKeyFileName[] = u"__newsec.key";
// Steps of the remote regeneration: 0 and 20 start the transfer form and
// the plain form; a missing key medium moves them on by two; 1 is done.
constexpr int32_t kStepPlainForm = 20;
// Added to the caller's step when the key medium or new key file is missing: 0 becomes 2 and 20
// becomes 22. Each result stays on its own side of kStepPlainForm, so the repeated call keeps the
// same form.
constexpr int32_t kStepMediumMissing = 2;
// Written back into the caller's step once a start or finish has fully succeeded.
constexpr int32_t kStepDone = 1;

// Only 0 and 20 count as first steps. After kStepMediumMissing is added (2 or 22), a missing
// medium or key file is no longer answered with another step.
bool IsFirstStep(int32_t aStep) { return aStep == 0 || aStep == kStepPlainForm; }

}  // namespace

// Decodes the transfer text into aContent, then fetches the provider context. aContext is cleared
// first, so after a failed decode the caller holds nullptr rather than whatever it passed in.
int32_t TOSSLEngine::ReadTransfer(const char* aText, std::vector<uint8_t>& aContent,
                                  TOpenSSL_DLL*& aContext) {
  aContext = nullptr;
  if (int32_t code = WriteTransferContainInBuffer(aText, aContent); code != CX_SSL_OK) return code;
  return Context(aContext);
}

int32_t TOSSLEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer,
                                                const char16_t* aFilenames) {
  return GuardedOp(u"GetPublicKeyTransferByFile", [&]() -> int32_t {
    if (!aPublicKeyTransfer) return CX_SSL_BAD_POINTER_OR_LENGTH;
    // A 4096-byte buffer. size starts as that room, and whatever ReadFileToBuffer leaves in it is
    // the length handed on to GetPublicKeyTransferByBuffer.
    std::vector<uint8_t> bytes(kMaxTransferFile);
    int32_t size = kMaxTransferFile;
    // A null or empty file name gives the same read error as a file that cannot be read.
    if (!aFilenames || !aFilenames[0] ||
        !ReadFileToBuffer(ExpandRootPath(aFilenames), bytes.data(), size))
      return CX_SSL_CERT_FILE_READ_ERROR;
    return GetPublicKeyTransferByBuffer(aPublicKeyTransfer, bytes.data(), size);
  });
}

int32_t TOSSLEngine::IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) {
  return GuardedOp(u"IncludeCACertificateFromTransfer", [&]() -> int32_t {
    std::vector<uint8_t> content;
    if (int32_t code = WriteTransferContainInBuffer(aPublicKeyTransfer, content); code != CX_SSL_OK)
      return code;
    return IncludeCABuffer(0, content.data(), int32_t(content.size()));
  });
}

int32_t TOSSLEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  return GuardedOp(u"GetReportByTransfer", [&]() -> int32_t {
    if (!Report) return CX_SSL_BAD_POINTER_OR_LENGTH;
    std::vector<uint8_t> content;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = ReadTransfer(aPublicKeyTransfer, content, context); code != CX_SSL_OK)
      return code;
    std::u16string report;
    // The content is tried as a certificate first. On any failure it is read again as a request,
    // and the request's code is the one returned.
    int32_t code = context->GetCertReportByBuffer(content.data(), int32_t(content.size()), report);
    if (code != CX_SSL_OK)
      code = context->GetReqReportByBuffer(content.data(), int32_t(content.size()), report);
    // The report text is copied even when both readers failed, bounded by GetMaxReportSize.
    CopyText(report, Report, GetMaxReportSize());
    return code;
  });
}

int32_t TOSSLEngine::ExportTransferContent(int32_t, void* aParamData, void* aData,
                                           int32_t& aDataSize) {
  return GuardedOp(u"ExportTransferContent", [&]() -> int32_t {
    std::vector<uint8_t> content;
    if (int32_t code = WriteTransferContainInBuffer(static_cast<const char*>(aParamData), content);
        code != CX_SSL_OK)
      return code;
    // The decoded content bytes go to the caller through cx::ReturnBytes against aData and
    // aDataSize, with CX_SSL_NO_MEMORY as the code given to it.
    return cx::ReturnBytes(CX_SSL_NO_MEMORY, content.data(), content.size(), aData, aDataSize);
  });
}

int32_t TOSSLEngine::ExportTransferByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                            void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportTransferByBuffer", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const int32_t maxText = GetMaxPublicKeyTransferSize();
    int32_t result = CX_SSL_OK;
    // The caller's room is checked against the longest possible transfer text before any work.
    // When the check fails, result already holds the code to return.
    if (!cx::CheckCallerRoom(CX_SSL_NO_MEMORY, maxText, aData, aDataSize, result)) return result;
    // The text and its zero must fit the caller's room: a text of the
    // longest length needs one byte more than the size asked for.
    std::vector<char> text(size_t(maxText) + 1);
    if (int32_t code = GetPublicKeyTransferByBuffer(text.data(), aParamData, aParamDataSize);
        code != CX_SSL_OK)
      return code;
    const int32_t length = int32_t(std::strlen(text.data()));
    // Room is needed for the text plus its zero. With a 10-character text and aDataSize 10,
    // aDataSize becomes 11 and CX_SSL_NO_MEMORY is returned; with 11, the 11 bytes are copied.
    if (length + 1 > aDataSize) {
      aDataSize = length + 1;
      return CX_SSL_NO_MEMORY;
    }
    std::memcpy(aData, text.data(), size_t(length) + 1);
    // On success the reported size excludes the terminating zero.
    aDataSize = length;
    return CX_SSL_OK;
  });
}

// ---- Remote regeneration ----------------------------------------------------

int32_t TOSSLEngine::RemoteGenerateStart(char*) { return CX_SSL_NOT_SUPPORTED; }
// Both forms without a step report CX_SSL_NOT_SUPPORTED; only the Ex variants regenerate.
int32_t TOSSLEngine::RemoteGenerateFinish(char*) { return CX_SSL_NOT_SUPPORTED; }

int32_t TOSSLEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer,
                                           int32_t& aStep) {
  // The new certificate's UID is its serial number, given by the bank: the
  // UID argument is not used.
  return GuardedOp(u"RemoteGenerateStartEx", [&]() -> int32_t {
    if (!aPublicKeyTransfer) return CX_SSL_BAD_POINTER_OR_LENGTH;
    int32_t bits = 0;
    // The key length is read before the medium check, so a failure here is returned even when the
    // medium is absent.
    if (int32_t code = ReadKeyLength(bits); code != CX_SSL_OK) return code;
    const TOSSLParam param = GetOSSLParam();
    // The host makes the key medium available and calls again.
    if (IsFirstStep(aStep) && !plat::DirectoryExists(param.SKDir)) {
      aStep += kStepMediumMissing;
      return CX_SSL_OK;
    }
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    std::string uid;
    if (int32_t code = context->GetSelfSN(param, uid); code != CX_SSL_OK) return code;
    std::string request;
    // Regenerates the RSA key in the key directory and returns the request text that is sent back
    // to the caller.
    if (int32_t code = context->RegenerateRSAKey(param, bits, param.SKDir, request);
        code != CX_SSL_OK)
      return code;
    // Steps below 20 (0 or 2) wrap the request as a transfer. Steps 20 and 22 copy the request
    // text itself with its zero.
    if (aStep < kStepPlainForm) {
      if (int32_t code =
              GetPublicKeyTransferByBuffer(aPublicKeyTransfer, request.data(), int32_t(request.size()));
          code != CX_SSL_OK)
        return code;
    } else {
      // This refuses only a request longer than GetMaxPublicKeyTransferSize. With a maximum of
      // 4096, a 4096-character request is copied as 4097 bytes including its zero.
      if (request.size() + 1 > size_t(GetMaxPublicKeyTransferSize()) + 1)
        return CX_SSL_BAD_POINTER_OR_LENGTH;
      std::memcpy(aPublicKeyTransfer, request.c_str(), request.size() + 1);
    }
    aStep = kStepDone;
    return CX_SSL_OK;
  });
}

int32_t TOSSLEngine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  return GuardedOp(u"RemoteGenerateFinishEx", [&]() -> int32_t {
    std::vector<uint8_t> cert;
    // Steps 0 and 2 take the certificate as a transfer; steps 20 and 22 take it as plain text. The
    // certificate is read before the key file is looked for, so a bad certificate fails even when
    // the file is missing.
    if (aStep < kStepPlainForm) {
      if (int32_t code = WriteTransferContainInBuffer(aPublicKeyTransfer, cert); code != CX_SSL_OK)
        return code;
    } else {
      // The certificate's text itself, at most the room of a transfer's
      // content.
      if (!aPublicKeyTransfer || !aPublicKeyTransfer[0]) return CX_SSL_BAD_POINTER_OR_LENGTH;
      // The length search is bounded at one past the limit, so a text with no zero within that
      // room is never read past it and is refused.
      const size_t length = strnlen(aPublicKeyTransfer, size_t(kMaxTransferContent) + 1);
      if (length > size_t(kMaxTransferContent)) return CX_SSL_BAD_POINTER_OR_LENGTH;
      cert.assign(aPublicKeyTransfer, aPublicKeyTransfer + length);
    }
    const TOSSLParam param = GetOSSLParam();
    const std::u16string newKey = AddTrailingBackslash(param.SKDir) + kNewKeyFileName;
    // A missing new key file on a first step returns CX_SSL_OK with the step moved on by two. On
    // any other step it is an error.
    if (!plat::FileExists(newKey)) {
      if (!IsFirstStep(aStep)) return CX_SSL_NEW_KEY_FILE_MISSING;
      aStep += kStepMediumMissing;
      return CX_SSL_OK;
    }
    // The key bytes are zeroed when the scope ends, on every return path and on exceptions.
    struct TWipedKey {
      std::vector<char> V = std::vector<char>(kMaxNewKeyFile);
      ~TWipedKey() { SecureZero(V.data(), V.size()); }
    } key;
    // keySize goes in as the buffer's room and is passed on as the key's length after the read.
    int32_t keySize = kMaxNewKeyFile;
    // A key file that is there but cannot be read is a failure, not a
    // step to repeat.
    if (!ReadFileToBuffer(newKey, key.V.data(), keySize)) return CX_SSL_KEY_FILE_READ_ERROR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    // Any failure of the certificate and key pair check is reported as
    // CX_SSL_NEW_CERT_CHECK_FAILED, whatever code the check gave.
    if (context->CheckCertAndPrivateKeyPair(param, cert.data(), int32_t(cert.size()),
                                            key.V.data(), keySize) != CX_SSL_OK)
      return CX_SSL_NEW_CERT_CHECK_FAILED;
    const int32_t code =
        context->ExchangeKeysInCash(param, cert.data(), int32_t(cert.size()), newKey);
    // The step becomes kStepDone only on success; otherwise it is left as the caller passed it.
    if (code == CX_SSL_OK) aStep = kStepDone;
    return code;
  });
}

// ---- Transfers of the certificate stores ------------------------------------

int32_t TOSSLEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  return GuardedOp(u"ExcludeSelfPublicKeyTransfer", [&]() -> int32_t {
    char16_t uid[64] = {};
    if (int32_t code = GetCurrentUID(uid); code != CX_SSL_OK) return code;
    // GetPublicKeyTransfer rejects an empty UID, so a failure to fill uid surfaces there as
    // CX_SSL_BAD_UID.
    return GetPublicKeyTransfer(uid, aPublicKeyTransfer);
  });
}

int32_t TOSSLEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  return GuardedOp(u"GetPublicKeyTransfer", [&]() -> int32_t {
    if (!aUID || !aUID[0]) return CX_SSL_BAD_UID;
    if (!aPublicKeyTransfer) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    // The zero-filled buffer and the strnlen bound below keep the length within kCertTextSize even
    // if the text fills the buffer without a terminator.
    std::vector<char> text(TOpenSSL_DLL::kCertTextSize, 0);
    if (int32_t code = context->WriteCertificateInBufferBySN(param, plat::Utf16ToAnsi(aUID),
                                                            text.data());
        code != CX_SSL_OK)
      return code;
    const size_t length = strnlen(text.data(), text.size());
    return GetPublicKeyTransferByBuffer(aPublicKeyTransfer, text.data(), int32_t(length));
  });
}

int32_t TOSSLEngine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  return GuardedOp(u"IncludePublicKeyTransfer", [&]() -> int32_t {
    std::vector<uint8_t> content;
    if (int32_t code = WriteTransferContainInBuffer(aPublicKeyTransfer, content); code != CX_SSL_OK)
      return code;
    const TOSSLParam param = GetOSSLParam();
    // The abonents directory must exist before the provider context is fetched.
    if (!plat::DirectoryExists(param.AbonentsDirName)) return CX_SSL_BAD_ABONENTS_DIR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludePKeyFromBuffer(param, content.data(), int32_t(content.size()), true);
  });
}

int32_t TOSSLEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath,
                                               char* aPublicKeyTransfer) {
  return GuardedOp(u"SavePublicKeyFromTransfer", [&]() -> int32_t {
    if (!aDestPath) return CX_SSL_BAD_POINTER_OR_LENGTH;
    std::vector<uint8_t> content;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = ReadTransfer(aPublicKeyTransfer, content, context); code != CX_SSL_OK)
      return code;
    const char16_t* name = nullptr;
    // A request is saved as new.req; a user or CA certificate is saved as new.cer; any other
    // content is refused before a file is written.
    switch (context->GetOSSLCertOrRequestTypeByBuffer(content.data(), int32_t(content.size()))) {
      case osslRequest: name = u"new.req"; break;
      case osslUserCertificate:
      case osslCACertificate: name = u"new.cer"; break;
      default: return CX_SSL_BAD_CERT_FORMAT;
    }
    // The file name is appended directly to the expanded destination path.
    const std::u16string file = ExpandRootDir(aDestPath) + name;
    return WriteBufferToFile(file, content.data(), int32_t(content.size()))
               ? CX_SSL_OK
               : CX_SSL_FILE_WRITE_ERROR;
  });
}

int32_t TOSSLEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  return GuardedOp(u"GetUIDByPublicKeyTransfer", [&]() -> int32_t {
    // An empty transfer is refused here with a pointer error, before any decoding.
    if (!UID || !aPublicKeyTransfer || !aPublicKeyTransfer[0])
      return CX_SSL_BAD_POINTER_OR_LENGTH;
    std::vector<uint8_t> content;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = ReadTransfer(aPublicKeyTransfer, content, context); code != CX_SSL_OK)
      return code;
    std::string uid;
    const int32_t code =
        context->GetCertSNByBuffer(content.data(), int32_t(content.size()), uid);
    // The UID is copied only on success, into a room of GetMaxUIDLength plus one for the
    // terminator.
    if (code == CX_SSL_OK) CopyText(plat::AnsiToUtf16(uid), UID, GetMaxUIDLength() + 1);
    return code;
  });
}

int32_t TOSSLEngine::CertAndRequestTransferMatch(char* aCertificateTransfer,
                                                 char* aRequestTransfer,
                                                 CxBool32& aMatchResult) {
  return GuardedOp(u"CertAndRequestTransferMatch", [&]() -> int32_t {
    std::vector<uint8_t> cert, req;
    // Both transfers are decoded before the context is fetched. Context is called directly because
    // ReadTransfer handles a single transfer.
    if (int32_t code = WriteTransferContainInBuffer(aCertificateTransfer, cert); code != CX_SSL_OK)
      return code;
    if (int32_t code = WriteTransferContainInBuffer(aRequestTransfer, req); code != CX_SSL_OK)
      return code;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != CX_SSL_OK) return code;
    return context->CertAndRequestMatch(cert.data(), int32_t(cert.size()), req.data(),
                                        int32_t(req.size()), aMatchResult);
  });
}

}  // namespace ossl
