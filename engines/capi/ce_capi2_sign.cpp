// The engine's signing, verification and envelope operations over its
// provider wrapper, the key-cache half of ResetAllKeys, the signed data
// file, and the import and export slots that read signatures, switch the
// worker threads on, answer the checked UID, the token serial and the bare
// signature.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "RWSyncs.h"
#include "ce_capi2.h"
#include "platform/platform.h"

namespace capi {

namespace {

using cx::TrimText;
using cx::UpperText;



constexpr int32_t kPureSignRoom = 512;

}  // namespace

// Builds one debug message: the heading, then ten "name: value" lines. The name is asked by the
// 1-based index i + 1, while Param takes the 0-based i. The user certificate file, CA directory
// and abonents directory are shown after ExpandRootPath. Nothing is built when no debug callback
// is set.
void TCryptoAPI20Engine::LogParamDump(const std::u16string& aHeading) {
  if (!IsDebugCallbackSet()) return;
  std::u16string line = aHeading;
  for (int32_t i = 0; i < 10; ++i) {
    char16_t name[256] = {};
    GetCryptoParamName(i + 1, name);
    std::u16string value = Param(i);
    if (i == kParamUserCertFile || i == kParamCACertDir || i == kParamAbonentsDir) value = ExpandRootPath(value);
    line += u"\n\r" + std::u16string(name) + u": " + value;
  }
  SendDebugMessage(line);
}

// The shared preamble of operations with the user's key. Checks run in this order: timeouts, UID
// location, wrapper for the full settings, then the caller's data check. So a bad pointer is
// reported only once settings and wrapper are good. Any nonzero code is returned as is, with aOp
// only partly filled.
int32_t TCryptoAPI20Engine::BeginKeyOperation(bool aDataOk, TKeyCall& aOp) {
  if (const int32_t r = GetKeyTimeOuts(aOp.LastOperationTimeOut, aOp.KeyRequestTimeOut)) return r;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  if (const int32_t r = GetCryptoAPI(true, aOp.Wrapper, false)) return r;
  if (!aDataOk) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  FillPubKeyIdentifiers(aOp.Ids);
  return 0;
}

// Unlike BeginKeyOperation, a UID location of only blanks counts as missing here. The wrapper is
// fetched before the timeouts, and there is no caller-data check.
int32_t TCryptoAPI20Engine::BeginOwnKeyOperation(TKeyCall& aOp) {
  if (TrimText(Param(kParamUserUIDLocation)).empty()) return CX_CAPI_NO_UID_LOCATION;
  if (const int32_t r = GetCryptoAPI(true, aOp.Wrapper, false)) return r;
  if (const int32_t r = GetKeyTimeOuts(aOp.LastOperationTimeOut, aOp.KeyRequestTimeOut)) return r;
  FillPubKeyIdentifiers(aOp.Ids);
  return 0;
}

// ---- Signing ---------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                     const char16_t* UID) {
  TKeyCall op;
  // The data check lets mData be nil only when mSize is 0: mSize -1 fails on `mSize >= 0`, and a
  // nil mData with mSize 5 fails on `mData || mSize <= 0`. The signature buffer is always
  // required. The preamble still runs its timeout, UID-location and wrapper checks before this
  // check is looked at.
  if (const int32_t r = BeginKeyOperation(mSignData && (mData || mSize <= 0) && mSize >= 0, op)) return r;
  // UpperText makes the comparison case-blind, so "no" and "No" also leave the certificate out. An
  // empty setting, or any other text, includes it.
  const bool includeCert = UpperText(Param(kParamIncludeSignerCert)) != u"NO";
  // The lambda's return value is what GuardedOp hands back here, and the whole sign runs under the
  // "SignData" operation name.
  const int32_t result = GuardedOp(u"SignData", [&]() -> int32_t {
    struct TFinished {
      // Logs: a thread the host's callback ends unwinds out of here.
      ~TFinished() noexcept(false) { SendDebugMessage(u"Sign finished!"); }
    } finished;
    // The heading's "Init Store result: 0" is fixed text. A nil UID is logged as an empty
    // recipient.
    LogParamDump(u"Sign: \n\rInit Store result: 0\n\rEncode for: " + std::u16string(UID ? UID : u""));
    // mSignSize goes by reference, so the wrapper's size for the signature comes back to the
    // caller. The earlier check has already made mSize non-negative, so its uint32_t cast keeps
    // the value.
    const int32_t r = op.Wrapper->SignBuffer(mData, uint32_t(mSize), mSignData, mSignSize, op.Ids,
                                             GetHashAlgorithmOID(), op.LastOperationTimeOut, op.KeyRequestTimeOut,
                                             GetTokenIDParam(), includeCert, GetMaxSignatureLength());
    SendDebugMessage(u"Sign " + Dec(r) + u"BufSize: " + Dec(mSize));
    return r;
  });
  return result;
}

// Signs in place. mData holds mSize bytes and has aRoom bytes of room, and a negative room is
// passed as 0. mSize takes the wrapper's size on success and also on CX_CAPI_BUFFER_TOO_SMALL, so
// the caller learns the size the wrapper reported. On other failures mSize is left alone.
int32_t TCryptoAPI20Engine::InternalAddSign(void* mData, int32_t& mSize, bool aIncludeCert, int32_t aRoom) {
  TKeyCall op;
  if (const int32_t r = BeginKeyOperation(mData && mSize >= 0, op)) return r;
  return GuardedOp(u"InternalAddSign", [&]() -> int32_t {
    uint32_t size = uint32_t(mSize);
    const int32_t r = op.Wrapper->AddSign(mData, size, uint32_t(std::max(aRoom, 0)), op.Ids, GetHashAlgorithmOID(),
                                          op.LastOperationTimeOut, op.KeyRequestTimeOut, aIncludeCert);
    if (r == 0 || r == CX_CAPI_BUFFER_TOO_SMALL) mSize = int32_t(size);
    return r;
  });
}

int32_t TCryptoAPI20Engine::AddSign(void* mData, int32_t& mSize, const char16_t*) {
  // The room is the data and the signature's addition: a size that leaves
  // no room for the addition within 32 bits cannot be signed in place.
  const int32_t addition = GetMaxSignAddition();
  // The overflow check: with an addition of 4096, any mSize above INT32_MAX - 4096 is refused. A
  // negative mSize passes here but is refused by InternalAddSign's `mSize >= 0`.
  if (mSize > INT32_MAX - addition) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  return InternalAddSign(mData, mSize, true, addition + mSize);
}

// ---- Verification ----------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                       char16_t* UID) {
  // Verifies with the certificate's validity checked. The public argument order is rearranged for
  // InternalVerifyData.
  return InternalVerifyData(mData, mSize, true, UID, mSignSize, mSignData);
}

int32_t TCryptoAPI20Engine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                      int32_t mSignSize, char16_t* UID) {
  // The same verification with aCheckValidity false, which clears ids.aVerifyCert.
  return InternalVerifyData(mData, mSize, false, UID, mSignSize, mSignData);
}

// aUID is both input and output. It comes in as either a request name or other text, and goes out
// as the signer's UID or a report. The data needs at least one byte, and a negative mSignSize is
// passed as 0.
int32_t TCryptoAPI20Engine::InternalVerifyData(void* mData, int32_t mSize, bool aCheckValidity, char16_t* aUID,
                                               int32_t mSignSize, void* mSignData) {
  if (!aUID || !mData || mSize < 1 || !mSignData) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  ids.aVerifyCert = aCheckValidity;
  return GuardedOp(u"InternalVerifyData", [&]() -> int32_t {
    const std::u16string request(aUID);
    int32_t kind = 0;
    // Only these three exact request names choose kinds 1 to 3. Any other text, such as an
    // ordinary UID, leaves kind 0.
    if (request == u"ShowCertificate_OnSuccess")
      kind = 1;
    else if (request == u"GetCertificateProperties_OnSuccess")
      kind = 2;
    else if (request == u"GetCertificate_OnSuccess")
      kind = 3;
    SendDebugMessage(u"Verify BufSize: " + Dec(mSize));
    std::u16string signer;
    bool withoutCert = false;
    const int32_t r = wrapper->VerifySign(mData, uint32_t(mSize), mSignData, uint32_t(std::max(mSignSize, 0)), ids,
                                          kind, signer, withoutCert);
    // "NO" is set only when verification succeeded and withoutCert came back true. Every failure
    // sets "YES".
    SetIncludeSignerCert(r == 0 && withoutCert ? u"NO" : u"YES");
    SendDebugMessage(u"Verify Result: " + Dec(r));
    // The caller's buffer holds a UID, or for the other kinds a report.
    CopyCut(signer, kind == 0 ? GetMaxUIDLength() : GetMaxReportSize(), aUID);
    return r;
  });
}

// The UID location and the wrapper are checked before the pointer and size. mSize shrinks and UID
// is filled only on success, and UID may be nil.
int32_t TCryptoAPI20Engine::RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) {
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  if (!mData || mSize < 1) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"RemoveSignature", [&]() -> int32_t {
    uint32_t size = uint32_t(mSize);
    std::u16string signer;
    const int32_t r = wrapper->RemoveSign(mData, size, ids, signer);
    if (r == 0) {
      mSize = int32_t(size);
      if (UID) CopyCut(signer, GetMaxUIDLength(), UID);
    }
    return r;
  });
}

// Needs no UID location. aPureSignLen is passed straight through as the wrapper's in/out length.
int32_t TCryptoAPI20Engine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                        int32_t& aPureSignLen) {
  if (!aSign || aSignSize == 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  return GuardedOp(u"GetPureSign", [&]() -> int32_t {
    return wrapper->GetPureSign(aSign, aSignSize, aOutType, aPureSign, aPureSignLen);
  });
}

// ---- Envelopes --------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::EncodeData(void* mData, int32_t& mSize, const char16_t* UID) {
  // Timeouts come first, then the UID location, wrapper and encryption algorithm settings, then
  // the recipients. The pointer and size check comes last.
  int32_t lastOp = 0, keyReq = 0;
  if (const int32_t r = GetKeyTimeOuts(lastOp, keyReq)) return r;
  SendDebugMessage(u"Encode enter in function (CAPI2.0)");
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  if (Param(kParamEncryptAlgorithm).empty()) return CX_CAPI_BAD_ENCRYPT_ALGORITHM;
  std::u16string recipients;
  // A non-empty UID names the recipients. A nil or empty one falls back to the EncryptForUID
  // setting, and CX_CAPI_NO_RECIPIENT is returned when that is empty too.
  if (UID && *UID) {
    recipients = UID;
  } else {
    if (!UID) SendDebugMessage(u"Encode for NIL!!!");
    recipients = Param(kParamEncryptForUID);
    if (recipients.empty()) return CX_CAPI_NO_RECIPIENT;
  }
  if (!mData || mSize < 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  LogParamDump(u"Encode: \n\rEncode for: " + recipients + u"=");
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"EncodeData", [&]() -> int32_t {
    SendDebugMessage(u"Init OK, Encode Start: " + Dec(mSize));
    // The caller's room: the content and the addition for these recipients.
    const int64_t room = int64_t(mSize) + GetMaxAdditionEx(recipients.c_str());
    uint32_t size = uint32_t(mSize);
    const int32_t r = wrapper->EncryptBuffer(mData, size, uint32_t(std::min<int64_t>(room, UINT32_MAX)),
                                             GetEncryptAlgorithmOID(), recipients, ids, lastOp, keyReq);
    // Only a successful encryption changes mSize, so the next log line shows the old size after a
    // failure.
    if (r == 0) mSize = int32_t(size);
    SendDebugMessage(u"Encode BufSize: " + Dec(mSize));
    return r;
  });
}

// Decrypts in place: at least one byte of input, and mSize takes the wrapper's size only on
// success.
int32_t TCryptoAPI20Engine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  TKeyCall op;
  if (const int32_t r = BeginKeyOperation(mData && mSize >= 1, op)) return r;
  return GuardedOp(u"DecodeData", [&]() -> int32_t {
    uint32_t size = uint32_t(mSize);
    const int32_t r = op.Wrapper->DecryptBuffer(mData, size, op.Ids, op.LastOperationTimeOut, op.KeyRequestTimeOut,
                                                GetEncryptAlgorithmOID());
    if (r == 0) mSize = int32_t(size);
    return r;
  });
}

// ---- Keys -------------------------------------------------------------------------------------

namespace {
// Holds a TKeyOperation for the whole clear. Exceptions from ClearGlobalObjects are swallowed, so
// the Leave line is always logged and no caller, the deferred one included, sees them.
void ClearWrapperKeys(TCryptoAPI20_DLL& aWrapper) {
  SendDebugMessage(u"################# Ms Capi StoreMultiUseSynchronizer - Enter");
  TKeyOperation operation;
  try {
    aWrapper.ClearGlobalObjects();
  } CX_CATCH_ALL {
  }
  SendDebugMessage(u"################# Ms Capi StoreMultiUseSynchronizer - Leave");
}

// The cached key of one wrapper let go, under the key operation's locks.
void DropWrapperKey(TCryptoAPI20_DLL& aWrapper) {
  // The TKeyOperation's lifetime covers only the cache clear.
  TKeyOperation operation;
  aWrapper.ClearSecretKeyCache();
}

// A clear of a wrapper's keys (nil: every wrapper's) asked from inside a
// host callback under this thread's key lock, where the load it interrupts
// would undo it or its write lock would wait for the thread's own read: it
// waits in the framework's room until the thread's engine locks are gone
// (DeferUntilLocksGone), which the end of the asking operation sees to
// (GuardedOp). Only wrappers the cache still holds are cleared then:
// one freed meanwhile took its keys with it.
enum : int { kClearWrapperKeys };

void ClearWhenOperationEnds(TCryptoAPI20_DLL* aWrapper) {
  // The lambda captures nothing: the asked wrapper comes back as a void* and is only compared by
  // address with the cached wrappers. An address no longer cached is never dereferenced.
  DeferUntilLocksGone(aWrapper, kClearWrapperKeys, [](void* aAsked, int) {
    for (TCryptoAPI20_DLL* wrapper : CachedCryptoAPIWrappers())
      if (aAsked == nullptr || wrapper == aAsked) ClearWrapperKeys(*wrapper);
  });
}
}  // namespace

// Outside a callback this is narrow: aFrom always loses its secret-key cache, and other cached
// wrappers lose theirs only when CachesKeyOf(aCert) is true. Inside a callback the deferred clear
// is wider, running ClearGlobalObjects on every cached wrapper.
void DropKeyFromEveryCache(TCryptoAPI20_DLL& aFrom, PCCERT_CONTEXT aCert) {
  // From inside a host callback under the key lock (the password request of
  // a load), the load it interrupts would put the key back: every wrapper's
  // keys go once the operation that asked ends.
  if (CalledBackUnderOwnLock(KeyLock())) {
    SendDebugMessage(u"################# Ms Capi - deleted key dropped when the operation ends");
    ClearWhenOperationEnds(nullptr);
    return;
  }
  DropWrapperKey(aFrom);
  for (TCryptoAPI20_DLL* wrapper : CachedCryptoAPIWrappers())
    if (wrapper != &aFrom && wrapper->CachesKeyOf(aCert)) DropWrapperKey(*wrapper);
}

void TCryptoAPI20Engine::ResetAllKeys() {
  SendDebugMessage(u"################# Ms Capi - Clear Cash Start");
  // A missing UID location or a failed wrapper fetch ends the reset silently, since there is no
  // return code. Only the wrapper of the current settings is cleared.
  if (Param(kParamUserUIDLocation).empty()) return;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (GetCryptoAPI(true, wrapper, false) != 0) return;
  // From inside a host callback that came while this thread holds the key
  // lock (the password request of a key load, which holds it for writing),
  // the clear would be undone by the load it interrupts, or wait for the
  // thread's own read: it is made when the operation that asked ends.
  if (CalledBackUnderOwnLock(KeyLock())) {
    SendDebugMessage(u"################# Ms Capi - Clear Cash asked from inside a host callback of a key load:"
                     u" made when the operation ends");
    ClearWhenOperationEnds(wrapper);
    return;
  }
  ClearWrapperKeys(*wrapper);
}

int32_t TCryptoAPI20Engine::SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                                                 const char16_t* FileName) {
  // Refused input answers 0 and writes no file. A nil or empty SignPtr with a valid DataSize still
  // writes the data alone.
  if (!FileName || !FileName[0] || !DataPtr || DataSize <= 0 || SignSize < 0) return 0;
  return GuardedOp(u"SaveSignedDataToFile", [&]() -> int32_t {
    // The data's length (4 bytes, little-endian), the data, then the
    // signature when there is one to copy.
    const size_t signBytes = SignPtr && SignSize > 0 ? size_t(SignSize) : 0;
    // Example: DataSize 10 and SignSize 64 make a 78-byte file whose first four bytes are 0x0A, 0,
    // 0, 0.
    std::vector<uint8_t> file(4 + size_t(DataSize) + signBytes);
    const uint32_t length = uint32_t(DataSize);
    for (int i = 0; i < 4; ++i) file[size_t(i)] = uint8_t(length >> (8 * i));
    std::memcpy(file.data() + 4, DataPtr, size_t(DataSize));
    if (signBytes) std::memcpy(file.data() + 4 + DataSize, SignPtr, signBytes);
    // The 4-byte header and the signature can push the total past INT32_MAX even though each input
    // fits, and WriteBufferToFile takes an int32_t size.
    if (file.size() > size_t(INT32_MAX)) return CX_CAPI_FILE_OPERATION;
    // The file name is expanded like the other configured paths. WriteBufferToFile's false becomes
    // CX_CAPI_FILE_OPERATION.
    return WriteBufferToFile(ExpandRootPath(FileName), file.data(), int32_t(file.size())) ? 0
                                                                                           : CX_CAPI_FILE_OPERATION;
  });
}

// ---- Import ----------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::SetCallBackFunction(int32_t, void*) { return 0; }

int32_t TCryptoAPI20Engine::ImportNeedThreadFlag(bool aValue) {
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  // The flag goes unchanged to the wrapper, whose code is its answer.
  return GuardedOp(u"ImportNeedThreadFlag", [&]() -> int32_t { return wrapper->ImportNeedThreadFlag(aValue); });
}

// ---- Export ----------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::ExportCertUIDBySign(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                int32_t& aDataSize) {
  // The wrapper is asked with false first, unlike the key operations, and no UID location is
  // required. The UID goes out as bytes with its terminator written but not counted, and
  // CX_CAPI_BUFFER_TOO_SMALL is returned when it does not fit.
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  return GuardedOp(u"ExportCertSNBySign", [&]() -> int32_t {
    std::u16string uid;
    if (const int32_t r = wrapper->GetSignerUID(aParamData, uint32_t(aParamDataSize), ids, uid)) return r;
    return cx::ReturnText({CX_CAPI_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter}, uid,
                          aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportSignerDeviceName(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                   int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  return GuardedOp(u"ExportSignerDeviceName", [&]() -> int32_t {
    const std::string device = wrapper->GetSignDeviceFromSign(aParamData, uint32_t(aParamDataSize));
    // An empty device string is reported as an error rather than as an empty answer.
    if (device.empty()) return CX_CAPI_NO_SIGN_DEVICE;
    return cx::ReturnText({CX_CAPI_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter},
                          std::string_view(device), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                                      int32_t& aDataSize) {
  if (!aParamData || aParamDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(false, wrapper, false)) return r;
  return GuardedOp(u"ExportCertificateFromSign", [&]() -> int32_t {
    std::string pem;
    if (const int32_t r = wrapper->GetSignCert(aParamData, uint32_t(aParamDataSize), pem)) return r;
    // Cuts the text at its first zero byte. A text that starts with one therefore counts as no
    // signer certificate.
    pem.resize(std::strlen(pem.c_str()));
    if (pem.empty()) return CX_CAPI_NO_SIGNER_CERT;
    return cx::ReturnText({CX_CAPI_BUFFER_TOO_SMALL, cx::TSizeUnit::Bytes, cx::TTerminator::NotCountedAfter},
                          std::string_view(pem), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  // The room check comes first, at two bytes per UID character, so it is settled before any key,
  // wrapper or password is touched.
  if (const auto answer = cx::CheckFixedRoom({2 * GetMaxUIDLength()}, aData, aDataSize))
    return *answer;
  TKeyCall op;
  if (const int32_t r = BeginOwnKeyOperation(op)) return r;
  TCryptoAPI20_DLL* wrapper = op.Wrapper;
  const TPubKeyIdentifiers& ids = op.Ids;
  const int32_t lastOp = op.LastOperationTimeOut, keyReq = op.KeyRequestTimeOut;
  return GuardedOp(u"ExportCheckedUID", [&]() -> int32_t {
    // The UID counts only with its secret key ready.
    TSignCertParam param;
    // The certificate context is freed whether InitSignParam succeeded or not. ReleaseSignParam
    // runs only after a successful init, and any init error is returned after the free.
    if (const int32_t r = wrapper->GetPublicKeyObjects(ids, u"", true, param.aSignCert)) return r;
    int32_t r = wrapper->InitSignParam(ids, lastOp, param, keyReq);
    if (r == 0) wrapper->ReleaseSignParam(param);
    wrapper->Crypt32().FCertFreeCertificateContext(param.aSignCert);
    if (r) return r;
    std::u16string name;
    if ((r = wrapper->GetCurrentCertName(ids, name)) != 0) return r;
    if (name.empty()) return CX_CAPI_UID_NOT_IN_CERT;
    // Unlike the other exports, an answer that does not fit gives CX_CAPI_BAD_POINTER_OR_LENGTH,
    // and the terminator is counted in the size.
    return cx::ReturnText({CX_CAPI_BAD_POINTER_OR_LENGTH, cx::TSizeUnit::Bytes, cx::TTerminator::Counted}, name,
                          aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::GetTokenID(std::string& sID) {
  // Cleared first, so every failure leaves sID empty. The wrapper also gets the member
  // FLastTokenError by reference.
  sID.clear();
  TKeyCall op;
  if (const int32_t r = BeginKeyOperation(true, op)) return r;
  return GuardedOp(u"GetTokenID", [&]() -> int32_t {
    return op.Wrapper->GetTokenID(op.Ids, op.LastOperationTimeOut, op.KeyRequestTimeOut, FLastTokenError, sID);
  });
}

int32_t TCryptoAPI20Engine::PureSignData(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                         int32_t& aDataSize) {
  // A zero size is refused before the room check, but a negative one only after it. So a negative
  // size with a nil aData can still get the room answer.
  if (!aParamData || aParamDataSize == 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  if (const auto answer = cx::CheckFixedRoom({kPureSignRoom}, aData, aDataSize)) return *answer;
  if (aParamDataSize < 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  int32_t lastOp = 0, keyReq = 0;
  if (const int32_t r = GetKeyTimeOuts(lastOp, keyReq)) return r;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (const int32_t r = GetCryptoAPI(true, wrapper, false)) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"PureSignData", [&]() -> int32_t {
    // The hash is fixed at CALG_GR3411 here, while SignData takes the configured
    // GetHashAlgorithmOID.
    return wrapper->PureSignBuffer(aParamData, uint32_t(aParamDataSize), aData, aDataSize, ids, true, CALG_GR3411,
                                   lastOp, keyReq, GetTokenIDParam());
  });
}

}  // namespace capi
