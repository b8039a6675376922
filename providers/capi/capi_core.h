// The CryptoAPI stand-in's inside: providers, key containers on disk, keys,
// hashes and the OID information table, for the exported entry points
// (capi_exports.cpp) and capitool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "CatchAll.h"
#include "SecureWipe.h"
#include "capi_api.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct engine_st ENGINE;

namespace capi {

// ---- Failures: the code that becomes the thread's last error ----
struct TCapiError {
  uint32_t Code;
};
[[noreturn]] void Fail(uint32_t code);
inline void Require(bool ok, uint32_t code) {
  if (!ok) Fail(code);
}
// Sets the thread's last error.
void SetError(uint32_t code);

// Frees an OpenSSL object held by a std::unique_ptr.
template <auto Free>
struct TOsslFree {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

// Entries by the address of the object they are for (a handle handed out),
// spread over a few maps with a lock each: entries of different objects come
// and go side by side, and a look-up takes its map's lock shared. aRead and
// aWrite run on the map of the key's part, under its lock.
template <class K, class V, size_t Parts = 16>
class TAddressMap {
 public:
  using TMap = std::map<const K*, V>;
  template <class F>
  decltype(auto) Read(const void* aKey, F&& aRead) const {
    const TPart& part = FParts[Index(aKey)];
    std::shared_lock<std::shared_mutex> lock(part.Mutex);
    return aRead(part.Map);
  }
  template <class F>
  decltype(auto) Write(const void* aKey, F&& aWrite) {
    TPart& part = FParts[Index(aKey)];
    std::unique_lock<std::shared_mutex> lock(part.Mutex);
    return aWrite(part.Map);
  }

 private:
  struct TPart {
    mutable std::shared_mutex Mutex;
    TMap Map;
  };
  static size_t Index(const void* aKey) { return (reinterpret_cast<uintptr_t>(aKey) >> 6) % Parts; }
  TPart FParts[Parts];
};

// Whatever OpenSSL leaves in the caller's error queue during one call is
// dropped.
struct TOsslErrorScope {
  TOsslErrorScope() { ERR_set_mark(); }
  ~TOsslErrorScope() { ERR_pop_to_mark(); }
  TOsslErrorScope(const TOsslErrorScope&) = delete;
  TOsslErrorScope& operator=(const TOsslErrorScope&) = delete;
};

// Runs body; a failure sets the thread's last error and answers failValue.
template <class R, class F>
R Guard(R failValue, F&& body) {
  try {
    return body();
  } catch (const TCapiError& e) {
    SetError(e.Code);
  } catch (const std::bad_alloc&) {
    SetError(NTE_NO_MEMORY);
  } CX_CATCH_ALL {
    SetError(NTE_FAIL);
  }
  return failValue;
}

// Copies bytes to a caller buffer with the platform's size rules: no
// buffer only gives the length; too small a buffer gives ERROR_MORE_DATA
// with the length needed.
void ReturnBytes(const void* data, size_t size, BYTE* out, DWORD* outLen);

// ---- Providers ----
enum class TFamily { Rsa, Gost2001, Gost2012_256, Gost2012_512 };

struct TProvider {
  std::u16string Name;
  DWORD Type = 0;
  TFamily Family = TFamily::Rsa;
  // A token provider keeps its containers on the token in a reader: the
  // reader's name, the token type ("ETOKEN" or "RUTOKEN") and its serial
  // (hexadecimal); all empty for the others.
  std::string Reader, Token, Serial;
};

// The folder of the stand-in's files: $CX_CAPI_HOME, else
// ~/.local/share/cx_capi.
std::string Home();
// Creates the home (0700) when missing.
void MakeHome();
// The built-in providers changed by $CX_CAPI_HOME/providers.conf.
std::vector<TProvider> Providers();
// The provider a CryptAcquireContext names: nil or empty name gives the
// type's default.
TProvider FindProvider(const char16_t* name, DWORD type);
const char* FamilyName(TFamily family);
std::optional<TFamily> FamilyByName(const std::string& name);

// ---- Key containers ----
// Container names compare without regard to case; a name is never a path.
std::u16string FoldCase(std::u16string_view text);
// The default container of the user (a context opened without a name).
std::u16string DefaultContainerName();

class TContainerStore {
 public:
  explicit TContainerStore(DWORD providerType);
  // The containers of a provider: those of its type, or a token's own.
  explicit TContainerStore(const TProvider& provider);
  bool Exists(std::u16string_view name) const;
  // Creates the container; NTE_EXISTS when it is there.
  void Create(std::u16string_view name);
  // Removes it with its keys; NTE_BAD_KEYSET when missing.
  void Delete(std::u16string_view name);
  // Names as they were created, sorted without regard to case.
  std::vector<std::u16string> List() const;
  // The stored name of an existing container (the case it was created with).
  std::u16string StoredName(std::u16string_view name) const;

  // Key files of one key spec: PKCS#8 PEM, its options, its certificate.
  std::optional<std::string> ReadFile(std::u16string_view name, const std::string& file) const;
  void WriteFile(std::u16string_view name, const std::string& file, const std::string& data,
                 bool secret);
  void RemoveFile(std::u16string_view name, const std::string& file);
  // What tells one version of a key file from another without reading it:
  // device, inode, size, change and modification times; nullopt when the
  // file is not there.
  struct TStamp {
    uint64_t Dev = 0, Ino = 0, Size = 0;
    int64_t MtimeSec = 0, MtimeNsec = 0, CtimeSec = 0, CtimeNsec = 0;
    bool operator==(const TStamp&) const = default;
  };
  static std::optional<TStamp> FileStamp(const std::string& path);
  // The folder of a container's files.
  std::string ContainerFolder(std::u16string_view name) const { return Folder(name); }
  // Counts the changes this process made to any container's files; a key
  // decoded before a change is decoded again.
  static uint64_t Generation();

 private:
  std::string Folder(std::u16string_view name) const;
  std::string FTypeDir;
};

// ---- Keys ----
struct TKeyPair {
  TFamily Family = TFamily::Rsa;
  DWORD Spec = AT_SIGNATURE;
  bool Exportable = false;
  EVP_PKEY* Pkey = nullptr;  // owned
  std::string Certificate;    // DER, empty when none
  TKeyPair() = default;
  TKeyPair(const TKeyPair&) = delete;
  TKeyPair& operator=(const TKeyPair&) = delete;
  ~TKeyPair();
};

// OpenSSL with the GOST engine, set up on first use, once per process.
void InitCrypto();
// The GOST engine (set up when needed), for its digests and ciphers.
ENGINE* GostEngineHandle();
std::unique_ptr<TKeyPair> GenerateKeyPair(TFamily family, DWORD spec, DWORD bits, bool exportable);
// PKCS#8 (PEM or DER, unencrypted) of any family; family from the key.
std::unique_ptr<TKeyPair> KeyPairFromPkcs8(const std::string& data, DWORD spec);
std::string KeyPairToPem(const TKeyPair& key);
std::optional<TFamily> KeyFamily(EVP_PKEY* pkey);
// Checks that a DER certificate carries the key's public key.
void CheckCertificateMatches(const TKeyPair& key, const std::string& der);
// The signature of a hash value in the platform's byte order.
std::vector<BYTE> SignHashValue(const TKeyPair& key, ALG_ID hashAlg,
                                const std::vector<BYTE>& value);
DWORD SignatureSize(const TKeyPair& key);
DWORD KeyBits(const TKeyPair& key);
ALG_ID KeyAlgId(const TKeyPair& key);
// The key spec (AT_SIGNATURE, AT_KEYEXCHANGE) whose algorithm the family
// has for this identifier; NTE_BAD_ALGID when neither.
DWORD SpecOfKeyAlg(TFamily family, ALG_ID alg);

// Key files in a container: "<spec>.key" (PKCS#8 PEM, 0600), "<spec>.opt"
// (options) and "<spec>.cer" (DER certificate).
void StoreKeyPair(TContainerStore& store, std::u16string_view container, const TKeyPair& key);
std::unique_ptr<TKeyPair> LoadKeyPair(const TContainerStore& store, std::u16string_view container,
                                      DWORD spec);
// The key pair of a key spec of an open provider context (NTE_BAD_UID for
// an unknown handle, NTE_NO_KEY when the container lacks it).
std::shared_ptr<TKeyPair> ProviderKey(HCRYPTPROV prov, DWORD spec);

// Containers of memory only (a PFX import's keys that must not be
// persisted): opened by their name with CryptAcquireContext in this
// process, removed with CRYPT_DELETEKEYSET or with the process; never
// written, never listed. NTE_EXISTS when the name is taken.
void AddMemoryContainer(const TProvider& provider, const std::u16string& name, std::shared_ptr<TKeyPair> pair);
bool MemoryContainerExists(const TProvider& provider, std::u16string_view name);
void RemoveMemoryContainer(const TProvider& provider, std::u16string_view name);

// ---- Secret keys and key blobs (capi_keyblob.cpp) ----
// A secret key is only a name for its material: it wraps and unwraps key
// blobs and encrypts nothing else.
struct TSecretKey {
  ALG_ID Alg = 0;
  bool Exportable = false;
  // The material was drawn at random here (CryptGenKey), not derived from
  // a password or taken from a caller or a blob.
  bool Random = false;
  std::vector<BYTE, TWipingAllocator<BYTE>> Material;
  ~TSecretKey();
};
// A key of that algorithm with the given material, or 32 random bytes
// (Random) without one.
std::shared_ptr<TSecretKey> NewSecretKey(ALG_ID alg, const BYTE* material, size_t size, bool exportable);
// PUBLICKEYBLOB or PRIVATEKEYBLOB (wrapped under `wrap` when given; in the
// clear only for an exportable key, else NTE_BAD_KEY_STATE).
std::string ExportKeyPairBlob(const TKeyPair& key, DWORD blobType, const TSecretKey* wrap);
// SYMMETRICWRAPKEYBLOB of an exportable secret key under `wrap`.
std::string ExportSecretKeyBlob(const TSecretKey& key, DWORD blobType, const TSecretKey* wrap);
struct TImportedKey {
  std::unique_ptr<TKeyPair> Pair;     // PUBLICKEYBLOB, PRIVATEKEYBLOB
  bool PublicOnly = false;            // PUBLICKEYBLOB
  std::shared_ptr<TSecretKey> Secret; // SYMMETRICWRAPKEYBLOB
};
// A blob back; NTE_BAD_DATA for a wrong wrapping key or a damaged blob.
TImportedKey ImportKeyBlob(const BYTE* blob, DWORD size, const TSecretKey* wrap, bool exportable);

// ---- Hashes ----
class THashState {
 public:
  explicit THashState(ALG_ID alg);
  ~THashState();
  THashState(const THashState&) = delete;
  THashState& operator=(const THashState&) = delete;
  void Update(const void* data, size_t size);
  // Finishes the hash on first call; the value stays.
  const std::vector<BYTE>& Value();
  void SetValue(const BYTE* value);
  bool Finished() const { return FFinished; }
  ALG_ID Alg() const { return FAlg; }
  DWORD Size() const { return FSize; }

 private:
  ALG_ID FAlg;
  DWORD FSize;
  bool FFinished = false;
  std::vector<BYTE> FValue;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
bool IsHashAlg(ALG_ID alg);
// The hash algorithm of an OID text; 0 when unknown.
ALG_ID HashAlgByOid(const char* oid);

// ---- OID information ----
PCCRYPT_OID_INFO FindOidInfo(DWORD keyType, const void* key, DWORD group);
void EnumOidInfo(DWORD group, void* arg, PFN_CRYPT_ENUM_OID_INFO callback);
void RegisterOidInfo(const CRYPT_OID_INFO& info);

// ---- Names ----
// The text of a DER name in the simple, OID or X.500 form with the
// CertNameToStr flags (reverse, semicolon, CRLF, no plus, no quoting).
std::u16string NameToText(const BYTE* der, DWORD len, DWORD strType);

}  // namespace capi
