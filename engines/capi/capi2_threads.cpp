// Blocking provider calls of token providers on a worker thread: the caller
// waits in steps of 500 ms (this build has no window message queue to keep
// running between the steps) and takes the results from the thread's
// fields afterwards.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CatchAll.h"
#include "CxExcept.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {

std::atomic<uint64_t> gWorkerThreads{0};

// One call on a worker thread: started, waited for in 500 ms steps, joined.
// The body carries its inputs and outputs; an exception inside it is
// handed to the caller after the join.
template <class F>
void RunInWorker(F&& aBody) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr failure;
  const auto finish = [&] {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    done.notify_all();
  };
  // The worker works under the caller's engine locks: its debug lines wait
  // with the caller's (TWorkerLines).
  void* workerLines = nullptr;
  std::thread worker([&]() {
    const TWorkerLines lines(workerLines);
    try {
      aBody();
    } catch (abi::__forced_unwind&) {
      // The worker is ended from inside the call (a host callback ended its
      // thread): the call failed, and its caller stops waiting.
      failure = std::make_exception_ptr(Exception(u"The worker thread of the call was ended"));
      finish();
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    finish();
  });
  ++gWorkerThreads;
  {
    std::unique_lock<std::mutex> guard(lock);
    while (!done.wait_for(guard, std::chrono::milliseconds(500), [&] { return finished; })) {
      // A step ended without the call: the place where a user-interface
      // build dispatches its pending window messages.
    }
  }
  worker.join();
  AdoptWorkerLines(workerLines);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

uint64_t TCryptoAPI20_DLL::WorkerThreadCount() { return gWorkerThreads.load(); }

int32_t TCryptoAPI20_DLL::ImportNeedThreadFlag(bool aFlag) {
  FNeedThreadFlag = aFlag;
  return 0;
}

bool TCryptoAPI20_DLL::ThreadModeOn() const {
  return FNeedThreadFlag && cx::UpperText(FProviderName).find(u"TOKEN") != std::u16string::npos;
}

BOOL TCryptoAPI20_DLL::CryptImportKeyInThread(HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen,
                                              HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (!ThreadModeOn()) return FAdvapi32.FCryptImportKey(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  BOOL bResult = FALSE;
  uint32_t lastError = 0;
  RunInWorker([&]() {
    bResult = FAdvapi32.FCryptImportKey(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    lastError = bResult ? 0 : plat::GetLastError();
  });
  // The worker's error becomes the caller's, as in the direct call.
  if (!bResult) plat::SetLastError(lastError);
  return bResult;
}

int32_t TCryptoAPI20_DLL::HashRequestOnGenerateKeyForSafeTouch(HCRYPTPROV Crypto, PCERT_REQUEST_INFO CertReqInfo) {
  HCRYPTHASH hash = 0;
  if (!FAdvapi32.FCryptCreateHash(Crypto, CALG_GR3411, 0, 0, &hash))
    return LogLastError(u"CalculateHash for SafeTouch - FCryptCreateHash");
  int32_t result = 0;
  const BYTE one = 1;
  DWORD size = 0;
  std::vector<BYTE> encoded;
  BYTE value[32];
  DWORD valueSize = sizeof value;
  if (!FAdvapi32.FCryptSetHashParam(hash, 20, &one, 0)) {
    result = LogLastError(u"CalculateHash for SafeTouch - FCryptSetHashParam");
  } else if (!FCrypt32.FCryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED,
                                          CertReqInfo, nullptr, &size)) {
    result = LogLastError(u"CalculateHash for SafeTouch - CryptEncodeObject");
  } else {
    encoded.resize(size);
    if (!FCrypt32.FCryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED,
                                     CertReqInfo, encoded.data(), &size))
      result = LogLastError(u"CalculateHash for SafeTouch - CryptEncodeObject");
    else if (!FAdvapi32.FCryptHashData(hash, encoded.data(), size, 0))
      result = LogLastError(u"CalculateHash for SafeTouch - HashData");
    else if (!FAdvapi32.FCryptGetHashParam(hash, HP_HASHVAL, value, &valueSize, 0))
      result = LogLastError(u"CalculateHash for SafeTouch - FCryptGetHashParam");
  }
  FAdvapi32.FCryptDestroyHash(hash);
  return result;
}

int32_t TCryptoAPI20_DLL::HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto,
                                                                       PCERT_REQUEST_INFO CertReqInfo) {
  if (!ThreadModeOn()) return HashRequestOnGenerateKeyForSafeTouch(Crypto, CertReqInfo);
  int32_t ErrorCode = 0;
  RunInWorker([&]() { ErrorCode = HashRequestOnGenerateKeyForSafeTouch(Crypto, CertReqInfo); });
  return ErrorCode;
}

int32_t TCryptoAPI20_DLL::GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                                               const std::u16string& aContainerNameLocation) {
  if (!ThreadModeOn()) return GetFreeContainerNameIterator(aKGParam, aContainerNameLocation);
  int32_t FreeIterartor = 0;
  RunInWorker([&]() { FreeIterartor = GetFreeContainerNameIterator(aKGParam, aContainerNameLocation); });
  return FreeIterartor;
}

BOOL TCryptoAPI20_DLL::CryptSignMessageInThread(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                                DWORD cToBeSigned, const BYTE** rgpbToBeSigned,
                                                DWORD* rgcbToBeSigned, BYTE* pbSignedBlob, DWORD* pcbSignedBlob,
                                                int32_t& LastError) {
  if (!ThreadModeOn()) {
    const BOOL ok = FCrypt32.FCryptSignMessage(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned,
                                               rgcbToBeSigned, pbSignedBlob, pcbSignedBlob);
    LastError = ok ? 0 : LogLastError(u"CryptSignMessageInThread - FCryptSignMessage");
    return ok;
  }
  BOOL bResult = FALSE;
  int32_t error = 0;
  RunInWorker([&]() {
    bResult = FCrypt32.FCryptSignMessage(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned, rgcbToBeSigned,
                                         pbSignedBlob, pcbSignedBlob);
    error = bResult ? 0 : LogLastError(u"CryptSignMessageThread.Execute - FCryptSignMessage");
  });
  LastError = error;
  return bResult;
}

}  // namespace capi
