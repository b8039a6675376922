// The wrapper's chain engine and chain check, and the certificate text
// report built from the report line builders.
#include <chrono>
#include <vector>

#include "RWSyncs.h"
#include "CatchAll.h"
#include "CrlFacts.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "DbugIntf.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Cached end certificate, revocation of the whole chain from cached CRLs.
constexpr DWORD kNoStoreChainFlags = 0xA0000001u;
// The one error code CreateChainEngine turns into CX_CAPI_CHAIN_ENGINE_FAILED; every other failure
// code is passed on as LogLastError returned it.
constexpr uint32_t kCryptENotFound = 0x80092004u;

}  // namespace

// Rebuilds the usage match, the chain parameters and the engine configuration in members, then
// creates the engine. The configuration points at the FIssuerCertificateStore member itself, so
// that store is the one extra store when it is set, and no extra store is given when it is not.
// FRootStore restricts the roots. Returns 0 or the logged error code.
int32_t TCryptoAPI20_DLL::CreateChainEngine() {
  FChainEngine = nullptr;
  FEnhkeyUsage = CERT_ENHKEY_USAGE{};
  FCertUsage = CERT_USAGE_MATCH{};
  // An AND match over an empty usage list, so the chain is asked for no particular usage.
  FCertUsage.dwType = USAGE_MATCH_TYPE_AND;
  FCertUsage.Usage = FEnhkeyUsage;
  FChainPara = CERT_CHAIN_PARA{};
  FChainPara.cbSize = 16;
  FChainPara.RequestedUsage = FCertUsage;
  FChainConfig = CERT_CHAIN_ENGINE_CONFIG{};
  FChainConfig.cbSize = 40;
  FChainConfig.hRestrictedRoot = FRootStore;
  FChainConfig.cAdditionalStore = FIssuerCertificateStore ? 1 : 0;
  FChainConfig.rghAdditionalStore = FIssuerCertificateStore ? &FIssuerCertificateStore : nullptr;
  // On failure FChainEngine is reset, FChainEngineRef keeps whatever it held and no view is
  // published.
  if (!FCrypt32.FCertCreateCertificateChainEngine(&FChainConfig, &FChainEngine)) {
    FChainEngine = nullptr;
    const int32_t code = LogLastError(u"InitPublicKeyObjects - CertCreateCertificateChainEngine");
    return uint32_t(code) == kCryptENotFound ? CX_CAPI_CHAIN_ENGINE_FAILED : code;
  }
  // The free entry is captured by value, so the deleter can release the engine without reaching
  // back into this object.
  const auto freeEngine = FCrypt32.FCertFreeCertificateChainEngine;
  // The shared owner frees the engine only when its last holder lets go; TakeChainCheck copies it,
  // so a chain being built keeps its engine even if this member is replaced meanwhile.
  FChainEngineRef = std::shared_ptr<void>(FChainEngine, [freeEngine](void* aEngine) {
    if (aEngine) freeEngine(static_cast<HCERTCHAINENGINE>(aEngine));
  });
  // Comes last, after every member set above has its new value.
  PublishLookupView();
  return 0;
}

// Closes the local store handle that TakeChainCheck duplicated into the check, if there is one.
TCryptoAPI20_DLL::TChainCheck::~TChainCheck() {
  if (Local) Api.FCertCloseStore(Local, 0);
}

// Fills aCheck with an engine, chain parameters and unreadable-CRL list that belong together: from
// the published view without locking, or else from the members under the global lock. A cbSize of
// 0 means the parameters were never set up, and they get the same defaults CreateChainEngine uses.
// With aLocalStore the store handle is duplicated, so the check owns its own handle and its
// destructor closes it.
void TCryptoAPI20_DLL::TakeChainCheck(TChainCheck& aCheck, bool aLocalStore) {
  // The published view when there is one: no lock.
  if (const std::shared_ptr<const TLookupView> view = LookupView()) {
    aCheck.Engine = view->ChainEngine;
    aCheck.Para = view->ChainPara;
    aCheck.UnreadableCRLs = view->UnreadableCRLs;
    if (aCheck.Para.cbSize == 0) {
      aCheck.Para.cbSize = 16;
      aCheck.Para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    }
    if (aLocalStore) aCheck.Local = FCrypt32.FCertDuplicateStore(view->LocalStore);
    return;
  }
  // All members are read under one lock, so the engine, parameters and CRL list come from the same
  // initialization.
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  aCheck.Engine = FChainEngineRef;
  aCheck.Para = FChainPara;
  aCheck.UnreadableCRLs = FUnreadableCRLs;
  if (aCheck.Para.cbSize == 0) {
    aCheck.Para.cbSize = 16;
    aCheck.Para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  }
  if (aLocalStore && FLocalStore) aCheck.Local = FCrypt32.FCertDuplicateStore(FLocalStore);
}

// Builds the chain of aCert with kNoStoreChainFlags and the duplicated local store as the extra
// store, then maps the chain's error status through ChainStatusToCode. A missing chain entry gives
// CX_CAPI_CERT_CHECK_FAILED, a failed build gives the logged error and any exception gives
// CX_CAPI_EXCEPTION. The chain is freed here, and the store handle closes with check.
int32_t TCryptoAPI20_DLL::VerifyNoStoreCert(PCCERT_CONTEXT aCert) {
  try {
    if (!FCrypt32.FCertGetCertificateChain) return CX_CAPI_CERT_CHECK_FAILED;
    TChainCheck check(FCrypt32);
    TakeChainCheck(check, true);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!FCrypt32.FCertGetCertificateChain(static_cast<HCERTCHAINENGINE>(check.Engine.get()), aCert, nullptr,
                                           check.Local, &check.Para, kNoStoreChainFlags, nullptr, &chain))
      return LogLastError(u"VerifySingleCertInLocalStore - CertGetCertificateChain");
    const int32_t code = ChainStatusToCode(chain->TrustStatus.dwErrorStatus);
    FCrypt32.FCertFreeCertificateChain(chain);
    return code;
  } CX_CATCH_ALL {
    return CX_CAPI_EXCEPTION;
  }
}

// Checks aCert with no extra store and with flags chosen from PubKeyIdent. aCRLVerifyChain takes
// precedence over aCRLVerifyDir, and with neither flag only the low bit is set. Both CRL modes set
// the top bit that the unreadable-CRL test below looks for. The work is done on a duplicated
// context, which is freed on both the success path and the chain-failure path.
int32_t TCryptoAPI20_DLL::VerifySingleCertInLocalStore(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent) {
  SendDebugMessage(u"VerifySingleCertInLocalStore start!");
  const DWORD flags = PubKeyIdent.aCRLVerifyChain ? 0xA0000001u : PubKeyIdent.aCRLVerifyDir ? 0x90000001u : 0x1u;
  int32_t code = 0;
  try {
    PCCERT_CONTEXT copy = FCrypt32.FCertDuplicateCertificateContext(aCert);
    if (!copy) return CX_CAPI_CERT_CHECK_FAILED;
    // The engine and parameters under the lock; the chain without it.
    TChainCheck check(FCrypt32);
    TakeChainCheck(check, false);
    SendDebugMessage(u"Start verify");
    const auto start = std::chrono::steady_clock::now();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!FCrypt32.FCertGetCertificateChain ||
        !FCrypt32.FCertGetCertificateChain(static_cast<HCERTCHAINENGINE>(check.Engine.get()), copy, nullptr, nullptr,
                                           &check.Para, flags, nullptr, &chain)) {
      code = LogLastError(u"VerifySingleCertInLocalStore - CertGetCertificateChain");
      FCrypt32.FCertFreeCertificateContext(copy);
      return code;
    }
    if (IsDebugCallbackSet()) {
      // The elapsed time as a fraction of a day, formatted only for a
      // callback that reads it.
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // For example, a chain built in 0.5 s is reported as 0.5 / 86400, about 0.0000058.
      SendDebugMessage(u"End verify: " + plat::Utf8ToUtf16(std::to_string(elapsed.count() / 86400.0)));
    }
    code = ChainStatusToCode(chain->TrustStatus.dwErrorStatus);
    // A revocation the CRLs that read show is final; without one, a CRL of
    // the folder that cannot be read and may concern the certificate (of
    // its issuer's name, or of an issuer unknown) leaves its standing
    // undetermined.
    if (code == 0 && (flags & 0x80000000u) && !check.UnreadableCRLs.empty()) {
      // The issuer is compared as its encoded bytes, through a view over the certificate's own
      // buffer, which copy keeps alive until the end.
      const CERT_NAME_BLOB& issuer = copy->pCertInfo->Issuer;
      const std::string_view name(reinterpret_cast<const char*>(issuer.pbData), issuer.cbData);
      for (const std::string& one : check.UnreadableCRLs)
        if (one.empty() || cx::SameName(one, name)) {
          SendDebugMessage(
              u"VerifySingleCertInLocalStore: a CRL of the folder that may concern the certificate cannot be read");
          code = CX_CAPI_CRL_FILE_OPERATION;
          break;
        }
    }
    FCrypt32.FCertFreeCertificateChain(chain);
    FCrypt32.FCertFreeCertificateContext(copy);
  } CX_CATCH_ALL {
    code = CX_CAPI_EXCEPTION;
  }
  SendDebugMessage(u"VerifySingleCertInLocalStore finished " + Dec(code));
  return code;
}

// Returns 0 without any chain work when aVerifyCert is off.
int32_t TCryptoAPI20_DLL::VerifyCertIfRequired(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent) {
  return PubKeyIdent.aVerifyCert ? VerifySingleCertInLocalStore(aCert, PubKeyIdent) : 0;
}

// Copies the bound crypt32 entries that the report builders need into a value they can hold apart
// from this object. It is made afresh on each call.
capi_reports::TReportApi TCryptoAPI20_DLL::ReportApi() const {
  capi_reports::TReportApi api;
  api.CryptDecodeObject = FCrypt32.FCryptDecodeObject;
  api.CryptFindOIDInfo = FCrypt32.FCryptFindOIDInfo;
  api.CryptMsgOpenToDecode = FCrypt32.FCryptMsgOpenToDecode;
  api.CryptMsgUpdate = FCrypt32.FCryptMsgUpdate;
  api.CryptMsgGetParam = FCrypt32.FCryptMsgGetParam;
  api.CryptMsgClose = FCrypt32.FCryptMsgClose;
  return api;
}

// CX_CAPI_CERT_CHECK_FAILED gives the prefix alone with a period. A code in the table gives the
// prefix, a colon and the English text, so 65 ends with ": The certificate chain is not complete."
// Any other code falls through to the platform's system message for it.
std::u16string TCryptoAPI20_DLL::CheckMessage(int32_t aCode) {
  static constexpr char16_t kPrefix[] = u"Ошибка проверки сертификата";
  static constexpr struct {
    int32_t Code;
    const char16_t* Text;
  } kTexts[] = {
      {49, u"This certificate or one of the certificates in the certificate chain is not time valid."},
      {50, u"Certificates in the chain are not properly time nested."},
      {51, u"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
      {52, u"The certificate or one of the certificates in the certificate chain does not have a valid signature."},
      {53, u"The certificate or certificate chain is not valid for its proposed usage."},
      {54, u"The certificate or certificate chain is based on an untrusted root."},
      {56, u"One of the certificates in the chain was issued by a certification authority that the original "
           u"certificate had certified."},
      {65, u"The certificate chain is not complete."},
  };
  if (aCode == CX_CAPI_CERT_CHECK_FAILED) return std::u16string(kPrefix) + u".";
  for (const auto& t : kTexts)
    if (t.Code == aCode) return std::u16string(kPrefix) + u": " + t.Text;
  return plat::SystemErrorMessage(uint32_t(aCode));
}

// Builds the report in this order: the key validity text, a Thmb line when HashData succeeds with
// a non-empty result, CheckRes with VerifyNoStoreCert's code, and CheckMsg for a non-zero code.
// The check result goes into the text only: once the certificate is readable, the return is 0 even
// when the check fails.
int32_t TCryptoAPI20_DLL::GetPublicKeyReportByContext(PCCERT_CONTEXT aCert, std::u16string& aReport) {
  aReport.clear();
  if (!aCert || !aCert->pCertInfo) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  const CERT_INFO& info = *aCert->pCertInfo;
  const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
  // A key with a non-zero length and no bytes cannot be read; an empty key with a null pointer
  // goes on.
  if (!key.PublicKey.pbData && key.PublicKey.cbData) return CX_CAPI_READ_CERT_FAILED;
  aReport = capi_reports::GetKeyValidityReport(ReportApi(), key.PublicKey.pbData, key.PublicKey.cbData,
                                               key.Algorithm, info.NotAfter, info.NotBefore);
  char thumbprint[64] = {};
  // One byte of the buffer is held back. size comes back as the length written, and the line uses
  // it as is.
  int32_t size = int32_t(sizeof thumbprint) - 1;
  if (HashData(aCert->pbCertEncoded, aCert->cbCertEncoded, "1.3.14.3.2.26", 2, thumbprint, size) == 0 && size > 0)
    aReport += u"Thmb=" + plat::Utf8ToUtf16(std::string(thumbprint, size_t(size)));
  const int32_t code = VerifyNoStoreCert(aCert);
  SendDebugMessage(u"GetPublicKeyReportByContext - VerifyNoStoreCert Result=" + Dec(code));
  aReport += std::u16string(capi_reports::kCrLf) + u"CheckRes=" + Dec(code);
  if (code != 0) aReport += std::u16string(capi_reports::kCrLf) + u"CheckMsg=" + CheckMessage(code);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportHeaderByContext(const TPubKeyIdentifiers& PubKeyIdent,
                                                            PCCERT_CONTEXT aCert, std::u16string& aReport) {
  aReport.clear();
  // Without a certificate the report stays empty and 0 is still returned.
  if (!aCert || !aCert->pCertInfo) return 0;
  std::u16string container;
  // A container name that cannot be found leaves the header without one instead of failing it.
  if (GetContainerNameFromCert(aCert, PubKeyIdent, container) != 0) container.clear();
  aReport = capi_reports::GetCertHeaderReport(ReportApi(), *aCert->pCertInfo, aCert->pbCertEncoded,
                                              aCert->cbCertEncoded, {}, container);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportByCertBuffer(const void* CertBuffer, uint32_t CertBufferSize,
                                                         bool& bCert, std::u16string& aReport) {
  // bCert turns true as soon as the buffer reads as a certificate, so a caller can tell a
  // non-certificate from a report failure.
  bCert = false;
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  int32_t result = FCreateCertContextByBuffer(CertBuffer, int32_t(CertBufferSize), cert);
  SendDebugMessage(u"GetPublicKeyReportByCertBuffer - FCreateCertContextByBuffer Result=" + Dec(result));
  if (result != 0) return result;
  bCert = true;
  result = GetPublicKeyReportByContext(cert, aReport);
  SendDebugMessage(u"GetPublicKeyReportByCertBuffer - GetPublicKeyReportByContext Result=" + Dec(result));
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportHeaderByCertBuffer(const TPubKeyIdentifiers& PubKeyIdent,
                                                               const void* CertBuffer, uint32_t CertBufferSize,
                                                               std::u16string& aReport) {
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  const int32_t result = FCreateCertContextByBuffer(CertBuffer, int32_t(CertBufferSize), cert);
  if (result != 0) return result;
  // The header's result is not checked; the tail is appended to whatever the header wrote, and the
  // context is freed after both.
  GetPublicKeyReportHeaderByContext(PubKeyIdent, cert, aReport);
  aReport += capi_reports::GetCertTailReport(ReportApi(), *cert->pCertInfo);
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

}  // namespace capi
