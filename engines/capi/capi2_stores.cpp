// The wrapper's public-key objects: the local store of correspondents and
// the user's certificate, the root and issuer stores, the UID cache and the
// chain engine over them, built from the engine's folders and rebuilt only
// when the settings change; and the lookups of certificates by UID.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "CrlFacts.h"
#include "CrlFolder.h"
#include "RWSyncs.h"
#include "DbugIntf.h"
#include "KxText.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "capi2_h.h"
#include "platform/platform.h"

namespace capi {

namespace {

// Flags shared by every memory store opened here: a fresh store each time, and closing it does not
// release the provider handle it was given, so FProviderHandle stays usable after
// ClearPublicKeyObjects closes the stores.
constexpr DWORD kMemoryStoreFlags = CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_NO_CRYPT_RELEASE_FLAG;

// Provider types 420 to 423 inclusive; for these, OpenMemoryStore and OpenSystemStore leave the
// provider handle out under the conditions each one states.
bool IsAvest(uint32_t aType) { return aType >= 420 && aType <= 423; }

}  // namespace

// Opens an empty in-memory store, used for the memory local store, the root store and the issuer
// store. With a provider type of 420-423 it is given no provider handle; otherwise it gets
// FProviderHandle.
HCERTSTORE TCryptoAPI20_DLL::OpenMemoryStore() {
  return FCrypt32.FCertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding,
                                 IsAvest(FProviderType) ? 0 : FProviderHandle, kMemoryStoreFlags, nullptr);
}

// Opens a system store by name ("ROOT" or "MY" in this file). The provider handle is left out only
// when the type is 420-423 and the local store is MY, so FLocalStore_Is_MY must already be set;
// InitPublicKeyObjects sets it before opening MY.
HCERTSTORE TCryptoAPI20_DLL::OpenSystemStore(const char16_t* aName) {
  const bool noProvider = IsAvest(FProviderType) && FLocalStore_Is_MY;
  return FCrypt32.FCertOpenSystemStoreW(noProvider ? 0 : FProviderHandle, aName);
}

// Resets the shared reference before the raw handle. The republished view then carries no engine,
// so lookups take the lock until a build publishes again.
void TCryptoAPI20_DLL::FreeChainEngine() {
  // Checks still using the engine keep it until they end.
  FChainEngineRef.reset();
  // The raw handle is what AddIssuerCert and TakeInCRL test to decide whether an engine exists and
  // must be rebuilt.
  FChainEngine = nullptr;
  // With FChainEngineRef empty, PublishLookupView stores an empty view.
  PublishLookupView();
}

// The view owns the duplicated local-store handle it got in PublishLookupView and closes it
// through the close function copied with it. A view lacking either closes nothing.
TCryptoAPI20_DLL::TLookupView::~TLookupView() {
  if (LocalStore && Close) Close(LocalStore, 0);
}

// A view answers a request only when it has a local store and all six settings equal the
// request's. These are the same six that make InitPublicKeyObjects rebuild, so a serving view
// matches what a non-self build would keep. aVerifyCertOnSign and aContainerNameLocation are not
// compared.
bool TCryptoAPI20_DLL::TLookupView::Serves(const TPubKeyIdentifiers& aIds) const {
  return LocalStore && UserCertificate == aIds.aCurrentUserCertificate && UIDLocation == aIds.aUIDLocation &&
         AbonentCertificate == aIds.aAbonentCertPath && CACertificate == aIds.aCACertificate &&
         CRLPath == aIds.aCRLPath && VerifyCertificate == aIds.aVerifyCert;
}

// Publishes a snapshot for lookups made without the lock. It is built only when the objects are
// complete, a local store and an engine reference exist, and both store functions are loaded;
// otherwise an empty view is stored and every lookup goes through InitPublicKeyObjects under the
// lock.
void TCryptoAPI20_DLL::PublishLookupView() {
  std::shared_ptr<TLookupView> view;
  if (FObjectsBuilt && FLocalStore && FChainEngineRef && FCrypt32.FCertDuplicateStore && FCrypt32.FCertCloseStore) {
    view = std::make_shared<TLookupView>();
    view->Close = FCrypt32.FCertCloseStore;
    // The duplicate is a separate reference to the same store, so ClearPublicKeyObjects closing
    // FLocalStore leaves the store open for a reader still holding this view until the view is
    // destroyed.
    view->LocalStore = FCrypt32.FCertDuplicateStore(FLocalStore);
    view->UserCertificate = FUserCertificate;
    view->UIDLocation = FUIDLocation;
    view->AbonentCertificate = FAbonentCertificate;
    view->CACertificate = FCACertificate;
    view->CRLPath = FCRLPath;
    view->UnreadableCRLs = FUnreadableCRLs;
    view->VerifyCertificate = FVerifyCertificate;
    // Sharing the engine reference keeps the engine alive for checks that took this view after
    // FreeChainEngine has dropped the wrapper's reference.
    view->ChainEngine = FChainEngineRef;
    view->ChainPara = FChainPara;
    // Without a handle of its own the look-ups take the lock.
    if (!view->LocalStore) view.reset();
  }
  // Replaces the published view. A reader that already loaded the previous one keeps it through
  // its own shared_ptr.
  FLookupView.Store(std::move(view));
}

// Releases everything InitPublicKeyObjects builds and empties the six remembered settings, so the
// next InitPublicKeyObjects sees a change and rebuilds. FImportedABCerts, FImportedCACerts and
// FImportedSelfCert are left as they are.
void TCryptoAPI20_DLL::ClearPublicKeyObjects() {
  SendDebugMessage(u"ClearPublicKeyObjects!");
  // Cleared first so that the PublishLookupView called inside FreeChainEngine, partway through
  // this teardown, publishes an empty view.
  FObjectsBuilt = false;
  if (FFileUserCert) FCrypt32.FCertFreeCertificateContext(FFileUserCert);
  FFileUserCert = nullptr;
  if (FLocalStore) FCrypt32.FCertCloseStore(FLocalStore, 0);
  FLocalStore = nullptr;
  FLocalStore_Is_MY = false;
  // The UID cache pairs UIDs with serials of certificates in the store just closed, so it cannot
  // outlive that store.
  FGlobalCertList.clear();
  FHasUIDCache = false;
  if (FRootStore) FCrypt32.FCertCloseStore(FRootStore, 0);
  FRootStore = nullptr;
  // Each issuer-list entry holds its own duplicated context (see AddIssuerCert), freed here one by
  // one.
  for (auto& entry : FIssuerCertificateList) FCrypt32.FCertFreeCertificateContext(entry.second);
  FIssuerCertificateList.clear();
  FCRLFiles.clear();
  FUnreadableCRLs.clear();
  if (FIssuerCertificateStore) FCrypt32.FCertCloseStore(FIssuerCertificateStore, 0);
  FIssuerCertificateStore = nullptr;
  FreeChainEngine();
  // Handed-over correspondents wait for the next build; the wrapper's end
  // releases them.
  FUserCertificate.clear();
  FUIDLocation.clear();
  FAbonentCertificate.clear();
  FCACertificate.clear();
  FCRLPath.clear();
  // Back to the default of true, the value the wrapper holds while nothing is built;
  // IncludeCertificateContext reads it.
  FVerifyCertificate = true;
  PublishLookupView();
}

// Lists a certificate as an issuer only if the issuer store exists, the key usage call succeeds
// and the certificate is new to the store. A certificate already there makes the
// CERT_STORE_ADD_NEW add fail, so it is never listed twice.
void TCryptoAPI20_DLL::AddIssuerCert(const std::u16string& aOrigin, PCCERT_CONTEXT aCert) {
  if (!aCert || !FIssuerCertificateStore) return;
  BYTE usage[2] = {};
  if (!FCrypt32.FCertGetIntendedKeyUsage(kEncoding, aCert->pCertInfo, usage, sizeof usage)) return;
  // In the first byte of CryptoAPI's key usage encoding, 0x04 is certificate signing and 0x02 is
  // CRL signing. A key allowed neither never becomes an issuer or a CRL-signer candidate.
  if ((usage[0] & 0x06) == 0) return;
  if (!FCrypt32.FCertAddCertificateContextToStore(FIssuerCertificateStore, aCert, CERT_STORE_ADD_NEW, nullptr))
    return;
  // The list keeps its own duplicate, with the file or source name as origin, freed in
  // ClearPublicKeyObjects.
  FIssuerCertificateList.emplace_back(aOrigin, FCrypt32.FCertDuplicateCertificateContext(aCert));
  // A chain engine that already exists is rebuilt so it sees the new issuer. During
  // InitPublicKeyObjects the engine has been freed, so the many AddIssuerCert calls there trigger
  // no rebuilds and the engine is built once at the end.
  if (FChainEngine) {
    FreeChainEngine();
    CreateChainEngine();
  }
}

// Loads the file into aCert, which the caller frees, and adds a copy to aStore with ADD_ALWAYS, so
// one certificate read from two files is stored twice. When only the add fails, aCert stays set
// and the error code is returned; InitPublicKeyObjects tests aCert, not the result.
int32_t TCryptoAPI20_DLL::AddCertificateToLocalStore(HCERTSTORE aStore, const std::u16string& aFileName,
                                                     PCCERT_CONTEXT& aCert) {
  const int32_t result = LoadCertificateFromFile(aFileName, aCert);
  if (result != 0) return result;
  if (!FCrypt32.FCertAddCertificateContextToStore(aStore, aCert, CERT_STORE_ADD_ALWAYS, nullptr))
    return LogLastError(u"AddCertificateToLocalStore - CertAddCertificateContextToStore");
  return 0;
}

// When the store already holds a matching CRL that is not older, the ADD_NEWER add fails. That
// failure is logged and returned; InitPublicKeyObjects ignores it.
int32_t TCryptoAPI20_DLL::FAddCRLToLocalStore(HCERTSTORE aStore, PCCRL_CONTEXT aCrl) {
  if (!FCrypt32.FCertAddCRLContextToStore(aStore, aCrl, CERT_STORE_ADD_NEWER, nullptr))
    return LogLastError(u"FAddCRLToLocalStore - CertAddCertificateContextToStore");
  return 0;
}

// Returns, for each CRL at the same index, a duplicated context of the candidate whose key
// verified it, or null. The caller frees the non-null ones. IssuerList searches only the issuer
// list, AnchorsOutsideList only trust anchors absent from that list, and any other value searches
// both.
std::vector<PCCERT_CONTEXT> TCryptoAPI20_DLL::TrustedCRLSigners(const std::vector<PCCRL_CONTEXT>& aCrls,
                                                              TCRLSigners aAmong,
                                                              const std::vector<const cx::TCrlFacts*>* aFacts) {
  // Sized to aCrls up front, so index c always matches aCrls[c] even when a CRL is skipped below.
  std::vector<PCCERT_CONTEXT> signers(aCrls.size(), nullptr);
  if (aCrls.empty()) return signers;
  // Byte equality of the encodings. The length test comes first, so memcmp never reads past the
  // shorter encoding.
  const auto same = [](PCCERT_CONTEXT aOne, PCCERT_CONTEXT aOther) {
    return aOne->cbCertEncoded == aOther->cbCertEncoded &&
           std::memcmp(aOne->pbCertEncoded, aOther->pbCertEncoded, aOne->cbCertEncoded) == 0;
  };
  // The candidates: the issuer list, then the trust anchors (the root
  // store, or the platform's "ROOT" without one) not already among them.
  std::vector<PCCERT_CONTEXT> listed, anchors;  // the anchors are copies of our own
  for (const auto& entry : FIssuerCertificateList)
    if (entry.second && entry.second->pCertInfo) listed.push_back(entry.second);
  HCERTSTORE roots = nullptr;
  // With no own root store (CA setting "ROOT"), the system ROOT store is opened here and closed
  // below; FRootStore itself is never closed here.
  if (aAmong != TCRLSigners::IssuerList) roots = FRootStore ? FRootStore : OpenSystemStore(u"ROOT");
  if (roots) {
    for (PCCERT_CONTEXT cert = FCrypt32.FCertEnumCertificatesInStore(roots, nullptr); cert;
         cert = FCrypt32.FCertEnumCertificatesInStore(roots, cert)) {
      if (!cert->pCertInfo) continue;
      const auto is = [&](PCCERT_CONTEXT aKnown) { return same(aKnown, cert); };
      // A root already in the issuer list or already collected is skipped, so each certificate
      // appears once among the candidates.
      if (std::any_of(listed.begin(), listed.end(), is) || std::any_of(anchors.begin(), anchors.end(), is)) continue;
      // Duplicated because the enumeration frees each context when it moves to the next.
      if (PCCERT_CONTEXT copy = FCrypt32.FCertDuplicateCertificateContext(cert)) anchors.push_back(copy);
    }
    if (roots != FRootStore) FCrypt32.FCertCloseStore(roots, 0);
  }
  std::vector<PCCERT_CONTEXT> candidates;
  // Listed certificates come first, so for a CRL both could verify, the FindCrlSigner index order
  // sees them before anchors.
  if (aAmong != TCRLSigners::AnchorsOutsideList) candidates = listed;
  candidates.insert(candidates.end(), anchors.begin(), anchors.end());
  std::vector<cx::TCertFacts> facts(candidates.size());
  std::vector<const cx::TCertFacts*> read(candidates.size(), nullptr);
  // Facts are parsed once per candidate, not once per CRL. A candidate whose facts fail to read
  // keeps a null entry in read.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (cx::ReadCertFacts(candidates[i]->pbCertEncoded, candidates[i]->cbCertEncoded, facts[i])) read[i] = &facts[i];
  // With no candidates the loop does not run, and every entry stays null.
  for (size_t c = 0; c < aCrls.size() && !candidates.empty(); ++c) {
    const PCCRL_CONTEXT crl = aCrls[c];
    cx::TCrlFacts readHere;
    const cx::TCrlFacts* known = aFacts && c < aFacts->size() ? (*aFacts)[c] : nullptr;
    // A CRL that is null, has no bytes, or whose facts neither come from aFacts nor read here is
    // skipped, leaving its entry null.
    if (!crl || !crl->pbCrlEncoded || (!known && !cx::ReadCrlFacts(crl->pbCrlEncoded, crl->cbCrlEncoded, readHere)))
      continue;
    const cx::TCrlFacts& crlFacts = known ? *known : readHere;
    // The one search for the trusted certificate that signed a CRL; the
    // platform checks the signature.
    const std::optional<size_t> found = cx::FindCrlSigner(crlFacts, read, [&](size_t i) {
      // A local copy, because the verify call takes a non-const key pointer.
      CERT_PUBLIC_KEY_INFO key = candidates[i]->pCertInfo->SubjectPublicKeyInfo;
      return FCrypt32.FCryptVerifyCertificateSignature(0, kEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded, &key) !=
             FALSE;
    });
    // Duplicated so the result outlives the anchors freed just below and any later change to the
    // issuer list.
    if (found) signers[c] = FCrypt32.FCertDuplicateCertificateContext(candidates[*found]);
  }
  // Only anchors were duplicated here; listed contexts belong to FIssuerCertificateList and are
  // not freed.
  for (PCCERT_CONTEXT anchor : anchors) FCrypt32.FCertFreeCertificateContext(anchor);
  return signers;
}

// The one-CRL form: the result vector has exactly one entry, so front() is always valid.
PCCERT_CONTEXT TCryptoAPI20_DLL::TrustedCRLSigner(PCCRL_CONTEXT aCrl, TCRLSigners aAmong, const cx::TCrlFacts* aFacts) {
  const std::vector<const cx::TCrlFacts*> facts{aFacts};
  return TrustedCRLSigners({aCrl}, aAmong, &facts).front();
}

// Returns 0 with aIssuer set, which the caller frees, or an error with aIssuer null. A missing CRL
// or CRL info gives CX_CAPI_BAD_CRL_FORMAT.
int32_t TCryptoAPI20_DLL::TrustedCRLIssuer(PCCRL_CONTEXT aCrl, const cx::TCrlFacts& aFacts, PCCERT_CONTEXT& aIssuer) {
  aIssuer = nullptr;
  if (!aCrl || !aCrl->pCrlInfo) return CX_CAPI_BAD_CRL_FORMAT;
  // Only a CRL that may count for some certificate stands for its issuer: a
  // delta CRL, one with a critical extension this system does not process
  // and one whose scope covers no certificate are refused. Read from the
  // very bytes whose signature is checked below.
  if (!cx::CrlMayCount(aFacts)) return CX_CAPI_BAD_CRL_FORMAT;
  // Trusted searches both the issuer list and the trust anchors.
  aIssuer = TrustedCRLSigner(aCrl, TCRLSigners::Trusted, &aFacts);
  return aIssuer ? 0 : CX_CAPI_CRL_SIGNATURE;
}

namespace {

// The CRL's DER.
std::string_view CrlBytes(PCCRL_CONTEXT aCrl) {
  // A view over the context's own bytes, valid only while aCrl lives.
  return std::string_view(reinterpret_cast<const char*>(aCrl->pbCrlEncoded), aCrl->cbCrlEncoded);
}

// Whether the names of two blobs are the same name (RFC 5280 7.1).
bool SameName(const CERT_NAME_BLOB& aOne, const CERT_NAME_BLOB& aOther) {
  return cx::SameName(std::string_view(reinterpret_cast<const char*>(aOne.pbData), aOne.cbData),
                      std::string_view(reinterpret_cast<const char*>(aOther.pbData), aOther.cbData));
}

// The files of the folder aNative (and of its sub-folders) whose names
// end in "crl" in any case, as FindFilesByExt lists them (names beginning
// with "." left out, a link counting when it leads to a file), into aFiles;
// aGone set when an entry listed is gone before it was looked at.
void ListCrlFiles(const std::string& aNative, std::vector<std::string>& aFiles, bool& aGone) {
  // closedir is bound to the handle, so every exit from the loop closes the folder; a folder that
  // cannot be opened adds nothing.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(aNative.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Skips "." and ".." as well as any other name starting with a dot.
    if (name.empty() || name[0] == '.') continue;
    const std::string full = aNative + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, not at a link's target. An entry gone between readdir and
    // lstat sets aGone; any other error only skips the entry.
    if (::lstat(full.c_str(), &st) != 0) {
      aGone = aGone || errno == ENOENT;
      continue;
    }
    // Only real directories are entered; a link to a directory is dropped below, so links cannot
    // lead the recursion into a loop.
    if (S_ISDIR(st.st_mode)) {
      ListCrlFiles(full, aFiles, aGone);
      continue;
    }
    if (S_ISLNK(st.st_mode) && (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // An ASCII case-insensitive "crl" suffix with no dot required: "a.CRL", "b.Crl" and "xcrl" all
    // match.
    if (name.size() >= 3 && lower(name[name.size() - 3]) == 'c' && lower(name[name.size() - 2]) == 'r' &&
        lower(name[name.size() - 1]) == 'l')
      aFiles.push_back(full);
  }
}

}  // namespace

void TCryptoAPI20_DLL::NoteCRLFile(PCCRL_CONTEXT aCrl, const std::string& aNative, const struct stat& aStatus) {
  TCRLFile file;
  // Hash and size of the exact bytes, paired with the path and status, let CRLFileStays later
  // recognise this CRL's file.
  file.Hash = std::hash<std::string_view>()(CrlBytes(aCrl));
  file.Size = aCrl->cbCrlEncoded;
  file.Native = aNative;
  file.Status = aStatus;
  FCRLFiles.push_back(std::move(file));
}

// True when some noted file has the same hash and size and stat now reports the status noted. A
// file deleted, rewritten or replaced no longer counts.
bool TCryptoAPI20_DLL::CRLFileStays(PCCRL_CONTEXT aCrl) const {
  const size_t hash = std::hash<std::string_view>()(CrlBytes(aCrl));
  for (const TCRLFile& file : FCRLFiles) {
    if (file.Hash != hash || file.Size != aCrl->cbCrlEncoded) continue;
    struct stat now {};
    if (::stat(file.Native.c_str(), &now) == 0 && cx::SameFileStatus(now, file.Status)) return true;
  }
  return false;
}

void TCryptoAPI20_DLL::ReadCRLFolder(const std::u16string& aDir, std::vector<PCCRL_CONTEXT>& aCrls) {
  std::string folder = plat::ToNativePath(aDir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const cx::TCrlFolderListing list = [](const std::string& aNative, bool& aGone) {
    std::vector<std::string> files;
    ListCrlFiles(aNative, files, aGone);
    return files;
  };
  cx::TCrlFolderOptions options;
  options.Debug = [](const std::string& aLine) { SendDebugMessage(aLine); };
  for (const cx::TCrlFolderFile& file : cx::ReadCrlFolderFiles(folder, list, options).Files) {
    // Issuers of CRLs the folder reader could not read are kept in FUnreadableCRLs, which
    // PublishLookupView copies into the view.
    for (const std::string& issuer : file.Content.Unreadable) FUnreadableCRLs.push_back(issuer);
    for (const std::vector<uint8_t>& der : file.Content.Crls) {
      // Each decoded CRL becomes a context owned by aCrls; InitPublicKeyObjects frees them after
      // adding them to the issuer store.
      PCCRL_CONTEXT crl = FCrypt32.FCertCreateCRLContext(kEncoding, der.data(), DWORD(der.size()));
      if (!crl) {
        // Facts that read, but a CRL the platform does not decode.
        cx::TCrlFacts facts;
        // The read's result is not tested; whatever Issuer holds afterwards is recorded.
        cx::ReadCrlFacts(der.data(), der.size(), facts);
        FUnreadableCRLs.push_back(facts.Issuer);
        SendDebugMessage("CRL the platform does not decode in " + file.Native);
        continue;
      }
      // Noted with the path and status the reader saw, so JudgeCRLIntake with aInFolder counts it
      // while that file stays as read.
      NoteCRLFile(crl, file.Native, file.Status);
      aCrls.push_back(crl);
    }
  }
}

cx::TCrlIntakeVerdict TCryptoAPI20_DLL::JudgeCRLIntake(PCCRL_CONTEXT aCrl, const cx::TCrlFacts& aFacts,
                                                       PCCERT_CONTEXT aIssuer, bool aInFolder) {
  // Missing CRL, issuer or issuer info gives Refuse. Otherwise the verdict comes from
  // cx::JudgeCrlIntakeOfKey, using the held CRLs of the issuer's name and the current time.
  if (!aCrl || !aIssuer || !aIssuer->pCertInfo) return cx::TCrlIntakeVerdict::Refuse;
  // The CRLs the issuer store holds (with aInFolder, those whose file stays
  // as it was read), their contexts, bytes and facts; of them, the CRLs of
  // aIssuer's key (cx::HeldCrlsOfKey): the same bytes, or of its name with
  // a signature its key verifies.
  std::deque<std::string> bytes;
  // Deques, because held keeps the address of each facts entry and a view of each byte copy;
  // adding to a deque's ends leaves existing elements in place, and pop_back only drops the entry
  // just added.
  std::deque<cx::TCrlFacts> heldFacts;
  std::vector<cx::THeldCrl> held;
  if (FIssuerCertificateStore && FCrypt32.FCertEnumCRLsInStore)
    for (PCCRL_CONTEXT crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, nullptr); crl;
         crl = FCrypt32.FCertEnumCRLsInStore(FIssuerCertificateStore, crl)) {
      if (!crl->pCrlInfo || (aInFolder && !CRLFileStays(crl))) continue;
      // Only a CRL of the issuer's name can be of its key: the others'
      // facts (a large CRL of another CA among them) are not read.
      if (!SameName(aIssuer->pCertInfo->Subject, crl->pCrlInfo->Issuer)) continue;
      cx::TCrlFacts& one = heldFacts.emplace_back();
      if (!cx::ReadCrlFacts(crl->pbCrlEncoded, crl->cbCrlEncoded, one)) {
        // Dropped so held never points at facts that failed to read.
        heldFacts.pop_back();
        continue;
      }
      // Copied: the enumeration frees each context as it moves on.
      held.push_back({&one, bytes.emplace_back(CrlBytes(crl))});
    }
  // A local copy, because the verify call takes a non-const key pointer.
  CERT_PUBLIC_KEY_INFO key = aIssuer->pCertInfo->SubjectPublicKeyInfo;
  return cx::JudgeCrlIntakeOfKey(
             aFacts, CrlBytes(aCrl), held,
             [&](size_t i) {
               auto* der = reinterpret_cast<const BYTE*>(held[i].Der.data());
               return FCrypt32.FCryptVerifyCertificateSignature(0, kEncoding, der, DWORD(held[i].Der.size()), &key) !=
                      FALSE;
             },
             int64_t(std::time(nullptr)))
      .Verdict;
}

bool TCryptoAPI20_DLL::AddTrustedCRL(PCCRL_CONTEXT aCrl, PCCERT_CONTEXT aIssuer) {
  // Without an issuer store nothing is added. The issuer goes in first with USE_EXISTING, its
  // result ignored, so the store holds the key that signed the CRL. The return value tells only
  // whether the CRL itself went in.
  if (!FIssuerCertificateStore) return false;
  FCrypt32.FCertAddCertificateContextToStore(FIssuerCertificateStore, aIssuer, CERT_STORE_ADD_USE_EXISTING, nullptr);
  return FCrypt32.FCertAddCRLContextToStore(FIssuerCertificateStore, aCrl, CERT_STORE_ADD_NEWER, nullptr) != FALSE;
}

void TCryptoAPI20_DLL::AddToUIDCache(PCCERT_CONTEXT aCert, const std::u16string& aLocation) {
  // Records a (UID, serial) pair only when a cache is kept, the location is not a serial one, and
  // both values are non-empty. Repeats are not checked; FindCertByUID consults only the first
  // entry whose UID matches.
  if (IsSerialLocation(aLocation) || !FHasUIDCache || !aCert) return;
  const std::u16string serial = GetUIDFromCertContext(aCert, u"SN");
  const std::u16string uid = GetUIDFromCertContext(aCert, aLocation);
  if (!serial.empty() && !uid.empty()) FGlobalCertList.emplace_back(uid, serial);
}

int32_t TCryptoAPI20_DLL::InitPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, bool aSelfCert) {
  // Eight rebuild reasons. The reason string holds a digit for each one set, e.g. only a new CRL
  // path gives "5", and no local store plus a needed own certificate gives "78". With none set,
  // nothing is done and 0 is returned, including the sign-time check at the end.
  const bool changed[] = {FUserCertificate != PubKeyIdent.aCurrentUserCertificate,
                          FUIDLocation != PubKeyIdent.aUIDLocation,
                          FAbonentCertificate != PubKeyIdent.aAbonentCertPath,
                          FCACertificate != PubKeyIdent.aCACertificate,
                          FCRLPath != PubKeyIdent.aCRLPath,
                          FVerifyCertificate != PubKeyIdent.aVerifyCert,
                          FLocalStore == nullptr,
                          aSelfCert && FFileUserCert == nullptr};
  std::u16string reasons;
  for (size_t i = 0; i < sizeof changed / sizeof changed[0]; ++i)
    if (changed[i]) reasons += char16_t(u'1' + i);
  if (reasons.empty()) return 0;
  SendDebugMessage(u"InitPublicKeyObjects rebuild on: " + reasons);
  ClearPublicKeyObjects();

  // A setting of "MY", as cx::SameText compares it, makes the local store the system MY store; any
  // other setting is a folder of .cer files read into a memory store.
  const bool localIsMY = cx::SameText(PubKeyIdent.aAbonentCertPath, u"MY");
  // Set before OpenSystemStore, which reads it when choosing whether to pass the provider handle.
  FLocalStore_Is_MY = localIsMY;
  FLocalStore = localIsMY ? OpenSystemStore(u"MY") : OpenMemoryStore();
  if (!FLocalStore) {
    FLocalStore_Is_MY = false;
    return LogLastError(u"InitPublicKeyObjects - FCertOpenStore");
  }
  // With a serial location, no cache is kept and FindCertByUID goes straight to FindCertBySN.
  FHasUIDCache = !IsSerialLocation(PubKeyIdent.aUIDLocation);
  const bool caIsROOT = cx::SameText(PubKeyIdent.aCACertificate, u"ROOT");
  // With the CA setting "ROOT", FRootStore stays null; the system ROOT certificates become issuers
  // below, and TrustedCRLSigners opens ROOT itself.
  if (!caIsROOT && !(FRootStore = OpenMemoryStore())) {
    const int32_t code = LogLastError(u"InitPublicKeyObjects - FRootStore=Nil");
    ClearPublicKeyObjects();
    return code;
  }
  if (!(FIssuerCertificateStore = OpenMemoryStore())) {
    const int32_t code = LogLastError(u"InitPublicKeyObjects - FRootStore=Nil");
    ClearPublicKeyObjects();
    return code;
  }

  // If ROOT cannot be opened, no CA certificates are taken from files, imports or ROOT, and no
  // error is returned.
  if (HCERTSTORE systemRoot = OpenSystemStore(u"ROOT")) {
    if (FRootStore) {
      std::vector<std::u16string> files;
      FindFilesByExt(PubKeyIdent.aCACertificate, u"cer", files, true);
      for (const auto& file : files) {
        PCCERT_CONTEXT cert = nullptr;
        // Each CA file is added to the system ROOT handle and then copied into FRootStore. Only
        // cert is tested, so a certificate whose ROOT add failed still reaches FRootStore and the
        // issuer list.
        AddCertificateToLocalStore(systemRoot, file, cert);
        if (!cert) continue;
        FCrypt32.FCertAddCertificateContextToStore(FRootStore, cert, CERT_STORE_ADD_ALWAYS, nullptr);
        AddIssuerCert(file, cert);
        FCrypt32.FCertFreeCertificateContext(cert);
      }
      // Roots handed over before the stores existed stay listed.
      for (const auto& entry : FImportedCACerts) {
        // ADD_NEW leaves a root already present alone. FImportedCACerts keep their contexts, so
        // they are added again at every rebuild.
        FCrypt32.FCertAddCertificateContextToStore(systemRoot, entry.second, CERT_STORE_ADD_NEW, nullptr);
        FCrypt32.FCertAddCertificateContextToStore(FRootStore, entry.second, CERT_STORE_ADD_NEW, nullptr);
        AddIssuerCert(u"IMPORTED_CA", entry.second);
      }
    } else {
      // The enumeration frees each context as it moves on; AddIssuerCert duplicates what it keeps.
      for (PCCERT_CONTEXT cert = FCrypt32.FCertEnumCertificatesInStore(systemRoot, nullptr); cert;
           cert = FCrypt32.FCertEnumCertificatesInStore(systemRoot, cert))
        AddIssuerCert(u"ROOT", cert);
    }
    FCrypt32.FCertCloseStore(systemRoot, 0);
  }

  if (!localIsMY) {
    std::vector<std::u16string> files;
    FindFilesByExt(PubKeyIdent.aAbonentCertPath, u"cer", files, true);
    for (const auto& file : files) {
      PCCERT_CONTEXT cert = nullptr;
      AddCertificateToLocalStore(FLocalStore, file, cert);
      if (!cert) continue;
      AddToUIDCache(cert, PubKeyIdent.aUIDLocation);
      AddIssuerCert(file, cert);
      FCrypt32.FCertFreeCertificateContext(cert);
    }
    // Handed-over correspondents go into the new local store, then are freed and the list emptied.
    // After this build they exist only in FLocalStore.
    for (auto& entry : FImportedABCerts) {
      FCrypt32.FCertAddCertificateContextToStore(FLocalStore, entry.second, CERT_STORE_ADD_ALWAYS, nullptr);
      AddToUIDCache(entry.second, PubKeyIdent.aUIDLocation);
      AddIssuerCert(u"IMPORTED_AB", entry.second);
      FCrypt32.FCertFreeCertificateContext(entry.second);
    }
    FImportedABCerts.clear();
  } else {
    // With MY, the certificates already in it are offered as issuers, and no files are read.
    for (PCCERT_CONTEXT cert = FCrypt32.FCertEnumCertificatesInStore(FLocalStore, nullptr); cert;
         cert = FCrypt32.FCertEnumCertificatesInStore(FLocalStore, cert))
      AddIssuerCert(u"MY", cert);
  }

  // CRLs, once the trusted certificates are known: every CRL of every file
  // of the folder (ReadCRLFolder) goes into the issuer store (add newer),
  // where the CRL report lists it and the chain engine judges it. First a
  // trust anchor outside the issuer list that signed one of them joins the
  // issuer store (the issuer list is in it already), so that it tells the
  // CRLs of two keys of one CA name apart whatever order the files come
  // in. Only a current CRL replaces older ones of its key and scope; any
  // other CRL stands beside the others and lifts no revocation (a delta
  // CRL, one with a critical extension not processed, or one no trusted
  // key that may sign CRLs signed counts for nobody).
  if (!PubKeyIdent.aCRLPath.empty()) {
    std::vector<PCCRL_CONTEXT> crls;
    ReadCRLFolder(PubKeyIdent.aCRLPath, crls);
    // Anchors outside the list that verify one of the CRLs join the issuer store before any CRL
    // does; USE_EXISTING leaves one already there as it is.
    for (PCCERT_CONTEXT signer : TrustedCRLSigners(crls, TCRLSigners::AnchorsOutsideList))
      if (signer) {
        FCrypt32.FCertAddCertificateContextToStore(FIssuerCertificateStore, signer, CERT_STORE_ADD_USE_EXISTING,
                                                   nullptr);
        FCrypt32.FCertFreeCertificateContext(signer);
      }
    for (PCCRL_CONTEXT crl : crls) {
      FAddCRLToLocalStore(FIssuerCertificateStore, crl);
      // The store holds its own copy of the CRL, so the context read from the folder is freed
      // right away.
      FCrypt32.FCertFreeCRLContext(crl);
    }
  }

  if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
    // A configured path takes precedence over an imported certificate. A load failure clears every
    // object built so far and returns the loader's code.
    const int32_t result = LoadCertificateFromFile(PubKeyIdent.aCurrentUserCertificate, FFileUserCert);
    if (result != 0) {
      ClearPublicKeyObjects();
      return result;
    }
  } else {
    // The certificate handed over from memory, taken over once.
    FFileUserCert = FImportedSelfCert;
    FImportedSelfCert = nullptr;
  }
  // The own certificate is checked when the caller asks for it or one is present.
  if (aSelfCert || FFileUserCert) {
    SendDebugMessage(u"InitPublicKeyObjects -  init self certificate");
    if (!FFileUserCert) {
      ClearPublicKeyObjects();
      return CX_CAPI_NO_USER_CERT;
    }
    // It must carry a UID at the configured location, or everything is cleared and
    // CX_CAPI_UID_NOT_IN_CERT is returned.
    if (GetUIDFromCertContext(FFileUserCert, PubKeyIdent.aUIDLocation).empty()) {
      ClearPublicKeyObjects();
      return CX_CAPI_UID_NOT_IN_CERT;
    }
    if (!localIsMY) {
      // REPLACE_EXISTING, so a copy already read from the correspondents' folder is replaced
      // rather than stored twice.
      if (!FCrypt32.FCertAddCertificateContextToStore(FLocalStore, FFileUserCert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                      nullptr)) {
        const int32_t code = LogLastError(u"InitPublicKeyObjects - FCertAddCertificateContextToStore");
        ClearPublicKeyObjects();
        return code;
      }
      AddToUIDCache(FFileUserCert, PubKeyIdent.aUIDLocation);
    } else {
      // With MY, the same certificate by issuer and serial must already be in MY. Its store
      // context then replaces the file context, which is freed.
      PCCERT_CONTEXT inMY = FCrypt32.FCertFindCertificateInStore(FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                                 FFileUserCert->pCertInfo, nullptr);
      if (!inMY) {
        ClearPublicKeyObjects();
        return CX_CAPI_NOT_IN_MY_STORE;
      }
      FCrypt32.FCertFreeCertificateContext(FFileUserCert);
      FFileUserCert = inMY;
    }
  } else {
    SendDebugMessage(u"InitPublicKeyObjects -  do not init self certificate");
  }

  // The engine is built after every certificate and CRL is in place; a failure clears everything.
  FreeChainEngine();
  if (const int32_t result = CreateChainEngine()) {
    ClearPublicKeyObjects();
    return result;
  }
  // Settings are recorded only after success, so any failure above leaves them empty and the next
  // call rebuilds.
  FUserCertificate = PubKeyIdent.aCurrentUserCertificate;
  FUIDLocation = PubKeyIdent.aUIDLocation;
  FAbonentCertificate = PubKeyIdent.aAbonentCertPath;
  FCACertificate = PubKeyIdent.aCACertificate;
  FCRLPath = PubKeyIdent.aCRLPath;
  FVerifyCertificate = PubKeyIdent.aVerifyCert;
  FObjectsBuilt = true;
  PublishLookupView();
  // The check runs after the view is published. Its error is returned, but the built objects stay
  // in place.
  if (aSelfCert && PubKeyIdent.aVerifyCertOnSign) return VerifyCertIfRequired(FFileUserCert, PubKeyIdent);
  return 0;
}

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertBySN(const std::u16string& aSerial, HCERTSTORE aStore) {
  if (!aStore) return nullptr;
  // The hex serial becomes a reversed byte buffer, the low-byte-first order CryptoAPI keeps
  // serials in. The buffer holds half the hex length plus one: "01A2" gets room for 3 bytes, and
  // length is set to the bytes written.
  std::vector<BYTE> serial(aSerial.size() / 2 + 1);
  int32_t length = int32_t(serial.size());
  if (!HexStrToReversedBuffer(aSerial, serial.data(), length)) return nullptr;
  CERT_INFO wanted{};
  wanted.SerialNumber.pbData = serial.data();
  wanted.SerialNumber.cbData = DWORD(length);
  const auto Find = [&](const CERT_NAME_BLOB& aIssuer) {
    wanted.Issuer = aIssuer;
    return FCrypt32.FCertFindCertificateInStore(aStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  };
  // Issuer and serial pairs are tried in order: the own certificate's issuer, then each listed
  // issuer's subject. The first hit is returned for the caller to free, and a serial under any
  // other issuer is not found.
  if (FFileUserCert)
    if (PCCERT_CONTEXT cert = Find(FFileUserCert->pCertInfo->Issuer)) return cert;
  for (const auto& entry : FIssuerCertificateList)
    if (PCCERT_CONTEXT cert = Find(entry.second->pCertInfo->Subject)) return cert;
  return nullptr;
}

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertByUID(const std::u16string& aUID, const std::u16string& aLocation,
                                               bool /*aVerify*/) {
  // aVerify is not used. Without a local store nothing is found.
  if (!FLocalStore) return nullptr;
  if (IsSerialLocation(aLocation)) return FindCertBySN(aUID, FLocalStore);
  PCCERT_CONTEXT previous = nullptr;
  if (FHasUIDCache)
    for (const auto& entry : FGlobalCertList)
      if (cx::SameText(entry.first, aUID)) {
        // Only the first cache entry whose UID matches is consulted. Its certificate is returned
        // only if its UID at aLocation equals aUID exactly.
        previous = FindCertBySN(entry.second, FLocalStore);
        if (previous && GetUIDFromCertContext(previous, aLocation) == aUID) return previous;
        break;
      }
  // The subject search goes on after the certificate the cache named.
  for (PCCERT_CONTEXT cert = FCrypt32.FCertFindCertificateInStore(FLocalStore, kEncoding, 0,
                                                                  CERT_FIND_SUBJECT_STR_W, aUID.c_str(), previous);
       cert; cert = FCrypt32.FCertFindCertificateInStore(FLocalStore, kEncoding, 0, CERT_FIND_SUBJECT_STR_W,
                                                           aUID.c_str(), cert))
    if (GetUIDFromCertContext(cert, aLocation) == aUID) return cert;
  return nullptr;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& aUID,
                                              bool aSelfCert, PCCERT_CONTEXT& aCert) {
  // Both locations must be set, or nothing is built.
  aCert = nullptr;
  if (PubKeyIdent.aUIDLocation.empty()) return CX_CAPI_NO_UID_LOCATION;
  if (PubKeyIdent.aContainerNameLocation.empty()) return CX_CAPI_BAD_CONTAINER_NAME_LOCATION;
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  if (const int32_t result = InitPublicKeyObjects(PubKeyIdent, aSelfCert)) return result;
  // An empty aUID asks for the own certificate, found in the local store by its serial. Without
  // one, the objects are cleared and an error is returned.
  if (aUID.empty()) {
    if (!FFileUserCert) {
      ClearPublicKeyObjects();
      return CX_CAPI_NO_USER_CERT;
    }
    const std::u16string serial = GetUIDFromCertContext(FFileUserCert, u"SN");
    if (serial.empty()) {
      ClearPublicKeyObjects();
      return CX_CAPI_UID_NOT_IN_CERT;
    }
    aCert = FindCertByUID(serial, u"SN", PubKeyIdent.aVerifyCert);
  } else {
    aCert = FindCertByUID(aUID, PubKeyIdent.aUIDLocation, PubKeyIdent.aVerifyCert);
  }
  // A found certificate is a new context the caller frees.
  return aCert ? 0 : CX_CAPI_BAD_UID;
}

int32_t TCryptoAPI20_DLL::IncludeCertificateContext(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent) {
  const std::u16string uid = GetUIDFromCertContext(aCert, PubKeyIdent.aUIDLocation);
  SendDebugMessage(u"IncludeCertificateContext - Start " + uid);
  if (FLocalStore) {
    // Added, then every certificate of that UID is removed, the one just added among them, then
    // added again, so only this certificate remains for the UID.
    if (!FCrypt32.FCertAddCertificateContextToStore(FLocalStore, aCert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      LogLastError(u"IncludeCertificate - CertAddCertificateContextToStore");
    InternalRemoveAbonentFromStore(uid, PubKeyIdent.aUIDLocation);
    if (!FCrypt32.FCertAddCertificateContextToStore(FLocalStore, aCert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      LogLastError(u"IncludeCertificate Context- CertAddCertificateContextToStore");
    SendDebugMessage(u"IncludeCertificateContext - Include To Store OK: " + uid);
    AddToUIDCache(aCert, PubKeyIdent.aUIDLocation);
  } else {
    // Without a built store, the certificate waits in FImportedABCerts, replacing any waiting one
    // of the same UID, until InitPublicKeyObjects takes it in.
    for (auto it = FImportedABCerts.begin(); it != FImportedABCerts.end(); ++it)
      if (cx::SameText(it->first, uid)) {
        FCrypt32.FCertFreeCertificateContext(it->second);
        FImportedABCerts.erase(it);
        break;
      }
    if (PCCERT_CONTEXT copy = FCrypt32.FCertDuplicateCertificateContext(aCert))
      FImportedABCerts.emplace_back(uid, copy);
    else
      LogLastError(u"IncludeCertificate - CertDuplicateCertificateContext on import");
    SendDebugMessage(u"IncludeCertificateContext - add cert to include: " + uid);
  }
  // Checked only when the remembered setting and the request both ask for it. While nothing is
  // built, the remembered setting is the default of true.
  if (FVerifyCertificate && PubKeyIdent.aVerifyCertOnSign) return VerifyCertIfRequired(aCert, PubKeyIdent);
  return 0;
}

int32_t TCryptoAPI20_DLL::IncludeCertificate(const std::u16string& aCertFilename,
                                             const TPubKeyIdentifiers& PubKeyIdent) {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // Objects are built first so the certificate goes into the store rather than waiting.
  if (const int32_t result = InitPublicKeyObjects(PubKeyIdent, false)) return result;
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = LoadCertificateFromFile(aCertFilename, cert)) return result;
  const int32_t result = IncludeCertificateContext(cert, PubKeyIdent);
  // The certificate may also become an issuer, which rebuilds an existing chain engine. The file
  // context is freed whatever the include returned.
  AddIssuerCert(aCertFilename, cert);
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

int32_t TCryptoAPI20_DLL::GetUIDFromCertFile(const std::u16string& aCertFile, const std::u16string& aUIDLocation,
                                             std::u16string& UID) {
  UID.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = LoadCertificateFromFile(aCertFile, cert)) return result;
  SendDebugMessage(u"1-1. Get context : 0 " + aUIDLocation);
  // No store is needed. A certificate lacking that UID gives an empty UID with result 0.
  UID = GetUIDFromCertContext(cert, aUIDLocation);
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& SN,
                                     std::u16string& UID) {
  UID.clear();
  PCCERT_CONTEXT own = nullptr;
  // Builds the objects with the own certificate required; only its success matters, so the context
  // is freed.
  if (const int32_t result = GetPublicKeyObjects(PubKeyIdent, u"", true, own)) return result;
  FCrypt32.FCertFreeCertificateContext(own);
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // A serial not under the own issuer or a listed issuer gives CX_CAPI_BAD_UID.
  PCCERT_CONTEXT cert = FindCertByUID(SN, u"SN", PubKeyIdent.aVerifyCert);
  if (!cert) return CX_CAPI_BAD_UID;
  UID = GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation);
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

bool TCryptoAPI20_DLL::IsAbonent_InStore(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent) {
  PCCERT_CONTEXT cert = nullptr;
  // Any error or absence counts as not in the store.
  if (GetPublicKeyObjects(PubKeyIdent, aUID, true, cert) != 0 || !cert) return false;
  FCrypt32.FCertFreeCertificateContext(cert);
  return true;
}

int32_t TCryptoAPI20_DLL::InternalRemoveAbonentFromStore(const std::u16string& UID,
                                                        const std::u16string& aUIDLocation) {
  SendDebugMessage(u"REMOVE Cert - Start! " + UID + u"-" + aUIDLocation);
  // Several certificates may carry one UID, so the search repeats after each delete until none is
  // found. A failed delete stops it, and without a local store nothing is found.
  PCCERT_CONTEXT cert = FindCertByUID(UID, aUIDLocation, false);
  SendDebugMessage(cert ? u"REMOVE Cert - Find abonent To Remove!" : u"REMOVE Cert - Abonent To Remove not Found!");
  while (cert) {
    SendDebugMessage(u"REMOVE Cert - Delete Start!");
    // The delete frees the context, whatever it answers.
    if (!FCrypt32.FCertDeleteCertificateFromStore(cert)) {
      LogLastError(u"InternalRemoveAbonentFromStore - CertDeleteCertificateFromStore");
      break;
    }
    SendDebugMessage(u"REMOVE Cert - Delete Ok!");
    SendDebugMessage(u"REMOVE Cert - Find next abonent To Remove: " + UID + u"-" + aUIDLocation);
    cert = FindCertByUID(UID, aUIDLocation, false);
    SendDebugMessage(u"REMOVE Cert - Find next finish!");
    SendDebugMessage(cert ? u"REMOVE Cert - Find next abonent To Remove!"
                          : u"REMOVE Cert - Next Abonent To Remove not Found!");
  }
  // Every cache pair with that UID goes; erase returns the next position, so no entry is skipped.
  // The function returns 0 whatever happened.
  for (auto it = FGlobalCertList.begin(); it != FGlobalCertList.end();)
    it = cx::SameText(it->first, UID) ? FGlobalCertList.erase(it) : it + 1;
  return 0;
}

int32_t TCryptoAPI20_DLL::RemoveAbonentFromStore(const std::u16string& UID, const std::u16string& aUIDLocation) {
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  return InternalRemoveAbonentFromStore(UID, aUIDLocation);
}

int32_t TCryptoAPI20_DLL::IncludeCRLinCash(const std::u16string& aFileName, const TPubKeyIdentifiers& PubKeyIdent,
                                           const TCRLTakeIn& aTakeIn) {
  SendDebugMessage(u"Include CRL - Start " + aFileName);
  TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
  // Objects are built first so the issuer store exists for the CRL; the loaded CRL is freed after
  // TakeInCRL.
  if (const int32_t result = InitPublicKeyObjects(PubKeyIdent, false)) return result;
  PCCRL_CONTEXT crl = nullptr;
  if (const int32_t result = LoadCRLFromFile(aFileName, crl)) return result;
  const int32_t result = TakeInCRL(crl, aTakeIn);
  if (crl) FCrypt32.FCertFreeCRLContext(crl);
  return result;
}

int32_t TCryptoAPI20_DLL::TakeInCRL(PCCRL_CONTEXT aCrl, const TCRLTakeIn& aTakeIn) {
  // A null CRL is accepted as nothing to do.
  if (!aCrl) return 0;
  PCCERT_CONTEXT issuer = nullptr;
  // The delivered CRL's facts, read once from the bytes whose signature is
  // checked and which the folder receives.
  cx::TCrlFacts facts;
  if (!aCrl->pbCrlEncoded || !cx::ReadCrlFacts(aCrl->pbCrlEncoded, aCrl->cbCrlEncoded, facts))
    return CX_CAPI_BAD_CRL_FORMAT;
  // A CRL that cannot count or has no trusted signer is refused before any file is written.
  if (const int32_t refused = TrustedCRLIssuer(aCrl, facts, issuer)) return refused;
  // A CRL held already, or one a current CRL held of its key and scope
  // supersedes (each held one's file still in the folder as it was read),
  // adds no file: the folder keeps one file of a CRL however often it
  // arrives, and none of a CRL that would count for nothing.
  const cx::TCrlIntakeVerdict verdict = JudgeCRLIntake(aCrl, facts, issuer, bool(aTakeIn));
  // Held or Older sets held, which aTakeIn is told. Then no file is noted and nothing enters the
  // store; any other verdict is taken in.
  const bool held = verdict == cx::TCrlIntakeVerdict::Held || verdict == cx::TCrlIntakeVerdict::Older;
  std::string placed;
  // aTakeIn may write the bytes and return the file's path in placed. Without it, result is 0 and
  // the CRL still enters the store.
  const int32_t result = aTakeIn ? aTakeIn(held, CrlBytes(aCrl), placed) : 0;
  if (!held && result == 0) {
    struct stat status {};
    // A path that stat cannot read is not noted.
    if (!placed.empty() && ::stat(placed.c_str(), &status) == 0) NoteCRLFile(aCrl, placed, status);
    // The engine is rebuilt only when the CRL went in and an engine exists.
    if (AddTrustedCRL(aCrl, issuer) && FChainEngine) {
      FreeChainEngine();
      CreateChainEngine();
    }
  }
  // The issuer came duplicated from TrustedCRLSigner and is freed whatever the outcome.
  FCrypt32.FCertFreeCertificateContext(issuer);
  return result;
}

int32_t TCryptoAPI20_DLL::GetSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, bool aSelfCert,
                                             PCCERT_CONTEXT& aCert) {
  aCert = nullptr;
  // The stored route comes first. If it fails, which may have cleared the objects, the own
  // certificate is taken from the file, or from memory under the lock.
  if (GetPublicKeyObjects(PubKeyIdent, u"", aSelfCert, aCert) == 0 && aCert) return 0;
  aCert = nullptr;
  if (!PubKeyIdent.aCurrentUserCertificate.empty()) {
    if (const int32_t result = LoadCertificateFromFile(PubKeyIdent.aCurrentUserCertificate, aCert)) return result;
  } else {
    TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
    if (FFileUserCert)
      aCert = FCrypt32.FCertDuplicateCertificateContext(FFileUserCert);
    else if (FImportedSelfCert)
      aCert = FCrypt32.FCertDuplicateCertificateContext(FImportedSelfCert);
  }
  // Whichever route gave aCert, the caller frees it.
  return aCert ? 0 : CX_CAPI_NO_USER_CERT;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName) {
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = GetSelfCertificate(PubKeyIdent, true, cert)) return result;
  CertName = GetUIDFromCertContext(cert, PubKeyIdent.aUIDLocation);
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName) {
  CertName.clear();
  PCCERT_CONTEXT cert = nullptr;
  if (const int32_t result = GetSelfCertificate(PubKeyIdent, true, cert)) return result;
  // The CN is read from the own certificate's subject, whatever the UID location is.
  CertName = GetUIDFromName(cert->pCertInfo->Subject, Oid16(TSubjectAttr::CN));
  FCrypt32.FCertFreeCertificateContext(cert);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReport(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                                             std::u16string& aReport) {
  aReport.clear();
  PCCERT_CONTEXT cert = nullptr;
  // Its error is ignored; failing that, the configured own certificate counts if its UID equals
  // aUID exactly. A whitespace-only path is not tried.
  GetPublicKeyObjects(PubKeyIdent, aUID, false, cert);
  if (!cert && !cx::TrimText(PubKeyIdent.aCurrentUserCertificate).empty()) {
    PCCERT_CONTEXT own = nullptr;
    if (LoadCertificateFromFile(PubKeyIdent.aCurrentUserCertificate, own) == 0 && own) {
      if (GetUIDFromCertContext(own, PubKeyIdent.aUIDLocation) == aUID)
        cert = own;
      else
        FCrypt32.FCertFreeCertificateContext(own);
    }
  }
  if (!cert) return CX_CAPI_BAD_UID;
  std::u16string key;
  const int32_t result = GetPublicKeyReportByContext(cert, key);
  // The header is written and the key appended only when the key report succeeds.
  if (result == 0) {
    GetPublicKeyReportHeaderByContext(PubKeyIdent, cert, aReport);
    aReport += key;
  }
  FCrypt32.FCertFreeCertificateContext(cert);
  return result;
}

}  // namespace capi
