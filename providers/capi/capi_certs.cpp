// Certificate and CRL contexts and certificate stores: the records the
// crypt32 half of the library decodes, and the stores that hold them.
//
// A store holds entries (the DER bytes, the decoded record and the
// properties); a context is a reference-counted view of one entry that
// keeps its store alive. The user's system stores "MY" and "ROOT" live in
// the home as one file per certificate or CRL, named by its SHA-1
// thumbprint, written through on every change.
#include "capi_prelude.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include "DerReader.h"
#include "SafeFile.h"
#include "capi_certs.h"
#include "capi_codec.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace capi {

// ---- Decoded records ----

// A serial number as the platform keeps it: the DER INTEGER's content bytes
// in reverse order, the sign byte included.
std::string SerialBytes(const ASN1_INTEGER* serial) {
  const std::string der = Der(serial, i2d_ASN1_INTEGER);
  cx::TDerElement e;
  Require(cx::ReadDerElement(reinterpret_cast<const uint8_t*>(der.data()), 0, der.size(), e), CRYPT_E_ASN1_BADTAG);
  std::string content = der.substr(e.ContentAt(), e.Length);
  std::reverse(content.begin(), content.end());
  return content;
}

bool TimeTicks(const ASN1_TIME* t, uint64_t& aTicks) {
  struct tm tm{};
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return false;
  // The day by the calendar: the C library's timegm takes its time zone
  // lock, which every certificate decoded on every thread would wait for.
  using namespace std::chrono;
  const sys_days date = year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} / day{unsigned(tm.tm_mday)};
  const int64_t secs = int64_t(date.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  aTicks = uint64_t(secs + 11644473600LL) * 10000000ULL;
  return true;
}

FILETIME FileTime(const ASN1_TIME* t) {
  FILETIME ft{};
  uint64_t ticks = 0;
  if (!TimeTicks(t, ticks)) return ft;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

namespace {

CRYPT_ALGORITHM_IDENTIFIER Algorithm(TArena& arena, const X509_ALGOR* alg) {
  CRYPT_ALGORITHM_IDENTIFIER out{};
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  out.pszObjId = arena.Oid(obj);
  if (ptype != V_ASN1_UNDEF) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set1(t, ptype, pval);
    out.Parameters = arena.Blob(Der(t, i2d_ASN1_TYPE));
    ASN1_TYPE_free(t);
  }
  return out;
}

template <class Stack>
std::vector<CERT_EXTENSION> Extensions(TArena& arena, const Stack* exts) {
  std::vector<CERT_EXTENSION> out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    CERT_EXTENSION x{};
    x.pszObjId = arena.Oid(X509_EXTENSION_get_object(e));
    x.fCritical = X509_EXTENSION_get_critical(e) ? TRUE : FALSE;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    x.Value = arena.Blob(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                     size_t(ASN1_STRING_length(v))));
    out.push_back(x);
  }
  return out;
}

std::string Sha1(const std::string& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HexUpper(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// Serial bytes (reversed order) without the high-order zero bytes, for
// comparisons.
std::string_view SignificantSerial(const CRYPT_INTEGER_BLOB& b) {
  size_t n = b.cbData;
  while (n > 0 && b.pbData[n - 1] == 0) --n;
  return std::string_view(reinterpret_cast<const char*>(b.pbData), n);
}

bool SameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool SameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
  return cx::SameName(std::string_view(reinterpret_cast<const char*>(a.pbData), a.cbData),
                      std::string_view(reinterpret_cast<const char*>(b.pbData), b.cbData));
}

bool SameIssuerAndSerial(const CERT_INFO& a, const CERT_INFO& b) {
  return SameBlob(a.Issuer, b.Issuer) && SignificantSerial(a.SerialNumber) == SignificantSerial(b.SerialNumber);
}

std::optional<std::string> TCertProps::Find(DWORD aId) const {
  std::shared_lock<std::shared_mutex> lock(FMutex);
  auto it = FValues.find(aId);
  if (it == FValues.end()) return std::nullopt;
  return it->second;
}

void TCertProps::Set(DWORD aId, std::string aValue) {
  std::unique_lock<std::shared_mutex> lock(FMutex);
  FValues[aId] = std::move(aValue);
}

void TCertProps::Erase(DWORD aId) {
  std::unique_lock<std::shared_mutex> lock(FMutex);
  FValues.erase(aId);
}

std::map<DWORD, std::string> TCertProps::All() const {
  std::shared_lock<std::shared_mutex> lock(FMutex);
  return FValues;
}

void TCertProps::AddMissing(const std::map<DWORD, std::string>& aValues) {
  std::unique_lock<std::shared_mutex> lock(FMutex);
  for (const auto& [id, value] : aValues) FValues.emplace(id, value);
}

namespace {

// The record of a decoded certificate whose bytes are aDer.
std::shared_ptr<TCertData> CertRecord(X509* x, TBytes aDer) {
  auto d = std::make_shared<TCertData>();
  d->Der = std::move(aDer);
  d->Thumb = Sha1(d->Der);
  CERT_INFO& ci = d->Info;
  ci.dwVersion = DWORD(X509_get_version(x));
  ci.SerialNumber = d->Arena.Blob(SerialBytes(X509_get0_serialNumber(x)));
  ci.SignatureAlgorithm = Algorithm(d->Arena, X509_get0_tbs_sigalg(x));
  ci.Issuer = d->Arena.Blob(Der(X509_get_issuer_name(x), i2d_X509_NAME));
  ci.Subject = d->Arena.Blob(Der(X509_get_subject_name(x), i2d_X509_NAME));
  ci.NotBefore = FileTime(X509_get0_notBefore(x));
  ci.NotAfter = FileTime(X509_get0_notAfter(x));
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  X509_ALGOR* palg = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &palg, pk);
  ci.SubjectPublicKeyInfo.Algorithm = Algorithm(d->Arena, palg);
  ci.SubjectPublicKeyInfo.PublicKey.cbData = DWORD(keyLen);
  ci.SubjectPublicKeyInfo.PublicKey.pbData =
      d->Arena.Keep(std::string(reinterpret_cast<const char*>(key), size_t(keyLen)));
  d->Ext = Extensions(d->Arena, X509_get0_extensions(x));
  ci.cExtension = DWORD(d->Ext.size());
  ci.rgExtension = d->Ext.empty() ? nullptr : d->Ext.data();
  return d;
}

}  // namespace

std::shared_ptr<TCertData> DecodeCert(const BYTE* der, DWORD len) {
  Require(der != nullptr && len > 0, CRYPT_E_ASN1_BADTAG);
  InitCrypto();
  const unsigned char* p = der;
  std::unique_ptr<X509, TOsslFree<X509_free>> x(d2i_X509(nullptr, &p, long(len)));
  Require(x != nullptr, CRYPT_E_ASN1_BADTAG);
  return CertRecord(x.get(), TBytes(reinterpret_cast<const char*>(der), size_t(p - der)));
}

std::shared_ptr<TCertData> DecodeCert(X509* x) {
  Require(x != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  TBytes der = Der(x, i2d_X509);
  Require(!der.empty(), NTE_FAIL);
  return CertRecord(x, std::move(der));
}

std::shared_ptr<TCrlData> DecodeCrl(const BYTE* der, DWORD len) {
  Require(der != nullptr && len > 0, CRYPT_E_ASN1_BADTAG);
  InitCrypto();
  const unsigned char* p = der;
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, long(len));
  Require(c != nullptr, CRYPT_E_ASN1_BADTAG);
  auto d = std::make_shared<TCrlData>();
  try {
    d->Der.assign(reinterpret_cast<const char*>(der), size_t(p - der));
    d->Thumb = Sha1(d->Der);
    CRL_INFO& ci = d->Info;
    ci.dwVersion = DWORD(X509_CRL_get_version(c));
    const X509_ALGOR* alg = nullptr;
    X509_CRL_get0_signature(c, nullptr, &alg);
    ci.SignatureAlgorithm = Algorithm(d->Arena, alg);
    ci.Issuer = d->Arena.Blob(Der(X509_CRL_get_issuer(c), i2d_X509_NAME));
    ci.ThisUpdate = FileTime(X509_CRL_get0_lastUpdate(c));
    ci.NextUpdate = FileTime(X509_CRL_get0_nextUpdate(c));
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(c);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
      X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
      CRL_ENTRY e{};
      e.SerialNumber = d->Arena.Blob(SerialBytes(X509_REVOKED_get0_serialNumber(r)));
      e.RevocationDate = FileTime(X509_REVOKED_get0_revocationDate(r));
      d->EntryExt.push_back(Extensions(d->Arena, X509_REVOKED_get0_extensions(r)));
      e.cExtension = DWORD(d->EntryExt.back().size());
      e.rgExtension = d->EntryExt.back().empty() ? nullptr : d->EntryExt.back().data();
      d->Entries.push_back(e);
    }
    ci.cCRLEntry = DWORD(d->Entries.size());
    ci.rgCRLEntry = d->Entries.empty() ? nullptr : d->Entries.data();
    d->Ext = Extensions(d->Arena, X509_CRL_get0_extensions(c));
    // Which CRLs of its key it stands beside, outranks or replaces is the
    // framework's judgement of these facts (CrlFacts.h).
    d->HasFacts = cx::ReadCrlFacts(reinterpret_cast<const uint8_t*>(d->Der.data()), d->Der.size(), d->Facts);
    d->Revoked.reserve(d->Entries.size());
    for (const CRL_ENTRY& e : d->Entries) {
      // An entry of reason removeFromCRL alone revokes nothing (the serial
      // blob is little-endian).
      if (d->HasFacts && !d->Facts.Removed.empty()) {
        const std::string_view serial = SignificantSerial(e.SerialNumber);
        const std::string bigEndian(serial.rbegin(), serial.rend());
        if (cx::CrlEntryRemoved(d->Facts, reinterpret_cast<const uint8_t*>(bigEndian.data()), bigEndian.size()))
          continue;
      }
      d->Revoked.insert(SignificantSerial(e.SerialNumber));
    }
    ci.cExtension = DWORD(d->Ext.size());
    ci.rgExtension = d->Ext.empty() ? nullptr : d->Ext.data();
  } catch (...) {
    X509_CRL_free(c);
    throw;
  }
  X509_CRL_free(c);
  return d;
}

uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// ---- Stores ----

namespace {

// The issuer and serial of a certificate as one key (the serial without
// its high-order zero bytes, as certificates compare).
std::string IssuerSerialKey(const CERT_INFO& aInfo) {
  const std::string_view serial = SignificantSerial(aInfo.SerialNumber);
  const uint32_t length = uint32_t(serial.size());
  std::string key(reinterpret_cast<const char*>(&length), sizeof length);
  key.append(serial);
  if (aInfo.Issuer.cbData) key.append(reinterpret_cast<const char*>(aInfo.Issuer.pbData), aInfo.Issuer.cbData);
  return key;
}

}  // namespace

// Every change of a store's certificates or CRLs gives it a new version,
// unique in the process: equal versions mean equal content.
uint64_t NextStoreVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<TStoreView> TStore::CurrentView() {
  if (std::shared_ptr<TStoreView> kept = View.Load(); kept && kept->Version == Version.load(std::memory_order_acquire))
    return kept;
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  std::shared_ptr<TStoreView> kept = View.Load();
  const uint64_t version = Version.load(std::memory_order_relaxed);
  if (!kept || kept->Version != version) {
    auto v = std::make_shared<TStoreView>();
    v->Version = version;
    v->Owner = weak_from_this();
    v->Certs = Certs;
    v->Crls = Crls;
    v->FirstByIssuerSerial.reserve(Certs.size());
    for (size_t i = 0; i < Certs.size(); ++i) v->FirstByIssuerSerial.emplace(IssuerSerialKey(Certs[i]->Info), i);
    kept = std::move(v);
    View.Store(kept);
  }
  return kept;
}

void TStore::Save(const TCertData& d) {
  if (Folder.empty()) return;
  const std::string base = Folder + "/" + HexUpper(d.Thumb);
  Require(cx::SafeWriteFile(base + ".cer", d.Der).Ok(), NTE_FAIL);
  if (const std::optional<std::string> link = d.Props.Find(CERT_KEY_PROV_INFO_PROP_ID))
    Require(cx::SafeWriteFile(base + ".key", *link).Ok(), NTE_FAIL);
  else
    unlink((base + ".key").c_str());
}

void TStore::Unsave(const std::string& thumb, const char* ext) {
  if (Folder.empty()) return;
  const std::string base = Folder + "/" + HexUpper(thumb);
  unlink((base + ext).c_str());
  if (std::strcmp(ext, ".cer") == 0) unlink((base + ".key").c_str());
}

void TStore::SaveCrl(const TCrlData& d) {
  if (Folder.empty()) return;
  Require(cx::SafeWriteFile(Folder + "/" + HexUpper(d.Thumb) + ".crl", d.Der).Ok(), NTE_FAIL);
}

namespace {

// Open handles by the store's address.
TAddressMap<TStore, std::shared_ptr<TStore>> gOpen;

std::mutex gSystemMutex;
std::map<std::string, std::weak_ptr<TStore>> gSystem;  // system stores by folder

// Set while the process ends, before the tables of this file are destroyed
// (by the sentinel at its end): a caller's static objects may still close
// stores then, and the ending process releases them.
bool gStoreTablesGone = false;

}  // namespace

std::shared_ptr<TStore> StoreOf(HCERTSTORE h) {
  return gOpen.Read(h, [&](const auto& aOpen) {
    auto it = aOpen.find(static_cast<TStore*>(h));
    Require(it != aOpen.end(), CAPI_ERROR_INVALID_HANDLE);
    return it->second;
  });
}

namespace {

HCERTSTORE OpenHandle(const std::shared_ptr<TStore>& s) {
  return gOpen.Write(s.get(), [&](auto& aOpen) {
    ++s->Handles;
    aOpen[s.get()] = s;
    return static_cast<HCERTSTORE>(s.get());
  });
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::shared_ptr<TStore> SystemStore(std::u16string_view name) {
  const std::u16string folded = FoldCase(name);
  Require(folded == u"my" || folded == u"root", CRYPT_E_NOT_FOUND);
  const std::string folder = Home() + "/stores/" + (folded == u"my" ? "MY" : "ROOT");
  std::lock_guard<std::mutex> lock(gSystemMutex);
  if (auto s = gSystem[folder].lock()) return s;
  MakeHome();
  mkdir((Home() + "/stores").c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  auto s = std::make_shared<TStore>();
  s->Folder = folder;
  if (DIR* dir = opendir(folder.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = folder + "/" + n;
      const std::string bytes = ReadAll(path);
      try {
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cer") == 0) {
          auto d = DecodeCert(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
          const std::string link = ReadAll(folder + "/" + n.substr(0, n.size() - 4) + ".key");
          if (!link.empty()) d->Props.Set(CERT_KEY_PROV_INFO_PROP_ID, link);
          s->Certs.push_back(d);
        } else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".crl") == 0) {
          s->Crls.push_back(DecodeCrl(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size())));
        }
      } catch (const TCapiError&) {
        // an unreadable file is no certificate
      }
    }
  }
  s->Changed();
  gSystem[folder] = s;
  return s;
}

PCCERT_CONTEXT MakeCertCtx(std::shared_ptr<TCertData> d, std::shared_ptr<TStore> store) {
  auto* c = new TCertCtx;
  c->Data = std::move(d);
  c->Store = std::move(store);
  c->C.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->C.pbCertEncoded = reinterpret_cast<BYTE*>(c->Data->Der.data());
  c->C.cbCertEncoded = DWORD(c->Data->Der.size());
  c->C.pCertInfo = &c->Data->Info;
  c->C.hCertStore = c->Store.get();
  return &c->C;
}

PCCERT_CONTEXT LoneCertCtx(std::shared_ptr<TCertData> d) {
  auto store = std::make_shared<TStore>();
  store->Certs.push_back(d);
  store->Changed();
  return MakeCertCtx(std::move(d), std::move(store));
}

namespace {

PCCRL_CONTEXT MakeCrlCtx(std::shared_ptr<TCrlData> d, std::shared_ptr<TStore> store) {
  auto* c = new TCrlCtx;
  c->Data = std::move(d);
  c->Store = std::move(store);
  c->C.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->C.pbCrlEncoded = reinterpret_cast<BYTE*>(c->Data->Der.data());
  c->C.cbCrlEncoded = DWORD(c->Data->Der.size());
  c->C.pCrlInfo = &c->Data->Info;
  c->C.hCertStore = c->Store.get();
  return &c->C;
}

}  // namespace

TCertCtx* CertCtx(PCCERT_CONTEXT c) {
  Require(c != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  return reinterpret_cast<TCertCtx*>(const_cast<CERT_CONTEXT*>(c));
}

namespace {

TCrlCtx* CrlCtx(PCCRL_CONTEXT c) {
  Require(c != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  return reinterpret_cast<TCrlCtx*>(const_cast<CRL_CONTEXT*>(c));
}

void Release(TCertCtx* c) {
  if (c && --c->Refs == 0) delete c;
}
void Release(TCrlCtx* c) {
  if (c && --c->Refs == 0) delete c;
}

// A fresh entry with the same bytes and the properties a copy keeps (the
// key context is kept by the store it was set in only when it is memory):
// the properties as they are now, its own from then on.
std::shared_ptr<TCertData> CopyForStore(const TCertData& from, const TStore& to) {
  auto d = DecodeCert(reinterpret_cast<const BYTE*>(from.Der.data()), DWORD(from.Der.size()));
  std::map<DWORD, std::string> props = from.Props.All();
  if (!to.Folder.empty()) props.erase(CERT_KEY_CONTEXT_PROP_ID);
  d->Props.AddMissing(props);
  return d;
}

}  // namespace
}  // namespace capi

using namespace capi;

// ---- Contexts ----

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                                const BYTE* pbCertEncoded,
                                                                DWORD cbCertEncoded) {
  return Guard<PCCERT_CONTEXT>(nullptr,
                               [&]() -> PCCERT_CONTEXT { return LoneCertCtx(DecodeCert(pbCertEncoded, cbCertEncoded)); });
}

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  ++CertCtx(pCertContext)->Refs;
  return pCertContext;
}

CX_EXPORT BOOL CAPI_CALL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext) Release(CertCtx(pCertContext));
  return TRUE;
}

CX_EXPORT PCCRL_CONTEXT CAPI_CALL CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                                       DWORD cbCrlEncoded) {
  return Guard<PCCRL_CONTEXT>(nullptr, [&]() -> PCCRL_CONTEXT {
    auto d = DecodeCrl(pbCrlEncoded, cbCrlEncoded);
    auto store = std::make_shared<TStore>();
    store->Crls.push_back(d);
    store->Changed();
    return MakeCrlCtx(d, store);
  });
}

CX_EXPORT BOOL CAPI_CALL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
  if (pCrlContext) Release(CrlCtx(pCrlContext));
  return TRUE;
}

CX_EXPORT BOOL CAPI_CALL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                                PCERT_INFO pCertId2) {
  if (!pCertId1 || !pCertId2) return FALSE;
  return SameIssuerAndSerial(*pCertId1, *pCertId2) ? TRUE : FALSE;
}

CX_EXPORT BOOL CAPI_CALL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo,
                                                 BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pCertInfo != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < pCertInfo->cExtension; ++i) {
      const CERT_EXTENSION& e = pCertInfo->rgExtension[i];
      if (std::strcmp(e.pszObjId, "2.5.29.15") != 0) continue;
      const unsigned char* p = e.Value.pbData;
      ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, long(e.Value.cbData));
      Require(bits != nullptr, CRYPT_E_ASN1_BADTAG);
      if (pbKeyUsage) {
        std::memset(pbKeyUsage, 0, cbKeyUsage);
        std::memcpy(pbKeyUsage, ASN1_STRING_get0_data(bits),
                    std::min<size_t>(cbKeyUsage, size_t(ASN1_STRING_length(bits))));
      }
      ASN1_BIT_STRING_free(bits);
      return TRUE;
    }
    if (pbKeyUsage) std::memset(pbKeyUsage, 0, cbKeyUsage);
    SetError(0);
    return FALSE;
  });
}

// ---- Stores ----

CX_EXPORT HCERTSTORE CAPI_CALL CertOpenStore(const char* lpszStoreProvider, DWORD dwEncodingType,
                                             HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                             const void* pvPara) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) return OpenHandle(std::make_shared<TStore>());
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
      Require(pvPara != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      return OpenHandle(SystemStore(static_cast<const char16_t*>(pvPara)));
    }
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A) {
      Require(pvPara != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      return OpenHandle(SystemStore(plat::AnsiToUtf16(static_cast<const char*>(pvPara))));
    }
    Fail(CRYPT_E_UNKNOWN_ALGO);
  });
}

CX_EXPORT HCERTSTORE CAPI_CALL CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, const char16_t* szSubsystemProtocol) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    Require(szSubsystemProtocol != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    return OpenHandle(SystemStore(szSubsystemProtocol));
  });
}

CX_EXPORT HCERTSTORE CAPI_CALL CertDuplicateStore(HCERTSTORE hCertStore) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE { return OpenHandle(StoreOf(hCertStore)); });
}

CX_EXPORT BOOL CAPI_CALL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  if (!hCertStore || gStoreTablesGone) return TRUE;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<TStore> keep;  // freed outside the lock
    gOpen.Write(hCertStore, [&](auto& aOpen) {
      auto it = aOpen.find(static_cast<TStore*>(hCertStore));
      Require(it != aOpen.end(), CAPI_ERROR_INVALID_HANDLE);
      if (--it->second->Handles == 0) {
        keep = it->second;
        aOpen.erase(it);
      }
    });
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                          DWORD dwAddDisposition,
                                                          PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto store = StoreOf(hCertStore);
    TCertCtx* src = CertCtx(pCertContext);
    std::lock_guard<std::recursive_mutex> lock(store->Mutex);
    // Entries of the same issuer and serial (ADD_ALWAYS: the same bytes, as
    // the system stores are keyed by thumbprint).
    auto same = std::find_if(store->Certs.begin(), store->Certs.end(), [&](const auto& d) {
      return dwAddDisposition == CERT_STORE_ADD_ALWAYS ? d->Thumb == src->Data->Thumb
                                                       : SameIssuerAndSerial(d->Info, src->Data->Info);
    });
    std::shared_ptr<TCertData> entry;
    switch (dwAddDisposition) {
      case CERT_STORE_ADD_NEW:
        Require(same == store->Certs.end(), CRYPT_E_EXISTS);
        break;
      case CERT_STORE_ADD_USE_EXISTING:
        if (same != store->Certs.end()) entry = *same;
        break;
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
      case CERT_STORE_ADD_ALWAYS:
        break;
      case CERT_STORE_ADD_NEWER:
      case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
        if (same != store->Certs.end())
          Require(Ticks(src->Data->Info.NotBefore) > Ticks((*same)->Info.NotBefore), CRYPT_E_EXISTS);
        break;
      default:
        Fail(CAPI_ERROR_INVALID_PARAMETER);
    }
    if (!entry) {
      entry = CopyForStore(*src->Data, *store);
      if (same != store->Certs.end()) {
        if (dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
            dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
          entry->Props.AddMissing((*same)->Props.All());
        if ((*same)->Thumb != entry->Thumb) store->Unsave((*same)->Thumb, ".cer");
        *same = entry;
      } else {
        store->Certs.push_back(entry);
      }
      store->Changed();
      store->Save(*entry);
    }
    if (ppStoreContext) *ppStoreContext = MakeCertCtx(entry, store);
    return TRUE;
  });
}

// Enumeration of a store's certificates or CRLs: the entry after the one of
// aPrev (the first without one) as a new context, made by aMake under the
// store's lock. aPrev is released in every case, as the platform does.
template <class TCtxT, class TStoreT, class TEntries, class TMake>
auto NextInStore(TCtxT* aPrev, TStoreT& aStore, TEntries& aEntries, TMake aMake) {
  struct TFree {
    TCtxT* P;
    ~TFree() { Release(P); }
  } freePrev{aPrev};
  std::lock_guard<std::recursive_mutex> lock(aStore.Mutex);
  size_t at = 0;
  if (aPrev) {
    auto it = std::find(aEntries.begin(), aEntries.end(), aPrev->Data);
    Require(it != aEntries.end(), CRYPT_E_NOT_FOUND);
    at = size_t(it - aEntries.begin()) + 1;
  }
  Require(at < aEntries.size(), CRYPT_E_NOT_FOUND);
  return aMake(aEntries[at]);
}

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                               PCCERT_CONTEXT pPrevCertContext) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    TCertCtx* prev = pPrevCertContext ? CertCtx(pPrevCertContext) : nullptr;
    auto store = StoreOf(hCertStore);
    return NextInStore(prev, *store, store->Certs, [&](auto& aEntry) { return MakeCertCtx(aEntry, store); });
  });
}

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                              DWORD dwFindFlags, DWORD dwFindType,
                                                              const void* pvFindPara,
                                                              PCCERT_CONTEXT pPrevCertContext) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    TCertCtx* prev = pPrevCertContext ? CertCtx(pPrevCertContext) : nullptr;
    struct TFree {
      TCertCtx* P;
      ~TFree() { Release(P); }
    } freePrev{prev};
    auto store = StoreOf(hCertStore);
    Require(pvFindPara != nullptr || dwFindType == CERT_FIND_ANY, CAPI_ERROR_INVALID_PARAMETER);
    std::u16string needle;
    if (dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W)
      needle = FoldCase(static_cast<const char16_t*>(pvFindPara));
    auto matches = [&](const TCertData& d) -> bool {
      switch (dwFindType) {
        case CERT_FIND_ANY:
          return true;
        case CERT_FIND_EXISTING: {
          auto* other = static_cast<PCCERT_CONTEXT>(pvFindPara);
          return other->cbCertEncoded == d.Der.size() &&
                 std::memcmp(other->pbCertEncoded, d.Der.data(), d.Der.size()) == 0;
        }
        case CERT_FIND_SHA1_HASH: {
          auto* h = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
          return h->cbData == d.Thumb.size() && std::memcmp(h->pbData, d.Thumb.data(), h->cbData) == 0;
        }
        case CERT_FIND_SUBJECT_CERT:
          return SameIssuerAndSerial(d.Info, *static_cast<const CERT_INFO*>(pvFindPara));
        case CERT_FIND_SUBJECT_NAME:
          return SameBlob(d.Info.Subject, *static_cast<const CERT_NAME_BLOB*>(pvFindPara));
        case CERT_FIND_ISSUER_NAME:
          return SameBlob(d.Info.Issuer, *static_cast<const CERT_NAME_BLOB*>(pvFindPara));
        case CERT_FIND_SUBJECT_STR_W:
        case CERT_FIND_ISSUER_STR_W: {
          const CERT_NAME_BLOB& n = dwFindType == CERT_FIND_SUBJECT_STR_W ? d.Info.Subject : d.Info.Issuer;
          return FoldCase(NameToText(n.pbData, n.cbData, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG))
                     .find(needle) != std::u16string::npos;
        }
        default:
          Fail(CAPI_ERROR_INVALID_PARAMETER);
      }
    };
    if (dwFindType == CERT_FIND_SUBJECT_CERT && !prev) {
      // The first of that issuer and serial, by the index of the store's
      // current view (its entries are the store's own).
      const std::shared_ptr<TStoreView> view = store->CurrentView();
      auto hit = view->FirstByIssuerSerial.find(IssuerSerialKey(*static_cast<const CERT_INFO*>(pvFindPara)));
      Require(hit != view->FirstByIssuerSerial.end(), CRYPT_E_NOT_FOUND);
      return MakeCertCtx(view->Certs[hit->second], store);
    }
    std::lock_guard<std::recursive_mutex> lock(store->Mutex);
    size_t at = 0;
    if (prev) {
      auto it = std::find(store->Certs.begin(), store->Certs.end(), prev->Data);
      Require(it != store->Certs.end(), CRYPT_E_NOT_FOUND);
      at = size_t(it - store->Certs.begin()) + 1;
    }
    for (; at < store->Certs.size(); ++at)
      if (matches(*store->Certs[at])) return MakeCertCtx(store->Certs[at], store);
    Fail(CRYPT_E_NOT_FOUND);
  });
}

CX_EXPORT BOOL CAPI_CALL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    TCertCtx* c = CertCtx(pCertContext);
    struct TFree {
      TCertCtx* P;
      ~TFree() { Release(P); }
    } freeIt{c};
    std::lock_guard<std::recursive_mutex> lock(c->Store->Mutex);
    auto& certs = c->Store->Certs;
    auto it = std::find(certs.begin(), certs.end(), c->Data);
    if (it != certs.end()) {
      certs.erase(it);
      c->Store->Changed();
      c->Store->Unsave(c->Data->Thumb, ".cer");
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                           DWORD dwFlags, const void* pvData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    TCertCtx* c = CertCtx(pCertContext);
    std::lock_guard<std::recursive_mutex> lock(c->Store->Mutex);
    std::string value;
    if (pvData) {
      if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        // Kept as text lines: container, provider, type, flags, key spec.
        auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
        const auto text = [](const char16_t* s) { return s ? plat::Utf16ToUtf8(s) : std::string(); };
        const std::string container = text(info->pwszContainerName), prov = text(info->pwszProvName);
        Require(container.find('\n') == std::string::npos && prov.find('\n') == std::string::npos,
                CAPI_ERROR_INVALID_PARAMETER);
        value = container + "\n" + prov + "\n" + std::to_string(info->dwProvType) + "\n" +
                std::to_string(info->dwFlags) + "\n" + std::to_string(info->dwKeySpec) + "\n";
      } else if (dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
        value.assign(static_cast<const char*>(pvData), sizeof(CERT_KEY_CONTEXT));
      } else {
        Fail(CAPI_ERROR_INVALID_PARAMETER);
      }
      c->Data->Props.Set(dwPropId, std::move(value));
    } else {
      c->Data->Props.Erase(dwPropId);
    }
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      auto& certs = c->Store->Certs;
      if (std::find(certs.begin(), certs.end(), c->Data) != certs.end()) c->Store->Save(*c->Data);
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                           void* pvData, DWORD* pcbData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    TCertCtx* c = CertCtx(pCertContext);
    BYTE* out = static_cast<BYTE*>(pvData);
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
      ReturnBytes(c->Data->Thumb.data(), c->Data->Thumb.size(), out, pcbData);
      return TRUE;
    }
    const std::optional<std::string> value = c->Data->Props.Find(dwPropId);
    Require(value.has_value(), CRYPT_E_NOT_FOUND);
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
      ReturnBytes(value->data(), value->size(), out, pcbData);
      return TRUE;
    }
    // The key link as one block: the record, then its two names.
    std::istringstream in(*value);
    std::string container, prov, type, flags, spec;
    std::getline(in, container);
    std::getline(in, prov);
    std::getline(in, type);
    std::getline(in, flags);
    std::getline(in, spec);
    const std::u16string wc = plat::Utf8ToUtf16(container), wp = plat::Utf8ToUtf16(prov);
    const size_t size = sizeof(CRYPT_KEY_PROV_INFO) + (wc.size() + 1 + wp.size() + 1) * sizeof(char16_t);
    std::vector<BYTE> block(size);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
    info->dwProvType = DWORD(std::stoul(type.empty() ? "0" : type));
    info->dwFlags = DWORD(std::stoul(flags.empty() ? "0" : flags));
    info->dwKeySpec = DWORD(std::stoul(spec.empty() ? "0" : spec));
    Require(pcbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    if (!out) {
      *pcbData = DWORD(size);
      return TRUE;
    }
    if (*pcbData < size) {
      *pcbData = DWORD(size);
      Fail(CAPI_ERROR_MORE_DATA);
    }
    auto* names = reinterpret_cast<char16_t*>(out + sizeof(CRYPT_KEY_PROV_INFO));
    std::memcpy(names, wc.c_str(), (wc.size() + 1) * sizeof(char16_t));
    std::memcpy(names + wc.size() + 1, wp.c_str(), (wp.size() + 1) * sizeof(char16_t));
    info->pwszContainerName = names;
    info->pwszProvName = names + wc.size() + 1;
    std::memcpy(out, info, sizeof(CRYPT_KEY_PROV_INFO));
    *pcbData = DWORD(size);
    return TRUE;
  });
}

namespace capi {
namespace {

// The value of a CRL's extension aOid, or nil without one.
const CRYPT_OBJID_BLOB* CrlExtensionValue(const TCrlData& aCrl, const char* aOid) {
  for (const CERT_EXTENSION& e : aCrl.Ext)
    if (std::strcmp(e.pszObjId, aOid) == 0) return &e.Value;
  return nullptr;
}

// Whether two CRLs may be of one issuer key by what they say of
// themselves: the same issuer name (RFC 5280 7.1), and the same authority
// key identifier where both carry one.
bool MayBeOfOneKey(const TCrlData& aOne, const TCrlData& aOther) {
  if (!SameName(aOne.Info.Issuer, aOther.Info.Issuer)) return false;
  const CRYPT_OBJID_BLOB* one = CrlExtensionValue(aOne, "2.5.29.35");
  const CRYPT_OBJID_BLOB* other = CrlExtensionValue(aOther, "2.5.29.35");
  return !one || !other || SameBlob(*one, *other);
}

// Whether two CRLs may be versions of one CRL: of one key, and both
// complete or both delta.
bool MayBeVersions(const TCrlData& aOne, const TCrlData& aOther) {
  return aOne.Facts.Delta == aOther.Facts.Delta && MayBeOfOneKey(aOne, aOther);
}

// Whether a certificate of aCerts of the CRLs' issuer name verifies one of
// them and not the other: they are CRLs of two keys of one name (a CA's
// key change), or one of them no key of that certificate signed. Without
// such a certificate the keys cannot be told apart.
bool ToldApart(const std::vector<std::shared_ptr<TCertData>>& aCerts, TCrlData& aOne, TCrlData& aOther) {
  for (const auto& c : aCerts)
    if (SameName(c->Info.Subject, aOne.Info.Issuer) && CrlSignedBy(aOne, *c) != CrlSignedBy(aOther, *c)) return true;
  return false;
}

// The seconds since 1970 now.
int64_t NowSeconds() { return int64_t(std::time(nullptr)); }

}  // namespace
}  // namespace capi

CX_EXPORT BOOL CAPI_CALL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                                  DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto store = StoreOf(hCertStore);
    TCrlCtx* src = CrlCtx(pCrlContext);
    TOsslErrorScope scope;
    // CRLs of one issuer key are told by their issuer name and authority
    // key identifier, and apart by a certificate of the store that verifies
    // one and not the other (another key of the same CA name, or no key of
    // it). The signatures are checked on the store as it is now before its
    // lock is taken; only a CRL or certificate added meanwhile is checked
    // under it.
    const bool always = dwAddDisposition == CERT_STORE_ADD_ALWAYS;
    const bool newer =
        dwAddDisposition == CERT_STORE_ADD_NEWER || dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
    if (!always) {
      const std::shared_ptr<TStoreView> view = store->CurrentView();
      for (const auto& d : view->Crls)
        if (MayBeOfOneKey(*d, *src->Data)) ToldApart(view->Certs, *d, *src->Data);
    }
    std::lock_guard<std::recursive_mutex> lock(store->Mutex);
    const auto ofOneKey = [&](const std::shared_ptr<TCrlData>& d) {
      return MayBeOfOneKey(*d, *src->Data) && !ToldApart(store->Certs, *d, *src->Data);
    };
    auto same = store->Crls.end();
    if (!newer)
      same = std::find_if(store->Crls.begin(), store->Crls.end(), [&](const auto& d) {
        return always ? d->Thumb == src->Data->Thumb : MayBeVersions(*d, *src->Data) && ofOneKey(d);
      });
    // Add newer: the CRLs of the key that the new one supersedes (CrlFacts.h).
    std::vector<size_t> replaced;
    std::shared_ptr<TCrlData> entry;
    switch (dwAddDisposition) {
      case CERT_STORE_ADD_NEW:
        Require(same == store->Crls.end(), CRYPT_E_EXISTS);
        break;
      case CERT_STORE_ADD_USE_EXISTING:
        if (same != store->Crls.end()) entry = *same;
        break;
      case CERT_STORE_ADD_NEWER:
      case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: {
        // Only a current CRL outranks or replaces CRLs of its key, and only
        // those of its scope (CrlFacts.h) that it is newer than (a later
        // thisUpdate, or the same second and a higher CRL number); one of
        // the same number stands beside them. Any other CRL (not current,
        // of another scope, delta, with a critical extension not handled,
        // unreadable) is kept beside the others and replaces nothing.
        // The store's CRLs of the new one's key, by the framework's one
        // step (cx::HeldCrlsOfKey): this store tells keys apart by the
        // certificates it holds.
        std::vector<bool> ofKey(store->Crls.size());
        std::vector<cx::THeldCrl> heldCrls;
        for (size_t i = 0; i < store->Crls.size(); ++i) {
          const auto& d = store->Crls[i];
          ofKey[i] = ofOneKey(d);
          Require(!ofKey[i] || d->Thumb != src->Data->Thumb, CRYPT_E_EXISTS);
          heldCrls.push_back({d->HasFacts ? &d->Facts : nullptr, d->Der});
        }
        if (!src->Data->HasFacts) break;
        const cx::TCrlIntake intake = cx::JudgeCrlIntakeOfKey(
            src->Data->Facts, src->Data->Der, heldCrls, [&](size_t i) { return bool(ofKey[i]); }, NowSeconds());
        Require(intake.Verdict != cx::TCrlIntakeVerdict::Older, CRYPT_E_EXISTS);
        if (intake.Verdict == cx::TCrlIntakeVerdict::Take) replaced = intake.Replaced;
        break;
      }
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
      case CERT_STORE_ADD_ALWAYS:
        break;
      default:
        Fail(CAPI_ERROR_INVALID_PARAMETER);
    }
    if (same != store->Crls.end()) replaced.push_back(size_t(same - store->Crls.begin()));
    if (!entry) {
      // A CRL record never changes once decoded: the store shares it. It
      // takes the place of the first CRL it replaces.
      entry = src->Data;
      std::sort(replaced.begin(), replaced.end());
      for (size_t i : replaced)
        if (store->Crls[i]->Thumb != entry->Thumb) store->Unsave(store->Crls[i]->Thumb, ".crl");
      if (replaced.empty()) {
        store->Crls.push_back(entry);
      } else {
        store->Crls[replaced.front()] = entry;
        for (size_t k = replaced.size(); k-- > 1;) store->Crls.erase(store->Crls.begin() + ptrdiff_t(replaced[k]));
      }
      store->Changed();
      store->SaveCrl(*entry);
    }
    if (ppStoreContext) *ppStoreContext = MakeCrlCtx(entry, store);
    return TRUE;
  });
}

CX_EXPORT PCCRL_CONTEXT CAPI_CALL CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
  return Guard<PCCRL_CONTEXT>(nullptr, [&]() -> PCCRL_CONTEXT {
    TCrlCtx* prev = pPrevCrlContext ? CrlCtx(pPrevCrlContext) : nullptr;
    auto store = StoreOf(hCertStore);
    return NextInStore(prev, *store, store->Crls, [&](auto& aEntry) { return MakeCrlCtx(aEntry, store); });
  });
}

CX_EXPORT BOOL CAPI_CALL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                                                  void* pvReserved, PCRL_ENTRY* ppCrlEntry) {
  if (ppCrlEntry) *ppCrlEntry = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    TCertCtx* c = CertCtx(pCert);
    TCrlCtx* crl = CrlCtx(pCrlContext);
    Require(ppCrlEntry != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    if (!SameName(c->Data->Info.Issuer, crl->Data->Info.Issuer)) return TRUE;
    for (CRL_ENTRY& e : crl->Data->Entries)
      if (SignificantSerial(e.SerialNumber) == SignificantSerial(c->Data->Info.SerialNumber)) {
        *ppCrlEntry = &e;
        break;
      }
    return TRUE;
  });
}

// TRUE when the certificate (issuer and serial) is on none of the CRLs;
// else FALSE with CRYPT_E_REVOKED. A CRL of another issuer does not list it.
CX_EXPORT BOOL CAPI_CALL CertVerifyCRLRevocation(DWORD dwCertEncodingType, PCERT_INFO pCertId, DWORD cCrlInfo,
                                                 PCRL_INFO rgpCrlInfo[]) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pCertId != nullptr && (cCrlInfo == 0 || rgpCrlInfo != nullptr), CAPI_ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < cCrlInfo; ++i) {
      const CRL_INFO* crl = rgpCrlInfo[i];
      if (!crl || !SameName(crl->Issuer, pCertId->Issuer)) continue;
      for (DWORD j = 0; j < crl->cCRLEntry; ++j)
        if (SignificantSerial(crl->rgCRLEntry[j].SerialNumber) == SignificantSerial(pCertId->SerialNumber))
          Fail(CRYPT_E_REVOKED);
    }
    return TRUE;
  });
}

namespace capi {
namespace {
TTablesSentinel gStoreTablesSentinel{gStoreTablesGone};  // defined last: destroyed first
}  // namespace
}  // namespace capi
