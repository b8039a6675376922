// Certificate requests of advapi32.so (loaded by path): names, extension
// values and request contents from CryptEncodeObject, read back by
// `openssl asn1parse`; requests signed by CryptSignAndEncodeCertificate
// pass `openssl req -verify` with the GOST engine; key lengths of
// CryptGenKey; the hash of a public key info; the key behind a
// certificate's key link.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace capireq {
namespace {

// The PFX aPfx with the bags of its plain-data safe contents moved into
// safe contents of their own encrypted under aPassword (PKCS#12's
// pbeWithSHAAnd3-KeyTripleDES-CBC), its encrypted safe contents kept and a
// new SHA-256 MAC: a shrouded key bag then lies where only the password
// opens it. Empty on failure. (Read before the CryptoAPI declarations,
// whose macros break OpenSSL's headers.)
std::vector<unsigned char> WithKeyBagsEncrypted(const std::vector<unsigned char>& aPfx, const char* aPassword) {
  std::vector<unsigned char> out;
  const unsigned char* p = aPfx.data();
  // d2i_PKCS12 advances p past what it parsed, so the vector's data pointer is copied into p
  // first; a parse failure leaves in null, ok false and an empty result.
  PKCS12* in = d2i_PKCS12(nullptr, &p, long(aPfx.size()));
  STACK_OF(PKCS7)* safes = in ? PKCS12_unpack_authsafes(in) : nullptr;
  STACK_OF(PKCS7)* outSafes = sk_PKCS7_new_null();
  bool ok = safes && outSafes;
  // Each authenticated safe keeps its position, so the output holds as many safe contents as the
  // input, in the same order.
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    // Safes that are not plain data, such as ones already password-encrypted, pass through
    // unchanged; PKCS7_dup gives outSafes its own copy to free.
    if (OBJ_obj2nid(safe->type) != NID_pkcs7_data) {
      ok = sk_PKCS7_push(outSafes, PKCS7_dup(safe)) > 0;
      continue;
    }
    // Only plain-data safes get here; their bags, shrouded key bags included, are re-packed
    // encrypted.
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
    // A password length of -1 makes OpenSSL take strlen(aPassword); the null salt with length 0
    // asks for a random salt, and 2048 is the iteration count.
    PKCS7* encrypted = bags ? PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, aPassword, -1, nullptr,
                                                    0, 2048, bags)
                            : nullptr;
    // The bags are freed at once because PKCS12_pack_p7encdata has already encoded them into the
    // encrypted PKCS7.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    // A failed encryption or push stops the loop through ok; a pushed safe is then owned by
    // outSafes.
    ok = encrypted && sk_PKCS7_push(outSafes, encrypted) > 0;
  }
  PKCS12* made = ok ? PKCS12_init(NID_pkcs7_data) : nullptr;
  // The MAC covers the re-packed safes, so it must come after PKCS12_pack_authsafes; same
  // password, random salt, 2048 iterations, SHA-256.
  ok = made && PKCS12_pack_authsafes(made, outSafes) == 1 &&
       PKCS12_set_mac(made, aPassword, -1, nullptr, 0, 2048, EVP_sha256()) == 1;
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS12 allocates the buffer and returns its length, or a non-positive value
  // on failure, which leaves out empty.
  const int n = ok ? i2d_PKCS12(made, &der) : 0;
  if (n > 0) out.assign(der, der + n);
  // Cleanup runs on every path; these OpenSSL free functions accept null, so a half-built state is
  // released the same way.
  OPENSSL_free(der);
  PKCS12_free(made);
  sk_PKCS7_pop_free(outSafes, PKCS7_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(in);
  return out;
}

}  // namespace
}  // namespace capireq

#include "capi_api.h"
#include "capi_test_util.h"

namespace capireq {
namespace {

using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;
using cxtest::files::WriteFile;
using capitest::Kernel32LastError;

// Every encode, decode, export and sign call in these tests passes both encoding types together.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Provider name and type, handed together to CryptAcquireContextW.
struct TProv {
  const char16_t* Name;
  DWORD Type;
};
// The three families the tests cross-check: GOST 2001, GOST 2012 with 256-bit keys, and RSA.
const TProv kGost01{CP_GR3410_2001_PROV_W, PROV_GOST_2001_DH};
const TProv kGost12{CP_GR3410_2012_PROV_W, PROV_GOST_2012_256};
const TProv kRsa{MS_ENHANCED_PROV_W, PROV_RSA_FULL};

// Each test gets a fresh temporary folder, the library loaded by path, and handle lists released
// in TearDown.
class CapiRequest : public ::testing::Test {
 protected:
  cxtest::TTempFolder tmp;
  // home is derived from tmp, so tmp must be declared, and thus constructed, before it.
  std::string home = tmp / "home";
  Library lib{cxtest::LibraryPath("advapi32.so")};
  // Contexts and keys a test wants released at the end go into these lists, in creation order.
  std::vector<HCRYPTPROV> provs;
  std::vector<HCRYPTKEY> keys;

  // Points the library at a home inside this test's temporary folder, so containers and stores
  // made by one test stay apart from another's.
  void SetUp() override { setenv("CX_CAPI_HOME", home.c_str(), 1); }
  void TearDown() override {
    CAPI_BIND(lib, CryptDestroyKey);
    CAPI_BIND(lib, CryptReleaseContext);
    // Keys are destroyed before the contexts they were made in are released.
    for (HCRYPTKEY k : keys) CryptDestroyKey(k);
    for (HCRYPTPROV p : provs) CryptReleaseContext(p, 0);
    unsetenv("CX_CAPI_HOME");
  }

  // A new container with a key pair of the given generation flags.
  HCRYPTPROV NewKey(const TProv& p, const char16_t* container, DWORD flags = 0) {
    CAPI_BIND(lib, CryptAcquireContextW);
    CAPI_BIND(lib, CryptGenKey);
    HCRYPTPROV prov = 0;
    // CRYPT_NEWKEYSET creates the named container, so each test passes container names of its own.
    EXPECT_TRUE(CryptAcquireContextW(&prov, container, p.Name, p.Type, CRYPT_NEWKEYSET)) << std::hex
                                                                                         << Kernel32LastError();
    provs.push_back(prov);
    HCRYPTKEY key = 0;
    // AT_KEYEXCHANGE is the key spec PublicKeyInfo and SignRequest read, so they see the key made
    // here; flags carry the key length in their upper 16 bits, as in 2048u << 16.
    EXPECT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, flags, &key)) << std::hex << Kernel32LastError();
    keys.push_back(key);
    return prov;
  }

  // Two-call CryptEncodeObject: a size query with a null buffer, then the real encoding. On
  // success *error becomes 0; on a failed size query it takes the last error and the result is
  // empty.
  Bytes Encode(const char* type, const void* info, DWORD* error = nullptr) {
    CAPI_BIND(lib, CryptEncodeObject);
    DWORD size = 0;
    if (!CryptEncodeObject(kEnc, type, info, nullptr, &size)) {
      if (error) *error = Kernel32LastError();
      return {};
    }
    Bytes out(size);
    EXPECT_TRUE(CryptEncodeObject(kEnc, type, info, out.data(), &size));
    // The second call can report fewer bytes than the size query, so the buffer is trimmed to what
    // was written.
    out.resize(size);
    if (error) *error = 0;
    return out;
  }

  // Each call overwrites the same file in the temporary folder and returns openssl's text dump of
  // the DER.
  std::string Asn1Parse(const Bytes& der) {
    const std::string path = tmp / "parse.der";
    WriteFile(path, der);
    return Shell("openssl asn1parse -inform DER -in " + path);
  }

  // Two-call export of the AT_KEYEXCHANGE public key as a CERT_PUBLIC_KEY_INFO laid out in the
  // returned buffer; its pointers refer into that buffer, so the buffer must outlive any copy of
  // the struct.
  Bytes PublicKeyInfo(HCRYPTPROV prov) {
    CAPI_BIND(lib, CryptExportPublicKeyInfo);
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEnc, nullptr, &size));
    Bytes info(size);
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEnc, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()),
                                         &size));
    return info;
  }

  // A signed request of the key: subject, one extension request and the
  // enhanced key usage attribute. Empty with the error on failure.
  Bytes SignRequest(HCRYPTPROV prov, const Bytes& subject, const char* sigOid, DWORD* error) {
    CAPI_BIND(lib, CryptSignAndEncodeCertificate);
    Bytes spki = PublicKeyInfo(prov);
    CERT_REQUEST_INFO req{};
    req.Subject = {DWORD(subject.size()), const_cast<BYTE*>(subject.data())};
    // The struct is copied by value, but its algorithm and key pointers still lead into spki,
    // which lives until signing ends.
    req.SubjectPublicKeyInfo = *reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data());

    // Extension request: key attributes, critical key usage 0xC0, the title
    // other-name, S/MIME capabilities.
    std::u16string keyName = u"Иванов 1";
    // One byte with no unused bits: 0xC0 sets the first two KeyUsage bits, digitalSignature and
    // nonRepudiation, which openssl shows as "Digital Signature, Non Repudiation".
    BYTE ku = 0xC0;
    CERT_PRIVATE_KEY_VALIDITY period{{0x69050000, 0x01D5C036}, {0xA005C000, 0x01E0F6C0}};  // 2020 to 2030
    CERT_KEY_ATTRIBUTES_INFO attrs{{DWORD(keyName.size() * 2), reinterpret_cast<BYTE*>(keyName.data())},
                                   {1, &ku, 0},
                                   &period};
    // exts and reqAttrs point at these encodings, so every Bytes here must live until
    // CryptSignAndEncodeCertificate returns.
    Bytes attrsDer = Encode("2.5.29.2", &attrs);
    CRYPT_BIT_BLOB kuBlob{1, &ku, 0};
    Bytes kuDer = Encode("2.5.29.15", &kuBlob);
    const char* title = "1";
    // The other-name's value is itself DER, a PrintableString holding "1", encoded first and then
    // placed under the title OID.
    CERT_NAME_VALUE titleValue{CERT_RDN_PRINTABLE_STRING, {1, reinterpret_cast<BYTE*>(const_cast<char*>(title))}};
    Bytes titleDer = Encode(X509_NAME_VALUE, &titleValue);
    CERT_OTHER_NAME other{const_cast<char*>("2.5.4.12"), {DWORD(titleDer.size()), titleDer.data()}};
    CERT_ALT_NAME_ENTRY entry{};
    entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    entry.u.pOtherName = &other;
    CERT_ALT_NAME_INFO alt{1, &entry};
    Bytes altDer = Encode("2.5.29.17", &alt);
    // Empty parameter blobs make each capability carry only its OID.
    CRYPT_SMIME_CAPABILITY caps[] = {{const_cast<char*>("1.2.643.2.2.21"), {0, nullptr}},
                                     {const_cast<char*>("1.2.840.113549.3.7"), {0, nullptr}}};
    CRYPT_SMIME_CAPABILITIES capsInfo{2, caps};
    Bytes capsDer = Encode("1.2.840.113549.1.9.15", &capsInfo);
    // Only key usage is marked critical, which openssl reports as "X509v3 Key Usage: critical".
    CERT_EXTENSION exts[] = {{const_cast<char*>("2.5.29.17"), FALSE, {DWORD(altDer.size()), altDer.data()}},
                             {const_cast<char*>("2.5.29.2"), FALSE, {DWORD(attrsDer.size()), attrsDer.data()}},
                             {const_cast<char*>("2.5.29.15"), TRUE, {DWORD(kuDer.size()), kuDer.data()}},
                             {const_cast<char*>("1.2.840.113549.1.9.15"), FALSE, {DWORD(capsDer.size()), capsDer.data()}}};
    CERT_EXTENSIONS extList{4, exts};
    Bytes extDer = Encode(X509_EXTENSIONS, &extList);

    // Two extended key usages in one list, encoded and then wrapped in an extensions list of their
    // own for the second attribute.
    char* ekuOids[] = {const_cast<char*>("1.3.6.1.5.5.7.3.2"), const_cast<char*>("1.3.6.1.5.5.7.3.4")};
    CERT_ENHKEY_USAGE eku{2, ekuOids};
    Bytes ekuDer = Encode("2.5.29.37", &eku);
    CERT_EXTENSION ekuExt{const_cast<char*>("2.5.29.37"), FALSE, {DWORD(ekuDer.size()), ekuDer.data()}};
    CERT_EXTENSIONS ekuList{1, &ekuExt};
    Bytes ekuListDer = Encode(X509_EXTENSIONS, &ekuList);

    // Each attribute carries exactly one value, a whole encoded extensions list.
    CRYPT_ATTR_BLOB v1{DWORD(extDer.size()), extDer.data()};
    CRYPT_ATTR_BLOB v2{DWORD(ekuListDer.size()), ekuListDer.data()};
    // The first attribute is the PKCS #9 extension request with four extensions; the second is the
    // one asn1parse names "Microsoft Extension Request".
    CRYPT_ATTRIBUTE reqAttrs[] = {{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &v1},
                                  {const_cast<char*>("1.3.6.1.4.1.311.2.1.14"), 1, &v2}};
    req.cAttribute = 2;
    req.rgAttribute = reqAttrs;

    // Parameters stay empty; the OID alone selects hash and signature.
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(sigOid), {0, nullptr}};
    DWORD size = 0;
    // The size query already checks the algorithm, so a refused pairing shows up here with *error
    // set and an empty result.
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                       nullptr, nullptr, &size)) {
      *error = Kernel32LastError();
      return {};
    }
    Bytes out(size);
    EXPECT_TRUE(CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                              nullptr, out.data(), &size));
    // The second call may report a different length than the first, so the buffer is cut to the
    // length written.
    out.resize(size);
    *error = 0;
    return out;
  }

  // `openssl req -verify` of a DER request: its whole text output.
  std::string VerifyRequest(const Bytes& der) {
    const std::string path = tmp / "req.der";
    WriteFile(path, der);
    // The subshell with 2>&1 folds stderr, where openssl req prints its verification result, into
    // the returned text; -engine gost lets it read GOST keys and signatures.
    return Shell("(openssl req -engine gost -inform DER -in " + path + " -verify -noout -text 2>&1)");
  }
};

// The subject of a new key: E, C, S, L, O, OU, OGRN and CN with the value
// types of their kinds.
struct TSubject {
  // The strings own the bytes Attrs points into, so a copied or moved TSubject keeps pointing into
  // the original's strings.
  std::string E = "ivanov@bank.ru", C = "RU", Ogrn = "1027700132195";
  std::u16string S = u"Москва", L = u"Москва", O = u"Банк", OU = u"Отдел", CN = u"Иванов Иван";
  // All eight attributes are in Attrs before any RDN takes a pointer to one, since a later push
  // could reallocate and leave Rdns pointing at freed memory.
  std::vector<CERT_RDN_ATTR> Attrs;
  std::vector<CERT_RDN> Rdns;
  CERT_NAME_INFO Info{};
  TSubject() {
    // Single-byte values go in with the given string type and their byte length.
    auto narrow = [&](const char* oid, DWORD type, std::string& v) {
      Attrs.push_back({const_cast<char*>(oid), type, {DWORD(v.size()), reinterpret_cast<BYTE*>(v.data())}});
    };
    // UTF-16 values take size()*2 bytes, no terminator, tagged UTF8String; the encoder converts
    // them, as the UTF8STRING lines of asn1parse show.
    auto wide = [&](const char* oid, std::u16string& v) {
      Attrs.push_back(
          {const_cast<char*>(oid), CERT_RDN_UTF8_STRING, {DWORD(v.size() * 2), reinterpret_cast<BYTE*>(v.data())}});
    };
    narrow("1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, E);
    narrow("2.5.4.6", CERT_RDN_PRINTABLE_STRING, C);
    wide("2.5.4.8", S);
    wide("2.5.4.7", L);
    wide("2.5.4.10", O);
    wide("2.5.4.11", OU);
    narrow("1.2.643.100.1", CERT_RDN_NUMERIC_STRING, Ogrn);
    wide("2.5.4.3", CN);
    // One attribute per RDN, so the name has eight RDNs in the order pushed above.
    for (CERT_RDN_ATTR& a : Attrs) Rdns.push_back({1, &a});
    Info = {DWORD(Rdns.size()), Rdns.data()};
  }
};

TEST_F(CapiRequest, SubjectKeepsOrderAndValueTypes) {
  TSubject s;
  const std::string parsed = Asn1Parse(Encode(X509_NAME, &s.Info));
  const char* order[] = {"emailAddress", "countryName", "stateOrProvinceName", "localityName",
                         "organizationName", "organizationalUnitName", "OGRN", "commonName"};
  // Each search starts where the previous name was found, so a name found only before its
  // predecessor fails the assertion.
  size_t at = 0;
  for (const char* name : order) {
    const size_t next = parsed.find(name, at);
    ASSERT_NE(next, std::string::npos) << name << " in order\n" << parsed;
    at = next;
  }
  // Value types must survive encoding: IA5 for the mail address, Printable for the country,
  // Numeric for the OGRN, UTF8 for the Cyrillic values.
  EXPECT_NE(parsed.find("IA5STRING         :ivanov@bank.ru"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("PRINTABLESTRING   :RU"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("NUMERICSTRING     :1027700132195"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTF8STRING        :Иванов Иван"), std::string::npos) << parsed;
}

TEST_F(CapiRequest, StringKindsRefuseForeignCharacters) {
  // NumericString takes digits and space but not '-', PrintableString has no '@', and IA5 takes no
  // bytes above 0x7F; Error 0 means the value encodes.
  struct {
    DWORD Type;
    const char* Value;
    DWORD Error;
  } cases[] = {{CERT_RDN_NUMERIC_STRING, "123-456", CRYPT_E_INVALID_NUMERIC_STRING},
               {CERT_RDN_NUMERIC_STRING, "123 456", 0},
               {CERT_RDN_PRINTABLE_STRING, "a@b", CRYPT_E_INVALID_PRINTABLE_STRING},
               {CERT_RDN_IA5_STRING, "\xC0\xC1", CRYPT_E_INVALID_IA5_STRING}};
  for (const auto& c : cases) {
    CERT_RDN_ATTR attr{const_cast<char*>("1.2.643.3.131.1.1"), c.Type,
                       {DWORD(std::strlen(c.Value)), reinterpret_cast<BYTE*>(const_cast<char*>(c.Value))}};
    CERT_RDN rdn{1, &attr};
    CERT_NAME_INFO name{1, &rdn};
    // Starts at 1 so the check sees Encode's own write: 0 on success, the last error on failure.
    DWORD error = 1;
    Encode(X509_NAME, &name, &error);
    EXPECT_EQ(error, c.Error) << c.Value;
  }
}

// A decoded name gives UTF8String values as UTF-16; the common name
// re-encoded as a BMPString with its terminating zero ends in a zero
// character.
TEST_F(CapiRequest, NameDecodesTwoCallAndReplacesValue) {
  CAPI_BIND(lib, CryptDecodeObject);
  TSubject s;
  const Bytes der = Encode(X509_NAME, &s.Info);
  DWORD size = 0;
  // Size query: a null buffer gets size set to the bytes the decoded CERT_NAME_INFO and everything
  // it points to need.
  ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, der.data(), DWORD(der.size()), 0, nullptr, &size));
  std::vector<unsigned char> block(size);
  // One byte short must fail with the more-data error.
  DWORD small = size - 1;
  EXPECT_FALSE(CryptDecodeObject(kEnc, X509_NAME, der.data(), DWORD(der.size()), 0, block.data(), &small));
  EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_MORE_DATA);
  ASSERT_TRUE(CryptDecodeObject(kEnc, X509_NAME, der.data(), DWORD(der.size()), 0, block.data(), &size));
  // The decoded structure's pointers lead into block itself, so block must outlive info and every
  // attribute reference.
  auto* info = reinterpret_cast<CERT_NAME_INFO*>(block.data());
  ASSERT_EQ(info->cRDN, 8u);
  // The eighth RDN is the common name, pushed last by TSubject; the first holds the e-mail
  // address.
  CERT_RDN_ATTR& cn = info->rgRDN[7].rgRDNAttr[0];
  EXPECT_STREQ(cn.pszObjId, "2.5.4.3");
  EXPECT_EQ(cn.dwValueType, DWORD(CERT_RDN_UTF8_STRING));
  // cbData counts bytes, so halving it gives UTF-16 characters.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(cn.Value.pbData), cn.Value.cbData / 2), s.CN);
  CERT_RDN_ATTR& e = info->rgRDN[0].rgRDNAttr[0];
  EXPECT_EQ(e.dwValueType, DWORD(CERT_RDN_IA5_STRING));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.Value.pbData), e.Value.cbData), s.E);

  std::u16string uid = u"UID7";
  // The value is replaced in place; re-encoding follows cn's pointer to uid, which is still alive.
  cn.dwValueType = CERT_RDN_BMP_STRING;
  // The length counts the terminating zero: (4 + 1) * 2 = 10 bytes.
  cn.Value = {DWORD(uid.size() * 2 + 2), reinterpret_cast<BYTE*>(uid.data())};
  const Bytes again = Encode(X509_NAME, info);
  // The common name is the name's last element, so its encoding ends the DER: tag 0x1E
  // (BMPString), length 0x0A, then U, I, D, 7 and the zero as big-endian 16-bit units, 12 bytes in
  // all.
  const std::string tail = cxtest::Hex(Bytes(again.end() - 12, again.end()));
  EXPECT_EQ(tail, "1e0a0055004900440037" "0000");
}

TEST_F(CapiRequest, GostRequestVerifiesWithOwnAlgorithm) {
  TSubject s;
  const Bytes subject = Encode(X509_NAME, &s.Info);
  // The GOST 2001 key signs with 1.2.643.2.2.4, which openssl reports back as "GOST R 34.11-94
  // with GOST R 34.10-2001".
  HCRYPTPROV prov = NewKey(kGost01, u"req01");
  DWORD error = 0;
  const Bytes req = SignRequest(prov, subject, "1.2.643.2.2.4", &error);
  ASSERT_EQ(error, 0u) << std::hex << error;
  const std::string text = VerifyRequest(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("GOST R 34.11-94 with GOST R 34.10-2001"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Non Repudiation"), std::string::npos) << text;

  // The key attributes' key identifier is the UTF-16 name; the second
  // attribute carries the enhanced key usage list.
  const std::string parsed = Asn1Parse(req);
  EXPECT_NE(parsed.find("Microsoft Extension Request"), std::string::npos) << parsed;
  // The remaining checks look for raw byte sequences anywhere in the request's hex.
  const std::string hex = cxtest::Hex(req);
  // "Иванов 1" in UTF-16LE as the key identifier.
  EXPECT_NE(hex.find("0410" "1804" "3204" "3004" "3d04" "3e04" "3204" "2000" "3100"), std::string::npos);
  // The list of one extension, 2.5.29.37, with both usages.
  EXPECT_NE(hex.find("301f301d0603551d250416301406082b0601050507030206082b06010505070304"), std::string::npos);
}

TEST_F(CapiRequest, OtherFamiliesSignTheirRequests) {
  TSubject s;
  const Bytes subject = Encode(X509_NAME, &s.Info);
  HCRYPTPROV g12 = NewKey(kGost12, u"req12");
  // 2048u << 16 puts the wanted key length in the flags' upper 16 bits.
  HCRYPTPROV rsa = NewKey(kRsa, u"reqrsa", 2048u << 16);
  struct {
    HCRYPTPROV Prov;
    const char* Oid;
    const char* Shown;
  } cases[] = {{g12, "1.2.643.7.1.1.3.2", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"},
               {rsa, "1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
               {rsa, "1.2.840.113549.1.1.11", "sha256WithRSAEncryption"}};
  // Each family signs with its own algorithm; openssl must verify the request and name that
  // algorithm as listed.
  for (const auto& c : cases) {
    DWORD error = 0;
    const Bytes req = SignRequest(c.Prov, subject, c.Oid, &error);
    ASSERT_EQ(error, 0u) << c.Oid;
    const std::string text = VerifyRequest(req);
    EXPECT_NE(text.find("verify OK"), std::string::npos) << c.Oid << "\n" << text;
    EXPECT_NE(text.find(c.Shown), std::string::npos) << text;
  }
  // The RSA key is as long as asked.
  DWORD error = 0;
  // openssl req -text shows the RSA key length as "(2048 bit)"; the error of this extra signing is
  // not checked.
  EXPECT_NE(VerifyRequest(SignRequest(rsa, subject, "1.2.840.113549.1.1.5", &error)).find("(2048 bit)"),
            std::string::npos);
}

TEST_F(CapiRequest, AlgorithmOfAnotherFamilyIsRefused) {
  TSubject s;
  const Bytes subject = Encode(X509_NAME, &s.Info);
  HCRYPTPROV g01 = NewKey(kGost01, u"bad01");
  HCRYPTPROV g12 = NewKey(kGost12, u"bad12");
  HCRYPTPROV rsa = NewKey(kRsa, u"badrsa");
  // Each pairing crosses families, GOST 2001 against 2012 included; every one must give an empty
  // result and NTE_BAD_ALGID.
  struct {
    HCRYPTPROV Prov;
    const char* Oid;
  } cases[] = {{rsa, "1.2.643.2.2.4"}, {g12, "1.2.643.2.2.4"}, {g01, "1.2.840.113549.1.1.5"},
               {g01, "1.2.643.7.1.1.3.2"}, {g12, "1.2.840.113549.1.1.11"}};
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_TRUE(SignRequest(c.Prov, subject, c.Oid, &error).empty());
    EXPECT_EQ(error, NTE_BAD_ALGID) << c.Oid;
  }
}

TEST_F(CapiRequest, KeyLengthsOfEachFamily) {
  CAPI_BIND(lib, CryptAcquireContextW);
  CAPI_BIND(lib, CryptGenKey);
  // Bits 0 asks for the provider's default length; the table says which explicit lengths each
  // family takes, and a refused one must fail with NTE_BAD_FLAGS.
  struct {
    TProv Prov;
    DWORD Bits;
    bool Ok;
  } cases[] = {{kGost01, 0, true},   {kGost01, 512, true}, {kGost01, 1024, true}, {kGost01, 2048, false},
               {kGost12, 256, false}, {kRsa, 0, true},     {kRsa, 1536, true}};
  int n = 0;
  for (const auto& c : cases) {
    HCRYPTPROV prov = 0;
    // Names "lena", "lenb" and so on keep each case in a fresh container.
    const std::u16string name = u"len" + std::u16string(1, char16_t(u'a' + n++));
    ASSERT_TRUE(CryptAcquireContextW(&prov, name.c_str(), c.Prov.Name, c.Prov.Type, CRYPT_NEWKEYSET));
    provs.push_back(prov);
    HCRYPTKEY key = 0;
    // The length goes in the upper 16 bits of the flags, e.g. 1536 << 16 = 0x06000000.
    EXPECT_EQ(CryptGenKey(prov, AT_KEYEXCHANGE, c.Bits << 16, &key) != FALSE, c.Ok) << c.Bits;
    if (!c.Ok) {
      EXPECT_EQ(Kernel32LastError(), NTE_BAD_FLAGS);
    }
    // Only created keys are kept for TearDown.
    if (key) keys.push_back(key);
  }
  // The default RSA key is 1024 bits long.
  const Bytes spki = PublicKeyInfo(provs[5]);
  // The key bytes are a DER RSAPublicKey; a 1024-bit modulus takes 132 bytes as an INTEGER (tag,
  // 0x81 0x81, a leading zero and 128 bytes), leaving 8 for the outer header and the exponent.
  EXPECT_EQ(reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(spki.data())->PublicKey.cbData, 140u);
}

// The hash of a public key info is the SHA-1 of its DER, as Python reads
// it from `openssl pkey`'s output.
TEST_F(CapiRequest, PublicKeyInfoHashIsShaOneOfItsDer) {
  CAPI_BIND(lib, CryptHashPublicKeyInfo);
  HCRYPTPROV prov = NewKey(kGost01, u"hash01");
  Bytes spki = PublicKeyInfo(prov);
  auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data());
  BYTE hash[20];
  DWORD size = sizeof hash;
  // The buffer holds SHA-1's 20 bytes, and size must come back as exactly that.
  ASSERT_TRUE(CryptHashPublicKeyInfo(0, CALG_SHA1, 0, kEnc, info, hash, &size));
  EXPECT_EQ(size, 20u);

  TSubject s;
  DWORD error = 0;
  // The request carries the same public key info, and openssl extracts it from there for the
  // outside hash; the ASSERT requires 1.2.643.2.2.3 to be accepted for this key too.
  const Bytes req = SignRequest(prov, Encode(X509_NAME, &s.Info), "1.2.643.2.2.3", &error);
  ASSERT_EQ(error, 0u);
  WriteFile(tmp / "r.der", req);
  // openssl req prints the public key as PEM, openssl pkey re-encodes it as DER, Python hashes
  // those bytes; print ends the hex with a newline, hence the "\n" on the other side.
  const std::string py = Shell("openssl req -engine gost -inform DER -in " + tmp / "r.der" +
                               " -pubkey -noout | openssl pkey -engine gost -pubin -outform DER | python3 -c "
                               "'import sys,hashlib; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())'");
  EXPECT_EQ(py, cxtest::Hex(hash, 20) + "\n");
}

// A certificate with a key link gives that container, for the caller to
// release; without key link or key context there is no key.
TEST_F(CapiRequest, CertificateKeyFromKeyLink) {
  CAPI_BIND(lib, CryptAcquireCertificatePrivateKey);
  CAPI_BIND(lib, CertCreateCertificateContext);
  CAPI_BIND(lib, CertSetCertificateContextProperty);
  CAPI_BIND(lib, CertFreeCertificateContext);
  CAPI_BIND(lib, CryptGetUserKey);
  NewKey(kGost12, u"linked");
  // The certificate's key comes from openssl, not from the container; only the key link set below
  // ties them.
  Shell("cd " + tmp.Path() +
        " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout k.pem "
        "-subj /CN=x -days 2 -outform DER -out c.der");
  const Bytes der = ReadFile(tmp / "c.der");
  ASSERT_FALSE(der.empty());
  PCCERT_CONTEXT cert = CertCreateCertificateContext(kEnc, der.data(), DWORD(der.size()));
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  // Without the key-provider property there is no key to acquire.
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree));
  EXPECT_EQ(Kernel32LastError(), CRYPT_E_NO_KEY_PROPERTY);

  // The link names the container made above, its provider and type, no flags, no provider
  // parameters, and key spec AT_KEYEXCHANGE.
  CRYPT_KEY_PROV_INFO link{const_cast<char16_t*>(u"linked"), const_cast<char16_t*>(kGost12.Name), kGost12.Type, 0,
                           0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  // Acquisition follows the link alone: it succeeds though the certificate's public key was not
  // made by that container.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree));
  EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));
  // callerFree true means the context belongs to the caller, so it goes into provs for TearDown.
  EXPECT_TRUE(callerFree);
  HCRYPTKEY key = 0;
  EXPECT_TRUE(CryptGetUserKey(prov, spec, &key));
  keys.push_back(key);
  provs.push_back(prov);

  // Re-setting the property with a container that does not exist makes acquisition fail with
  // NTE_BAD_KEYSET.
  link.pwszContainerName = const_cast<char16_t*>(u"missing");
  ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  HCRYPTPROV none = 0;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &none, &spec, &callerFree));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEYSET);
  CertFreeCertificateContext(cert);
}

// PFX files of `openssl pkcs12 -export`: GOST with GOST password-based
// encryption and MAC, RSA with its defaults. Each key lands in a new
// container of its family's provider, its certificate carries the key link,
// the chain comes along; exportable only when asked.
TEST_F(CapiRequest, PfxImportsKeyIntoNewContainer) {
  CAPI_BIND(lib, PFXIsPFXBlob);
  CAPI_BIND(lib, PFXImportCertStore);
  CAPI_BIND(lib, CertEnumCertificatesInStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CryptAcquireCertificatePrivateKey);
  CAPI_BIND(lib, CertGetCertificateContextProperty);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptExportKey);
  const std::string dir = tmp.Path();
  // Runs a command in the temporary folder, so relative output names land there, and requires exit
  // status 0.
  auto sh = [&](const std::string& cmd) {
    int rc = 0;
    Shell("cd " + dir + " && " + cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd;
  };
  // A GOST 2012 CA signs a GOST 2001 end certificate, so the GOST PFX carries a chain of two
  // certificates.
  sh("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout ca.key "
     "-subj /CN=CA -days 5 -out ca.pem");
  sh("openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout g.key -subj /CN=G -out g.csr");
  sh("openssl x509 -engine gost -req -in g.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 5 -out g.pem");
  sh("openssl pkcs12 -engine gost -export -inkey g.key -in g.pem -certfile ca.pem -keypbe gost89 -certpbe gost89 "
     "-macalg md_gost94 -passout pass:Пароль -out g.pfx");
  sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout r.key -subj /CN=R -days 5 -out r.pem");
  sh("openssl pkcs12 -export -inkey r.key -in r.pem -passout pass:pw -out r.pfx");

  // The GOST key is imported exportable, the RSA key not; Certs counts the certificates expected
  // in each store.
  struct {
    const char* File;
    const char16_t* Password;
    const char16_t* Provider;
    DWORD Flags;
    DWORD Certs;
  } cases[] = {{"g.pfx", u"Пароль", CP_GR3410_2001_PROV_W, CRYPT_EXPORTABLE, 2},
               {"r.pfx", u"pw", MS_ENHANCED_PROV_W, 0, 1}};
  for (const auto& c : cases) {
    Bytes pfx = ReadFile(tmp / c.File);
    CRYPT_DATA_BLOB blob{DWORD(pfx.size()), pfx.data()};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    // A wrong password must give no store and the invalid-password error.
    EXPECT_EQ(PFXImportCertStore(&blob, u"wrong", c.Flags), nullptr);
    EXPECT_EQ(Kernel32LastError(), CAPI_ERROR_INVALID_PASSWORD) << c.File;

    HCERTSTORE store = PFXImportCertStore(&blob, c.Password, c.Flags);
    ASSERT_NE(store, nullptr) << c.File << std::hex << Kernel32LastError();
    DWORD certs = 0, withKey = 0;
    // CertEnumCertificatesInStore takes the previous context and returns the next, so passing cert
    // back walks the store until null.
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(store, cert)) != nullptr;) {
      ++certs;
      DWORD size = 0;
      // Certificates without a key link, such as the CA in g.pfx, are only counted.
      if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
      ++withKey;
      std::vector<BYTE> block(size);
      ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
      auto* link = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
      EXPECT_EQ(std::u16string(link->pwszProvName), std::u16string(c.Provider));
      // Each imported key gets its own container with a generated 36-character name.
      EXPECT_EQ(std::char_traits<char16_t>::length(link->pwszContainerName), 36u);
      HCRYPTPROV prov = 0;
      DWORD spec = 0;
      BOOL callerFree = FALSE;
      ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree));
      provs.push_back(prov);
      // The container's key is the certificate's key.
      const Bytes spki = PublicKeyInfo(prov);
      const auto* mine = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(spki.data());
      const CRYPT_BIT_BLOB& theirs = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
      EXPECT_EQ(Bytes(mine->PublicKey.pbData, mine->PublicKey.pbData + mine->PublicKey.cbData),
                Bytes(theirs.pbData, theirs.pbData + theirs.cbData));
      HCRYPTKEY key = 0;
      ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
      keys.push_back(key);
      DWORD blobSize = 0;
      // A private key blob exports only when the import asked for CRYPT_EXPORTABLE.
      EXPECT_EQ(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize) != FALSE,
                (c.Flags & CRYPT_EXPORTABLE) != 0);
    }
    EXPECT_EQ(certs, c.Certs) << c.File;
    // Exactly one certificate per file has its private key linked.
    EXPECT_EQ(withKey, 1u) << c.File;
    EXPECT_TRUE(CertCloseStore(store, 0));
  }
  // Not a PFX.
  BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  CRYPT_DATA_BLOB notPfx{sizeof junk, junk};
  EXPECT_FALSE(PFXIsPFXBlob(&notPfx));
}

// A GOST PFX whose GOST 28147-89 parameters are damaged (the parameter
// set's OID broken) in its encrypted certificates, its shrouded key or a
// shrouded key inside encrypted safe contents is refused as badly encoded
// before the GOST engine reads them (its reader crashed the process): the
// parts outside the encryption already by PFXIsPFXBlob, the part inside
// once the password opens it. Undamaged, the same files import.
TEST_F(CapiRequest, PfxWithDamagedCipherParametersIsRefused) {
  CAPI_BIND(lib, PFXIsPFXBlob);
  CAPI_BIND(lib, PFXImportCertStore);
  CAPI_BIND(lib, CertCloseStore);
  int rc = 0;
  Shell("cd " + tmp.Path() + " && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes"
        " -keyout g.key -subj /CN=G -days 5 -out g.pem && openssl pkcs12 -engine gost -export -inkey g.key -in g.pem"
        " -keypbe gost89 -certpbe gost89 -macalg md_gost94 -passout pass:pw -out g.pfx", &rc);
  ASSERT_EQ(rc, 0);
  const Bytes pfx = ReadFile(tmp / "g.pfx");
  // Each GOST 28147-89 algorithm: its OID, then SEQUENCE { OCTET STRING
  // (8), parameter set OID }; the OID's length byte 0xF4, its bytes 0xFF.
  const Bytes gost{0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15, 0x30};
  // Each match of the GOST 28147-89 algorithm header gives one damaged copy of the file with only
  // that match changed.
  std::vector<Bytes> damaged;
  // ++at moves past the match, so the search resumes after it.
  for (auto at = pfx.begin(); (at = std::search(at, pfx.end(), gost.begin(), gost.end())) != pfx.end(); ++at) {
    Bytes d = pfx;
    // Offset 20 from the match: 9 pattern bytes, the SEQUENCE's length byte, then the OCTET
    // STRING's tag, length and 8 bytes, landing on the parameter set OID's tag.
    const size_t set = size_t(at - pfx.begin()) + 20;
    ASSERT_EQ(d[set], 0x06);
    d[set + 1] = 0xF4;
    // The fill length is read from pfx, because d[set + 1] has already been changed; the OID's
    // original content bytes become 0xFF.
    std::fill(d.begin() + long(set) + 2, d.begin() + long(set) + 2 + pfx[set + 1], 0xFF);
    damaged.push_back(d);
  }
  ASSERT_EQ(damaged.size(), 2u);  // the certificates' and the key's
  // The file comes by value so the blob can point at writable bytes; returns 0 on success and the
  // last error otherwise, closing any store it got.
  const auto import = [&](Bytes file, const char16_t* password) {
    CRYPT_DATA_BLOB blob{DWORD(file.size()), file.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, password, 0);
    if (store) CertCloseStore(store, 0);
    return store ? DWORD(0) : Kernel32LastError();
  };
  for (Bytes& d : damaged) {
    CRYPT_DATA_BLOB blob{DWORD(d.size()), d.data()};
    // Here the damage lies outside the encryption, so even the structural check refuses it.
    EXPECT_FALSE(PFXIsPFXBlob(&blob));
    EXPECT_EQ(import(d, u"pw"), DWORD(CRYPT_E_BAD_ENCODE));
  }
  // The shrouded keys moved into encrypted safe contents: sound, the file
  // imports; damaged, it is refused once the password opened them.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    // damaged[1] is the copy with the key's parameters broken.
    const Bytes& source = broken ? damaged[1] : pfx;
    // After the move the parameters lie inside a 3DES-encrypted safe, beyond PFXIsPFXBlob's reach,
    // so it must accept the file.
    const Bytes hidden = WithKeyBagsEncrypted(source, "pw");
    ASSERT_FALSE(hidden.empty());
    // A writable copy, as the blob needs one.
    Bytes copy = hidden;
    CRYPT_DATA_BLOB blob{DWORD(copy.size()), copy.data()};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    // The wrong password is reported as such whether or not the hidden key is damaged.
    EXPECT_EQ(import(hidden, u"wrong"), DWORD(CAPI_ERROR_INVALID_PASSWORD));
    // The damage surfaces only once the right password opens the safe.
    EXPECT_EQ(import(hidden, u"pw"), broken ? DWORD(CRYPT_E_BAD_ENCODE) : DWORD(0));
  }
}

// PFX files whose parts openssl encrypts with each cipher it offers GOST
// keys under PBES2 (GOST 28147-89, Magma and Kuznyechik in CTR-ACPKM mode,
// AES) pass the parameter checks and import.
TEST_F(CapiRequest, PfxOfEachPasswordCipherImports) {
  CAPI_BIND(lib, PFXIsPFXBlob);
  CAPI_BIND(lib, PFXImportCertStore);
  CAPI_BIND(lib, CertCloseStore);
  int rc = 0;
  Shell("cd " + tmp.Path() + " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes"
        " -keyout g.key -subj /CN=G -days 5 -out g.pem", &rc);
  ASSERT_EQ(rc, 0);
  // Each cipher encrypts both the key and the certificate parts, under a GOST 2012 MAC.
  for (const char* cipher : {"gost89", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm", "aes-256-cbc"}) {
    SCOPED_TRACE(cipher);
    Shell("cd " + tmp.Path() + " && openssl pkcs12 -engine gost -export -inkey g.key -in g.pem -keypbe " + cipher +
              " -certpbe " + cipher + " -macalg md_gost12_256 -passout pass:pw -out c.pfx",
          &rc);
    ASSERT_EQ(rc, 0);
    Bytes pfx = ReadFile(tmp / "c.pfx");
    CRYPT_DATA_BLOB blob{DWORD(pfx.size()), pfx.data()};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    HCERTSTORE store = PFXImportCertStore(&blob, u"pw", PKCS12_NO_PERSIST_KEY);
    EXPECT_NE(store, nullptr) << std::hex << Kernel32LastError();
    if (store) CertCloseStore(store, 0);
  }
}

// A refused password leaves no container behind.
TEST_F(CapiRequest, FailedPfxImportLeavesNoContainer) {
  CAPI_BIND(lib, PFXImportCertStore);
  const std::string dir = tmp.Path();
  int rc = 0;
  Shell("cd " + dir + " && openssl req -x509 -newkey rsa:1024 -nodes -keyout r.key -subj /CN=R -days 5 -out r.pem && "
        "openssl pkcs12 -export -inkey r.key -in r.pem -passout pass:pw -out r.pfx", &rc);
  ASSERT_EQ(rc, 0);
  Bytes pfx = ReadFile(tmp / "r.pfx");
  CRYPT_DATA_BLOB blob{DWORD(pfx.size()), pfx.data()};
  EXPECT_EQ(PFXImportCertStore(&blob, u"nope", 0), nullptr);
  // capitool sees the same home through CX_CAPI_HOME on its command line; empty output means no
  // container of that provider exists there.
  const std::string listed = Shell("CX_CAPI_HOME=" + home + " " + std::string(CX_BIN_DIR) +
                                   "/capitool list --provider 'Microsoft Enhanced Cryptographic Provider v1.0'");
  EXPECT_EQ(listed, "");
}

// capitool puts a certificate with its key link into "MY" and lists it by
// its SHA-1 (as `openssl x509 -fingerprint` gives it), container and
// provider; the library finds the key through that link.
TEST_F(CapiRequest, CapitoolStoreAddAndList) {
  CAPI_BIND(lib, CertOpenSystemStoreW);
  CAPI_BIND(lib, CertEnumCertificatesInStore);
  CAPI_BIND(lib, CertCloseStore);
  CAPI_BIND(lib, CryptAcquireCertificatePrivateKey);
  NewKey(kGost12, u"stored");
  // Every capitool run gets this test's home, so the tool and the library share containers and
  // stores.
  const std::string tool = "CX_CAPI_HOME=" + home + " " + std::string(CX_BIN_DIR) + "/capitool ";
  int rc = 0;
  Shell("cd " + tmp.Path() +
            " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout k.pem "
            "-subj /CN=S -days 2 -out c.pem",
        &rc);
  ASSERT_EQ(rc, 0);
  std::string thumb = Shell("openssl x509 -in " + tmp / "c.pem" + " -noout -fingerprint -sha1");
  // The output has the form "SHA1 Fingerprint=AB:CD:...\n"; keeping what follows '=', then
  // dropping colons and the newline, leaves 40 hex digits.
  thumb = thumb.substr(thumb.find('=') + 1);
  thumb.erase(std::remove(thumb.begin(), thumb.end(), ':'), thumb.end());
  thumb.erase(std::remove(thumb.begin(), thumb.end(), '\n'), thumb.end());
  ASSERT_EQ(thumb.size(), 40u);

  // --keyspec 1 is AT_KEYEXCHANGE, the spec NewKey gave the "stored" key.
  Shell(tool + "store-add --store MY --cert " + tmp / "c.pem" +
            " --provider 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider' --container stored --keyspec 1",
        &rc);
  EXPECT_EQ(rc, 0);
  Shell(tool + "store-add --store ROOT --cert " + tmp / "c.pem", &rc);
  EXPECT_EQ(rc, 0);
  // Each line holds thumbprint, container and provider separated by tabs.
  EXPECT_EQ(Shell(tool + "store-list --store MY"),
            thumb + "\tstored\tCrypto-Pro GOST R 34.10-2012 Cryptographic Service Provider\n");
  // A certificate added without a key link lists both fields empty.
  EXPECT_EQ(Shell(tool + "store-list --store ROOT"), thumb + "\t\t\n");
  Shell(tool + "store-list --store CA", &rc);
  // A store no certificate was added to makes the tool exit with status 2.
  EXPECT_EQ(rc, 2);

  // The library opens the MY store the tool wrote, through the CX_CAPI_HOME set in SetUp.
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFree));
  if (prov) provs.push_back(prov);
  // MY holds just the one certificate added.
  EXPECT_EQ(CertEnumCertificatesInStore(my, cert), nullptr);
  CertCloseStore(my, 0);
}

// A key pair made in memory moves into a container under a key both sides
// agree (VKO GOST R 34.10-2001): the steps of a token provider's key
// generation. The container then holds the pair and its request verifies;
// a blob wrapped under a key agreed with another receiver is refused.
TEST_F(CapiRequest, KeyPairMovesIntoContainerUnderAgreedKey) {
  CAPI_BIND(lib, CryptAcquireContextW);
  CAPI_BIND(lib, CryptGenKey);
  CAPI_BIND(lib, CryptGetKeyParam);
  CAPI_BIND(lib, CryptSetKeyParam);
  CAPI_BIND(lib, CryptExportKey);
  CAPI_BIND(lib, CryptImportKey);
  CAPI_BIND(lib, CryptSetProvParam);
  CAPI_BIND(lib, CryptGetUserKey);
  // Records a key for TearDown and hands it back.
  auto keep = [&](HCRYPTKEY k) {
    keys.push_back(k);
    return k;
  };
  // Two-call export of k, wrapped under wrap when it is not 0.
  auto exportBlob = [&](HCRYPTKEY k, HCRYPTKEY wrap, DWORD type) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(k, wrap, type, 0, nullptr, &size)) << std::hex << Kernel32LastError();
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(k, wrap, type, 0, blob.data(), &size));
    blob.resize(size);
    return blob;
  };
  // Imports a blob into p, unwrapping with `with`, and keeps the key.
  auto import = [&](HCRYPTPROV p, const Bytes& blob, HCRYPTKEY with) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(p, blob.data(), DWORD(blob.size()), with, 0, &k)) << std::hex << Kernel32LastError();
    return keep(k);
  };
  HCRYPTPROV target = 0, temp = 0;
  ASSERT_TRUE(CryptAcquireContextW(&target, u"moved", kGost01.Name, kGost01.Type, CRYPT_NEWKEYSET));
  provs.push_back(target);
  // A verify-only context holds the in-memory pair and the sender's ephemeral key; nothing is
  // stored there.
  ASSERT_TRUE(CryptAcquireContextW(&temp, nullptr, kGost01.Name, kGost01.Type, CRYPT_VERIFYCONTEXT));
  provs.push_back(temp);

  HCRYPTKEY user = 0, receiver = 0, sender = 0;
  // The pair to be moved, exportable so it can leave temp wrapped.
  ASSERT_TRUE(CryptGenKey(temp, CALG_DH_EL_SF, CRYPT_EXPORTABLE, &user));
  keep(user);
  // CRYPT_PREGEN creates the receiver's ephemeral key without generating it yet, so its parameters
  // can still be set.
  ASSERT_TRUE(CryptGenKey(target, CALG_DH_EL_EPHEM, CRYPT_EXPORTABLE | CRYPT_PREGEN, &receiver));
  keep(receiver);
  ASSERT_TRUE(CryptGenKey(temp, CALG_DH_EL_EPHEM, CRYPT_EXPORTABLE, &sender));
  keep(sender);
  // Not made yet: nothing to export.
  DWORD size = 0;
  // Before KP_X the receiver has no public key yet, hence NTE_BAD_KEY_STATE.
  EXPECT_FALSE(CryptExportKey(receiver, 0, PUBLICKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_KEY_STATE);
  // The receiver takes the sender's UKM and parameter set before it is generated, so both
  // ephemeral keys share them.
  for (DWORD param : {DWORD(KP_AGREEMENT_UKM), DWORD(KP_AGREEMENT_PARAMSET)}) {
    size = 0;
    ASSERT_TRUE(CryptGetKeyParam(sender, param, nullptr, &size, 0));
    Bytes value(size);
    ASSERT_TRUE(CryptGetKeyParam(sender, param, value.data(), &size, 0));
    EXPECT_TRUE(CryptSetKeyParam(receiver, param, value.data(), 0)) << param;
  }
  // Setting KP_X with no data generates the receiver's key.
  ASSERT_TRUE(CryptSetKeyParam(receiver, KP_X, nullptr, 0)) << std::hex << Kernel32LastError();
  const Bytes ukm(8, 1);
  // Once generated, the receiver's UKM can no longer be set.
  EXPECT_FALSE(CryptSetKeyParam(receiver, KP_AGREEMENT_UKM, ukm.data(), 0));  // made already

  // a and b are the agreed keys of each side: the receiver with the sender's public key, the
  // sender with the receiver's.
  HCRYPTKEY a = import(target, exportBlob(sender, 0, PUBLICKEYBLOB), receiver);
  HCRYPTKEY b = import(temp, exportBlob(receiver, 0, PUBLICKEYBLOB), sender);
  // Both agreed keys switch to CALG_PRO_EXPORT, so a blob wrapped under b unwraps under a.
  const DWORD proExport = CALG_PRO_EXPORT;
  ASSERT_TRUE(CryptSetKeyParam(b, KP_ALGID, reinterpret_cast<const BYTE*>(&proExport), 0));
  ASSERT_TRUE(CryptSetKeyParam(a, KP_ALGID, reinterpret_cast<const BYTE*>(&proExport), 0));
  const Bytes wrapped = exportBlob(user, b, PRIVATEKEYBLOB);

  // A key agreed with another receiver does not open the blob.
  HCRYPTKEY stranger = 0;
  // stranger agrees a key with the same sender but from another receiver key, so its agreed key
  // differs from a.
  ASSERT_TRUE(CryptGenKey(target, CALG_DH_EL_EPHEM, CRYPT_EXPORTABLE, &stranger));
  keep(stranger);
  HCRYPTKEY wrong = import(target, exportBlob(sender, 0, PUBLICKEYBLOB), stranger);
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptImportKey(target, wrapped.data(), DWORD(wrapped.size()), wrong, 0, &none));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_DATA);

  BYTE finish[20] = {4};
  // The transfer-finish parameter goes to the target before the wrapped pair is imported.
  ASSERT_TRUE(CryptSetProvParam(target, PP_KEY_TRANSFER_FINISH, finish, 0));
  import(target, wrapped, a);
  HCRYPTKEY stored = 0;
  // The imported pair becomes the container's AT_KEYEXCHANGE key.
  ASSERT_TRUE(CryptGetUserKey(target, AT_KEYEXCHANGE, &stored));
  keep(stored);
  // Equal public blobs show the container now holds the pair made in temp.
  EXPECT_EQ(exportBlob(stored, 0, PUBLICKEYBLOB), exportBlob(user, 0, PUBLICKEYBLOB));

  TSubject s;
  DWORD error = 0;
  // The moved key signs a request that openssl then verifies.
  const Bytes req = SignRequest(target, Encode(X509_NAME, &s.Info), "1.2.643.2.2.4", &error);
  ASSERT_EQ(error, 0u);
  const std::string text = VerifyRequest(req);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
}

// A public key info imported into a context of its family gives a key
// whose public blob is the container key's own; another family is refused.
TEST_F(CapiRequest, PublicKeyInfoImportsIntoItsFamily) {
  CAPI_BIND(lib, CryptImportPublicKeyInfo);
  CAPI_BIND(lib, CryptAcquireContextW);
  CAPI_BIND(lib, CryptGetUserKey);
  CAPI_BIND(lib, CryptExportKey);
  HCRYPTPROV owner = NewKey(kGost12, u"pub12");
  Bytes spki = PublicKeyInfo(owner);
  auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(spki.data());
  // Two-call PUBLICKEYBLOB export of k.
  auto publicBlob = [&](HCRYPTKEY k) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    return blob;
  };
  HCRYPTPROV verify12 = 0, verifyRsa = 0;
  // Verify-only contexts need no container; one per family.
  ASSERT_TRUE(CryptAcquireContextW(&verify12, nullptr, kGost12.Name, kGost12.Type, CRYPT_VERIFYCONTEXT));
  provs.push_back(verify12);
  ASSERT_TRUE(CryptAcquireContextW(&verifyRsa, nullptr, kRsa.Name, kRsa.Type, CRYPT_VERIFYCONTEXT));
  provs.push_back(verifyRsa);
  HCRYPTKEY imported = 0, own = 0;
  ASSERT_TRUE(CryptImportPublicKeyInfo(verify12, kEnc, info, &imported));
  keys.push_back(imported);
  ASSERT_TRUE(CryptGetUserKey(owner, AT_KEYEXCHANGE, &own));
  keys.push_back(own);
  // The imported key's public blob equals the container key's own.
  EXPECT_EQ(publicBlob(imported), publicBlob(own));
  HCRYPTKEY none = 0;
  // An RSA context refuses GOST public key info with NTE_BAD_ALGID.
  EXPECT_FALSE(CryptImportPublicKeyInfo(verifyRsa, kEnc, info, &none));
  EXPECT_EQ(Kernel32LastError(), NTE_BAD_ALGID);
}

}  // namespace
}  // namespace capireq
