// Key generation and certificate requests: the new key's algorithm, the
// subject and extensions of the request (process-wide settings, as the
// library keeps them), key files and PKCS#10 requests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KxFiles.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "mespro3_state.h"
#include "platform/platform.h"

using namespace mespro;

namespace {

// Failure codes given to Require by the checks below, so that a failed check ends the entry with
// that code.
constexpr int kKeyWrite = 143;
constexpr int kKeyGeneration = 144;
constexpr int kNameFormat = 145;
constexpr int kRequestSign = 147;
constexpr int kRequestFileNotGiven = 148;
constexpr int kRequestWrite = 149;
constexpr int kBadKeyAlgorithm = 167;
constexpr int kKeysThere = 180;
constexpr int kInterrupted = 184;
constexpr int kRequestMake = 182;
constexpr int kNameTaken = 195;
constexpr int kExtensionType = 203;

// One new-key algorithm: the key type and the parameter set for the GOST
// engine's key generator.
struct KeyAlgorithm {
  // Matched case-insensitively against the name given to SetNewKeysAlgorithm.
  const char* name;
  // Passed to EVP_PKEY_CTX_new_id together with the GOST engine, so it chooses the key type the
  // generator makes.
  int keyNid;
  // Its OpenSSL short name is passed as the engine's "paramset" control string. For example, the
  // "GOST3410-2012-512-B-ParamSet" entry yields a 512-bit key on tc26 parameter set B.
  int paramNid;
};
// The first entry is the default until SetNewKeysAlgorithm chooses another.
const KeyAlgorithm kAlgorithms[] = {
    {"ECR3410", NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {"ECR3410-CP", NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {"CryptoPro-GostR3410-2001-B-ParamSet", NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {"CryptoPro-GostR3410-2001-C-ParamSet", NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {"CryptoPro-GostR3410-2001-XchA-ParamSet", NID_id_GostR3410_2001,
     NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {"CryptoPro-GostR3410-2001-XchB-ParamSet", NID_id_GostR3410_2001,
     NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {"GOST3410-2012-256-A-ParamSet", NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {"GOST3410-2012-256-B-ParamSet", NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {"GOST3410-2012-256-C-ParamSet", NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {"GOST3410-2012-256-XchA-ParamSet", NID_id_GostR3410_2012_256,
     NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {"GOST3410-2012-256-XchB-ParamSet", NID_id_GostR3410_2012_256,
     NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {"GOST3410-2012-512-A-ParamSet", NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA},
    {"GOST3410-2012-512-B-ParamSet", NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetB},
};

// A key made by NewKeysGenerationEx, kept for the request that follows.
struct NewKey {
  // The key kept here is what MakePSECertificateRequestEx signs with. Requests never read a key
  // back from its file, so a request needs a generation in this process first.
  Pkey key;
  std::string file;    // native path of its key file
  // Compared with the KeyPath of the request's folder argument, so both sides are resolved the
  // same way.
  std::string folder;  // native path of its key folder
};

// The settings of the next generation and request, under the state lock.
struct Generation {
  const KeyAlgorithm* algorithm = &kAlgorithms[0];
  unsigned requestFlags = 0;
  // Kept in the order of the Set calls, and duplicates are kept. Each pair becomes its own name
  // entry in that order.
  std::vector<std::pair<std::string, std::string>> subject;  // OID, UTF-8 value
  bool signTool = false;
  // A key usage extension is written only when this is set and keyUsage is not zero.
  bool keyUsageSet = false;
  // Bit i of this value is bit i of the key usage bit string. SetKeyUsage keeps it below 512,
  // which covers bits 0 to 8.
  unsigned keyUsage = 0;
  bool keyUsageCritical = false;
  // OIDs in dotted form. Each one is checked when it is added and parsed again when the request is
  // built.
  std::vector<std::string> extendedKeyUsages;
  std::vector<std::string> policies;
  NewKey newKey;
};
Generation& Gen() {
  // Allocated on the heap and never deleted, so the settings stay valid during static destruction
  // at process exit.
  static Generation* g = new Generation;
  return *g;
}
// The generation settings' lock, apart from the state's: a generation
// never holds up the signatures and verifications of the process.
std::mutex gGenerationLock;
// Every read or write of Gen() in this file happens while this lock is held.
std::unique_lock<std::mutex> GenLock() { return std::unique_lock<std::mutex>(gGenerationLock); }

// The value of the subject-sign-tool extension this library writes.
constexpr const char* kSignToolName = "Message-PRO 3";
constexpr const char* kSignToolOid = "1.2.643.100.111";

// With no_name set to 1, OBJ_txt2obj accepts only the numeric dotted form; names such as "CN" are
// refused. Either way the error queue is cleared, and a failure is reported with the caller's
// code.
std::unique_ptr<ASN1_OBJECT, OsslFree<ASN1_OBJECT_free>> Oid(const char* text, int code) {
  Require(text != nullptr, kNullPointer);
  std::unique_ptr<ASN1_OBJECT, OsslFree<ASN1_OBJECT_free>> o(OBJ_txt2obj(text, 1));
  ERR_clear_error();
  Require(o != nullptr, code);
  return o;
}

// The OID is checked before the lock is taken, even when the value is empty. An empty value is
// accepted but stores nothing, so it cannot remove a part that was set earlier.
int SetSubjectPart(const char* oid, const char* value) {
  return GuardCode([&] {
    Require(value != nullptr, kNullPointer);
    Oid(oid, kNameFormat);
    auto l = GenLock();
    if (*value) Gen().subject.emplace_back(oid, value);
  });
}

// Keys are made through the GOST engine. A paramset the engine does not accept fails the
// generation with kKeyGeneration before any key exists.
Pkey GenerateKey(const KeyAlgorithm& alg) {
  ENGINE* e = Engine();
  std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_id(alg.keyNid, e));
  Require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, kKeyGeneration);
  Require(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", OBJ_nid2sn(alg.paramNid)) > 0, kKeyGeneration);
  EVP_PKEY* k = nullptr;
  Require(EVP_PKEY_keygen(ctx.get(), &k) == 1, kKeyGeneration);
  ERR_clear_error();
  return Pkey(k);
}

using WipedText = std::basic_string<char, std::char_traits<char>, TWipingAllocator<char>>;

// The key file's text: the public key, then the private key (PKCS#8,
// encrypted with the password when there is one).
WipedText KeyFileText(EVP_PKEY* key, const WipedText* password) {
  // The whole PEM text is built in a memory BIO. It is then copied into a wiping string, and the
  // BIO's buffer is zeroed before the BIO is freed.
  Bio b(BIO_new(BIO_s_mem()));
  Require(b != nullptr, kNoMemory);
  Require(PEM_write_bio_PUBKEY(b.get(), key) == 1, kKeyWrite);
  // With a password the private key is written as encrypted PKCS#8 with AES-256-CBC. Without one
  // it is written unencrypted, and LoadKeyFile then asks for no password because it finds no
  // "ENCRYPTED PRIVATE KEY" block.
  int ok = password ? PEM_write_bio_PKCS8PrivateKey(b.get(), key, EVP_aes_256_cbc(), password->data(),
                                                     int(password->size()), nullptr, nullptr)
                    : PEM_write_bio_PKCS8PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  Require(ok == 1, kKeyWrite);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  WipedText text(p, size_t(n));
  SecureZero(p, size_t(n));
  return text;
}

// The password of a new key: none, the given one, or the one the
// new-password callback gives for an empty text (refused or empty: 184).
bool NewKeyPassword(const char* given, const std::string& name, WipedText& password) {
  // A null password means the key file is written unencrypted.
  if (!given) return false;
  if (*given) {
    password.assign(given);
    return true;
  }
  // An empty password text hands the choice to the new-password callback. It receives 256 usable
  // bytes, flag 1, and the key folder's name as given by the caller.
  MP_PASSWORD_CALLBACK cb = gNewPasswordCallback.load();
  Require(cb != nullptr, kInterrupted);
  constexpr int kMax = 256;
  std::vector<char, TWipingAllocator<char>> buf(kMax + 1, '\0');
  int n = cb(buf.data(), kMax, 1, name.c_str());
  Require(n > 0, kInterrupted);
  // A length above the buffer is clamped: a callback that reports 300 has its text cut at 256
  // bytes. A positive length with an empty text still fails at the next check.
  buf[size_t(std::min(n, kMax))] = '\0';
  password.assign(buf.data());
  Require(!password.empty(), kInterrupted);
  return true;
}

// GOST R 34.10-2001 keys, and any other type, give 0.
int KeyBits(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256: return 256;
    case NID_id_GostR3410_2012_512: return 512;
    default: return 0;
  }
}

// 2012 keys get the Streebog digest of their own size; anything else, such as a 2001 key, gets
// GOST R 34.11-94. The digest must come from the engine, or the request fails with kDigestAlg.
const EVP_MD* RequestDigest(EVP_PKEY* key) {
  int nid = NID_id_GostR3411_94;
  if (KeyBits(key) == 256) nid = NID_id_GostR3411_2012_256;
  if (KeyBits(key) == 512) nid = NID_id_GostR3411_2012_512;
  const EVP_MD* md = ENGINE_get_digest(Engine(), nid);
  Require(md != nullptr, kDigestAlg);
  return md;
}

// X509V3_EXT_i2d encodes the value into a new extension that the stack then owns. The value itself
// stays owned by the caller.
void AddExtension(STACK_OF(X509_EXTENSION)* exts, int nid, bool critical, void* value) {
  X509_EXTENSION* x = X509V3_EXT_i2d(nid, critical ? 1 : 0, value);
  Require(x != nullptr, kExtensionType);
  sk_X509_EXTENSION_push(exts, x);
}

// The extensions of the request from the current settings.
void AddRequestExtensions(X509_REQ* req, const Generation& g) {
  // The stack frees itself and its extensions on every path out, including a throw.
  // X509_REQ_add_extensions encodes the stack into the request's attribute and does not take it
  // over.
  std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                  })>
      exts(sk_X509_EXTENSION_new_null());
  Require(exts != nullptr, kNoMemory);
  if (g.keyUsageSet && g.keyUsage != 0) {
    std::unique_ptr<ASN1_BIT_STRING, OsslFree<ASN1_BIT_STRING_free>> bits(ASN1_BIT_STRING_new());
    Require(bits != nullptr, kNoMemory);
    // For example, usage 0x5 sets bits 0 and 2, which are digitalSignature and keyEncipherment.
    for (int i = 0; i < 9; ++i)
      if (g.keyUsage & (1u << i)) ASN1_BIT_STRING_set_bit(bits.get(), i, 1);
    AddExtension(exts.get(), NID_key_usage, g.keyUsageCritical, bits.get());
  }
  if (!g.extendedKeyUsages.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype([](EXTENDED_KEY_USAGE* e) {
                      sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free);
                    })>
        eku(sk_ASN1_OBJECT_new_null());
    // Each OID is parsed again here, and release() hands its ownership to the stack, which frees
    // it with the stack.
    for (const auto& o : g.extendedKeyUsages) sk_ASN1_OBJECT_push(eku.get(), Oid(o.c_str(), kExtensionType).release());
    AddExtension(exts.get(), NID_ext_key_usage, false, eku.get());
  }
  if (!g.policies.empty()) {
    std::unique_ptr<CERTIFICATEPOLICIES, decltype([](CERTIFICATEPOLICIES* p) {
                      sk_POLICYINFO_pop_free(p, POLICYINFO_free);
                    })>
        pols(sk_POLICYINFO_new_null());
    for (const auto& o : g.policies) {
      POLICYINFO* pi = POLICYINFO_new();
      Require(pi != nullptr, kNoMemory);
      // The policy identifier that POLICYINFO_new put in place is freed before the parsed OID
      // replaces it. No qualifiers are written.
      ASN1_OBJECT_free(pi->policyid);
      pi->policyid = Oid(o.c_str(), kExtensionType).release();
      sk_POLICYINFO_push(pols.get(), pi);
    }
    AddExtension(exts.get(), NID_certificate_policies, false, pols.get());
  }
  // This extension is built from its OID and the DER encoding of the UTF-8 text, with the critical
  // flag set to 0.
  if (g.signTool) {
    std::unique_ptr<ASN1_UTF8STRING, OsslFree<ASN1_UTF8STRING_free>> s(ASN1_UTF8STRING_new());
    Require(s && ASN1_STRING_set(s.get(), kSignToolName, -1) == 1, kNoMemory);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_UTF8STRING(s.get(), &der);
    Require(n > 0, kAsn1Encode);
    std::unique_ptr<ASN1_OCTET_STRING, OsslFree<ASN1_OCTET_STRING_free>> oct(ASN1_OCTET_STRING_new());
    int ok = oct ? ASN1_OCTET_STRING_set(oct.get(), der, n) : 0;
    OPENSSL_free(der);
    Require(ok == 1, kNoMemory);
    X509_EXTENSION* x = X509_EXTENSION_create_by_OBJ(nullptr, Oid(kSignToolOid, kExtensionType).get(), 0, oct.get());
    Require(x != nullptr, kExtensionType);
    sk_X509_EXTENSION_push(exts.get(), x);
  }
  // With no extension settings the request carries no extension attribute at all.
  if (sk_X509_EXTENSION_num(exts.get()) > 0) Require(X509_REQ_add_extensions(req, exts.get()) == 1, kRequestMake);
}

// Signing comes last because the signature covers the subject, the version, the public key and the
// extensions added before it.
std::vector<unsigned char> MakeRequest(EVP_PKEY* key, const Generation& g) {
  std::unique_ptr<X509_REQ, OsslFree<X509_REQ_free>> req(X509_REQ_new());
  Require(req != nullptr, kNoMemory);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Values are given as UTF-8 and OpenSSL picks the string type. A set of 0 with location -1
  // appends each pair as its own RDN.
  for (const auto& [oid, value] : g.subject) {
    auto o = Oid(oid.c_str(), kNameFormat);
    Require(X509_NAME_add_entry_by_OBJ(name, o.get(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()), int(value.size()), -1,
                                       0) == 1,
            kNameFormat);
  }
  // Version 0 is the PKCS#10 v1 value.
  Require(X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1, kRequestMake);
  AddRequestExtensions(req.get(), g);
  Require(X509_REQ_sign(req.get(), key, RequestDigest(key)) > 0, kRequestSign);
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  Require(n > 0, kAsn1Encode);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

// The request wrapped in a CMS message signed by the current key of the
// certificate given by kind (0: file name, 4: buffer and pointer to length).
std::vector<unsigned char> SignedRequest(const std::vector<unsigned char>& request, int kind, const void* p1,
                                         const void* p2) {
  // Kind 4 takes p1 as the certificate's bytes and p2 as a pointer to their int length. Any other
  // kind reads p1 as a file name. The certificate's private key must already be loaded in the
  // calling thread's session.
  Require(p1 != nullptr, kNullPointer);
  Cert cert;
  if (kind == 4) {
    Require(p2 != nullptr, kNullPointer);
    cert = ParseCert(p1, *static_cast<const int*>(p2));
  } else {
    cert = CertFromSource(MP_SOURCE_FILE, p1, 0);
  }
  Pkey key = SharedKeyForCert(cert.get());
  Require(key != nullptr, kKeyNotLoaded);
  Bio in(BIO_new_mem_buf(request.data(), int(request.size())));
  // Without CMS_DETACHED the request is embedded in the message. CMS_BINARY keeps its bytes
  // unchanged, and CMS_NOSMIMECAP leaves out the S/MIME capabilities attribute.
  Cms cms(CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY | CMS_NOSMIMECAP));
  ERR_clear_error();
  Require(cms != nullptr, kRequestSign);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms.get(), &der);
  Require(n > 0, kAsn1Encode);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The empty header string gives a PEM block with no header lines. The text is copied out before
// the BIO is freed.
std::string Pem(const char* label, const std::vector<unsigned char>& der) {
  Bio b(BIO_new(BIO_s_mem()));
  Require(b && PEM_write_bio(b.get(), label, "", der.data(), long(der.size())) > 0, kNoMemory);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}

// "buffer:<hex address>": the reply goes into the 64 bytes there.
bool BufferDestination(const char* dest, char** reply) {
  constexpr const char kPrefix[] = "buffer:";
  // The prefix is matched in any case. Any other destination is a file path.
  if (strncasecmp(dest, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* hex = dest + sizeof kPrefix - 1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(hex, &end, 16);
  Require(end != hex && *end == '\0' && v != 0, kRequestFileNotGiven);
  *reply = reinterpret_cast<char*>(static_cast<uintptr_t>(v));
  return true;
}

}  // namespace

// A return inside the body leaves only the lambda, and GuardCode's result is what the entry
// returns.
#define GUARD_CODE(...) return GuardCode([&] { __VA_ARGS__; })

CX_EXPORT int MP_CALL SetCertificateRequestFlags(unsigned flags) {
  GUARD_CODE(auto l = GenLock(); Gen().requestFlags = flags);
}

// Creates the folder and its parents, then restricts it to its owner. It refuses a folder that
// already holds a .key file, whether at its top or one level down.
CX_EXPORT int MP_CALL PSE_Generation(const char* path, int, int, int) {
  GUARD_CODE({
    const std::string dir = KeyPath(path);
    Require(!dir.empty(), kNullPointer);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    Require(std::filesystem::is_directory(dir, ec), 179);
    ::chmod(dir.c_str(), 0700);
    Require(KeyFiles(dir).empty(), kKeysThere);
  });
}

// The search runs before the lock is taken, so an unknown name leaves the current algorithm
// unchanged.
CX_EXPORT int MP_CALL SetNewKeysAlgorithm(const char* name) {
  GUARD_CODE({
    Require(name != nullptr, kNullPointer);
    const KeyAlgorithm* found = nullptr;
    for (const auto& a : kAlgorithms)
      if (strcasecmp(a.name, name) == 0) found = &a;
    Require(found != nullptr, kBadKeyAlgorithm);
    auto l = GenLock();
    Gen().algorithm = found;
  });
}

// Clears only the subject; extensions, the algorithm and the kept key stay as they are.
CX_EXPORT int MP_CALL ResetDistinguishedName(void) { GUARD_CODE(auto l = GenLock(); Gen().subject.clear()); }
// Each call appends a part. SetCommonName("A") followed by SetCommonName("B") yields two CN
// entries.
CX_EXPORT int MP_CALL SetCountry(const char* v) { return SetSubjectPart("2.5.4.6", v); }
CX_EXPORT int MP_CALL SetStateOrProvince(const char* v) { return SetSubjectPart("2.5.4.8", v); }
CX_EXPORT int MP_CALL SetLocality(const char* v) { return SetSubjectPart("2.5.4.7", v); }
CX_EXPORT int MP_CALL SetOrganization(const char* v) { return SetSubjectPart("2.5.4.10", v); }
CX_EXPORT int MP_CALL SetOrganizationalUnit(const char* v) { return SetSubjectPart("2.5.4.11", v); }
CX_EXPORT int MP_CALL SetCommonName(const char* v) { return SetSubjectPart("2.5.4.3", v); }
CX_EXPORT int MP_CALL SetEmailAddress(const char* v) { return SetSubjectPart("1.2.840.113549.1.9.1", v); }
CX_EXPORT int MP_CALL SetTitle(const char* v) { return SetSubjectPart("2.5.4.12", v); }
CX_EXPORT int MP_CALL SetDistinguishedNameAttribute(const char* oid, const char* v) { return SetSubjectPart(oid, v); }

// Leaves the subject, the algorithm and the kept key untouched.
CX_EXPORT int MP_CALL ResetExtensions(void) {
  GUARD_CODE({
    auto l = GenLock();
    Generation& g = Gen();
    g.signTool = false;
    g.keyUsageSet = false;
    g.keyUsage = 0;
    g.keyUsageCritical = false;
    g.extendedKeyUsages.clear();
    g.policies.clear();
  });
}
CX_EXPORT int MP_CALL SetSubjectSignTool(void) { GUARD_CODE(auto l = GenLock(); Gen().signTool = true); }
CX_EXPORT int MP_CALL SetKeyUsage(unsigned usage, int critical) {
  // Values from 512 upward would use bits beyond the 9 that AddRequestExtensions writes.
  GUARD_CODE({
    Require(usage < 512, kExtensionType);
    auto l = GenLock();
    Gen().keyUsageSet = true;
    Gen().keyUsage = usage;
    Gen().keyUsageCritical = critical != 0;
  });
}
// The OID is checked now, so a bad one fails here and not at request time. Duplicates are kept.
CX_EXPORT int MP_CALL AddExtendedKeyUsage(const char* oid, int) {
  GUARD_CODE({
    Oid(oid, kExtensionType);
    auto l = GenLock();
    Gen().extendedKeyUsages.emplace_back(oid);
  });
}
CX_EXPORT int MP_CALL AddCertificatePolicy(const char* oid, int) {
  GUARD_CODE({
    Oid(oid, kExtensionType);
    auto l = GenLock();
    Gen().policies.emplace_back(oid);
  });
}

// The folder must already exist; PSE_Generation creates it. The password is settled first, so a
// refusal costs no key generation. The algorithm is read under the lock, but generation runs
// without it.
CX_EXPORT int MP_CALL NewKeysGenerationEx(const char* pseDir, const char* password, const char* keyFile,
                                          const char*, int) {
  GUARD_CODE({
    const std::string dir = KeyPath(pseDir);
    std::error_code ec;
    Require(std::filesystem::is_directory(dir, ec), kKeyNotGiven);
    const std::string display = pseDir;
    WipedText pw;
    const bool encrypt = NewKeyPassword(password, display, pw);
    const KeyAlgorithm* alg;
    {
      auto l = GenLock();
      alg = Gen().algorithm;
    }
    Pkey key = GenerateKey(*alg);
    const WipedText text = KeyFileText(key.get(), encrypt ? &pw : nullptr);
    std::string file;
    if (keyFile && *keyFile) {
      // The name must stay within the folder: it may contain no '/' and may not be "." or "..".
      const std::string name = plat::ToNativePath(plat::AnsiToUtf16(keyFile));
      Require(name.find('/') == std::string::npos && name != "." && name != "..", kKeyWrite);
      file = dir + "/" + name;
      int err = cx::WriteNewFile(file, std::string_view(text.data(), text.size()), true);
      // An existing file of that name is reported as kNameTaken and is not replaced.
      Require(err != EEXIST, kNameTaken);
      Require(err == 0, kKeyWrite);
    } else {
      int err = 0;
      file = cx::WriteNumberedFile(NextNumberedNames(plat::Utf8ToUtf16(dir + "/"), u"key", u".key", 2),
                                   std::string_view(text.data(), text.size()), true, &err);
      // An empty name means no numbered file could be written.
      Require(!file.empty(), kKeyWrite);
    }
    auto l = GenLock();
    Gen().newKey = NewKey{std::move(key), file, dir};
  });
}

// Only the key kept by the last NewKeysGenerationEx can sign, and only when its folder matches.
// With a key file name given, that name must also match. The lock is held throughout, so the
// request uses the subject and extensions current at this call, not those at generation.
CX_EXPORT int MP_CALL MakePSECertificateRequestEx(const char* requestFile, const char* reqKeyPseDir,
                                                  const char* reqKeyFile, const char*, const char*,
                                                  int certParamType, const void* certParam1,
                                                  const void* certParam2) {
  GUARD_CODE({
    Require(requestFile != nullptr && *requestFile, kRequestFileNotGiven);
    const std::string dir = KeyPath(reqKeyPseDir);
    auto l = GenLock();
    Generation& g = Gen();
    EVP_PKEY* key = nullptr;
    if (g.newKey.key && g.newKey.folder == dir &&
        (!reqKeyFile || !*reqKeyFile ||
         std::filesystem::path(g.newKey.file).filename() == plat::ToNativePath(plat::AnsiToUtf16(reqKeyFile))))
      key = g.newKey.key.get();
    Require(key != nullptr, 171);
    std::vector<unsigned char> request = MakeRequest(key, g);
    const char* label = "CERTIFICATE REQUEST";
    // A certificate given (kind 0: its file, 4: its bytes) signs the request.
    if (certParam1 != nullptr) {
      request = SignedRequest(request, certParamType, certParam1, certParam2);
      // A request signed through SignedRequest is a CMS message, so it gets the PKCS7 label.
      label = "PKCS7";
    }
    // The same PEM text goes to a file or into a buffer of the library.
    const std::string pem = Pem(label, request);
    char* reply = nullptr;
    if (BufferDestination(requestFile, &reply)) {
      void* copy = std::malloc(pem.size());
      Require(copy != nullptr, kNoMemory);
      std::memcpy(copy, pem.data(), pem.size());
      std::snprintf(reply, 64, "POINTER=%" PRIXPTR " LENGTH=%zu", reinterpret_cast<uintptr_t>(copy), pem.size());
      return;
    }
    Require(cx::SafeWriteFile(NativePath(requestFile), pem).Ok(), kRequestWrite);
  });
}
