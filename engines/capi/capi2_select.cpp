// Certificate selection in a system store: every certificate's selection
// text (its key container and provider names, then its PEM), or the one the
// user picks in the platform's selection dialog of "Cryptui.dll"; filtered
// by an own key and by subject attributes when asked.
#include <cstring>
#include <utility>
#include <vector>

#include "DbugIntf.h"
#include "KxText.h"
#include "MIMECODE.h"
#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"

namespace capi {

namespace {


using TSelectDialog = PCCERT_CONTEXT(CAPI_CALL*)(HCERTSTORE, void*, const char16_t*, const char16_t*, DWORD, DWORD,
                                                 void*);

}  // namespace

// Asks the certificate for its private key through its key link, then for the user key of the spec
// that comes back. The answer is true only when both steps succeed, and each failure is logged
// under its own step. The key handle found is destroyed at once, since only its presence is
// wanted.
bool TCryptoAPI20_DLL::CertHaveKey(PCCERT_CONTEXT aCert) {
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  if (!FCrypt32.FCryptAcquireCertificatePrivateKey(aCert, 0, nullptr, &prov, &spec, &callerFree)) {
    LogLastError(u"CertHaveKey - FCryptAcquireCertificatePrivateKey");
    return false;
  }
  HCRYPTKEY key = 0;
  const bool found = FAdvapi32.FCryptGetUserKey(prov, spec, &key) != 0;
  if (found)
    FAdvapi32.FCryptDestroyKey(key);
  else
    LogLastError(u"CertHaveKey - FCryptGetUserKey");
  // Released only when the acquire call reports that the caller owns the provider; otherwise the
  // handle stays with the certificate and must not be freed here.
  if (callerFree) FAdvapi32.FCryptReleaseContext(prov, 0);
  return found;
}

// Each non-empty field of KGParam must be present in the subject under its OID and equal to it by
// cx::SameText. Empty fields are skipped, so parameters with every field empty match any
// certificate. For example, with only C and O set, a subject holding both equal values passes, and
// one without an O attribute fails.
bool TCryptoAPI20_DLL::CertMatchesSubject(PCCERT_CONTEXT aCert, const TKeyGenParameters& KGParam) {
  // Pairs each request field with the OID it is looked up under; the last three use dotted OIDs
  // written out instead of Oid16.
  const std::pair<const std::u16string*, const char16_t*> fields[] = {
      {&KGParam.CN, Oid16(TSubjectAttr::CN)},       {&KGParam.C, Oid16(TSubjectAttr::C)},
      {&KGParam.S, Oid16(TSubjectAttr::S)},         {&KGParam.L, Oid16(TSubjectAttr::L)},
      {&KGParam.O, Oid16(TSubjectAttr::O)},         {&KGParam.OU, Oid16(TSubjectAttr::OU)},
      {&KGParam.E, Oid16(TSubjectAttr::E)},         {&KGParam.T, Oid16(TSubjectAttr::T)},
      {&KGParam.OGRN, Oid16(TSubjectAttr::OGRN)},   {&KGParam.OGRNIP, Oid16(TSubjectAttr::OGRNIP)},
      {&KGParam.SNILS, Oid16(TSubjectAttr::SNILS)}, {&KGParam.INN, Oid16(TSubjectAttr::INN)},
      {&KGParam.ST, Oid16(TSubjectAttr::STREET)},   {&KGParam.FIO, u"2.5.4.41"},
      {&KGParam.SurName, u"2.5.4.4"},     {&KGParam.GivenName, u"2.5.4.42"},
  };
  for (const auto& [value, oid] : fields) {
    if (value->empty()) continue;
    // An attribute that is absent or reads as empty counts as a mismatch, never as a pass.
    const std::u16string present = GetUIDFromName(aCert->pCertInfo->Subject, oid);
    if (present.empty() || !cx::SameText(present, *value)) return false;
  }
  return true;
}

// Builds three lines joined by CRLF: the Base64 of the key container name, the Base64 of the
// provider name, then the certificate's PEM. The text is built whatever ReadKeyLink reports, and
// the method answers 0 on every path.
int32_t TCryptoAPI20_DLL::GetOneCertTextForSelect(PCCERT_CONTEXT pCert, std::string& Base64Cert) {
  TKeyLink link;
  ReadKeyLink(pCert, link, u"GetOneCertTextForSelect - FCertGetCertificateContextProperty len",
              u"GetOneCertTextForSelect - FCertGetCertificateContextProperty");
  const std::string pem = CertificateToPEM(pCert);
  Base64Cert = EncodeUnicodeStringToBase64(link.Container) + "\r\n" + EncodeUnicodeStringToBase64(link.Provider) +
               "\r\n" + std::string(pem.c_str());
  return 0;
}

namespace {

// The store a selection works on: the system store itself, or a memory
// store of its certificates that pass the filters.
struct TSelectionStore {
  // Entry table that the destructor closes the store through; it must outlive this object.
  const TCrypt32Entries& Api;
  // Owned store handle, closed once when the object goes, whichever store it is.
  HCERTSTORE Store = nullptr;
  explicit TSelectionStore(const TCrypt32Entries& aApi) : Api(aApi) {}
  ~TSelectionStore() {
    if (Store) Api.FCertCloseStore(Store, 0);
  }
  // Copies are deleted, so that two objects never close the same handle.
  TSelectionStore(const TSelectionStore&) = delete;
  TSelectionStore& operator=(const TSelectionStore&) = delete;
};

}  // namespace

// Opens the store for a selection into aStore.
static int32_t OpenSelectionStore(TCryptoAPI20_DLL& W, bool bCheckKey, bool bCheckSubject,
                                  const std::u16string& StoreName, const TKeyGenParameters& KGParam,
                                  TSelectionStore& aStore) {
  const TCrypt32Entries& api = W.Crypt32();
  // Opens the named system store; a failure answers the logged last error and leaves aStore empty.
  HCERTSTORE system = api.FCertOpenSystemStoreW(0, StoreName.c_str());
  if (!system) return TCryptoAPI20_DLL::LogLastError(u"SelectCertificate - FCertOpenStore " + StoreName);
  // With no filter the system store itself is handed over, and aStore closes it.
  if (!bCheckKey && !bCheckSubject) {
    aStore.Store = system;
    return 0;
  }
  HCERTSTORE memory = api.FCertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0x2400, nullptr);
  if (!memory) {
    const int32_t code = TCryptoAPI20_DLL::LogLastError(u"SelectCertificate - FCertOpenStore (mem)");
    api.FCertCloseStore(system, 0);
    return code;
  }
  // Handed to aStore before filling, so the memory store is closed on every later path, the add
  // failure below included.
  aStore.Store = memory;
  int32_t result = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = api.FCertEnumCertificatesInStore(system, c)) != nullptr;) {
    // The subject check runs first, so a private key is only acquired for certificates whose
    // subject has already passed.
    if (bCheckSubject && !W.CertMatchesSubject(c, KGParam)) continue;
    if (bCheckKey && !W.CertHaveKey(c)) continue;
    // Replace-existing keeps one entry for a certificate met twice.
    if (!api.FCertAddCertificateContextToStore(memory, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      result = TCryptoAPI20_DLL::LogLastError(u"IncludeCertificate - FCertAddCertificateContextToStore");
      // The enumeration frees the previous context on each step, so the context held when the loop
      // breaks must be freed here; a loop run to its end holds none.
      api.FCertFreeCertificateContext(c);
      break;
    }
  }
  // The memory store holds its own entries, so the system store can go; a failed add still answers
  // its code, with the partly filled store left in aStore.
  api.FCertCloseStore(system, 0);
  return result;
}

// Counts the certificates of the store that a selection with the same filters would show; an empty
// store name means "MY". CertCount is 0 on any failure.
int32_t TCryptoAPI20_DLL::CalcCertsInSysStore(const std::u16string& StoreName, int32_t& CertCount, bool bCheckKey,
                                              bool bCheckSubject, const TKeyGenParameters& KGParam) {
  CertCount = 0;
  TSelectionStore store(FCrypt32);
  if (const int32_t r = OpenSelectionStore(*this, bCheckKey, bCheckSubject,
                                           StoreName.empty() ? std::u16string(u"MY") : StoreName, KGParam, store))
    return r;
  for (PCCERT_CONTEXT c = nullptr; (c = FCrypt32.FCertEnumCertificatesInStore(store.Store, c)) != nullptr;)
    ++CertCount;
  return 0;
}

int32_t TCryptoAPI20_DLL::SelectCertificate(uint32_t hWindow, bool bSelectOneCert, bool bCheckKey, bool bCheckSubject,
                                            const TKeyGenParameters& KGParam, const std::u16string& StoreName,
                                            const std::u16string& Title, const std::u16string& DisplayString,
                                            std::string& Base64Cert) {
  // Cleared first, so a failure or a cancelled dialog leaves no text.
  Base64Cert.clear();
  TSelectionStore store(FCrypt32);
  if (const int32_t r = OpenSelectionStore(*this, bCheckKey, bCheckSubject,
                                           StoreName.empty() ? std::u16string(u"MY") : StoreName, KGParam, store))
    return r;
  // Without single selection, every certificate's text is returned, separated by an empty line:
  // two certificates give text1, CRLF CRLF, text2.
  if (!bSelectOneCert) {
    for (PCCERT_CONTEXT c = nullptr; (c = FCrypt32.FCertEnumCertificatesInStore(store.Store, c)) != nullptr;) {
      std::string one;
      GetOneCertTextForSelect(c, one);
      if (!Base64Cert.empty()) Base64Cert += "\r\n\r\n";
      Base64Cert += one;
    }
    return 0;
  }
  // The dialog's library is loaded for this call only and freed before returning; a failure to
  // load it or to resolve the dialog answers -1.
  plat::HMODULE library = plat::LoadLibrary(u"Cryptui.dll");
  if (!library) {
    SendDebugMessage(u"Can not load Cryptui.dll");
    return -1;
  }
  const auto dialog =
      reinterpret_cast<TSelectDialog>(plat::GetProcAddress(library, "CryptUIDlgSelectCertificateFromStore"));
  if (!dialog) {
    SendDebugMessage(u"Can not load Cryptui.dll");
    plat::FreeLibrary(library);
    return -1;
  }
  // The host's window; there is no process-wide active window to fall back
  // on here, so 0 leaves the dialog without a parent.
  void* window = reinterpret_cast<void*>(uintptr_t(hWindow));
  // An empty title or display text is passed as null. The store passed is the filtered one, so the
  // dialog offers only certificates that passed the filters.
  PCCERT_CONTEXT chosen = dialog(store.Store, window, Title.empty() ? nullptr : Title.c_str(),
                                 DisplayString.empty() ? nullptr : DisplayString.c_str(), 0, 0, nullptr);
  int32_t result = 0;
  // A cancelled dialog gives null; the answer is then 0 with empty text.
  if (chosen) {
    result = GetOneCertTextForSelect(chosen, Base64Cert);
    // The chosen context is freed before the library is freed.
    FCrypt32.FCertFreeCertificateContext(chosen);
  }
  plat::FreeLibrary(library);
  return result;
}

}  // namespace capi
