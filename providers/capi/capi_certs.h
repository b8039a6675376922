// The certificate and CRL records and the stores of the crypt32 half of the
// library, shared by its files: records, contexts and stores
// (capi_certs.cpp) and chains and revocation (capi_chain.cpp).
//
// A store holds entries (the DER bytes, the decoded record and the
// properties); a context is a reference-counted view of one entry that
// keeps its store alive.
#pragma once

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CrlFacts.h"
#include "Snapshot.h"
#include "capi_core.h"

struct x509_st;

namespace capi {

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

// Serial bytes (reversed order) without the high-order zero bytes, for
// comparisons.
std::string_view SignificantSerial(const CRYPT_INTEGER_BLOB& b);
bool SameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b);
// Whether two encoded names are the same name as RFC 5280 7.1 compares
// them (cx::SameName): what ties a CRL to the certificates and the key of
// its issuer.
bool SameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b);
bool SameIssuerAndSerial(const CERT_INFO& a, const CERT_INFO& b);

// The properties of one certificate entry (2: packed key link text; 5:
// CERT_KEY_CONTEXT bytes), under a lock of their own: contexts of several
// stores may share the entry (a store, the views made of it, chain
// elements), and a context's certificate is copied into another store
// under that store's lock alone while its own store's contexts set them.
// Nothing here holds the lock while taking another one.
class TCertProps {
 public:
  std::optional<std::string> Find(DWORD aId) const;
  void Set(DWORD aId, std::string aValue);
  void Erase(DWORD aId);
  std::map<DWORD, std::string> All() const;
  // Takes the values of aValues whose ids it holds none of.
  void AddMissing(const std::map<DWORD, std::string>& aValues);

 private:
  mutable std::shared_mutex FMutex;
  std::map<DWORD, std::string> FValues;
};

// One certificate of a store: its bytes and record, which never change
// once decoded, and its properties.
struct TCertData {
  TBytes Der;
  std::string Thumb;  // SHA-1
  TArena Arena;
  CERT_INFO Info{};
  std::vector<CERT_EXTENSION> Ext;
  TCertProps Props;
  // What decides which CRLs speak for it and whether it may sign them
  // (cx::ReadCertFacts of Der), read on first use; nil when it does not
  // read.
  const cx::TCertFacts* CrlFacts() const {
    std::call_once(FFactsOnce, [this] {
      FFactsRead = cx::ReadCertFacts(reinterpret_cast<const uint8_t*>(Der.data()), Der.size(), FFacts);
    });
    return FFactsRead ? &FFacts : nullptr;
  }
  TCertData() = default;
  TCertData(const TCertData&) = delete;
  TCertData& operator=(const TCertData&) = delete;

 private:
  mutable std::once_flag FFactsOnce;
  mutable cx::TCertFacts FFacts;
  mutable bool FFactsRead = false;
};

// The certificate of the DER at der (its first element);
// CRYPT_E_ASN1_BADTAG when it is none.
std::shared_ptr<TCertData> DecodeCert(const BYTE* der, DWORD len);
// The certificate OpenSSL decoded already (a message's), without decoding
// it again.
std::shared_ptr<TCertData> DecodeCert(x509_st* x);

// What a CRL's signature is checked with beside a key: the digest of its
// tbsCertList by its signature algorithm's digest, the key type that
// algorithm names, and the signature's bits.
struct TCrlSignature {
  int DigestNid = 0, KeyNid = 0;
  std::string Digest, Signature;
};
// The signature of the CRL whose DER is aDer..aDer+aSize, read as
// libcrypto's X509_CRL_verify reads it (the tbsCertList's signature
// algorithm is the CRL's, no bit of the signature unused); none when the
// algorithm names no digest to begin with (RSA-PSS, EdDSA) or the bytes do
// not read so: each key then checks the whole CRL with libcrypto.
std::optional<TCrlSignature> CrlSignature(const uint8_t* aDer, size_t aSize);
// Whether the key verifies that signature: 1 or 0; -1 when the key cannot
// tell (another key type, a failure): libcrypto checks the whole CRL then.
int VerifyCrlSignature(struct evp_pkey_st* aKey, const TCrlSignature& aSignature);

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
  // Its age, scope, delta mark and critical extensions, read from Der (the
  // very bytes whose signature is checked); a CRL whose facts do not read
  // (HasFacts false) counts for nobody.
  cx::TCrlFacts Facts;
  bool HasFacts = false;
  std::shared_mutex SignedMutex;
  std::map<std::string, bool> SignedBy;  // issuer thumbprint: the signature holds
  // What its signature is checked with beside a key (CrlSignature), read
  // once under SignedMutex; SignatureRead false until then.
  bool SignatureRead = false;
  std::optional<TCrlSignature> Signature;
};

// The CRL of the DER at der; CRYPT_E_ASN1_BADTAG when it is none.
std::shared_ptr<TCrlData> DecodeCrl(const BYTE* der, DWORD len);
// Whether the CRL's signature holds under the key of aIssuer (whatever its
// subject); checked once for each CRL and issuer.
bool CrlSignedBy(TCrlData& aCrl, const TCertData& aIssuer);

// A FILETIME as one number of 100 ns ticks.
uint64_t Ticks(const FILETIME& t);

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

// Every change of a store's certificates or CRLs gives it a new version,
// unique in the process: equal versions mean equal content.
uint64_t NextStoreVersion();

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
  int Handles = 0;  // open handles (guarded by the lock of the store's handle table)
  // The version of Certs and Crls, renewed under Mutex by every change, and
  // the view of the last version asked for; both read without Mutex.
  std::atomic<uint64_t> Version{NextStoreVersion()};
  TSnapshot<TStoreView> View;

  void Changed() { Version.store(NextStoreVersion(), std::memory_order_release); }
  // The view of the current version: the kept one while it is current
  // (without the lock), else made under the lock. A view taken while a
  // change is under way is the store as it was before it.
  std::shared_ptr<TStoreView> CurrentView();

  // System stores write every change through to their folder; memory
  // stores write nothing.
  void Save(const TCertData& d);
  void Unsave(const std::string& thumb, const char* ext);
  void SaveCrl(const TCrlData& d);
};

// The store of an open handle; CAPI_ERROR_INVALID_HANDLE when it is none.
std::shared_ptr<TStore> StoreOf(HCERTSTORE h);
// The user's system store "MY" or "ROOT" (any case), read from its folder
// when no one holds it open; CRYPT_E_NOT_FOUND for another name.
std::shared_ptr<TStore> SystemStore(std::u16string_view name);
// A new context of the certificate entry of that store.
PCCERT_CONTEXT MakeCertCtx(std::shared_ptr<TCertData> d, std::shared_ptr<TStore> store);
// A context of the certificate in a memory store of its own, as
// CertCreateCertificateContext makes it.
PCCERT_CONTEXT LoneCertCtx(std::shared_ptr<TCertData> d);
// The context behind a certificate context pointer.
TCertCtx* CertCtx(PCCERT_CONTEXT c);

// Defined last in a file, so destroyed first of its statics: marks the
// file's tables gone for the calls that come while the process ends.
struct TTablesSentinel {
  bool& Gone;
  ~TTablesSentinel() { Gone = true; }
};

}  // namespace capi
