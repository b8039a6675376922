// Public-key transfers of the CryptoAPI engine: a certificate or request in
// a fixed-layout block (the framework's block unit) signed by the current
// key, as Base64 text. The engine writes CrPro blocks (visual blocks on a
// reader with a display) and reads all three layouts, an MPro block being
// converted into a CrPro one.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "TransferBlocks.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace tb = cx::transfer;

namespace {


// Owns the buffer that TryDecodeBuffer fills through P and N, and frees it with std::free when it
// goes out of scope.
struct TMallocBytes {
  uint8_t* P = nullptr;
  int32_t N = 0;
  ~TMallocBytes() { std::free(P); }
};

// An 8-bit text cut to the 255 bytes a block's name field holds.
std::string FieldText(const std::u16string& aText) {
  std::string text = plat::Utf16ToAnsi(aText);
  // One byte of the field is kept for the zero terminator, so a longer text keeps its first
  // kUidFieldSize - 1 bytes.
  if (text.size() >= tb::kUidFieldSize) text.resize(tb::kUidFieldSize - 1);
  return text;
}

// The DER bytes of Base64 request text; CR LF and LF are dropped first.
bool DecodeRequestText(std::string_view aText, std::vector<uint8_t>& aDer) {
  std::string text;
  text.reserve(aText.size());
  // Only the text before the first zero byte is decoded.
  for (char c : aText.substr(0, aText.find('\0')))
    if (c != '\r' && c != '\n') text += c;
  TMallocBytes der;
  TryDecodeBuffer(text.data(), int32_t(text.size()), der.P, der.N);
  // An empty decode counts as a failure, so callers never sign or store zero bytes.
  if (!der.P || der.N <= 0) return false;
  aDer.assign(der.P, der.P + der.N);
  return true;
}

const char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";

// The CrPro fields of an MPro block at aOffset: the text between the first
// PEM markers of its data (line breaks around it dropped), or, without
// markers, the data of its declared length; 66 when that does not fit a
// CrPro block.
int32_t ConvertMProBlock(const uint8_t* aContent, size_t aSize, size_t aOffset, tb::TBlockFields& aBlock) {
  // The data area is read as a whole, and the text view below stops at its first zero byte.
  const tb::Bytes data = tb::ReadBytes(aContent, aSize, aOffset + tb::kMPro1DataOffset, tb::kMPro1DataMax);
  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string_view text = raw.substr(0, raw.find('\0'));
  std::string begin, end;
  const int position = FindPEMMarkers(text, begin, end);
  int64_t start = 0, length = 0;
  std::u16string ext = u".cer";
  if (position > 0) {
    const auto IsBreak = [&](int64_t i) { return raw[size_t(i)] == '\r' || raw[size_t(i)] == '\n'; };
    // FindPEMMarkers gives a position that counts from 1, so position - 1 + begin.size() is the
    // index just past the begin marker, and + 1 skips one more byte. With the marker at index 0
    // and 27 bytes long, start is 28, and a following LF moves it to 29.
    start = int64_t(position - 1 + begin.size()) + 1;
    while (start < int64_t(tb::kMPro1DataMax) - 1 && IsBreak(start)) ++start;
    const size_t stop = start <= int64_t(text.size()) ? text.find(end, size_t(start)) : std::string_view::npos;
    // A begin marker without its end marker is reported like an oversized block.
    if (stop == std::string_view::npos) {
      length = -1;
    } else {
      int64_t last = int64_t(stop);
      while (last > start && IsBreak(last - 1)) --last;
      length = last - start;
    }
    // A begin marker other than the certificate one, such as a request's, names the file .req.
    if (begin != kCertificateBegin) ext = u".req";
  } else {
    // Without markers, start stays 0 and the block's own length field decides how much data is
    // taken.
    length = tb::ReadInt32(aContent, aSize, aOffset + tb::kMPro1LengthOffset);
  }
  if (length < 0 || length > int64_t(tb::kCrProDataMax)) return CX_CAPI_MPRO_CERT_TOO_LARGE;
  aBlock.Uid = tb::ReadText(aContent, aSize, aOffset, tb::kUidFieldSize);
  aBlock.Data.assign(data.begin() + start, data.begin() + start + length);
  // The file name is the UID or "new", plus the extension chosen above, so an empty UID with a
  // certificate gives "new.cer".
  aBlock.FileName = plat::Utf16ToAnsi((aBlock.Uid.empty() ? std::u16string(u"new") : plat::AnsiToUtf16(aBlock.Uid)) + ext);
  aBlock.SignedRequest.clear();
  return 0;
}

// The data of a block as a buffer the report builders can read.
const void* DataOf(const tb::TBlockFields& aBlock) {
  // An empty block still yields a valid address, paired with a size of 0 by the callers.
  static const uint8_t kNothing = 0;
  return aBlock.Data.empty() ? &kNothing : aBlock.Data.data();
}

}  // namespace

// ---- The writer --------------------------------------------------------------------------------

std::vector<uint8_t> TCryptoAPI20Engine::ConvertCertToDer(const void* aText, int32_t aLength) {
  std::vector<uint8_t> der;
  TCryptoAPI20_DLL* wrapper = nullptr;
  // Without a loaded wrapper the result is empty, which callers treat as a failed conversion.
  if (GetCryptoAPI(false, wrapper, false) != 0 || !wrapper) return der;
  GuardedOp(u"ConvertCertToDer", [&]() -> int32_t {
    int32_t size = 0;
    // The first call passes no buffer and only asks for the size. The second call fills the buffer
    // and may report a smaller final size, which the resize keeps.
    if (wrapper->GetDerCertificateByBuffer(aText, aLength, nullptr, size) != 0 || size <= 0) return 0;
    std::vector<uint8_t> bytes(size_t(size), 0);
    if (wrapper->GetDerCertificateByBuffer(aText, aLength, bytes.data(), size) != 0) return 0;
    bytes.resize(size_t(size));
    der = std::move(bytes);
    return 0;
  });
  return der;
}

namespace {
// Signs the bytes with the current key in a work buffer of the sign
// addition and twice the text's length, and gives the signed message as
// Base64.
int32_t SignToBase64(TCryptoAPI20Engine& aEngine, const void* aData, size_t aSize, size_t aTextLength, bool aIncludeCert,
                     std::string& aBase64) {
  // The data is copied to the front and the signature is built in place, so the buffer must hold
  // the result.
  std::vector<uint8_t> work(size_t(aEngine.GetMaxSignAddition()) + 2 * aTextLength + aSize, 0);
  if (aSize) std::memcpy(work.data(), aData, aSize);
  // size goes in as the unsigned length and, after InternalAddSign, holds the signed length that
  // is encoded.
  int32_t size = int32_t(aSize);
  if (const int32_t r = aEngine.InternalAddSign(work.data(), size, aIncludeCert, int32_t(work.size()))) return r;
  aBase64 = EncodeBufferToString(work.data(), size);
  return 0;
}
}  // namespace

int32_t TCryptoAPI20Engine::SignAndPackRequest(std::string& aRequest) {
  // Only the text before the first zero byte is signed, and its length also sizes the work buffer.
  const std::string text = aRequest.substr(0, aRequest.find('\0'));
  std::string signedText;
  // With the CCERT container location, the Base64 request is decoded and its DER bytes are signed
  // without the certificate. Otherwise the text is widened to UTF-16 and its bytes, two per
  // character, are signed with the certificate included.
  if (cx::UpperText(UIDLocationToOID(Param(kParamContainerNameLocation))) == u"CCERT") {
    std::vector<uint8_t> der;
    if (!DecodeRequestText(text, der)) {
      FiledCause().SetLastExceptionInfo(
          u"TCryptoAPI20Engine.SignAndPackRequest CCERT_prepare: Unable to decode existing BASE64 request buffer to Der!");
      return CX_CAPI_EXCEPTION;
    }
    if (const int32_t r = SignToBase64(*this, der.data(), der.size(), text.size(), false, signedText)) return r;
  } else {
    const std::u16string wide = plat::AnsiToUtf16(text);
    // The byte count is wide.size() * 2, so a 40-character request signs 80 bytes.
    if (const int32_t r = SignToBase64(*this, wide.data(), wide.size() * 2, text.size(), true, signedText)) return r;
  }
  // The text and its zero must fit the signed-request area.
  if (signedText.size() >= tb::kCrProSignedRequestSize) return CX_CAPI_BUFFER_TOO_SMALL;
  // On any error aRequest keeps its old text. Only success replaces it.
  aRequest = std::move(signedText);
  return 0;
}

int32_t TCryptoAPI20Engine::MakePKSC7FromPKCS10(std::string& aRequest) {
  std::vector<uint8_t> der;
  // The DER bytes, not the Base64 text, are what get signed, and the certificate is included in
  // the message.
  if (!DecodeRequestText(aRequest, der)) {
    FiledCause().SetLastExceptionInfo(
        u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: Unable to decode existing BASE64 request buffer to Der!");
    return CX_CAPI_EXCEPTION;
  }
  SendDebugMessage(u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: BASE64 request buffer of pkcs#10 decoded to DER");
  std::string signedText;
  if (const int32_t r = SignToBase64(*this, der.data(), der.size(), aRequest.size(), true, signedText)) return r;
  SendDebugMessage(u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: pkcs#10 singed to pksc#7");
  aRequest = std::move(signedText);
  return 0;
}

int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByBuffer(const std::u16string& aUID, char* aOutput,
                                                             int32_t aCapacity, bool aSignRequest, const void* aData,
                                                             int32_t aLength, const std::u16string& aFileName,
                                                             int32_t& aOutLength) {
  static const char16_t kWho[] = u"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: ";
  // The file name is checked before the pointers, so an empty name fails even when the other
  // arguments are valid.
  if (aFileName.empty()) {
    FiledCause().SetLastExceptionInfo(std::u16string(kWho) + u"Unable to prepare transfer with empty filename!");
    return CX_CAPI_EXCEPTION;
  }
  // A zero-length input with no data pointer passes, and a nonzero length needs data.
  if (!aOutput || aCapacity <= 0 || aLength < 0 || (aLength > 0 && !aData)) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  return GuardedOp(u"PreparePublicKeyTransferByBuffer", [&]() -> int32_t {
    const auto* bytes = static_cast<const uint8_t*>(aData);
    std::vector<uint8_t> content(bytes, bytes + aLength);
    if (content.size() > tb::kCrProDataMax) {
      // A text certificate too long for the block may fit as DER.
      content = ConvertCertToDer(aData, aLength);
      // The DER form is accepted only when it is non-empty, no longer than the input and within
      // the block's data area.
      if (content.empty() || content.size() > size_t(aLength) || content.size() > tb::kCrProDataMax)
        return CX_CAPI_READ_CERT_FAILED;
    }
    const std::string uid = FieldText(aUID);
    tb::Bytes block;
    // In SafeTouch mode a visual block is built, with no file name and no signed request.
    // Otherwise a CrPro block is built that carries both.
    if (IsSafeTouchMode()) {
      SendDebugMessage(u"PreparePublicKeyTransferByBuffer -  SafeTouch");
      block = tb::BuildVisualBlock(uid, content.data(), content.size());
    } else {
      SendDebugMessage(u"PreparePublicKeyTransferByBuffer -  not SafeTouch");
      std::string signedRequest;
      if (aSignRequest) {
        signedRequest.assign(content.begin(), content.end());
        // The content is signed as text, so SignAndPackRequest uses it only up to its first zero
        // byte. A DER certificate with a zero byte is cut there.
        if (const int32_t r = SignAndPackRequest(signedRequest)) return r;
      }
      block = tb::BuildCrProBlock(uid, FieldText(aFileName), content.data(), content.size(), signedRequest);
    }
    if (block.empty()) return CX_CAPI_BAD_POINTER_OR_LENGTH;
    // size holds the unsigned block length. The buffer gets room for the largest signature so that
    // AddSign can sign in place and update size.
    int32_t size = int32_t(block.size());
    block.resize(block.size() + size_t(GetMaxSignAddition()), 0);
    SendDebugMessage(u"PreparePublicKeyTransferByBuffer - SignedBufferSize=" + Dec(size));
    std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
    // The block is signed with the current key, found by its UID.
    if (const int32_t r = GetCurrentUID(current.data())) return r;
    if (const int32_t r = AddSign(block.data(), size, current.data())) return r;
    // Only the signed size bytes are encoded, not the spare room after them.
    const std::string text = EncodeBufferToString(block.data(), size);
    if (text.empty()) {
      FiledCause().SetLastExceptionInfo(std::u16string(kWho) + u"Unable to encode existing buffer to BASE64!");
      return CX_CAPI_EXCEPTION;
    }
    if (text.size() > size_t(GetMaxPublicKeyTransferSize())) {
      FiledCause().SetLastExceptionInfo(std::u16string(kWho) + u"Data size error. Operation need too many memory!");
      return CX_CAPI_EXCEPTION;
    }
    // The text and its zero byte within the caller's capacity.
    if (text.size() >= size_t(aCapacity)) {
      // The needed size includes the zero. With 100 characters and a capacity of 100 this returns
      // 101, and a capacity of 101 would succeed.
      aOutLength = int32_t(text.size()) + 1;
      return CX_CAPI_BUFFER_TOO_SMALL;
    }
    std::memcpy(aOutput, text.data(), text.size());
    aOutput[text.size()] = '\0';
    // On success the length excludes the zero, unlike the too-small case above.
    aOutLength = int32_t(text.size());
    return 0;
  });
}

int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByFile(const std::u16string& aUID, char* aOutput,
                                                           bool aSignRequest, const std::u16string& aFile,
                                                           int32_t& aOutLength) {
  if (aFile.empty()) return CX_CAPI_READ_CERT_FAILED;
  // The buffer is sized from the file, and length goes in as that capacity and comes back as the
  // bytes read.
  const int32_t capacity = GetFileBufferSize(aFile);
  if (capacity <= 0) return CX_CAPI_READ_CERT_FAILED;
  std::vector<uint8_t> bytes(size_t(capacity), 0);
  int32_t length = capacity;
  if (!ReadFileToBuffer(aFile, bytes.data(), length)) return CX_CAPI_READ_CERT_FAILED;
  const size_t dot = aFile.rfind(u'.');
  // The extension is compared without regard to case, so ".Cer" also counts.
  const bool isCer = dot != std::u16string::npos && cx::UpperText(aFile.substr(dot)) == u".CER";
  // The caller's output must hold GetMaxPublicKeyTransferSize() + 1 bytes. A .cer file is named
  // after the UID, while any other file passes its own name, which FieldText later cuts to the
  // field.
  return PreparePublicKeyTransferByBuffer(aUID, aOutput, GetMaxPublicKeyTransferSize() + 1, aSignRequest,
                                          bytes.data(), length, isCer ? aUID + u".cer" : aFile, aOutLength);
}

// ---- The reader --------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetPublicKeyBlockByTransfer(const char* aTransfer, tb::TBlockFields& aBlock) {
  // The fields are reset first, so any failure leaves an empty block.
  aBlock = tb::TBlockFields{};
  if (!aTransfer || !*aTransfer) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  return GuardedOp(u"GetPublicKeyBlockByTransfer", [&]() -> int32_t {
    TMallocBytes decoded;
    // The whole text up to its zero is decoded, and nothing beyond it is read.
    TryDecodeBuffer(aTransfer, int32_t(std::strlen(aTransfer)), decoded.P, decoded.N);
    if (!decoded.P || decoded.N <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
    std::vector<char16_t> signer(size_t(GetMaxUIDLength()) + 1, 0);
    int32_t size = decoded.N;
    // RemoveSignature strips the signature in place and leaves the unsigned length in size.
    const int32_t r = RemoveSignature(decoded.P, size, signer.data());
    SendDebugMessage(u"Remove Sign From Transfer: " + Dec(r));
    if (r != 0) return r;
    SendDebugMessage(u"GetPublicKeyBlockByTransfer - UnsignedSize=" + Dec(size));
    const size_t n = size_t(size);
    // The layout is chosen by the unsigned size alone. A visual block holds an MPro block after
    // its head, a bare MPro1 block starts at 0, and any other size is read as CrPro.
    if (n == tb::kVisualBlockSize) {
      SendDebugMessage(u"GetPublicKeyBlockByTransfer - Set MesproBlock=PVisualPublicKeyBlock(DestBuf).MPro1PublicKeyBlock");
      return ConvertMProBlock(decoded.P, n, tb::kVisualHeadSize, aBlock);
    }
    if (n == tb::kMPro1BlockSize) {
      SendDebugMessage(u"GetPublicKeyBlockByTransfer - Set MesproBlock=(PMPro1PublicKeyBlock(DestBuf)^)");
      return ConvertMProBlock(decoded.P, n, 0, aBlock);
    }
    SendDebugMessage(n >= tb::kCrProBlockSize ? u"GetPublicKeyBlockByTransfer - Set KeyBlock=(PCrProPublicKeyBlock(DestBuf)^)"
                                             : u"GetPublicKeyBlockByTransfer - Set KeyBlock=DestBuf^");
    // A data length from outside that the block cannot hold is refused
    // before anything reads the data.
    if (!tb::ReadCrProBlock(decoded.P, std::min(n, tb::kCrProBlockSize), aBlock)) return CX_CAPI_BAD_POINTER_OR_LENGTH;
    // Any other size than the block's own: its last byte reads as zero.
    if (n != tb::kCrProBlockSize && aBlock.SignedRequest.size() >= tb::kCrProSignedRequestSize)
      aBlock.SignedRequest.resize(tb::kCrProSignedRequestSize - 1);
    return 0;
  });
}

// ---- Transfer operations -----------------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  if (!aPublicKeyTransfer) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  std::string text;
  // The certificate text is fetched by UID, and a failure returns before anything is written to
  // the output.
  if (const int32_t r = GetCertificateByUID(aUID, text)) return r;
  const std::u16string uid = aUID;
  int32_t length = 0;
  // The request is not signed, the name is the UID plus .cer, and the written length is not passed
  // back.
  return PreparePublicKeyTransferByBuffer(uid, aPublicKeyTransfer, GetMaxPublicKeyTransferSize() + 1, false,
                                          text.data(), int32_t(text.size()), uid + u".cer", length);
}

int32_t TCryptoAPI20Engine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  // The user UID location must be set before the current UID is looked up.
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  if (const int32_t r = GetCurrentUID(current.data())) return r;
  return GetPublicKeyTransfer(current.data(), aPublicKeyTransfer);
}

int32_t TCryptoAPI20Engine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  if (!aPublicKeyTransfer || !aFilenames) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  SendDebugMessage(u"1. Prepare transfer by : " + std::u16string(aFilenames));
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  // The engine's API is loaded before the work starts, and a load failure is returned as is.
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"GetPublicKeyTransferByFile", [&]() -> int32_t {
    const std::u16string file = ExpandRootPath(aFilenames);
    const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
    std::u16string uid;
    // The file is tried first as a certificate and then as a request. The request lookup's result
    // is not checked, so uid holds whatever that call leaves in it.
    const int32_t r = wrapper->GetUIDFromCertFile(file, location, uid);
    SendDebugMessage(u"1-1. GetUID by file : " + Dec(r) + u" " + uid);
    if (r != 0) wrapper->GetUIDFromReqFile(file, location, uid);
    int32_t length = 0;
    return PreparePublicKeyTransferByFile(uid, aPublicKeyTransfer, false, file, length);
  });
}

int32_t TCryptoAPI20Engine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  SendDebugMessage(u"Include PKey Transfer.");
  tb::TBlockFields block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
  // The block's data goes into the abonents directory under the file name the block carries.
  return InternalIncludePKBuffer(ExpandRootDir(Param(kParamAbonentsDir)), DataOf(block),
                                 plat::AnsiToUtf16(block.FileName), int32_t(block.Data.size()));
}

int32_t TCryptoAPI20Engine::SavePublicKeyFromTransfer(const char16_t* aDestPath, char* aPublicKeyTransfer) {
  if (!aDestPath) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  SendDebugMessage(u"Save PkFromTransfer. - start");
  tb::TBlockFields block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
  std::u16string file;
  // The saved file's full name comes back in file and is not passed on.
  const int32_t r = InternalSavePublicKeyBuffer(ExpandRootDir(aDestPath), DataOf(block),
                                                plat::AnsiToUtf16(block.FileName), int32_t(block.Data.size()), file);
  SendDebugMessage(u"Save PkFromTransfer. - finish");
  return r;
}

int32_t TCryptoAPI20Engine::GetUIDByPublicKeyTransfer(char* aPublicKeyTransfer, char16_t* UID) {
  if (!UID) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  tb::TBlockFields block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
  // The field holds at most 255 bytes; the caller's buffer GetMaxUIDLength
  // characters and the zero.
  std::u16string uid = plat::AnsiToUtf16(block.Uid);
  // The UID is cut to GetMaxUIDLength() characters, with a negative maximum counting as 0. With a
  // maximum of 64, a 100-character UID copies 64 characters and the zero, 130 bytes.
  uid.resize(std::min(uid.size(), size_t(std::max(GetMaxUIDLength(), 0))));
  std::memcpy(UID, uid.c_str(), (uid.size() + 1) * sizeof(char16_t));
  return 0;
}

int32_t TCryptoAPI20Engine::GetReportByTransfer(char* aPublicKeyTransfer, char16_t* Report) {
  if (!aPublicKeyTransfer || !Report) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  tb::TBlockFields block;
  int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
  SendDebugMessage(u"GetReportByTransfer - GetPublicKeyBlockByTransfer Result=" + Dec(r));
  if (r != 0) return r;
  // The report is built from the block's data only, not from the whole decoded message.
  r = InternalGetReportByBuffer(DataOf(block), int32_t(block.Data.size()), Report);
  SendDebugMessage(u"GetReportByTransfer - InternalGetReportByBuffer Result=" + Dec(r));
  return r;
}

int32_t TCryptoAPI20Engine::IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) {
  tb::TBlockFields block;
  if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block)) return r;
  // The CA certificate is taken from the block's data, with the block's file name passed along.
  return InternalIncludeCAKeyBuffer(DataOf(block), int32_t(block.Data.size()), plat::AnsiToUtf16(block.FileName));
}

int32_t TCryptoAPI20Engine::CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                                        CxBool32& aMatchResult) {
  SendDebugMessage(u"Cert MATCH - START!");
  // The result stays false unless both reports yield equal key dumps.
  aMatchResult = 0;
  const auto Length = [](const char* aText) { return Dec(aText ? int64_t(std::strlen(aText)) : 0); };
  SendDebugMessage(u"Cert MATCH - Cert Transfer Size:" + Length(aCertificateTransfer));
  SendDebugMessage(u"Cert MATCH - Request Transfer Size:" + Length(aRequestTransfer));
  // Each report into a text that begins with CR LF.
  const auto Report = [&](char* aTransfer, std::u16string& aText) -> int32_t {
    // Two extra slots hold the CR LF prefix, so a report that starts with "PKey=" still matches
    // the "\r\nPKey=\r\n" search in KeyOf.
    std::vector<char16_t> buffer(size_t(GetMaxReportSize()) + 2, 0);
    buffer[0] = u'\r';
    buffer[1] = u'\n';
    if (const int32_t r = GetReportByTransfer(aTransfer, buffer.data() + 2)) return r;
    aText = buffer.data();
    return 0;
  };
  std::u16string certReport, reqReport;
  if (const int32_t r = Report(aCertificateTransfer, certReport)) return r;
  if (const int32_t r = Report(aRequestTransfer, reqReport)) return r;
  SendDebugMessage(u"Cert MATCH - Full CertReport:" + certReport + u"=" + Dec(int64_t(certReport.size()) + 3));
  SendDebugMessage(u"Cert MATCH - Full ReqReport :" + reqReport + u"=" + Dec(int64_t(reqReport.size()) + 3));
  // The hex dump of the public key: between "PKey=" and the empty line.
  const auto KeyOf = [](const std::u16string& aReport, std::u16string& aKey) {
    static const std::u16string kBegin = u"\r\nPKey=\r\n";
    const size_t from = aReport.find(kBegin);
    if (from == std::u16string::npos) return false;
    const size_t to = aReport.find(u"\r\n\r\n", from + kBegin.size());
    if (to == std::u16string::npos) return false;
    aKey = aReport.substr(from + kBegin.size(), to - from - kBegin.size());
    return true;
  };
  std::u16string certKey, reqKey;
  // A report without a key section returns success with the result left false.
  if (!KeyOf(certReport, certKey) || !KeyOf(reqReport, reqKey)) return 0;
  SendDebugMessage(u"Cert MATCH - Certificate:" + certKey + u"=");
  SendDebugMessage(u"Cert MATCH - Request    :" + reqKey + u"=");
  if (certKey == reqKey) {
    // True is written as -1, not 1.
    aMatchResult = -1;
    SendDebugMessage(u"Cert MATCH RESULT = TRUE!!!!");
  } else {
    SendDebugMessage(u"Cert MATCH RESULT = FALSE!!!!");
  }
  return 0;
}

int32_t TCryptoAPI20Engine::ConvertTransferToSignedRequest(char* aRequestTransfer) {
  return GuardedOp(u"ConvertTransferToSignedRequest", [&]() -> int32_t {
    tb::TBlockFields block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, block)) return r;
    // A block without a signed request, such as a visual or converted MPro one, is refused.
    if (block.SignedRequest.empty()) return CX_CAPI_NO_SIGNED_REQUEST;
    // The signed request is part of the transfer's block, so it is shorter
    // than the transfer text the buffer held.
    const size_t room = std::min(std::strlen(aRequestTransfer), size_t(GetMaxPublicKeyTransferSize()));
    const size_t n = std::min(block.SignedRequest.size(), room);
    std::memcpy(aRequestTransfer, block.SignedRequest.data(), n);
    // n never exceeds the text's current length, so the zero falls inside the buffer the text
    // occupied.
    aRequestTransfer[n] = '\0';
    return 0;
  });
}

// ---- Export 6 and 16 ---------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportTransferContent(int32_t /*aFlags*/, void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  return GuardedOp(u"ExportTransferContent", [&]() -> int32_t {
    tb::TBlockFields block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), block)) return r;
    // The block's data and size go to cx::ReturnBytes, with CX_CAPI_BUFFER_TOO_SMALL as its code
    // for a short caller buffer.
    return cx::ReturnBytes(CX_CAPI_BUFFER_TOO_SMALL, DataOf(block), block.Data.size(), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportTransferByBuffer(int32_t /*aFlags*/, void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  int32_t answer = 0;
  // The caller's room is checked against the largest transfer before any other argument is looked
  // at.
  if (!cx::CheckCallerRoom(CX_CAPI_BUFFER_TOO_SMALL, GetMaxPublicKeyTransferSize(), aData, aDataSize, answer))
    return answer;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  return GuardedOp(u"ExportTransferByBuffer", [&]() -> int32_t {
    const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
    std::u16string uid, name;
    // The buffer is tried as a certificate first. If that fails, a request UID is required and its
    // failure code is returned.
    if (wrapper->GetUIDFromCertBuffer(aParamData, aParamDataSize, location.c_str(), uid) == 0) {
      name = uid + u".cer";
    } else {
      if (const int32_t r = wrapper->GetUIDFromReqBuffer(aParamData, aParamDataSize, location, uid)) return r;
      name = uid + u".req";
    }
    // The capacity is saved first because aDataSize is also where the written length comes back.
    const int32_t capacity = aDataSize;
    return PreparePublicKeyTransferByBuffer(uid, static_cast<char*>(aData), capacity, false, aParamData,
                                            aParamDataSize, name, aDataSize);
  });
}

}  // namespace capi
