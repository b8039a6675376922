// Public-key transfers of the Message-PRO engine: a certificate or request
// in a signed block, as Base64 text.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "CallerBuffer.h"
#include "cx_results_mpro.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "SafeFile.h"
#include "TransferBlocks.h"
#include "ce_mp2x.h"
#include "platform/platform.h"

namespace mpro {

namespace tb = cx::transfer;

namespace {
// Owns a buffer released with std::free when the scope ends, including on early returns and
// exceptions.
struct TFreeBuffer {
  uint8_t* P = nullptr;
  ~TFreeBuffer() { std::free(P); }
};
}  // namespace

int32_t TMPro2xCryptoEngine::MakeMProTransfer(const std::u16string& aUID, const void* aData, int32_t aSize,
                                               char* aOutput) {
  // A size of 0 with no data is allowed; only a positive size needs a data pointer.
  if (!aOutput || aSize < 0 || (aSize > 0 && !aData)) return CX_MPRO_BAD_ARGUMENT;
  TMProSecKeysParams P;
  FillSecKeysParams(P);
  const std::string uid = plat::Utf16ToAnsi(aUID);
  // A UID or data that does not fit the block is refused, never cut.
  tb::Bytes block = P.UseHardwareDigest ? tb::BuildVisualBlock(uid, aData, size_t(aSize))
                                        : tb::BuildMPro1Block(uid, aData, size_t(aSize));
  if (block.empty()) return CX_MPRO_BAD_ARGUMENT;
  int32_t size = int32_t(block.size());
  // The block grows by the largest signature AddSign may append. size still holds the unsigned
  // length, which AddSign updates to the signed one.
  block.resize(block.size() + size_t(GetMaxSignAddition()), 0);
  int32_t r = AddSign(block.data(), size, nullptr);
  if (r != 0) return r;
  TFreeBuffer text;
  int32_t textLength = 0;
  // The result is judged only by what TryEncodeBuffer leaves in text.P and textLength.
  TryEncodeBuffer(block.data(), size, text.P, textLength);
  // aOutput must hold GetMaxPublicKeyTransferSize characters plus the zero, so a longer text is
  // refused before anything is copied.
  if (!text.P || textLength <= 0 || textLength > GetMaxPublicKeyTransferSize()) return CX_MPRO_EXCEPTION;
  std::memcpy(aOutput, text.P, size_t(textLength));
  aOutput[textLength] = '\0';
  return 0;
}

int32_t TMPro2xCryptoEngine::GetPublicKeyBlockByTransfer(const char* aTransfer, std::string& aUID,
                                                         std::vector<uint8_t>& aData) {
  if (!aTransfer) return CX_MPRO_BAD_ARGUMENT;
  return Guarded(kContextClassName, u"GetPublicKeyBlockByTransfer", ExceptionCode(), true, [&]() -> int32_t {
    TFreeBuffer decoded;
    int32_t length = 0;
    // The whole zero-terminated transfer text is decoded.
    TryDecodeBuffer(aTransfer, int32_t(std::strlen(aTransfer)), decoded.P, length);
    if (!decoded.P || length <= 0) return CX_MPRO_BAD_ARGUMENT;
    std::vector<char16_t> signer(size_t(GetMaxUIDLength()) + 1, 0);
    // Strips the signature and shrinks length to the bare block. The signer's UID is not used
    // afterwards.
    int32_t r = RemoveSignature(decoded.P, length, signer.data());
    if (r != 0) return r;
    tb::TBlockFields f;
    bool ok;
    // The exact block length selects the reader: the CrPro size, the visual size (read past its
    // head), and any other length read as an MPro1 block without a head.
    if (size_t(length) == tb::kCrProBlockSize)
      ok = tb::ReadCrProBlock(decoded.P, size_t(length), f);
    else if (size_t(length) == tb::kVisualBlockSize)
      ok = tb::ReadMPro1Block(decoded.P, size_t(length), tb::kVisualHeadSize, f);
    else
      ok = tb::ReadMPro1Block(decoded.P, size_t(length), 0, f);
    // A data length outside the block, from outside input, is refused.
    if (!ok) return CX_MPRO_TRANSFER_EXTRACT;
    // The outputs are set only on success.
    aUID = f.Uid;
    aData = std::move(f.Data);
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aUID || !aPublicKeyTransfer) return CX_MPRO_BAD_ARGUMENT;
  // aPublicKeyTransfer must hold the maximum transfer size plus the zero, which MakeMProTransfer
  // writes.
  return WithContext(u"GetPublicKeyTransfer", [&](TMProDLL& ctx) -> int32_t {
    std::vector<uint8_t> cert;
    if (const int32_t r = ctx.GetCertificateByUID(GetKeyTimeOutMoment(), aUID, cert); r != 0) return r;
    return MakeMProTransfer(aUID, cert.data(), int32_t(cert.size()), aPublicKeyTransfer);
  });
}

int32_t TMPro2xCryptoEngine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  // The buffer holds the longest UID and its zero.
  std::vector<char16_t> uid(size_t(GetMaxUIDLength()) + 1, 0);
  int32_t r = GetCurrentUID(uid.data());
  if (r != 0) return r;
  return GetPublicKeyTransfer(uid.data(), aPublicKeyTransfer);
}

int32_t TMPro2xCryptoEngine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID) return CX_MPRO_BAD_ARGUMENT;
  // Only the UID is used; the block's data is discarded.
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
  if (!aPublicKeyTransfer || !aFilenames) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"GetPublicKeyTransferByFile", [&]() -> int32_t {
    // The path is expanded once, before the engine context is entered.
    const std::u16string file = ExpandRootPath(aFilenames);
    return InContext([&](TMProDLL& ctx) -> int32_t {
      std::u16string uid;
      // A file whose UID cannot be read is still sent, under the request fallback name.
      if (ctx.GetUIDByCertFile(file, uid) != 0) uid = u"Certificate Request";
      // At most kMPro1BlockSize bytes are read; size comes back as the number of bytes read.
      std::vector<uint8_t> buf(tb::kMPro1BlockSize);
      int32_t size = int32_t(buf.size());
      if (!ReadFileToBuffer(file, buf.data(), size)) return CX_MPRO_FILE_IO;
      return MakeMProTransfer(uid, buf.data(), size, aPublicKeyTransfer);
    });
  });
}

int32_t TMPro2xCryptoEngine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  if (!Report) return CX_MPRO_BAD_ARGUMENT;
  std::string uid;
  std::vector<uint8_t> data;
  int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data);
  if (r != 0) return r;
  return WithContext(u"GetReportByTransfer", [&](TMProDLL& ctx) {
    // The added zero is not counted in the size passed on.
    data.push_back(0);  // the texts end inside the buffer
    const int32_t r2 = ReportOfData(ctx, data.data(), int32_t(data.size() - 1), Report);
    if (r2 != 0) WriteDetailErrors(ctx);
    return r2;
  });
}

int32_t TMPro2xCryptoEngine::CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                                         CxBool32& aMatchResult) {
  // Cleared first, so any failure reports no match.
  aMatchResult = 0;
  std::string certUID, reqUID;
  std::vector<uint8_t> cert, req;
  // Both transfers are decoded before the context is entered, so a bad transfer is refused without
  // it.
  int32_t r = GetPublicKeyBlockByTransfer(aCertificateTransfer, certUID, cert);
  if (r != 0) return r;
  if ((r = GetPublicKeyBlockByTransfer(aRequestTransfer, reqUID, req)) != 0) return r;
  return WithContext(u"CertAndRequestTransferMatch", [&](TMProDLL& ctx) {
    return ctx.CertificateAndRequestMatchBuffer(cert.data(), int32_t(cert.size()), req.data(), int32_t(req.size()),
                                                aMatchResult);
  });
}


namespace {
std::string_view AsText(const std::vector<uint8_t>& aData) {
  // A view over the bytes with no copy, valid only while the vector lives and is not resized.
  return std::string_view(reinterpret_cast<const char*>(aData.data()), aData.size());
}
}  // namespace

int32_t TMPro2xCryptoEngine::SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) {
  if (!aDestPath) return CX_MPRO_BAD_ARGUMENT;
  // An exception gives CX_MPRO_EXCEPTION and stores no text of its own.
  return Guarded(ClassName(), u"SavePublicKeyFromTransfer", ExceptionCode(), false, [&]() -> int32_t {
    // The fixed name Tmp_cert.pem is appended directly to the expanded directory.
    const std::u16string dest = ExpandRootDir(aDestPath);
    std::string uid;
    std::vector<uint8_t> data;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data);
    if (r != 0) return r;
    const std::string pem = ExtractPEMText(AsText(data));
    return WriteBufferToFile(dest + u"Tmp_cert.pem", pem.data(), int32_t(pem.size())) ? 0 : CX_MPRO_FILE_IO;
  });
}

int32_t TMPro2xCryptoEngine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  return GuardedOp(u"IncludePublicKeyTransfer", [&]() -> int32_t {
    std::string uid;
    std::vector<uint8_t> data;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data); r != 0) return r;
    return InContext([&](TMProDLL& ctx) -> int32_t {
      const std::u16string certDir = Trim(Param(kParamCertificatesDir));
      if (certDir.empty()) {
        // Without a certificates directory the certificate joins the cache only.
        const int32_t r = ctx.ReloadCertificate(data.data(), int32_t(data.size()));
        if (r != 0) WriteDetailErrors(ctx);
        return r;
      }
      // The certificate first lands under a numbered name, then takes its
      // UID's name; whatever is refused leaves no file behind.
      const std::u16string dir = ExpandRootDir(certDir);
      const std::string pem = ExtractPEMText(AsText(data));
      int err = 0;
      // NextNumberedNames gives candidate names in dir built from "crt" and ".cer" with 5 digits;
      // WriteNumberedFile returns the name it wrote, or empty on failure.
      const std::string temp = cx::WriteNumberedFile(NextNumberedNames(dir, u"crt", u".cer", 5), pem, false, &err);
      if (temp.empty()) return CX_MPRO_FILE_IO;
      const std::u16string tempFile = plat::Utf8ToUtf16(temp);
      // A reported name that does not exist on disk counts as a failed extraction.
      if (!plat::FileExists(tempFile)) return CX_MPRO_TRANSFER_EXTRACT;
      const int32_t r = InternalIncludePublicKey(ctx, dir, tempFile, true);
      std::error_code ec;
      // Only a failed include removes the numbered file; a successful one is left to
      // InternalIncludePublicKey.
      if (r != 0 && plat::FileExists(tempFile)) std::filesystem::remove(temp, ec);
      return r;
    });
  });
}

int32_t TMPro2xCryptoEngine::IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) {
  return GuardedOp(u"IncludeCACertificateFromTransfer", [&]() -> int32_t {
    TMProSecKeysParams P;
    FillSecKeysParams(P);
    const std::u16string dir = AddTrailingBackslash(P.CADir);
    // The CA directory must be configured and is created when missing.
    if (dir.empty() || !ForceDirs(dir) || !plat::DirectoryExists(dir)) return CX_MPRO_FILE_IO;
    std::string uid;
    std::vector<uint8_t> data;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, uid, data);
    if (r != 0) return r;
    // "ca.cer", or the next numbered name when it is taken; nothing is
    // overwritten.
    const std::string_view content = AsText(data);
    // The block's bytes are written as they are, without PEM extraction, unlike the certificate
    // imports above.
    int err = cx::WriteNewFile(plat::ToNativePath(dir + u"ca.cer"), content);
    if (err == EEXIST && cx::WriteNumberedFile(NextNumberedNames(dir, u"ca", u".cer", 5), content, false, &err).empty())
      return CX_MPRO_FILE_IO;
    // An EEXIST still left here means the numbered write took over; any other error fails.
    if (err != 0 && err != EEXIST) return CX_MPRO_FILE_IO;
    // The key caches are reset so that the new CA certificate is read on next use.
    ResetAllKeys();
    return 0;
  });
}

// ---- Remote key generation ----

int32_t TMPro2xCryptoEngine::RemoteGenerateKeys(char* aOutput, bool aNewSubject, bool aBareRequest) {
  return InContext([&](TMProDLL& ctx) -> int32_t {
    std::u16string own;
    // An own UID is required; without a current key, generation is refused.
    int32_t r = ctx.GetCurrentUID(own);
    if (r != 0) {
      WriteDetailErrors(ctx);
      return r;
    }
    TMProKeyGenParams K;
    FillKeyGenParams(K);
    // A full transfer clears NewKeysPath before generation, while a bare request keeps the
    // configured path.
    if (!aBareRequest) {
      SendDebugMessage(u"Clear NewKeysPath");
      K.NewKeysPath.clear();
    }
    std::vector<uint8_t> request(8192);
    int32_t size = int32_t(request.size());
    std::u16string newUID;
    r = ctx.GenerateNewSEKBuffer(GetKeyTimeOutMoment(), K, request.data(), size, aNewSubject, newUID);
    if (r == CX_MPRO_NOT_INITIALIZED) r = 0;
    if (r != 0) {
      WriteDetailErrors(ctx);
      return r;
    }
    // The buffer shrinks to the request the generator produced.
    request.resize(size_t(size));
    // A copy of the request beside the own certificate, for its report.
    const std::u16string copy = RequestCopyFile();
    // The copy is written whenever RequestCopyFile names a file, and a failed write does not fail
    // the generation.
    if (!copy.empty()) WriteBufferToFile(copy, request.data(), size);
    // The transfer is signed under the new key's UID.
    if (!aBareRequest) return MakeMProTransfer(newUID, request.data(), size, aOutput);
    const std::string pem = ExtractPEMText(AsText(request));
    // aOutput is sized for the largest transfer plus its zero, so a longer text is refused.
    if (pem.size() > size_t(GetMaxPublicKeyTransferSize())) return CX_MPRO_EXCEPTION;
    std::memcpy(aOutput, pem.data(), pem.size());
    aOutput[pem.size()] = '\0';
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::RemoteGenerateStartEx(const char16_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  if (!aPublicKeyTransfer) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"RemoteGenerateStartEx", [&]() -> int32_t {
    // Without an own certificate, or without a folder for the request, the
    // host is sent to the next step of its sequence.
    const bool restartable = aStep == 0 || aStep == 10 || aStep == 20;
    std::vector<char16_t> own(size_t(GetMaxUIDLength()) + 1, 0);
    int32_t r = GetCurrentUID(own.data());
    if (r != 0) {
      if (!restartable) return r;
      aStep += 2;
      // The caches are reset before the host moves to its next step.
      ResetAllKeys();
      return 0;
    }
    // Steps 10 to 19 ask for a new subject and steps 20 and above ask for a bare request. Step 0
    // asks for neither: a full transfer for the same subject.
    r = RemoteGenerateKeys(aPublicKeyTransfer, aStep >= 10 && aStep <= 19, aStep >= 20);
    // Success always sets step 1, whatever step it started from.
    if (r == 0) aStep = 1;
    if (r == CX_MPRO_REMOTE_GEN_DIR_IO && restartable) {
      aStep += 2;
      ResetAllKeys();
      return 0;
    }
    return r;
  });
}

int32_t TMPro2xCryptoEngine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  if (!aPublicKeyTransfer) return CX_MPRO_BAD_ARGUMENT;
  return GuardedOp(u"RemoteGenerateFinishEx", [&]() -> int32_t {
    const std::u16string self = ExpandRootPath(Trim(Param(kParamCurrentCertificate)));
    // Only steps 0 and 20 check the own certificate file and its folder; others go straight to the
    // import.
    if (!self.empty() && (aStep == 0 || aStep == 20)) {
      const size_t cut = self.find_last_of(u"\\/");
      // Without a separator the folder is the current directory "."; otherwise it keeps its
      // trailing separator.
      const std::u16string folder = cut == std::u16string::npos ? std::u16string(u".") : self.substr(0, cut + 1);
      if (!plat::FileExists(self) || !plat::DirectoryExists(folder)) {
        aStep += 2;
        return 0;
      }
    }
    std::string blockUID;
    std::vector<uint8_t> cert;
    int32_t r;
    // Steps below 20 take a signed transfer, while 20 and above take the certificate text itself,
    // copied without its zero.
    if (aStep < 20) {
      if ((r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, blockUID, cert)) != 0) return r;
    } else {
      const size_t n = std::strlen(aPublicKeyTransfer);
      cert.assign(aPublicKeyTransfer, aPublicKeyTransfer + n);
    }
    // An empty certificate is refused before the context is entered.
    if (cert.empty()) return CX_MPRO_BAD_ARGUMENT;
    return InContext([&](TMProDLL& ctx) -> int32_t {
      // A certificate that does not belong to the new keys is refused before
      // anything is written.
      if ((r = ctx.CertificateBufAndPSePrivateKeysMatch(cert.data(), int32_t(cert.size()))) != 0) return r;
      // Without an own certificate path, the certificate is only loaded into the engine and no
      // files are written.
      if (self.empty()) {
        if ((r = ctx.LoadSelfCertificate(cert.data(), int32_t(cert.size()))) != 0) return r;
        aStep = 1;
        return 0;
      }
      // The copy among the correspondents: named by the block's UID, or for a
      // bare certificate by its own UID; a UID that is no plain file name is
      // refused.
      std::u16string uid = plat::AnsiToUtf16(blockUID);
      if (aStep >= 20) {
        std::u16string sn;
        // A bare certificate carries no block UID, so its own UID from parsing is used.
        if ((r = ctx.ParseCertificate(cert.data(), int32_t(cert.size()), uid, sn)) != 0) return r;
      }
      if (!IsFileNameUID(uid)) return CX_MPRO_BAD_UID;
      const std::u16string certDir = ExpandRootDir(Trim(Param(kParamCertificatesDir)));
      // The correspondents' copy is written first and is skipped when no certificates directory is
      // configured; if the own file then fails, the copy stays.
      if (!certDir.empty() && !WriteBufferToFile(certDir + uid + u".cer", cert.data(), int32_t(cert.size())))
        return CX_MPRO_EXCHANGE_KEY_IO;
      if (!WriteBufferToFile(self, cert.data(), int32_t(cert.size()))) return CX_MPRO_EXCHANGE_KEY_IO;
      // The caches are reset before the reload, so the new own certificate replaces any cached
      // one.
      ResetAllKeys();
      if ((r = ctx.ReloadCertificate(cert.data(), int32_t(cert.size()))) != 0) {
        WriteDetailErrors(ctx);
        return r;
      }
      aStep = 1;
      return 0;
    });
  });
}

}  // namespace mpro
