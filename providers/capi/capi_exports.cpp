// The entry points the library implements: provider contexts, key
// containers, keys, hashes, hashed messages and OID information. The rest
// keep their weak definitions (capi_unimplemented.cpp).
#include "capi_prelude.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "DerReader.h"
#include "capi_agree.h"
#include "capi_core.h"
#include "capi_encode.h"
#include "platform/platform.h"

namespace capi {
namespace {

// An open provider context.
struct TContext {
  TProvider Prov;
  bool Verify = false;
  std::u16string Container;                 // stored name; empty for a verification context
  std::unique_ptr<TContainerStore> Store;   // nil for a verification context
  std::mutex Mutex;                         // guards what follows
  int Refs = 1;
  std::vector<std::u16string> Enum;         // PP_ENUMCONTAINERS snapshot
  size_t EnumPos = 0;
  bool EnumStarted = false;
  std::map<DWORD, std::shared_ptr<TKeyPair>> Ephemeral;  // keys of a verification context
};

// A key handle: a key pair (of the container or imported), or a secret key.
struct TKey {
  std::shared_ptr<TContext> Ctx;
  std::shared_ptr<TKeyPair> Pair;
  std::shared_ptr<TSecretKey> Secret;
  std::shared_ptr<TAgreement> Agree;  // key agreement keys (CALG_DH_EL_EPHEM)
  std::mutex Mutex;
};

struct THash {
  std::shared_ptr<TContext> Ctx;  // nil for CryptHashMessage's own
  std::unique_ptr<THashState> State;
  std::mutex Mutex;
};

// Handles are numbers of one sequence, so that no handle of one kind is
// ever valid as another.
std::mutex gHandleMutex;
uintptr_t gNextHandle = 0x10000;
std::unordered_map<uintptr_t, std::shared_ptr<TContext>> gContexts;
std::unordered_map<uintptr_t, std::shared_ptr<TKey>> gKeys;
std::unordered_map<uintptr_t, std::shared_ptr<THash>> gHashes;

template <class T>
uintptr_t AddHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& table, std::shared_ptr<T> obj) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  const uintptr_t h = gNextHandle++;
  table.emplace(h, std::move(obj));
  return h;
}

template <class T>
std::shared_ptr<T> FindHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& table, uintptr_t h,
                              uint32_t code) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  auto it = table.find(h);
  Require(it != table.end(), code);
  return it->second;
}

template <class T>
void RemoveHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& table, uintptr_t h, uint32_t code) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  Require(table.erase(h) == 1, code);
}

std::shared_ptr<TContext> Context(HCRYPTPROV h) { return FindHandle(gContexts, h, NTE_BAD_UID); }

std::string ToAnsiZ(std::u16string_view text) { return plat::Utf16ToAnsi(text) + '\0'; }

// The size rules before a value is computed: no buffer only asks the size
// (true, the size given back); too small a buffer gives ERROR_MORE_DATA.
bool OnlySizeAsked(const BYTE* out, DWORD* outLen, DWORD size) {
  Require(outLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
  if (out && *outLen >= size) return false;
  *outLen = size;
  Require(!out, CAPI_ERROR_MORE_DATA);
  return true;
}

void ReturnDword(DWORD value, BYTE* out, DWORD* outLen) { ReturnBytes(&value, sizeof value, out, outLen); }

// A key spec from CryptGenKey's algorithm: AT_* or the family's own
// signature or exchange algorithm.
DWORD SpecOfGenAlg(TFamily family, ALG_ID alg) {
  if (alg == AT_SIGNATURE || alg == AT_KEYEXCHANGE) return alg;
  return SpecOfKeyAlg(family, alg);
}

std::shared_ptr<TKeyPair> UserKey(TContext& ctx, DWORD spec) {
  Require(spec == AT_SIGNATURE || spec == AT_KEYEXCHANGE, NTE_BAD_KEY);
  if (ctx.Verify) {
    std::lock_guard<std::mutex> lock(ctx.Mutex);
    auto it = ctx.Ephemeral.find(spec);
    Require(it != ctx.Ephemeral.end(), NTE_NO_KEY);
    return it->second;
  }
  return std::shared_ptr<TKeyPair>(LoadKeyPair(*ctx.Store, ctx.Container, spec));
}

HCRYPTKEY NewKeyHandle(std::shared_ptr<TContext> ctx, std::shared_ptr<TKeyPair> pair,
                       std::shared_ptr<TSecretKey> secret = nullptr) {
  auto key = std::make_shared<TKey>();
  key->Ctx = std::move(ctx);
  key->Pair = std::move(pair);
  key->Secret = std::move(secret);
  return AddHandle(gKeys, std::move(key));
}

// The key pair of a handle (a secret key is none).
std::shared_ptr<TKey> PairKey(HCRYPTKEY h) {
  std::shared_ptr<TKey> key = FindHandle(gKeys, h, NTE_BAD_KEY);
  Require(key->Pair != nullptr, NTE_BAD_KEY);
  return key;
}

// The secret key of a wrapping-key handle; nil for handle 0.
std::shared_ptr<TSecretKey> WrappingKey(HCRYPTKEY h) {
  if (h == 0) return nullptr;
  std::shared_ptr<TKey> key = FindHandle(gKeys, h, NTE_BAD_KEY);
  Require(key->Secret != nullptr, NTE_BAD_KEY);
  return key->Secret;
}

// Puts a key pair into the context: a verification context keeps it in
// memory, a container writes it.
void KeepKeyPair(TContext& ctx, const std::shared_ptr<TKeyPair>& pair) {
  Require(pair->Family == ctx.Prov.Family, NTE_BAD_ALGID);
  if (ctx.Verify) {
    std::lock_guard<std::mutex> lock(ctx.Mutex);
    ctx.Ephemeral[pair->Spec] = pair;
  } else {
    StoreKeyPair(*ctx.Store, ctx.Container, *pair);
  }
}

// The length of a DER SEQUENCE from its own header (the call gives none),
// reading no byte past the header before the length is known: a header of
// at most three length bytes (16 MiB).
size_t DerLength(const BYTE* p) {
  cx::TDerElement e;
  Require(cx::ReadDerHeader(p, 0, 5, e, cx::TDerLengths::Definite) && e.Tag == 0x30, NTE_BAD_DATA);
  return e.End();
}

// Containers of memory only, by provider type and case-folded name: their
// stored name and keys.
struct TMemoryContainer {
  std::u16string Name;
  std::map<DWORD, std::shared_ptr<TKeyPair>> Keys;
};
std::mutex gMemoryMutex;
std::map<std::u16string, TMemoryContainer> gMemory;

std::u16string MemoryKey(const TProvider& provider, std::u16string_view name) {
  // A token's containers are its own.
  return plat::Utf8ToUtf16(std::to_string(provider.Type) + "/" + provider.Token + "/" + provider.Serial + "/") +
         FoldCase(name);
}

// A context on a container of memory, when the name is one.
bool OpenMemoryContainer(TContext& ctx, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  auto it = gMemory.find(MemoryKey(ctx.Prov, name));
  if (it == gMemory.end()) return false;
  ctx.Verify = true;
  ctx.Container = it->second.Name;
  ctx.Ephemeral = it->second.Keys;
  return true;
}

}  // namespace

void AddMemoryContainer(const TProvider& provider, const std::u16string& name, std::shared_ptr<TKeyPair> pair) {
  Require(!name.empty() && pair != nullptr, NTE_BAD_KEYSET_PARAM);
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  TMemoryContainer& c = gMemory[MemoryKey(provider, name)];
  Require(c.Name.empty(), NTE_EXISTS);
  c.Name = name;
  c.Keys[pair->Spec] = std::move(pair);
}

bool MemoryContainerExists(const TProvider& provider, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  return gMemory.count(MemoryKey(provider, name)) != 0;
}

void RemoveMemoryContainer(const TProvider& provider, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  Require(gMemory.erase(MemoryKey(provider, name)) == 1, NTE_BAD_KEYSET);
}

std::shared_ptr<TKeyPair> ProviderKey(HCRYPTPROV prov, DWORD spec) { return UserKey(*Context(prov), spec); }

}  // namespace capi

using namespace capi;

// ---- Provider contexts ----

CX_EXPORT BOOL CAPI_CALL CryptAcquireContextW(HCRYPTPROV* phProv, const char16_t* szContainer,
                                              const char16_t* szProvider, DWORD dwProvType,
                                              DWORD dwFlags) {
  return Guard(FALSE, [&] {
    Require(phProv != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phProv = 0;
    constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT;
    Require((dwFlags & ~kKnown) == 0, NTE_BAD_FLAGS);
    const DWORD action = dwFlags & ~CRYPT_SILENT;
    Require(action == 0 || action == CRYPT_VERIFYCONTEXT || action == CRYPT_NEWKEYSET ||
                action == CRYPT_DELETEKEYSET || action == (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET),
            NTE_BAD_FLAGS);
    auto ctx = std::make_shared<TContext>();
    ctx->Prov = FindProvider(szProvider, dwProvType);
    if (action & CRYPT_VERIFYCONTEXT) {
      ctx->Verify = true;
      // With CRYPT_NEWKEYSET and a name (without one the pair is no known
      // flag): a container of memory only, named but never written or
      // listed, for keys imported into it.
      if (action & CRYPT_NEWKEYSET) {
        Require(szContainer != nullptr && *szContainer, NTE_BAD_FLAGS);
        ctx->Container = szContainer;
      }
      *phProv = AddHandle(gContexts, std::move(ctx));
      return TRUE;
    }
    std::u16string name = szContainer ? std::u16string(szContainer) : std::u16string();
    const bool named = !name.empty();
    if (!named) name = DefaultContainerName();
    if (named && MemoryContainerExists(ctx->Prov, name)) {
      Require(action != CRYPT_NEWKEYSET, NTE_EXISTS);
      if (action == CRYPT_DELETEKEYSET) {
        RemoveMemoryContainer(ctx->Prov, name);
        return TRUE;
      }
      if (OpenMemoryContainer(*ctx, name)) {
        *phProv = AddHandle(gContexts, std::move(ctx));
        return TRUE;
      }
    }
    ctx->Store = std::make_unique<TContainerStore>(ctx->Prov);
    switch (action) {
      case CRYPT_NEWKEYSET:
        ctx->Store->Create(name);
        break;
      case CRYPT_DELETEKEYSET:
        ctx->Store->Delete(name);
        return TRUE;
      default:
        // Without a name only an existing default container opens.
        Require(ctx->Store->Exists(name), NTE_BAD_KEYSET);
    }
    ctx->Container = ctx->Store->StoredName(name);
    *phProv = AddHandle(gContexts, std::move(ctx));
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    auto it = gContexts.find(hProv);
    Require(it != gContexts.end(), NTE_BAD_UID);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    if (--it->second->Refs == 0) gContexts.erase(it);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    Require(pdwReserved == nullptr && dwFlags == 0, NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(gHandleMutex);
    auto it = gContexts.find(hProv);
    Require(it != gContexts.end(), NTE_BAD_UID);
    ++it->second->Refs;
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                             DWORD* pdwProvType, char16_t* szProvName,
                                             DWORD* pcbProvName) {
  return Guard(FALSE, [&] {
    Require(pdwReserved == nullptr && dwFlags == 0, NTE_BAD_FLAGS);
    Require(pdwProvType != nullptr && pcbProvName != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    const std::vector<TProvider> list = Providers();
    Require(dwIndex < list.size(), CAPI_ERROR_NO_MORE_ITEMS);
    const TProvider& p = list[dwIndex];
    *pdwProvType = p.Type;
    // The size is in bytes, the terminating zero included.
    ReturnBytes(p.Name.c_str(), (p.Name.size() + 1) * sizeof(char16_t),
                reinterpret_cast<BYTE*>(szProvName), pcbProvName);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                           DWORD* pdwDataLen, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(pdwDataLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    if (dwParam == PP_ENUMCONTAINERS) {
      Require((dwFlags & ~DWORD(CRYPT_FIRST | CRYPT_NEXT)) == 0, NTE_BAD_FLAGS);
      TContainerStore store(ctx->Prov);
      std::lock_guard<std::mutex> lock(ctx->Mutex);
      if ((dwFlags & CRYPT_FIRST) || !ctx->EnumStarted) {
        ctx->Enum = store.List();
        ctx->EnumPos = 0;
        ctx->EnumStarted = true;
      }
      if (!pbData) {
        // The length query answers the longest name, so that every
        // following read fits one buffer.
        size_t longest = 0;
        for (const std::u16string& n : ctx->Enum) longest = std::max(longest, ToAnsiZ(n).size());
        Require(ctx->EnumPos < ctx->Enum.size(), CAPI_ERROR_NO_MORE_ITEMS);
        *pdwDataLen = DWORD(longest);
        return TRUE;
      }
      Require(ctx->EnumPos < ctx->Enum.size(), CAPI_ERROR_NO_MORE_ITEMS);
      const std::string name = ToAnsiZ(ctx->Enum[ctx->EnumPos]);
      ReturnBytes(name.data(), name.size(), pbData, pdwDataLen);
      ++ctx->EnumPos;
      return TRUE;
    }
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    switch (dwParam) {
      case PP_NAME: {
        const std::string name = ToAnsiZ(ctx->Prov.Name);
        ReturnBytes(name.data(), name.size(), pbData, pdwDataLen);
        break;
      }
      case PP_CONTAINER:
      case PP_UNIQUE_CONTAINER:
      case PP_FQCN: {
        Require(!ctx->Container.empty(), NTE_BAD_KEYSET);
        std::string name = ToAnsiZ(ctx->Container);
        // A token's containers: "SCARD\<token>_<serial>\<name>" and
        // "\\.\<reader>\<name>"; the second only for them.
        const TProvider& p = ctx->Prov;
        Require(dwParam != PP_FQCN || !p.Token.empty(), NTE_BAD_TYPE);
        if (dwParam == PP_UNIQUE_CONTAINER && !p.Token.empty())
          name = "SCARD\\" + p.Token + "_" + p.Serial + "\\" + name;
        else if (dwParam == PP_FQCN)
          name = "\\\\.\\" + p.Reader + "\\" + name;
        ReturnBytes(name.data(), name.size(), pbData, pdwDataLen);
        break;
      }
      case PP_VERSION:
        // 2.0 for the RSA providers, 4.0 for the GOST ones.
        ReturnDword(ctx->Prov.Family == TFamily::Rsa ? 0x0200u : 0x0400u, pbData, pdwDataLen);
        break;
      case PP_PROVTYPE:
        ReturnDword(ctx->Prov.Type, pbData, pdwDataLen);
        break;
      default:
        Fail(NTE_BAD_TYPE);
    }
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  return Guard(FALSE, [&] {
    Context(hProv);
    Require(pbBuffer != nullptr || dwLen == 0, CAPI_ERROR_INVALID_PARAMETER);
    // The kernel's generator: the random source needs no crypto library.
    DWORD done = 0;
    while (done < dwLen) {
      const ssize_t n = getrandom(pbBuffer + done, dwLen - done, 0);
      if (n < 0) {
        Require(errno == EINTR, NTE_FAIL);
        continue;
      }
      done += DWORD(n);
    }
    return TRUE;
  });
}

// ---- Keys ----

CX_EXPORT BOOL CAPI_CALL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(phKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (Algid == CALG_RC4) {
      // A secret key of random material, for wrapping key blobs.
      Require((dwFlags & 0xFFFFu & ~DWORD(CRYPT_EXPORTABLE)) == 0, NTE_BAD_FLAGS);
      *phKey = NewKeyHandle(ctx, nullptr, NewSecretKey(CALG_RC4, nullptr, 0, (dwFlags & CRYPT_EXPORTABLE) != 0));
      return TRUE;
    }
    if (Algid == CALG_DH_EL_EPHEM) {
      // An ephemeral agreement key, kept only by its handle; with
      // CRYPT_PREGEN its pair is made when KP_X completes it.
      Require((dwFlags & 0xFFFFu & ~DWORD(CRYPT_EXPORTABLE | CRYPT_PREGEN)) == 0, NTE_BAD_FLAGS);
      auto key = std::make_shared<TKey>();
      key->Ctx = ctx;
      key->Agree = NewAgreement(ctx->Prov.Family);
      key->Agree->Pending = (dwFlags & CRYPT_PREGEN) != 0;
      if (!key->Agree->Pending)
        key->Pair = GenerateAgreementKeyPair(ctx->Prov.Family, *key->Agree, (dwFlags & CRYPT_EXPORTABLE) != 0);
      *phKey = AddHandle(gKeys, std::move(key));
      return TRUE;
    }
    // CALG_DH_EL_SF names the exchange key of every GOST family.
    const DWORD spec = Algid == CALG_DH_EL_SF && ctx->Prov.Family != TFamily::Rsa
                           ? DWORD(AT_KEYEXCHANGE)
                           : SpecOfGenAlg(ctx->Prov.Family, Algid);
    Require((dwFlags & 0xFFFFu & ~DWORD(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED)) == 0, NTE_BAD_FLAGS);
    std::shared_ptr<TKeyPair> pair =
        GenerateKeyPair(ctx->Prov.Family, spec, dwFlags >> 16, (dwFlags & CRYPT_EXPORTABLE) != 0);
    if (ctx->Verify) {
      std::lock_guard<std::mutex> lock(ctx->Mutex);
      ctx->Ephemeral[spec] = pair;
    } else {
      StoreKeyPair(*ctx->Store, ctx->Container, *pair);
    }
    *phKey = NewKeyHandle(ctx, pair);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(phUserKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    std::shared_ptr<TKeyPair> pair = UserKey(*ctx, dwKeySpec);
    *phUserKey = NewKeyHandle(ctx, pair);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptDestroyKey(HCRYPTKEY hKey) {
  return Guard(FALSE, [&] {
    RemoveHandle(gKeys, hKey, NTE_BAD_KEY);
    return TRUE;
  });
}

static bool SetAgreementParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

CX_EXPORT BOOL CAPI_CALL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                          DWORD* pdwDataLen, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TKey> key = FindHandle(gKeys, hKey, NTE_BAD_KEY);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(key->Mutex);
    if (key->Agree && dwParam == KP_AGREEMENT_UKM) {
      ReturnBytes(key->Agree->Ukm.data(), key->Agree->Ukm.size(), pbData, pdwDataLen);
      return TRUE;
    }
    if (key->Agree && dwParam == KP_AGREEMENT_PARAMSET) {
      ReturnBytes(key->Agree->ParamSet.c_str(), key->Agree->ParamSet.size() + 1, pbData, pdwDataLen);
      return TRUE;
    }
    Require(key->Secret != nullptr || key->Pair != nullptr, NTE_BAD_KEY_STATE);
    if (key->Secret) {
      Require(dwParam == KP_ALGID, NTE_BAD_TYPE);
      ReturnDword(key->Secret->Alg, pbData, pdwDataLen);
      return TRUE;
    }
    const TKeyPair& pair = *key->Pair;
    switch (dwParam) {
      case KP_ALGID: ReturnDword(KeyAlgId(pair), pbData, pdwDataLen); break;
      case KP_KEYLEN: ReturnDword(KeyBits(pair), pbData, pdwDataLen); break;
      case KP_PERMISSIONS:
        ReturnDword(CRYPT_READ | CRYPT_WRITE | (pair.Exportable ? CRYPT_EXPORT : 0u), pbData, pdwDataLen);
        break;
      case KP_CERTIFICATE:
        Require(!pair.Certificate.empty(), NTE_NOT_FOUND);
        ReturnBytes(pair.Certificate.data(), pair.Certificate.size(), pbData, pdwDataLen);
        break;
      default: Fail(NTE_BAD_TYPE);
    }
    return TRUE;
  });
}

// KP_CERTIFICATE: the DER certificate of the key's public key, kept with the
// key in its container.
CX_EXPORT BOOL CAPI_CALL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                          DWORD dwFlags) {
  return Guard(FALSE, [&] {
    if (SetAgreementParam(hKey, dwParam, pbData, dwFlags)) return TRUE;
    std::shared_ptr<TKey> key = PairKey(hKey);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(dwParam == KP_CERTIFICATE, NTE_BAD_TYPE);
    Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    const std::string der(reinterpret_cast<const char*>(pbData), DerLength(pbData));
    std::lock_guard<std::mutex> lock(key->Mutex);
    CheckCertificateMatches(*key->Pair, der);
    key->Pair->Certificate = der;
    if (!key->Ctx->Verify) StoreKeyPair(*key->Ctx->Store, key->Ctx->Container, *key->Pair);
    return TRUE;
  });
}

// A secret key derived from a hash value (CALG_RC4 only): the value is its
// material.
CX_EXPORT BOOL CAPI_CALL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                        HCRYPTKEY* phKey) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(phKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phKey = 0;
    std::shared_ptr<THash> hash = FindHandle(gHashes, hBaseData, NTE_BAD_HASH);
    Require(Algid == CALG_RC4, NTE_BAD_ALGID);
    Require((dwFlags & 0xFFFFu & ~DWORD(CRYPT_EXPORTABLE)) == 0, NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(hash->Mutex);
    const std::vector<BYTE>& value = hash->State->Value();
    *phKey = NewKeyHandle(ctx, nullptr,
                          NewSecretKey(CALG_RC4, value.data(), value.size(), (dwFlags & CRYPT_EXPORTABLE) != 0));
    return TRUE;
  });
}

// The parameters of agreement keys and agreed keys: the UKM and parameter
// set of an agreement key (before its pair is made), KP_X making the pair,
// KP_ALGID of an agreed key (CALG_PRO_EXPORT: it transports keys). False
// for the parameters of other keys.
static bool SetAgreementParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  std::shared_ptr<TKey> key = FindHandle(gKeys, hKey, NTE_BAD_KEY);
  std::lock_guard<std::mutex> lock(key->Mutex);
  if (key->Secret && dwParam == KP_ALGID) {
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    DWORD alg = 0;
    std::memcpy(&alg, pbData, sizeof alg);
    Require(alg == CALG_PRO_EXPORT || alg == CALG_G28147, NTE_BAD_ALGID);
    key->Secret->Alg = alg;
    return true;
  }
  if (!key->Agree) return false;
  TAgreement& a = *key->Agree;
  switch (dwParam) {
    case KP_AGREEMENT_UKM:
      Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      Require(a.Pending, NTE_BAD_KEY_STATE);
      a.Ukm.assign(pbData, pbData + 8);
      return true;
    case KP_AGREEMENT_PARAMSET: {
      Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
      Require(a.Pending, NTE_BAD_KEY_STATE);
      const std::string oid(reinterpret_cast<const char*>(pbData), strnlen(reinterpret_cast<const char*>(pbData), 64));
      CheckParamSet(key->Ctx->Prov.Family, oid);
      a.ParamSet = oid;
      return true;
    }
    case KP_X:
      Require(pbData == nullptr, NTE_BAD_DATA);
      Require(a.Pending, NTE_BAD_KEY_STATE);
      key->Pair = GenerateAgreementKeyPair(key->Ctx->Prov.Family, a, true);
      a.Pending = false;
      return true;
    default:
      return false;
  }
}

// Key blobs of the library's own format (capi_keyblob.cpp).
CX_EXPORT BOOL CAPI_CALL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                        BYTE* pbData, DWORD* pdwDataLen) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TKey> key = FindHandle(gKeys, hKey, NTE_BAD_KEY);
    Require(pdwDataLen != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    std::shared_ptr<TSecretKey> wrap = WrappingKey(hExpKey);
    std::lock_guard<std::mutex> lock(key->Mutex);
    Require(key->Secret != nullptr || key->Pair != nullptr, NTE_BAD_KEY_STATE);  // an agreement key not made yet
    std::string blob = key->Secret ? ExportSecretKeyBlob(*key->Secret, dwBlobType, wrap.get())
                                   : ExportKeyPairBlob(*key->Pair, dwBlobType, wrap.get());
    struct TWipe {
      std::string& S;
      ~TWipe() { SecureClear(S); }
    } wipe{blob};
    ReturnBytes(blob.data(), blob.size(), pbData, pdwDataLen);
    return TRUE;
  });
}

// A private key goes into the context (the container, or the memory of a
// verification context) under the key spec of the blob's algorithm.
CX_EXPORT BOOL CAPI_CALL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                        DWORD dwFlags, HCRYPTKEY* phKey) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(phKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phKey = 0;
    Require((dwFlags & ~DWORD(CRYPT_EXPORTABLE)) == 0, NTE_BAD_FLAGS);
    if (hPubKey != 0) {
      // A public key imported with an agreement key gives the key they agree.
      std::shared_ptr<TKey> agreement = FindHandle(gKeys, hPubKey, NTE_BAD_KEY);
      if (agreement->Agree) {
        std::lock_guard<std::mutex> lock(agreement->Mutex);
        Require(agreement->Pair != nullptr, NTE_BAD_KEY_STATE);
        TImportedKey peer = ImportKeyBlob(pbData, dwDataLen, nullptr, false);
        Require(peer.Pair != nullptr && peer.PublicOnly, NTE_BAD_TYPE);
        *phKey = NewKeyHandle(ctx, nullptr, AgreeKey(*agreement->Pair, *peer.Pair, agreement->Agree->Ukm));
        return TRUE;
      }
    }
    std::shared_ptr<TSecretKey> wrap = WrappingKey(hPubKey);
    TImportedKey imported = ImportKeyBlob(pbData, dwDataLen, wrap.get(), (dwFlags & CRYPT_EXPORTABLE) != 0);
    if (imported.Secret) {
      *phKey = NewKeyHandle(ctx, nullptr, imported.Secret);
      return TRUE;
    }
    std::shared_ptr<TKeyPair> pair(std::move(imported.Pair));
    if (!imported.PublicOnly) KeepKeyPair(*ctx, pair);
    *phKey = NewKeyHandle(ctx, pair);
    return TRUE;
  });
}

// The public key of a certificate as a key handle of the context (its
// family only).
CX_EXPORT BOOL CAPI_CALL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                  PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hCryptProv);
    Require(pInfo != nullptr && phKey != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phKey = 0;
    std::shared_ptr<TKeyPair> pair(PublicKeyPair(EncodePublicKeyInfo(*pInfo)));
    Require(pair->Family == ctx->Prov.Family, NTE_BAD_ALGID);
    *phKey = NewKeyHandle(ctx, pair);
    return TRUE;
  });
}

// PP_KEY_TRANSFER_FINISH: accepted before the private key import that ends
// a key transfer; the import needs nothing more here.
CX_EXPORT BOOL CAPI_CALL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    Context(hProv);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(dwParam == PP_KEY_TRANSFER_FINISH, NTE_BAD_TYPE);
    Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    return TRUE;
  });
}

// ---- Hashes ----

CX_EXPORT BOOL CAPI_CALL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                         HCRYPTHASH* phHash) {
  return Guard(FALSE, [&] {
    std::shared_ptr<TContext> ctx = Context(hProv);
    Require(phHash != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    *phHash = 0;
    Require(hKey == 0, NTE_BAD_KEY);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(IsHashAlg(Algid), NTE_BAD_ALGID);
    auto hash = std::make_shared<THash>();
    hash->Ctx = ctx;
    hash->State = std::make_unique<THashState>(Algid);
    *phHash = AddHandle(gHashes, std::move(hash));
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptDestroyHash(HCRYPTHASH hHash) {
  return Guard(FALSE, [&] {
    RemoveHandle(gHashes, hHash, NTE_BAD_HASH);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                       DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::shared_ptr<THash> hash = FindHandle(gHashes, hHash, NTE_BAD_HASH);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(pbData != nullptr || dwDataLen == 0, CAPI_ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(hash->Mutex);
    hash->State->Update(pbData, dwDataLen);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                           DWORD* pdwDataLen, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::shared_ptr<THash> hash = FindHandle(gHashes, hHash, NTE_BAD_HASH);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(hash->Mutex);
    THashState& s = *hash->State;
    switch (dwParam) {
      case HP_ALGID: ReturnDword(s.Alg(), pbData, pdwDataLen); break;
      case HP_HASHSIZE: ReturnDword(s.Size(), pbData, pdwDataLen); break;
      case HP_HASHVAL:
        // A length query leaves the hash open for more data.
        if (OnlySizeAsked(pbData, pdwDataLen, s.Size())) break;
        ReturnBytes(s.Value().data(), s.Size(), pbData, pdwDataLen);
        break;
      default: Fail(NTE_BAD_TYPE);
    }
    return TRUE;
  });
}

// HP_HASHVAL: a hash value computed elsewhere, to be signed.
CX_EXPORT BOOL CAPI_CALL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                           DWORD dwFlags) {
  return Guard(FALSE, [&] {
    std::shared_ptr<THash> hash = FindHandle(gHashes, hHash, NTE_BAD_HASH);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    Require(dwParam == HP_HASHVAL, NTE_BAD_TYPE);
    Require(pbData != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(hash->Mutex);
    hash->State->SetValue(pbData);
    return TRUE;
  });
}

// The signature of the hash value with the context's key of that spec, in
// the platform's byte order (least significant byte first).
CX_EXPORT BOOL CAPI_CALL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription,
                                        DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  return Guard(FALSE, [&] {
    std::shared_ptr<THash> hash = FindHandle(gHashes, hHash, NTE_BAD_HASH);
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    std::shared_ptr<TKeyPair> key = UserKey(*hash->Ctx, dwKeySpec);
    if (OnlySizeAsked(pbSignature, pdwSigLen, SignatureSize(*key))) return TRUE;
    std::lock_guard<std::mutex> lock(hash->Mutex);
    const std::vector<BYTE> sig = SignHashValue(*key, hash->State->Alg(), hash->State->Value());
    ReturnBytes(sig.data(), sig.size(), pbSignature, pdwSigLen);
    return TRUE;
  });
}

// ---- Hashed messages: the hash value only ----

CX_EXPORT BOOL CAPI_CALL CryptHashMessage(PCRYPT_HASH_MESSAGE_PARA pHashPara, BOOL fDetachedHash,
                                          DWORD cToBeHashed, const BYTE* rgpbToBeHashed[],
                                          DWORD rgcbToBeHashed[], BYTE* pbHashedBlob,
                                          DWORD* pcbHashedBlob, BYTE* pbComputedHash,
                                          DWORD* pcbComputedHash) {
  return Guard(FALSE, [&] {
    Require(pHashPara != nullptr && pHashPara->cbSize == sizeof(CRYPT_HASH_MESSAGE_PARA),
            CAPI_ERROR_INVALID_PARAMETER);
    // The encoded hashed message is not built.
    Require(pbHashedBlob == nullptr && pcbHashedBlob == nullptr, CAPI_ERROR_CALL_NOT_IMPLEMENTED);
    Require(pcbComputedHash != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    Require(cToBeHashed == 0 || (rgpbToBeHashed != nullptr && rgcbToBeHashed != nullptr),
            CAPI_ERROR_INVALID_PARAMETER);
    // Provider 0 means the default one; another must be an open context.
    if (pHashPara->hCryptProv != 0) Context(pHashPara->hCryptProv);
    const ALG_ID alg = HashAlgByOid(pHashPara->HashAlgorithm.pszObjId);
    Require(alg != 0, CRYPT_E_UNKNOWN_ALGO);
    THashState state(alg);
    if (OnlySizeAsked(pbComputedHash, pcbComputedHash, state.Size())) return TRUE;
    for (DWORD i = 0; i < cToBeHashed; ++i) {
      Require(rgpbToBeHashed[i] != nullptr || rgcbToBeHashed[i] == 0, CAPI_ERROR_INVALID_PARAMETER);
      state.Update(rgpbToBeHashed[i], rgcbToBeHashed[i]);
    }
    ReturnBytes(state.Value().data(), state.Size(), pbComputedHash, pcbComputedHash);
    return TRUE;
  });
}

// ---- OID information ----

CX_EXPORT PCCRYPT_OID_INFO CAPI_CALL CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
  return Guard(PCCRYPT_OID_INFO(nullptr), [&] { return FindOidInfo(dwKeyType, pvKey, dwGroupId); });
}

CX_EXPORT BOOL CAPI_CALL CryptEnumOIDInfo(DWORD dwGroupId, DWORD dwFlags, void* pvArg,
                                          PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo) {
  return Guard(FALSE, [&] {
    Require(dwFlags == 0, NTE_BAD_FLAGS);
    EnumOidInfo(dwGroupId, pvArg, pfnEnumOIDInfo);
    return TRUE;
  });
}

CX_EXPORT BOOL CAPI_CALL CryptRegisterOIDInfo(PCCRYPT_OID_INFO pInfo, DWORD dwFlags) {
  return Guard(FALSE, [&] {
    Require(pInfo != nullptr, CAPI_ERROR_INVALID_PARAMETER);
    // 1: CRYPT_INSTALL_OID_INFO_BEFORE_FLAG; registrations win anyway.
    Require((dwFlags & ~1u) == 0, NTE_BAD_FLAGS);
    RegisterOidInfo(*pInfo);
    return TRUE;
  });
}
