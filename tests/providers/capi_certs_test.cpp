// Certificate and CRL contexts, memory and system stores and names as text
// of advapi32.so (loaded by path), checked against certificates and CRLs the
// openssl command line makes with its GOST engine.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "DerReader.h"
#include "GostEngine.h"
#include "capi_api.h"
#include "../support/crl_kinds.h"
#include "../support/crl_pair.h"
#include "../support/fixture_cache.h"
#include "capi_test_util.h"

namespace capicerts {
namespace {

using cxtest::Hex;
using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;

using capitest::Kernel32LastError;

// A CA (key usage keyCertSign and cRLSign), two certificates it issued
// (serials 0x010AFF and 0x83) and a CRL that revokes the first, made once.
// And two pairs of CRLs issued within one second (the same thisUpdate, CRL
// numbers 0x7F and 0x80), in one the newer revoking 0x010AFF, in the other
// the older. And the CRLs that may arrive beside a CRL of the CA (number
// 2) that revokes 0x010AFF: its delta CRL, and a CRL of another key of the
// CA's name with that key's certificate.
struct TPki {
  cxtest::TTempFolder Dir;
  Bytes Ca, User, User83, Span, Crl, Crl2, Request;
  struct TPair {
    Bytes Older, Newer;
  } NewerRevokes, OlderRevokes;
  Bytes KindsBase, KindsDelta, KindsOther, OtherCa;
  Bytes KindsLater;  // the CA's next CRL after the kinds' base: number 3, issued now, listing 0x010AFF
  Bytes UserOfOther, UserOfThird;  // issued by the other key, by a third one
  std::string Cwd = Dir.Path();  // where Sh runs: the folder being made
  std::string Sh(const std::string& cmd) {
    int rc = 0;
    std::string out = Shell("cd " + Cwd + " && " + cmd, &rc);
    if (rc != 0) throw std::runtime_error("failed: " + cmd);
    return out;
  }
  std::string Path(const std::string& n) const { return Cwd + "/" + n; }
  // Made once per test run (tests/support/fixture_cache.h), keyed by the
  // text of this file, and copied into Dir.
  TPki() {
    cxtest::CachedSourceFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "capi-certs-pki",
                                std::string(CX_SOURCE_DIR) + "/tests/providers/capi_certs_test.cpp", Dir.Path(),
                                [this](const std::string& out) {
                                  Cwd = out;
                                  Make();
                                });
    Cwd = Dir.Path();
    Ca = ReadFile(Path("ca.der"));
    User = ReadFile(Path("u.der"));
    User83 = ReadFile(Path("u83.der"));
    Span = ReadFile(Path("span.der"));
    Crl = ReadFile(Path("crl1.der"));
    Crl2 = ReadFile(Path("crl2.der"));
    Request = ReadFile(Path("r.der"));
    NewerRevokes = {ReadFile(Path("newer-revokes-older.der")), ReadFile(Path("newer-revokes-newer.der"))};
    OlderRevokes = {ReadFile(Path("older-revokes-older.der")), ReadFile(Path("older-revokes-newer.der"))};
    KindsBase = ReadFile(Path("kinds-base.der"));
    KindsDelta = ReadFile(Path("kinds-delta.der"));
    KindsOther = ReadFile(Path("kinds-other.der"));
    OtherCa = ReadFile(Path("other-ca.der"));
    KindsLater = ReadFile(Path("kinds-later.der"));
    UserOfOther = ReadFile(Path("uo.der"));
    UserOfThird = ReadFile(Path("uf.der"));
  }
  void Make() {
    const std::string key = "-newkey gost2012_256 -pkeyopt paramset:A -nodes";
    Sh("openssl req -engine gost -x509 " + key +
       " -keyout ca.key -subj '/O=Test Bank/CN=Test CA' -days 30"
       " -addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem");
    Sh("openssl req -engine gost -new " + key + " -keyout u.key -subj '/O=Test Bank/OU=One/OU=Two/CN=Ivan Petrov' -out u.csr");
    Sh("openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x010AFF -days 10 -out u.pem");
    Sh("openssl req -engine gost -new -utf8 -key u.key -subj '/CN=Иван/CN=Second' -addext keyUsage=digitalSignature"
       " -addext extendedKeyUsage=clientAuth,emailProtection"
       " -outform DER -out r.der");
    Sh("openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 0x83 -days 10 -out u83.pem");
    WriteFile(Path("ca.cnf"),
              "[ca]\ndefault_ca=d\n[d]\ndatabase=" + Path("index.txt") + "\ncrlnumber=" + Path("crlnumber") +
                  "\ndefault_md=md_gost12_256\ndefault_crl_days=30\n");
    Sh("touch index.txt && echo 01 > crlnumber");
    Sh("openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl1.pem");
    Sh("sleep 1.1; openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -revoke u.pem -crl_reason keyCompromise");
    Sh("openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl2.pem");
    // Valid from 1950 (a UTCTime) to the end of February 2100 (a
    // GeneralizedTime; 2100 is no leap year).
    WriteFile(Path("span.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=" + Path("span.txt") + "\nnew_certs_dir=" + Cwd +
                                    "\nserial=" + Path("span.serial") +
                                    "\ndefault_md=md_gost12_256\npolicy=p\n[p]\ncommonName=supplied\n");
    Sh("touch span.txt && echo 0A0B > span.serial");
    Sh("openssl ca -engine gost -config span.cnf -keyfile ca.key -cert ca.pem -in u.csr -startdate 19500101000000Z"
       " -enddate 21000228235959Z -batch -notext -out span.pem");
    for (const char* n : {"ca", "u", "u83", "span"})
      Sh(std::string("openssl x509 -in ") + n + ".pem -outform DER -out " + n + ".der");
    for (const char* n : {"crl1", "crl2"})
      Sh(std::string("openssl crl -in ") + n + ".pem -outform DER -out " + n + ".der");
    for (const bool newerLists : {true, false}) {
      const std::string name = newerLists ? "newer-revokes" : "older-revokes";
      const cxtest::TCrlPair pair = cxtest::MakeCrlPair(Path(name), Path("ca.pem"), Path("ca.key"), Path("u.pem"),
                                                        newerLists, "7F", " -engine gost", "md_gost12_256");
      for (const auto& [which, pem] : {std::pair{"older", &pair.Older}, std::pair{"newer", &pair.Newer}}) {
        const std::string file = name + "-" + which;
        WriteFile(Path(file + ".pem"), *pem);
        Sh("openssl crl -in " + file + ".pem -outform DER -out " + file + ".der");
      }
    }
    cxtest::MakeCrlKinds(Path("kinds"), Path("ca.pem"), Path("ca.key"), Path("u.pem"),
                         " -engine gost -algorithm gost2012_256 -pkeyopt paramset:A", " -engine gost", "md_gost12_256");
    for (const char* n : {"base", "delta", "other"})
      Sh(std::string("openssl crl -in kinds/") + n + ".crl -outform DER -out kinds-" + n + ".der");
    Sh("openssl x509 -in kinds/other-ca.pem -outform DER -out other-ca.der");
    // The CA's CRL after crl2 (number 3), issued after the kinds' base.
    Sh("openssl ca -engine gost -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out kinds-later.pem"
       " && openssl crl -in kinds-later.pem -outform DER -out kinds-later.der");
    // A certificate of the CA's other key, and one of a third key of the
    // CA's name that nobody trusts.
    Sh("openssl x509 -engine gost -req -in u.csr -CA kinds/other-ca.pem -CAkey kinds/other-ca.key -set_serial 0x0B0B"
       " -days 10 -md_gost12_256 -out uo.pem");
    Sh("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out third.key");
    Sh("openssl x509 -engine gost -in ca.pem -x509toreq -signkey third.key -md_gost12_256 -out third.req");
    Sh("openssl x509 -engine gost -req -in third.req -signkey third.key -md_gost12_256 -days 30 -out third.pem");
    Sh("openssl x509 -engine gost -req -in u.csr -CA third.pem -CAkey third.key -set_serial 0x0F0F -days 10"
       " -md_gost12_256 -out uf.pem");
    for (const char* n : {"uo", "uf"})
      Sh(std::string("openssl x509 -in ") + n + ".pem -outform DER -out " + n + ".der");
  }
};

TPki& Pki() {
  static TPki* pki = new TPki;
  return *pki;
}

std::string BlobHex(const CRYPT_DATA_BLOB& b) { return Hex(b.pbData, b.cbData); }

// Seconds since 1970 of a FILETIME.
int64_t UnixTime(const FILETIME& t) {
  const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return int64_t(ticks / 10000000ULL) - 11644473600LL;
}

// "notAfter=Jan  1 00:00:00 2030 GMT" as seconds since 1970.
int64_t OpensslDate(const std::string& line) {
  struct tm tm{};
  const std::string text = line.substr(line.find('=') + 1);
  strptime(text.c_str(), "%b %d %H:%M:%S %Y", &tm);
  return int64_t(timegm(&tm));
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

class CapiCerts : public ::testing::Test {
 protected:
  cxtest::TTempFolder tmp;
  std::string home = tmp / "home";
  Library lib{cxtest::LibraryPath("advapi32.so")};

  void SetUp() override {
    Pki();
    setenv("CX_CAPI_HOME", home.c_str(), 1);
  }
  void TearDown() override { unsetenv("CX_CAPI_HOME"); }

  PCCERT_CONTEXT Create(const Bytes& der) {
    CAPI_BIND(lib, CertCreateCertificateContext);
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
  }
  void Free(PCCERT_CONTEXT c) {
    CAPI_BIND(lib, CertFreeCertificateContext);
    CertFreeCertificateContext(c);
  }
  std::string NameText(const CERT_NAME_BLOB& name, DWORD type) {
    CAPI_BIND(lib, CertNameToStrW);
    CERT_NAME_BLOB n = name;
    const DWORD need = CertNameToStrW(X509_ASN_ENCODING, &n, type, nullptr, 0);
    std::u16string s(need, u'\0');
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &n, type, s.data(), need), need);
    s.resize(need - 1);
    return Utf8(s);
  }
  int Count(HCERTSTORE store) {
    CAPI_BIND(lib, CertEnumCertificatesInStore);
    int n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c))
      ++n;
    return n;
  }
  // CryptDecodeObject in its two calls (and a too small third): the packed
  // record in an aligned buffer, empty when the bytes do not decode.
  std::vector<uint64_t> Decode(const char* type, const BYTE* der, DWORD len) {
    CAPI_BIND(lib, CryptDecodeObject);
    DWORD need = 0;
    std::vector<uint64_t> buf;
    if (!CryptDecodeObject(X509_ASN_ENCODING, type, der, len, 0, nullptr, &need)) return buf;
    buf.assign(need / 8 + 1, 0);
    DWORD small = need - 1;
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, type, der, len, 0, buf.data(), &small));
    EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
    EXPECT_EQ(small, need);
    EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, type, der, len, 0, buf.data(), &need));
    return buf;
  }
  PCCRL_CONTEXT CreateCrl(const Bytes& der) {
    CAPI_BIND(lib, CertCreateCRLContext);
    return CertCreateCRLContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
  }
  HCERTSTORE MemoryStore() {
    CAPI_BIND(lib, CertOpenStore);
    return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  }
  // The encodings of the CRLs a store holds, in its order.
  std::vector<Bytes> CrlsIn(HCERTSTORE store) {
    CAPI_BIND(lib, CertEnumCRLsInStore);
    std::vector<Bytes> crls;
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(store, nullptr); c; c = CertEnumCRLsInStore(store, c))
      crls.emplace_back(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
    return crls;
  }
  // A chain engine that trusts the roots and looks for issuers and CRLs in
  // the additional stores; nil when it cannot be made.
  HCERTCHAINENGINE ChainEngine(HCERTSTORE roots, HCERTSTORE* additional = nullptr, DWORD count = 0) {
    CAPI_BIND(lib, CertCreateCertificateChainEngine);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = 40;
    config.hRestrictedRoot = roots;
    config.cAdditionalStore = count;
    config.rghAdditionalStore = additional;
    HCERTCHAINENGINE engine = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
    return engine;
  }
  // The error status of the certificate's chain by the engine with the
  // flags (at the time, or now); 0xFFFFFFFF when no chain is made. The
  // chain starts at the certificate.
  DWORD ChainStatus(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, DWORD flags, LPFILETIME at = nullptr) {
    CAPI_BIND(lib, CertGetCertificateChain);
    CAPI_BIND(lib, CertFreeCertificateChain);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, cert, at, nullptr, &para, flags, nullptr, &chain)) return 0xFFFFFFFF;
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->pCertContext->cbCertEncoded, cert->cbCertEncoded);
    CertFreeCertificateChain(chain);
    return status;
  }
  int FilesIn(const std::string& folder, const std::string& ext) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().extension() == ext) ++n;
    return n;
  }
};

// The record of a certificate: serial bytes reversed with their sign byte,
// names, validity and the key's bit string as openssl sees them.
TEST_F(CapiCerts, ContextRecordMatchesOpenssl) {
  PCCERT_CONTEXT u = Create(Pki().User);
  ASSERT_NE(u, nullptr);
  const CERT_INFO& ci = *u->pCertInfo;
  EXPECT_EQ(BlobHex(ci.SerialNumber), "ff0a01");  // openssl: serial=010AFF
  EXPECT_EQ(Pki().Sh("openssl x509 -in u.pem -noout -serial"), "serial=010AFF\n");
  EXPECT_EQ(ci.dwVersion, 0u);  // "x509 -req" without extensions writes version 1
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl x509 -in u.pem -noout -enddate")), UnixTime(ci.NotAfter));
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl x509 -in u.pem -noout -startdate")), UnixTime(ci.NotBefore));
  EXPECT_STREQ(ci.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
  EXPECT_STREQ(ci.SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
  // The key's bit string ends the DER public key openssl writes.
  Pki().Sh("openssl x509 -engine gost -in u.pem -noout -pubkey | openssl pkey -engine gost -pubin -outform DER -out u.pub");
  const Bytes pub = ReadFile(Pki().Path("u.pub"));
  const CRYPT_BIT_BLOB& key = ci.SubjectPublicKeyInfo.PublicKey;
  ASSERT_GT(pub.size(), key.cbData);
  EXPECT_EQ(Hex(pub.data() + pub.size() - key.cbData, key.cbData), Hex(key.pbData, key.cbData));
  EXPECT_EQ(key.cUnusedBits, 0u);
  EXPECT_EQ(Bytes(u->pbCertEncoded, u->pbCertEncoded + u->cbCertEncoded), Pki().User);

  PCCERT_CONTEXT u83 = Create(Pki().User83);
  ASSERT_NE(u83, nullptr);
  EXPECT_EQ(BlobHex(u83->pCertInfo->SerialNumber), "8300");  // the 00 sign byte kept
  Free(u83);

  // Bytes after the certificate are not part of it; garbage is refused.
  Bytes junk = {0x30, 0x03, 0x02, 0x01};
  CAPI_BIND(lib, CertCreateCertificateContext);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk.data(), DWORD(junk.size())), nullptr);
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_ASN1_BADTAG);
  Free(u);
}

// Validity dates far from today in both ASN.1 time forms, as openssl reads
// them and as the calendar counts them.
TEST_F(CapiCerts, ValidityInBothTimeFormsAcrossCenturies) {
  PCCERT_CONTEXT span = Create(Pki().Span);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(UnixTime(span->pCertInfo->NotBefore), -631152000);  // 1950-01-01 00:00:00
  EXPECT_EQ(UnixTime(span->pCertInfo->NotAfter), 4107542399);    // 2100-02-28 23:59:59
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl x509 -in span.pem -noout -startdate")), UnixTime(span->pCertInfo->NotBefore));
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl x509 -in span.pem -noout -enddate")), UnixTime(span->pCertInfo->NotAfter));
  Free(span);
}

TEST_F(CapiCerts, NamesAsTextInTheThreeFormsWithTheirFlags) {
  PCCERT_CONTEXT u = Create(Pki().User);
  ASSERT_NE(u, nullptr);
  const CERT_NAME_BLOB& s = u->pCertInfo->Subject;
  EXPECT_EQ(NameText(s, CERT_X500_NAME_STR), "O=Test Bank, OU=One, OU=Two, CN=Ivan Petrov");
  EXPECT_EQ(NameText(s, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
            "CN=Ivan Petrov, OU=Two, OU=One, O=Test Bank");
  EXPECT_EQ(NameText(s, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG), "Test Bank; One; Two; Ivan Petrov");
  EXPECT_EQ(NameText(s, CERT_OID_NAME_STR | CERT_NAME_STR_CRLF_FLAG),
            "2.5.4.10=Test Bank\r\n2.5.4.11=One\r\n2.5.4.11=Two\r\n2.5.4.3=Ivan Petrov");
  // A buffer of three characters takes two and the terminator.
  CAPI_BIND(lib, CertNameToStrW);
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  CERT_NAME_BLOB n = s;
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &n, CERT_SIMPLE_NAME_STR, small, 3), 3u);
  EXPECT_EQ(std::u16string(small, 4), std::u16string(u"Te\0x", 4));
  Free(u);
}

TEST_F(CapiCerts, CompareAndKeyUsage) {
  CAPI_BIND(lib, CertCompareCertificate);
  CAPI_BIND(lib, CertGetIntendedKeyUsage);
  PCCERT_CONTEXT ca = Create(Pki().Ca);
  PCCERT_CONTEXT u = Create(Pki().User);
  PCCERT_CONTEXT u83 = Create(Pki().User83);
  ASSERT_TRUE(ca && u && u83);
  EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, u->pCertInfo, u83->pCertInfo));
  // Leading zero bytes of a serial do not count: 0x010AFF == 0x00010AFF.
  CERT_INFO id = *u->pCertInfo;
  BYTE serial[] = {0xFF, 0x0A, 0x01, 0x00};
  id.SerialNumber = {4, serial};
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, u->pCertInfo, &id));

  BYTE usage[2] = {0xAA, 0xAA};
  ASSERT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, ca->pCertInfo, usage, 2));
  EXPECT_EQ(usage[0], 0x06);  // keyCertSign | cRLSign
  EXPECT_EQ(usage[1], 0x00);
  EXPECT_FALSE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, u->pCertInfo, usage, 2));
  EXPECT_EQ(Kernel32LastError(), 0u);
  Free(ca);
  Free(u);
  Free(u83);
}

TEST_F(CapiCerts, MemoryStoreAddFindEnumDelete) {
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertFindCertificateInStore);
  CAPI_BIND(lib, CertDeleteCertificateFromStore);
  CAPI_BIND(lib, CertDuplicateCertificateContext);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT ca = Create(Pki().Ca), u = Create(Pki().User), u83 = Create(Pki().User83);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(store, u, CERT_STORE_ADD_NEW, &added));
  EXPECT_EQ(added->hCertStore, store);
  EXPECT_FALSE(CertAddCertificateContextToStore(store, u, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_EXISTS);
  EXPECT_TRUE(CertAddCertificateContextToStore(store, u, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  EXPECT_TRUE(CertAddCertificateContextToStore(store, u83, CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_TRUE(CertAddCertificateContextToStore(store, ca, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(Count(store), 3);

  struct TCase {
    DWORD Type;
    const void* Para;
    const Bytes* Want;  // nil: nothing found
  };
  CERT_INFO byIssuerSerial = *u83->pCertInfo;
  BYTE serial83[] = {0x83, 0x00, 0x00};  // extra high-order zero
  byIssuerSerial.SerialNumber = {3, serial83};
  const TCase cases[] = {
      {CERT_FIND_EXISTING, ca, &Pki().Ca},
      {CERT_FIND_SUBJECT_CERT, &byIssuerSerial, &Pki().User83},
      {CERT_FIND_SUBJECT_STR_W, u"ivan PETROV", &Pki().User},
      {CERT_FIND_SUBJECT_STR_W, u"test ca", &Pki().Ca},
      {CERT_FIND_SUBJECT_STR_W, u"nobody", nullptr},
  };
  for (const TCase& c : cases) {
    PCCERT_CONTEXT f = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, c.Type, c.Para, nullptr);
    if (!c.Want) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(Kernel32LastError(), CRYPT_E_NOT_FOUND);
      continue;
    }
    ASSERT_NE(f, nullptr) << c.Type;
    EXPECT_EQ(Bytes(f->pbCertEncoded, f->pbCertEncoded + f->cbCertEncoded), *c.Want) << c.Type;
    Free(f);
  }
  // Two certificates carry "Ivan Petrov": the search goes on from the first.
  PCCERT_CONTEXT f = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, u"petrov", nullptr);
  ASSERT_NE(f, nullptr);
  f = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, u"petrov", f);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, u"petrov", f), nullptr);

  // Delete frees the context; a duplicate stays readable.
  Free(added);
  PCCERT_CONTEXT inStore = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, u, nullptr);
  ASSERT_NE(inStore, nullptr);
  PCCERT_CONTEXT keep = CertDuplicateCertificateContext(inStore);
  EXPECT_TRUE(CertDeleteCertificateFromStore(inStore));
  EXPECT_EQ(Count(store), 2);
  EXPECT_EQ(Bytes(keep->pbCertEncoded, keep->pbCertEncoded + keep->cbCertEncoded), Pki().User);
  Free(keep);
  EXPECT_TRUE(CertCloseStore(store, 0));
  EXPECT_FALSE(CertCloseStore(store, 0));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_INVALID_HANDLE);
  Free(ca);
  Free(u);
  Free(u83);
}

// "MY" and "ROOT" are folders of the home written on every change: adding
// the same certificate again piles up no copies, the key link survives a
// reopen, the key context does not.
TEST_F(CapiCerts, SystemStoresAreFilesKeyedByThumbprint) {
  CAPI_BIND(lib, CertOpenSystemStoreW);
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  CAPI_BIND(lib, CertGetCertificateContextProperty);
  CAPI_BIND(lib, CertFindCertificateInStore);
  CAPI_BIND(lib, CertDeleteCertificateFromStore);
  PCCERT_CONTEXT u = Create(Pki().User);
  {
    HCERTSTORE my = CertOpenSystemStoreW(0, u"my");
    ASSERT_NE(my, nullptr);
    PCCERT_CONTEXT in = nullptr;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CertAddCertificateContextToStore(my, u, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(my, u, CERT_STORE_ADD_ALWAYS, &in));
    EXPECT_EQ(Count(my), 1);
    EXPECT_EQ(FilesIn(home + "/stores/MY", ".cer"), 1);
    CRYPT_KEY_PROV_INFO link{};
    link.pwszContainerName = const_cast<char16_t*>(u"Контейнер 1");
    link.pwszProvName = const_cast<char16_t*>(u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    link.dwProvType = 80;
    link.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(in, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), 0x1234, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(in, CERT_KEY_CONTEXT_PROP_ID, 0, &kc));
    DWORD len = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(in, CERT_KEY_CONTEXT_PROP_ID, nullptr, &len));
    EXPECT_EQ(len, sizeof(CERT_KEY_CONTEXT));
    Free(in);
    EXPECT_TRUE(CertCloseStore(my, 0));
  }
  // A new handle after the last one closed reads the folder again.
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(my, nullptr);
  PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, u, nullptr);
  ASSERT_NE(found, nullptr);
  DWORD len = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
  std::vector<BYTE> block(len);
  DWORD small = len - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &small));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &len));
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
  EXPECT_EQ(std::u16string(info->pwszContainerName), u"Контейнер 1");
  EXPECT_EQ(info->dwProvType, 80u);
  EXPECT_EQ(info->dwKeySpec, DWORD(AT_KEYEXCHANGE));
  EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_CONTEXT_PROP_ID, nullptr, &len));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_NOT_FOUND);
  // SHA-1 thumbprint as openssl prints it.
  BYTE thumb[20];
  len = sizeof thumb;
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, thumb, &len));
  std::string fp = Pki().Sh("openssl x509 -in u.pem -noout -fingerprint -sha1");
  fp = fp.substr(fp.find('=') + 1);
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  fp.erase(std::remove(fp.begin(), fp.end(), '\n'), fp.end());
  std::transform(fp.begin(), fp.end(), fp.begin(), ::tolower);
  EXPECT_EQ(Hex(thumb, 20), fp);

  // ROOT is another folder.
  HCERTSTORE root = CertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(root), 0);
  EXPECT_TRUE(CertCloseStore(root, 0));
  // Delete removes the files.
  EXPECT_TRUE(CertDeleteCertificateFromStore(found));
  EXPECT_EQ(FilesIn(home + "/stores/MY", ".cer"), 0);
  EXPECT_EQ(FilesIn(home + "/stores/MY", ".key"), 0);
  EXPECT_TRUE(CertCloseStore(my, 0));
  EXPECT_EQ(CertOpenSystemStoreW(0, u"../MY"), nullptr);
  Free(u);
}

// A certificate added to another store takes the properties it has then
// and keeps its own from there on: a later change on either side does not
// show on the other, while every context of one entry sees the same ones.
// An add that inherits keeps the replaced entry's properties the source
// lacks; a system store takes the key link but no key context.
TEST_F(CapiCerts, AStoreCopyTakesThePropertiesOfItsAddAndThenHasItsOwn) {
  CAPI_BIND(lib, CertOpenStore);
  CAPI_BIND(lib, CertOpenSystemStoreW);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertFindCertificateInStore);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  CAPI_BIND(lib, CertGetCertificateContextProperty);
  // The key context's provider handle (0: none), the key link's container
  // ("": none).
  const auto setKey = [&](PCCERT_CONTEXT c, HCRYPTPROV prov) {
    const CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), prov, AT_KEYEXCHANGE};
    EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, prov ? &kc : nullptr));
  };
  const auto key = [&](PCCERT_CONTEXT c) -> HCRYPTPROV {
    CERT_KEY_CONTEXT kc{};
    DWORD size = sizeof kc;
    return CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, &kc, &size) ? kc.hCryptProv : 0;
  };
  const auto setLink = [&](PCCERT_CONTEXT c, const char16_t* container) {
    CRYPT_KEY_PROV_INFO link{};
    link.pwszContainerName = const_cast<char16_t*>(container);
    link.dwProvType = 75;
    EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  };
  const auto link = [&](PCCERT_CONTEXT c) -> std::u16string {
    std::vector<BYTE> block(1024);
    DWORD size = DWORD(block.size());
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) return u"";
    return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data())->pwszContainerName;
  };

  HCERTSTORE one = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE two = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_TRUE(one && two && my);
  PCCERT_CONTEXT u = Create(Pki().User), a = nullptr, b = nullptr, inherited = nullptr, replaced = nullptr,
                 inMy = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(one, u, CERT_STORE_ADD_NEW, &a));
  setKey(a, 0x11);
  setLink(a, u"first");
  ASSERT_TRUE(CertAddCertificateContextToStore(two, a, CERT_STORE_ADD_ALWAYS, &b));
  setKey(a, 0x22);
  setKey(b, 0x33);
  setLink(b, u"second");
  PCCERT_CONTEXT aAgain = CertFindCertificateInStore(one, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, u, nullptr);
  ASSERT_NE(aAgain, nullptr);
  setLink(aAgain, u"third");
  // The source without a key context: the replaced entry's one is inherited,
  // the source's key link wins; a plain replace takes the source's alone.
  setKey(a, 0);
  ASSERT_TRUE(
      CertAddCertificateContextToStore(two, a, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &inherited));
  setKey(a, 0x44);
  ASSERT_TRUE(CertAddCertificateContextToStore(my, a, CERT_STORE_ADD_ALWAYS, &inMy));
  setKey(a, 0);
  ASSERT_TRUE(CertAddCertificateContextToStore(two, a, CERT_STORE_ADD_REPLACE_EXISTING, &replaced));

  struct TCase {
    const char* Name;
    PCCERT_CONTEXT Context;
    HCRYPTPROV Key;
    std::u16string Link;
  };
  const TCase cases[] = {
      {"source, after its later changes", a, 0, u"third"},
      {"another context of the source's entry", aAgain, 0, u"third"},
      {"copy, after its own changes", b, 0x33, u"second"},
      {"inherited copy", inherited, 0x33, u"third"},
      {"system store copy", inMy, 0, u"third"},
      {"plain replace", replaced, 0, u"third"},
      {"the certificate added first", u, 0, u""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(key(c.Context), c.Key) << c.Name;
    EXPECT_EQ(link(c.Context), c.Link) << c.Name;
  }
  for (PCCERT_CONTEXT c : {u, a, b, aAgain, inherited, inMy, replaced}) Free(c);
  for (HCERTSTORE s : {one, two, my}) EXPECT_TRUE(CertCloseStore(s, 0));
}

// CRL records as "openssl crl -text" lists them; add newer keeps the later
// CRL of an issuer; the CRL of the system store is a file.
TEST_F(CapiCerts, CrlContextsAndStores) {
  CAPI_BIND(lib, CertCreateCRLContext);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertEnumCRLsInStore);
  CAPI_BIND(lib, CertFindCertificateInCRL);
  CAPI_BIND(lib, CertOpenSystemStoreW);
  CAPI_BIND(lib, CertCloseStore);
  PCCRL_CONTEXT c1 = CertCreateCRLContext(X509_ASN_ENCODING, Pki().Crl.data(), DWORD(Pki().Crl.size()));
  PCCRL_CONTEXT c2 = CertCreateCRLContext(X509_ASN_ENCODING, Pki().Crl2.data(), DWORD(Pki().Crl2.size()));
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->pCrlInfo->cCRLEntry, 0u);
  ASSERT_EQ(c2->pCrlInfo->cCRLEntry, 1u);
  const CRL_ENTRY& e = c2->pCrlInfo->rgCRLEntry[0];
  EXPECT_EQ(BlobHex(e.SerialNumber), "ff0a01");
  const std::string text = Pki().Sh("openssl crl -in crl2.pem -noout -text");
  EXPECT_NE(text.find("Serial Number: 010AFF"), std::string::npos);
  const size_t at = text.find("Revocation Date: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(OpensslDate("=" + text.substr(at + 17, text.find('\n', at) - at - 17)), UnixTime(e.RevocationDate));
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl crl -in crl2.pem -noout -lastupdate")), UnixTime(c2->pCrlInfo->ThisUpdate));
  EXPECT_EQ(OpensslDate(Pki().Sh("openssl crl -in crl2.pem -noout -nextupdate")), UnixTime(c2->pCrlInfo->NextUpdate));

  PCCERT_CONTEXT u = Create(Pki().User), u83 = Create(Pki().User83);
  PCRL_ENTRY hit = nullptr;
  ASSERT_TRUE(CertFindCertificateInCRL(u, c2, 0, nullptr, &hit));
  EXPECT_NE(hit, nullptr);
  ASSERT_TRUE(CertFindCertificateInCRL(u83, c2, 0, nullptr, &hit));
  EXPECT_EQ(hit, nullptr);

  HCERTSTORE root = CertOpenSystemStoreW(0, u"ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(CertAddCRLContextToStore(root, c2, CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_FALSE(CertAddCRLContextToStore(root, c1, CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_EXISTS);
  EXPECT_FALSE(CertAddCRLContextToStore(root, c2, CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_EQ(FilesIn(home + "/stores/ROOT", ".crl"), 1);
  int n = 0;
  for (PCCRL_CONTEXT c = CertEnumCRLsInStore(root, nullptr); c; c = CertEnumCRLsInStore(root, c)) {
    EXPECT_EQ(Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded), Pki().Crl2);
    ++n;
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_NOT_FOUND);
  EXPECT_TRUE(CertCloseStore(root, 0));
  CertFreeCRLContext(c1);
  CertFreeCRLContext(c2);
  Free(u);
  Free(u83);
}

// Chain status bits where "openssl verify" names the same fault.
TEST_F(CapiCerts, ChainsOverRestrictedRootsAndStoredCrls) {
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  CAPI_BIND(lib, CryptVerifyCertificateSignature);
  PCCERT_CONTEXT ca = Create(Pki().Ca), u = Create(Pki().User), u83 = Create(Pki().User83);
  HCERTSTORE roots = MemoryStore();
  HCERTSTORE issuers = MemoryStore();
  ASSERT_TRUE(CertAddCertificateContextToStore(roots, ca, CERT_STORE_ADD_NEW, nullptr));
  HCERTCHAINENGINE engine = ChainEngine(roots, &issuers, 1);
  ASSERT_TRUE(engine);
  const DWORD endCert = 0x90000001, wholeChain = 0xA0000001;
  EXPECT_EQ(ChainStatus(engine, u, 1), 0u);
  // No CRL in the stores: the revocation state is unknown, never fetched.
  EXPECT_EQ(ChainStatus(engine, u, endCert), CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  PCCRL_CONTEXT crl = CreateCrl(Pki().Crl2);
  ASSERT_TRUE(CertAddCRLContextToStore(issuers, crl, CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_EQ(ChainStatus(engine, u, endCert), CERT_TRUST_IS_REVOKED);
  EXPECT_EQ(ChainStatus(engine, u, wholeChain), CERT_TRUST_IS_REVOKED);
  EXPECT_EQ(ChainStatus(engine, u83, wholeChain), 0u);
  EXPECT_NE(Pki().Sh("openssl verify -engine gost -CAfile ca.pem -CRLfile crl2.pem -crl_check u.pem 2>&1 || true")
                .find("certificate revoked"), std::string::npos);
  // Expired at a time after the certificate's end.
  FILETIME later = u->pCertInfo->NotAfter;
  later.dwHighDateTime += 0x100;
  EXPECT_EQ(ChainStatus(engine, u83, 1, &later) & CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID);
  // The default engine trusts the user's empty "ROOT": the CA is an
  // untrusted root, its certificates have a partial chain.
  EXPECT_EQ(ChainStatus(HCCE_CURRENT_USER, ca, 1), CERT_TRUST_IS_UNTRUSTED_ROOT);
  EXPECT_EQ(ChainStatus(HCCE_CURRENT_USER, u83, 1), CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_NE(Pki().Sh("openssl verify -engine gost u83.pem 2>&1 || true").find("unable to get local issuer"),
            std::string::npos);

  // CRL and certificate signatures against a public key.
  EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, Pki().Crl2.data(), DWORD(Pki().Crl2.size()),
                                              &ca->pCertInfo->SubjectPublicKeyInfo));
  EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, u->pbCertEncoded, u->cbCertEncoded,
                                              &ca->pCertInfo->SubjectPublicKeyInfo));
  EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, Pki().Crl2.data(), DWORD(Pki().Crl2.size()),
                                               &u->pCertInfo->SubjectPublicKeyInfo));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_SIGNATURE);

  CertFreeCRLContext(crl);
  CertFreeCertificateChainEngine(engine);
  CertCloseStore(roots, 0);
  CertCloseStore(issuers, 0);
  Free(ca);
  Free(u);
  Free(u83);
}

// Two CRLs of one CA with the same thisUpdate, given in either order: add
// newer keeps the one of the higher CRL number, and a chain whose stores
// hold one each takes its revocation state from that one.
TEST_F(CapiCerts, TheNewerOfTwoCrlsOfOneSecondCounts) {
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  PCCERT_CONTEXT ca = Create(Pki().Ca), u = Create(Pki().User);
  HCERTSTORE roots = MemoryStore();
  ASSERT_TRUE(CertAddCertificateContextToStore(roots, ca, CERT_STORE_ADD_NEW, nullptr));
  const struct {
    const char* Name;
    const TPki::TPair& Pair;
    bool NewerLists;
  } kPairs[] = {{"the newer revokes", Pki().NewerRevokes, true}, {"the older revokes", Pki().OlderRevokes, false}};
  for (const auto& p : kPairs) {
    for (const bool olderFirst : {true, false}) {
      SCOPED_TRACE(std::string(p.Name) + (olderFirst ? ", the older first" : ", the newer first"));
      PCCRL_CONTEXT first = CreateCrl(olderFirst ? p.Pair.Older : p.Pair.Newer);
      PCCRL_CONTEXT second = CreateCrl(olderFirst ? p.Pair.Newer : p.Pair.Older);
      ASSERT_TRUE(first && second);
      ASSERT_EQ(UnixTime(first->pCrlInfo->ThisUpdate), UnixTime(second->pCrlInfo->ThisUpdate));

      HCERTSTORE one = MemoryStore();
      ASSERT_TRUE(CertAddCRLContextToStore(one, first, CERT_STORE_ADD_NEWER, nullptr));
      EXPECT_EQ(CertAddCRLContextToStore(one, second, CERT_STORE_ADD_NEWER, nullptr), olderFirst ? TRUE : FALSE);
      if (!olderFirst) {
        EXPECT_EQ(Kernel32LastError(), CRYPT_E_EXISTS);
      }
      const std::vector<Bytes> kept = CrlsIn(one);
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_TRUE(!kept.empty() && kept[0] == p.Pair.Newer) << "the store keeps the older";

      HCERTSTORE stores[2] = {MemoryStore(), MemoryStore()};
      ASSERT_TRUE(CertAddCRLContextToStore(stores[0], first, CERT_STORE_ADD_ALWAYS, nullptr));
      ASSERT_TRUE(CertAddCRLContextToStore(stores[1], second, CERT_STORE_ADD_ALWAYS, nullptr));
      HCERTCHAINENGINE engine = ChainEngine(roots, stores, 2);
      ASSERT_TRUE(engine);
      EXPECT_EQ(ChainStatus(engine, u, 0x90000001), p.NewerLists ? DWORD(CERT_TRUST_IS_REVOKED) : 0u);
      CertFreeCertificateChainEngine(engine);
      for (HCERTSTORE s : {one, stores[0], stores[1]}) CertCloseStore(s, 0);
      CertFreeCRLContext(first);
      CertFreeCRLContext(second);
    }
  }
  CertCloseStore(roots, 0);
  Free(ca);
  Free(u);
}

// Two trusted certificates of one CA name with two keys (a CA's key
// change), in either order: a certificate of either key chains to the one
// whose key signed it; one that a third key of that name signed shows a
// failed signature.
TEST_F(CapiCerts, ACertificateChainsToTheKeyOfItsCaNameThatSignedIt) {
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  CAPI_BIND(lib, CertGetCertificateChain);
  CAPI_BIND(lib, CertFreeCertificateChain);
  PCCERT_CONTEXT ca = Create(Pki().Ca), other = Create(Pki().OtherCa);
  PCCERT_CONTEXT u = Create(Pki().User), uo = Create(Pki().UserOfOther), uf = Create(Pki().UserOfThird);
  ASSERT_TRUE(ca && other && u && uo && uf);
  // The oracle: each key verifies its own certificate, neither the third's.
  EXPECT_NE(Pki().Sh("openssl verify -engine gost -CAfile kinds/other-ca.pem uo.pem 2>&1").find("uo.pem: OK"),
            std::string::npos);
  for (const char* root : {"ca.pem", "kinds/other-ca.pem"})
    EXPECT_NE(Pki().Sh(std::string("openssl verify -engine gost -CAfile ") + root + " uf.pem 2>&1 || true")
                  .find("signature failure"), std::string::npos) << root;
  for (const bool caFirst : {true, false}) {
    SCOPED_TRACE(caFirst ? "the CA's first key added first" : "the CA's other key added first");
    HCERTSTORE roots = MemoryStore();
    for (PCCERT_CONTEXT c : caFirst ? std::vector{ca, other} : std::vector{other, ca})
      ASSERT_TRUE(CertAddCertificateContextToStore(roots, c, CERT_STORE_ADD_NEW, nullptr));
    HCERTCHAINENGINE engine = ChainEngine(roots);
    ASSERT_TRUE(engine);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const struct {
      const char* Name;
      PCCERT_CONTEXT Cert, Issuer;
      DWORD Status;
    } kCases[] = {{"of the first key", u, ca, 0},
                  {"of the other key", uo, other, 0},
                  {"of a third key", uf, nullptr, CERT_TRUST_IS_NOT_SIGNATURE_VALID}};
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.Name);
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      ASSERT_TRUE(CertGetCertificateChain(engine, c.Cert, nullptr, nullptr, &para, 1, nullptr, &chain));
      EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.Status);
      ASSERT_EQ(chain->rgpChain[0]->cElement, 2u);
      const PCCERT_CONTEXT root = chain->rgpChain[0]->rgpElement[1]->pCertContext;
      if (c.Issuer) {
        EXPECT_EQ(Bytes(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded),
                  Bytes(c.Issuer->pbCertEncoded, c.Issuer->pbCertEncoded + c.Issuer->cbCertEncoded));
      }
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateChainEngine(engine);
    CertCloseStore(roots, 0);
  }
  for (PCCERT_CONTEXT c : {ca, other, u, uo, uf}) Free(c);
}

// A store whose issuer certificates are there keeps the CA's CRL that
// revokes 0x010AFF when another CRL of the CA's name is added newer after
// it or before it: a delta CRL is no version of a complete CRL, and a CRL
// that the CA's key did not sign (another key of its name, whether its
// certificate is trusted or not) is no version of the CA's. Both stay, and
// the chain takes the revocation from the CA's. A later complete CRL of
// the CA's own key still replaces its older one; one of the same CRL number
// issued later stands beside it.
TEST_F(CapiCerts, AddNewerKeepsACrlOfAnotherKeyOrKind) {
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  PCCERT_CONTEXT ca = Create(Pki().Ca), other = Create(Pki().OtherCa), u = Create(Pki().User);
  ASSERT_TRUE(ca && other && u);
  ASSERT_EQ(Bytes(other->pCertInfo->Subject.pbData, other->pCertInfo->Subject.pbData + other->pCertInfo->Subject.cbData),
            Bytes(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.pbData + ca->pCertInfo->Subject.cbData));
  const struct {
    const char* Name;
    const Bytes& Arriving;
    bool OtherTrusted;  // the other key's certificate among the roots and issuers
    bool WithCa;        // the CA's certificate in the store of the CRLs
    bool Replaces;      // the arriving CRL is a later version of the CA's
  } kCases[] = {
      {"a delta CRL of the CA", Pki().KindsDelta, false, true, false},
      {"a delta CRL of the CA, no certificate in the store", Pki().KindsDelta, false, false, false},
      {"a CRL of another key of the CA's name, that key trusted", Pki().KindsOther, true, true, false},
      {"a CRL of another key of the CA's name, that key trusted by nobody", Pki().KindsOther, false, true, false},
      {"a later complete CRL of the CA's key", Pki().KindsLater, false, true, true},
      {"a later complete CRL of the CA's key of the same CRL number", Pki().Crl2, false, true, false},
  };
  for (const auto& c : kCases) {
    for (const bool baseFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (baseFirst ? ", added after the CA's" : ", added before the CA's"));
      HCERTSTORE roots = MemoryStore();
      HCERTSTORE issuers = MemoryStore();
      ASSERT_TRUE(CertAddCertificateContextToStore(roots, ca, CERT_STORE_ADD_NEW, nullptr));
      if (c.WithCa) {
        ASSERT_TRUE(CertAddCertificateContextToStore(issuers, ca, CERT_STORE_ADD_NEW, nullptr));
      }
      if (c.OtherTrusted) {
        ASSERT_TRUE(CertAddCertificateContextToStore(roots, other, CERT_STORE_ADD_NEW, nullptr));
        ASSERT_TRUE(CertAddCertificateContextToStore(issuers, other, CERT_STORE_ADD_NEW, nullptr));
      }
      PCCRL_CONTEXT base = CreateCrl(Pki().KindsBase), arriving = CreateCrl(c.Arriving);
      ASSERT_TRUE(base && arriving);
      PCCRL_CONTEXT first = baseFirst ? base : arriving, second = baseFirst ? arriving : base;
      ASSERT_TRUE(CertAddCRLContextToStore(issuers, first, CERT_STORE_ADD_NEWER, nullptr));
      // Of one key and kind, the older added second is refused.
      EXPECT_EQ(CertAddCRLContextToStore(issuers, second, CERT_STORE_ADD_NEWER, nullptr),
                c.Replaces && !baseFirst ? FALSE : TRUE);
      const std::vector<Bytes> kept = CrlsIn(issuers);
      if (c.Replaces) {
        EXPECT_EQ(kept, std::vector<Bytes>{c.Arriving});
      } else {
        EXPECT_EQ(kept.size(), 2u);
        EXPECT_NE(std::find(kept.begin(), kept.end(), Pki().KindsBase), kept.end()) << "the CA's CRL is gone";
      }
      HCERTCHAINENGINE engine = ChainEngine(roots, &issuers, 1);
      ASSERT_TRUE(engine);
      EXPECT_EQ(ChainStatus(engine, u, 0x90000001), DWORD(CERT_TRUST_IS_REVOKED));
      CertFreeCertificateChainEngine(engine);
      CertFreeCRLContext(base);
      CertFreeCRLContext(arriving);
      CertCloseStore(roots, 0);
      CertCloseStore(issuers, 0);
    }
  }
  Free(ca);
  Free(other);
  Free(u);
}

// The GOST engine's key methods are OpenSSL's, shared by every library of
// the process: another library that lets the engine go takes them away,
// and the next call of the stand-in has them back (a certificate signature
// checked with a GOST key before and after). This test program is that
// other library: it links its own copy of the engine's loader.
TEST_F(CapiCerts, GostKeysReadAfterAnotherLibraryLetTheEngineGo) {
  CAPI_BIND(lib, CryptVerifyCertificateSignature);
  PCCERT_CONTEXT ca = Create(Pki().Ca), u = Create(Pki().User);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(u, nullptr);
  const auto verify = [&] {
    return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, u->pbCertEncoded, u->cbCertEncoded,
                                           &ca->pCertInfo->SubjectPublicKeyInfo);
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(verify()) << round;
    ASSERT_NE(cx::GostEngine(), nullptr);
    cx::ReleaseGostEngine();
    EXPECT_TRUE(verify()) << round << ": " << std::hex << Kernel32LastError();
  }
  Free(ca);
  Free(u);
}

// A CRL's signature holds under the key of the CA that made it, and under
// no other key of the CA's name, for every kind of key the openssl command
// line signs CRLs with (RSA, RSA-PSS, ECDSA, GOST R 34.10-2001 and -2012):
// checked on its own, checked again with one key after another (the
// tbsCertList hashed once), and through a chain's revocation check; a CRL
// whose tbsCertList was changed holds under neither. openssl crl -CAfile
// judges each the same.
TEST_F(CapiCerts, ACrlSignatureHoldsUnderTheKeyThatMadeItAlone) {
  CAPI_BIND(lib, CryptVerifyCertificateSignature);
  CAPI_BIND(lib, CertAddCertificateContextToStore);
  CAPI_BIND(lib, CertAddCRLContextToStore);
  CAPI_BIND(lib, CertFreeCRLContext);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CertFreeCertificateChainEngine);
  const struct {
    const char* Name;
    const char* NewKey;  // the options of "openssl req -newkey"
    const char* Engine;  // the engine option, or ""
    const char* Digest;
    const char* SigOpt;  // the options of "openssl ca" for the CRL's signature
  } kKinds[] = {
      {"rsa", "rsa:2048", "", "sha256", ""},
      {"rsa-pss", "rsa:2048", "", "sha256", " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
      {"ec", "ec -pkeyopt ec_paramgen_curve:P-256", "", "sha256", ""},
      {"gost2001", "gost2001 -pkeyopt paramset:A", " -engine gost", "md_gost94", ""},
      {"gost2012", "gost2012_256 -pkeyopt paramset:A", " -engine gost", "md_gost12_256", ""},
  };
  // "openssl crl" takes no engine option: the GOST engine from a
  // configuration.
  std::string make = "printf 'openssl_conf = conf\\n[conf]\\nengines = eng\\n[eng]\\ngost = gost\\n[gost]\\n"
                     "engine_id = gost\\ndefault_algorithms = ALL\\n' > gost.cnf";
  for (const auto& k : kKinds) {
    const std::string n = k.Name, e = k.Engine, check = e.empty() ? "" : "OPENSSL_CONF=../gost.cnf ";
    make += " && mkdir " + n + " && cd " + n + " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
            "crlnumber=crlnumber\\ndefault_md=" + k.Digest + "\\ndefault_crl_days=30\\n' > c.cnf"
            " && touch index.txt && echo 01 > crlnumber"
            " && for who in a b; do openssl req" + e + " -x509 -newkey " + k.NewKey + " -nodes -keyout $who.key"
            " -subj '/CN=CA " + n + "' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out $who.pem"
            " && openssl x509 -in $who.pem -outform DER -out $who.der; done"
            " && openssl req" + e + " -new -newkey " + k.NewKey + " -nodes -keyout u.key -subj '/CN=U " + n + "'"
            " -out u.csr && openssl x509" + e + " -req -in u.csr -CA a.pem -CAkey a.key -set_serial 0x55 -days 10"
            " -out u.pem && openssl x509 -in u.pem -outform DER -out u.der"
            " && openssl ca" + e + " -config c.cnf -keyfile a.key -cert a.pem -revoke u.pem"
            " && openssl ca" + e + " -config c.cnf -keyfile a.key -cert a.pem" + k.SigOpt + " -gencrl -out crl.pem"
            " && openssl crl -in crl.pem -outform DER -out crl.der"
            " && { " + check + "openssl crl -in crl.pem -CAfile a.pem -noout > a.check 2>&1;"
            " " + check + "openssl crl -in crl.pem -CAfile b.pem -noout > b.check 2>&1; true; } && cd ..";
  }
  cxtest::TTempFolder dir("cx_capi_crl_signatures_");
  ASSERT_TRUE(cxtest::CachedCommandFixture(cxtest::FixtureCacheRoot(CX_BUILD_DIR), "capi-crl-signatures", make,
                                           dir.Path()));
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.Name);
    const std::string d = dir.Path() + "/" + k.Name + "/";
    // openssl: the CRL verifies with the CA that made it, not with the other.
    ASSERT_NE(cxtest::FixtureFileText(d + "a.check").find("verify OK"), std::string::npos);
    ASSERT_EQ(cxtest::FixtureFileText(d + "b.check").find("verify OK"), std::string::npos);
    PCCERT_CONTEXT a = Create(ReadFile(d + "a.der")), b = Create(ReadFile(d + "b.der")),
                   u = Create(ReadFile(d + "u.der"));
    ASSERT_TRUE(a && b && u);
    const Bytes crl = ReadFile(d + "crl.der");
    // The signed bytes changed: the revoked serial 0x55 as 0x56.
    Bytes changed = crl;
    const Bytes serial = {0x02, 0x01, 0x55};
    const auto at = std::search(changed.begin(), changed.end(), serial.begin(), serial.end());
    ASSERT_NE(at, changed.end());
    at[2] = 0x56;
    const auto verify = [&](const Bytes& aCrl, PCCERT_CONTEXT aKey) {
      return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, aCrl.data(), DWORD(aCrl.size()),
                                             &aKey->pCertInfo->SubjectPublicKeyInfo) != FALSE;
    };
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(verify(crl, a)) << round;
      EXPECT_FALSE(verify(crl, b)) << round;
      EXPECT_EQ(Kernel32LastError(), NTE_BAD_SIGNATURE);
      EXPECT_FALSE(verify(changed, a)) << round;
      EXPECT_FALSE(verify(changed, b)) << round;
    }
    // Through a chain: the CRL revokes the user; the changed one counts for
    // nobody, the state then unknown.
    for (const bool intact : {true, false}) {
      SCOPED_TRACE(intact ? "the CRL" : "the changed CRL");
      HCERTSTORE roots = MemoryStore(), issuers = MemoryStore();
      ASSERT_TRUE(CertAddCertificateContextToStore(roots, a, CERT_STORE_ADD_NEW, nullptr));
      PCCRL_CONTEXT c = CreateCrl(intact ? crl : changed);
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(CertAddCRLContextToStore(issuers, c, CERT_STORE_ADD_NEWER, nullptr));
      HCERTCHAINENGINE engine = ChainEngine(roots, &issuers, 1);
      EXPECT_EQ(ChainStatus(engine, u, 0x90000001),
                intact ? DWORD(CERT_TRUST_IS_REVOKED)
                       : DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION));
      CertFreeCertificateChainEngine(engine);
      CertFreeCRLContext(c);
      CertCloseStore(roots, 0);
      CertCloseStore(issuers, 0);
    }
    Free(a);
    Free(b);
    Free(u);
  }
}

// Decoded records in one caller buffer, asked for in two calls.
TEST_F(CapiCerts, DecodeObjectTypesIntoOneBuffer) {
  CAPI_BIND(lib, CryptDecodeObject);
  const auto decode = [&](const char* type, const BYTE* der, DWORD len) { return Decode(type, der, len); };
  const Bytes& r = Pki().Request;
  auto signedBuf = decode(X509_CERT, r.data(), DWORD(r.size()));
  ASSERT_FALSE(signedBuf.empty());
  auto* signedInfo = reinterpret_cast<CERT_SIGNED_CONTENT_INFO*>(signedBuf.data());
  EXPECT_STREQ(signedInfo->SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
  EXPECT_EQ(signedInfo->Signature.cbData, 64u);
  // The to-be-signed part starts after the outer header.
  ASSERT_LT(signedInfo->ToBeSigned.cbData, r.size());
  cx::TDerElement outer;
  ASSERT_TRUE(cx::ReadDerElement(r.data(), 0, r.size(), outer));
  const size_t head = outer.Head;
  EXPECT_EQ(Bytes(signedInfo->ToBeSigned.pbData, signedInfo->ToBeSigned.pbData + signedInfo->ToBeSigned.cbData),
            Bytes(r.begin() + long(head), r.begin() + long(head + signedInfo->ToBeSigned.cbData)));

  // The request, signed or only its to-be-signed part, gives one record.
  for (const auto& [der, len] : {std::pair<const BYTE*, DWORD>{r.data(), DWORD(r.size())},
                                 {signedInfo->ToBeSigned.pbData, signedInfo->ToBeSigned.cbData}}) {
    auto reqBuf = decode(X509_CERT_REQUEST_TO_BE_SIGNED, der, len);
    ASSERT_FALSE(reqBuf.empty());
    auto* req = reinterpret_cast<CERT_REQUEST_INFO*>(reqBuf.data());
    EXPECT_STREQ(req->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    PCCERT_CONTEXT u = Create(Pki().User);  // the same key
    EXPECT_EQ(Hex(req->SubjectPublicKeyInfo.PublicKey.pbData, req->SubjectPublicKeyInfo.PublicKey.cbData),
              Hex(u->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                  u->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData));
    Free(u);
    auto nameBuf = decode(X509_UNICODE_NAME, req->Subject.pbData, req->Subject.cbData);
    ASSERT_FALSE(nameBuf.empty());
    auto* name = reinterpret_cast<CERT_NAME_INFO*>(nameBuf.data());
    ASSERT_EQ(name->cRDN, 2u);
    EXPECT_STREQ(name->rgRDN[0].rgRDNAttr[0].pszObjId, "2.5.4.3");
    EXPECT_EQ(name->rgRDN[0].rgRDNAttr[0].dwValueType, DWORD(CERT_RDN_UTF8_STRING));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name->rgRDN[0].rgRDNAttr[0].Value.pbData)), u"Иван");
    EXPECT_EQ(name->rgRDN[0].rgRDNAttr[0].Value.cbData, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name->rgRDN[1].rgRDNAttr[0].Value.pbData)), u"Second");
    // The extension request: its extensions decode as a list.
    ASSERT_EQ(req->cAttribute, 1u);
    EXPECT_STREQ(req->rgAttribute[0].pszObjId, "1.2.840.113549.1.9.14");
    auto extBuf = decode(X509_EXTENSIONS, req->rgAttribute[0].rgValue[0].pbData, req->rgAttribute[0].rgValue[0].cbData);
    ASSERT_FALSE(extBuf.empty());
    auto* exts = reinterpret_cast<CERT_EXTENSIONS*>(extBuf.data());
    ASSERT_EQ(exts->cExtension, 2u);
    EXPECT_STREQ(exts->rgExtension[0].pszObjId, "2.5.29.15");
    EXPECT_STREQ(exts->rgExtension[1].pszObjId, "2.5.29.37");
    auto ekuBuf = decode("2.5.29.37", exts->rgExtension[1].Value.pbData, exts->rgExtension[1].Value.cbData);
    ASSERT_FALSE(ekuBuf.empty());
    auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(ekuBuf.data());
    ASSERT_EQ(eku->cUsageIdentifier, 2u);
    EXPECT_STREQ(eku->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
    EXPECT_STREQ(eku->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");
    // The subject as a sequence of its two sets.
    auto anyBuf = decode(X509_SEQUENCE_OF_ANY, req->Subject.pbData, req->Subject.cbData);
    ASSERT_FALSE(anyBuf.empty());
    EXPECT_EQ(reinterpret_cast<CRYPT_SEQUENCE_OF_ANY*>(anyBuf.data())->cValue, 2u);
  }

  // Key usage by its OID; a name value; an unknown type.
  PCCERT_CONTEXT ca = Create(Pki().Ca);
  const CERT_EXTENSION* ku = nullptr;
  for (DWORD i = 0; i < ca->pCertInfo->cExtension; ++i)
    if (std::string(ca->pCertInfo->rgExtension[i].pszObjId) == "2.5.29.15") ku = &ca->pCertInfo->rgExtension[i];
  ASSERT_NE(ku, nullptr);
  auto kuBuf = decode("2.5.29.15", ku->Value.pbData, ku->Value.cbData);
  ASSERT_FALSE(kuBuf.empty());
  auto* bits = reinterpret_cast<CRYPT_BIT_BLOB*>(kuBuf.data());
  ASSERT_EQ(bits->cbData, 1u);
  EXPECT_EQ(bits->pbData[0], 0x06);
  EXPECT_EQ(bits->cUnusedBits, 1u);
  const BYTE printable[] = {0x13, 0x02, 'R', 'U'};
  auto valueBuf = decode(X509_NAME_VALUE, printable, sizeof printable);
  ASSERT_FALSE(valueBuf.empty());
  auto* value = reinterpret_cast<CERT_NAME_VALUE*>(valueBuf.data());
  EXPECT_EQ(value->dwValueType, DWORD(CERT_RDN_PRINTABLE_STRING));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value->Value.pbData), value->Value.cbData), "RU");
  // The CRL number and an entry's reason as "openssl crl -text" shows them.
  PCCRL_CONTEXT crl = lib.Get<decltype(::CertCreateCRLContext)>("CertCreateCRLContext")(
      X509_ASN_ENCODING, Pki().Crl2.data(), DWORD(Pki().Crl2.size()));
  ASSERT_NE(crl, nullptr);
  const std::string text = Pki().Sh("openssl crl -in crl2.pem -noout -text");
  EXPECT_NE(text.find("X509v3 CRL Number: \n                2"), std::string::npos) << text;
  EXPECT_NE(text.find("Key Compromise"), std::string::npos);
  const auto decodeInt = [&](const CERT_EXTENSION* exts, DWORD n, const char* oid) {
    for (DWORD i = 0; i < n; ++i)
      if (std::string(exts[i].pszObjId) == oid) {
        int32_t v = -100;
        DWORD size = sizeof v;
        EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, oid, exts[i].Value.pbData, exts[i].Value.cbData, 0, &v, &size));
        return v;
      }
    return -200;
  };
  EXPECT_EQ(decodeInt(crl->pCrlInfo->rgExtension, crl->pCrlInfo->cExtension, "2.5.29.20"), 2);
  ASSERT_EQ(crl->pCrlInfo->cCRLEntry, 1u);
  EXPECT_EQ(decodeInt(crl->pCrlInfo->rgCRLEntry[0].rgExtension, crl->pCrlInfo->rgCRLEntry[0].cExtension, "2.5.29.21"),
            1);  // keyCompromise
  lib.Get<decltype(::CertFreeCRLContext)>("CertFreeCRLContext")(crl);

  DWORD len = 0;
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, "1.2.3.4", printable, sizeof printable, 0, nullptr, &len));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, printable, sizeof printable, 0, nullptr, &len));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_ASN1_BADTAG);
  Free(ca);
}

// The extensions the reports read, of a certificate openssl wrote with
// every kind of alternative name, an authority key identifier with issuer
// and serial, CRL distribution points and policies with both qualifiers;
// key attributes in their DER; a CMC body with one tagged request.
TEST_F(CapiCerts, DecodeExtensionsAndCmcData) {
  WriteFile(Pki().Path("ext.cnf"),
            std::string("[e]\nsubjectAltName=email:ivan@bank.ru,DNS:bank.ru,URI:http://bank.ru/x,IP:10.1.2.3,"
                        "RID:1.2.3.4,otherName:2.5.4.12;PRINTABLESTRING:Boss,dirName:dn\n"
                        "issuerAltName=email:ca@bank.ru\n"
                        "authorityKeyIdentifier=keyid:always,issuer:always\n"
                        "crlDistributionPoints=URI:http://bank.ru/ca.crl,URI:ldap://bank.ru/cn=ca\n"
                        "certificatePolicies=1.2.643.100.113.1,@pol\n"
                        "[dn]\nCN=Dir Name\n"
                        "[pol]\npolicyIdentifier=1.2.3.5\nCPS.1=http://bank.ru/cps\nuserNotice.1=@notice\n"
                        "[notice]\nexplicitText=Read me\norganization=Bank\nnoticeNumbers=1,2\n"));
  Pki().Sh("openssl x509 -engine gost -req -in u.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 10"
           " -extfile ext.cnf -extensions e -outform DER -out ext.der");
  const Bytes der = ReadFile(Pki().Path("ext.der"));
  PCCERT_CONTEXT cert = Create(der);
  ASSERT_NE(cert, nullptr);
  const auto ext = [&](const char* oid) -> const CERT_EXTENSION& {
    for (DWORD i = 0; i < cert->pCertInfo->cExtension; ++i)
      if (std::string(cert->pCertInfo->rgExtension[i].pszObjId) == oid) return cert->pCertInfo->rgExtension[i];
    throw std::runtime_error(std::string("no extension ") + oid);
  };
  const auto W = [](const char16_t* s) { return s ? Utf8(s) : std::string("(null)"); };

  auto altBuf = Decode("2.5.29.17", ext("2.5.29.17").Value.pbData, ext("2.5.29.17").Value.cbData);
  ASSERT_FALSE(altBuf.empty());
  const auto* alt = reinterpret_cast<CERT_ALT_NAME_INFO*>(altBuf.data());
  ASSERT_EQ(alt->cAltEntry, 7u);
  const CERT_ALT_NAME_ENTRY* e = alt->rgAltEntry;
  EXPECT_EQ(e[0].dwAltNameChoice, DWORD(CERT_ALT_NAME_RFC822_NAME));
  EXPECT_EQ(W(e[0].u.pwszRfc822Name), "ivan@bank.ru");
  EXPECT_EQ(W(e[1].u.pwszDNSName), "bank.ru");
  EXPECT_EQ(e[2].dwAltNameChoice, DWORD(CERT_ALT_NAME_URL));
  EXPECT_EQ(W(e[2].u.pwszURL), "http://bank.ru/x");
  EXPECT_EQ(e[3].dwAltNameChoice, DWORD(CERT_ALT_NAME_IP_ADDRESS));
  EXPECT_EQ(BlobHex(e[3].u.IPAddress), "0a010203");
  EXPECT_STREQ(e[4].u.pszRegisteredID, "1.2.3.4");
  ASSERT_EQ(e[5].dwAltNameChoice, DWORD(CERT_ALT_NAME_OTHER_NAME));
  EXPECT_STREQ(e[5].u.pOtherName->pszObjId, "2.5.4.12");
  EXPECT_EQ(BlobHex(e[5].u.pOtherName->Value), "1304426f7373");  // PrintableString "Boss"
  ASSERT_EQ(e[6].dwAltNameChoice, DWORD(CERT_ALT_NAME_DIRECTORY_NAME));
  EXPECT_EQ(NameText(e[6].u.DirectoryName, 1), "Dir Name");
  auto ialtBuf = Decode("2.5.29.18", ext("2.5.29.18").Value.pbData, ext("2.5.29.18").Value.cbData);
  ASSERT_FALSE(ialtBuf.empty());
  EXPECT_EQ(W(reinterpret_cast<CERT_ALT_NAME_INFO*>(ialtBuf.data())->rgAltEntry[0].u.pwszRfc822Name), "ca@bank.ru");

  // Authority key identifier: the CA's key identifier, its name, its serial
  // in the platform's order.
  auto akiBuf = Decode("2.5.29.35", ext("2.5.29.35").Value.pbData, ext("2.5.29.35").Value.cbData);
  ASSERT_FALSE(akiBuf.empty());
  const auto* aki = reinterpret_cast<CERT_AUTHORITY_KEY_ID2_INFO*>(akiBuf.data());
  PCCERT_CONTEXT ca = Create(Pki().Ca);
  EXPECT_EQ(BlobHex(aki->AuthorityCertSerialNumber), BlobHex(ca->pCertInfo->SerialNumber));
  ASSERT_EQ(aki->AuthorityCertIssuer.cAltEntry, 1u);
  EXPECT_EQ(BlobHex(aki->AuthorityCertIssuer.rgAltEntry[0].u.DirectoryName), BlobHex(ca->pCertInfo->Subject));
  const std::string skid = Pki().Sh("openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier");
  std::string digits;
  for (char c : skid.substr(skid.find('\n') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(BlobHex(aki->KeyId), digits);
  Free(ca);

  // Distribution points: two points with a full name each.
  auto dpBuf = Decode("2.5.29.31", ext("2.5.29.31").Value.pbData, ext("2.5.29.31").Value.cbData);
  ASSERT_FALSE(dpBuf.empty());
  const auto* dp = reinterpret_cast<CRL_DIST_POINTS_INFO*>(dpBuf.data());
  ASSERT_EQ(dp->cDistPoint, 2u);
  const char* const kUrls[] = {"http://bank.ru/ca.crl", "ldap://bank.ru/cn=ca"};
  for (DWORD i = 0; i < 2; ++i) {
    ASSERT_EQ(dp->rgDistPoint[i].DistPointName.dwDistPointNameChoice, DWORD(CRL_DIST_POINT_FULL_NAME));
    const CERT_ALT_NAME_INFO& full = dp->rgDistPoint[i].DistPointName.u.FullName;
    ASSERT_EQ(full.cAltEntry, 1u);
    EXPECT_EQ(W(full.rgAltEntry[0].u.pwszURL), kUrls[i]);
  }

  // Policies: the bare one, then one with a CPS and a user notice that
  // decodes on its own.
  auto polBuf = Decode("2.5.29.32", ext("2.5.29.32").Value.pbData, ext("2.5.29.32").Value.cbData);
  ASSERT_FALSE(polBuf.empty());
  const auto* pol = reinterpret_cast<CERT_POLICIES_INFO*>(polBuf.data());
  ASSERT_EQ(pol->cPolicyInfo, 2u);
  EXPECT_STREQ(pol->rgPolicyInfo[0].pszPolicyIdentifier, "1.2.643.100.113.1");
  EXPECT_EQ(pol->rgPolicyInfo[0].cPolicyQualifier, 0u);
  ASSERT_EQ(pol->rgPolicyInfo[1].cPolicyQualifier, 2u);
  const CERT_POLICY_QUALIFIER_INFO* q = pol->rgPolicyInfo[1].rgPolicyQualifier;
  EXPECT_STREQ(q[0].pszPolicyQualifierId, "1.3.6.1.5.5.7.2.1");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q[0].Qualifier.pbData) + 2, q[0].Qualifier.cbData - 2),
            "http://bank.ru/cps");
  EXPECT_STREQ(q[1].pszPolicyQualifierId, "1.3.6.1.5.5.7.2.2");
  auto noticeBuf = Decode("1.3.6.1.5.5.7.2.2", q[1].Qualifier.pbData, q[1].Qualifier.cbData);
  ASSERT_FALSE(noticeBuf.empty());
  const auto* notice = reinterpret_cast<CERT_POLICY_QUALIFIER_USER_NOTICE*>(noticeBuf.data());
  EXPECT_EQ(W(notice->pszDisplayText), "Read me");
  ASSERT_NE(notice->pNoticeReference, nullptr);
  EXPECT_STREQ(notice->pNoticeReference->pszOrganization, "Bank");
  ASSERT_EQ(notice->pNoticeReference->cNoticeNumbers, 2u);
  EXPECT_EQ(notice->pNoticeReference->rgNoticeNumbers[1], 2);
  Free(cert);

  // Key attributes: key id 0102, usage 0x80, validity 2020-01-02 03:04:05Z
  // to 2030-01-02 03:04:05Z; the same without the period and empty.
  const Bytes attrs = {0x30, 0x2C, 0x04, 0x02, 0x01, 0x02, 0x03, 0x02, 0x07, 0x80, 0x30, 0x22, 0x80, 0x0F,
                       '2',  '0',  '2',  '0',  '0',  '1',  '0',  '2',  '0',  '3',  '0',  '4',  '0',  '5',
                       'Z',  0x81, 0x0F, '2',  '0',  '3',  '0',  '0',  '1',  '0',  '2',  '0',  '3',  '0',
                       '4',  '0',  '5',  'Z'};
  auto kaBuf = Decode("2.5.29.2", attrs.data(), DWORD(attrs.size()));
  ASSERT_FALSE(kaBuf.empty());
  const auto* ka = reinterpret_cast<CERT_KEY_ATTRIBUTES_INFO*>(kaBuf.data());
  EXPECT_EQ(BlobHex(ka->KeyId), "0102");
  ASSERT_EQ(ka->IntendedKeyUsage.cbData, 1u);
  EXPECT_EQ(ka->IntendedKeyUsage.pbData[0], 0x80);
  EXPECT_EQ(ka->IntendedKeyUsage.cUnusedBits, 7u);
  ASSERT_NE(ka->pPrivateKeyUsagePeriod, nullptr);
  EXPECT_EQ(UnixTime(ka->pPrivateKeyUsagePeriod->NotBefore), 1577934245);
  EXPECT_EQ(UnixTime(ka->pPrivateKeyUsagePeriod->NotAfter), 1893553445);
  const Bytes bare = {0x30, 0x00};
  kaBuf = Decode(X509_KEY_ATTRIBUTES, bare.data(), DWORD(bare.size()));
  ASSERT_FALSE(kaBuf.empty());
  EXPECT_EQ(reinterpret_cast<CERT_KEY_ATTRIBUTES_INFO*>(kaBuf.data())->pPrivateKeyUsagePeriod, nullptr);
  Bytes cut(attrs.begin(), attrs.end() - 3);
  cut[1] = BYTE(cut.size() - 2);
  EXPECT_TRUE(Decode("2.5.29.2", cut.data(), DWORD(cut.size())).empty());

  // A CMC body openssl's generator wrote around the request: no control
  // attributes, one tagged request (body part 5) whose bytes are the
  // request's DER.
  const Bytes& r = Pki().Request;
  cx::TDerElement outer;
  ASSERT_TRUE(cx::ReadDerElement(r.data(), 0, r.size(), outer));
  const size_t head = outer.Head;
  WriteFile(Pki().Path("pki.cnf"),
            "asn1=SEQUENCE:pkidata\n[pkidata]\nctl=SEQUENCE:empty\nreq=SEQUENCE:reqs\ncms=SEQUENCE:empty\n"
            "oth=SEQUENCE:empty\n[empty]\n[reqs]\nr1=IMPLICIT:0C,SEQUENCE:tcr\nr2=IMPLICIT:1C,SEQUENCE:empty\n"
            "[tcr]\nid=INTEGER:5\nreq=IMPLICIT:16U,FORMAT:HEX,OCTETSTRING:" +
                Hex(r.data() + head, r.size() - head) + "\n");
  Pki().Sh("openssl asn1parse -genconf pki.cnf -noout -out pki.der");
  const Bytes pki = ReadFile(Pki().Path("pki.der"));
  auto cmcBuf = Decode(CMC_DATA, pki.data(), DWORD(pki.size()));
  ASSERT_FALSE(cmcBuf.empty());
  const auto* cmc = reinterpret_cast<CMC_DATA_INFO*>(cmcBuf.data());
  EXPECT_EQ(cmc->cTaggedAttribute, 0u);
  ASSERT_EQ(cmc->cTaggedRequest, 1u);  // the [1] choice is passed over
  ASSERT_EQ(cmc->rgTaggedRequest[0].dwTaggedRequestChoice, DWORD(CMC_TAGGED_CERT_REQUEST_CHOICE));
  const CMC_TAGGED_CERT_REQUEST* tcr = cmc->rgTaggedRequest[0].u.pTaggedCertRequest;
  EXPECT_EQ(tcr->dwBodyPartID, 5u);
  EXPECT_EQ(BlobHex(tcr->SignedCertRequest), Hex(r.data(), r.size()));
  EXPECT_TRUE(Decode(CMC_DATA, r.data(), DWORD(r.size())).empty());
}

// A certificate on a CRL of its issuer is revoked; on a CRL of another
// issuer, or on one that lists other serials, it is not.
TEST_F(CapiCerts, VerifyCrlRevocation) {
  auto CertVerifyCRLRevocation = lib.Get<decltype(::CertVerifyCRLRevocation)>("CertVerifyCRLRevocation");
  auto CertCreateCRLContext = lib.Get<decltype(::CertCreateCRLContext)>("CertCreateCRLContext");
  PCCRL_CONTEXT before = CertCreateCRLContext(X509_ASN_ENCODING, Pki().Crl.data(), DWORD(Pki().Crl.size()));
  PCCRL_CONTEXT after = CertCreateCRLContext(X509_ASN_ENCODING, Pki().Crl2.data(), DWORD(Pki().Crl2.size()));
  ASSERT_TRUE(before && after);
  PCCERT_CONTEXT revoked = Create(Pki().User), other = Create(Pki().User83);
  PCRL_INFO both[] = {before->pCrlInfo, after->pCrlInfo};
  EXPECT_TRUE(CertVerifyCRLRevocation(X509_ASN_ENCODING, revoked->pCertInfo, 1, both));
  EXPECT_FALSE(CertVerifyCRLRevocation(X509_ASN_ENCODING, revoked->pCertInfo, 2, both));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_REVOKED);
  EXPECT_TRUE(CertVerifyCRLRevocation(X509_ASN_ENCODING, other->pCertInfo, 2, both));
  // The same serial under another issuer name.
  CERT_INFO foreign = *revoked->pCertInfo;
  foreign.Issuer = revoked->pCertInfo->Subject;
  EXPECT_TRUE(CertVerifyCRLRevocation(X509_ASN_ENCODING, &foreign, 2, both));
  EXPECT_TRUE(CertVerifyCRLRevocation(X509_ASN_ENCODING, revoked->pCertInfo, 0, nullptr));
  Free(revoked);
  Free(other);
  auto CertFreeCRLContext = lib.Get<decltype(::CertFreeCRLContext)>("CertFreeCRLContext");
  CertFreeCRLContext(before);
  CertFreeCRLContext(after);
}

// A signed message openssl made: content, certificates, signer attributes
// with the signing time.
TEST_F(CapiCerts, MessagesDecodeContentCertificatesAndSignerAttributes) {
  CAPI_BIND(lib, CryptMsgOpenToDecode);
  CAPI_BIND(lib, CryptMsgUpdate);
  CAPI_BIND(lib, CryptMsgGetParam);
  CAPI_BIND(lib, CryptMsgClose);
  CAPI_BIND(lib, CryptDecodeObject);
  WriteFile(Pki().Path("msg.txt"), std::string("payment order 42"));
  Pki().Sh("openssl cms -engine gost -sign -nodetach -binary -in msg.txt -signer u.pem -inkey u.key"
           " -outform DER -out msg.p7s");
  const Bytes p7 = ReadFile(Pki().Path("msg.p7s"));
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(msg, nullptr);
  // In two pieces.
  ASSERT_TRUE(CryptMsgUpdate(msg, p7.data(), 10, FALSE));
  ASSERT_TRUE(CryptMsgUpdate(msg, p7.data() + 10, DWORD(p7.size() - 10), TRUE));
  const auto param = [&](DWORD type, DWORD index) {
    DWORD len = 0;
    Bytes out;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &len)) return out;
    out.resize(len);
    EXPECT_TRUE(CryptMsgGetParam(msg, type, index, out.data(), &len));
    out.resize(len);
    return out;
  };
  const auto dword = [&](DWORD type) {
    Bytes v = param(type, 0);
    DWORD d = 0;
    if (v.size() == 4) std::memcpy(&d, v.data(), 4);
    return d;
  };
  EXPECT_EQ(dword(CMSG_TYPE_PARAM), DWORD(CMSG_SIGNED));
  const Bytes content = param(CMSG_CONTENT_PARAM, 0);
  EXPECT_EQ(std::string(content.begin(), content.end()), "payment order 42");
  EXPECT_EQ(dword(CMSG_SIGNER_COUNT_PARAM), 1u);
  ASSERT_EQ(dword(CMSG_CERT_COUNT_PARAM), 1u);
  EXPECT_EQ(param(CMSG_CERT_PARAM, 0), Pki().User);
  EXPECT_TRUE(param(CMSG_CERT_PARAM, 1).empty());
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_INVALID_INDEX);
  const Bytes signer = param(CMSG_SIGNER_CERT_INFO_PARAM, 0);
  ASSERT_GE(signer.size(), sizeof(CERT_INFO));
  EXPECT_EQ(BlobHex(reinterpret_cast<const CERT_INFO*>(signer.data())->SerialNumber), "ff0a01");

  Bytes attrs = param(CMSG_SIGNER_AUTH_ATTR_PARAM, 0);
  ASSERT_GE(attrs.size(), sizeof(CRYPT_ATTRIBUTES));
  std::vector<uint64_t> aligned(attrs.size() / 8 + 1);
  DWORD len = DWORD(aligned.size() * 8);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, aligned.data(), &len));
  const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(aligned.data());
  const CRYPT_ATTRIBUTE* signingTime = nullptr;
  for (DWORD i = 0; i < list->cAttr; ++i)
    if (std::string(list->rgAttr[i].pszObjId) == "1.2.840.113549.1.9.5") signingTime = &list->rgAttr[i];
  ASSERT_NE(signingTime, nullptr);
  FILETIME when{};
  DWORD size = sizeof when;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, "1.2.840.113549.1.9.5", signingTime->rgValue[0].pbData,
                                signingTime->rgValue[0].cbData, 0, &when, &size));
  EXPECT_LE(std::llabs(UnixTime(when) - int64_t(time(nullptr))), 120);
  EXPECT_TRUE(CryptMsgClose(msg));
  EXPECT_FALSE(CryptMsgClose(msg));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace capicerts
