// Certificate and CRL contexts, certificate stores and names as text: the
// crypt32 half of the library over OpenSSL.
//
// A store holds entries (the DER bytes, the decoded record and the
// properties); a context is a reference-counted view of one entry that
// keeps its store alive. The user's system stores "MY" and "ROOT" live in
// the home as one file per certificate or CRL, named by its SHA-1
// thumbprint, written through on every change.
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "SafeFile.h"
#include "capi_cms.h"
#include "capi_codec.h"
#include "capi_core.h"
#include "platform/platform.h"

// The record-type names of the platform header that are OpenSSL types here.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace capi {
namespace {

using TBytes = std::string;

// ---- Decoded records ----

// Owns the memory the platform records point into.
struct TArena {
  std::deque<std::string> Blobs;
  BYTE* Keep(std::string bytes) {
    Blobs.push_back(std::move(bytes));
    Blobs.back().push_back('\0');  // OID texts need their terminator
    return reinterpret_cast<BYTE*>(Blobs.back().data());
  }
  CRYPT_DATA_BLOB Blob(const std::string& bytes) {
    return CRYPT_DATA_BLOB{DWORD(bytes.size()), Keep(bytes)};
  }
  char* Oid(const ASN1_OBJECT* obj) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, obj, 1);
    return reinterpret_cast<char*>(Keep(text));
  }
};

}  // namespace

// A serial number as the platform keeps it: the DER INTEGER's content bytes
// in reverse order, the sign byte included.
std::string SerialBytes(const ASN1_INTEGER* serial) {
  const std::string der = Der(serial, i2d_ASN1_INTEGER);
  size_t at = 1;
  size_t len = static_cast<unsigned char>(der[at++]);
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[at++]);
  }
  std::string content = der.substr(at, len);
  std::reverse(content.begin(), content.end());
  return content;
}

namespace {


FILETIME FileTime(const ASN1_TIME* t) {
  FILETIME ft{};
  if (!t) return ft;
  struct tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return ft;
  const int64_t secs = int64_t(timegm(&tm));
  const uint64_t ticks = uint64_t(secs + 11644473600LL) * 10000000ULL;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return ft;
}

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

bool SameIssuerAndSerial(const CERT_INFO& a, const CERT_INFO& b) {
  return SameBlob(a.Issuer, b.Issuer) && SignificantSerial(a.SerialNumber) == SignificantSerial(b.SerialNumber);
}


// One certificate of a store: its bytes, record and properties.
struct TCertData {
  TBytes Der;
  std::string Thumb;  // SHA-1
  TArena Arena;
  CERT_INFO Info{};
  std::vector<CERT_EXTENSION> Ext;
  std::map<DWORD, std::string> Props;  // 2: packed key link text; 5: CERT_KEY_CONTEXT bytes
  TCertData() = default;
  TCertData(const TCertData&) = delete;
  TCertData& operator=(const TCertData&) = delete;
};

std::shared_ptr<TCertData> DecodeCert(const BYTE* der, DWORD len) {
  Require(der != nullptr && len > 0, CRYPT_E_ASN1_BADTAG);
  InitCrypto();
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, long(len));
  Require(x != nullptr, CRYPT_E_ASN1_BADTAG);
  auto d = std::make_shared<TCertData>();
  try {
    d->Der.assign(reinterpret_cast<const char*>(der), size_t(p - der));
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
  } catch (...) {
    X509_free(x);
    throw;
  }
  X509_free(x);
  return d;
}

// One CRL: its bytes and record, its revoked serials indexed, and whether
// its signature holds under each issuer certificate it was checked with
// (each CRL and issuer once). Nothing but that record changes once decoded,
// so stores share it.
struct TCrlData {
  TBytes Der;
  std::string Thumb;
  TArena Arena;
  CRL_INFO Info{};
  std::vector<CERT_EXTENSION> Ext;
  std::deque<std::vector<CERT_EXTENSION>> EntryExt;
  std::vector<CRL_ENTRY> Entries;
  // The serials of the entries without their high-order zero bytes (views
  // of the arena's blobs).
  std::unordered_set<std::string_view> Revoked;
  bool Delta = false;            // a delta CRL: not used on its own
  bool CriticalUnknown = false;  // a critical extension chain checks do not handle
  std::mutex SignedMutex;
  std::map<std::string, bool> SignedBy;  // issuer thumbprint: the signature holds
};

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
      for (const CERT_EXTENSION& x : d->EntryExt.back())
        if (x.fCritical && std::strcmp(x.pszObjId, "2.5.29.29") != 0) d->CriticalUnknown = true;
      e.cExtension = DWORD(d->EntryExt.back().size());
      e.rgExtension = d->EntryExt.back().empty() ? nullptr : d->EntryExt.back().data();
      d->Entries.push_back(e);
    }
    ci.cCRLEntry = DWORD(d->Entries.size());
    ci.rgCRLEntry = d->Entries.empty() ? nullptr : d->Entries.data();
    d->Revoked.reserve(d->Entries.size());
    for (const CRL_ENTRY& e : d->Entries) d->Revoked.insert(SignificantSerial(e.SerialNumber));
    d->Ext = Extensions(d->Arena, X509_CRL_get0_extensions(c));
    // Critical extensions handled: issuing distribution point, authority
    // key identifier, delta CRL indicator.
    for (const CERT_EXTENSION& x : d->Ext) {
      if (std::strcmp(x.pszObjId, "2.5.29.27") == 0) d->Delta = true;
      if (x.fCritical && std::strcmp(x.pszObjId, "2.5.29.28") != 0 && std::strcmp(x.pszObjId, "2.5.29.35") != 0 &&
          std::strcmp(x.pszObjId, "2.5.29.27") != 0)
        d->CriticalUnknown = true;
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

struct TStore;

struct TCertCtx {
  CERT_CONTEXT C{};  // first: the platform pointer is the object's address
  std::atomic<int> Refs{1};
  std::shared_ptr<TCertData> Data;
  std::shared_ptr<TStore> Store;
};

struct TCrlCtx {
  CRL_CONTEXT C{};
  std::atomic<int> Refs{1};
  std::shared_ptr<TCrlData> Data;
  std::shared_ptr<TStore> Store;
};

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

// Every change of a store's certificates or CRLs gives it a new version,
// unique in the process: equal versions mean equal content.
uint64_t NextStoreVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What a store held at one version, shared by every chain check that reads
// it while it stays so.
struct TStore;
struct TStoreView {
  uint64_t Version = 0;
  std::weak_ptr<TStore> Owner;
  std::vector<std::shared_ptr<TCertData>> Certs;
  std::vector<std::shared_ptr<TCrlData>> Crls;
  // The position of the first certificate of each issuer and serial.
  std::unordered_map<std::string, size_t> FirstByIssuerSerial;
  TStoreView() = default;
  TStoreView(const TStoreView&) = delete;
  TStoreView& operator=(const TStoreView&) = delete;
};

struct TStore : std::enable_shared_from_this<TStore> {
  std::recursive_mutex Mutex;
  std::string Folder;  // system stores: where the files are; empty for memory
  std::vector<std::shared_ptr<TCertData>> Certs;
  std::vector<std::shared_ptr<TCrlData>> Crls;
  int Handles = 0;  // open handles (guarded by gStoresMutex)
  // Under Mutex: the version of Certs and Crls, renewed by every change,
  // and the view of the last version a chain check asked for.
  uint64_t Version = NextStoreVersion();
  std::shared_ptr<TStoreView> View;

  void Changed() { Version = NextStoreVersion(); }
  std::shared_ptr<TStoreView> CurrentView() {
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    if (!View || View->Version != Version) {
      auto v = std::make_shared<TStoreView>();
      v->Version = Version;
      v->Owner = weak_from_this();
      v->Certs = Certs;
      v->Crls = Crls;
      v->FirstByIssuerSerial.reserve(Certs.size());
      for (size_t i = 0; i < Certs.size(); ++i) v->FirstByIssuerSerial.emplace(IssuerSerialKey(Certs[i]->Info), i);
      View = std::move(v);
    }
    return View;
  }

  void Save(const TCertData& d) {
    if (Folder.empty()) return;
    const std::string base = Folder + "/" + HexUpper(d.Thumb);
    Require(cx::SafeWriteFile(base + ".cer", d.Der).Ok(), NTE_FAIL);
    auto link = d.Props.find(CERT_KEY_PROV_INFO_PROP_ID);
    if (link != d.Props.end())
      Require(cx::SafeWriteFile(base + ".key", link->second).Ok(), NTE_FAIL);
    else
      unlink((base + ".key").c_str());
  }
  void Unsave(const std::string& thumb, const char* ext) {
    if (Folder.empty()) return;
    const std::string base = Folder + "/" + HexUpper(thumb);
    unlink((base + ext).c_str());
    if (std::strcmp(ext, ".cer") == 0) unlink((base + ".key").c_str());
  }
  void SaveCrl(const TCrlData& d) {
    if (Folder.empty()) return;
    Require(cx::SafeWriteFile(Folder + "/" + HexUpper(d.Thumb) + ".crl", d.Der).Ok(), NTE_FAIL);
  }
};

std::mutex gStoresMutex;
std::map<TStore*, std::shared_ptr<TStore>> gOpen;      // open handles
std::map<std::string, std::weak_ptr<TStore>> gSystem;  // system stores by folder

// Set while the process ends, before the tables of this file are destroyed
// (by the sentinel at its end): a caller's static objects may still close
// stores or free chain engines then, and the ending process releases them.
bool gTablesGone = false;

std::shared_ptr<TStore> StoreOf(HCERTSTORE h) {
  std::lock_guard<std::mutex> lock(gStoresMutex);
  auto it = gOpen.find(static_cast<TStore*>(h));
  Require(it != gOpen.end(), CAPI_ERROR_INVALID_HANDLE);
  return it->second;
}

HCERTSTORE OpenHandle(const std::shared_ptr<TStore>& s) {
  std::lock_guard<std::mutex> lock(gStoresMutex);
  ++s->Handles;
  gOpen[s.get()] = s;
  return s.get();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::shared_ptr<TStore> SystemStore(std::u16string_view name) {
  const std::u16string folded = FoldCase(name);
  Require(folded == u"my" || folded == u"root", CRYPT_E_NOT_FOUND);
  const std::string folder = Home() + "/stores/" + (folded == u"my" ? "MY" : "ROOT");
  std::lock_guard<std::mutex> lock(gStoresMutex);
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
          if (!link.empty()) d->Props[CERT_KEY_PROV_INFO_PROP_ID] = link;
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

TCertCtx* CertCtx(PCCERT_CONTEXT c) {
  Require(c != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  return reinterpret_cast<TCertCtx*>(const_cast<CERT_CONTEXT*>(c));
}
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
// key context is kept by the store it was set in only when it is memory).
std::shared_ptr<TCertData> CopyForStore(const TCertData& from, const TStore& to) {
  auto d = DecodeCert(reinterpret_cast<const BYTE*>(from.Der.data()), DWORD(from.Der.size()));
  d->Props = from.Props;
  if (!to.Folder.empty()) d->Props.erase(CERT_KEY_CONTEXT_PROP_ID);
  return d;
}

// ---- Names as text ----

struct TAttrName {
  const char* Oid;
  const char16_t* Short;
};
constexpr TAttrName kAttrNames[] = {
    {"2.5.4.3", u"CN"},      {"2.5.4.4", u"SN"},  {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},       {"2.5.4.7", u"L"},   {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},  {"2.5.4.10", u"O"},  {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},      {"2.5.4.42", u"G"},  {"2.5.4.43", u"I"},
    {"2.5.4.17", u"PostalCode"}, {"1.2.840.113549.1.9.1", u"E"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
};

std::u16string ValueText(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) return {};
  std::u16string out = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
  OPENSSL_free(utf8);
  return out;
}

std::u16string Quoted(const std::u16string& v, DWORD flags) {
  if (flags & CERT_NAME_STR_NO_QUOTING_FLAG) return v;
  bool quote = v.empty() || v.front() == u' ' || v.back() == u' ';
  for (char16_t c : v)
    if (std::u16string_view(u",+=\"\n<>#;").find(c) != std::u16string_view::npos) quote = true;
  if (!quote) return v;
  std::u16string out = u"\"";
  for (char16_t c : v) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

}  // namespace

// The text of an encoded name in the simple, OID or X.500 form.
std::u16string NameToText(const BYTE* der, DWORD len, DWORD strType) {
  InitCrypto();
  const unsigned char* p = der;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(len));
  Require(name != nullptr, CRYPT_E_ASN1_BADTAG);
  const DWORD form = strType & 0xFFFF;
  std::vector<std::u16string> rdns;
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    char oid[128] = {};
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    std::u16string attr;
    if (form == CERT_OID_NAME_STR) {
      attr = plat::Utf8ToUtf16(oid) + u"=";
    } else if (form == CERT_X500_NAME_STR) {
      const char16_t* shortName = nullptr;
      for (const TAttrName& a : kAttrNames)
        if (std::strcmp(a.Oid, oid) == 0) shortName = a.Short;
      attr = (shortName ? std::u16string(shortName) : u"OID." + plat::Utf8ToUtf16(oid)) + u"=";
    }
    attr += Quoted(ValueText(e), strType);
    const int set = X509_NAME_ENTRY_set(e);
    if (set == current && !rdns.empty() && !(strType & CERT_NAME_STR_NO_PLUS_FLAG))
      rdns.back() += u" + " + attr;
    else
      rdns.push_back(attr);
    current = set;
  }
  X509_NAME_free(name);
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  const std::u16string sep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? u"; "
                             : (strType & CERT_NAME_STR_CRLF_FLAG)    ? u"\r\n"
                                                                      : u", ";
  std::u16string out;
  for (size_t i = 0; i < rdns.size(); ++i) out += (i ? sep : u"") + rdns[i];
  return out;
}

}  // namespace capi

using namespace capi;

// ---- Contexts ----

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                                const BYTE* pbCertEncoded,
                                                                DWORD cbCertEncoded) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    auto d = DecodeCert(pbCertEncoded, cbCertEncoded);
    auto store = std::make_shared<TStore>();
    store->Certs.push_back(d);
    store->Changed();
    return MakeCertCtx(d, store);
  });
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
  if (!hCertStore || gTablesGone) return TRUE;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<TStore> keep;  // freed outside the lock
    std::lock_guard<std::mutex> lock(gStoresMutex);
    auto it = gOpen.find(static_cast<TStore*>(hCertStore));
    Require(it != gOpen.end(), CAPI_ERROR_INVALID_HANDLE);
    if (--it->second->Handles == 0) {
      keep = it->second;
      gOpen.erase(it);
    }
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
          for (const auto& [id, v] : (*same)->Props) entry->Props.emplace(id, v);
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
    std::lock_guard<std::recursive_mutex> lock(store->Mutex);
    if (dwFindType == CERT_FIND_SUBJECT_CERT && !prev) {
      // The first of that issuer and serial, by the index of the store's
      // current view (made under the same lock).
      const std::shared_ptr<TStoreView> view = store->CurrentView();
      auto hit = view->FirstByIssuerSerial.find(IssuerSerialKey(*static_cast<const CERT_INFO*>(pvFindPara)));
      Require(hit != view->FirstByIssuerSerial.end(), CRYPT_E_NOT_FOUND);
      return MakeCertCtx(store->Certs[hit->second], store);
    }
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
      c->Data->Props[dwPropId] = value;
    } else {
      c->Data->Props.erase(dwPropId);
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
    std::lock_guard<std::recursive_mutex> lock(c->Store->Mutex);
    auto it = c->Data->Props.find(dwPropId);
    Require(it != c->Data->Props.end(), CRYPT_E_NOT_FOUND);
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
      ReturnBytes(it->second.data(), it->second.size(), out, pcbData);
      return TRUE;
    }
    // The key link as one block: the record, then its two names.
    std::istringstream in(it->second);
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

CX_EXPORT BOOL CAPI_CALL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                                  DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto store = StoreOf(hCertStore);
    TCrlCtx* src = CrlCtx(pCrlContext);
    std::lock_guard<std::recursive_mutex> lock(store->Mutex);
    // CRLs of one issuer are the same CRL in different versions.
    auto same = std::find_if(store->Crls.begin(), store->Crls.end(), [&](const auto& d) {
      return dwAddDisposition == CERT_STORE_ADD_ALWAYS ? d->Thumb == src->Data->Thumb
                                                       : SameBlob(d->Info.Issuer, src->Data->Info.Issuer);
    });
    std::shared_ptr<TCrlData> entry;
    switch (dwAddDisposition) {
      case CERT_STORE_ADD_NEW:
        Require(same == store->Crls.end(), CRYPT_E_EXISTS);
        break;
      case CERT_STORE_ADD_USE_EXISTING:
        if (same != store->Crls.end()) entry = *same;
        break;
      case CERT_STORE_ADD_NEWER:
      case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
        if (same != store->Crls.end())
          Require(Ticks(src->Data->Info.ThisUpdate) > Ticks((*same)->Info.ThisUpdate), CRYPT_E_EXISTS);
        break;
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
      case CERT_STORE_ADD_ALWAYS:
        break;
      default:
        Fail(CAPI_ERROR_INVALID_PARAMETER);
    }
    if (!entry) {
      // A CRL record never changes once decoded: the store shares it.
      entry = src->Data;
      if (same != store->Crls.end()) {
        if ((*same)->Thumb != entry->Thumb) store->Unsave((*same)->Thumb, ".crl");
        *same = entry;
      } else {
        store->Crls.push_back(entry);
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
    if (!SameBlob(c->Data->Info.Issuer, crl->Data->Info.Issuer)) return TRUE;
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
      if (!crl || !SameBlob(crl->Issuer, pCertId->Issuer)) continue;
      for (DWORD j = 0; j < crl->cCRLEntry; ++j)
        if (SignificantSerial(crl->rgCRLEntry[j].SerialNumber) == SignificantSerial(pCertId->SerialNumber))
          Fail(CRYPT_E_REVOKED);
    }
    return TRUE;
  });
}

// ---- Names ----

CX_EXPORT DWORD CAPI_CALL CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                                         char16_t* psz, DWORD csz) {
  std::u16string text;
  try {
    if (pName) text = NameToText(pName->pbData, pName->cbData, dwStrType);
  } catch (...) {
    text.clear();
  }
  const DWORD need = DWORD(text.size() + 1);
  if (!psz || csz == 0) return need;
  const DWORD n = std::min<DWORD>(csz - 1, DWORD(text.size()));
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = 0;
  return n + 1;
}

// ---- Chains ----

namespace capi {
namespace {

// A chain engine: its trusted roots (a restricted root store, else the
// user's "ROOT") and the stores searched for issuers and CRLs.
struct TChainEngine {
  std::shared_ptr<TStore> Root;  // nil: the user's "ROOT", read at each chain
  std::vector<std::shared_ptr<TStore>> Additional;
};

std::mutex gEnginesMutex;
std::set<TChainEngine*> gEngines;

struct TChainHolder {
  CERT_CHAIN_CONTEXT Chain{};
  CERT_SIMPLE_CHAIN Simple{};
  PCERT_SIMPLE_CHAIN SimplePtr = &Simple;
  std::vector<CERT_CHAIN_ELEMENT> Elements;
  std::vector<PCERT_CHAIN_ELEMENT> ElementPtrs;
};
std::mutex gChainsMutex;
std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<TChainHolder>> gChains;

// The trust bits of an OpenSSL verification error.
DWORD TrustBits(int error) {
  switch (error) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    // No usable CRL: the revocation state is unknown, never fetched.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    default:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
  }
}

struct TVerifyState {
  std::map<int, DWORD> ByDepth;
  DWORD All = 0;
};
int gVerifyIndex = -1;

int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* state = static_cast<TVerifyState*>(X509_STORE_CTX_get_ex_data(ctx, gVerifyIndex));
  const DWORD bits = TrustBits(X509_STORE_CTX_get_error(ctx));
  state->All |= bits;
  state->ByDepth[X509_STORE_CTX_get_error_depth(ctx)] |= bits;
  return 1;  // go on: every fault is reported
}

X509* ToX509(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, long(der.size()));
}

X509_CRL* ToCrl(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509_CRL(nullptr, &p, long(der.size()));
}

uint64_t TicksOf(time_t t) { return uint64_t(int64_t(t) + 11644473600LL) * 10000000ULL; }

bool ValidAt(const TCertData& d, uint64_t when) {
  return Ticks(d.Info.NotBefore) <= when && when <= Ticks(d.Info.NotAfter);
}

constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// A chain from a certificate to its root: the entries, and the stores they
// were found in (a store that is gone gives its entry a store of its own).
struct TCheckedChain {
  std::vector<std::shared_ptr<TCertData>> Elements;
  std::vector<std::weak_ptr<TStore>> Owners;
};

// Chains whose check held, by the versions of the stores they were built
// from and the certificate's thumbprint: a change of any of those stores
// makes a new key. At most kMaxCheckedChains; emptied when full. Made on
// first use, after OpenSSL is set up, so that it is destroyed (with the
// certificates it holds) before OpenSSL's exit handler runs.
constexpr size_t kMaxCheckedChains = 4096;
struct TCheckedChains {
  std::mutex Mutex;
  std::unordered_map<std::string, std::shared_ptr<const TCheckedChain>> Chains;
};
TCheckedChains& CheckedChains() {
  static TCheckedChains checked;
  return checked;
}

// The chain kept under aKey while every certificate of it is valid at aWhen.
std::shared_ptr<const TCheckedChain> CheckedChain(const std::string& aKey, uint64_t aWhen) {
  std::shared_ptr<const TCheckedChain> chain;
  {
    TCheckedChains& checked = CheckedChains();
    std::lock_guard<std::mutex> lock(checked.Mutex);
    auto at = checked.Chains.find(aKey);
    if (at == checked.Chains.end()) return nullptr;
    chain = at->second;
  }
  for (const auto& e : chain->Elements)
    if (!ValidAt(*e, aWhen)) return nullptr;
  return chain;
}

// Builds the chain of aCert over the stores' views (the first the trusted
// roots) with OpenSSL, its faults into aState; a chain without fault is kept
// under aKey. Revocation is not looked at here. The certificates are
// decoded for this build only: a kept chain needs none of them again.
std::shared_ptr<const TCheckedChain> BuildChain(const std::vector<std::shared_ptr<TStoreView>>& aViews,
                                                const std::shared_ptr<TCertData>& aCert, LPFILETIME aTime,
                                                TVerifyState& aState, const std::string& aKey) {
  struct TStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
  };
  std::unique_ptr<X509_STORE, TOsslFree<X509_STORE_free>> trusted(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), TStackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, TOsslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  std::unique_ptr<X509, TOsslFree<X509_free>> leaf(ToX509(aCert->Der));
  Require(trusted && untrusted && ctx && leaf, NTE_NO_MEMORY);
  // Each decoded certificate with its entry and the view it came from.
  std::map<const X509*, std::pair<std::shared_ptr<TCertData>, const TStoreView*>> entries;
  for (size_t v = 0; v < aViews.size(); ++v)
    for (const auto& c : aViews[v]->Certs) {
      X509* x = ToX509(c->Der);
      if (!x) continue;
      entries.emplace(x, std::make_pair(c, aViews[v].get()));
      if (v == 0) {
        X509_STORE_add_cert(trusted.get(), x);
        X509_free(x);
      } else if (sk_X509_push(untrusted.get(), x) <= 0) {
        X509_free(x);
        Fail(NTE_NO_MEMORY);
      }
    }
  ERR_clear_error();  // a certificate added twice is no failure
  Require(X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf.get(), untrusted.get()) == 1, NTE_FAIL);
  if (aTime) X509_STORE_CTX_set_time(ctx.get(), 0, time_t(int64_t(Ticks(*aTime) / 10000000ULL) - 11644473600LL));
  {
    static std::once_flag once;
    std::call_once(once, [] { gVerifyIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  }
  X509_STORE_CTX_set_ex_data(ctx.get(), gVerifyIndex, &aState);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectErrors);
  if (X509_verify_cert(ctx.get()) < 0) aState.All |= CERT_TRUST_IS_PARTIAL_CHAIN;

  // Each certificate of the chain as the entry of the store it came from.
  auto chain = std::make_shared<TCheckedChain>();
  chain->Elements.push_back(aCert);
  chain->Owners.emplace_back();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  const int n = built ? sk_X509_num(built) : 0;
  bool all = true;
  for (int i = 1; i < n; ++i) {
    X509* x = sk_X509_value(built, i);
    std::shared_ptr<TCertData> found;
    std::shared_ptr<TStore> owner;
    if (auto at = entries.find(x); at != entries.end()) {
      found = at->second.first;
      owner = at->second.second->Owner.lock();
    } else {
      unsigned char* der = nullptr;
      const int len = i2d_X509(x, &der);
      found = DecodeCert(der, DWORD(std::max(len, 0)));
      OPENSSL_free(der);
      all = false;
    }
    chain->Elements.push_back(std::move(found));
    chain->Owners.push_back(owner);
  }
  if (aState.All == 0 && all) {
    std::unordered_map<std::string, std::shared_ptr<const TCheckedChain>> forgotten;
    TCheckedChains& checked = CheckedChains();
    std::lock_guard<std::mutex> lock(checked.Mutex);
    if (checked.Chains.size() >= kMaxCheckedChains) forgotten.swap(checked.Chains);
    checked.Chains[aKey] = chain;
  }
  return chain;
}

// Whether the CRL's signature holds under the issuer's key; checked once
// for each CRL and issuer.
bool CrlSignedBy(TCrlData& aCrl, const TCertData& aIssuer) {
  {
    std::lock_guard<std::mutex> lock(aCrl.SignedMutex);
    auto at = aCrl.SignedBy.find(aIssuer.Thumb);
    if (at != aCrl.SignedBy.end()) return at->second;
  }
  bool ok = false;
  std::unique_ptr<X509, TOsslFree<X509_free>> issuer(ToX509(aIssuer.Der));
  if (EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer.get()) : nullptr)
    if (X509_CRL* crl = ToCrl(aCrl.Der)) {
      ok = X509_CRL_verify(crl, key) == 1;
      X509_CRL_free(crl);
    }
  std::lock_guard<std::mutex> lock(aCrl.SignedMutex);
  aCrl.SignedBy.emplace(aIssuer.Thumb, ok);
  return ok;
}

// Whether a certificate's key usage, when it has one, leaves out CRL
// signing.
bool NoCrlSigning(const TCertData& aCert) {
  for (const CERT_EXTENSION& e : aCert.Ext) {
    if (std::strcmp(e.pszObjId, "2.5.29.15") != 0) continue;
    const unsigned char* p = e.Value.pbData;
    std::unique_ptr<ASN1_BIT_STRING, TOsslFree<ASN1_BIT_STRING_free>> bits(
        d2i_ASN1_BIT_STRING(nullptr, &p, long(e.Value.cbData)));
    return bits && !ASN1_BIT_STRING_get_bit(bits.get(), 6);
  }
  return false;
}

// The revocation state of the chain's certificates at depths 0 to aLast
// against the CRLs of the stores' views, into aState: per certificate the
// CRL of its issuer whose signature holds under the issuer's key (a
// current one before an outdated one, then the latest), its serial looked
// up in that CRL's index. No such CRL leaves the state unknown.
void CheckRevocation(const TCheckedChain& aChain, size_t aLast,
                     const std::vector<std::shared_ptr<TStoreView>>& aViews, uint64_t aWhen, TVerifyState& aState) {
  const auto& chain = aChain.Elements;
  for (size_t i = 0; i <= aLast && i < chain.size(); ++i) {
    const TCertData& cert = *chain[i];
    const TCertData* issuer = i + 1 < chain.size() ? chain[i + 1].get()
                              : SameBlob(cert.Info.Subject, cert.Info.Issuer) ? &cert
                                                                               : nullptr;
    TCrlData* best = nullptr;
    bool bestCurrent = false;
    if (issuer)
      for (const auto& v : aViews)
        for (const auto& crl : v->Crls) {
          if (crl->Delta || !SameBlob(crl->Info.Issuer, cert.Info.Issuer)) continue;
          if (!CrlSignedBy(*crl, *issuer)) continue;
          const uint64_t next = Ticks(crl->Info.NextUpdate);
          const bool current = Ticks(crl->Info.ThisUpdate) <= aWhen && (next == 0 || aWhen < next);
          if (!best || (current && !bestCurrent) ||
              (current == bestCurrent && Ticks(crl->Info.ThisUpdate) > Ticks(best->Info.ThisUpdate))) {
            best = crl.get();
            bestCurrent = current;
          }
        }
    DWORD bits = 0;
    if (!best) {
      bits = kRevocationUnknown;
    } else {
      if (!bestCurrent) bits |= kRevocationUnknown;
      // An issuer whose key usage leaves out CRL signing, or a critical
      // extension not understood.
      if (NoCrlSigning(*issuer)) bits |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
      if (best->CriticalUnknown) bits |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
      if (best->Revoked.count(SignificantSerial(cert.Info.SerialNumber))) bits |= CERT_TRUST_IS_REVOKED;
    }
    if (bits) {
      aState.All |= bits;
      aState.ByDepth[int(i)] |= bits;
    }
  }
}

}  // namespace
}  // namespace capi

CX_EXPORT BOOL CAPI_CALL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                          HCERTCHAINENGINE* phChainEngine) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pConfig != nullptr && phChainEngine != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(pConfig->cbSize >= 40, CAPI_ERROR_INVALID_PARAMETER);
    auto engine = std::make_unique<TChainEngine>();
    if (pConfig->hRestrictedRoot) engine->Root = StoreOf(pConfig->hRestrictedRoot);
    for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i)
      engine->Additional.push_back(StoreOf(pConfig->rghAdditionalStore[i]));
    std::lock_guard<std::mutex> lock(gEnginesMutex);
    gEngines.insert(engine.get());
    *phChainEngine = engine.release();
    return TRUE;
  });
}

CX_EXPORT void CAPI_CALL CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  auto* engine = static_cast<TChainEngine*>(hChainEngine);
  if (gTablesGone) {  // the engine table is gone; the engine itself is not
    delete engine;
    return;
  }
  std::lock_guard<std::mutex> lock(gEnginesMutex);
  if (gEngines.erase(engine)) delete engine;
}

CX_EXPORT BOOL CAPI_CALL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                 LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                                 PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void* pvReserved,
                                                 PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(ppChainContext != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    TCertCtx* cert = CertCtx(pCertContext);
    InitCrypto();
    TOsslErrorScope scope;
    // The stores: trusted roots, then the stores searched for issuers and CRLs.
    std::shared_ptr<TStore> root;
    std::vector<std::shared_ptr<TStore>> others;
    if (hChainEngine == HCCE_CURRENT_USER || hChainEngine == HCCE_LOCAL_MACHINE) {
      root = SystemStore(u"ROOT");
    } else {
      std::lock_guard<std::mutex> lock(gEnginesMutex);
      auto* engine = static_cast<TChainEngine*>(hChainEngine);
      Require(gEngines.count(engine) == 1, CAPI_ERROR_INVALID_HANDLE);
      root = engine->Root ? engine->Root : SystemStore(u"ROOT");
      others = engine->Additional;
    }
    if (hAdditionalStore) others.push_back(StoreOf(hAdditionalStore));
    others.push_back(cert->Store);

    // What the stores hold now, shared with the other checks; no store's
    // lock is held from here on.
    std::vector<std::shared_ptr<TStoreView>> views{root->CurrentView()};
    for (const auto& s : others) views.push_back(s->CurrentView());
    const uint64_t when = pTime ? Ticks(*pTime) : TicksOf(std::time(nullptr));
    std::string key;
    for (const auto& v : views) key.append(reinterpret_cast<const char*>(&v->Version), sizeof v->Version);
    key += cert->Data->Thumb;

    // The chain: the one kept for these stores while every certificate of
    // it is valid, else built now (and kept when it holds).
    TVerifyState state;
    std::shared_ptr<const TCheckedChain> chain = CheckedChain(key, when);
    if (!chain) chain = BuildChain(views, cert->Data, pTime, state, key);
    // Revocation, on every call, against the CRLs' indexes.
    if (dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                   CERT_CHAIN_REVOCATION_CHECK_END_CERT)) {
      const bool whole =
          dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
      CheckRevocation(*chain, whole ? chain->Elements.size() - 1 : 0, views, when, state);
    }

    // The chain built: the first element is the certificate asked about.
    auto holder = std::make_unique<TChainHolder>();
    const size_t n = chain->Elements.size();
    holder->Elements.resize(n);
    for (size_t i = 0; i < n; ++i) {
      CERT_CHAIN_ELEMENT& e = holder->Elements[i];
      e.cbSize = sizeof e;
      if (i == 0) {
        e.pCertContext = CertDuplicateCertificateContext(pCertContext);
      } else {
        // The store's own entry, else one of its own.
        std::shared_ptr<TStore> owner = chain->Owners[i].lock();
        if (!owner) {
          owner = std::make_shared<TStore>();
          owner->Certs.push_back(chain->Elements[i]);
          owner->Changed();
        }
        e.pCertContext = MakeCertCtx(chain->Elements[i], std::move(owner));
      }
      auto at = state.ByDepth.find(int(i));
      e.TrustStatus.dwErrorStatus = at == state.ByDepth.end() ? 0 : at->second;
      holder->ElementPtrs.push_back(&e);
    }
    holder->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    holder->Simple.TrustStatus.dwErrorStatus = state.All;
    holder->Simple.cElement = DWORD(holder->ElementPtrs.size());
    holder->Simple.rgpElement = holder->ElementPtrs.data();
    holder->Chain.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    holder->Chain.TrustStatus.dwErrorStatus = state.All;
    holder->Chain.cChain = 1;
    holder->Chain.rgpChain = &holder->SimplePtr;
    const CERT_CHAIN_CONTEXT* result = &holder->Chain;
    std::lock_guard<std::mutex> lock(gChainsMutex);
    gChains.emplace(result, std::move(holder));
    *ppChainContext = result;
    return TRUE;
  });
}

CX_EXPORT void CAPI_CALL CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::unique_ptr<TChainHolder> holder;
  {
    std::lock_guard<std::mutex> lock(gChainsMutex);
    auto it = gChains.find(pChainContext);
    if (it == gChains.end()) return;
    holder = std::move(it->second);
    gChains.erase(it);
  }
  for (CERT_CHAIN_ELEMENT& e : holder->Elements) CertFreeCertificateContext(e.pCertContext);
}

namespace capi {
namespace {

}  // namespace

void DerLength(std::string& out, size_t len) {
  if (len < 0x80) {
    out += char(len);
    return;
  }
  std::string bytes;
  for (; len; len >>= 8) bytes.insert(bytes.begin(), char(len & 0xFF));
  out += char(0x80 | bytes.size());
  out += bytes;
}

std::string Tlv(unsigned char tag, const std::string& content) {
  std::string out(1, char(tag));
  DerLength(out, content.size());
  return out + content;
}

namespace {


// The key of a CERT_PUBLIC_KEY_INFO as an OpenSSL key.
EVP_PKEY* PublicKey(const CERT_PUBLIC_KEY_INFO& info) {
  Require(info.Algorithm.pszObjId != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  Require(oid != nullptr, CRYPT_E_UNKNOWN_ALGO);
  std::string algorithm = Der(oid, i2d_ASN1_OBJECT);
  ASN1_OBJECT_free(oid);
  algorithm.append(reinterpret_cast<const char*>(info.Algorithm.Parameters.pbData), info.Algorithm.Parameters.cbData);
  std::string bits(1, char(info.PublicKey.cUnusedBits));
  bits.append(reinterpret_cast<const char*>(info.PublicKey.pbData), info.PublicKey.cbData);
  const std::string spki = Tlv(0x30, Tlv(0x30, algorithm) + Tlv(0x03, bits));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  Require(key != nullptr, NTE_BAD_PUBLIC_KEY);
  return key;
}

}  // namespace
}  // namespace capi

// The signature of a certificate, CRL or request against a public key.
CX_EXPORT BOOL CAPI_CALL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                                         const BYTE* pbEncoded, DWORD cbEncoded,
                                                         PCERT_PUBLIC_KEY_INFO pPublicKey) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(pbEncoded != nullptr && pPublicKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    InitCrypto();
    EVP_PKEY* key = PublicKey(*pPublicKey);
    int ok = -1;
    const unsigned char* p = pbEncoded;
    if (X509* x = d2i_X509(nullptr, &p, long(cbEncoded))) {
      ok = X509_verify(x, key);
      X509_free(x);
    } else if (p = pbEncoded; X509_CRL* c = d2i_X509_CRL(nullptr, &p, long(cbEncoded))) {
      ok = X509_CRL_verify(c, key);
      X509_CRL_free(c);
    } else if (p = pbEncoded; X509_REQ* r = d2i_X509_REQ(nullptr, &p, long(cbEncoded))) {
      ok = X509_REQ_verify(r, key);
      X509_REQ_free(r);
    }
    EVP_PKEY_free(key);
    Require(ok >= 0, CRYPT_E_ASN1_BADTAG);
    Require(ok == 1, NTE_BAD_SIGNATURE);
    return TRUE;
  });
}

// ---- Decoding ----

namespace capi {
namespace {

}  // namespace

std::string OidText(const ASN1_OBJECT* obj) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, obj, 1);
  return text;
}

namespace {


DWORD RdnValueType(int asn1Type) {
  switch (asn1Type) {
    case V_ASN1_OCTET_STRING: return CERT_RDN_OCTET_STRING;
    case V_ASN1_NUMERICSTRING: return CERT_RDN_NUMERIC_STRING;
    case V_ASN1_PRINTABLESTRING: return CERT_RDN_PRINTABLE_STRING;
    case V_ASN1_T61STRING: return CERT_RDN_TELETEX_STRING;
    case V_ASN1_VIDEOTEXSTRING: return CERT_RDN_VIDEOTEX_STRING;
    case V_ASN1_IA5STRING: return CERT_RDN_IA5_STRING;
    case V_ASN1_GRAPHICSTRING: return CERT_RDN_GRAPHIC_STRING;
    case V_ASN1_VISIBLESTRING: return CERT_RDN_VISIBLE_STRING;
    case V_ASN1_GENERALSTRING: return CERT_RDN_GENERAL_STRING;
    case V_ASN1_UNIVERSALSTRING: return CERT_RDN_UNIVERSAL_STRING;
    case V_ASN1_BMPSTRING: return CERT_RDN_BMP_STRING;
    case V_ASN1_UTF8STRING: return CERT_RDN_UTF8_STRING;
    default: return CERT_RDN_ENCODED_BLOB;
  }
}

// A string value as UTF-16 text (unicode forms) or its content bytes.
CERT_RDN_VALUE_BLOB RdnValue(TPacker& pack, const ASN1_STRING* v, bool unicode) {
  // BMPString and UTF8String values are UTF-16 text in either form.
  const int type = ASN1_STRING_type(v);
  if (!unicode && type != V_ASN1_BMPSTRING && type != V_ASN1_UTF8STRING)
    return pack.Blob(ASN1_STRING_get0_data(v), size_t(ASN1_STRING_length(v)));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  Require(n >= 0, CRYPT_E_ASN1_BADTAG);
  const std::u16string text = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
  OPENSSL_free(utf8);
  auto* p = static_cast<BYTE*>(pack.Alloc((text.size() + 1) * sizeof(char16_t)));
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return CERT_RDN_VALUE_BLOB{DWORD(text.size() * sizeof(char16_t)), p};
}

void PackName(TPacker& pack, const std::string& der, bool unicode) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(der.size()));
  Require(name != nullptr, CRYPT_E_ASN1_BADTAG);
  struct TFree {
    X509_NAME* N;
    ~TFree() { X509_NAME_free(N); }
  } freeName{name};
  auto* info = pack.New<CERT_NAME_INFO>();
  // Attributes grouped by their set.
  std::vector<std::vector<const X509_NAME_ENTRY*>> sets;
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (sets.empty() || X509_NAME_ENTRY_set(e) != current) sets.emplace_back();
    current = X509_NAME_ENTRY_set(e);
    sets.back().push_back(e);
  }
  info->cRDN = DWORD(sets.size());
  info->rgRDN = sets.empty() ? nullptr : pack.New<CERT_RDN>(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    CERT_RDN& rdn = info->rgRDN[i];
    rdn.cRDNAttr = DWORD(sets[i].size());
    rdn.rgRDNAttr = pack.New<CERT_RDN_ATTR>(sets[i].size());
    for (size_t j = 0; j < sets[i].size(); ++j) {
      const X509_NAME_ENTRY* e = sets[i][j];
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
      CERT_RDN_ATTR& a = rdn.rgRDNAttr[j];
      a.pszObjId = pack.Text(OidText(X509_NAME_ENTRY_get_object(e)));
      a.dwValueType = RdnValueType(ASN1_STRING_type(v));
      a.Value = RdnValue(pack, v, unicode);
    }
  }
}

void PackNameValue(TPacker& pack, const std::string& der, bool unicode) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TYPE* t = d2i_ASN1_TYPE(nullptr, &p, long(der.size()));
  Require(t != nullptr && t->type != V_ASN1_SEQUENCE && t->type != V_ASN1_SET && t->type != V_ASN1_OBJECT &&
              t->type != V_ASN1_BOOLEAN && t->type != V_ASN1_NULL,
          CRYPT_E_ASN1_BADTAG);
  auto* v = pack.New<CERT_NAME_VALUE>();
  v->dwValueType = RdnValueType(t->type);
  try {
    v->Value = RdnValue(pack, t->value.asn1_string, unicode);
  } catch (...) {
    ASN1_TYPE_free(t);
    throw;
  }
  ASN1_TYPE_free(t);
}

void PackExtensions(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  STACK_OF(X509_EXTENSION)* exts = d2i_X509_EXTENSIONS(nullptr, &p, long(der.size()));
  Require(exts != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_EXTENSIONS>();
  const int n = sk_X509_EXTENSION_num(exts);
  out->cExtension = DWORD(n);
  out->rgExtension = n ? pack.New<CERT_EXTENSION>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    CERT_EXTENSION& x = out->rgExtension[i];
    x.pszObjId = pack.Text(OidText(X509_EXTENSION_get_object(e)));
    x.fCritical = X509_EXTENSION_get_critical(e) ? TRUE : FALSE;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    x.Value = pack.Blob(ASN1_STRING_get0_data(v), size_t(ASN1_STRING_length(v)));
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

}  // namespace

// Reads one DER element (tag, length, content) at p; its whole length.
size_t ElementLength(const std::string& der, size_t at) {
  Require(at + 2 <= der.size(), CRYPT_E_ASN1_BADTAG);
  size_t len = static_cast<unsigned char>(der[at + 1]);
  size_t head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    Require(n >= 1 && n <= 4 && at + 2 + n <= der.size(), CRYPT_E_ASN1_BADTAG);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    head += n;
  }
  Require(len <= der.size() - at - head, CRYPT_E_ASN1_BADTAG);
  return head + len;
}

size_t HeaderLength(const std::string& der, size_t at) {
  const unsigned char l = static_cast<unsigned char>(der[at + 1]);
  return 2 + ((l & 0x80) ? (l & 0x7F) : 0);
}

namespace {


// A signed structure: SEQUENCE { toBeSigned, algorithm, BIT STRING }.
void PackSignedContent(TPacker& pack, const std::string& der) {
  Require(!der.empty() && static_cast<unsigned char>(der[0]) == 0x30, CRYPT_E_ASN1_BADTAG);
  const size_t total = ElementLength(der, 0);
  size_t at = HeaderLength(der, 0);
  const size_t tbsLen = ElementLength(der, at);
  const std::string tbs = der.substr(at, tbsLen);
  at += tbsLen;
  const std::string alg = der.substr(at, ElementLength(der, at));
  at += alg.size();
  Require(at < total && static_cast<unsigned char>(der[at]) == 0x03, CRYPT_E_ASN1_BADTAG);
  const size_t bitsLen = ElementLength(der, at);
  const size_t bitsHead = HeaderLength(der, at);
  Require(bitsLen > bitsHead, CRYPT_E_ASN1_BADTAG);
  const std::string bits = der.substr(at + bitsHead + 1, bitsLen - bitsHead - 1);
  auto* info = pack.New<CERT_SIGNED_CONTENT_INFO>();
  info->ToBeSigned = pack.Blob(tbs);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(alg.data());
  X509_ALGOR* a = d2i_X509_ALGOR(nullptr, &p, long(alg.size()));
  Require(a != nullptr, CRYPT_E_ASN1_BADTAG);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, a);
  info->SignatureAlgorithm.pszObjId = pack.Text(OidText(obj));
  const size_t oidEnd = HeaderLength(alg, 0) + ElementLength(alg, HeaderLength(alg, 0));
  if (oidEnd < alg.size()) info->SignatureAlgorithm.Parameters = pack.Blob(alg.substr(oidEnd));
  X509_ALGOR_free(a);
  // The platform keeps signature bytes in reverse order.
  std::string reversed(bits.rbegin(), bits.rend());
  info->Signature.cbData = DWORD(reversed.size());
  info->Signature.pbData = pack.Copy(reversed.data(), reversed.size());
  info->Signature.cUnusedBits = static_cast<unsigned char>(der[at + bitsHead]);
}

// A request, signed or only its to-be-signed part.
void PackRequest(TPacker& pack, const std::string& der) {
  X509_REQ* req = nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  if (!req) {
    // Only the to-be-signed part: wrap it with an empty signature.
    const std::string wrapped = der + std::string("\x30\x03\x06\x01\x00\x03\x01\x00", 8);
    std::string seq(1, '\x30');
    DerLength(seq, wrapped.size());
    seq += wrapped;
    p = reinterpret_cast<const unsigned char*>(seq.data());
    req = d2i_X509_REQ(nullptr, &p, long(seq.size()));
  }
  Require(req != nullptr, CRYPT_E_ASN1_BADTAG);
  struct TFree {
    X509_REQ* R;
    ~TFree() { X509_REQ_free(R); }
  } freeReq{req};
  auto* info = pack.New<CERT_REQUEST_INFO>();
  info->dwVersion = DWORD(X509_REQ_get_version(req));
  info->Subject = pack.Blob(Der(X509_REQ_get_subject_name(req), i2d_X509_NAME));
  X509_PUBKEY* pk = X509_REQ_get_X509_PUBKEY(req);
  X509_ALGOR* palg = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &palg, pk);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, palg);
  info->SubjectPublicKeyInfo.Algorithm.pszObjId = pack.Text(OidText(obj));
  if (ptype != V_ASN1_UNDEF) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set1(t, ptype, pval);
    info->SubjectPublicKeyInfo.Algorithm.Parameters = pack.Blob(Der(t, i2d_ASN1_TYPE));
    ASN1_TYPE_free(t);
  }
  info->SubjectPublicKeyInfo.PublicKey.cbData = DWORD(keyLen);
  info->SubjectPublicKeyInfo.PublicKey.pbData = pack.Copy(key, size_t(keyLen));
  const int n = X509_REQ_get_attr_count(req);
  info->cAttribute = DWORD(n);
  info->rgAttribute = n ? pack.New<CRYPT_ATTRIBUTE>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    X509_ATTRIBUTE* a = X509_REQ_get_attr(req, i);
    CRYPT_ATTRIBUTE& out = info->rgAttribute[i];
    out.pszObjId = pack.Text(OidText(X509_ATTRIBUTE_get0_object(a)));
    const int m = X509_ATTRIBUTE_count(a);
    out.cValue = DWORD(m);
    out.rgValue = m ? pack.New<CRYPT_ATTR_BLOB>(size_t(m)) : nullptr;
    for (int j = 0; j < m; ++j) out.rgValue[j] = pack.Blob(Der(X509_ATTRIBUTE_get0_type(a, j), i2d_ASN1_TYPE));
  }
}

// Key usage: the bit string's bytes.
void PackBits(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, long(der.size()));
  Require(bits != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRYPT_BIT_BLOB>();
  out->cbData = DWORD(ASN1_STRING_length(bits));
  out->pbData = pack.Copy(ASN1_STRING_get0_data(bits), out->cbData);
  out->cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? DWORD(bits->flags & 7) : 0;
  ASN1_BIT_STRING_free(bits);
}

void PackOctets(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_OCTET_STRING* s = d2i_ASN1_OCTET_STRING(nullptr, &p, long(der.size()));
  Require(s != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRYPT_DATA_BLOB>();
  *out = pack.Blob(ASN1_STRING_get0_data(s), size_t(ASN1_STRING_length(s)));
  ASN1_OCTET_STRING_free(s);
}

// A UTCTime or GeneralizedTime as FILETIME (the signing time).
void PackTime(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, long(der.size()));
  Require(t != nullptr, CRYPT_E_ASN1_BADTAG);
  struct tm tm{};
  const bool ok = ASN1_TIME_to_tm(t, &tm) == 1;
  ASN1_TIME_free(t);
  Require(ok, CRYPT_E_ASN1_BADTAG);
  const uint64_t ticks = uint64_t(int64_t(timegm(&tm)) + 11644473600LL) * 10000000ULL;
  FILETIME* out = pack.New<FILETIME>();
  out->dwLowDateTime = DWORD(ticks);
  out->dwHighDateTime = DWORD(ticks >> 32);
}

// An INTEGER or ENUMERATED small enough for an int (CRL number, reason).
void PackInt(TPacker& pack, const std::string& der) {
  Require(der.size() >= 3 && (der[0] == 0x02 || der[0] == 0x0A), CRYPT_E_ASN1_BADTAG);
  const size_t len = ElementLength(der, 0) - 2;
  Require(static_cast<unsigned char>(der[1]) < 0x80 && len >= 1 && len <= 4, CRYPT_E_ASN1_BADTAG);
  int32_t v = static_cast<signed char>(der[2]);
  for (size_t i = 1; i < len; ++i) v = int32_t(uint32_t(v) << 8 | static_cast<unsigned char>(der[2 + i]));
  *pack.New<int32_t>() = v;
}

// Extended key usage: the list of OID texts.
void PackEnhancedUsage(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, long(der.size()));
  Require(eku != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_ENHKEY_USAGE>();
  const int n = sk_ASN1_OBJECT_num(eku);
  out->cUsageIdentifier = DWORD(n);
  out->rgpszUsageIdentifier = n ? pack.New<char*>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) out->rgpszUsageIdentifier[i] = pack.Text(OidText(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
}

// The elements of a SEQUENCE as encoded blobs.
void PackSequenceOfAny(TPacker& pack, const std::string& der) {
  Require(!der.empty() && static_cast<unsigned char>(der[0]) == 0x30, CRYPT_E_ASN1_BADTAG);
  const size_t total = ElementLength(der, 0);
  std::vector<std::pair<size_t, size_t>> parts;
  for (size_t at = HeaderLength(der, 0); at < total; at += parts.back().second)
    parts.emplace_back(at, ElementLength(der, at));
  auto* out = pack.New<CRYPT_SEQUENCE_OF_ANY>();
  out->cValue = DWORD(parts.size());
  out->rgValue = parts.empty() ? nullptr : pack.New<CRYPT_DER_BLOB>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) out->rgValue[i] = pack.Blob(der.substr(parts[i].first, parts[i].second));
}

// A UTF-16 copy of a string's text.
char16_t* PackWideText(TPacker& pack, const ASN1_STRING* v) {
  std::u16string text;
  if (v) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, v);
    Require(n >= 0, CRYPT_E_ASN1_BADTAG);
    text = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
    OPENSSL_free(utf8);
  }
  auto* p = static_cast<char16_t*>(pack.Alloc((text.size() + 1) * sizeof(char16_t)));
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return p;
}

// General names into an alternative-name record whose entries are packed.
void FillAltNames(TPacker& pack, CERT_ALT_NAME_INFO& out, const GENERAL_NAMES* names) {
  const int n = names ? sk_GENERAL_NAME_num(names) : 0;
  out.cAltEntry = DWORD(n);
  out.rgAltEntry = n ? pack.New<CERT_ALT_NAME_ENTRY>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    CERT_ALT_NAME_ENTRY& e = out.rgAltEntry[i];
    switch (g->type) {
      case GEN_OTHERNAME: {
        e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        auto* other = pack.New<CERT_OTHER_NAME>();
        other->pszObjId = pack.Text(OidText(g->d.otherName->type_id));
        other->Value = pack.Blob(Der(g->d.otherName->value, i2d_ASN1_TYPE));
        e.u.pOtherName = other;
        break;
      }
      case GEN_EMAIL:
        e.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
        e.u.pwszRfc822Name = PackWideText(pack, g->d.rfc822Name);
        break;
      case GEN_DNS:
        e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        e.u.pwszDNSName = PackWideText(pack, g->d.dNSName);
        break;
      case GEN_URI:
        e.dwAltNameChoice = CERT_ALT_NAME_URL;
        e.u.pwszURL = PackWideText(pack, g->d.uniformResourceIdentifier);
        break;
      case GEN_DIRNAME:
        e.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
        e.u.DirectoryName = pack.Blob(Der(g->d.directoryName, i2d_X509_NAME));
        break;
      case GEN_IPADD:
        e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
        e.u.IPAddress = pack.Blob(ASN1_STRING_get0_data(g->d.iPAddress), size_t(ASN1_STRING_length(g->d.iPAddress)));
        break;
      case GEN_RID:
        e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
        e.u.pszRegisteredID = pack.Text(OidText(g->d.registeredID));
        break;
      case GEN_X400:
        e.dwAltNameChoice = CERT_ALT_NAME_X400_ADDRESS;
        break;
      default:
        e.dwAltNameChoice = CERT_ALT_NAME_EDI_PARTY_NAME;
        break;
    }
  }
}

template <class T>
struct TOwned {
  T* P;
  void (*Free)(T*);
  ~TOwned() {
    if (P) Free(P);
  }
};

// Subject or issuer alternative name (2.5.29.17, 2.5.29.18).
void PackAltName(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<GENERAL_NAMES> names{d2i_GENERAL_NAMES(nullptr, &p, long(der.size())), GENERAL_NAMES_free};
  Require(names.P != nullptr, CRYPT_E_ASN1_BADTAG);
  FillAltNames(pack, *pack.New<CERT_ALT_NAME_INFO>(), names.P);
}

// Authority key identifier (2.5.29.35): key id, issuer names, serial as the
// platform keeps serials.
void PackAuthorityKeyId(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<AUTHORITY_KEYID> aki{d2i_AUTHORITY_KEYID(nullptr, &p, long(der.size())), AUTHORITY_KEYID_free};
  Require(aki.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_AUTHORITY_KEY_ID2_INFO>();
  if (aki.P->keyid)
    out->KeyId = pack.Blob(ASN1_STRING_get0_data(aki.P->keyid), size_t(ASN1_STRING_length(aki.P->keyid)));
  FillAltNames(pack, out->AuthorityCertIssuer, aki.P->issuer);
  if (aki.P->serial) out->AuthorityCertSerialNumber = pack.Blob(SerialBytes(aki.P->serial));
}

// CRL distribution points (2.5.29.31).
void PackCrlDistPoints(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<CRL_DIST_POINTS> points{d2i_CRL_DIST_POINTS(nullptr, &p, long(der.size())), CRL_DIST_POINTS_free};
  Require(points.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CRL_DIST_POINTS_INFO>();
  const int n = sk_DIST_POINT_num(points.P);
  out->cDistPoint = DWORD(n);
  out->rgDistPoint = n ? pack.New<CRL_DIST_POINT>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.P, i);
    CRL_DIST_POINT& o = out->rgDistPoint[i];
    if (dp->distpoint && dp->distpoint->type == 0) {
      o.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
      FillAltNames(pack, o.DistPointName.u.FullName, dp->distpoint->name.fullname);
    } else if (dp->distpoint) {
      o.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
    }
    if (dp->reasons) {
      o.ReasonFlags.cbData = DWORD(ASN1_STRING_length(dp->reasons));
      o.ReasonFlags.pbData = pack.Copy(ASN1_STRING_get0_data(dp->reasons), o.ReasonFlags.cbData);
    }
    FillAltNames(pack, o.CRLIssuer, dp->CRLissuer);
  }
}

// Certificate policies (2.5.29.32): policy OIDs with their qualifiers as
// encoded values.
void PackPolicies(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<CERTIFICATEPOLICIES> policies{d2i_CERTIFICATEPOLICIES(nullptr, &p, long(der.size())),
                                       CERTIFICATEPOLICIES_free};
  Require(policies.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_POLICIES_INFO>();
  const int n = sk_POLICYINFO_num(policies.P);
  out->cPolicyInfo = DWORD(n);
  out->rgPolicyInfo = n ? pack.New<CERT_POLICY_INFO>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    const POLICYINFO* pi = sk_POLICYINFO_value(policies.P, i);
    CERT_POLICY_INFO& o = out->rgPolicyInfo[i];
    o.pszPolicyIdentifier = pack.Text(OidText(pi->policyid));
    const int m = pi->qualifiers ? sk_POLICYQUALINFO_num(pi->qualifiers) : 0;
    o.cPolicyQualifier = DWORD(m);
    o.rgPolicyQualifier = m ? pack.New<CERT_POLICY_QUALIFIER_INFO>(size_t(m)) : nullptr;
    for (int j = 0; j < m; ++j) {
      const POLICYQUALINFO* q = sk_POLICYQUALINFO_value(pi->qualifiers, j);
      CERT_POLICY_QUALIFIER_INFO& oq = o.rgPolicyQualifier[j];
      oq.pszPolicyQualifierId = pack.Text(OidText(q->pqualid));
      switch (OBJ_obj2nid(q->pqualid)) {
        case NID_id_qt_cps: oq.Qualifier = pack.Blob(Der(q->d.cpsuri, i2d_ASN1_IA5STRING)); break;
        case NID_id_qt_unotice: oq.Qualifier = pack.Blob(Der(q->d.usernotice, i2d_USERNOTICE)); break;
        default: oq.Qualifier = pack.Blob(Der(q->d.other, i2d_ASN1_TYPE)); break;
      }
    }
  }
}

// User notice qualifier (1.3.6.1.5.5.7.2.2): organization, notice numbers,
// display text.
void PackUserNotice(TPacker& pack, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TOwned<USERNOTICE> notice{d2i_USERNOTICE(nullptr, &p, long(der.size())), USERNOTICE_free};
  Require(notice.P != nullptr, CRYPT_E_ASN1_BADTAG);
  auto* out = pack.New<CERT_POLICY_QUALIFIER_USER_NOTICE>();
  if (const NOTICEREF* ref = notice.P->noticeref) {
    auto* r = pack.New<CERT_POLICY_QUALIFIER_NOTICE_REFERENCE>();
    r->pszOrganization = pack.Text(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ref->organization)),
                                               size_t(ASN1_STRING_length(ref->organization))));
    const int n = ref->noticenos ? sk_ASN1_INTEGER_num(ref->noticenos) : 0;
    r->cNoticeNumbers = DWORD(n);
    r->rgNoticeNumbers = n ? pack.New<int>(size_t(n)) : nullptr;
    for (int i = 0; i < n; ++i) r->rgNoticeNumbers[i] = int(ASN1_INTEGER_get(sk_ASN1_INTEGER_value(ref->noticenos, i)));
    out->pNoticeReference = r;
  }
  if (notice.P->exptext) out->pszDisplayText = PackWideText(pack, notice.P->exptext);
}

// Content and header length of the element at `at`, whose tag must be one
// of the given.
std::pair<size_t, size_t> Element(const std::string& der, size_t at, size_t end, unsigned char tag) {
  Require(at < end && static_cast<unsigned char>(der[at]) == tag, CRYPT_E_ASN1_BADTAG);
  const size_t whole = ElementLength(der, at);
  Require(at + whole <= end, CRYPT_E_ASN1_BADTAG);
  return {HeaderLength(der, at), whole};
}

// A GeneralizedTime given by its characters (an implicitly tagged one).
FILETIME GeneralizedTime(const std::string& chars) {
  std::string der(1, '\x18');
  DerLength(der, chars.size());
  der += chars;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, long(der.size()));
  Require(t != nullptr, CRYPT_E_ASN1_BADTAG);
  const FILETIME ft = FileTime(t);
  ASN1_TIME_free(t);
  return ft;
}

// Key attributes (2.5.29.2): SEQUENCE { keyIdentifier OCTET STRING OPTIONAL,
// intendedKeyUsage BIT STRING OPTIONAL, privateKeyUsagePeriod SEQUENCE {
// notBefore [0] GeneralizedTime OPTIONAL, notAfter [1] GeneralizedTime
// OPTIONAL } OPTIONAL }.
void PackKeyAttributes(TPacker& pack, const std::string& der) {
  const auto [head, whole] = Element(der, 0, der.size(), 0x30);
  auto* out = pack.New<CERT_KEY_ATTRIBUTES_INFO>();
  size_t at = head;
  if (at < whole && der[at] == 0x04) {
    const auto [h, w] = Element(der, at, whole, 0x04);
    out->KeyId = pack.Blob(der.substr(at + h, w - h));
    at += w;
  }
  if (at < whole && der[at] == 0x03) {
    const auto [h, w] = Element(der, at, whole, 0x03);
    Require(w > h, CRYPT_E_ASN1_BADTAG);
    out->IntendedKeyUsage.cbData = DWORD(w - h - 1);
    out->IntendedKeyUsage.pbData = pack.Copy(der.data() + at + h + 1, w - h - 1);
    out->IntendedKeyUsage.cUnusedBits = static_cast<unsigned char>(der[at + h]) & 7;
    at += w;
  }
  if (at < whole && der[at] == 0x30) {
    const auto [h, w] = Element(der, at, whole, 0x30);
    auto* period = pack.New<CERT_PRIVATE_KEY_VALIDITY>();
    size_t in = at + h;
    const size_t end = at + w;
    for (const unsigned char tag : {0x80, 0x81}) {
      if (in >= end || static_cast<unsigned char>(der[in]) != tag) continue;
      const auto [th, tw] = Element(der, in, end, tag);
      (tag == 0x80 ? period->NotBefore : period->NotAfter) = GeneralizedTime(der.substr(in + th, tw - th));
      in += tw;
    }
    Require(in == end, CRYPT_E_ASN1_BADTAG);
    out->pPrivateKeyUsagePeriod = period;
    at += w;
  }
  Require(at == whole, CRYPT_E_ASN1_BADTAG);
}

// A small non-negative INTEGER's value.
DWORD SmallInteger(const std::string& der, size_t at, size_t end) {
  const auto [h, w] = Element(der, at, end, 0x02);
  Require(w - h >= 1 && w - h <= 4, CRYPT_E_ASN1_BADTAG);
  DWORD v = 0;
  for (size_t i = at + h; i < at + w; ++i) v = (v << 8) | static_cast<unsigned char>(der[i]);
  return v;
}

// A CMC request body: PKIData ::= SEQUENCE { controlSequence SEQUENCE OF
// TaggedAttribute, reqSequence SEQUENCE OF TaggedRequest, cmsSequence
// SEQUENCE OF TaggedContentInfo, otherMsgSequence SEQUENCE OF OtherMsg },
// tags implicit. Tagged requests of the certificate-request choice ([0])
// give their signed PKCS#10 request; the other choices are passed over.
void PackCmcData(TPacker& pack, const std::string& der) {
  const auto [head, whole] = Element(der, 0, der.size(), 0x30);
  std::vector<std::pair<size_t, size_t>> seqs;  // content start, end of the four lists
  for (size_t at = head; at < whole;) {
    const auto [h, w] = Element(der, at, whole, 0x30);
    seqs.emplace_back(at + h, at + w);
    at += w;
  }
  Require(seqs.size() == 4, CRYPT_E_ASN1_BADTAG);
  const auto Items = [&](size_t list) {
    std::vector<std::pair<size_t, size_t>> items;  // start, whole length
    for (size_t at = seqs[list].first; at < seqs[list].second;) {
      Require(at + 2 <= seqs[list].second, CRYPT_E_ASN1_BADTAG);
      const size_t w = ElementLength(der, at);
      Require(at + w <= seqs[list].second, CRYPT_E_ASN1_BADTAG);
      items.emplace_back(at, w);
      at += w;
    }
    return items;
  };
  // The start both control attributes and other messages share: bodyPartID,
  // then an object identifier. Leaves aIn just after the identifier.
  const auto IdAndOid = [&](size_t at, size_t end, size_t& aIn, DWORD& aId) -> char* {
    aIn = at + HeaderLength(der, at);
    aId = SmallInteger(der, aIn, end);
    aIn += ElementLength(der, aIn);
    const auto [oh, ow] = Element(der, aIn, end, 0x06);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data() + aIn);
    TOwned<ASN1_OBJECT> oid{d2i_ASN1_OBJECT(nullptr, &p, long(ow)), ASN1_OBJECT_free};
    Require(oid.P != nullptr, CRYPT_E_ASN1_BADTAG);
    char* text = pack.Text(OidText(oid.P));
    aIn += ow;
    return text;
  };
  auto* out = pack.New<CMC_DATA_INFO>();
  // Control attributes: bodyPartID, attrType, attrValues SET OF ANY.
  const auto attrs = Items(0);
  out->cTaggedAttribute = DWORD(attrs.size());
  out->rgTaggedAttribute = attrs.empty() ? nullptr : pack.New<CMC_TAGGED_ATTRIBUTE>(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    const auto [at, w] = attrs[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    const size_t end = at + w;
    size_t in = 0;
    CMC_TAGGED_ATTRIBUTE& o = out->rgTaggedAttribute[i];
    o.Attribute.pszObjId = IdAndOid(at, end, in, o.dwBodyPartID);
    const auto [sh, sw] = Element(der, in, end, 0x31);
    std::vector<std::pair<size_t, size_t>> values;
    for (size_t v = in + sh; v < in + sw; v += values.back().second) values.emplace_back(v, ElementLength(der, v));
    o.Attribute.cValue = DWORD(values.size());
    o.Attribute.rgValue = values.empty() ? nullptr : pack.New<CRYPT_ATTR_BLOB>(values.size());
    for (size_t k = 0; k < values.size(); ++k) o.Attribute.rgValue[k] = pack.Blob(der.substr(values[k].first, values[k].second));
  }
  // Requests: tcr [0] { bodyPartID, CertificationRequest }.
  std::vector<std::pair<size_t, size_t>> requests;
  for (const auto& item : Items(1))
    if (static_cast<unsigned char>(der[item.first]) == 0xA0) requests.push_back(item);
  out->cTaggedRequest = DWORD(requests.size());
  out->rgTaggedRequest = requests.empty() ? nullptr : pack.New<CMC_TAGGED_REQUEST>(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto [at, w] = requests[i];
    const size_t end = at + w;
    size_t in = at + HeaderLength(der, at);
    auto* r = pack.New<CMC_TAGGED_CERT_REQUEST>();
    r->dwBodyPartID = SmallInteger(der, in, end);
    in += ElementLength(der, in);
    const auto [rh, rw] = Element(der, in, end, 0x30);
    (void)rh;
    Require(in + rw == end, CRYPT_E_ASN1_BADTAG);
    r->SignedCertRequest = pack.Blob(der.substr(in, rw));
    out->rgTaggedRequest[i].dwTaggedRequestChoice = CMC_TAGGED_CERT_REQUEST_CHOICE;
    out->rgTaggedRequest[i].u.pTaggedCertRequest = r;
  }
  // Content infos: bodyPartID, ContentInfo.
  const auto contents = Items(2);
  out->cTaggedContentInfo = DWORD(contents.size());
  out->rgTaggedContentInfo = contents.empty() ? nullptr : pack.New<CMC_TAGGED_CONTENT_INFO>(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const auto [at, w] = contents[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    size_t in = at + HeaderLength(der, at);
    out->rgTaggedContentInfo[i].dwBodyPartID = SmallInteger(der, in, at + w);
    in += ElementLength(der, in);
    out->rgTaggedContentInfo[i].EncodedContentInfo = pack.Blob(der.substr(in, at + w - in));
  }
  // Other messages: bodyPartID, type, value.
  const auto others = Items(3);
  out->cTaggedOtherMsg = DWORD(others.size());
  out->rgTaggedOtherMsg = others.empty() ? nullptr : pack.New<CMC_TAGGED_OTHER_MSG>(others.size());
  for (size_t i = 0; i < others.size(); ++i) {
    const auto [at, w] = others[i];
    Require(der[at] == 0x30, CRYPT_E_ASN1_BADTAG);
    const size_t end = at + w;
    size_t in = 0;
    CMC_TAGGED_OTHER_MSG& o = out->rgTaggedOtherMsg[i];
    o.pszObjId = IdAndOid(at, end, in, o.dwBodyPartID);
    o.Value = pack.Blob(der.substr(in, end - in));
  }
}

using TPackFn = void (*)(TPacker&, const std::string&);

TPackFn PackerFor(const char* type) {
  const uintptr_t number = reinterpret_cast<uintptr_t>(type);
  if (number < 0x10000) {
    if (type == X509_CERT) return PackSignedContent;
    if (type == X509_CERT_REQUEST_TO_BE_SIGNED) return PackRequest;
    if (type == CAPI_STRUCT_TYPE(5)) return PackExtensions;  // X509_EXTENSIONS
    if (type == CAPI_STRUCT_TYPE(7))  // X509_NAME
      return [](TPacker& k, const std::string& d) { PackName(k, d, false); };
    if (type == X509_UNICODE_NAME) return [](TPacker& k, const std::string& d) { PackName(k, d, true); };
    if (type == X509_NAME_VALUE) return [](TPacker& k, const std::string& d) { PackNameValue(k, d, false); };
    if (type == X509_UNICODE_NAME_VALUE)
      return [](TPacker& k, const std::string& d) { PackNameValue(k, d, true); };
    if (type == X509_KEY_USAGE || type == X509_BITS) return PackBits;
    if (type == X509_OCTET_STRING) return PackOctets;
    if (type == PKCS_UTC_TIME) return PackTime;
    if (type == X509_INTEGER || type == X509_ENUMERATED) return PackInt;
    if (type == X509_SEQUENCE_OF_ANY) return PackSequenceOfAny;
    if (type == X509_ALTERNATE_NAME) return PackAltName;
    if (type == X509_AUTHORITY_KEY_ID2) return PackAuthorityKeyId;
    if (type == X509_KEY_ATTRIBUTES) return PackKeyAttributes;
    if (type == X509_CRL_DIST_POINTS) return PackCrlDistPoints;
    if (type == X509_CERT_POLICIES) return PackPolicies;
    if (type == X509_PKIX_POLICY_QUALIFIER_USERNOTICE) return PackUserNotice;
    if (type == CMC_DATA) return PackCmcData;
    return MessagePackerFor(type);
  }
  const std::string oid = type;
  if (oid == "2.5.29.15") return PackBits;
  if (oid == "2.5.29.14") return PackOctets;
  if (oid == "1.2.840.113549.1.9.5") return PackTime;
  if (oid == "2.5.29.20" || oid == "2.5.29.21") return PackInt;
  if (oid == "2.5.29.37") return PackEnhancedUsage;
  if (oid == "2.5.29.17" || oid == "2.5.29.18") return PackAltName;
  if (oid == "2.5.29.35") return PackAuthorityKeyId;
  if (oid == "2.5.29.2") return PackKeyAttributes;
  if (oid == "2.5.29.31") return PackCrlDistPoints;
  if (oid == "2.5.29.32") return PackPolicies;
  if (oid == "1.3.6.1.5.5.7.2.2") return PackUserNotice;
  return nullptr;
}

}  // namespace
}  // namespace capi

CX_EXPORT BOOL CAPI_CALL CryptDecodeObject(DWORD dwCertEncodingType, const char* lpszStructType,
                                           const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                           void* pvStructInfo, DWORD* pcbStructInfo) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    Require(lpszStructType != nullptr && pcbStructInfo != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(pbEncoded != nullptr || cbEncoded == 0, CAPI_ERROR_INVALID_PARAMETER);
    const TPackFn pack = PackerFor(lpszStructType);
    Require(pack != nullptr, CAPI_ERROR_FILE_NOT_FOUND);
    InitCrypto();
    const std::string der(reinterpret_cast<const char*>(pbEncoded), cbEncoded);
    TPacker measure(nullptr);
    pack(measure, der);
    const size_t need = measure.Used();
    if (!pvStructInfo) {
      *pcbStructInfo = DWORD(need);
      return TRUE;
    }
    if (*pcbStructInfo < need) {
      *pcbStructInfo = DWORD(need);
      Fail(CAPI_ERROR_MORE_DATA);
    }
    TPacker out(static_cast<BYTE*>(pvStructInfo));
    pack(out, der);
    *pcbStructInfo = DWORD(need);
    return TRUE;
  });
}

// ---- Messages ----

namespace capi {
namespace {

// A message being decoded. A detached signature takes two final updates:
// the signature first, then the content it signs.
struct TMsg {
  std::mutex Mutex;
  std::string Data;
  CMS_ContentInfo* Cms = nullptr;
  bool Detached = false;
  std::string Content;        // the detached content
  bool ContentDone = false;   // its final update came
  ~TMsg() { CMS_ContentInfo_free(Cms); }
};

std::mutex gMsgsMutex;
std::map<TMsg*, std::shared_ptr<TMsg>> gMsgs;

std::shared_ptr<TMsg> MsgOf(HCRYPTMSG h) {
  std::lock_guard<std::mutex> lock(gMsgsMutex);
  auto it = gMsgs.find(static_cast<TMsg*>(h));
  Require(it != gMsgs.end(), CAPI_ERROR_INVALID_HANDLE);
  return it->second;
}

}  // namespace

CMS_SignerInfo* Signer(CMS_ContentInfo* cms, DWORD index) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  Require(signers != nullptr, CRYPT_E_INVALID_MSG_TYPE);
  Require(int(index) < sk_CMS_SignerInfo_num(signers), CRYPT_E_INVALID_INDEX);
  return sk_CMS_SignerInfo_value(signers, int(index));
}

void ReturnPacked(void (*fill)(TPacker&, CMS_ContentInfo*, DWORD), CMS_ContentInfo* cms, DWORD index, void* out,
                  DWORD* outLen) {
  TPacker measure(nullptr);
  fill(measure, cms, index);
  const size_t need = measure.Used();
  Require(outLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  if (!out) {
    *outLen = DWORD(need);
    return;
  }
  if (*outLen < need) {
    *outLen = DWORD(need);
    Fail(CAPI_ERROR_MORE_DATA);
  }
  TPacker pack(static_cast<BYTE*>(out));
  fill(pack, cms, index);
  *outLen = DWORD(need);
}

namespace {


void PackAuthAttributes(TPacker& pack, CMS_ContentInfo* cms, DWORD index) {
  CMS_SignerInfo* si = Signer(cms, index);
  const int n = CMS_signed_get_attr_count(si);
  auto* attrs = pack.New<CRYPT_ATTRIBUTES>();
  attrs->cAttr = DWORD(std::max(n, 0));
  attrs->rgAttr = n > 0 ? pack.New<CRYPT_ATTRIBUTE>(size_t(n)) : nullptr;
  for (int i = 0; i < n; ++i) {
    X509_ATTRIBUTE* a = CMS_signed_get_attr(si, i);
    CRYPT_ATTRIBUTE& out = attrs->rgAttr[i];
    out.pszObjId = pack.Text(OidText(X509_ATTRIBUTE_get0_object(a)));
    const int m = X509_ATTRIBUTE_count(a);
    out.cValue = DWORD(m);
    out.rgValue = m ? pack.New<CRYPT_ATTR_BLOB>(size_t(m)) : nullptr;
    for (int j = 0; j < m; ++j) out.rgValue[j] = pack.Blob(Der(X509_ATTRIBUTE_get0_type(a, j), i2d_ASN1_TYPE));
  }
}

void PackSignerCertInfo(TPacker& pack, CMS_ContentInfo* cms, DWORD index) {
  CMS_SignerInfo* si = Signer(cms, index);
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  Require(CMS_SignerInfo_get0_signer_id(si, nullptr, &issuer, &serial) == 1 && issuer && serial,
          CRYPT_E_SIGNER_NOT_FOUND);
  auto* info = pack.New<CERT_INFO>();
  info->Issuer = pack.Blob(Der(issuer, i2d_X509_NAME));
  info->SerialNumber = pack.Blob(SerialBytes(serial));
}

}  // namespace
}  // namespace capi

CX_EXPORT HCRYPTMSG CAPI_CALL CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                                   HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                                   PCMSG_STREAM_INFO pStreamInfo) {
  return Guard<HCRYPTMSG>(nullptr, [&]() -> HCRYPTMSG {
    Require(pStreamInfo == nullptr, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
    // A detached signature decodes as any other up to its signer's check,
    // which takes the content of the second final update.
    Require((dwFlags & ~DWORD(CMSG_DETACHED_FLAG)) == 0, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
    auto msg = std::make_shared<TMsg>();
    msg->Detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
    std::lock_guard<std::mutex> lock(gMsgsMutex);
    gMsgs.emplace(msg.get(), msg);
    return msg.get();
  });
}

CX_EXPORT BOOL CAPI_CALL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto msg = MsgOf(hCryptMsg);
    std::lock_guard<std::mutex> lock(msg->Mutex);
    Require(pbData != nullptr || cbData == 0, CAPI_ERROR_INVALID_PARAMETER);
    if (msg->Cms) {
      // After the signature only the content of a detached one follows.
      Require(msg->Detached && !msg->ContentDone, CRYPT_E_MSG_ERROR);
      msg->Content.append(reinterpret_cast<const char*>(pbData), cbData);
      msg->ContentDone = fFinal != FALSE;
      return TRUE;
    }
    msg->Data.append(reinterpret_cast<const char*>(pbData), cbData);
    if (fFinal) {
      InitCrypto();
      const unsigned char* p = reinterpret_cast<const unsigned char*>(msg->Data.data());
      msg->Cms = d2i_CMS_ContentInfo(nullptr, &p, long(msg->Data.size()));
      Require(msg->Cms != nullptr, CRYPT_E_ASN1_BADTAG);
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                          DWORD* pcbData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto msg = MsgOf(hCryptMsg);
    std::lock_guard<std::mutex> lock(msg->Mutex);
    Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
    CMS_ContentInfo* cms = msg->Cms;
    BYTE* out = static_cast<BYTE*>(pvData);
    const int type = OBJ_obj2nid(CMS_get0_type(cms));
    const auto dword = [&](DWORD v) { ReturnBytes(&v, sizeof v, out, pcbData); };
    switch (dwParamType) {
      case CMSG_TYPE_PARAM:
        dword(type == NID_pkcs7_signed      ? CMSG_SIGNED
              : type == NID_pkcs7_data      ? CMSG_DATA
              : type == NID_pkcs7_enveloped ? CMSG_ENVELOPED
              : type == NID_pkcs7_digest    ? CMSG_HASHED
              : type == NID_pkcs7_encrypted ? CMSG_ENCRYPTED
                                            : 0);
        return TRUE;
      case CMSG_CONTENT_PARAM: {
        ASN1_OCTET_STRING** content = CMS_get0_content(cms);
        Require(content != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        if (!*content) {
          ReturnBytes(nullptr, 0, out, pcbData);
        } else {
          ReturnBytes(ASN1_STRING_get0_data(*content), size_t(ASN1_STRING_length(*content)), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const ASN1_OBJECT* inner = CMS_get0_eContentType(cms);
        Require(inner != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        const std::string oid = OidText(inner);
        ReturnBytes(oid.c_str(), oid.size() + 1, out, pcbData);
        return TRUE;
      }
      case CMSG_SIGNER_COUNT_PARAM: {
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
        Require(signers != nullptr, CRYPT_E_INVALID_MSG_TYPE);
        dword(DWORD(sk_CMS_SignerInfo_num(signers)));
        return TRUE;
      }
      case CMSG_CERT_COUNT_PARAM:
      case CMSG_CERT_PARAM: {
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        const int n = certs ? sk_X509_num(certs) : 0;
        std::string der;
        if (dwParamType == CMSG_CERT_PARAM && int(dwIndex) < n) der = Der(sk_X509_value(certs, int(dwIndex)), i2d_X509);
        sk_X509_pop_free(certs, X509_free);
        if (dwParamType == CMSG_CERT_COUNT_PARAM) {
          dword(DWORD(n));
        } else {
          Require(!der.empty(), CRYPT_E_INVALID_INDEX);
          ReturnBytes(der.data(), der.size(), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_CRL_COUNT_PARAM:
      case CMSG_CRL_PARAM: {
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
        const int n = crls ? sk_X509_CRL_num(crls) : 0;
        std::string der;
        if (dwParamType == CMSG_CRL_PARAM && int(dwIndex) < n)
          der = Der(sk_X509_CRL_value(crls, int(dwIndex)), i2d_X509_CRL);
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
        if (dwParamType == CMSG_CRL_COUNT_PARAM) {
          dword(DWORD(n));
        } else {
          Require(!der.empty(), CRYPT_E_INVALID_INDEX);
          ReturnBytes(der.data(), der.size(), out, pcbData);
        }
        return TRUE;
      }
      case CMSG_SIGNER_AUTH_ATTR_PARAM:
        ReturnPacked(PackAuthAttributes, cms, dwIndex, pvData, pcbData);
        return TRUE;
      case CMSG_SIGNER_CERT_INFO_PARAM:
        ReturnPacked(PackSignerCertInfo, cms, dwIndex, pvData, pcbData);
        return TRUE;
      case CMSG_ENCRYPTED_DIGEST: {
        // The signature value as the message holds it.
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(Signer(cms, dwIndex));
        ReturnBytes(ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)), out, pcbData);
        return TRUE;
      }
      default:
        Require(MessageParam(cms, dwParamType, dwIndex, pvData, pcbData), CRYPT_E_INVALID_MSG_TYPE);
        return TRUE;
    }
  });
}

namespace capi {
void WithDecodedMessage(HCRYPTMSG aMsg, const std::function<void(CMS_ContentInfo*)>& aBody) {
  auto msg = MsgOf(aMsg);
  std::lock_guard<std::mutex> lock(msg->Mutex);
  Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
  aBody(msg->Cms);
}

// CMSG_CTRL_VERIFY_SIGNATURE: the signature of the signer that the
// CERT_INFO names (issuer and serial number), checked with its public key
// over the message's content, or the detached content of the second update.
void VerifyMessageSignature(HCRYPTMSG hCryptMsg, DWORD dwFlags, const void* pvCtrlPara) {
  auto msg = MsgOf(hCryptMsg);
  Require(dwFlags == 0, CAPI_ERROR_INVALID_FLAGS);
  Require(pvCtrlPara != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(msg->Mutex);
  Require(msg->Cms != nullptr, CRYPT_E_MSG_ERROR);
  Require(OBJ_obj2nid(CMS_get0_type(msg->Cms)) == NID_pkcs7_signed, CRYPT_E_INVALID_MSG_TYPE);
  // A detached signature is checked once its content is complete.
  Require(!msg->Detached || msg->ContentDone, CRYPT_E_MSG_ERROR);
  TOsslErrorScope scope;
  TX509Ptr cert = X509FromCertInfo(*static_cast<const CERT_INFO*>(pvCtrlPara));
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->Cms);
  CMS_SignerInfo* si = nullptr;
  for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers) && !si; ++i)
    if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, i), cert.get()) == 0)
      si = sk_CMS_SignerInfo_value(signers, i);
  Require(si != nullptr, CRYPT_E_SIGNER_NOT_FOUND);
  const std::string_view content(msg->Content);
  VerifySignerInfo(msg->Cms, si, cert.get(), msg->Detached ? &content : nullptr);
}
}  // namespace capi

CX_EXPORT BOOL CAPI_CALL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return TRUE;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<TMsg> keep;
    std::lock_guard<std::mutex> lock(gMsgsMutex);
    auto it = gMsgs.find(static_cast<TMsg*>(hCryptMsg));
    Require(it != gMsgs.end(), CAPI_ERROR_INVALID_HANDLE);
    keep = it->second;
    gMsgs.erase(it);
    return TRUE;
  });
}

namespace capi {
namespace {
// Destroyed first of this file's statics (it is defined last).
struct TTablesSentinel {
  ~TTablesSentinel() { gTablesGone = true; }
} gTablesSentinel;
}  // namespace
}  // namespace capi
