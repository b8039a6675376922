// The request encoders and the container naming of new keys over the
// stand-in: the UID put into an encoded subject, the subject's attributes,
// key usage names, Base64 lines, the CCERT container-name value, S/MIME
// capabilities, Avest validity texts, certificate extension values, the
// first free container number, and the container name locations of a new
// key (openssl reads what comes out).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "cx_results_capi.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_test_provider.h"
#include "capi_home.h"

namespace {

using capi::TCryptoAPI20_DLL;
using cxtest::Shell;

// Writes the bytes for the openssl and od commands to read. A file that cannot be opened ends only
// this helper through the fatal assertion, and the calling test goes on with a failure recorded.
void WriteBytes(const std::string& aPath, const std::vector<BYTE>& aBytes) {
  FILE* f = fopen(aPath.c_str(), "wb");
  ASSERT_NE(f, nullptr) << aPath;
  fwrite(aBytes.data(), 1, aBytes.size(), f);
  fclose(f);
}

using capitest::kCryptoProGost;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Names are split on ';', a lower-case name is matched too, and each one ORs its bit into the
// byte. DigitalSignature 0x80 and NonRepudiation 0x40 give 0xC0, and "4" adds 0x04 to 0x80 for
// 0x84. CrlSign and OffLineCrlSign share a bit, so with EncipherOnly they give 0x03. On a failure
// the bits gathered before it stay: the trailing ';' leaves 0x88 and the unknown "Sign" leaves
// 0x80. Only the empty text leaves 0.
TEST(CapiRequestValues, KeyUsageNames) {
  const struct {
    const char16_t* Names;
    int32_t Result;
    BYTE Bits;
  } kCases[] = {
      {u"DigitalSignature;NonRepudiation", 0, 0xC0},
      {u"digitalsignature;4", 0, 0x84},
      {u"CrlSign;OffLineCrlSign;EncipherOnly", 0, 0x03},
      {u"KeyAgreement;DigitalSignature;", CX_CAPI_BAD_SECRET_KEY_USAGE, 0x88},
      {u"DigitalSignature;Sign", CX_CAPI_BAD_SECRET_KEY_USAGE, 0x80},
      {u"", CX_CAPI_BAD_POINTER_OR_LENGTH, 0},
  };
  for (const auto& c : kCases) {
    BYTE bits = 0;
    // Each check prints the names in UTF-8, so a failing case shows which text it was.
    EXPECT_EQ(TCryptoAPI20_DLL::KeyUsageNamesToBits(c.Names, bits), c.Result) << plat::Utf16ToUtf8(c.Names);
    EXPECT_EQ(bits, c.Bits) << plat::Utf16ToUtf8(c.Names);
  }
}

// An iteration of "0", "07" or the empty text leaves the base name as it is, while "3" is appended
// after a space. Base64In76Lines breaks its output into 76-character lines. 57 bytes are exactly
// 76 characters with no line break. 58 bytes add "\r\n" and one more padded group of 4, with no
// break after the last line.
TEST(CapiRequestValues, IteratedNamesAndBase64Lines) {
  EXPECT_EQ(TCryptoAPI20_DLL::MakeIteratedName(u"Key", u"0"), u"Key");
  EXPECT_EQ(TCryptoAPI20_DLL::MakeIteratedName(u"Key", u"07"), u"Key");
  EXPECT_EQ(TCryptoAPI20_DLL::MakeIteratedName(u"Key", u""), u"Key");
  EXPECT_EQ(TCryptoAPI20_DLL::MakeIteratedName(u"Key", u"3"), u"Key 3");
  const std::vector<BYTE> bytes(58, 0xA5);
  const std::string one = TCryptoAPI20_DLL::Base64In76Lines(bytes.data(), 57);
  EXPECT_EQ(one.size(), 76u);
  EXPECT_EQ(one.find('\r'), std::string::npos);
  const std::string two = TCryptoAPI20_DLL::Base64In76Lines(bytes.data(), 58);
  EXPECT_EQ(two.size(), 76u + 2 + 4);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
}

// The value is a DER SEQUENCE of a 9-byte object identifier and a 16-byte OCTET STRING of the
// name's characters, one byte each: 2 + 11 + 2 + 16 = 31 bytes. A size query with a null buffer
// returns 0 and the size. A buffer too small returns CX_CAPI_BUFFER_TOO_SMALL with the size
// needed. A name of 15 characters is refused.
TEST(CapiRequestValues, CCERTContainerNameValue) {
  int32_t size = 0;
  EXPECT_EQ(TCryptoAPI20_DLL::GetEncodedContainerNameValue(u"0123456789ABCDEF", nullptr, size), 0);
  EXPECT_EQ(size, 31);
  BYTE value[40] = {};
  size = 30;
  EXPECT_EQ(TCryptoAPI20_DLL::GetEncodedContainerNameValue(u"0123456789ABCDEF", value, size),
            CX_CAPI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 31);
  size = sizeof value;
  ASSERT_EQ(TCryptoAPI20_DLL::GetEncodedContainerNameValue(u"0123456789ABCDEF", value, size), 0);
  // The SEQUENCE tag and length, the identifier's 11 bytes, and the OCTET STRING's tag with length
  // 16.
  static const BYTE kHead[] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};
  EXPECT_EQ(size, 31);
  EXPECT_EQ(std::memcmp(value, kHead, sizeof kHead), 0);
  EXPECT_EQ(std::memcmp(value + 15, "0123456789ABCDEF", 16), 0);
  EXPECT_EQ(TCryptoAPI20_DLL::GetEncodedContainerNameValue(u"0123456789ABCDE", nullptr, size),
            CX_CAPI_BAD_CONTAINER_NAME_LOCATION);
}

// FHome is declared before FDir and members are built in that order, so FDir = FHome.Dir() reads a
// home that already exists.
class CapiRequests : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_keygen_"};
 protected:
  void SetUp() override {
    // Each test gets a fresh wrapper over the GOST provider and starts from these parameters: CN
    // "Key User", request type 1.2.643.2.2.4, key length 1024 and period 365. Tests change single
    // fields from there.
    FWrapper = std::make_unique<TCryptoAPI20_DLL>(kCryptoProGost);
    FParams.KeyLength = 1024;
    FParams.CN = u"Key User";
    FParams.RequestType = u"1.2.643.2.2.4";
    FParams.Period = 365;
  }
  void TearDown() override {
    // The wrapper is released before the fixture's members, FHome among them, are destroyed.
    FWrapper.reset();
  }

  // The subject of the parameters with the iteration text.
  std::vector<BYTE> Subject(const std::u16string& aIteration, int32_t* aResult = nullptr) {
    std::vector<BYTE> out;
    int32_t size = 0;
    // The first call, with a null buffer, only asks for the size, and the second fills a buffer of
    // that size. Any nonzero answer ends with an empty vector. The answer goes to aResult when it
    // is asked for, which is how tests see encoder errors.
    int32_t r = FWrapper->FCreateEncodedSubject(FParams, aIteration, nullptr, size);
    if (r == 0) {
      out.resize(size_t(size));
      r = FWrapper->FCreateEncodedSubject(FParams, aIteration, out.data(), size);
    }
    if (aResult) *aResult = r;
    return r == 0 ? out : std::vector<BYTE>{};
  }
  // openssl's reading of DER bytes.
  std::string Asn1(const std::vector<BYTE>& aDer) {
    // Every call overwrites the same value.der, so a caller must use the text before the next
    // call.
    WriteBytes(FDir + "/value.der", aDer);
    return Shell("openssl asn1parse -inform DER -in '" + FDir + "/value.der'");
  }
  // Only the names after "prim: OBJECT :" are kept, joined by spaces, so a lone common name reads
  // "commonName " with its trailing space.
  std::string Objects(const std::vector<BYTE>& aDer) {
    WriteBytes(FDir + "/value.der", aDer);
    return Shell("openssl asn1parse -inform DER -in '" + FDir +
                               "/value.der' | sed -n 's/.*prim: OBJECT *://p' | tr '\\n' ' '");
  }
  // k.key is made once per folder and imported into every container asked for, so all containers
  // of a test hold the same key pair.
  void Import(const std::string& aContainer) {
    Shell("cd '" + FDir + "' && (test -f k.key || openssl genpkey -engine gost -algorithm gost2001 -pkeyopt"
          " paramset:A -out k.key) && '" + std::string(CX_BIN_DIR) + "/capitool' import --provider '" +
          plat::Utf16ToUtf8(kCryptoProGost) + "' --container '" + aContainer + "' --key k.key");
  }
  std::vector<std::u16string> Containers() {
    // An empty provider answers the end of its list (259) at once.
    std::vector<std::u16string> names;
    const int32_t r = FWrapper->GetContainerNamesList(names, nullptr, 0);
    // Any other answer fails the check, but the names gathered so far are still returned.
    EXPECT_TRUE(r == 0 || (r == 259 && names.empty())) << r;
    return names;
  }

  const std::string FDir = FHome.Dir();
  std::unique_ptr<TCryptoAPI20_DLL> FWrapper;
  capi::TKeyGenParameters FParams;
};

// InsertNewUIDInEncodedSubject puts the new text in place of the value of the attribute its OID
// names, inside a subject already encoded. It uses the same size query and fill that Subject uses.
TEST_F(CapiRequests, NewUIDInSubjectOfUtf8CommonName) {
  // The Cyrillic common name has no PrintableString form, and the new value comes out as a
  // BMPString.
  FParams.CN = u"Иван Петров";
  FParams.C = u"RU";
  const std::vector<BYTE> subject = Subject(u"0");
  ASSERT_FALSE(subject.empty());
  int32_t size = 0;
  ASSERT_EQ(FWrapper->InsertNewUIDInEncodedSubject(u"New UID", "2.5.4.3", subject.data(), uint32_t(subject.size()),
                                                   nullptr, size),
            0);
  std::vector<BYTE> out(static_cast<size_t>(size));
  ASSERT_EQ(FWrapper->InsertNewUIDInEncodedSubject(u"New UID", "2.5.4.3", subject.data(), uint32_t(subject.size()),
                                                   out.data(), size),
            0);
  out.resize(size_t(size));
  // A BMPString of exactly "New UID": 14 bytes, no zero character after it.
  static const BYTE kValue[] = {0x55, 0x04, 0x03, 0x1E, 0x0E, 0, 'N', 0, 'e', 0, 'w', 0, ' ', 0, 'U', 0, 'I', 0, 'D'};
  const auto at = std::search(out.begin(), out.end(), std::begin(kValue), std::end(kValue));
  ASSERT_NE(at, out.end());
  EXPECT_EQ(at + sizeof kValue, out.end());  // the common name is the subject's last value
  EXPECT_NE(Asn1(out).find("BMPSTRING"), std::string::npos);
  // A country keeps its PrintableString; an absent attribute is 31.
  size = 64;
  std::vector<BYTE> other(64);
  ASSERT_EQ(FWrapper->InsertNewUIDInEncodedSubject(u"UA", "2.5.4.6", subject.data(), uint32_t(subject.size()),
                                                   other.data(), size),
            0);
  other.resize(size_t(size));
  EXPECT_NE(Asn1(other).find("PRINTABLESTRING   :UA"), std::string::npos);
  EXPECT_EQ(FWrapper->InsertNewUIDInEncodedSubject(u"T", "2.5.4.12", subject.data(), uint32_t(subject.size()),
                                                   nullptr, size),
            CX_CAPI_UID_NOT_IN_CERT);
}

// Objects lists attributes in encoded order, and the common name comes last, after title and INN.
TEST_F(CapiRequests, SubjectAttributes) {
  // Iteration "0": the common name alone (empty here); any other text,
  // the empty one and "07" included, adds the unstructured name.
  FParams.CN.clear();
  EXPECT_EQ(Objects(Subject(u"0")), "commonName ");
  EXPECT_EQ(Objects(Subject(u"")), "unstructuredName commonName ");
  // "07" is not taken as the number 7; it is encoded as the UTF8String "07".
  EXPECT_NE(Asn1(Subject(u"07")).find("UTF8STRING        :07"), std::string::npos);
  FParams.CN = u"Key User";
  FParams.INN = u"7701234567";
  FParams.T = u"Director";
  EXPECT_EQ(Objects(Subject(u"0")), "title INN commonName ");
  // INN is encoded as a NumericString.
  EXPECT_NE(Asn1(Subject(u"0")).find("NUMERICSTRING     :7701234567"), std::string::npos);
  // A hyphen is no NumericString character; an e-mail outside the 8-bit
  // code page is refused before anything is encoded.
  int32_t r = 0;
  FParams.SNILS = u"123-456";
  Subject(u"0", &r);
  // The cast is needed because the CryptoAPI error code has its top bit set and does not fit in
  // int32_t as a positive value.
  EXPECT_EQ(uint32_t(r), CRYPT_E_INVALID_NUMERIC_STRING);
  // SNILS is cleared so that only the e-mail can make the next call fail.
  FParams.SNILS.clear();
  FParams.E = u"user@\u4e00.ru";
  Subject(u"0", &r);
  EXPECT_EQ(r, CX_CAPI_BAD_EMAIL);
}

// An empty list is legal in a size query, which answers 0 bytes, but it is refused once a buffer
// is given. Two OIDs separated by ';' come out, in the order given, as the capabilities openssl
// names GOST 28147-89 and des-ede3-cbc.
TEST_F(CapiRequests, SmimeCapabilitiesAndAvestValues) {
  int32_t size = 5;
  EXPECT_EQ(FWrapper->EncodeSMIMECapabilities(u"", nullptr, size), 0);
  EXPECT_EQ(size, 0);
  BYTE buffer[512];
  size = sizeof buffer;
  EXPECT_EQ(FWrapper->EncodeSMIMECapabilities(u"", buffer, size), CX_CAPI_BAD_SMIME_CAPABILITIES);
  size = sizeof buffer;
  ASSERT_EQ(FWrapper->EncodeSMIMECapabilities(u"1.2.643.2.2.21;1.2.840.113549.3.7", buffer, size), 0);
  EXPECT_EQ(Objects({buffer, buffer + size}), "GOST 28147-89 des-ede3-cbc ");

  size = sizeof buffer;
  // The text is day-month-year with a two-digit year, so 01-02-25 is 1 February 2025. The encoding
  // holds a [0] context tag, and both ends appear as GeneralizedTime text; the hex below is their
  // ASCII digits.
  ASSERT_EQ(FWrapper->EncodeKeyValidityRange(u"01-02-25 10:00:00 - 01-02-26 10:30:00", buffer, size), 0);
  const std::string period = Asn1({buffer, buffer + size});
  WriteBytes(FDir + "/v.der", {buffer, buffer + size});
  EXPECT_NE(period.find("cont [ 0 ]"), std::string::npos);
  const std::string hex = Shell("od -An -tx1 -v '" + FDir + "/v.der' | tr -d ' \\n'");
  // 20250201100000Z and 20260201103000Z.
  EXPECT_NE(hex.find("32303235303230313130303030305a"), std::string::npos) << hex;
  EXPECT_NE(hex.find("32303236303230313130333030305a"), std::string::npos) << hex;
  // A two-digit year far back is of the last century.
  size = sizeof buffer;
  // Year 90 becomes 1990, while 25 and 26 stay in this century.
  ASSERT_EQ(FWrapper->EncodeKeyValidityRange(u"01-02-90 10:00:00 - 01-02-26 10:30:00", buffer, size), 0);
  WriteBytes(FDir + "/v.der", {buffer, buffer + size});
  EXPECT_NE(Shell("od -An -tx1 -v '" + FDir + "/v.der' | tr -d ' \\n'").find("31393930303230313130303030305a"),
            std::string::npos);
  // These are refused: four-digit years, a day that February lacks, and a text with no seconds and
  // no end.
  for (const char16_t* bad : {u"2025-02-01 10:00:00 - 2026-02-01 10:00:00", u"31-02-25 10:00:00 - 01-02-26 10:00:00",
                              u"01-02-25 10:00"}) {
    size = sizeof buffer;
    EXPECT_EQ(FWrapper->EncodeKeyValidityRange(bad, buffer, size), CX_CAPI_BAD_DATE_FORMAT)
        << plat::Utf16ToUtf8(bad);
  }
  size = sizeof buffer;
  // A Cyrillic text is encoded as a BMPString.
  ASSERT_EQ(FWrapper->EncodeBMPStringValue(u"Карта", buffer, size), 0);
  EXPECT_NE(Asn1({buffer, buffer + size}).find("BMPSTRING"), std::string::npos);
}

// The certificate's keyUsage extension carries only keyCertSign and is marked critical.
TEST_F(CapiRequests, CertificateExtensionValue) {
  Shell("cd '" + FDir + "' && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout"
        " c.key -subj /CN=c -days 3 -addext keyUsage=critical,keyCertSign -out c.pem");
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(FWrapper->LoadCertificateFromFile(plat::Utf8ToUtf16(FDir + "/c.pem"), cert), 0);
  const CERT_INFO& info = *cert->pCertInfo;
  int32_t size = 0;
  // The extension value is the DER BIT STRING: tag 0x03, length 2, the unused-bit count and one
  // byte of flags, 4 bytes in all.
  EXPECT_EQ(TCryptoAPI20_DLL::GetCertExtensionValue(info, "2.5.29.15", nullptr, size), 0);
  EXPECT_EQ(size, 4);
  BYTE value[8] = {};
  // A buffer that is too small gives CX_CAPI_BUFFER_TOO_SMALL and the size needed, as
  // GetEncodedContainerNameValue does.
  size = 3;
  EXPECT_EQ(TCryptoAPI20_DLL::GetCertExtensionValue(info, "2.5.29.15", value, size), CX_CAPI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4);
  size = sizeof value;
  EXPECT_EQ(TCryptoAPI20_DLL::GetCertExtensionValue(info, "2.5.29.15", value, size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(value[0], 0x03);
  // An extension the certificate lacks, here subjectAltName, still answers 0 and leaves size as it
  // was.
  size = 77;
  EXPECT_EQ(TCryptoAPI20_DLL::GetCertExtensionValue(info, "2.5.29.17", value, size), 0);
  EXPECT_EQ(size, 77);
  // The context is freed through the wrapper's Crypt32 functions.
  FWrapper->Crypt32().FCertFreeCertificateContext(cert);
}

// The answer is the lowest number no container uses. With "Key User", "key user 1" and "Key User
// 3" present, the base name stands for 0 and the lower-case name counts for 1, so 2 is free. A
// FIXED_NAME location with the same base finds the same number. The organization location finds no
// container and answers 0.
TEST_F(CapiRequests, FreeContainerNumber) {
  EXPECT_EQ(FWrapper->GetFreeContainerNameIterator(FParams, u"2.5.4.3"), 0);
  Import("Key User");
  Import("key user 1");
  Import("Key User 3");
  EXPECT_EQ(FWrapper->GetFreeContainerNameIterator(FParams, u"2.5.4.3"), 2);
  EXPECT_EQ(FWrapper->GetFreeContainerNameIterator(FParams, u"FIXED_NAME:Key User"), 2);
  EXPECT_EQ(FWrapper->GetFreeContainerNameIterator(FParams, u"2.5.4.10"), 0);
  // Providers of other types always start at the base name.
  TCryptoAPI20_DLL rsa(u"Microsoft Enhanced Cryptographic Provider v1.0");
  EXPECT_EQ(rsa.GetFreeContainerNameIterator(FParams, u"2.5.4.3"), 0);
  std::u16string name;
  // The random name is 16 digits and capital letters, the length GetEncodedContainerNameValue
  // accepts.
  ASSERT_EQ(FWrapper->GetRandom16ContainerName(name), 0);
  EXPECT_EQ(name.size(), 16u);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                          [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'); }));
}

TEST_F(CapiRequests, ContainerNameLocations) {
  std::string request;
  // Nothing after the prefix: 32 before any container is made.
  for (const char16_t* location : {u"FIXED_NAME:", u"disk:", u"2.5.4.10"}) {
    // The organization location counts as empty too, since FParams sets no organization.
    EXPECT_EQ(FWrapper->GenerateNewKeys(FParams, 0, request, location, 0), CX_CAPI_BAD_CONTAINER_NAME_LOCATION)
        << plat::Utf16ToUtf8(location);
  }
  // None of the failed calls leaves a container behind.
  EXPECT_TRUE(Containers().empty());
  // A fixed name in lower case, with the number 3 in the title: the
  // container "Bank Key 3"; the number in the subject leaves the name.
  ASSERT_EQ(FWrapper->GenerateNewKeys(FParams, 3, request, u"fixed_name:Bank Key", 0), 0);
  ASSERT_EQ(FWrapper->GenerateNewKeys(FParams, 4, request, u"FIXED_NAME:Bank Key", 1), 0);
  std::vector<std::u16string> names = Containers();
  // The names are sorted first, so the check does not rest on the order the provider lists them
  // in.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], u"Bank Key 3");
  EXPECT_EQ(names[1], u"Bank Key 4");
  // The same container again: NTE_EXISTS, so the caller tries the next.
  EXPECT_EQ(uint32_t(FWrapper->GenerateNewKeys(FParams, 3, request, u"FIXED_NAME:Bank Key", 0)), NTE_EXISTS);
  // CCERT: a random 16-character container whose name the request's
  // extension carries.
  ASSERT_EQ(FWrapper->GenerateNewKeys(FParams, 0, request, u"CCERT", 0), 0);
  names = Containers();
  ASSERT_EQ(names.size(), 3u);
  std::u16string ccert;
  // The CCERT container is the one name that does not start with "Bank Key".
  for (const auto& n : names)
    if (n.rfind(u"Bank Key", 0) != 0) ccert = n;
  ASSERT_EQ(ccert.size(), 16u);
  std::string text;
  // The request is Base64 in 76-character CRLF lines, and the breaks are stripped so base64 -d
  // reads one stream.
  for (char c : request)
    if (c != '\r' && c != '\n') text += c;
  WriteBytes(FDir + "/r.b64", std::vector<BYTE>(text.begin(), text.end()));
  // Output and errors both go through cat, so the captured text holds openssl's "verify OK" when
  // the request's signature checks against the public key it carries.
  EXPECT_NE(Shell("cd '" + FDir + "' && base64 -d r.b64 > r.der && { openssl req -engine gost -inform DER"
                  " -in r.der -verify -noout 2>&1; } | cat")
                .find("verify OK"),
            std::string::npos);
  // The request's DER carries the 1.3.6.1.4.1.10244.4.3 identifier.
  EXPECT_NE(Shell("cd '" + FDir + "' && openssl asn1parse -inform DER -in r.der")
                .find("1.3.6.1.4.1.10244.4.3"),
            std::string::npos);
  // od -c prints the bytes as characters. With spaces and breaks removed, the 16-character
  // container name shows up in the DER as plain text.
  const std::string dump = Shell("cd '" + FDir + "' && od -An -c -v r.der | tr -d ' \\n'");
  EXPECT_NE(dump.find(plat::Utf16ToUtf8(ccert)), std::string::npos);
  // TITLE: a time-stamped container name of the CN.
  ASSERT_EQ(FWrapper->GenerateNewKeys(FParams, 0, request, u"TITLE", 0), 0);
  names = Containers();
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::u16string& n) { return n.rfind(u"KEY (", 0) == 0; }),
            1);
}

// A CA made by openssl signs the request into new.der. other.der is self-signed with the same CN
// but a key of its own. aVerifyCert is false, and the CA is never given to the wrapper.
TEST_F(CapiRequests, CertificateOfNewKey) {
  std::string request;
  ASSERT_EQ(FWrapper->GenerateNewKeys(FParams, 0, request, u"FIXED_NAME:Bank Key", 0), 0);
  std::string text;
  for (char c : request)
    if (c != '\r' && c != '\n') text += c;
  WriteBytes(FDir + "/r.b64", std::vector<BYTE>(text.begin(), text.end()));
  Shell("cd '" + FDir + "' && base64 -d r.b64 > r.der && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt"
        " paramset:A -nodes -keyout ca.key -subj /CN=CA -days 3 -out ca.pem && openssl x509 -engine gost -req"
        " -inform DER -in r.der -CA ca.pem -CAkey ca.key -set_serial 5 -days 3 -outform DER -out new.der"
        " && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout o.key"
        " -subj '/CN=Bank Key' -days 3 -outform DER -out other.der");
  capi::TPubKeyIdentifiers ids;
  ids.aUIDLocation = u"2.5.4.3";
  ids.aContainerNameLocation = u"FIXED_NAME:Bank Key";
  ids.aVerifyCert = false;
  const std::vector<uint8_t> cert = cxtest::ReadBytes(FDir + "/new.der");
  // The first certificate holds the key the FIXED_NAME container was made with, so the key counts
  // as ready.
  EXPECT_EQ(FWrapper->CheckNewKeyReady(cert.data(), int32_t(cert.size()), ids), 0);
  // A certificate of another key for the same container.
  const std::vector<uint8_t> other = cxtest::ReadBytes(FDir + "/other.der");
  EXPECT_EQ(FWrapper->CheckNewKeyReady(other.data(), int32_t(other.size()), ids), CX_CAPI_REGEN_KEY_MISMATCH);
}

TEST_F(CapiRequests, KeyGenerationCoreWithSignerAndReport) {
  // A signer key (the current user's) signs the new public key into the
  // extension list, which becomes the first attribute.
  Import("Signer");
  const auto& api = FWrapper->Advapi32();
  HCRYPTPROV signer = 0;
  // The signer's context comes straight from Advapi32 on the "Signer" container, and it is
  // released after InternalKeyGen.
  ASSERT_TRUE(api.FCryptAcquireContextW(&signer, u"Signer", kCryptoProGost, FWrapper->ProviderType(), 0));
  FParams.C = u"RU";
  const std::vector<BYTE> subject = Subject(u"0");
  std::vector<BYTE> list;
  // CollectTwoCall runs the size query and the fill for an EKU extension list that holds the
  // client-auth purpose 1.3.6.1.5.5.7.3.2 alone.
  ASSERT_EQ(capi::CollectTwoCall(list, [&](void* b, int32_t& s) {
              return FWrapper->EncodeEKUExtensions(u"1.3.6.1.5.5.7.3.2", b, s);
            }),
            0);
  CRYPT_ATTR_BLOB value{DWORD(list.size()), list.data()};
  // The same list is the one value of the PKCS #9 extensionRequest attribute, passed as a
  // one-element attribute array.
  CRYPT_ATTRIBUTE attr{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &value};
  // from is earlier than to, since its high word is smaller.
  FILETIME from{0x12345678, 0x01D00000}, to{0x12345678, 0x01D10000};
  std::string request;
  std::u16string report;
  // The container "Next Key" with iteration "2" is created as "Next Key 2", which is checked
  // below.
  ASSERT_EQ(FWrapper->InternalKeyGen(signer, AT_KEYEXCHANGE, false, u"", u"Next Key", u"2", subject.data(),
                                     uint32_t(subject.size()), 1, &attr, &list, FParams, from, to, request, report),
            0);
  api.FCryptReleaseContext(signer, 0);
  // The report is CRLF lines of the subject fields in a fixed order, with empty ones kept and
  // nothing after '='. The key algorithm line follows them.
  EXPECT_EQ(report.rfind(u"CN=Key User\r\nC=RU\r\nS=\r\nL=\r\nO=\r\nOU=\r\nE=\r\nPKeyAlg=", 0), 0u)
      << plat::Utf16ToUtf8(report);
  EXPECT_NE(report.find(u"NotAfter="), std::u16string::npos);
  const std::vector<std::u16string> names = Containers();
  EXPECT_NE(std::find(names.begin(), names.end(), u"Next Key 2"), names.end());
  std::string text;
  for (char c : request)
    if (c != '\r' && c != '\n') text += c;
  WriteBytes(FDir + "/n.b64", std::vector<BYTE>(text.begin(), text.end()));
  const std::string parsed = Shell("cd '" + FDir + "' && base64 -d n.b64 > n.der && openssl asn1parse -inform DER -in n.der");
  // The request must hold the 1.3.6.1.4.1.10244.4.12 identifier and the extended key usage from
  // the list. It must also verify against its own key.
  EXPECT_NE(parsed.find(":1.3.6.1.4.1.10244.4.12"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":X509v3 Extended Key Usage"), std::string::npos);
  EXPECT_NE(Shell("cd '" + FDir + "' && { openssl req -engine gost -inform DER -in n.der -verify -noout 2>&1; } | cat")
                .find("verify OK"),
            std::string::npos);
}

}  // namespace
