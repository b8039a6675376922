// The local store's certificate of a signer named by issuer and serial, as
// verification finds it, checked when certificates are checked on signing.
#include <mutex>

#include "RWSyncs.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {
}  // namespace

int32_t TCryptoAPI20_DLL::GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent,
                                                           const CERT_INFO& aInfo, PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return CX_CAPI_NO_UID_LOCATION;
  if (PubKeyIdent.aContainerNameLocation.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  CERT_INFO wanted{};
  wanted.Issuer = aInfo.Issuer;
  wanted.SerialNumber = aInfo.SerialNumber;
  if (const std::shared_ptr<const TLookupView> view = LookupView(); view && view->Serves(PubKeyIdent)) {
    // The stores built from these settings: the look-up in the published
    // view, without the lock.
    aCert = FCrypt32.FCertFindCertificateInStore(view->LocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted,
                                                 nullptr);
  } else {
    // The stores (re)built and the look-up under the lock; the
    // certificate's check below without it.
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    const int32_t init = InitPublicKeyObjects(PubKeyIdent, false);
    SendDebugMessage(u"InitPublicKeyObjects: " + plat::Utf8ToUtf16(std::to_string(init)));
    if (init) return init;
    aCert = FLocalStore ? FCrypt32.FCertFindCertificateInStore(FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                               &wanted, nullptr)
                        : nullptr;
  }
  if (!aCert) {
    SendDebugMessage(u"GetPublicKeyObjectsBySNandIssuer - Can not find certificate " +
                     GetUIDFromCertInfo(aInfo, u"SN"));
    const int32_t code = LogLastError(u"GetPublicKeyObjectsBySNandIssuer - FCertFindCertificateInStore");
    return code ? code : CX_CAPI_SIGNER_NOT_ABONENT;
  }
  if (PubKeyIdent.aVerifyCertOnSign)
    if (const int32_t r = VerifyCertIfRequired(aCert, PubKeyIdent)) {
      FCrypt32.FCertFreeCertificateContext(aCert);
      aCert = nullptr;
      return r;
    }
  return 0;
}

}  // namespace capi
