// capitool: fills and inspects the CryptoAPI stand-in's key containers.
//   capitool import --provider P --container C --key KEYFILE [--cert CERTFILE] [--keyspec 1|2]
//                   [--no-export]
//   capitool list --provider P
//   capitool delete --provider P --container C
//   capitool store-add --store MY|ROOT --cert FILE [--provider P --container C --keyspec N]
//   capitool store-list --store MY|ROOT
// store-list writes a line per certificate: its SHA-1 as 40 hexadecimal
// digits, its key container and its provider, separated by tabs (empty
// without key link). The store commands go through advapi32.so, as any
// host would: the one beside the tool (the build folder), else the one in
// the installed library folder (CAPITOOL_LIBRARY_DIR, relative to the
// tool's folder). The key is an unencrypted PKCS#8 key (PEM or DER), GOST or RSA; the
// certificate DER or PEM. Imported keys are exportable unless --no-export
// is given. Exit code 0 on success.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "NoPassPhrase.h"
#include "SecureWipe.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace {

// Exit code 2 marks misuse, kept apart from the 1 used for failures.
int Usage() {
  std::cerr << "usage: capitool import --provider P --container C --key KEYFILE [--cert CERTFILE] "
               "[--keyspec 1|2] [--no-export]\n"
               "       capitool list --provider P\n"
               "       capitool delete --provider P --container C\n"
               "       capitool store-add --store MY|ROOT --cert FILE [--provider P --container C --keyspec N]\n"
               "       capitool store-list --store MY|ROOT\n";
  return 2;
}

// Returns false only when the file cannot be opened; an empty file is read as "".
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// A certificate as DER, from DER or PEM.
std::string CertificateDer(const std::string& data) {
  // Input that is not PEM is returned unchanged and taken to be DER without any check here; if
  // re-encoding fails, the input is returned unchanged as well.
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, cx::NoPassPhrase, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return data;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return data;
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// The provider of the name, whatever its type.
capi::TProvider ProviderByName(const std::string& name) {
  // Compares case-insensitively against the tool's own reading of providers.conf, whatever the
  // provider type, and takes the first match; an unknown name throws NTE_KEYSET_NOT_DEF, which
  // main reports.
  const std::u16string wanted = capi::FoldCase(plat::Utf8ToUtf16(name));
  for (const capi::TProvider& p : capi::Providers())
    if (capi::FoldCase(p.Name) == wanted) return p;
  throw capi::TCapiError{NTE_KEYSET_NOT_DEF};
}

// The library beside the tool or in the installed library folder, bound
// by the entry points' declared types.
struct TLibrary {
  void* Handle = nullptr;
  TLibrary() {
    char self[4096];
    // dir keeps its trailing slash: "/opt/x/bin/capitool" gives "/opt/x/bin/".
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    std::string file = dir + "advapi32.so";
    // CAPITOOL_LIBRARY_DIR is joined by literal concatenation, so it must be a string literal. It
    // is used only when no advapi32.so sits beside the tool.
    if (access(file.c_str(), F_OK) != 0) file = dir + CAPITOOL_LIBRARY_DIR "/advapi32.so";
    // RTLD_NOW resolves every symbol of the library at load time, so unresolved symbols fail here
    // instead of on a later call.
    Handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) throw std::runtime_error(std::string("cannot load advapi32.so: ") + dlerror());
  }
  // The symbol is cast to the caller's function type; a missing one throws with its name.
  template <class F>
  F* Get(const char* name) const {
    void* p = dlsym(Handle, name);
    if (!p) throw std::runtime_error(std::string("advapi32.so lacks ") + name);
    return reinterpret_cast<F*>(p);
  }
};
// Declares a local pointer that shadows the function of the same name, typed by its header
// declaration, so that later calls in the scope go to the loaded library.
#define TOOL_BIND(lib, name) auto* name = (lib).Get<decltype(::name)>(#name)

uint32_t LastError() { return plat::GetLastError(); }

// The store name is accepted in any case but must fold to "my" or "root".
int RunStore(const std::string& command, std::map<std::string, std::string>& opt) {
  if (!opt.count("store")) return Usage();
  const std::u16string storeName = plat::Utf8ToUtf16(opt["store"]);
  if (capi::FoldCase(storeName) != u"my" && capi::FoldCase(storeName) != u"root") return Usage();
  TLibrary lib;
  TOOL_BIND(lib, CertOpenSystemStoreW);
  TOOL_BIND(lib, CertCloseStore);
  TOOL_BIND(lib, CertFreeCertificateContext);
  HCERTSTORE store = CertOpenSystemStoreW(0, storeName.c_str());
  if (!store) throw capi::TCapiError{LastError()};
  // Closes the store on every way out of RunStore, including exceptions.
  struct TClose {
    decltype(CertCloseStore) Close;
    HCERTSTORE S;
    ~TClose() { Close(S, 0); }
  } close{CertCloseStore, store};
  if (command == "store-list") {
    TOOL_BIND(lib, CertEnumCertificatesInStore);
    TOOL_BIND(lib, CertGetCertificateContextProperty);
    // Passing the previous context to the enumeration releases it, under the CryptoAPI rule; only
    // the early throw has to free c explicitly.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
      BYTE hash[20];
      DWORD size = sizeof hash;
      if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash) {
        CertFreeCertificateContext(c);
        throw capi::TCapiError{LastError()};
      }
      std::string line;
      for (BYTE b : hash) {
        char two[3];
        // Upper-case pairs give 40 characters for the 20-byte hash.
        std::snprintf(two, sizeof two, "%02X", b);
        line += two;
      }
      std::string container, provider;
      // First call asks for the size, second fills the block. Without a key link both fields stay
      // empty and the line still has two tabs.
      size = 0;
      if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size > 0) {
        std::vector<BYTE> block(size);
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) {
          // Either string pointer in the link may be null; the matching column is then left empty.
          const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
          if (link->pwszContainerName) container = plat::Utf16ToUtf8(link->pwszContainerName);
          if (link->pwszProvName) provider = plat::Utf16ToUtf8(link->pwszProvName);
        }
      }
      std::cout << line << '\t' << container << '\t' << provider << '\n';
    }
    return 0;
  }
  if (!opt.count("cert")) return Usage();
  TOOL_BIND(lib, CertCreateCertificateContext);
  TOOL_BIND(lib, CertAddCertificateContextToStore);
  TOOL_BIND(lib, CertSetCertificateContextProperty);
  std::string cert;
  if (!ReadFile(opt["cert"], cert)) {
    std::cerr << "capitool: cannot read " << opt["cert"] << "\n";
    return 1;
  }
  cert = CertificateDer(cert);
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(cert.data()), DWORD(cert.size()));
  if (!ctx) throw capi::TCapiError{LastError()};
  // Releases the tool's context on every way out, including throws after this point.
  struct TFree {
    decltype(CertFreeCertificateContext) Free;
    PCCERT_CONTEXT C;
    ~TFree() { Free(C); }
  } freeCtx{CertFreeCertificateContext, ctx};
  // --provider and --container must come together, with a non-empty container. The provider type
  // comes from the tool's own provider lookup.
  if (opt.count("provider") || opt.count("container")) {
    if (!opt.count("provider") || !opt.count("container") || opt["container"].empty()) return Usage();
    const capi::TProvider prov = ProviderByName(opt["provider"]);
    DWORD spec = AT_KEYEXCHANGE;
    if (opt.count("keyspec")) {
      // Only "1" or "2" gets past this check, so stoul cannot throw.
      if (opt["keyspec"] != "1" && opt["keyspec"] != "2") return Usage();
      spec = DWORD(std::stoul(opt["keyspec"]));
    }
    std::u16string container = plat::Utf8ToUtf16(opt["container"]);
    std::u16string provName = prov.Name;
    // container and provName stay alive across the call, because the link points into their
    // buffers.
    CRYPT_KEY_PROV_INFO link{container.data(), provName.data(), prov.Type, 0, 0, nullptr, spec};
    if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &link))
      throw capi::TCapiError{LastError()};
  }
  // Adding a certificate that is already present replaces it instead of failing.
  if (!CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    throw capi::TCapiError{LastError()};
  return 0;
}

// The store commands go through the loaded library; list, delete and import work directly on
// container folders through the linked capi code.
int Run(const std::string& command, std::map<std::string, std::string>& opt) {
  if (command == "store-add" || command == "store-list") return RunStore(command, opt);
  if (!opt.count("provider")) return Usage();
  const capi::TProvider prov = ProviderByName(opt["provider"]);
  capi::TContainerStore store(prov);
  if (command == "list") {
    for (const std::u16string& name : store.List()) std::cout << plat::Utf16ToUtf8(name) << '\n';
    return 0;
  }
  if (!opt.count("container") || opt["container"].empty()) return Usage();
  const std::u16string container = plat::Utf8ToUtf16(opt["container"]);
  if (command == "delete") {
    // A missing container throws NTE_BAD_KEYSET, which main reports with exit code 1.
    store.Delete(container);
    return 0;
  }
  if (command != "import" || !opt.count("key")) return Usage();
  DWORD spec = AT_KEYEXCHANGE;
  if (opt.count("keyspec")) {
    if (opt["keyspec"] != "1" && opt["keyspec"] != "2") return Usage();
    spec = DWORD(std::stoul(opt["keyspec"]));
  }
  std::string keyData;
  if (!ReadFile(opt["key"], keyData)) {
    std::cerr << "capitool: cannot read " << opt["key"] << "\n";
    return 1;
  }
  // The raw key file bytes are wiped once they are parsed.
  std::unique_ptr<capi::TKeyPair> key = capi::KeyPairFromPkcs8(keyData, spec);
  SecureZero(keyData.data(), keyData.size());
  // The key's family must match the provider's: a GOST key cannot be imported into an RSA
  // provider.
  if (key->Family != prov.Family) {
    std::cerr << "capitool: the key is not a " << capi::FamilyName(prov.Family) << " key\n";
    return 1;
  }
  if (opt.count("cert")) {
    std::string cert;
    if (!ReadFile(opt["cert"], cert)) {
      std::cerr << "capitool: cannot read " << opt["cert"] << "\n";
      return 1;
    }
    cert = CertificateDer(cert);
    // The certificate is checked against the key before it is attached.
    capi::CheckCertificateMatches(*key, cert);
    key->Certificate = cert;
  }
  key->Exportable = !opt.count("no-export");
  // An existing container is reused. StoredName supplies the name as first created, so importing
  // into "mykey" when "MyKey" exists stores the key under "MyKey".
  if (!store.Exists(container)) store.Create(container);
  capi::StoreKeyPair(store, store.StoredName(container), *key);
  return 0;
}

}  // namespace

// Options come as "--name value" pairs; a later duplicate overwrites an earlier one.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--no-export") {
      // --no-export takes no value; the --i offsets the loop's step of two. For "import
      // --no-export --provider P", the scan moves from --no-export straight to --provider.
      opt["no-export"];
      --i;
      continue;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Usage();
    opt[name.substr(2)] = argv[i + 1];
  }
  // Errors are reported on stderr with exit code 1; CryptoAPI codes are printed as eight hex
  // digits.
  try {
    return Run(command, opt);
  } catch (const capi::TCapiError& e) {
    std::fprintf(stderr, "capitool: %s failed: error 0x%08X\n", command.c_str(), unsigned(e.Code));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capitool: %s failed: %s\n", command.c_str(), e.what());
  }
  return 1;
}
