// capitool: fills and inspects the CryptoAPI stand-in's key containers.
//   capitool import --provider P --container C --key KEYFILE [--cert CERTFILE] [--keyspec 1|2]
//                   [--no-export]
//   capitool list --provider P
//   capitool delete --provider P --container C
// The key is an unencrypted PKCS#8 key (PEM or DER), GOST or RSA; the
// certificate DER or PEM. Imported keys are exportable unless --no-export
// is given. Exit code 0 on success.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "SecureWipe.h"
#include "capi_core.h"
#include "platform/platform.h"

namespace {

int Usage() {
  std::cerr << "usage: capitool import --provider P --container C --key KEYFILE [--cert CERTFILE] "
               "[--keyspec 1|2] [--no-export]\n"
               "       capitool list --provider P\n"
               "       capitool delete --provider P --container C\n";
  return 2;
}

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
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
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
  const std::u16string wanted = capi::FoldCase(plat::Utf8ToUtf16(name));
  for (const capi::TProvider& p : capi::Providers())
    if (capi::FoldCase(p.Name) == wanted) return p;
  throw capi::TCapiError{NTE_KEYSET_NOT_DEF};
}

int Run(const std::string& command, std::map<std::string, std::string>& opt) {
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
  std::unique_ptr<capi::TKeyPair> key = capi::KeyPairFromPkcs8(keyData, spec);
  SecureZero(keyData.data(), keyData.size());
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
    capi::CheckCertificateMatches(*key, cert);
    key->Certificate = cert;
  }
  key->Exportable = !opt.count("no-export");
  if (!store.Exists(container)) store.Create(container);
  capi::StoreKeyPair(store, store.StoredName(container), *key);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--no-export") {
      opt["no-export"];
      --i;
      continue;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Usage();
    opt[name.substr(2)] = argv[i + 1];
  }
  try {
    return Run(command, opt);
  } catch (const capi::TCapiError& e) {
    std::fprintf(stderr, "capitool: %s failed: error 0x%08X\n", command.c_str(), unsigned(e.Code));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capitool: %s failed: %s\n", command.c_str(), e.what());
  }
  return 1;
}
