// The properties of one certificate of advapi32.so (loaded by path) on
// several threads: set and cleared through a context of its store while
// other threads copy it, with its properties, into stores of their own,
// look it up in its store and read them.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/fixture_cache.h"
#include "capi_api.h"
#include "capi_test_util.h"

namespace capiprops {
namespace {

using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;

// A key context whose two fields belong together, so that a reader can
// tell a value written whole from a mix of two.
CERT_KEY_CONTEXT KeyContext(int aWriter, int aRound) {
  const HCRYPTPROV prov = HCRYPTPROV(0x10000 * (aWriter + 1) + aRound);
  return CERT_KEY_CONTEXT{sizeof(CERT_KEY_CONTEXT), prov, DWORD(prov % 2 ? AT_SIGNATURE : AT_KEYEXCHANGE)};
}
bool WrittenWhole(const CERT_KEY_CONTEXT& c) {
  return c.cbSize == sizeof(CERT_KEY_CONTEXT) && c.hCryptProv >= 0x10000 &&
         c.dwKeySpec == DWORD(c.hCryptProv % 2 ? AT_SIGNATURE : AT_KEYEXCHANGE);
}

class CapiPropsMt : public ::testing::Test {
 protected:
  cxtest::TTempFolder tmp{"cx_capi_props_mt_"};
  Library lib{cxtest::LibraryPath("advapi32.so")};
  Bytes cert;

  void SetUp() override {
    setenv("CX_CAPI_HOME", (tmp / "home").c_str(), 1);
    ASSERT_TRUE(cxtest::CachedCommandFixture(
        cxtest::FixtureCacheRoot(CX_BUILD_DIR), "capi-props-mt",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
        " -subj '/CN=Shared Certificate' -days 30 -outform DER -out c.der",
        tmp.Path()));
    cert = ReadFile(tmp / "c.der");
    ASSERT_FALSE(cert.empty());
  }
  void TearDown() override { unsetenv("CX_CAPI_HOME"); }
};

// Two threads copy the certificate into stores of their own (plain adds
// and adds that inherit the copy's properties) and read the copy's key
// context, two look the certificate up in its store and read its
// properties; meanwhile two threads set the key context and clear it, and
// two set the key link. Every value read is one that was written whole.
TEST_F(CapiPropsMt, SetWhileCopiedIntoOtherStoresAndRead) {
  CAPI_BIND(lib, CertCreateCertificateContext);
  CAPI_BIND(lib, CertFreeCertificateContext);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertFindCertificateInStore);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  CAPI_BIND(lib, CertGetCertificateContextProperty);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  HCERTSTORE home = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(home, nullptr);
  PCCERT_CONTEXT lone = CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), DWORD(cert.size()));
  ASSERT_NE(lone, nullptr);
  PCCERT_CONTEXT shared = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(home, lone, CERT_STORE_ADD_NEW, &shared));
  CertFreeCertificateContext(lone);
  const CERT_KEY_CONTEXT first = KeyContext(0, 0);
  ASSERT_TRUE(CertSetCertificateContextProperty(shared, CERT_KEY_CONTEXT_PROP_ID, 0, &first));

  const auto readKeyContext = [&](PCCERT_CONTEXT c) {
    CERT_KEY_CONTEXT kc{};
    DWORD size = sizeof kc;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, &kc, &size))
      return capitest::Kernel32LastError() == CRYPT_E_NOT_FOUND;
    return size == sizeof kc && WrittenWhole(kc);
  };
  std::atomic<int> failures{0}, readersDone{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      HCERTSTORE own = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      if (!own) ++failures;
      while (!go.load()) std::this_thread::yield();
      // The writers go on until the last reader is done.
      const bool writer = t % 4 < 2;
      for (int i = 0; writer ? readersDone.load() < kThreads / 2 : i < kRounds; ++i) {
        switch (t % 4) {
          case 0: {
            const CERT_KEY_CONTEXT kc = KeyContext(t, i % 0x10000);
            if (!CertSetCertificateContextProperty(shared, CERT_KEY_CONTEXT_PROP_ID, 0, i % 3 ? &kc : nullptr))
              ++failures;
            break;
          }
          case 1: {
            const std::u16string container = u"Container " + std::u16string(size_t(i % 7 + 1), u'x');
            CRYPT_KEY_PROV_INFO link{};
            link.pwszContainerName = const_cast<char16_t*>(container.c_str());
            link.dwProvType = 75;
            link.dwKeySpec = AT_KEYEXCHANGE;
            if (!CertSetCertificateContextProperty(shared, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) ++failures;
            break;
          }
          case 2: {
            PCCERT_CONTEXT copy = nullptr;
            const DWORD how = i % 2 ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES;
            if (!CertAddCertificateContextToStore(own, shared, how, &copy) || !readKeyContext(copy)) ++failures;
            CertFreeCertificateContext(copy);
            break;
          }
          default: {
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(home, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, shared->pCertInfo, nullptr);
            if (!found || !readKeyContext(found)) ++failures;
            // The key link's block: its size may grow between the two calls.
            std::vector<BYTE> block(1024);
            DWORD size = DWORD(block.size());
            if (CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) {
              const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
              if (info->dwProvType != 75 || std::u16string(info->pwszContainerName).rfind(u"Container ", 0) != 0)
                ++failures;
            } else if (capitest::Kernel32LastError() != CRYPT_E_NOT_FOUND) {
              ++failures;
            }
            CertFreeCertificateContext(found);
            break;
          }
        }
      }
      if (!writer) ++readersDone;
      if (own) CertCloseStore(own, 0);
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  CertFreeCertificateContext(shared);
  EXPECT_TRUE(CertCloseStore(home, 0));
}

}  // namespace
}  // namespace capiprops
