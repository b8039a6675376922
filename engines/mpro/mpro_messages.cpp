// Signed and enveloped messages of the Message-PRO engine's provider
// context: signing (on a device worker where the reader needs one),
// verification with and without the certificates' validity, encryption,
// decryption, and the signature value of a signed message.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "RGenUtil.h"
#include "cx_results_mpro.h"
#include "mpro_h.h"
#include "platform/platform.h"

namespace mpro {

namespace {

// Verification flags are the library's, shared by every context: a
// sequence that changes them and verifies runs alone (exclusive lock);
// calls that keep them as they are run side by side (shared lock).
TWriterFirstSharedMutex gVerifyFlagsLock;

}  // namespace

// ---- Signing ----

int32_t TMProDLL::SignData(double aTimeOut, void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize) {
  // The crypto lock is taken first and released last by the guard declared after it.
  int32_t r;
  if (!LockCryptoOperations(true, false, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  // Flags that already hold the signing flags are only read: the shared
  // lock; a change takes the exclusive one.
  const uint32_t add = FParams.CertificateVerifyFlagOnSign;
  // Starts in shared mode. It is upgraded only when the signing flags are missing.
  TLoggedSwitchLock<TWriterFirstSharedMutex> flags(gVerifyFlagsLock, {}, {});
  uint32_t old = L().FGetCertificateVerifyFlags();
  if ((old & add) != add) {
    flags.ToWrite();
    // The flags are read again after the upgrade, because another signer may have set them while
    // this thread waited.
    old = L().FGetCertificateVerifyFlags();
  }
  const bool changed = (old & add) != add;
  if (changed) {
    // For example, flags 0x1 with add 0x3 become 0x3 for signing and are set back to 0x1
    // afterwards.
    L().FSetCertificateVerifyFlags(old | add);
    char line[96];
    std::snprintf(line, sizeof line, "SignData - SetCertificateVerifyFlags %x or %x = %x", old, add, old | add);
    Log(plat::Utf8ToUtf16(line));
  }
  // Declared after the flags lock, so the flags are restored before that lock is released.
  TCryptoLock restore{[&] {
    if (!changed) return;
    L().FSetCertificateVerifyFlags(old);
    char line[64];
    std::snprintf(line, sizeof line, "SignData - Re SetCertificateVerifyFlags %x", old);
    Log(plat::Utf8ToUtf16(line));
  }};
  r = ISignData(aData, aSize, aSignData, aSignSize);
  Log(u"SignData - Result=" + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

// Checks the token, then optionally turns on certificate inclusion. It aligns the hardware-digest
// bit with UseHardwareDigest and adds the own certificate as signer, from the file or by serial.
// It then signs, detached or in place.
int32_t TMProDLL::ISignData(void* aData, int32_t aSize, void* aSignData, int32_t& aSignSize) {
  L().FClearLastTokenError();
  if (!aData || aSize <= 0) return CX_MPRO_LIB_NULL_POINTER;
  int32_t r = CheckSecretKeyDeviceID(FParams.TokenPrefix, ResolvedKeyLocation(), FParams.TokenID);
  if (r != 0) return r;
  void* ctx = L().FGetSignCTX();
  if (!ctx) return CX_MPRO_LIB_NO_CONTEXT;
  const bool include = FParams.IncludeCertInSign;
  bool inserted = false;
  // Frees the context on every return, and turns certificate inclusion off only if this call
  // turned it on.
  TCryptoLock release{[&] {
    L().FFreeSignCTX(ctx);
    if (inserted) {
      L().FInsertCertificateToSign(0);
      Log(u"ISignData. InsertCertificateToSign OFF");
    }
  }};
  if (include) {
    if ((r = L().FInsertCertificateToSign(1)) != 0) return r;
    inserted = true;
    Log(u"ISignData. InsertCertificateToSign ON");
  }
  unsigned flags = 0;
  if ((r = L().FGetPKCS7Flags(&flags)) != 0) return r;
  const bool hw = (flags & MP_PKCS7_FLAG_HARDWARE_DIGEST) != 0;
  // The PKCS7 flags are written only when the hardware-digest bit disagrees with the setting.
  if (hw != FParams.UseHardwareDigest &&
      (r = L().FSetPKCS7Flags(FParams.UseHardwareDigest ? flags | MP_PKCS7_FLAG_HARDWARE_DIGEST
                                                        : flags & ~unsigned(MP_PKCS7_FLAG_HARDWARE_DIGEST))) != 0)
    return r;
  if (!FParams.SelfCert.empty()) {
    r = L().FAddSigner(ctx, MP_SOURCE_FILE, Ansi(FParams.SelfCert).c_str(), 0);
  } else if (!SelfCertData.Buf.empty()) {
    r = L().FAddSigner(ctx, MP_SOURCE_SERIAL, Ansi(SelfCertData.SN).c_str(), 0);
  } else {
    return CX_MPRO_LIB_NO_OWN_CERTIFICATE;
  }
  if (r != 0) return r;
  if (aSignData) {
    // A detached signature goes to aSignData with a declared capacity of 9216 bytes, whatever the
    // caller passed in aSignSize. Without aSignData, the signed message is written over aData,
    // with aSignSize as its capacity.
    aSignSize = 9216;
    return SignBuffer(ctx, aData, aSize, aSignData, &aSignSize, 1);
  }
  return SignBuffer(ctx, aData, aSize, aData, &aSignSize, 0);
}

// "SignBufferEx", on a device worker when one is needed.
int32_t TMProDLL::SignBuffer(void* aCtx, const void* aIn, int32_t aInLen, void* aOut, int32_t* aOutLen,
                             int32_t aDetach) {
  return OnDeviceWorker([&] { return L().FSignBufferEx(aCtx, aIn, aInLen, aOut, aOutLen, aDetach); });
}

// The call, on a worker thread when a reader with its own display works and
// the host asked for worker threads; the caller waits in steps of 500 ms.
// The worker works in the context's session, as the operation that waits
// for it does.
int32_t TMProDLL::OnDeviceWorker(const std::function<int32_t()>& aCall) {
  // Calls directly unless both FNeedThreadFlag and UseHardwareDigest are set.
  if (!(FNeedThreadFlag && FParams.UseHardwareDigest)) return aCall();
  // The worker works under this thread's engine locks: its debug lines wait
  // with this thread's (TWorkerLines).
  void* workerLines = nullptr;
  // The task refers to aCall and workerLines by reference; both stay valid because the worker is
  // joined before this function returns.
  std::packaged_task<int32_t()> task([&] {
    const TWorkerLines lines(workerLines);
    const TLibrarySession session = InSession();
    return aCall();
  });
  std::future<int32_t> done = task.get_future();
  std::thread worker(std::move(task));
  // Only completion ends the wait: no timeout stops it.
  while (done.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) {
  }
  worker.join();
  // After the join, the debug lines the worker collected pass to this thread.
  AdoptWorkerLines(workerLines);
  return done.get();
}

// ---- Verification ----

int32_t TMProDLL::VerifyBuffer(void* aData, int32_t& aSize, std::u16string& aUID, const void* aSign,
                               int32_t aSignSize) {
  // The message type comes from aSign when the signature is detached, otherwise from aData. Each
  // signer's serial is looked up in the public store, and its certificate is added to the context.
  // The UID of the first signer found is kept.
  L().FClearLastTokenError();
  aUID.clear();
  if (!aData) return CX_MPRO_LIB_NULL_POINTER;
  void* ctx = L().FGetSignCTX();
  if (!ctx) return CX_MPRO_LIB_NO_CONTEXT;
  TCryptoLock release{[&] { L().FFreeSignCTX(ctx); }};
  int type = 0;
  void* p7 = nullptr;
  int32_t r = aSign ? L().FGetPKCS7TypeBufferEx(aSign, aSignSize, &type, &p7)
                    : L().FGetPKCS7TypeBufferEx(aData, aSize, &type, &p7);
  if (r != 0) return r;
  std::u16string firstUID;
  // Starting with CX_MPRO_LIB_NO_SIGNATURES makes a message of another type, or one with no
  // signers, fail before any check. A null serial on the first signer keeps that code too.
  r = CX_MPRO_LIB_NO_SIGNATURES;
  if (type == MP_PKCS7_SIGNED) {
    const int n = L().FGetPKCS7SignatureNumber(p7);
    for (int i = 0; i < n; ++i) {
      char* serial = L().FGetPKCS7SignatureSerial(p7, i);
      if (!serial) break;
      const std::u16string sn = FromUtf8(serial);
      L().FFreeBuffer(serial);
      const void* cert = nullptr;
      int32_t certSize = 0;
      std::u16string uid;
      if (!CertStorePub.LockCertificateEx(sn, cert, certSize, uid)) {
        r = CX_MPRO_LIB_SIGNER_NOT_FOUND;
        break;
      }
      {
        TCryptoLock unlock{[&] { CertStorePub.UnLockCertificate(); }};
        r = L().FAddSigner(ctx, MP_SOURCE_BUFFER, cert, certSize);
      }
      if (r != 0) break;
      if (firstUID.empty()) firstUID = uid;
    }
  }
  L().FFreePKCS7CTX(p7);
  if (r != 0) return r;
  if (aSign) {
    r = L().FCheckBufferSignEx(ctx, aSign, aSignSize, nullptr, nullptr, 0, aData, aSize);
  } else {
    // An attached message is checked with its content extracted in place: aData is overwritten and
    // aSize updated.
    r = L().FCheckBufferSignEx(ctx, aData, aSize, aData, &aSize, 1, nullptr, 0);
  }
  // When the library counted signatures, the status of the first one replaces r, even after an
  // error from the check.
  if (L().FGetSignatureCount(ctx) > 0) {
    aUID = firstUID;
    r = L().FGetSignatureStatus(ctx, 0);
  }
  return r;
}

namespace {
// aRoom is counted in char16_t. At most aRoom-2 characters are copied, followed by two zero
// characters. For example, aRoom 5 with "ABCDEF" gives "ABC", 0, 0.
void CopyUID(const std::u16string& aUID, char16_t* aDest, int32_t aRoom) {
  if (!aDest || aRoom < 2) return;
  size_t n = std::min(aUID.size(), size_t(aRoom - 2));
  std::copy(aUID.begin(), aUID.begin() + long(n), aDest);
  aDest[n] = 0;
  aDest[n + 1] = 0;
}
}  // namespace

int32_t TMProDLL::VerifyData(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData,
                             int32_t aSignSize, char16_t* aUID, int32_t aUIDRoom) {
  int32_t r;
  if (!LockCryptoOperations(false, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  std::u16string uid;
  // The content extracted by a failed first attempt must not be taken for
  // the message by the second: keep the message.
  std::vector<uint8_t> keep;
  // Only an attached message is saved, because only that case overwrites aData; it is put back
  // before the retry.
  if (!aSignData) keep.assign(static_cast<uint8_t*>(aData), static_cast<uint8_t*>(aData) + aSize);
  const int32_t size0 = aSize;
  // The strict attempt leaves the flags as they are and runs beside other
  // verifications; the relaxed second attempt changes them and runs alone.
  {
    TEngineSharedGuard<TWriterFirstSharedMutex> flagsLock(gVerifyFlagsLock);
    r = VerifyBuffer(aData, aSize, uid, aSignData, aSignSize);
  }
  if (r != 0) {
    TEngineGuard<TWriterFirstSharedMutex> flagsLock(gVerifyFlagsLock);
    const uint32_t old = L().FGetCertificateVerifyFlags();
    // The relaxed retry runs only when some of the 0xB bits are missing. A failed retry replaces
    // the error with its own, while a successful retry leaves the first error as the result. The
    // flags are restored even if the retry throws.
    if ((old & 0xB) != 0xB) {
      L().FSetCertificateVerifyFlags(old | 0xB);
      char line[96];
      std::snprintf(line, sizeof line, "VerifyData - SetCertificateVerifyFlags %x or %x = %x", old, 0xBu, old | 0xB);
      Log(plat::Utf8ToUtf16(line));
      if (!aSignData) {
        std::copy(keep.begin(), keep.end(), static_cast<uint8_t*>(aData));
        aSize = size0;
      }
      std::u16string uid2;
      int32_t r2;
      try {
        r2 = VerifyBuffer(aData, aSize, uid2, aSignData, aSignSize);
      } catch (...) {
        L().FSetCertificateVerifyFlags(old);
        throw;
      }
      L().FSetCertificateVerifyFlags(old);
      if (r2 != 0) {
        r = r2;
        Log(u"VerifyData - Set new Result=" + plat::Utf8ToUtf16(std::to_string(r)));
      }
    }
  }
  // The UID is copied only on success, and always from the first attempt.
  if (r == 0) CopyUID(uid, aUID, aUIDRoom);
  return r;
}

int32_t TMProDLL::VerifyDataWOCheckValidity(double aTimeOut, void* aData, int32_t& aSize, const void* aSignData,
                                            int32_t aSignSize, char16_t* aUID, int32_t aUIDRoom) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  // The library cache is read-locked and MesproCache write-locked, and the public crypto data is
  // loaded if missing. Only then is the exclusive flags lock taken, to verify with bits 3 added
  // and restore them after, even on an exception.
  TReadLock library(LibraryCacheLock());
  TWriteLock lock(MesproCache);
  if (!GetCryptodataFromCache(false, true) && (r = LoadCryptoDataInCache(false, true, aTimeOut)) != 0) return r;
  TEngineGuard<TWriterFirstSharedMutex> flagsLock(gVerifyFlagsLock);
  const uint32_t old = L().FGetCertificateVerifyFlags();
  L().FSetCertificateVerifyFlags(old | 3);
  std::u16string uid;
  try {
    r = VerifyBuffer(aData, aSize, uid, aSignData, aSignSize);
  } catch (...) {
    L().FSetCertificateVerifyFlags(old);
    throw;
  }
  L().FSetCertificateVerifyFlags(old);
  if (r == 0) CopyUID(uid, aUID, aUIDRoom);
  return r;
}

// ---- Envelopes ----

int32_t TMProDLL::EncodeData(double aTimeOut, void* aData, int32_t& aSize, const std::u16string& aUIDs) {
  int32_t r;
  if (!LockCryptoOperations(true, true, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  L().FClearLastTokenError();
  if (!aData) return CX_MPRO_LIB_NULL_POINTER;
  void* ctx = L().FGetCipherCTX();
  if (!ctx) return CX_MPRO_LIB_NO_CONTEXT;
  TCryptoLock release{[&] { L().FFreeCipherCTX(ctx); }};
  // An empty recipient list falls back to the current UID.
  std::u16string list = aUIDs;
  if (list.empty() && (r = GetCurrentUID(list)) != 0) return r;
  std::vector<std::u16string> uids;
  DecodeUIDsToStringList(list, uids);
  if (uids.empty()) return CX_MPRO_NO_RECIPIENTS;
  for (const auto& uid : uids) {
    const void* cert = nullptr;
    int32_t n = 0;
    if (!CertStorePub.LockCertificate(uid, cert, n)) return CX_MPRO_LIB_RECIPIENT_NOT_FOUND;
    {
      TCryptoLock unlock{[&] { CertStorePub.UnLockCertificate(); }};
      r = L().FAddRecipient(ctx, MP_SOURCE_BUFFER, cert, n);
    }
    if (r != 0) return r;
  }
  const int32_t in = aSize;
  // Encryption is in place, and the output is allowed 1024 extra bytes per recipient. For example,
  // 100 bytes for 2 recipients gives room for 2148, which aData must hold.
  aSize = in + 1024 * int32_t(uids.size());
  return L().FEncryptBuffer(ctx, aData, in, aData, &aSize);
}

int32_t TMProDLL::DecodeData(double aTimeOut, void* aData, int32_t& aSize) {
  int32_t r;
  if (!LockCryptoOperations(true, false, r, aTimeOut)) return r;
  TCryptoLock unlock{[&] { UnLockCryptoOperations(); }};
  L().FClearLastTokenError();
  if (!aData) {
    Log(u"Data to decrypt is nil");
    return CX_MPRO_LIB_NULL_POINTER;
  }
  const int32_t in = aSize;
  r = L().FDecryptBuffer(aData, in, aData, &aSize);
  // A decryption error while a bad password was flagged clears the stored password state and the
  // flag.
  if (r == CX_MPRO_LIB_DECRYPT && FBadKeyPasswordFlag) {
    ResetKeyPasswordState();
    FBadKeyPasswordFlag = false;
  }
  return r;
}

int32_t TMProDLL::GetSignatureValue(const void* aCms, int32_t aCmsLen, void* aSign, int32_t& aSignLen) {
  if (!aCms) return CX_MPRO_LIB_NULL_POINTER;
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  int type = 0;
  void* p7 = nullptr;
  if ((r = L().FGetPKCS7TypeBufferEx(aCms, aCmsLen, &type, &p7)) != 0) return r;
  TCryptoLock release{[&] { L().FFreePKCS7CTX(p7); }};
  // A CMS that is not a signed message is reported as CX_MPRO_LIB_NULL_POINTER.
  if (type != MP_PKCS7_SIGNED) return CX_MPRO_LIB_NULL_POINTER;
  void* value = nullptr;
  int len = 0;
  if ((r = L().FGetPKCS7Param(p7, MP_PKCS7_PARAM_SIGNATURE, &value, &len)) != 0) return r;
  // A null aSign asks for the size only and returns 0. A buffer that is too small gets the size
  // and CX_MPRO_LIB_BUFFER_TOO_SMALL. In every branch the value buffer is freed afterwards.
  if (!aSign) {
    aSignLen = len;
  } else if (aSignLen >= len) {
    std::memcpy(aSign, value, size_t(len));
    aSignLen = len;
  } else {
    aSignLen = len;
    r = CX_MPRO_LIB_BUFFER_TOO_SMALL;
  }
  L().FFreeBuffer(value);
  return r;
}

}  // namespace mpro
