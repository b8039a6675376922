// The Message-PRO engine's imports of certificates into its caches, the
// deletion of the own key, and the export objects a host reads through
// ExportObject: certificates, transfers, requests for new keys, flags, the
// key device list, decrypted data, UIDs, key paths and key generation
// parameters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CallerBuffer.h"
#include "cx_results_mpro.h"
#include "DbugIntf.h"
#include "RGenUtil.h"
#include "ce_mp2x.h"
#include "KxText.h"
#include "platform/platform.h"

namespace mpro {

namespace {

// Certificates handed in as buffers are at most this long.
constexpr int32_t kMaxCertBuffer = 8192;
// The request buffer of ExportRequestForNewKey.
constexpr int32_t kRequestExportSize = 12352;
// The size a host is told to reserve for token and key-generation texts.
constexpr int32_t kInfoQuerySize = 2048;

bool CertBufferOk(const void* aData, int32_t aDataSize) {
  // A null pointer, an empty buffer and anything longer than kMaxCertBuffer are all refused. For
  // example, sizes 0 and 8193 fail, while 1 and 8192 pass.
  return aData && aDataSize >= 1 && aDataSize <= kMaxCertBuffer;
}

// A 4-byte Integer answer: a nil buffer is a size query, a smaller one is
// refused; both tell the size.
int32_t FlagRoom(const void* aData, int32_t& aDataSize) {
  int32_t r = 0;
  cx::CheckCallerRoom(CX_MPRO_BAD_ARGUMENT, 4, aData, aDataSize, r);
  // A nil buffer that passes the check becomes the sentinel 1, which the Export callers turn into
  // a success without writing. A refusal keeps its own code. Only 0 lets the caller write the 4
  // bytes.
  if (!aData || r != 0) return r == 0 ? 1 : r;
  return 0;
}

int32_t WriteFlag(void* aData, int32_t& aDataSize, int32_t aValue) {
  // The value is written in native byte order. The caller must have passed FlagRoom first, because
  // nothing here checks the room.
  std::memcpy(aData, &aValue, 4);
  aDataSize = 4;
  return 0;
}

// The token paths whose keys the engine can list devices for.
bool IsListedTokenPath(const std::u16string& aValue) {
  const std::u16string up = cx::UpperText(aValue);
  // The value is upper-cased before the prefix test (rfind at 0), so the prefixes match in any
  // letter case and anything may follow them.
  for (const char16_t* p : {u"PKCS11:\\ETPKCS11G", u"PKCS11:\\JCPKCS11", u"PKCS11:\\RTPKCS11ECP"})
    if (up.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

// ---- Imports ----

int32_t TMPro2xCryptoEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  // The buffer is checked before WithContext, so a bad argument is refused without entering the
  // engine context.
  if (!CertBufferOk(aData, aDataSize)) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"IncludePKBufferCashOnly", [&](TMProDLL& ctx) {
    const int32_t r = ctx.ReloadCertificate(aData, aDataSize);
    // On failure, the library's detail errors are written from the context, and the code itself is
    // returned unchanged.
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!CertBufferOk(aData, aDataSize)) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"IncludeSelfPKBufferCashOnly", [&](TMProDLL& ctx) {
    // The same pattern as IncludePKBufferCashOnly, but the buffer is loaded as the engine's own
    // certificate.
    const int32_t r = ctx.LoadSelfCertificate(aData, aDataSize);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!CertBufferOk(aData, aDataSize)) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"IncludeCAKeyBufferCashOnly", [&](TMProDLL& ctx) {
    // Here the buffer goes to the CA certificates cache.
    const int32_t r = ctx.LoadCACertificate(aData, aDataSize);
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

int32_t TMPro2xCryptoEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return WithContext(u"DeleteSelfKey", [&](TMProDLL& ctx) {
    std::string erased;
    // The key timeout moment and the configured delete request go to the library, which reports in
    // erased what it removed. aData and aDataSize are passed through unchecked.
    const int32_t r = ctx.DeleteSelfKey(GetKeyTimeOutMoment(), DelKeyRequest(), aData, aDataSize, erased);
    // Loading the key to find its file left it in the caches: a deleted key
    // signs nothing more, in no handle of the process.
    if (!erased.empty()) DropDeletedKey(ctx, erased);
    // The caches are purged before the result is examined, so a key that was erased by a call that
    // still reports an error is dropped as well.
    if (r != 0) WriteDetailErrors(ctx);
    return r;
  });
}

// ---- Flags ----

int32_t TMPro2xCryptoEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t r = FlagRoom(aData, aDataSize);
  // A size query (sentinel 1) answers 0, a refusal returns its code, and otherwise the constant 1
  // is written without consulting the engine.
  return r != 0 ? (r == 1 ? 0 : r) : WriteFlag(aData, aDataSize, 1);
}

int32_t TMPro2xCryptoEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  const int32_t r = FlagRoom(aData, aDataSize);
  return r != 0 ? (r == 1 ? 0 : r) : WriteFlag(aData, aDataSize, 1);
}

int32_t TMPro2xCryptoEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  int32_t r = FlagRoom(aData, aDataSize);
  // The room is checked before WithContext, so a size query is answered without entering the
  // context.
  if (r != 0) return r == 1 ? 0 : r;
  return WithContext(u"ExportSelfOpenKeyPresenFlag", [&](TMProDLL& ctx) {
    // Writes 1 when the library reports the own certificate as loaded, otherwise 0.
    return WriteFlag(aData, aDataSize, ctx.CheckSelfCertificateLoaded() ? 1 : 0);
  });
}

// ---- Certificates, transfers and requests ----

int32_t TMPro2xCryptoEngine::ExportOpenKey(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  // aParamData is passed as a char16_t UID with no length, so it must carry its own terminator.
  if (!aParamData) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"ExportOpenKey", [&](TMProDLL& ctx) -> int32_t {
    std::vector<uint8_t> cert;
    const int32_t r = ctx.GetCertificateByUID(GetKeyTimeOutMoment(), static_cast<const char16_t*>(aParamData), cert);
    if (r != 0) {
      WriteDetailErrors(ctx);
      return r;
    }
    // The certificate bytes reach the caller through cx::ReturnBytes, which uses
    // CX_MPRO_BAD_ARGUMENT as its refusal code.
    return cx::ReturnBytes(CX_MPRO_BAD_ARGUMENT, cert.data(), cert.size(), aData, aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportTransferContent(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  // No engine context is needed here, because GetPublicKeyBlockByTransfer guards itself and also
  // refuses a null transfer.
  return GuardedOp(u"ExportTransferContent", [&]() -> int32_t {
    std::string uid;
    std::vector<uint8_t> data;
    int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), uid, data);
    if (r != 0) return r;
    // The block's UID is dropped; only the PEM text of its data is returned.
    const std::string pem =
        ExtractPEMText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return cx::ReturnBytes(CX_MPRO_BAD_ARGUMENT, pem.data(), pem.size(), aData, aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  int32_t r = 0;
  // CX_MPRO_LOW_MEMORY is the code for a buffer smaller than kRequestExportSize. When the check
  // returns false, its result (a size answer or a refusal) is returned as it is.
  if (!cx::CheckCallerRoom(CX_MPRO_LOW_MEMORY, kRequestExportSize, aData, aDataSize, r)) return r;
  return WithContext(u"ExportRequestForNewKey", [&](TMProDLL& ctx) -> int32_t {
    TMProKeyGenParams K;
    FillKeyGenParams(K);
    // Bit 0 of aFlags keeps the configured request type; without it the type is forced to 0.
    if ((aFlags & 1) == 0) K.RequestType = 0;
    if (K.NewKeysPath.empty()) K.NewKeysPath = u"A:\\";
    std::vector<uint8_t> request(8192);
    int32_t size = int32_t(request.size());
    std::u16string newUID;
    int32_t code = ctx.GenerateNewSEKBuffer(GetKeyTimeOutMoment(), K, request.data(), size, true, newUID);
    // CX_MPRO_NOT_INITIALIZED from the generator counts as success, here and in
    // RemoteGenerateKeys.
    if (code == CX_MPRO_NOT_INITIALIZED) code = 0;
    if (code != 0) {
      WriteDetailErrors(ctx);
      return code;
    }
    // A reported size outside the buffer is pulled back into range. For example, -5 becomes 0 and
    // 9000 becomes 8192.
    size = std::clamp(size, 0, int32_t(request.size()));
    std::string text =
        ExtractPEMText(std::string_view(reinterpret_cast<const char*>(request.data()), size_t(size)));
    // Bit 1 of aFlags combines K.TokenID with the PEM text through JoinBase64Parts before
    // returning.
    if (aFlags & 2) text = JoinBase64Parts(K.TokenID, text.data(), int32_t(text.size()));
    // The text and its zero fit in the caller's buffer, which holds at least
    // the request size.
    if (text.size() >= size_t(aDataSize)) return CX_MPRO_LOW_MEMORY;
    std::memcpy(aData, text.c_str(), text.size() + 1);
    // The reported size leaves out the zero. For example, a 1000-character text with aDataSize
    // 12352 copies 1001 bytes and reports 1000.
    aDataSize = int32_t(text.size());
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::ExportTransferByBuffer(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  const int32_t maxSize = GetMaxPublicKeyTransferSize();
  int32_t r = 0;
  // The room is checked before the parameters, so a size query still gets the maximum transfer
  // size even without a parameter buffer.
  if (!cx::CheckCallerRoom(CX_MPRO_BAD_ARGUMENT, maxSize, aData, aDataSize, r)) return r;
  if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"ExportTransferByBuffer", [&](TMProDLL& ctx) -> int32_t {
    std::u16string uid, sn;
    // A failed parse is logged but does not stop the export, because the buffer may hold a request
    // rather than a certificate. The fallback UID names it as such.
    if (ctx.ParseCertificate(aParamData, aParamDataSize, uid, sn) != 0) {
      WriteDetailErrors(ctx);
      uid.clear();
    }
    if (uid.empty()) uid = u"Certificate Request";
    // The transfer is built in a buffer of its maximum size and its zero,
    // then copied: the caller's buffer may hold the maximum size only.
    std::vector<char> transfer(size_t(maxSize) + 1, 0);
    // MakeMProTransfer writes zero-terminated Base64 text of at most maxSize characters into the
    // buffer.
    if (const int32_t code = MakeMProTransfer(uid, aParamData, aParamDataSize, transfer.data()); code != 0) return code;
    const size_t length = std::strlen(transfer.data());
    // When the text fills the caller's buffer exactly, the copy stops before the zero, and
    // aDataSize still reports the length without it.
    std::memcpy(aData, transfer.data(), std::min(length + 1, size_t(aDataSize)));
    aDataSize = int32_t(length);
    return 0;
  });
}

// ---- UIDs and key locations ----

int32_t TMPro2xCryptoEngine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  // An exception gives CX_MPRO_EXCEPTION and leaves the last exception text as it was.
  return Guarded(ClassName(), u"ExportCheckDeviceList", ExceptionCode(), false, [&]() -> int32_t {
    // 8 bytes is the room for the longer answer, "0;1" with its zero in UTF-16.
    if (const auto answer = cx::CheckFixedRoom({8}, aData, aDataSize)) return *answer;
    // Flags other than 1 and 2 always answer "0;1".
    bool listed = true;
    // Flag 1 tests the private key directory and flag 2 tests the new keys path; a path outside
    // the listed token prefixes answers "0".
    if (aFlags == 1) listed = IsListedTokenPath(Trim(Param(kParamPrivateDir)));
    else if (aFlags == 2) listed = IsListedTokenPath(Trim(Param(kParamNewKeysPath)));
    const std::u16string_view text = listed ? u"0;1" : u"0";
    // The byte count of the UTF-16 text plus its zero: "0;1" needs 2*(3+1)=8 and "0" needs 4.
    const int32_t needed = int32_t(2 * (text.size() + 1));
    if (aDataSize < needed) {
      aDataSize = needed;
      return CX_MPRO_BAD_ARGUMENT;
    }
    // Sizes are counted in bytes for this answer, unlike the character counts of the other text
    // exports.
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Bytes, cx::TTerminator::Counted}, text, aData, aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                                 int32_t& aDataSize) {
  // A size query is answered with the input's size, because the data is decrypted in the caller's
  // own buffer.
  if (!aData) {
    aDataSize = aParamDataSize;
    return 0;
  }
  // Only flag value 100 is accepted. A buffer that is too small or a wrong flag both report the
  // needed size.
  if (aDataSize < aParamDataSize || aFlags != 100) {
    aDataSize = aParamDataSize;
    return CX_MPRO_BAD_ARGUMENT;
  }
  // Nothing to decrypt: no data, or none handed in.
  if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
  aDataSize = aParamDataSize;
  // memmove allows aData and aParamData to overlap, including being the same buffer.
  std::memmove(aData, aParamData, size_t(aParamDataSize));
  // The envelope's recipient is the own key: no UID is asked for.
  char16_t noUID[1] = {0};
  // DecodeData works in place on the copy and updates aDataSize.
  return DecodeData(aData, aDataSize, noUID);
}

int32_t TMPro2xCryptoEngine::ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                             int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"ExportUIDByFile", [&](TMProDLL& ctx) -> int32_t {
    // aParamDataSize counts char16_t units, not bytes, and the text need not end in a zero.
    const std::u16string file(static_cast<const char16_t*>(aParamData), size_t(aParamDataSize));
    std::u16string uid;
    // The file name is resolved through ExpandRootPath before the library reads it.
    if (const int32_t r = ctx.GetUIDByCertFile(ExpandRootPath(file), uid); r != 0) {
      WriteDetailErrors(ctx);
      return r;
    }
    // The UID is returned with its size counted in characters.
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::Counted}, std::u16string_view(uid), aData,
                          aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  SendDebugMessage(u"ExportCheckedUID: Start");
  struct TFinish {
    // Logs: a thread the host's callback ends unwinds out of here.
    ~TFinish() noexcept(false) { SendDebugMessage(u"ExportCheckedUID: Finish"); }
  } finish;
  // The room in bytes for GetMaxUIDLength char16_t units.
  const int32_t needed = 2 * GetMaxUIDLength();
  int32_t r = 0;
  if (!cx::CheckCallerRoom(CX_MPRO_BAD_ARGUMENT, needed, aData, aDataSize, r)) return r;
  return WithContext(u"ExportCheckedUID", [&](TMProDLL& ctx) -> int32_t {
    SendDebugMessage(u"ExportCheckedUID: beg-FCryptoAPI.GetCheckedUID");
    std::u16string uid;
    const int32_t code = ctx.GetCheckedUID(GetKeyTimeOutMoment(), uid);
    SendDebugMessage(u"ExportCheckedUID: end-FCryptoAPI.GetCheckedUID");
    if (code != 0) {
      WriteDetailErrors(ctx);
      return code;
    }
    // The UID and its zero within the caller's buffer.
    uid.resize(std::min(uid.size(), size_t(aDataSize / 2 - 1)));
    std::memcpy(aData, uid.c_str(), 2 * (uid.size() + 1));
    // The reported size is in bytes and leaves out the zero.
    aDataSize = int32_t(2 * uid.size());
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::ExportTokensInfo(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  // A fixed answer of kInfoQuerySize for size queries, checked before the engine context is
  // entered.
  if (const auto answer = cx::CheckFixedRoom({kInfoQuerySize}, aData, aDataSize)) return *answer;
  return WithContext(u"ExportTokensInfo", [&](TMProDLL& ctx) -> int32_t {
    std::string info;
    int32_t code = 0;
    // Only the call's return value decides success; the code it fills in is not used.
    if (const int32_t r = ctx.GetTokensInfo(info, code, std::string()); r != 0) return r;
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::Counted}, std::string_view(info), aData,
                          aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyDeviceInfo(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  if (const auto answer = cx::CheckFixedRoom({kInfoQuerySize}, aData, aDataSize)) return *answer;
  return WithContext(u"ExportKeyDeviceInfo", [&](TMProDLL& ctx) -> int32_t {
    std::string info;
    int32_t code = 0;
    // Unlike most calls in this file, a failure here returns without writing the detail errors.
    if (const int32_t r = ctx.GetKeyDeviceInfo(info, code); r != 0) return r;
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::Counted}, std::string_view(info), aData,
                          aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportSecKeyPath(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  // There is no fixed-room check up front; the caller's buffer is judged only by cx::ReturnText
  // against the actual path length.
  return WithContext(u"ExportSecKeyPath", [&](TMProDLL& ctx) -> int32_t {
    std::string path;
    if (const int32_t r = ctx.GetSecKeyPath(GetKeyTimeOutMoment(), path); r != 0) return r;
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::Counted}, std::string_view(path), aData,
                          aDataSize);
  });
}

int32_t TMPro2xCryptoEngine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize, int32_t,
                                                void* aData, int32_t& aDataSize) {
  // The parameter buffer is required before the context is entered, while the room is checked
  // inside it.
  if (!aParamData || aParamDataSize <= 0) return CX_MPRO_BAD_ARGUMENT;
  return WithContext(u"ExportKeyGenParams", [&](TMProDLL& ctx) -> int32_t {
    if (const auto answer = cx::CheckFixedRoom({kInfoQuerySize}, aData, aDataSize)) return *answer;
    std::vector<std::u16string> names;
    // One buffer with room for the longest name and its zero is reused for every index.
    std::vector<char16_t> name(size_t(GetMaxCryptoParamNameLength()) + 1, 0);
    // Parameter indices run from 1 to kParamCount inclusive, in that order.
    for (int32_t i = 1; i <= kParamCount; ++i) {
      GetCryptoParamName(i, name.data());
      names.emplace_back(name.data());
    }
    std::string info;
    if (const int32_t r = ctx.GetCertKeyGenParams(aParamData, aParamDataSize, names, info); r != 0) return r;
    // The terminator here is written after the text and not counted, unlike the Counted answers
    // above.
    return cx::ReturnText({CX_MPRO_BAD_ARGUMENT, cx::TSizeUnit::Chars, cx::TTerminator::NotCountedAfter}, std::string_view(info),
                          aData, aDataSize);
  }, true);
}

int32_t TMPro2xCryptoEngine::CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                                    bool& aCompatible) {
  // Cleared first, so a failure, including one inside WithContext, reports the algorithm as not
  // compatible.
  aCompatible = false;
  return WithContext(u"CheckSignAlgCompatible", [&](TMProDLL& ctx) {
    return ctx.CheckSignAlgCompatible(GetKeyTimeOutMoment(), aEngineTypeName, aUID, aCompatible);
  });
}

int32_t TMPro2xCryptoEngine::GetTokenID(std::string& sID) {
  // Cleared first, so a failure leaves an empty ID.
  sID.clear();
  return WithContext(u"GetTokenID", [&](TMProDLL& ctx) { return ctx.GetTokenID(sID); });
}

}  // namespace mpro
