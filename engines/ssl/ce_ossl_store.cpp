// Certificates, CA certificates, CRLs and reports of the OpenSSL engine:
// the operations on the certificate stores of its provider context, the
// folder set-up, and the data types of Import and ExportObject they serve.
#include <cstring>
#include <string>
#include <vector>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "ce_ossl.h"
#include "cx_datatypes.h"

namespace ossl {

namespace {

// Room for a certificate file read whole.
constexpr int32_t kCertFileRoom = 4096;
// The room ExportKeyGenParams announces for a nil buffer.
constexpr int32_t kKeyGenParamsRoom = 2048;
// The room of the hash name of ExportObject 201: the longest name and its
// zero.
constexpr int32_t kHashNameRoom = 5;
// The answer of ExportObject 201 to a selector it does not know.
constexpr int32_t kUnknownSelector = -1;

// A nil text becomes an empty string.
std::u16string TextOf(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// A 4-byte flag into a caller buffer: a nil buffer asks for the size, a
// short one gets the size and aShortCode.
int32_t ReturnFlag(int32_t aShortCode, int32_t aFlag, void* aData, int32_t& aDataSize) {
  // Unless CheckCallerRoom supplies its own answer, exactly sizeof(int32_t) bytes of the flag are
  // written in the machine's byte order.
  int32_t answer = 0;
  if (!cx::CheckCallerRoom(aShortCode, sizeof aFlag, aData, aDataSize, answer)) return answer;
  std::memcpy(aData, &aFlag, sizeof aFlag);
  return CX_SSL_OK;
}

// Only spaces and tabs count as blank. An empty string is blank, while a string of other control
// characters is not.
bool IsBlank(const std::u16string& s) {
  for (char16_t c : s)
    if (c != u' ' && c != u'\t') return false;
  return true;
}

}  // namespace

// ---- Certificates and CRLs ------------------------------------------------

int32_t TOSSLEngine::IncludePublicKey(const char16_t* aFileName) {
  // The file is read into a buffer of kCertFileRoom bytes, and size comes back as the count read.
  // The abonents folder must already exist. This call passes true, where IncludePKBufferCashOnly
  // passes false to the same context call.
  return GuardedOp(u"IncludePublicKey", [&]() -> int32_t {
    std::vector<uint8_t> buf(kCertFileRoom);
    int32_t size = kCertFileRoom;
    if (!aFileName || !ReadFileToBuffer(ExpandRootPath(aFileName), buf.data(), size))
      return CX_SSL_CERT_FILE_READ_ERROR;
    const TOSSLParam param = GetOSSLParam();
    if (param.AbonentsDirName.empty() || !plat::DirectoryExists(param.AbonentsDirName))
      return CX_SSL_BAD_ABONENTS_DIR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludePKeyFromBuffer(param, buf.data(), size, true);
  });
}

// The encryption key is included exactly as the signing key is.
int32_t TOSSLEngine::IncludePublicEncodeKey(const char16_t* aFileName) {
  return IncludePublicKey(aFileName);
}

int32_t TOSSLEngine::UpdateCertificateCash(const char16_t* aUID) {
  return GuardedOp(u"UpdateCertificateCash", [&]() -> int32_t {
    // A nil or empty UID is refused before any context is sought. The UID reaches the context
    // converted by Utf16ToAnsi.
    if (!aUID || !aUID[0]) return CX_SSL_BAD_UID;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->ReloadCertInCash(param, plat::Utf16ToAnsi(aUID));
  });
}

int32_t TOSSLEngine::RemoveCertificate(const char16_t* UID) {
  return GuardedOp(u"RemoveCertificate", [&]() -> int32_t {
    // Same UID checks as UpdateCertificateCash. The abonent is removed from the stores by the
    // context.
    if (!UID || !UID[0]) return CX_SSL_BAD_UID;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->RemoveAbonent(param, plat::Utf16ToAnsi(UID));
  });
}

int32_t TOSSLEngine::IncludeCRL(const char16_t* aCRLFileName) {
  return GuardedOp(u"IncludeCRL", [&]() -> int32_t {
    // The CRL folder must exist. A nil file name becomes empty before it is expanded against the
    // root.
    const TOSSLParam param = GetOSSLParam();
    if (param.CRLDirName.empty() || !plat::DirectoryExists(param.CRLDirName))
      return CX_SSL_NO_CRL_DIR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludeCRLFile(param, ExpandRootPath(TextOf(aCRLFileName)));
  });
}

int32_t TOSSLEngine::IncludeCABuffer(int32_t, void* aData, int32_t aDataSize) {
  return GuardedOp(u"IncludeCABuffer", [&]() -> int32_t {
    const TOSSLParam param = GetOSSLParam();
    // The CA folder must exist. The buffer goes to IncludeCACertFromBuffer with true, where
    // IncludeCAKeyBufferCashOnly passes false.
    if (param.CADirName.empty() || !plat::DirectoryExists(param.CADirName))
      return CX_SSL_NO_CA_DIR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludeCACertFromBuffer(param, aData, aDataSize, true);
  });
}

int32_t TOSSLEngine::IncludeCAFile(int32_t, void* aData) {
  return GuardedOp(u"IncludeCAFile", [&]() -> int32_t {
    std::vector<uint8_t> buf(kCertFileRoom);
    int32_t size = kCertFileRoom;
    // aData is taken as a zero-terminated char16_t path and used as given, without ExpandRootPath.
    // Its contents, read into kCertFileRoom bytes, pass to IncludeCABuffer, which runs its own
    // guarded operation.
    if (!aData || !ReadFileToBuffer(static_cast<const char16_t*>(aData), buf.data(), size))
      return CX_SSL_CERT_FILE_ERROR;
    return IncludeCABuffer(0, buf.data(), size);
  });
}

// The cache-only variants below need a non-empty buffer. They do not check whether a folder
// exists, since they pass false, or use the self-key call.
int32_t TOSSLEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return GuardedOp(u"IncludePKBufferCashOnly", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludePKeyFromBuffer(param, aData, aDataSize, false);
  });
}

int32_t TOSSLEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return GuardedOp(u"IncludeCAKeyBufferCashOnly", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludeCACertFromBuffer(param, aData, aDataSize, false);
  });
}

int32_t TOSSLEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return GuardedOp(u"IncludeSelfPKBufferCashOnly", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->IncludeSelfPKeyFromBufferInCash(param, aData, aDataSize);
  });
}

// Copies the self certificate to its configured place, creates the CA and abonents folders, then
// copies each CA file listed in CaCertificates into the CA folder. It stops at the first failure,
// and whatever was already copied stays in place.
int32_t TOSSLEngine::CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) {
  return GuardedOp(u"CreateDirStructure", [&]() -> int32_t {
    const TOSSLParam param = GetOSSLParam();
    std::vector<std::u16string> caFiles;
    DecodeUIDsToStringList(TextOf(CaCertificates), caFiles);
    const std::u16string self = ExpandRootPath(TextOf(selfcert));
    if (self.empty() || !plat::FileExists(self)) return CX_SSL_FILE_IO_ERROR;
    // The paths are compared as text, so two spellings of the same file still lead to a copy.
    if (self != param.SelfCertFilename) {
      const std::u16string folder = FolderOf(param.SelfCertFilename);
      if (!folder.empty() && !plat::DirectoryExists(folder)) ForceDirs(folder);
      if (!CopyFileByStream(self, param.SelfCertFilename)) return CX_SSL_FILE_IO_ERROR;
    }
    // Both folders must be configured. A missing one is created, and a failure to create it fails
    // the whole operation.
    for (const std::u16string* dir : {&param.CADirName, &param.AbonentsDirName})
      if (dir->empty() || (!plat::DirectoryExists(*dir) && !ForceDirs(*dir)))
        return CX_SSL_FILE_IO_ERROR;
    std::u16string caDir = param.CADirName;
    caDir.pop_back();  // without its trailing separator
    for (const std::u16string& f : caFiles) {
      // Each copy claims the next "ca<N>.cer" of the folder.
      const std::u16string source = ExpandRootPath(f);
      std::vector<uint8_t> bytes;
      // (an empty file is copied empty)
      if (!ReadFileToBytes(source, bytes) && GetFileBufferSize(source) != 1)
        return CX_SSL_FILE_IO_ERROR;
      // An empty path returned by WriteNumberedFile means nothing was written.
      if (cx::WriteNumberedFile(NextNumberedNames(caDir, u"ca", u".cer"),
                                std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                 bytes.size()),
                                false)
              .empty())
        return CX_SSL_FILE_IO_ERROR;
    }
    return CX_SSL_OK;
  });
}

// ---- UIDs and reports -----------------------------------------------------

int32_t TOSSLEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  return GuardedOp(u"GetEncodeUIDBySignUID", [&]() -> int32_t {
    if (!SignUID || !EncodeUID) return CX_SSL_BAD_POINTER_OR_LENGTH;
    // In this engine the encryption UID is the signing UID itself, copied with a bound of
    // GetMaxUIDLength.
    return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? CX_SSL_OK : CX_SSL_EXCEPTION;
  });
}

int32_t TOSSLEngine::CheckSignAlgCompatible(const std::u16string& aEngineTypeName,
                                            const std::u16string& aUID, bool& aCompatible) {
  // Set before the guard, so an early error or an exception leaves it false unless the context
  // changed it.
  aCompatible = false;
  return GuardedOp(u"CheckSignAlgCompatible", [&]() -> int32_t {
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    return context->CheckSignAlgCompatible(param, aEngineTypeName, plat::Utf16ToAnsi(aUID),
                                           aCompatible);
  });
}

// Returns base + "RG" + current UID + "/" when that folder exists; for example, "keys/" and UID
// "123" give "keys/RG123/". With no current UID, or no such folder, it falls back to
// FKeyTemplatePath.
std::u16string TOSSLEngine::GetRemoteGenDir(const std::u16string& aBaseDir) {
  std::vector<char16_t> uid(size_t(GetMaxUIDLength()) + 1, 0);
  if (GetCurrentUID(uid.data()) == CX_SSL_OK) {
    const std::u16string dir = aBaseDir + u"RG" + std::u16string(uid.data()) + u"/";
    if (plat::DirectoryExists(dir)) return dir;
  }
  return FKeyTemplatePath;
}

int32_t TOSSLEngine::GetReport(const char16_t* UID, char16_t* Report) {
  return GuardedOp(u"GetReport", [&]() -> int32_t {
    if (!Report) return CX_SSL_BAD_POINTER_OR_LENGTH;
    if (!UID || !UID[0]) {
      // The request of the remote-generation folder.
      const std::u16string base = FolderOf(ExpandRootPath(Param(kParamUserSecretKey)));
      return GetReportByFile((GetRemoteGenDir(base) + u"new.req").c_str(), Report);
    }
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    std::u16string report;
    const int32_t code = context->GetCertReportBySN(param, plat::Utf16ToAnsi(UID), report);
    // The report text is copied, bounded by GetMaxReportSize, even when the context reports an
    // error, and the code is returned either way.
    CopyText(report, Report, GetMaxReportSize());
    return code;
  });
}

// ---- Exports --------------------------------------------------------------

int32_t TOSSLEngine::ExportOpenKey(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportOpenKey", [&]() -> int32_t {
    // aParamData carries the UID as zero-terminated char16_t text.
    const auto* uid = static_cast<const char16_t*>(aParamData);
    if (!uid || !uid[0]) return CX_SSL_BAD_UID;
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    // The context writes zero-terminated text into a buffer of kCertTextSize, and the string_view
    // stops at its first zero.
    std::vector<char> text(TOpenSSL_DLL::kCertTextSize, 0);
    const int32_t code =
        context->WriteCertificateInBufferBySN(param, plat::Utf16ToAnsi(uid), text.data());
    if (code != CX_SSL_OK) return code;
    // The text with its zero, counted in every size.
    return cx::ReturnText({CX_SSL_NO_MEMORY, cx::TSizeUnit::Bytes, cx::TTerminator::Counted},
                          std::string_view(text.data()), aData, aDataSize);
  });
}

int32_t TOSSLEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  // A constant answer of 1, given without GuardedOp.
  return ReturnFlag(CX_SSL_BAD_POINTER_OR_LENGTH, 1, aData, aDataSize);
}

int32_t TOSSLEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportSelfOpenKeyPresenFlag", [&]() -> int32_t {
    const TOSSLParam param = GetOSSLParam();
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = GetCryptoAPI(param, context, false); code != CX_SSL_OK) return code;
    int32_t answer = 0;
    // The room is checked before the self certificate is looked up, so a nil or short buffer gets
    // its answer without the lookup.
    if (!cx::CheckCallerRoom(CX_SSL_NO_MEMORY, 4, aData, aDataSize, answer)) return answer;
    std::string uid;
    // The flag is 1 when GetSelfSN finds the own certificate. Any failure of that lookup yields 0.
    return ReturnFlag(CX_SSL_NO_MEMORY, context->GetSelfSN(param, uid) == CX_SSL_OK ? 1 : 0,
                      aData, aDataSize);
  });
}

int32_t TOSSLEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  // A constant answer of 1, given without GuardedOp.
  return ReturnFlag(CX_SSL_NO_MEMORY, 1, aData, aDataSize);
}

int32_t TOSSLEngine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportParamCheckRes", [&]() -> int32_t {
    const std::u16string dirParam = Param(kParamAbonentsDir);
    int32_t missing = 0;
    // A flag of 1 means the configured folder is missing. A blank parameter gives 0.
    if (!IsBlank(dirParam)) {
      const std::u16string dir = ExpandRootDir(dirParam);
      // Tested twice: a folder on a slow device may answer late.
      missing = plat::DirectoryExists(dir) || plat::DirectoryExists(dir) ? 0 : 1;
    }
    return ReturnFlag(CX_SSL_BAD_POINTER_OR_LENGTH, missing, aData, aDataSize);
  });
}

int32_t TOSSLEngine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize,
                                        int32_t, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportKeyGenParams", [&]() -> int32_t {
    // aParamData and its size go to GetCertKeyGenParams together with FParamNames.
    if (!aParamData || aParamDataSize <= 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context, true); code != CX_SSL_OK) return code;
    if (const auto answer = cx::CheckFixedRoom({kKeyGenParamsRoom}, aData, aDataSize))
      return *answer;
    std::string info;
    const int32_t code =
        context->GetCertKeyGenParams(aParamData, aParamDataSize, FParamNames, info);
    if (code != CX_SSL_OK) return code;
    // The text with its zero; the size after the copy leaves the zero out.
    return cx::ReturnText(
        {CX_SSL_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter},
        std::string_view(info), aData, aDataSize);
  });
}

// Reads a block in the engine's own signature layout (UID, zero, hash byte, value) and returns one
// part, chosen by aFlags: 0 gives the value bytes, 1 the UID text, 2 the hash name.
int32_t TOSSLEngine::OpenSSLSignData(int32_t, void* aParamData, int32_t aParamDataSize,
                                     int32_t aFlags, void* aData, int32_t& aDataSize) {
  return GuardedOp(u"OpenSSLSignData", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return CX_SSL_BAD_SIGNED_DATA;
    const auto* sign = static_cast<const uint8_t*>(aParamData);
    const auto* zero = static_cast<const uint8_t*>(std::memchr(sign, 0, size_t(aParamDataSize)));
    if (!zero) return CX_SSL_BAD_SIGNED_DATA;
    const int32_t u = int32_t(zero - sign);
    const int32_t s = aParamDataSize - u - 2;
    // For example, "AB", a zero, hash byte 4 and 128 value bytes make 132 bytes, so u = 2 and s =
    // 132 - 2 - 2 = 128. A block with no value byte is refused.
    if (u == 0 || s < 1) return CX_SSL_BAD_SIGNED_DATA;
    const uint8_t h = sign[u + 1];
    SendDebugMessage("OpenSSLSignData: HashAlg=" + std::to_string(h));
    // Hash bytes 1 and 2 are rejected with a format error, whatever the selector.
    if (h == 1 || h == 2) return CX_SSL_BAD_SIGNATURE_FORMAT;
    switch (aFlags) {
      case 0: return cx::ReturnBytes(CX_SSL_BAD_POINTER_OR_LENGTH, sign + u + 2, size_t(s), aData,
                                     aDataSize);
      case 1:
        return cx::ReturnText({CX_SSL_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes,
                               cx::TTerminator::NotCountedAfter},
                              std::string_view(reinterpret_cast<const char*>(sign), size_t(u)),
                              aData, aDataSize);
      case 2: {
        int32_t answer = 0;
        // The room for the longest name and its zero is checked before the hash byte is mapped, so
        // an unknown byte with a short buffer still gets the room answer.
        if (!cx::CheckCallerRoom(CX_SSL_BAD_POINTER_OR_LENGTH, kHashNameRoom, aData, aDataSize,
                                 answer))
          return answer;
        // Hash byte 3 maps to SHA, 4 to SHA1 and 5 to MD5. Any other byte is refused as a bad hash
        // algorithm.
        const char* name = h == 3 ? "SHA" : h == 4 ? "SHA1" : h == 5 ? "MD5" : nullptr;
        if (!name) return CX_SSL_BAD_HASH_ALG;
        return cx::ReturnText({CX_SSL_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes,
                               cx::TTerminator::NotCountedAfter},
                              std::string_view(name), aData, aDataSize);
      }
      default: return kUnknownSelector;
    }
  });
}

}  // namespace ossl
