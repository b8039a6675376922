// Public-key transfers of the Message-PRO engine: a certificate or request
// in a signed block, as Base64 text.
#include <cstdlib>
#include <cstring>

#include "CallerBuffer.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "TransferBlocks.h"
#include "ce_mp2x.h"
#include "platform/platform.h"

namespace mpro {

namespace tb = cx::transfer;

namespace {
struct TFreeBuffer {
  uint8_t* P = nullptr;
  ~TFreeBuffer() { std::free(P); }
};
}  // namespace

int32_t TMPro2xCryptoEngine::MakeMProTransfer(const std::u16string& aUID, const void* aData, int32_t aSize,
                                               char* aOutput) {
  if (!aOutput || aSize < 0 || (aSize > 0 && !aData)) return -101;
  TMProSecKeysParams P;
  FillSecKeysParams(P);
  const std::string uid = plat::Utf16ToAnsi(aUID);
  // A UID or data that does not fit the block is refused, never cut.
  tb::Bytes block = P.UseHardwareDigest ? tb::BuildVisualBlock(uid, aData, size_t(aSize))
                                        : tb::BuildMPro1Block(uid, aData, size_t(aSize));
  if (block.empty()) return -101;
  int32_t size = int32_t(block.size());
  block.resize(block.size() + size_t(GetMaxSignAddition()), 0);
  int32_t r = AddSign(block.data(), size, nullptr);
  if (r != 0) return r;
  TFreeBuffer text;
  int32_t textLength = 0;
  TryEncodeBuffer(block.data(), size, text.P, textLength);
  if (!text.P || textLength <= 0 || textLength > GetMaxPublicKeyTransferSize()) return -102;
  std::memcpy(aOutput, text.P, size_t(textLength));
  aOutput[textLength] = '\0';
  return 0;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyBlockByTransfer(const char* aTransfer, std::string& aUID,
                                                         std::vector<uint8_t>& aData) {
  if (!aTransfer) return -101;
  return Guarded(u"TMProCryptoEngine", u"GetPublicKeyBlockByTransfer", -102, true, [&]() -> int32_t {
    TFreeBuffer decoded;
    int32_t length = 0;
    TryDecodeBuffer(aTransfer, int32_t(std::strlen(aTransfer)), decoded.P, length);
    if (!decoded.P || length <= 0) return -101;
    std::vector<char16_t> signer(size_t(GetMaxUIDLength()) + 1, 0);
    int32_t r = RemoveSignature(decoded.P, length, signer.data());
    if (r != 0) return r;
    tb::TBlockFields f;
    bool ok;
    if (size_t(length) == tb::kCrProBlockSize)
      ok = tb::ReadCrProBlock(decoded.P, size_t(length), f);
    else if (size_t(length) == tb::kVisualBlockSize)
      ok = tb::ReadMPro1Block(decoded.P, size_t(length), tb::kVisualHeadSize, f);
    else
      ok = tb::ReadMPro1Block(decoded.P, size_t(length), 0, f);
    // A data length outside the block, from outside input, is refused.
    if (!ok) return -112;
    aUID = f.Uid;
    aData = std::move(f.Data);
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aUID || !aPublicKeyTransfer) return -101;
  return Op(u"GetPublicKeyTransfer", [&]() -> int32_t {
    TMProDLL* ctx = nullptr;
    int32_t r = GetCryptoAPI(ctx);
    if (r != 0) return r;
    std::vector<uint8_t> cert;
    if ((r = ctx->GetCertificateByUID(GetKeyTimeOutMoment(), aUID, cert)) != 0) return r;
    return MakeMProTransfer(aUID, cert.data(), int32_t(cert.size()), aPublicKeyTransfer);
  });
}

int32_t TMPro2xCryptoEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  std::vector<char16_t> uid(size_t(GetMaxUIDLength()) + 1, 0);
  int32_t r = GetCurrentUID(uid.data());
  if (r != 0) return r;
  return GetPublicKeyTransfer(uid.data(), aPublicKeyTransfer);
}

int32_t TMPro2xCryptoEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID) return -101;
  std::string uid;
  std::vector<uint8_t> data;
  int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data);
  if (r != 0) return r;
  // The UID field holds at most 255 bytes; the caller's buffer
  // GetMaxUIDLength characters and the zero.
  const std::u16string text = plat::AnsiToUtf16(uid);
  std::memcpy(UID, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return 0;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  if (!aPublicKeyTransfer || !aFilenames) return -101;
  return Op(u"GetPublicKeyTransferByFile", [&]() -> int32_t {
    const std::u16string file = ExpandRootPath(aFilenames);
    TMProDLL* ctx = nullptr;
    int32_t r = GetCryptoAPI(ctx);
    if (r != 0) return r;
    std::u16string uid;
    if (ctx->GetUIDByCertFile(file, uid) != 0) uid = u"Certificate Request";
    std::vector<uint8_t> buf(tb::kMPro1BlockSize);
    int32_t size = int32_t(buf.size());
    if (!ReadFileToBuffer(file, buf.data(), size)) return -107;
    return MakeMProTransfer(uid, buf.data(), size, aPublicKeyTransfer);
  });
}

int32_t TMPro2xCryptoEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  if (!Report) return -101;
  std::string uid;
  std::vector<uint8_t> data;
  int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data);
  if (r != 0) return r;
  return Op(u"GetReportByTransfer", [&]() -> int32_t {
    TMProDLL* ctx = nullptr;
    int32_t r2 = GetCryptoAPI(ctx);
    if (r2 != 0) return r2;
    data.push_back(0);  // the texts end inside the buffer
    r2 = ReportOfData(ctx, data.data(), int32_t(data.size() - 1), Report);
    if (r2 != 0) WriteDetailErrors(ctx);
    return r2;
  });
}

int32_t TMPro2xCryptoEngine::CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                                         CxBool32& aMatchResult) {
  aMatchResult = 0;
  std::string certUID, reqUID;
  std::vector<uint8_t> cert, req;
  int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, certUID, cert);
  if (r != 0) return r;
  if ((r = GetPublicKeyBlockByTransfer(aRequestTransfer, reqUID, req)) != 0) return r;
  return Op(u"CertAndRequestTransferMatch", [&]() -> int32_t {
    TMProDLL* ctx = nullptr;
    int32_t r2 = GetCryptoAPI(ctx);
    if (r2 != 0) return r2;
    return ctx->CertificateAndRequestMatchBuffer(cert.data(), int32_t(cert.size()), req.data(),
                                                 int32_t(req.size()), aMatchResult);
  });
}

}  // namespace mpro
