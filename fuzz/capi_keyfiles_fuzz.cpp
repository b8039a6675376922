// CryptoAPI stand-in key files, through its exports (advapi32.so beside
// the program, loaded as the engine loads it). The first byte chooses what
// the rest is:
//   0  a PFX file: PFXIsPFXBlob, then PFXImportCertStore with the password
//      "fuzz" into memory only; the input's MAC is made anew for that
//      password first (when the file can be read), so that the import
//      reads past it;
//   1  a key blob in the clear (CryptImportKey: PUBLICKEYBLOB, or
//      PRIVATEKEYBLOB with PKCS#8 inside);
//   2  a container's key file ("1.key", PKCS#8 PEM or DER), read when the
//      container's key is asked for (CryptGetUserKey), then signing a hash
//      with it.
// Never crash.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GostFixture.h"
#include "capi_api.h"

namespace {

constexpr char16_t kProvider[] = u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
constexpr char16_t kContainer[] = u"Fuzz Key File";

struct TStandIn {
#define CX_FUZZ_ENTRY_(Name, Ret, Params, Need) PFN_##Name Name = nullptr;
  CAPI_ALL_ENTRIES(CX_FUZZ_ENTRY_)
#undef CX_FUZZ_ENTRY_
  std::string KeyFile;  // the container's "1.key"
};

// The stand-in with a home of its own, and the container whose key file
// the inputs of kind 2 become.
const TStandIn& StandIn() {
  static const TStandIn s = [] {
    TStandIn t;
    const std::string home = fuzz::ScratchFolder("capi_keyfiles_home");
    ::setenv("CX_CAPI_HOME", home.c_str(), 1);
    void* lib = dlopen((fuzz::ProgramFolder() + "/advapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    FUZZ_CHECK(lib != nullptr);
#define CX_FUZZ_BIND_(Name, Ret, Params, Need) t.Name = reinterpret_cast<PFN_##Name>(dlsym(lib, #Name));
    CAPI_ALL_ENTRIES(CX_FUZZ_BIND_)
#undef CX_FUZZ_BIND_
    HCRYPTPROV prov = 0;
    FUZZ_CHECK(t.CryptAcquireContextW(&prov, kContainer, kProvider, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
    t.CryptReleaseContext(prov, 0);
    // The container's folder: the one whose "name" file names it.
    for (const auto& type : std::filesystem::directory_iterator(home)) {
      if (!type.is_directory()) continue;
      for (const auto& folder : std::filesystem::directory_iterator(type.path()))
        if (std::filesystem::exists(folder.path() / "name")) t.KeyFile = (folder.path() / "1.key").string();
    }
    FUZZ_CHECK(!t.KeyFile.empty());
    return t;
  }();
  return s;
}

// The PFX with a MAC for "fuzz" (one iteration); the input itself when it
// cannot be read as PKCS#12 or its MAC made.
std::vector<uint8_t> WithFuzzMac(const uint8_t* aData, size_t aSize) {
  std::vector<uint8_t> out(aData, aData + aSize);
  const unsigned char* p = aData;
  PKCS12* pfx = d2i_PKCS12(nullptr, &p, long(aSize));
  if (pfx && PKCS12_set_mac(pfx, "fuzz", -1, nullptr, 0, 1, EVP_sha256()) == 1) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(pfx, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  PKCS12_free(pfx);
  return out;
}

void ImportPfx(const TStandIn& s, const uint8_t* aData, size_t aSize) {
  std::vector<uint8_t> pfx = WithFuzzMac(aData, aSize);
  CRYPT_DATA_BLOB blob{DWORD(pfx.size()), pfx.data()};
  fuzz::Trace("PFXIsPFXBlob", s.PFXIsPFXBlob(&blob));
  HCERTSTORE store = s.PFXImportCertStore(&blob, u"fuzz", CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
  fuzz::Trace("PFXImportCertStore", store != nullptr);
  if (store) {
    // The memory containers of the import go with their certificates.
    for (PCCERT_CONTEXT c = nullptr; (c = s.CertEnumCertificatesInStore(store, c)) != nullptr;) {
      DWORD size = 0;
      if (!s.CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
      std::vector<BYTE> block(size);
      if (!s.CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) continue;
      const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
      HCRYPTPROV gone = 0;
      s.CryptAcquireContextW(&gone, link->pwszContainerName, link->pwszProvName, link->dwProvType,
                             CRYPT_DELETEKEYSET);
    }
    s.CertCloseStore(store, 0);
  }
}

void ImportBlob(const TStandIn& s, const uint8_t* aData, size_t aSize) {
  HCRYPTPROV prov = 0;
  FUZZ_CHECK(s.CryptAcquireContextW(&prov, nullptr, kProvider, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  std::vector<uint8_t> blob(aData, aData + aSize);
  HCRYPTKEY key = 0;
  if (fuzz::Trace("CryptImportKey", s.CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, CRYPT_EXPORTABLE, &key)))
    s.CryptDestroyKey(key);
  s.CryptReleaseContext(prov, 0);
}

void ReadKeyFile(const TStandIn& s, const uint8_t* aData, size_t aSize) {
  std::ofstream(s.KeyFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(aData), std::streamsize(aSize));
  HCRYPTPROV prov = 0;
  FUZZ_CHECK(s.CryptAcquireContextW(&prov, kContainer, kProvider, PROV_GOST_2001_DH, 0));
  HCRYPTKEY key = 0;
  if (fuzz::Trace("CryptGetUserKey", s.CryptGetUserKey(prov, AT_KEYEXCHANGE, &key))) {
    HCRYPTHASH hash = 0;
    if (s.CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash)) {
      const BYTE text[] = "key file";
      BYTE signature[1024];
      DWORD length = sizeof signature;
      if (s.CryptHashData(hash, text, sizeof text, 0))
        fuzz::Trace("CryptSignHashW", s.CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length));
      s.CryptDestroyHash(hash);
    }
    s.CryptDestroyKey(key);
  }
  s.CryptReleaseContext(prov, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  const TStandIn& s = StandIn();
  switch (data[0] % 3) {
    case 0: ImportPfx(s, data + 1, size - 1); break;
    case 1: ImportBlob(s, data + 1, size - 1); break;
    default: ReadKeyFile(s, data + 1, size - 1); break;
  }
  return 0;
}
