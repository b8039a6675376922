// Keys and hashes over OpenSSL 3 and its GOST engine; GOST R 34.11-94 on the
// system's own hash, which follows the published values.
#include "capi_prelude.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cstring>

#include "GostEngine.h"
#include "GostHash.h"
#include "NoPassPhrase.h"
#include "RegularFile.h"
#include "SecureWipe.h"
#include "capi_core.h"

namespace capi {

namespace {

ENGINE* GostEngine() {
  ENGINE* e = cx::GostEngine();
  Require(e != nullptr, NTE_PROVIDER_DLL_FAIL);
  return e;
}

using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TOsslFree<EVP_PKEY_CTX_free>>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TOsslFree<EVP_MD_CTX_free>>;
using TBio = std::unique_ptr<BIO, TOsslFree<BIO_free>>;
using TX509 = std::unique_ptr<X509, TOsslFree<X509_free>>;

int FamilyNid(TFamily f) {
  switch (f) {
    case TFamily::Gost2001: return NID_id_GostR3410_2001;
    case TFamily::Gost2012_256: return NID_id_GostR3410_2012_256;
    case TFamily::Gost2012_512: return NID_id_GostR3410_2012_512;
    case TFamily::Rsa: break;
  }
  return EVP_PKEY_RSA;
}

// The hash a GOST key signs with.
ALG_ID FamilyHash(TFamily f) {
  switch (f) {
    case TFamily::Gost2001: return CALG_GR3411;
    case TFamily::Gost2012_256: return CALG_GR3411_2012_256;
    case TFamily::Gost2012_512: return CALG_GR3411_2012_512;
    case TFamily::Rsa: break;
  }
  return 0;
}

std::string SpecFile(DWORD spec, const char* ext) { return std::to_string(spec) + ext; }

// False once OpenSSL's exit handler has run: objects still held then (a
// host that ends without releasing its handles) are left to the process's
// end instead of being freed into a library that is gone.
bool OpensslAlive() { return OPENSSL_init_crypto(0, nullptr) == 1; }

}  // namespace

void InitCrypto() { GostEngine(); }

ENGINE* GostEngineHandle() { return GostEngine(); }

// ---- Keys ----

TKeyPair::~TKeyPair() {
  if (Pkey && OpensslAlive()) EVP_PKEY_free(Pkey);
}

std::optional<TFamily> KeyFamily(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: return TFamily::Rsa;
    case NID_id_GostR3410_2001: return TFamily::Gost2001;
    case NID_id_GostR3410_2012_256: return TFamily::Gost2012_256;
    case NID_id_GostR3410_2012_512: return TFamily::Gost2012_512;
    default: return std::nullopt;
  }
}

std::unique_ptr<TKeyPair> GenerateKeyPair(TFamily family, DWORD spec, DWORD bits, bool exportable) {
  TOsslErrorScope scope;
  ENGINE* e = GostEngine();
  TPkeyCtx ctx(family == TFamily::Rsa ? EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)
                                      : EVP_PKEY_CTX_new_id(FamilyNid(family), e));
  Require(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, NTE_FAIL);
  if (family == TFamily::Rsa) {
    if (bits == 0) bits = 1024;
    Require(bits >= 512 && bits <= 16384 && bits % 8 == 0, NTE_BAD_FLAGS);
    Require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) == 1, NTE_FAIL);
  } else {
    // CryptoPro-A for 256-bit keys, the TC26 set A for 512-bit keys; the
    // size is the family's, and the lengths callers pass for it (0, 512
    // and 1024) are taken.
    Require(bits == 0 || bits == 512 || bits == 1024, NTE_BAD_FLAGS);
    Require(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") > 0, NTE_FAIL);
  }
  auto key = std::make_unique<TKeyPair>();
  Require(EVP_PKEY_keygen(ctx.get(), &key->Pkey) == 1, NTE_FAIL);
  key->Family = family;
  key->Spec = spec;
  key->Exportable = exportable;
  return key;
}

std::unique_ptr<TKeyPair> KeyPairFromPkcs8(const std::string& data, DWORD spec) {
  TOsslErrorScope scope;
  GostEngine();
  TBio bio(BIO_new_mem_buf(data.data(), int(data.size())));
  Require(bio != nullptr, NTE_NO_MEMORY);
  // Keys are read without a password, never by asking on the terminal.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, cx::NoPassPhrase, nullptr);
  if (!pkey) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(data.size()));
    if (info) {
      pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  Require(pkey != nullptr, NTE_BAD_DATA);
  auto key = std::make_unique<TKeyPair>();
  key->Pkey = pkey;
  const std::optional<TFamily> family = KeyFamily(pkey);
  Require(family.has_value(), NTE_BAD_ALGID);
  key->Family = *family;
  key->Spec = spec;
  return key;
}

std::string KeyPairToPem(const TKeyPair& key) {
  TOsslErrorScope scope;
  TBio bio(BIO_new(BIO_s_secmem()));
  Require(bio != nullptr, NTE_NO_MEMORY);
  Require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.Pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          NTE_FAIL);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(n));
}

void CheckCertificateMatches(const TKeyPair& key, const std::string& der) {
  TOsslErrorScope scope;
  GostEngine();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TX509 cert(d2i_X509(nullptr, &p, long(der.size())));
  Require(cert != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size(),
          NTE_BAD_DATA);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  Require(pub != nullptr && EVP_PKEY_eq(pub, key.Pkey) == 1, NTE_BAD_PUBLIC_KEY);
}

DWORD KeyBits(const TKeyPair& key) { return DWORD(EVP_PKEY_get_bits(key.Pkey)); }

DWORD SignatureSize(const TKeyPair& key) {
  return key.Family == TFamily::Rsa ? DWORD(EVP_PKEY_get_size(key.Pkey))
                                    : (key.Family == TFamily::Gost2012_512 ? 128u : 64u);
}

ALG_ID KeyAlgId(const TKeyPair& key) {
  const bool sig = key.Spec == AT_SIGNATURE;
  switch (key.Family) {
    case TFamily::Rsa: return sig ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    case TFamily::Gost2001: return sig ? CALG_GR3410EL : CALG_DH_EL_SF;
    case TFamily::Gost2012_256: return sig ? CALG_GR3410_12_256 : CALG_DH_GR3410_12_256_SF;
    case TFamily::Gost2012_512: return sig ? CALG_GR3410_12_512 : CALG_DH_GR3410_12_512_SF;
  }
  return 0;
}

DWORD SpecOfKeyAlg(TFamily family, ALG_ID alg) {
  TKeyPair probe;
  probe.Family = family;
  for (DWORD spec : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
    probe.Spec = spec;
    if (KeyAlgId(probe) == alg) return spec;
  }
  Fail(NTE_BAD_ALGID);
}

std::vector<BYTE> SignHashValue(const TKeyPair& key, ALG_ID hashAlg, const std::vector<BYTE>& value) {
  TOsslErrorScope scope;
  const EVP_MD* md = nullptr;
  if (key.Family == TFamily::Rsa) {
    switch (hashAlg) {
      case CALG_MD5: md = EVP_md5(); break;
      case CALG_SHA1: md = EVP_sha1(); break;
      case CALG_SHA_256: md = EVP_sha256(); break;
      default: Fail(NTE_BAD_ALGID);
    }
  } else {
    // A GOST key signs only its own family's hash.
    Require(hashAlg == FamilyHash(key.Family), NTE_BAD_ALGID);
    GostEngine();
  }
  TPkeyCtx ctx(EVP_PKEY_CTX_new(key.Pkey, nullptr));
  Require(ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1, NTE_FAIL);
  if (md) {
    Require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1,
            NTE_FAIL);
  }
  size_t len = 0;
  Require(EVP_PKEY_sign(ctx.get(), nullptr, &len, value.data(), value.size()) == 1, NTE_FAIL);
  std::vector<BYTE> sig(len);
  Require(EVP_PKEY_sign(ctx.get(), sig.data(), &len, value.data(), value.size()) == 1, NTE_BAD_HASH);
  sig.resize(len);
  // The platform keeps signature values least significant byte first.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

void StoreKeyPair(TContainerStore& store, std::u16string_view container, const TKeyPair& key) {
  std::string pem = KeyPairToPem(key);
  store.WriteFile(container, SpecFile(key.Spec, ".key"), pem, true);
  SecureZero(pem.data(), pem.size());
  store.WriteFile(container, SpecFile(key.Spec, ".opt"),
                  std::string("exportable=") + (key.Exportable ? "1" : "0") + "\n", true);
  if (key.Certificate.empty())
    store.RemoveFile(container, SpecFile(key.Spec, ".cer"));
  else
    store.WriteFile(container, SpecFile(key.Spec, ".cer"), key.Certificate, false);
}

namespace {

// Decoded private keys of containers, so that a signature does not read and
// decode the key file again. An entry holds while its files keep their
// stamps and this process changed no container since; each caller gets its
// own TKeyPair sharing the decoded key (up-ref'd), so that changing a
// caller's copy never touches the cache.
struct TKeyFileStamps {
  std::optional<TContainerStore::TStamp> Key, Opt, Cer;
  bool operator==(const TKeyFileStamps&) const = default;
};

struct TCachedKey {
  TKeyFileStamps Stamps;
  std::shared_ptr<const TKeyPair> Pair;
};

struct TKeyCache {
  // OpenSSL is set up first, so that its exit handler is registered before
  // this cache's destructor and runs after it: the keys kept here are freed
  // while OpenSSL is still there (a key outliving it is never freed).
  TKeyCache() { InitCrypto(); }
  std::mutex Mutex;
  uint64_t Generation = 0;
  std::map<std::string, TCachedKey> Entries;  // by the key file's path
};

// Freed with the library, so that a host unloading it keeps no key.
TKeyCache& KeyCache() {
  static TKeyCache cache;
  return cache;
}

constexpr size_t kMaxCachedKeys = 32;

TKeyFileStamps StampKeyFiles(const std::string& folder, DWORD spec) {
  const std::string base = folder + "/" + std::to_string(spec);
  return {TContainerStore::FileStamp(base + ".key"), TContainerStore::FileStamp(base + ".opt"),
          TContainerStore::FileStamp(base + ".cer")};
}

// Whether every file of a key was changed long enough before aNow that a
// later change must give it another status (cx::FileTimesSettled): a file
// changed again within one tick of the file clock may keep its times.
bool Settled(const TKeyFileStamps& stamps, const timespec& aNow) {
  for (const auto& s : {stamps.Key, stamps.Opt, stamps.Cer}) {
    if (!s) continue;
    const timespec modified{time_t(s->MtimeSec), long(s->MtimeNsec)}, changed{time_t(s->CtimeSec), long(s->CtimeNsec)};
    if (!cx::FileTimesSettled(modified, changed, aNow)) return false;
  }
  return true;
}

std::unique_ptr<TKeyPair> CopyKeyPair(const TKeyPair& from) {
  auto key = std::make_unique<TKeyPair>();
  key->Family = from.Family;
  key->Spec = from.Spec;
  key->Exportable = from.Exportable;
  key->Certificate = from.Certificate;
  Require(EVP_PKEY_up_ref(from.Pkey) == 1, NTE_FAIL);
  key->Pkey = from.Pkey;
  return key;
}

std::unique_ptr<TKeyPair> ReadKeyPair(const TContainerStore& store, std::u16string_view container, DWORD spec) {
  std::optional<std::string> pem = store.ReadFile(container, SpecFile(spec, ".key"));
  Require(pem.has_value(), NTE_NO_KEY);
  std::unique_ptr<TKeyPair> key;
  try {
    key = KeyPairFromPkcs8(*pem, spec);
  } catch (...) {
    SecureZero(pem->data(), pem->size());
    throw;
  }
  SecureZero(pem->data(), pem->size());
  if (auto opt = store.ReadFile(container, SpecFile(spec, ".opt")))
    key->Exportable = opt->find("exportable=1") != std::string::npos;
  if (auto cer = store.ReadFile(container, SpecFile(spec, ".cer"))) key->Certificate = *cer;
  return key;
}

}  // namespace

std::unique_ptr<TKeyPair> LoadKeyPair(const TContainerStore& store, std::u16string_view container,
                                      DWORD spec) {
  TKeyCache& cache = KeyCache();
  const std::string folder = store.ContainerFolder(container);
  const std::string path = folder + "/" + SpecFile(spec, ".key");
  // The generation is read before the files: a change made meanwhile
  // leaves a newer generation behind and the entry is dropped next time.
  const uint64_t generation = TContainerStore::Generation();
  const timespec now = cx::FileClockNow();
  const TKeyFileStamps before = StampKeyFiles(folder, spec);
  {
    std::lock_guard<std::mutex> lock(cache.Mutex);
    if (cache.Generation != generation) {
      cache.Entries.clear();
      cache.Generation = generation;
    }
    auto it = cache.Entries.find(path);
    if (it != cache.Entries.end()) {
      if (before.Key && it->second.Stamps == before) return CopyKeyPair(*it->second.Pair);
      cache.Entries.erase(it);
    }
  }
  Require(before.Key.has_value(), NTE_NO_KEY);
  std::unique_ptr<TKeyPair> key = ReadKeyPair(store, container, spec);
  // Kept only when no file changed while it was read.
  if (Settled(before, now) &&
      StampKeyFiles(folder, spec) == before) {
    std::shared_ptr<const TKeyPair> kept = CopyKeyPair(*key);
    std::lock_guard<std::mutex> lock(cache.Mutex);
    if (cache.Generation == generation) {
      if (cache.Entries.size() >= kMaxCachedKeys) cache.Entries.clear();
      cache.Entries[path] = TCachedKey{before, std::move(kept)};
    }
  }
  return key;
}

// ---- Hashes ----

struct THashState::TImpl {
  TMdCtx Md;
  cx::TGOSTHash Gost94;
};

bool IsHashAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5:
    case CALG_SHA1:
    case CALG_SHA_256:
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512: return true;
    default: return false;
  }
}

ALG_ID HashAlgByOid(const char* oid) {
  struct TRow {
    const char* Oid;
    ALG_ID Alg;
  };
  static constexpr TRow kRows[] = {
      {"1.2.840.113549.2.5", CALG_MD5},         {"1.3.14.3.2.26", CALG_SHA1},
      {"2.16.840.1.101.3.4.2.1", CALG_SHA_256}, {"1.2.643.2.2.9", CALG_GR3411},
      {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256}, {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512}};
  if (!oid) return 0;
  for (const TRow& r : kRows)
    if (std::strcmp(r.Oid, oid) == 0) return r.Alg;
  return 0;
}

THashState::THashState(ALG_ID alg) : FAlg(alg), FImpl(std::make_unique<TImpl>()) {
  TOsslErrorScope scope;
  const EVP_MD* md = nullptr;
  switch (alg) {
    case CALG_MD5: md = EVP_md5(); break;
    case CALG_SHA1: md = EVP_sha1(); break;
    case CALG_SHA_256: md = EVP_sha256(); break;
    case CALG_GR3411: FSize = 32; FImpl->Gost94.Init(); return;
    case CALG_GR3411_2012_256: md = ENGINE_get_digest(GostEngine(), NID_id_GostR3411_2012_256); break;
    case CALG_GR3411_2012_512: md = ENGINE_get_digest(GostEngine(), NID_id_GostR3411_2012_512); break;
    default: Fail(NTE_BAD_ALGID);
  }
  Require(md != nullptr, NTE_BAD_ALGID);
  FImpl->Md.reset(EVP_MD_CTX_new());
  Require(FImpl->Md != nullptr && EVP_DigestInit_ex(FImpl->Md.get(), md, nullptr) == 1, NTE_FAIL);
  FSize = DWORD(EVP_MD_get_size(md));
}

THashState::~THashState() {
  if (FImpl->Md && !OpensslAlive()) (void)FImpl->Md.release();
}

void THashState::Update(const void* data, size_t size) {
  Require(!FFinished, NTE_BAD_HASH_STATE);
  if (size == 0) return;
  if (FAlg == CALG_GR3411) {
    FImpl->Gost94.Update(static_cast<const std::uint8_t*>(data), size);
    return;
  }
  TOsslErrorScope scope;
  Require(EVP_DigestUpdate(FImpl->Md.get(), data, size) == 1, NTE_FAIL);
}

const std::vector<BYTE>& THashState::Value() {
  if (FFinished) return FValue;
  FValue.resize(FSize);
  if (FAlg == CALG_GR3411) {
    FImpl->Gost94.Final(FValue.data());
  } else {
    TOsslErrorScope scope;
    unsigned int len = 0;
    Require(EVP_DigestFinal_ex(FImpl->Md.get(), FValue.data(), &len) == 1 && len == FSize, NTE_FAIL);
  }
  FFinished = true;
  return FValue;
}

void THashState::SetValue(const BYTE* value) {
  FValue.assign(value, value + FSize);
  FFinished = true;
}

}  // namespace capi
