// PFX (PKCS#12) files: PFXIsPFXBlob and PFXImportCertStore. The file is read
// by OpenSSL with the GOST engine (GOST password-based encryption and MACs
// as well as the usual ones); each private key goes into a new container
// with a random name in the provider of its family, and its certificate
// gets the key link to it in the memory store returned.
#include "capi_prelude.h"

#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CipherParams.h"
#include "capi_codec.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace capi {
namespace {

using TPkcs12Ptr = std::unique_ptr<PKCS12, TOsslFree<PKCS12_free>>;

// The file, when it is PKCS#12 whose password-protected parts name schemes
// and ciphers whose parameters were checked (cx::Pkcs12CiphersSound): the
// GOST engine takes GOST 28147-89 parameters it cannot decode as decoded.
// Parts inside encrypted safe contents are checked once the password
// opens them (ImportPfx).
TPkcs12Ptr ParsePfx(const CRYPT_DATA_BLOB* pfx) {
  Require(pfx != nullptr && (pfx->pbData != nullptr || pfx->cbData == 0), CAPI_ERROR_INVALID_PARAMETER);
  const unsigned char* p = pfx->pbData;
  TPkcs12Ptr parsed(d2i_PKCS12(nullptr, &p, long(pfx->cbData)));
  if (parsed && !cx::Pkcs12CiphersSound(parsed.get())) parsed.reset();
  return parsed;
}

// The provider a key of this family is imported into.
TProvider ProviderOfFamily(TFamily family) {
  switch (family) {
    case TFamily::Gost2001: return FindProvider(CP_GR3410_2001_PROV_W, PROV_GOST_2001_DH);
    case TFamily::Gost2012_256: return FindProvider(CP_GR3410_2012_PROV_W, PROV_GOST_2012_256);
    case TFamily::Gost2012_512: return FindProvider(CP_GR3410_2012_STRONG_PROV_W, PROV_GOST_2012_512);
    case TFamily::Rsa: break;
  }
  return FindProvider(MS_ENHANCED_PROV_W, PROV_RSA_FULL);
}

// A container name nobody has: a GUID-like text of random bytes.
std::u16string RandomContainerName(const TContainerStore& store) {
  for (;;) {
    unsigned char r[16];
    Require(RAND_bytes(r, sizeof r) == 1, NTE_FAIL);
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0],
                  r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    std::u16string name(text, text + std::char_traits<char>::length(text));
    if (!store.Exists(name)) return name;
  }
}

// The containers made by one import, removed again unless it succeeds.
struct TImportedContainers {
  struct TOne {
    TProvider Prov;
    std::u16string Name;
    bool Memory = false;
  };
  std::vector<TOne> Made;
  bool Keep = false;
  ~TImportedContainers() {
    if (Keep) return;
    for (const TOne& one : Made) {
      try {
        if (one.Memory)
          RemoveMemoryContainer(one.Prov, one.Name);
        else
          TContainerStore(one.Prov).Delete(one.Name);
      } catch (...) {
      }
    }
  }
};

struct TStoreCloser {
  HCERTSTORE Store;
  bool Keep = false;
  ~TStoreCloser() {
    if (!Keep && Store) CertCloseStore(Store, 0);
  }
};

HCERTSTORE ImportPfx(const CRYPT_DATA_BLOB* blob, const char16_t* password, DWORD flags) {
  InitCrypto();
  TOsslErrorScope scope;
  TPkcs12Ptr pfx = ParsePfx(blob);
  Require(pfx != nullptr, CRYPT_E_BAD_ENCODE);
  // OpenSSL takes the password as UTF-8 and forms the BMPString itself.
  std::string pass = password ? plat::Utf16ToUtf8(password) : std::string();
  struct TWipe {
    std::string& S;
    ~TWipe() { SecureZero(S.data(), S.size()); }
  } wipe{pass};
  // The MAC checks the password (OpenSSL 3.0 reads no file without one).
  Require(PKCS12_verify_mac(pfx.get(), pass.c_str(), int(pass.size())) == 1 ||
              (!password && PKCS12_verify_mac(pfx.get(), nullptr, 0) == 1),
          CAPI_ERROR_INVALID_PASSWORD);
  Require(cx::Pkcs12CiphersSound(pfx.get(), pass.c_str()), CRYPT_E_BAD_ENCODE);
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const bool parsed = PKCS12_parse(pfx.get(), pass.c_str(), &pkey, &cert, &chain) == 1;
  std::unique_ptr<EVP_PKEY, TOsslFree<EVP_PKEY_free>> keyOwner(pkey);
  std::unique_ptr<X509, TOsslFree<X509_free>> certOwner(cert);
  struct TChainFree {
    STACK_OF(X509)* C;
    ~TChainFree() { sk_X509_pop_free(C, X509_free); }
  } chainOwner{chain};
  Require(parsed, CAPI_ERROR_INVALID_PASSWORD);

  TStoreCloser store{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
  Require(store.Store != nullptr, NTE_NO_MEMORY);
  TImportedContainers containers;
  auto add = [&](X509* x) -> PCCERT_CONTEXT {
    const std::string der = Der(x, i2d_X509);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    Require(ctx != nullptr, plat::GetLastError());
    PCCERT_CONTEXT added = nullptr;
    const BOOL ok = CertAddCertificateContextToStore(store.Store, ctx, CERT_STORE_ADD_ALWAYS, &added);
    const DWORD error = plat::GetLastError();
    CertFreeCertificateContext(ctx);
    Require(ok, error);
    return added;
  };
  if (cert) {
    PCCERT_CONTEXT added = add(cert);
    struct TFreeCert {
      PCCERT_CONTEXT C;
      ~TFreeCert() { CertFreeCertificateContext(C); }
    } freeAdded{added};
    if (pkey) {
      const std::optional<TFamily> family = KeyFamily(pkey);
      Require(family.has_value(), NTE_BAD_ALGID);
      const TProvider prov = ProviderOfFamily(*family);
      TContainerStore cs(prov);
      // With PKCS12_NO_PERSIST_KEY the key stays in memory: it is never
      // written, not even for a moment.
      const bool memory = (flags & PKCS12_NO_PERSIST_KEY) != 0;
      std::u16string name;
      do name = RandomContainerName(cs);
      while (MemoryContainerExists(prov, name));
      auto pair = std::make_shared<TKeyPair>();
      pair->Family = *family;
      pair->Spec = AT_KEYEXCHANGE;
      pair->Exportable = (flags & CRYPT_EXPORTABLE) != 0;
      pair->Pkey = keyOwner.release();
      pair->Certificate = Der(cert, i2d_X509);
      if (memory) {
        AddMemoryContainer(prov, name, pair);
      } else {
        cs.Create(name);
      }
      containers.Made.push_back({prov, name, memory});
      if (!memory) StoreKeyPair(cs, name, *pair);
      CRYPT_KEY_PROV_INFO link{const_cast<char16_t*>(name.c_str()), const_cast<char16_t*>(prov.Name.c_str()),
                               prov.Type, 0, 0, nullptr, AT_KEYEXCHANGE};
      Require(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &link), plat::GetLastError());
    }
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) CertFreeCertificateContext(add(sk_X509_value(chain, i)));
  containers.Keep = true;
  store.Keep = true;
  return store.Store;
}

}  // namespace
}  // namespace capi

using namespace capi;

CX_EXPORT BOOL CAPI_CALL PFXIsPFXBlob(CRYPT_DATA_BLOB* pPFX) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    InitCrypto();
    TOsslErrorScope scope;
    return ParsePfx(pPFX) != nullptr ? TRUE : FALSE;
  });
}

CX_EXPORT HCERTSTORE CAPI_CALL PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, const char16_t* szPassword, DWORD dwFlags) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE { return ImportPfx(pPFX, szPassword, dwFlags); });
}
