// The provider wrapper of the CryptoAPI engine: binds the CryptoAPI entry
// points of advapi32 and crypt32 at run time, opens a verification context
// on one cryptographic service provider and carries the state the engine's
// operations share for that provider. Engine objects with equal settings
// share one wrapper (ce_capi2's cache).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Co_types.h"
#include "CrlFacts.h"
#include "Cryp_dll.h"
#include "HostCallback.h"
#include "KeyFileOrigin.h"
#include "RWSyncs.h"
#include "SecureWipe.h"
#include "Snapshot.h"
#include "StrPair.h"

#define CAPI_API_NO_PROTOTYPES
#include "capi_api.h"
#include "capi_reports.h"
#include "cx_results_capi.h"
#include "platform/platform.h"
#include "subject_attributes.h"

namespace capi {

// The subject attributes of certificates and requests.
using cx::x509::Oid16;
using cx::x509::OidOf;
using cx::x509::TSubjectAttr;

// Small helpers the engine's sources share.
// The encoding of every certificate, CRL and message the engine handles.
inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A number as decimal text.
inline std::u16string Dec(int64_t aValue) { return plat::Utf8ToUtf16(std::to_string(aValue)); }
// Whether a user identifier location names the certificate's serial number.
inline bool IsSerialLocation(const std::u16string& aLocation) { return aLocation == u"SN" || aLocation == u"QZK_SN"; }
// A text cut to aMax characters with a terminating zero into a caller's
// buffer of aMax + 1 characters.
inline void CopyCut(const std::u16string& aText, int32_t aMax, char16_t* aOut) {
  const size_t n = std::min(aText.size(), size_t(aMax < 0 ? 0 : aMax));
  std::char_traits<char16_t>::copy(aOut, aText.data(), n);
  aOut[n] = 0;
}

// The binding lists are the shared declaration's entry lists, in its order;
// each row becomes a binding row without alternative names or shims, its
// mandatory ones CX_REQUIRED and its optional ones CX_OPTIONAL.
#define CAPI2_NEED_1 CX_REQUIRED  // CAPI_MANDATORY
#define CAPI2_NEED_0 CX_OPTIONAL  // CAPI_OPTIONAL
#define CAPI2_ROW_(M, Name, Ret, Params, Need) \
  M(Name, Ret CAPI_CALL, Params, CAPI2_NEED_##Need, CX_NO_ALSO, CX_NO_SHIM)
#define CAPI2_CX_BIND_FIELD_(Name, Ret, Params, Need) \
  CAPI2_ROW_(CX_BIND_FIELD_, Name, Ret, Params, Need)
#define CAPI2_CX_BIND_ROW_(Name, Ret, Params, Need) CAPI2_ROW_(CX_BIND_ROW_, Name, Ret, Params, Need)
#define CAPI2_CX_BIND_STORE_(Name, Ret, Params, Need) \
  CAPI2_ROW_(CX_BIND_STORE_, Name, Ret, Params, Need)
#define CAPI2_ADVAPI32_LIST(M) CAPI_ADVAPI32_ENTRIES(CAPI2_##M)
#define CAPI2_CRYPT32_LIST(M) CAPI_CRYPT32_ENTRIES(CAPI2_##M)

// advapi32 (23 names) and crypt32 (56 names).
CX_DECLARE_BINDING(TAdvapi32Entries, CAPI2_ADVAPI32_LIST);
CX_DECLARE_BINDING(TCrypt32Entries, CAPI2_CRYPT32_LIST);

// An OID to register with its display name.
struct TCapiOIDinfo {
  std::string aOID;
  std::u16string aOID_name;
};

// Locations, flags and the settings of the stores, filled from the engine's
// parameters before every wrapper call that needs them.
struct TPubKeyIdentifiers {
  std::u16string aUIDLocation;
  std::u16string aContainerNameLocation;
  std::u16string aCACertificate;
  std::u16string aCurrentUserCertificate;
  std::u16string aAbonentCertPath;
  std::u16string aCRLPath;
  bool aVerifyCert = true;
  bool aVerifyCertOnSign = true;
  bool aRemoveBadCertFromStore = false;
  bool aCRLVerifyChain = false;
  bool aCRLVerifyDir = false;
  bool CashVerifyContext = false;
  int32_t aIteratorLocation = 0;
  int32_t UseHardwareDigest = 0;
};

// What key generation and requests take from the engine's parameters.
struct TKeyGenParameters {
  uint32_t KeyLength = 0;
  std::u16string CN, C, L, S, O, OU, E, T;
  std::u16string OGRN, SNILS, INN, OGRNIP;
  std::u16string ST, FIO, SurName, GivenName;
  std::u16string PKPeriod;
  std::u16string PPKPeriod;
  std::u16string BKart;
  std::u16string aEnrollCertType;
  std::u16string RequestType;
  int32_t Period = 0;
  std::u16string aKeyUsageOIDs;
  std::u16string aSecretKeyUsages;
  std::u16string aSMIMECapabilities;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  std::string TokenID;
  int32_t TokenErrorCode = 0;
};

// The signer key context a user of the secret key receives from
// InitSignParam and gives back with ReleaseSignParam.
struct TSignCertParam {
  PCCERT_CONTEXT aSignCert = nullptr;  // set by the caller, owned by it
  HCRYPTPROV aSignProv = 0;            // one counted reference of the cache
  CERT_KEY_CONTEXT aSignKeyContext{};
  std::string aDeviceInfo;             // "[" reader "]:" and one zero byte, or empty
  std::u16string ContainerName;
  bool KeysOnDisk = false;
};

// The decrypt parameters of DecryptBuffer: the user's key and a memory
// store holding the user's certificate with the key attached.
struct TDecryptKeyParam {
  TSignCertParam aKeyParam;
  HCERTSTORE aDecrStore = nullptr;
  CRYPT_DECRYPT_MESSAGE_PARA aDecrParam{};
};

// Key blobs and other secret bytes, wiped when they go.
struct TWipedBytes {
  std::vector<uint8_t> Value;
  TWipedBytes() = default;
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  ~TWipedBytes() { SecureZero(Value.data(), Value.size()); }
};

// A certificate context freed with its scope when set.
struct TCertHolder {
  const TCrypt32Entries& Api;
  PCCERT_CONTEXT Cert = nullptr;
  explicit TCertHolder(const TCrypt32Entries& aApi) : Api(aApi) {}
  ~TCertHolder() {
    if (Cert) Api.FCertFreeCertificateContext(Cert);
  }
  TCertHolder(const TCertHolder&) = delete;
  TCertHolder& operator=(const TCertHolder&) = delete;
};

// A file of a key folder: a separator is added unless the folder ends in
// one; a single drive letter becomes "X:\".
std::u16string KeyFilePath(const std::u16string& aDir, const std::u16string& aFile);

// A password change of the key files <name>.key and <name>.mk of a key
// folder (capi2_diskkeys.cpp). The new files are written into the folder's
// "new" work folder and the current ones copied into "bak"; one file,
// "new/<name>.done", commits the change. A committed change is finished
// (the new files copied into place) by the writer or, after a kill, by the
// next use of the folder; without the commit the current files are a whole
// pair and the work folders are left-overs.
// What the erasure of a key's files left, from the best to the worst.
enum class TDiskKeyErasure {
  kErased,     // every file overwritten with zeros and removed
  kNotWiped,   // the key no longer loads (its names removed), but bytes of
               // its files were not overwritten (read-only files)
  kFilesLeft,  // the key is destroyed (a file of it overwritten with
               // zeros), but files are left under their names (a read-only
               // folder)
  kWhole       // the key is still whole where a load finds it
};

class TKeyFolderChange {
 public:
  TKeyFolderChange(const std::u16string& aDir, const std::u16string& aName);
  // The folder's lock (flock on the folder itself): every user of the key
  // files holds it while it reads or changes them; never across a prompt.
  class TLock {
   public:
    explicit TLock(const TKeyFolderChange& aChange);
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;
   private:
    int FFd = -1;
  };
  // Under the lock: a committed change finished (or, when the new files
  // cannot be put in place, undone from "bak"); work folders without a
  // commit and temporary files of killed writers removed once they are
  // older than aStaleSeconds (younger ones may belong to a writer at work),
  // the own work folder of a change as soon as no change holds it.
  void Recover(long aStaleSeconds) const;
  // The work folders removed whatever their age (a new change begins).
  void RemoveWorkFolders() const;
  // Under the lock: the key files as they are now (their bytes), to tell at
  // the commit whether another change came in between.
  void ReadPair(TSecretString& aPair) const;
  // Under the lock: a work folder of this change's own in the key folder
  // ("new." and six random characters, 0700), where the new files are
  // written without the lock; held (flock) while the change object lives
  // and removed with it. Empty when none can be made.
  std::u16string MakeWorkFolder();
  // Under the lock, with the new files in the own work folder: when the
  // key files are still aStart, they are copied into "bak", the new files
  // moved to "new", the change committed and finished. False when the
  // files changed meanwhile or the change could not be made, the current
  // files then as they were.
  bool Commit(const TSecretString& aStart) const;
  // Under the lock: the key files, and the copies of them that changes
  // keep (in "new" and "bak", and in the work folders of changes under
  // way), overwritten with zeros, flushed and removed; the commit of a
  // change of them removed. A name that is not a regular file (nor a link
  // to one) is no key file and stays. What is left of the key: the worst
  // of the folder and the copies.
  TDiskKeyErasure Erase() const;

  ~TKeyFolderChange();
  TKeyFolderChange(const TKeyFolderChange&) = delete;
  TKeyFolderChange& operator=(const TKeyFolderChange&) = delete;

  // Work folders and temporary files younger than this are kept.
  static constexpr long kStaleSeconds = 3600;

 private:
  bool Finish() const;
  bool Undo() const;
  void End() const;
  std::string FDir, FName, FWork;
  int FWorkFd = -1;
};

// The key link of a certificate (its key-provider property).
struct TKeyLink {
  std::u16string Container;
  std::u16string Provider;
  uint32_t ProvType = 0;
  uint32_t KeySpec = 0;
};

// An installed provider: its name and type.
using TProviderList = std::vector<std::pair<std::u16string, uint32_t>>;

// The provider names and types served when the library cannot list its
// providers.
const TProviderList& FixedProviderTable();

inline constexpr char16_t kDefaultProviderName[] = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr char16_t kCryptoProName[] = u"Crypto-Pro Cryptographic Service Provider";
inline constexpr char16_t kCryptoPro94Name[] =
    u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider";

// The process-wide locks of the wrapper unit: the global critical section
// (stores, destruction, second half of the key-operation bracket) and the
// key lock "Critic" (readers use the cached secret key, writers replace or
// release it; taken before the critical section).
TEngineRecursiveMutex& GlobalCriticalSection();
TRWCriticalSection& KeyLock();

// A key operation (a new key, a renewal, clearing the cached keys): the key
// lock for writing, then the global critical section, held for the scope
// and released in the reverse order.
class TKeyOperation {
 public:
  TKeyOperation();
  TKeyOperation(const TKeyOperation&) = delete;
  TKeyOperation& operator=(const TKeyOperation&) = delete;

 private:
  TLoggedWriteLock FKeyLock;
  TEngineGuard<TEngineRecursiveMutex> FGlobal;
};

// The host password callbacks the wrappers ask: those of the caller whose
// call runs on this thread. Wrappers are shared by engine objects with the
// same settings, so a wrapper keeps no callback of its own: every engine
// call sets its object's callbacks for its duration (TPasswordCallbackScope)
// and a closed object's callbacks are never asked. The thread keeps the
// places of the object's callbacks, not copies: a callback the host changed
// meanwhile is not entered (HostCallback.h).
// SetInternalPasswordCallback sets the calling thread's own callbacks (for
// a caller that drives a wrapper directly).
struct TThreadPasswordCallbacks {
  const cx::THostCallback<TPassRequestFunc>* Place = nullptr;
  TPassRequestFunc Own = nullptr;
  const cx::THostCallback<TPassRequestExFunc>* PlaceEx = nullptr;
  TPassRequestExFunc OwnEx = nullptr;
};
void SetInternalPasswordCallback(TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx);
// A use of the calling thread's callback (empty without one), held until
// the call through it has returned.
cx::THostCallback<TPassRequestFunc>::TUse InternalPasswordCallback();
cx::THostCallback<TPassRequestExFunc>::TUse InternalPasswordCallbackEx();
// The calling thread's callbacks set for the scope's lifetime; the previous
// ones come back when it ends.
class TPasswordCallbackScope {
 public:
  TPasswordCallbackScope(const cx::THostCallback<TPassRequestFunc>& aFunc,
                         const cx::THostCallback<TPassRequestExFunc>& aFuncEx);
  ~TPasswordCallbackScope();
  TPasswordCallbackScope(const TPasswordCallbackScope&) = delete;
  TPasswordCallbackScope& operator=(const TPasswordCallbackScope&) = delete;

 private:
  TThreadPasswordCallbacks FPrevious;
};

class TCryptoAPI20_DLL;

// The container a key generation named, and whether it made it and keeps
// the new key there (Owner is the wrapper that made it): a caller whose
// request then goes nowhere takes the container back.
struct TNewKeyContainer {
  std::u16string Name;
  bool Made = false;
  TCryptoAPI20_DLL* Owner = nullptr;
};

// The value of a two-call operation (nil buffer: the size; then the
// value) as bytes: its first failure, else 0.
template <class F>
int32_t CollectTwoCall(std::vector<BYTE>& aOut, F&& aCall) {
  int32_t size = 0;
  if (const int32_t r = aCall(nullptr, size)) return r;
  aOut.assign(size_t(size), 0);
  if (size == 0) return 0;
  if (const int32_t r = aCall(aOut.data(), size)) return r;
  aOut.resize(size_t(size));
  return 0;
}

class TCryptoAPI20_DLL : public TCrypto_DLL {
 public:
  // Loads and binds both libraries and chooses the provider: the given name,
  // or the default provider for an empty one. Never raises for a missing
  // library, entry point or provider: the flags and the provider type tell.
  explicit TCryptoAPI20_DLL(const std::u16string& aProviderName);
  ~TCryptoAPI20_DLL() override;

  bool IsAddLibraryLoaded() const { return FIsAddLibraryLoaded; }
  bool IsProviderLoaded() const { return FIsSelectedProviderLoaded || FIsDefaultProviderLoaded; }
  bool IsSelectedProviderLoaded() const { return FIsSelectedProviderLoaded; }
  bool IsDefaultProviderLoaded() const { return FIsDefaultProviderLoaded; }
  const std::u16string& ProviderName() const { return FProviderName; }
  uint32_t ProviderType() const { return FProviderType; }
  HCRYPTPROV ProviderHandle() const { return FProviderHandle; }
  const TAdvapi32Entries& Advapi32() const { return FAdvapi32; }
  const TCrypt32Entries& Crypt32() const { return FCrypt32; }

  // Installed providers with their types; 0, or the code of a name that
  // could not be read.
  int32_t GetProviderList(TProviderList& ProviderList);
  // Installed providers, or the fixed table without CryptEnumProvidersW.
  int32_t FillProviderList(TProviderList& ListOfCSP);
  // The type of FProviderName (0 when unknown), also kept in FProviderType.
  uint32_t GetProviderType();
  // OID and display name of every OID of the group, in enumeration order.
  int32_t FillOIDInfoList(int32_t GroupId, TStringPairList& ListOfOID);
  // Registers the OID with its display name as an enhanced key usage.
  int32_t RegisterOIDInfo(const TCapiOIDinfo& OIDInfo);
  // BufLen random bytes of the provider.
  int32_t GetRandomFromMsDRV(void* Buffer, uint32_t BufLen);
  // The hash of the buffer with the hash algorithm (an OID): raw (any
  // aOutType but 1 and 2), Base64 (1) or upper-case hexadecimal (2).
  // aHashSize is the capacity on entry and the length on return.
  int32_t HashData(const void* aBuffer, uint32_t aBufSize, const std::string& aHashAlgorithm,
                   int32_t aOutType, void* aHashBuffer, int32_t& aHashSize);

  // Logs "Error %d: %s. %s" with the thread's last error, the text and the
  // system message for it, and answers the code.
  static int32_t LogLastError(const std::u16string& aText);

  // ---- Certificates (capi2_certs.cpp) ----
  // A certificate context of DER, else of PEM/Base64 text (15 when the
  // text does not decode). The context belongs to the caller.
  int32_t FCreateCertContextByBuffer(const void* aBuffer, int32_t aLength, PCCERT_CONTEXT& aCert);
  int32_t FCreateCertContextByBase64Buffer(const void* aBuffer, int32_t aLength, PCCERT_CONTEXT& aCert);
  // The UID at a location: "SN"/"QZK_SN" the serial in upper-case
  // hexadecimal, most significant byte first; else the value of the last
  // subject attribute with that OID (empty when none).
  std::u16string GetUIDFromName(const CERT_NAME_BLOB& aName, const std::u16string& aLocation);
  std::u16string GetUIDFromCertInfo(const CERT_INFO& aInfo, const std::u16string& aLocation);
  std::u16string GetUIDFromCertContext(PCCERT_CONTEXT aCert, const std::u16string& aLocation);
  int32_t GetUIDFromCertBuffer(const void* aCertBuf, int32_t aCertSize, const char16_t* aUIDLocation,
                               std::u16string& UID);
  // PEM texts with CR LF, lines of 76 characters and a final zero byte.
  static std::string CertificateToPEM(PCCERT_CONTEXT aCert);
  // Base64 of the bytes in lines of 76 characters joined by CR LF, with no
  // line break after the last line.
  static std::string Base64In76Lines(const BYTE* aData, DWORD aLength);
  static std::string CRLToPEM(PCCRL_CONTEXT aCrl);
  int32_t GetDerCertificateByBuffer(const void* CertBuffer, int32_t CertBufferSize, void* DerBuffer,
                                    int32_t& DerBufferSize);
  // Files of one certificate or CRL, DER or PEM/Base64: 15 unreadable,
  // for a CRL 40 when the text does not decode.
  int32_t LoadCertificateFromFile(const std::u16string& aFileName, PCCERT_CONTEXT& aCert);
  int32_t LoadCRLFromFile(const std::u16string& aFileName, PCCRL_CONTEXT& aCrl);
  int32_t FCreateCRLContextByBase64Buffer(const void* aBuffer, int32_t aLength, PCCRL_CONTEXT& aCrl);
  // Every CRL of a file's or buffer's bytes, each a context of its own DER
  // (cx::ReadCrls: DER CRLs one after another, each may be followed by
  // white space, PEM blocks; else bare Base64 text of one CRL): 0 with at
  // least one (the caller frees them), CX_CAPI_CRL_FILE_OPERATION when the
  // bytes hold none so (a CRL cut short, other bytes after one).
  int32_t CreateCRLContexts(const void* aBuffer, size_t aLength, std::vector<PCCRL_CONTEXT>& aCrls);
  // The CRL of a delivered buffer: one CRL, or copies of the very same
  // bytes, as CreateCRLContexts reads them; CX_CAPI_CRL_FILE_OPERATION for
  // anything else (several different CRLs among them).
  int32_t CreateOneCRLContext(const void* aBuffer, int32_t aLength, PCCRL_CONTEXT& aCrl);
  // The issuer name blob of a CRL file; aIssuerBlobSize is the capacity
  // on entry (5 and the length when too small and a buffer is given).
  int32_t FGetCRLIssuer(const std::u16string& aCRLFile, void* aIssuerBlob, uint32_t& aIssuerBlobSize);
  // The engine's code of a chain's error status: 0 for none or for an
  // unknown revocation state alone, else the code of the last bit present.
  static int32_t ChainStatusToCode(uint32_t aStatus);
  // Whether a signature with the user's key algorithm (aSelfOID) suits a
  // correspondent of the named engine whose key algorithm is aDestOID.
  static bool SignAlgCompatible(const std::u16string& aEngineName, const std::string& aSelfOID,
                                const std::string& aDestOID);
  // The subject (issuer) name as text; aDataSize counts characters with
  // the terminator.
  int32_t GetCertName(uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize, char16_t* aData,
                      int32_t& aDataSize);
  int32_t GetCertIssuerName(uint32_t dwStrType, const void* CertBuffer, uint32_t CertBufferSize,
                            char16_t* aData, int32_t& aDataSize);

  // ---- Public-key objects (capi2_stores.cpp); the caller holds
  // GlobalCriticalSection() unless said otherwise ----
  // Builds the stores from the identifiers' folders, unless they were built
  // from the same settings (and hold the user's certificate when aSelfCert).
  int32_t InitPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, bool aSelfCert);
  void ClearPublicKeyObjects();
  // An issuer (key usage with keyCertSign or cRLSign) into the issuer store
  // and list, under its origin (file name, "ROOT", "MY"...).
  void AddIssuerCert(const std::u16string& aOrigin, PCCERT_CONTEXT aCert);
  int32_t AddCertificateToLocalStore(HCERTSTORE aStore, const std::u16string& aFileName, PCCERT_CONTEXT& aCert);
  int32_t FAddCRLToLocalStore(HCERTSTORE aStore, PCCRL_CONTEXT aCrl);
  // The certificates a CRL's signer is looked for among: the issuer list
  // and the trust anchors (the root store, or the platform's "ROOT"
  // without one), each certificate once; the issuer list alone; the trust
  // anchors that are not in the issuer list.
  enum class TCRLSigners { Trusted, IssuerList, AnchorsOutsideList };
  // The certificate of aAmong that signed each CRL, by the framework's one
  // search (cx::FindCrlSigner: the CRL's issuer name as RFC 5280 7.1
  // compares names, a certificate that may sign CRLs, its key verifies the
  // CRL). Nil where none signed it. The caller frees them.
  // aFacts, when given, holds each CRL's facts read already (a null entry:
  // read here).
  std::vector<PCCERT_CONTEXT> TrustedCRLSigners(const std::vector<PCCRL_CONTEXT>& aCrls,
                                                TCRLSigners aAmong = TCRLSigners::Trusted,
                                                const std::vector<const cx::TCrlFacts*>* aFacts = nullptr);
  PCCERT_CONTEXT TrustedCRLSigner(PCCRL_CONTEXT aCrl, TCRLSigners aAmong = TCRLSigners::Trusted,
                                  const cx::TCrlFacts* aFacts = nullptr);
  // Whether an include may take a CRL in: 0 when it is a CRL that may
  // count (cx::CrlMayCount: no delta CRL, no critical extension this
  // system does not process, a scope that covers certificates; current or
  // not) that TrustedCRLSigner finds a signer of, that certificate then in
  // aIssuer (the caller frees it); 37 for any other CRL, 41 when no trusted
  // key that may sign CRLs signed it (a separate CRL signer's CRL among
  // them). Nothing changes either way. aFacts: the CRL's facts, read once
  // by the caller from its DER.
  int32_t TrustedCRLIssuer(PCCRL_CONTEXT aCrl, const cx::TCrlFacts& aFacts, PCCERT_CONTEXT& aIssuer);
  // What becomes of a CRL that aIssuer signed beside the CRLs of aIssuer's
  // key the issuer store holds (cx::JudgeCrlIntakeOfKey): Held for the same
  // bytes, Older when a current one of its key and scope supersedes it,
  // else Take.
  // With aInFolder, a held CRL counts only while the CRL folder still holds
  // the file it came from as it was read.
  cx::TCrlIntakeVerdict JudgeCRLIntake(PCCRL_CONTEXT aCrl, const cx::TCrlFacts& aFacts, PCCERT_CONTEXT aIssuer,
                                       bool aInFolder);
  // A CRL TrustedCRLIssuer let in, into the issuer store (add newer): the
  // store holds aIssuer too, and so tells the CRLs of that key from those
  // of another key of the same CA name, which stay. A current CRL replaces
  // the older ones of its key and scope; one of the same CRL number, one of
  // another scope, or one that is not current stands beside them. Whether
  // it was added.
  bool AddTrustedCRL(PCCRL_CONTEXT aCrl, PCCERT_CONTEXT aIssuer);
  // What places a CRL taken in into the CRL folder: 0 with the native name
  // of the file placed in aPlaced, or the code of its failure. aDer is the
  // CRL judged, which the folder receives. With aHeld the folder holds the
  // CRL's bytes already: no file joins it, and a delivered file goes as a
  // take-in would have taken it.
  using TCRLTakeIn = std::function<int32_t(bool aHeld, std::string_view aDer, std::string& aPlaced)>;
  // The intake of IncludeCRLinCash and IncludeCRLBuffer once the CRL is
  // read: refused (37, 41) before aTakeIn runs; a CRL the issuer store
  // holds already (the same bytes), or one a current CRL held of its key
  // and scope supersedes, each held one's file still in the folder, adds no
  // file (aTakeIn with aHeld) and gives 0; else aTakeIn, then added and the
  // chain engine made anew when it was. Nil gives 0.
  int32_t TakeInCRL(PCCRL_CONTEXT aCrl, const TCRLTakeIn& aTakeIn);
  // Every CRL of every "crl" file of the CRL folder aDir (and its
  // sub-folders), each a context of its own (CreateCRLContexts), into
  // aCrls (the caller frees them), and the file each came from noted
  // (NoteCRLFile). A listed file that is gone when it is read, or one that
  // does not read as CRLs and changed within the last second (still being
  // written), makes the folder be listed and read again, for a bounded
  // time (cx::ReadCrlFolderFiles); what was read before stays. A CRL that
  // cannot be read goes to FUnreadableCRLs.
  void ReadCRLFolder(const std::u16string& aDir, std::vector<PCCRL_CONTEXT>& aCrls);
  // Notes that the CRL folder's file aNative (of status aStatus) holds the
  // CRL; whether the file of a CRL the issuer store holds is still there as
  // it was noted.
  void NoteCRLFile(PCCRL_CONTEXT aCrl, const std::string& aNative, const struct stat& aStatus);
  bool CRLFileStays(PCCRL_CONTEXT aCrl) const;
  void AddToUIDCache(PCCERT_CONTEXT aCert, const std::u16string& aLocation);
  // The certificate of the serial (hex, most significant byte first) issued
  // by the user's issuer or by a certificate of the issuer list.
  PCCERT_CONTEXT FindCertBySN(const std::u16string& aSerial, HCERTSTORE aStore);
  PCCERT_CONTEXT FindCertByUID(const std::u16string& aUID, const std::u16string& aLocation, bool aVerify);
  // The certificate of the UID (the user's own for an empty UID) after
  // setting the stores up; takes the lock itself. 11 when none.
  int32_t GetPublicKeyObjects(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& aUID, bool aSelfCert,
                              PCCERT_CONTEXT& aCert);
  // The certificate as the only one of its UID in the local store (or,
  // before the stores exist, in the list handed to the next build).
  int32_t IncludeCertificateContext(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent);
  // A correspondent's certificate file into the stores; takes the lock.
  int32_t IncludeCertificate(const std::u16string& aCertFilename, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t GetUIDFromCertFile(const std::u16string& aCertFile, const std::u16string& aUIDLocation,
                             std::u16string& UID);
  // The UID at the location of the store's certificate with the serial.
  int32_t GetUIDBySN(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& SN, std::u16string& UID);
  bool IsAbonent_InStore(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent);
  // Removes every certificate of the UID from the local store and the UID
  // cache (RemoveAbonentFromStore takes the lock); none found is success.
  int32_t InternalRemoveAbonentFromStore(const std::u16string& UID, const std::u16string& aUIDLocation);
  int32_t RemoveAbonentFromStore(const std::u16string& UID, const std::u16string& aUIDLocation);
  // A CRL file (one CRL, or copies of its bytes) into the issuer store
  // after setting the stores up (TakeInCRL); takes the lock. A file of
  // several different CRLs (40), a delta CRL, one with a critical extension
  // not processed or of a scope that covers no certificate (37), or one no
  // trusted key that may sign CRLs signed (41) is refused before aTakeIn
  // runs: aTakeIn, when given, runs under the lock once the CRL is let in
  // and before it is added (it places the file in the CRL folder), and its
  // failure is the result.
  int32_t IncludeCRLinCash(const std::u16string& aFileName, const TPubKeyIdentifiers& PubKeyIdent,
                           const TCRLTakeIn& aTakeIn = nullptr);
  // The user's certificate: the store's copy, else the certificate file,
  // else the one handed over from memory; 24 without one. The context
  // belongs to the caller.
  int32_t GetSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, bool aSelfCert, PCCERT_CONTEXT& aCert);
  // The user's UID at the location: of the store's copy of the user's
  // certificate, else of the certificate file, else of the one handed
  // over; 24 without a certificate.
  int32_t GetCurrentCertName(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName);
  // The common name (2.5.4.3) of the user's certificate, found as
  // GetSelfCertificate finds it; 0 whenever a certificate was obtained.
  int32_t GetCurrentCertCN(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName);
  // The report on the certificate of a UID (header and key part).
  int32_t GetPublicKeyReport(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                             std::u16string& aReport);

  // ---- Chains and reports (capi2_reports.cpp) ----
  // A chain engine over the root store (none: the user's "ROOT") with the
  // issuer store as additional store; 82 when the platform finds nothing.
  int32_t CreateChainEngine();
  // The chain of any certificate (the local store as additional store,
  // revocation of the whole chain from cached CRLs only) as a code.
  int32_t VerifyNoStoreCert(PCCERT_CONTEXT aCert);
  // What a chain check reads of the shared objects, taken under the global
  // critical section so that the check runs without it: the chain engine
  // (kept alive by the reference), its parameters and, when asked, a handle
  // of its own on the local store.
  struct TChainCheck {
    const TCrypt32Entries& Api;
    std::shared_ptr<void> Engine;
    CERT_CHAIN_PARA Para{};
    HCERTSTORE Local = nullptr;
    // The issuers of the CRL folder's CRLs that cannot be read (empty: any).
    std::vector<std::string> UnreadableCRLs;
    explicit TChainCheck(const TCrypt32Entries& aApi) : Api(aApi) {}
    ~TChainCheck();
    TChainCheck(const TChainCheck&) = delete;
    TChainCheck& operator=(const TChainCheck&) = delete;
  };
  void TakeChainCheck(TChainCheck& aCheck, bool aLocalStore);
  // What the look-ups of a verification read of the public-key objects: the
  // settings the stores were built from, a handle of its own on the local
  // store, the chain engine and its parameters. Every change of those
  // objects publishes a new view before the global critical section is
  // left (nil while they are not built, or being rebuilt), so a reader
  // takes the current one without the lock and sees each change at once;
  // the local store's later additions and removals reach it through its
  // handle. The last holder of a view closes its handle.
  struct TLookupView {
    decltype(TCrypt32Entries::FCertCloseStore) Close = nullptr;
    std::u16string UserCertificate, UIDLocation, AbonentCertificate, CACertificate, CRLPath;
    std::vector<std::string> UnreadableCRLs;
    bool VerifyCertificate = true;
    HCERTSTORE LocalStore = nullptr;
    std::shared_ptr<void> ChainEngine;
    CERT_CHAIN_PARA ChainPara{};
    TLookupView() = default;
    TLookupView(const TLookupView&) = delete;
    TLookupView& operator=(const TLookupView&) = delete;
    ~TLookupView();
    // Whether InitPublicKeyObjects(aIds, false) would keep the objects.
    bool Serves(const TPubKeyIdentifiers& aIds) const;
  };
  std::shared_ptr<const TLookupView> LookupView() const { return FLookupView.Load(); }
  // The chain of a certificate over the wrapper's engine alone, with the
  // revocation check the identifiers ask for.
  int32_t VerifySingleCertInLocalStore(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent);
  // 0 without aVerifyCert, else the chain check.
  int32_t VerifyCertIfRequired(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent);
  // The CryptoAPI calls of the report builders.
  capi_reports::TReportApi ReportApi() const;
  // The report's CheckMsg= text of a chain code.
  static std::u16string CheckMessage(int32_t aCode);
  // The key part: PKeyAlg=, dates, the PKey= block, Thmb=, CheckRes= and,
  // for a failed check, CheckMsg=; no CR LF at the end.
  int32_t GetPublicKeyReportByContext(PCCERT_CONTEXT aCert, std::u16string& aReport);
  // The header part: names, serial, usages, key identifier, signature.
  int32_t GetPublicKeyReportHeaderByContext(const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT aCert,
                                            std::u16string& aReport);
  // The key part of the certificate in the bytes; bCert tells whether the
  // bytes were a certificate.
  int32_t GetPublicKeyReportByCertBuffer(const void* CertBuffer, uint32_t CertBufferSize, bool& bCert,
                                         std::u16string& aReport);
  // The header part with CertVer= of the certificate in the bytes.
  int32_t GetPublicKeyReportHeaderByCertBuffer(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer,
                                               uint32_t CertBufferSize, std::u16string& aReport);

  // ---- Requests, CRLs, signing time (capi2_reqcrl.cpp) ----
  // The body of the request report (PKU=, SKU=, the key block, the
  // signature lines...) of DER, CMC or PEM/Base64 bytes; bReq tells whether
  // they decoded as a request.
  int32_t GetPublicKeyReportByRequestBuffer(const void* RequestBuffer, uint32_t RequestBufferSize, bool& bReq,
                                            std::u16string& aReport);
  // The request's subject lines.
  int32_t GetPublicKeyReportHeaderByRequestBuffer(const void* RequestBuffer, uint32_t RequestBufferSize,
                                                  std::u16string& aReport);
  // The UID of a request: "Certificate Serial Number" for the serial
  // locations, else the subject attribute the location (an OID) names. The
  // buffer variant takes DER or CMC only; the file (at most 4096 bytes, else
  // 6) may be PEM or Base64 text too.
  int32_t GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const std::u16string& aUIDLocation,
                              std::u16string& UID);
  int32_t GetUIDFromReqFile(const std::u16string& aReqFile, const std::u16string& aUIDLocation, std::u16string& UID);
  // The report of one CRL, with CheckRes= 0 or 7 when the stores set up
  // (takes the lock); of a CRL file (40 without a CRL); of every CRL of the
  // issuer store joined by END_OF_CRL (-1 without CertEnumCRLsInStore).
  int32_t GetCRLReportByContext(const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT aCrl, bool bAddRList,
                                std::u16string& aReport);
  int32_t GetCRLReportByFile(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& UserCRLFile, bool bAddRList,
                             std::u16string& aReport);
  int32_t GetCRLsReport(const TPubKeyIdentifiers& PubKeyIdent, bool bAddRList, std::u16string& aReport);
  // SignTime= lines of the first signer's signing time; empty on failure.
  std::u16string GetSignReport(const void* aSign, uint32_t aSignSize);

  // ---- Certificates from memory, stores to disk (capi2_certio.cpp) ----
  // A correspondent's certificate from memory into the local store (under
  // the lock, no set-up of the stores, no issuer entry).
  int32_t IncludeCertificateBuffer(const void* aCertBuffer, int32_t aCertLen, const TPubKeyIdentifiers& PubKeyIdent);
  // The certificate is readable and its subject equals its issuer.
  bool IsRootCACertificate(const void* aCertBuffer, uint32_t aCertBufferLen);
  // An issuer certificate from memory into the issuer list ("ROOT").
  int32_t IncludeNewCACertBufferInList(const void* aCertBuffer, uint32_t aCertBufferLen);
  // A trusted root into the platform's "ROOT" and the root store (or the
  // imported list before the stores exist).
  int32_t IncludeNewRootCACertInRootStore(const void* aCertBuffer, uint32_t aCertBufferLen);
  // The user's own certificate handed over from memory.
  int32_t LoadSelfCertificate(const TPubKeyIdentifiers& PubKeyIdent, const void* CertBuffer, int32_t CertBufferSize);
  // Drops the user's certificate held by the wrapper (the cached key goes
  // with the key cache).
  void ClearSecretKeyAndCurrentCert();
  // Frees the handed-over certificates.
  void ClearImportedObjects();
  // 1 when the wrapper holds the user's own certificate.
  bool CheckSelfCertificateLoaded() const { return FFileUserCert != nullptr; }
  // The PEM text (with its zero byte) of the certificate of a UID; 5 and
  // the length when the capacity is smaller.
  int32_t GetCertificateByUID(const std::u16string& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                              char* aCertificateBuffer, int32_t& aCertificateBufferSize);
  // A CRL from memory (DER or text) into the issuer store; takes the lock.
  // Refused and taken in as IncludeCRLinCash says.
  int32_t IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen, const TPubKeyIdentifiers& PubKeyIdent,
                           const TCRLTakeIn& aTakeIn = nullptr);
  // The stores written back to folders as PEM files named by UID (a UID's
  // last name component; "cer" + counter when none is usable).
  void SaveStoreCertsToDir(HCERTSTORE aStore, const std::u16string& aDir, const std::u16string& aLocation);
  void SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCRLsToDisk(const std::u16string& DestPath);

  // ---- Container names of certificates (capi2_names.cpp) ----
  // The container name of a certificate by the container name location of
  // the identifiers ("DISK:", "SYS_REF", "FIXED_NAME:", "CCERT", "TITLE",
  // an attribute OID; the subject key identifier for QZK_SN UIDs); 32 when
  // none results.
  int32_t GetContainerNameFromCert(PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& PubKeyIdent, std::u16string& Name);
  // The container of the certificate's key link in the platform's "MY".
  int32_t GetContainerNameFromSysRef(PCCERT_CONTEXT Cert, std::u16string& Name);
  // The same certificate in the platform's "MY" (57 when not there).
  int32_t GetCertFrom_MY_Store(PCCERT_CONTEXT aCert, PCCERT_CONTEXT& aFound);
  // The title other-name (2.5.4.12) of the subject alternative name.
  int32_t GetKeyContainerNameStr(const CERT_INFO& aInfo, std::u16string& Name);
  // The certificate's key iterator: its unstructured name (location 1),
  // else its title as a number, else the unstructured name; 0 for none.
  int32_t GetKeyIterationFromCert(const CERT_INFO& aInfo, int32_t aIteratorLocation, int32_t& aNumber);
  // Public-key algorithm OIDs: of certificate bytes, of a UID's certificate,
  // of the user's own; whether a signature of the user's key suits a
  // correspondent of the named engine.
  int32_t GetPKeyAlgOIDByCert(const void* CertBuff, uint32_t CertSize, std::string& PKeyAlgOID);
  int32_t GetPKeyAlgOIDByUID(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& aUID, std::string& PKeyAlgOID);
  int32_t GetSelfPKeyAlgOID(const TPubKeyIdentifiers& Identifier, std::string& PKeyAlgOID);
  int32_t CheckSignAlgCompatible(const TPubKeyIdentifiers& Identifier, const std::u16string& EngineName,
                                 const std::u16string& UID, bool& bCompatible);

  // ---- The store's certificate of a signer's issuer and serial
  // (capi2_signer_lookup.cpp) ----
  int32_t GetPublicKeyObjectsBySNandIssuer(const TPubKeyIdentifiers& PubKeyIdent, const CERT_INFO& aInfo,
                                           PCCERT_CONTEXT& aCert);

  // ---- Readers and containers of a provider context (capi2_keys.cpp) ----
  // PP_UNIQUE_CONTAINER (8-bit, at most 255 characters) of a context.
  std::string GetUniqueContainerName(HCRYPTPROV aProv);
  // Provider parameter 111: "\\.\" reader "\" container.
  std::string GetFullContainerName(HCRYPTPROV aProv);
  // The reader part of a fully qualified container name; empty without one.
  static std::string ReaderNameOf(const std::string& aFullName);
  // The last character of the reader name as a digit, else -1.
  static int32_t ReaderSlotOf(const std::string& aReaderName);
  int32_t GetSignerSecretKeyReaderSlot(HCRYPTPROV aProv);
  int32_t FindSafeTouchReader(std::string& aReaderName);
  int32_t CheckSignerKeyReader(HCRYPTPROV aProv);
  // The key spec for a public-key algorithm OID.
  uint32_t KeySpecForAlgorithm(const std::string& aOID) const;
  static bool IsAvestType(uint32_t aType) { return aType >= 420 && aType <= 423; }
  // Container names of the provider (or their aParam values), only the
  // first whose key is the certificate's when one is given.
  int32_t GetContainerNamesList(std::vector<std::u16string>& CNameList, PCCERT_CONTEXT CertContext,
                                uint32_t dwParam);
  // Copies the loaded private key into a memory-only verification context
  // that replaces aProv.
  int32_t CreateVerContextWithSKey(HCRYPTPROV& aProv, uint32_t aKeySpec, const std::u16string& aContainerName);

  // ---- Containers and the system store "MY" (capi2_container.cpp) ----
  // The key link of a certificate; the texts name the failing step in the
  // log (none: nothing logged).
  int32_t ReadKeyLink(PCCERT_CONTEXT aCert, TKeyLink& aLink, const char16_t* aLenText, const char16_t* aText);
  // Container names (or their dwParam values) with the certificate given as
  // bytes, or of all containers without one.
  int32_t GetContainerNamesListByCert(std::vector<std::u16string>& CNameList, const void* CertBuf, int32_t CertSize,
                                      uint32_t aFlags);
  // The certificate kept with the container's key (KP_CERTIFICATE).
  int32_t GetCertificateFromContainer(HCRYPTPROV aProv, uint32_t aKeySpec, PCCERT_CONTEXT& aCert);
  // The PEM text of the certificate kept in the named container.
  int32_t ExportCertificates(const std::u16string& ContainerName, std::string& Base64Cert);
  // Whether the certificate's extended key usage holds the OID (each OID).
  bool CertHasEKU(const CERT_INFO& aInfo, const std::string& aOID);
  bool CertHasAllEKUs(const CERT_INFO& aInfo, const std::vector<std::u16string>& aOIDs);
  // The certificate with the key link to the container into "MY" unless
  // there already.
  int32_t InstallCertWithKeyInMyStore(const std::u16string& aContainer, uint32_t aKeySpec, bool& aInstalled,
                                      PCCERT_CONTEXT aCert);
  // The certificates of the containers into "MY": how many went in, else 0
  // when one was processed, else -2.
  int32_t InstallCertsInContainerInMY(const std::u16string& aCurrentContainer, uint32_t aKeySpec,
                                      bool aInstallOnlyCurrent, const std::u16string& aCriteria,
                                      const std::vector<std::u16string>& aNames);
  int32_t InstallContainerCertsForSSL(const TPubKeyIdentifiers& PubKeyIdent, const std::u16string& Criteria);
  // The user's certificate into "MY" with the key link to its key.
  int32_t InstallSelfCertAndKey(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);
  // The user's certificate written into its key container.
  int32_t InstallCertificateToCurrentKeyContainer(const TPubKeyIdentifiers& PubKeyIdent);
  // The user's UID and, with CheckSKeyReady, the container of its loaded key.
  int32_t GetCurrentCertNameEx(const TPubKeyIdentifiers& PubKeyIdent, std::u16string& CertName,
                               std::u16string& ContainerName, int32_t InLastReq, int32_t InLastLoad,
                               bool CheckSKeyReady);
  // Deletes the user's key container once the host confirmed it (1); for
  // keys on disk, whose only storage is their files, erases the files
  // (EraseDiskKey). Before anything is deleted, aDropKey is given the
  // user's certificate, to take its key out of every cache of the process.
  int32_t DeleteSelfKey(const TPubKeyIdentifiers& PubKeyIdent,
                        const cx::THostCallback<TDelKeyRequestFunc>& AskDelKeyRequest, void* aData,
                        int32_t aSize, int32_t InLastReq, int32_t InLastLoad,
                        const std::function<void(PCCERT_CONTEXT)>& aDropKey);
  // PP_VERSION of the provider, with the platform's size rules.
  int32_t GetProvVersion(void* pVersion, int32_t& len);
  // The key name (SHA-1 of the key bits) of a certificate in a buffer.
  int32_t ExportKeyName(const void* CertBuf, int32_t CertLen, std::u16string& KeyName);

  // ---- PFX import and password change (capi2_pfx.cpp) ----
  // AWritten, when given, receives every file the import wrote (key files,
  // certificate files), so that a caller that cannot deliver the answer can
  // take them back.
  int32_t ExportFromPFX(const void* AData, uint32_t ASize, const std::u16string& AKeyPath,
                        const std::u16string& ACertPath, const std::u16string& AChainPath, std::u16string& ProvName,
                        std::vector<std::u16string>* AWritten = nullptr);
  int32_t SetKeyNewPassword(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad);

  // ---- Certificate selection (capi2_select.cpp) ----
  int32_t SelectCertificate(uint32_t hWindow, bool bSelectOneCert, bool bCheckKey, bool bCheckSubject,
                            const TKeyGenParameters& KGParam, const std::u16string& StoreName,
                            const std::u16string& Title, const std::u16string& DisplayString, std::string& Base64Cert);
  int32_t CalcCertsInSysStore(const std::u16string& StoreName, int32_t& CertCount, bool bCheckKey, bool bCheckSubject,
                              const TKeyGenParameters& KGParam);
  // Base64 of the container and provider names (UTF-16), then the PEM.
  int32_t GetOneCertTextForSelect(PCCERT_CONTEXT pCert, std::string& Base64Cert);
  // The certificate's private key can be acquired and exists.
  bool CertHaveKey(PCCERT_CONTEXT aCert);
  // Every non-empty field of the record equals its subject attribute.
  bool CertMatchesSubject(PCCERT_CONTEXT aCert, const TKeyGenParameters& KGParam);

  // ---- The secret-key cache ----
  int32_t InitSignParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, TSignCertParam& Param,
                        int32_t InLastLoad);
  void ReleaseSignParam(TSignCertParam& Param);
  int32_t LoadSignKeyInCash(TSignCertParam& Param, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastLoad,
                            int32_t InLastReq);
  // For keys on disk, aFiles (when given) receives the key file the key
  // was read from.
  int32_t AcquireContextForSign(PCCERT_CONTEXT Cert, bool KeysOnDisk, std::u16string& ContainerName,
                                HCRYPTPROV& aProv, uint32_t& aKeySpec, bool Exportable,
                                cx::TKeyFileOrigin* aFiles = nullptr);
  int32_t CheckAndAcquireContext(PCCERT_CONTEXT Cert, const std::u16string& ContainerName, HCRYPTPROV& aProv,
                                 uint32_t& aKeySpec);
  int32_t CertMatchKey(HCRYPTPROV aProv, PCCERT_CONTEXT Cert, uint32_t& aKeySpec);
  int32_t GetPublicKeyFromPrivateKey(HCRYPTPROV aProv, const std::string& aAlgOID, uint32_t& aKeySpec,
                                     std::vector<BYTE>& aKeyBits);
  int32_t GetPublicKeyFromPrivateKeyEx(HCRYPTPROV aProv, const std::string& aAlgOID, uint32_t aKeySpec,
                                       std::vector<BYTE>& aKeyBits);
  int32_t GetDerPublicKeyForCCERTSign(HCRYPTPROV aProv, uint32_t aKeySpec, int32_t& aSize, void* aBuffer);
  int32_t SignHashForCCERT(HCRYPTPROV aNewKeyProv, HCRYPTPROV aSignProv, int32_t& aSize, void* aBuffer,
                           uint32_t aKeySpec);
  int32_t CashCryptContextAddRef(HCRYPTPROV aProv);
  int32_t CashCryptReleaseContext(HCRYPTPROV& aProv);
  int32_t CashCryptReleaseContextInKeySection(HCRYPTPROV& aProv);
  void DeleteDiskKeyCache();
  // The key-cache half of clearing the current user: the cached context
  // released and its names forgotten (takes the key lock).
  void ClearSecretKeyCache();
  // Whether the cached context holds the key of the certificate (takes the
  // key lock for reading).
  bool CachesKeyOf(PCCERT_CONTEXT aCert);
  int32_t CheckSecretKeyDeviceID(HCRYPTPROV aProv, const std::u16string& aProvName, bool FillEmpty,
                                 int32_t& TokenErrorCode, std::string& TokenID, std::string aDeviceName);
  int32_t IGetTokenID(HCRYPTPROV hProv, const std::u16string& ProvName, const std::string& DeviceName,
                      int32_t& TokenErrorCode, std::string& sID);
  int32_t GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                     int32_t& TokenErrorCode, std::string& sID);
  // The user's certificate as a signature takes it: a copy of its own
  // (CertCreateCertificateContext of its bytes, nil on failure), so that
  // the key context the signature attaches to it is seen by no other
  // signature. Copies given back are kept for the next signature of the
  // same certificate until the key cache is cleared.
  PCCERT_CONTEXT TakeSignerCopy(PCCERT_CONTEXT aCert);
  void GiveBackSignerCopy(PCCERT_CONTEXT aCopy);
  // The reader name and unique container name of the cached context.
  std::string SignReaderName() const { return FSignReaderName; }
  std::string SignDeviceName() const { return FSignDeviceName; }

  // ---- Keys on disk and passwords (capi2_diskkeys.cpp) ----
  // aFiles (when given) receives the ".key" file the key was read from,
  // with its status as it was before the read.
  int32_t CheckAndAcquireContextDisk(PCCERT_CONTEXT Cert, const std::u16string& aKeyDir, bool Exportable,
                                     uint32_t& aKeySpec, HCRYPTPROV& aProv, std::u16string& aContainerName,
                                     cx::TKeyFileOrigin* aFiles = nullptr);
  // The temporary containers of a key folder that killed loaders left in
  // the provider, removed on the folder's first use in the process.
  void RemoveLeftTemporaryContainers(const std::u16string& aKeyDir);
  // Erases the key files of the certificate's key wherever a load looks for
  // them (the folder, then the same folder on the other removable drives),
  // with the copies an unfinished password change keeps: each file
  // overwritten with zeros and flushed, then removed. 0 when none is left;
  // otherwise what the worst folder left: CX_CAPI_DISK_KEY_NOT_WIPED,
  // CX_CAPI_DISK_KEY_FILES_LEFT or CX_CAPI_DISK_KEY_NOT_ERASED (also when the
  // certificate gives no key name).
  int32_t EraseDiskKey(PCCERT_CONTEXT Cert, const std::u16string& aKeyDir);
  int32_t ExportKeysInDir(HCRYPTPROV aProv, HCRYPTKEY aKey, bool Protect, bool Change, const std::u16string& UID,
                          const std::u16string& aKeyName, const std::u16string& aKeyDir);
  int32_t GetExportMasterKeys(HCRYPTPROV aProv, const std::u16string& aKeyDir, bool Change, HCRYPTKEY& aPswKey,
                              HCRYPTKEY& aExpKey, const std::u16string& UID);
  int32_t ExportOneKey(HCRYPTKEY aKey, HCRYPTKEY aExpKey, const std::u16string& aFileName, uint32_t aBlobType);
  int32_t DeriveKeyFromPassword(HCRYPTPROV aProv, const std::u16string& aPassword, HCRYPTKEY& aKey);
  int32_t GetPkeyThmbPrint(const void* aKeyBits, uint32_t aLength, std::u16string& aKeyName);
  // The prompts' answer when no password came (refused, or nobody to ask);
  // any other answer is the password's length.
  static constexpr int32_t kNoPassword = -1;
  static int32_t GetPasswordEx(TSecretU16String& aPassword, const std::u16string& aCaption,
                               const std::u16string& aPrompt, bool NewPassword, const std::u16string& aHint);
  static int32_t AskKeyPassword(TSecretU16String& aPassword, const std::u16string& aPlace,
                                const std::u16string& UID, bool Mismatch, bool Change, bool NewPassword);
  static int32_t AskPfxPassword(TSecretU16String& aPassword);

  // ---- Certificate requests (capi2_request.cpp). Every encoder is
  // two-call: a nil buffer gets the size needed and 0, a short buffer the
  // size needed and 5, else the value and its length ----
  int32_t EncodeExtension(void* aBuffer, int32_t& aSize, const void* aStruct, const char* aStructType);
  int32_t InternalEncodeSubject(const CERT_NAME_INFO& aName, void* aBuffer, int32_t& aSize);
  // The subject of a new key; 80 for an e-mail address outside the 8-bit
  // code page.
  int32_t FCreateEncodedSubject(const TKeyGenParameters& aKGParam, const std::u16string& aIteration, void* aBuffer,
                                int32_t& aSize);
  int32_t CreateEncodeContainerNameValue(const std::u16string& aText, void* aBuffer, int32_t& aSize);
  static int32_t KeyUsageNamesToBits(const std::u16string& aText, BYTE& aBits);
  int32_t EncodeKeyUsage(const std::u16string& aNames, void* aBuffer, int32_t& aSize);
  int32_t EncodeEnhancedKeyUsage(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize);
  int32_t EncodeEKUExtensions(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize);
  int32_t EncodeSMIMECapabilities(const std::u16string& aOIDs, void* aBuffer, int32_t& aSize);
  int32_t EncodeBMPStringValue(const std::u16string& aText, void* aBuffer, int32_t& aSize);
  int32_t EncodeKeyValidityRange(const std::u16string& aText, void* aBuffer, int32_t& aSize);
  static std::u16string MakeIteratedName(const std::u16string& aName, const std::u16string& aIteration);
  int32_t CreateKeyUsageExtension(const std::u16string& aKeyName, const std::u16string& aIteration,
                                  const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t aPeriod,
                                  const std::u16string& aKeyUsages, void* aBuffer, int32_t& aSize);
  int32_t CreateNewKeyExtensions(const std::u16string& aContainerName, const std::u16string& aTitle,
                                 const FILETIME& NotBefore, const FILETIME& NotAfter, int32_t aPeriod,
                                 const std::u16string& aKeyUsages, const std::u16string& aSMIME, void* aBuffer,
                                 int32_t& aSize);
  int32_t CreateCCERTExtensions(const std::u16string& aContainerName, const std::u16string& aKeyUsages, void* aBuffer,
                                int32_t& aSize);
  int32_t CreateAvestExtensions(HCRYPTPROV aProv, uint32_t aKeySpec, const std::u16string& aKeyName,
                                const std::u16string& aIteration, const FILETIME& NotBefore, const FILETIME& NotAfter,
                                const TKeyGenParameters& aKGParam, void* aBuffer, int32_t& aSize);
  int32_t CreateAvestSKIAttrib(HCRYPTPROV aProv, uint32_t aKeySpec, void* aBuffer, int32_t& aSize);
  // The CCERT container-name value: 31 bytes for a 16-character name, 32
  // for any other length.
  static int32_t GetEncodedContainerNameValue(const std::u16string& aName, void* aBuffer, int32_t& aSize);
  // Signs the request of the context's key into Base64 lines.
  int32_t FCreateCertRequestString(HCRYPTPROV& aProv, uint32_t aKeySpec, const std::u16string& aIteration,
                                   const BYTE* aSubject, uint32_t aSubjectSize, uint32_t aAttrCount,
                                   CRYPT_ATTRIBUTE* aAttrs, const std::string& aSignAlgOID, int32_t aHardwareDigest,
                                   std::string& aRequest);
  // The subject with the new UID in place of every RDN's first attribute of
  // the OID; 31 when there is none.
  int32_t InsertNewUIDInEncodedSubject(const std::u16string& aNewUID, const std::string& aUIDOID, const BYTE* aSubject,
                                       uint32_t aSubjectSize, void* aBuffer, int32_t& aSize);
  // The value of a certificate extension (the last of the OID); the size
  // stays unchanged without one.
  static int32_t GetCertExtensionValue(const CERT_INFO& aInfo, const char* aOID, void* aBuffer, int32_t& aSize);

  // ---- Key generation (capi2_keygen.cpp) ----
  int32_t GetRandom16ContainerName(std::u16string& aName);
  // The first free number for a new key's container (0: the base name).
  int32_t GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam, const std::u16string& aContainerNameLocation);
  int32_t GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                               const std::u16string& aContainerNameLocation);
  static bool BeginsWithText(const std::u16string& aText, const std::u16string& aPrefix);
  // A new key pair in a new container and its request; NTE_EXISTS when the
  // container of that iteration exists (the caller tries the next one).
  int32_t GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber, std::string& Request,
                          const std::u16string& aContainerNameLocation, int32_t IteratorLocation,
                          TNewKeyContainer* aContainer = nullptr);
  int32_t GenerateNewKeysAvest(TKeyGenParameters& aKGParam, uint32_t dwKeySpec, int32_t DeviceSerialNumber,
                               const std::u16string& aContainerNameLocation, const BYTE* pbNameEncoded,
                               uint32_t cbNameEncoded, const std::u16string& aUserUID, const FILETIME& ValidFrom,
                               const FILETIME& ValidTo, std::string& RequestStr,
                               TNewKeyContainer* aContainer = nullptr);
  int32_t InternalKeyGen(HCRYPTPROV aSignerProv, uint32_t aKeySpec, bool aKeysOnDisk, const std::u16string& aDiskDir,
                         const std::u16string& aKeyName, const std::u16string& aIteration, const BYTE* aSubject,
                         uint32_t aSubjectSize, uint32_t aAttrCount, CRYPT_ATTRIBUTE* aAttrs,
                         std::vector<BYTE>* aExtensions, TKeyGenParameters& aKGParam, const FILETIME& NotBefore,
                         const FILETIME& NotAfter, std::string& aRequest, std::u16string& aReport,
                         TNewKeyContainer* aContainer = nullptr);
  int32_t GenerateKeyAndWriteItInContext(HCRYPTPROV aTarget, uint32_t aKeySpec, uint32_t aFlags, HCRYPTKEY& aKey);
  int32_t CopyDHKeyParam(uint32_t aParam, HCRYPTKEY aSource, HCRYPTKEY aTarget);
  // Removes the container of a new key whose request went nowhere (when
  // this wrapper made it and it holds the key).
  void DeleteNewKeyContainer(TNewKeyContainer& aContainer);
  // The certificate of a new key checked and written into its container.
  int32_t CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize, const TPubKeyIdentifiers& PubKeyIdent);

  // ---- Key regeneration for the current user (capi2_regen.cpp) ----
  // A new key pair and request for the user of the identifiers: the subject
  // of the current certificate (or of the parameters with MakeNewSubject)
  // with the new UID, the container named by the location, the extensions
  // tying it to the current certificate; the new-key report.
  int32_t GenerateNewKeysForCurrentUser(const std::u16string& aNewUID, TKeyGenParameters& aKGParam,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool MakeNewSubject, std::string& RequestStr, std::u16string& NextKeyReportStr,
                                        TNewKeyContainer* aContainer = nullptr);
  // The sixteen subject fields of a certificate.
  void GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert);
  // "name=value" CR LF lines (UTF-8) of the subject attributes a key
  // generation takes; ParamNames by the engine's internal index.
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<std::u16string>& ParamNames,
                              const TPubKeyIdentifiers& Identifier, std::string& sInfo);
  // The stores, the user's certificate and the cached secret key dropped.
  void ClearGlobalObjects();
  // The stores built and the current key cached before a remote generation.
  int32_t RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent);
  // The subject with the new UID (two-call); 31 for an empty one.
  int32_t MakeNewSubjectForRegenKey(const std::u16string& aNewUID, const std::u16string& aUIDLocation,
                                    const std::u16string& aCurrentUID, const BYTE* aSubject, uint32_t aSubjectSize,
                                    void* aBuffer, int32_t& aSize);

 private:
  int32_t RegenKeyName(const std::u16string& aLocation, PCCERT_CONTEXT aCurrent, const std::vector<BYTE>& aNewSubject,
                       bool aDiskAllowed, int32_t& aIteration, std::u16string& aKeyName, bool& aKeysOnDisk,
                       std::u16string& aDiskDir);
  int32_t InternalGenerateNewKeysForCurrentUser(PCCERT_CONTEXT aCurrent, HCRYPTPROV aSignerProv, int32_t aIteration,
                                                TKeyGenParameters& aKGParam, const std::u16string& aLocation,
                                                const FILETIME& NotBefore, const FILETIME& NotAfter,
                                                const std::vector<BYTE>& aNewSubject, int32_t aIteratorLocation,
                                                std::string& aRequest, std::u16string& aReport,
                                                TNewKeyContainer* aContainer);
  int32_t InternalGenerateNewKeysForTumarUser(PCCERT_CONTEXT aCurrent, HCRYPTPROV aSignerProv, int32_t aIteration,
                                              TKeyGenParameters& aKGParam, const std::u16string& aLocation,
                                              const FILETIME& NotBefore, const FILETIME& NotAfter,
                                              const std::vector<BYTE>& aNewSubject, std::string& aRequest,
                                              std::u16string& aReport, TNewKeyContainer* aContainer);
  int32_t InternalGenerateNewKeysForAvestUser(PCCERT_CONTEXT aCurrent, int32_t aIteration, TKeyGenParameters& aKGParam,
                                              const std::u16string& aLocation, const FILETIME& NotBefore,
                                              const FILETIME& NotAfter, const std::vector<BYTE>& aNewSubject,
                                              std::string& aRequest, TNewKeyContainer* aContainer);

 public:

  // ---- Worker threads (capi2_threads.cpp) ----
  int32_t ImportNeedThreadFlag(bool aFlag);
  // Thread mode: the flag set and a provider name holding "TOKEN".
  bool ThreadModeOn() const;
  BOOL CryptImportKeyInThread(HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY* phKey);
  int32_t HashRequestOnGenerateKeyForSafeTouch(HCRYPTPROV Crypto, PCERT_REQUEST_INFO CertReqInfo);
  int32_t HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto, PCERT_REQUEST_INFO CertReqInfo);
  BOOL CryptSignMessageInThread(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                                const BYTE** rgpbToBeSigned, DWORD* rgcbToBeSigned, BYTE* pbSignedBlob,
                                DWORD* pcbSignedBlob, int32_t& LastError);
  // How many worker threads the calls started: the log names it, and it
  // shows whether calls share the workers or start their own.
  static uint64_t WorkerThreadCount();

  // ---- Signatures and envelopes (capi2_sign.cpp) ----
  int32_t SignBuffer(const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                     const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm, int32_t InLastReq,
                     int32_t InLastLoad, const std::string& TokenID, bool IncCertInSign, int32_t aSignCapacity);
  int32_t AddSign(void* aBuffer, uint32_t& aBufSize, uint32_t aBufSizeTotal, const TPubKeyIdentifiers& PubKeyIdent,
                  const std::string& aHashAlgorithm, int32_t InLastReq, int32_t InLastLoad, bool IncCertInSign);
  int32_t PureSignBuffer(const void* aBuffer, uint32_t aBufSize, void* aSign, int32_t& aSignSize,
                         const TPubKeyIdentifiers& PubKeyIdent, bool bInvertSign, uint32_t Algid, int32_t InLastReq,
                         int32_t InLastLoad, const std::string& TokenID);
  int32_t VerifySign(const void* aBuffer, uint32_t aBufSize, const void* aSign, uint32_t aSignSize,
                     const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType, std::u16string& aSignerName,
                     bool& aSignWOCert);
  int32_t VerifySignWOSignerCert(const void* aBuffer, uint32_t aBufSize, const void* aSign, uint32_t aSignSize,
                                 const TPubKeyIdentifiers& PubKeyIdent, int32_t aOutType,
                                 std::u16string& aSignerName);
  int32_t RemoveSign(void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                     std::u16string& aSignerName);
  int32_t RemoveSignWOSignerCert(void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                 std::u16string& aSignerName);
  int32_t GetSignerUID(const void* aSign, uint32_t aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                       std::u16string& SignerUID);
  int32_t GetSignCert(const void* aSign, uint32_t aSignSize, std::string& CertString);
  int32_t GetPureSign(const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen);
  std::string GetSignDeviceFromSign(const void* aSign, uint32_t aSignSize);
  bool HasMessageCertificates(const void* aSign, uint32_t aSignSize);
  int32_t CompareSignerWithStoreCert(PCCERT_CONTEXT aStoreCert, PCCERT_CONTEXT aSignerCert,
                                     const TPubKeyIdentifiers& PubKeyIdent);
  int32_t VerifyStoreCertLocked(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent);
  int32_t EncryptBuffer(void* aBuffer, uint32_t& aBufSize, uint32_t aBufCapacity, const std::string& EncryptAlg,
                        const std::u16string& aSubjectNameFor, const TPubKeyIdentifiers& PubKeyIdent,
                        int32_t InLastReq, int32_t InLastLoad);
  int32_t DecryptBuffer(void* aBuffer, uint32_t& aBufSize, const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                        int32_t InLastLoad, const std::string& EncryptAlgOID);
  int32_t InitDecryptParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, TDecryptKeyParam& aParam,
                           const std::string& EncryptAlgOID, int32_t InLastLoad);

 private:
  HCERTSTORE OpenMemoryStore();
  HCERTSTORE OpenSystemStore(const char16_t* aName);
  void FreeChainEngine();
  int32_t NameToText(const char* aWho, bool aIssuer, uint32_t dwStrType, const void* CertBuffer,
                     uint32_t CertBufferSize, char16_t* aData, int32_t& aDataSize);
  bool AcquireVerifyContext(const char16_t* aName, uint32_t aType, HCRYPTPROV& aHandle);

  bool FIsAddLibraryLoaded = false;
  bool FIsSelectedProviderLoaded = false;
  bool FIsDefaultProviderLoaded = false;
  bool FNeedThreadFlag = false;
  bool FVerifyCertificate = true;
  plat::HMODULE FDLLHandle = nullptr;
  plat::HMODULE FaddDLLHandle = nullptr;
  std::u16string FProviderName;
  uint32_t FProviderType = 0;
  HCRYPTPROV FProviderHandle = 0;
  TAdvapi32Entries FAdvapi32;
  TCrypt32Entries FCrypt32;
  // Stores of the public-key objects and the chain engine over them.
  HCERTSTORE FLocalStore = nullptr;
  HCERTSTORE FRootStore = nullptr;
  HCERTSTORE FIssuerCertificateStore = nullptr;
  HCERTCHAINENGINE FChainEngine = nullptr;
  // The same chain engine shared with the chain checks in flight, which run
  // without the global critical section: freed when the last of them ends.
  std::shared_ptr<void> FChainEngineRef;
  // Set once InitPublicKeyObjects built the objects whole, cleared with
  // them; and the view the look-ups read (see TLookupView).
  bool FObjectsBuilt = false;
  TSnapshot<const TLookupView> FLookupView;
  // Publishes the view of the objects as they are now (nil unless built,
  // with a local store and a chain engine); under the global critical section.
  void PublishLookupView();
  bool FLocalStore_Is_MY = false;
  PCCERT_CONTEXT FFileUserCert = nullptr;
  // UID cache: (UID, serial text), for attribute locations only.
  bool FHasUIDCache = false;
  std::vector<std::pair<std::u16string, std::u16string>> FGlobalCertList;
  // Issuer certificates with their origin; the contexts are owned.
  std::vector<std::pair<std::u16string, PCCERT_CONTEXT>> FIssuerCertificateList;
  // The files of the CRL folder the issuer store's CRLs came from (read by
  // ReadCRLFolder or placed by an include): a hash and the length of the
  // CRL's DER, the file's native name and its status as it was then.
  // Cleared with the objects.
  struct TCRLFile {
    size_t Hash = 0, Size = 0;
    std::string Native;
    struct stat Status {};
  };
  std::vector<TCRLFile> FCRLFiles;
  // The CRLs of the CRL folder that cannot be read (a file that cannot be
  // read, a CRL cut short): each one's issuer Name (DER) where its bytes
  // show it, empty where they do not. A certificate check with CRLs fails
  // with CX_CAPI_CRL_FILE_OPERATION for the certificates one may concern.
  std::vector<std::string> FUnreadableCRLs;
  // The settings the objects were last built from.
  // Correspondents handed over before the stores existed: (UID, context).
  std::vector<std::pair<std::u16string, PCCERT_CONTEXT>> FImportedABCerts;
  // Roots handed over before the stores existed ("IMPORTED_CA_" + UID,
  // context), kept across rebuilds; the user's certificate handed over from
  // memory; the platform's "MY" store, opened on first use.
  std::vector<std::pair<std::u16string, PCCERT_CONTEXT>> FImportedCACerts;
  PCCERT_CONTEXT FImportedSelfCert = nullptr;
  HCERTSTORE FMyStore = nullptr;
  std::u16string FUserCertificate, FUIDLocation, FAbonentCertificate, FCACertificate, FCRLPath;
  // The secret-key cache: the context, its key spec, container, reader
  // and device names, references and monotonic stamps.
  HCRYPTPROV FSignCryptoProv = 0;
  uint32_t FdwKeySpec = 0;
  std::u16string FSignKeyContainerName;
  bool FKeysOnDisk = false;
  // The ".key" file the cached context of keys on disk was read from
  // (under the key lock): another process's deletion or password change of
  // the key shows there, and drops the context at its next use.
  cx::TKeyFileOrigin FSignKeyFiles;
  std::string FSignReaderName;
  std::string FSignDeviceName;
  // References are added under the key lock held for reading, by several
  // threads at once.
  std::atomic<int32_t> FCacheContextCount{0};
  TEngineMutex FReferenceLock;
  std::map<HCRYPTPROV, int32_t> FSignCryptoProvReferenseList;
  // Kept with the key cache and cleared with it: signer copies not in use
  // (and those in use, which are kept when given back only when taken since
  // the last clearing), and the container name last found for a
  // certificate's bytes and the identifiers it depends on.
  TEngineMutex FSignerLock;
  std::vector<PCCERT_CONTEXT> FSignerCopies, FSignerCopiesInUse;
  struct TSignerName {
    std::string CertBytes;
    std::u16string Location, UIDLocation;
    int32_t IteratorLocation = 0;
    std::u16string Name;
  };
  std::optional<TSignerName> FSignerName;
  int32_t SignerContainerName(PCCERT_CONTEXT aCert, const TPubKeyIdentifiers& PubKeyIdent, std::u16string& aName);
  void ClearSignerObjects();
  std::chrono::steady_clock::time_point LastLoadKeyTime{};
  std::chrono::steady_clock::time_point LastKeyRequestTime{};
  int32_t PreviousLoadKeyTimeOut = 0;
  int32_t PreviousKeyRequestTimeOut = 0;
  CERT_ENHKEY_USAGE FEnhkeyUsage{};
  CERT_USAGE_MATCH FCertUsage{};
  CERT_CHAIN_PARA FChainPara{};
  CERT_CHAIN_ENGINE_CONFIG FChainConfig{};
};

}  // namespace capi
