// Public-key transfers of the Crypto-COM engine: a fixed 1440-byte block
// (UID, length, public-key buffer) with the engine's attached signature,
// as Base64 text with one terminating zero.
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CallerBuffer.h"
#include "KxFiles.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "ce_ccm3x_frame.h"
#include "platform/platform.h"

namespace ccom {

namespace {

constexpr int32_t kBlockSize = int32_t(sizeof(TCCom3x_TransferBlock));
constexpr int32_t kBlockKeyMax = int32_t(sizeof(TCCom3x_TransferBlock::PKeyBuffer));

// Owns a buffer the Base64 codec allocated.
struct TCodecBuffer {
  uint8_t* P = nullptr;
  int32_t Size = 0;
  ~TCodecBuffer() { std::free(P); }
};

std::string BlockUID(const TCCom3x_TransferBlock& Block) {
  return std::string(Block.UID, strnlen(Block.UID, sizeof Block.UID));
}

}  // namespace

int32_t TCryptoCom3xEngine::PrepareTransferByBuffer(const uint8_t* aPKey, int32_t aPKeySize,
                                                    char* aPublicKeyTransfer,
                                                    const std::string& aUID) {
  if (!aPublicKeyTransfer) return CX_CCOM_BAD_ARGUMENT;
  if (!aPKey || aPKeySize < 0 || aPKeySize > kBlockKeyMax) return CX_CCOM_BAD_ARGUMENT;
  return GuardedOp(u"PrepareTransferByBuffer", [&]() -> int32_t {
    TCCom3x_TransferBlock block;
    memset(&block, 0, sizeof block);
    memcpy(block.UID, aUID.data(), std::min<size_t>(aUID.size(), sizeof block.UID - 1));
    block.DataLength = aPKeySize;
    memcpy(block.PKeyBuffer, aPKey, size_t(aPKeySize));
    std::vector<uint8_t> signedBlock(size_t(GetMaxSignAddition() + kBlockSize));
    memcpy(signedBlock.data(), &block, sizeof block);
    int32_t size = kBlockSize;
    const int32_t r = AddSign(signedBlock.data(), size, u"");
    if (r != CX_CCOM_OK) return r;
    TCodecBuffer text;
    TryEncodeBuffer(signedBlock.data(), size, text.P, text.Size);
    if (!text.P || text.Size <= 0) {
      FiledCause().SetLastExceptionInfo(
          u"TCryptoCom3xEngine.PrepareTransferByBuffer: Unable to encode transfer to BASE64!");
      return CX_CCOM_EXCEPTION;
    }
    if (int64_t(text.Size) + 1 > GetMaxPublicKeyTransferSize()) return CX_CCOM_BUFFER_TOO_SMALL;
    memcpy(aPublicKeyTransfer, text.P, size_t(text.Size));
    aPublicKeyTransfer[text.Size] = 0;
    return CX_CCOM_OK;
  });
}

int32_t TCryptoCom3xEngine::GetPublicKeyBlockByTransfer(const char* aPublicKeyTransfer,
                                                        TCCom3x_TransferBlock& Block) {
  if (!aPublicKeyTransfer || !aPublicKeyTransfer[0]) return CX_CCOM_BAD_ARGUMENT;
  return GuardedOp(u"GetPublicKeyBlockByTransfer", [&]() -> int32_t {
    const size_t length = strlen(aPublicKeyTransfer);
    if (length > size_t(INT32_MAX)) return CX_CCOM_BAD_ARGUMENT;
    TCodecBuffer decoded;
    TryDecodeBuffer(aPublicKeyTransfer, int32_t(length), decoded.P, decoded.Size);
    if (!decoded.P || decoded.Size <= 0) return CX_CCOM_BAD_ARGUMENT;
    int32_t size = decoded.Size;
    char16_t signer[256] = {};
    const int32_t r = RemoveSignature(decoded.P, size, signer);
    if (r != CX_CCOM_OK) return r;
    if (size < kBlockSize) return CX_CCOM_BAD_ARGUMENT;
    memcpy(&Block, decoded.P, sizeof Block);
    if (Block.DataLength < 0 || Block.DataLength > kBlockKeyMax) return CX_CCOM_BAD_ARGUMENT;
    return CX_CCOM_OK;
  });
}

int32_t TCryptoCom3xEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aUID || !aUID[0]) return CX_CCOM_BAD_ARGUMENT;
  const std::string uid = plat::Utf16ToAnsi(aUID);
  uint8_t buffer[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  const int32_t r =
      WithContext(u"GetPublicKeyTransfer", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
        TCCom3x_CashNode node;
        int32_t rc = ctx.ReadPK(UP, uid, node, false);
        if (rc == CX_CCOM_OK) rc = TCCom3x_DLL::GetPKeyBufferByNode(node, buffer, size);
        return rc;
      });
  if (r != CX_CCOM_OK) return r;
  return PrepareTransferByBuffer(buffer, size, aPublicKeyTransfer, uid);
}

int32_t TCryptoCom3xEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer,
                                                       const char16_t* aFilenames) {
  if (!aFilenames || !aFilenames[0]) return CX_CCOM_BAD_ARGUMENT;
  const std::string name = plat::Utf16ToAnsi(ExpandRootPath(aFilenames));
  uint8_t buffer[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  std::string uid;
  const int32_t r = WithContext(
      u"GetPublicKeyTransferByFile", [&](TCCom3x_DLL&, const TCCom3x_UserParam&) {
        TCCom3x_CashNode node;
        int32_t rc = TCCom3x_DLL::InitCashNodeByFile(name, node);
        if (rc == CX_CCOM_OK) rc = TCCom3x_DLL::GetPKeyBufferByNode(node, buffer, size);
        uid = node.UID;
        return rc;
      });
  if (r != CX_CCOM_OK) return r;
  return PrepareTransferByBuffer(buffer, size, aPublicKeyTransfer, uid);
}

int32_t TCryptoCom3xEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  std::vector<char16_t> uid(size_t(GetMaxUIDLength()) + 1, 0);
  const int32_t r = GetCurrentUID(uid.data());
  if (r != CX_CCOM_OK) return r;
  return GetPublicKeyTransfer(uid.data(), aPublicKeyTransfer);
}

int32_t TCryptoCom3xEngine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"IncludePublicKeyTransfer",
                     [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) {
                       return ctx.IncludePKey(UP, block.PKeyBuffer, block.DataLength,
                                              !UP.AbonentDir.empty());
                     });
}

int32_t TCryptoCom3xEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath,
                                                      char* aPublicKeyTransfer) {
  if (!aDestPath) return CX_CCOM_BAD_ARGUMENT;
  const std::u16string dir = ExpandRootDir(aDestPath);
  if (dir.empty() || !plat::DirectoryExists(dir)) return CX_CCOM_WRITE_PUBLIC_KEY_FAILED;
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  if (r != CX_CCOM_OK) return r;
  // The UID comes from outside: it names a file only when it cannot leave
  // the folder.
  const std::string uid = BlockUID(block);
  if (!IsPlainFileName(uid)) return CX_CCOM_WRITE_PUBLIC_KEY_FAILED;
  std::u16string file = dir;
  if (file.back() != u'/' && file.back() != u'\\') file += u'/';
  file += plat::AnsiToUtf16(uid) + u".pub";
  return WriteBufferToFile(file, block.PKeyBuffer, block.DataLength) ? CX_CCOM_OK : CX_CCOM_WRITE_PUBLIC_KEY_FAILED;
}

int32_t TCryptoCom3xEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID) return CX_CCOM_BAD_ARGUMENT;
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  if (r != CX_CCOM_OK) return r;
  CopyText(plat::AnsiToUtf16(BlockUID(block)), UID, GetMaxUIDLength() + 1);
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  if (!Report) return CX_CCOM_BAD_ARGUMENT;
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"GetReportByTransfer", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    TCCom3x_CashNode node;
    const int32_t rc = TCCom3x_DLL::InitCashNodeByBuffer(block.PKeyBuffer, block.DataLength, node);
    if (rc != CX_CCOM_OK) return rc;
    CopyText(ctx.GetReportByNode(UP, node), Report, GetMaxReportSize() + 1);
    return CX_CCOM_OK;
  });
}

int32_t TCryptoCom3xEngine::CertAndRequestTransferMatch(char* aCertificateTransfer,
                                                        char* aRequestTransfer,
                                                        CxBool32& aMatchResult) {
  TCCom3x_TransferBlock first, second;
  int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, first);
  if (r == CX_CCOM_OK) r = GetPublicKeyBlockByTransfer(aRequestTransfer, second);
  if (r != CX_CCOM_OK) return r;
  const bool same = first.DataLength == second.DataLength &&
                    memcmp(first.PKeyBuffer, second.PKeyBuffer, size_t(first.DataLength)) == 0;
  aMatchResult = same ? CxBool32(-1) : CxBool32(0);
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::ExportTransferContent(int32_t, void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), block);
  if (r != CX_CCOM_OK) return r;
  return cx::ReturnBytes(CX_CCOM_BUFFER_TOO_SMALL, block.PKeyBuffer, size_t(block.DataLength), aData,
                         aDataSize);
}

int32_t TCryptoCom3xEngine::ExportTransferByBuffer(int32_t, void* aParamData,
                                                   int32_t aParamDataSize, void* aData,
                                                   int32_t& aDataSize) {
  int32_t result = CX_CCOM_OK;
  if (!cx::CheckCallerRoom(CX_CCOM_BAD_ARGUMENT, GetMaxPublicKeyTransferSize(), aData, aDataSize,
                           result))
    return result;
  std::string uid;
  const auto* key = static_cast<const uint8_t*>(aParamData);
  const int32_t r =
      WithContext(u"ExportTransferByBuffer", [&](TCCom3x_DLL&, const TCCom3x_UserParam&) {
        if (!key || aParamDataSize <= 0) return int32_t(CX_CCOM_PUBLIC_KEY_FILE_BAD);
        TCCom3x_CashNode node;
        const int32_t rc = TCCom3x_DLL::InitCashNodeByBuffer(key, aParamDataSize, node);
        uid = node.UID;
        return rc;
      });
  if (r != CX_CCOM_OK) return r;
  char* text = static_cast<char*>(aData);
  const int32_t rc = PrepareTransferByBuffer(key, aParamDataSize, text, uid);
  if (rc == CX_CCOM_OK) aDataSize = int32_t(strlen(text));
  return rc;
}

}  // namespace ccom

// ---- Remote key generation --------------------------------------------------------------------
namespace ccom {

namespace {

bool DivisibleByTen(int32_t aStep) { return aStep % 10 == 0; }

}  // namespace

int32_t TCryptoCom3xEngine::InternalRemoteGenerateStart(char* aPublicKeyTransfer,
                                                        const std::u16string& aNewUID,
                                                        bool aUseKeyGenParams) {
  // Checked before any key is made: the transfer buffer and the new UID.
  if (!aPublicKeyTransfer) return CX_CCOM_BAD_ARGUMENT;
  const std::string uid = plat::Utf16ToAnsi(aNewUID);
  if (uid.empty() || int32_t(uid.size()) > kUIDMax) return CX_CCOM_NO_NEW_KEY_UID;
  uint8_t buffer[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  const int32_t r = WithContext(
      u"InternalRemoteGenerateStart",
      [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
        TCCom3x_CashNode node;
        bool created = false;
        int32_t rc = ctx.GetCurrentSelfPKey(UP, node, created);
        if (rc != CX_CCOM_OK) return rc;
        node.UID = uid;
        if (aUseKeyGenParams) {
          TCCom3x_KeyGenParam KG;
          rc = ReadKeyGenParam(KG);
          if (rc != CX_CCOM_OK) return rc;
          node.Subject = KG.Subject;
        }
        int32_t slot = -1;
        rc = ctx.RegenerateSelfKey(UP, node, slot);
        if (rc == CX_CCOM_OK) rc = TCCom3x_DLL::GetPKeyBufferByNode(node, buffer, size);
        if (rc == CX_CCOM_OK) rc = ctx.SaveNewPKeyFile(UP, buffer, size, slot);
        return rc;
      });
  if (r != CX_CCOM_OK) return r;
  return PrepareTransferByBuffer(buffer, size, aPublicKeyTransfer, uid);
}

int32_t TCryptoCom3xEngine::RemoteGenerateStart(char* aPublicKeyTransfer) {
  std::vector<char16_t> uid(size_t(GetMaxUIDLength()) + 1, 0);
  const int32_t r = GetCurrentUID(uid.data());
  if (r != CX_CCOM_OK) return r;
  return InternalRemoteGenerateStart(aPublicKeyTransfer, uid.data(), false);
}

int32_t TCryptoCom3xEngine::RemoteGenerateStartEx(const char16_t* aNewUID,
                                                  char* aPublicKeyTransfer, int32_t& aStep) {
  std::u16string newUID;
  if (aNewUID && aNewUID[0]) {
    newUID = aNewUID;
  } else {
    std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
    const int32_t r = GetCurrentUID(current.data());
    if (r != CX_CCOM_OK) {
      // The host moves on to its next step after a failed step of ten.
      if (!DivisibleByTen(aStep)) return r;
      aStep += 2;
      return CX_CCOM_OK;
    }
    newUID = StripTimeStamp(current.data()) + CurrentTimeStamp();
  }
  const int32_t r = InternalRemoteGenerateStart(aPublicKeyTransfer, newUID, aStep > 9);
  if (r == CX_CCOM_OK) {
    aStep = 1;
    return CX_CCOM_OK;
  }
  if (!DivisibleByTen(aStep)) return r;
  aStep += 2;
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::RemoteGenerateFinish(char* aPublicKeyTransfer) {
  TCCom3x_TransferBlock block;
  const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"RemoteGenerateFinish",
                     [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
                       return ctx.CheckForSKeyAndReplacePKey(UP, block.PKeyBuffer,
                                                             block.DataLength);
                     });
}

int32_t TCryptoCom3xEngine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  const int32_t r = RemoteGenerateFinish(aPublicKeyTransfer);
  if (r == CX_CCOM_OK) aStep = 1;
  return r;
}

int32_t TCryptoCom3xEngine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize,
                                               int32_t, void* aData, int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CCOM_BAD_ARGUMENT;
  TCCom3x_UserParam UP;
  int32_t r = ReadUserParam(UP);
  if (r != CX_CCOM_OK) return r;
  TCCom3x_DLL* ctx = nullptr;
  r = GetCryptoAPI(UP, ctx, true);
  if (r != CX_CCOM_OK) return r;
  if (const auto answer = cx::CheckFixedRoom({GetMaxReportSize()}, aData, aDataSize))
    return *answer;
  return GuardedOp(u"ExportKeyGenParams", [&]() -> int32_t {
    TCCom3x_CashNode node;
    const int32_t rc = TCCom3x_DLL::InitCashNodeByBuffer(static_cast<const uint8_t*>(aParamData),
                                                         aParamDataSize, node);
    if (rc != CX_CCOM_OK) return rc;
    // The subject's lines "name=value", the first of a name counting.
    std::vector<std::pair<std::string, std::string>> subject;
    size_t at = 0;
    while (at <= node.Subject.size()) {
      size_t end = node.Subject.find("\r\n", at);
      if (end == std::string::npos) end = node.Subject.size();
      const std::string line = node.Subject.substr(at, end - at);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) subject.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      at = end + 2;
    }
    auto value = [&](const char* aName) -> std::string {
      for (const auto& [name, v] : subject)
        if (name == aName) return v;
      return {};
    };
    std::string text;
    auto add = [&](TCComParam aParam, const std::u16string& aValue) {
      if (aValue.empty()) return;
      text += plat::Utf16ToUtf8(FParamNames[size_t(aParam) - 1]) + "=" +
              plat::Utf16ToUtf8(aValue) + "\r\n";
    };
    add(kParamKeyGenUID, StripTimeStamp(plat::AnsiToUtf16(node.UID)) + CurrentTimeStamp());
    static const std::pair<TCComParam, const char*> kLines[] = {
        {kParamKeyGenCommonName, "CN"}, {kParamKeyGenCountry, "C"},
        {kParamKeyGenState, "S"},       {kParamKeyGenCity, "L"},
        {kParamKeyGenCompany, "O"},     {kParamKeyGenDepartment, "OU"},
        {kParamKeyGenTitle, "T"},       {kParamKeyGenEMail, "E"},
        {kParamKeyGenOGRN, "OGRN"},     {kParamKeyGenSNILS, "SNILS"},
        {kParamKeyGenINN, "INN"},       {kParamKeyGenOGRNIP, "OGRNIP"},
        {kParamKeyGenStreet, "ST"},     {kParamKeyGenSurName, "SNAME"},
        {kParamKeyGenGivenName, "GN"},
    };
    for (const auto& [param, name] : kLines) add(param, plat::AnsiToUtf16(value(name)));
    return cx::ReturnText({CX_CCOM_BAD_ARGUMENT, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter},
                          std::string_view(text), aData, aDataSize);
  });
}

}  // namespace ccom
