// The library's entry points. Each runs inside the guard: a failure sets
// the calling thread's code and answers it (or nil).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>

#include "CatchAll.h"
#include "CmsEnvelope.h"
#include "DerHeader.h"
#include "DerReader.h"
#include "NoPassPhrase.h"
#include "SecureWipe.h"
#include "mespro3_digest.h"
#include "mespro3_state.h"
#include "mespro3_tokens.h"
#include "platform/platform.h"

using namespace mespro;

namespace {

// Signing and verification context.
struct SignCtx {
  std::vector<Cert> signers;
  std::vector<int> statuses;
};
struct CipherCtx {
  std::vector<Cert> recipients;
};

std::vector<unsigned char> ToDer(CMS_ContentInfo* cms) {
  int n = i2d_CMS_ContentInfo(cms, nullptr);
  Require(n > 0, kAsn1Encode);
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  Require(i2d_CMS_ContentInfo(cms, &p) == n, kAsn1Encode);
  return out;
}

// A CMS message in DER or PEM, nil when it is neither. Its certificates'
// keys are decoded when the engine's key methods are there; the signers'
// certificates, which the caller hands over, are decoded with a check that
// they are.
Cms ParseCms(const void* data, int length) {
  Require(data != nullptr && length > 0, kNullPointer);
  EngineTaken();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, length));
  if (!cms) {
    Bio b(BIO_new_mem_buf(data, length));
    cms.reset(PEM_read_bio_CMS(b.get(), nullptr, cx::NoPassPhrase, nullptr));
  }
  ERR_clear_error();
  return cms;
}

// The bytes a memory BIO holds, where they lie.
std::span<const unsigned char> BioSpan(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  if (n <= 0 || p == nullptr) return {};
  return {reinterpret_cast<const unsigned char*>(p), size_t(n)};
}

std::vector<unsigned char> BioBytes(BIO* b) {
  const std::span<const unsigned char> bytes = BioSpan(b);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

void PutOut(std::span<const unsigned char> bytes, void* out, int* outLength) {
  Require(out != nullptr && outLength != nullptr, kNullPointer);
  if (*outLength < 0 || size_t(*outLength) < bytes.size()) {
    *outLength = int(bytes.size());
    Fail(kBufferSmall);
  }
  // Nothing to move for no bytes (an empty span may point nowhere).
  if (!bytes.empty()) std::memmove(out, bytes.data(), bytes.size());
  *outLength = int(bytes.size());
}

std::string Utf8Name(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  unsigned char* s = nullptr;
  int n = ASN1_STRING_to_UTF8(&s, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  Require(n >= 0, kAsn1Decode);
  std::string out(reinterpret_cast<char*>(s), size_t(n));
  OPENSSL_free(s);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  Require(ASN1_TIME_to_tm(t, &tm) == 1, kAsn1Decode);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string AlgorithmName(X509_PUBKEY* pub) {
  ASN1_OBJECT* oid = nullptr;
  Require(pub != nullptr && X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, pub) == 1 && oid != nullptr,
          kAsn1Decode);
  char buf[80] = {};
  const int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
  Require(n > 0 && n < int(sizeof buf), kAsn1Decode);
  return std::strcmp(buf, "1.2.643.2.2.19") == 0 ? "ECR3410-CP" : buf;
}

template <class F>
std::string BioText(F&& print) {
  Bio b(BIO_new(BIO_s_mem()));
  Require(b != nullptr, kNoMemory);
  print(b.get());
  std::vector<unsigned char> v = BioBytes(b.get());
  return std::string(v.begin(), v.end());
}

// The key text of a certificate or request; a key libcrypto cannot read
// (an unknown algorithm, damaged key bits) answers code.
std::string KeyText(X509_PUBKEY* pub, EVP_PKEY* key, int code) {
  Require(key != nullptr, code);
  std::string text = BioText([&](BIO* b) { Require(EVP_PKEY_print_public(b, key, 8, nullptr) > 0, code); });
  ERR_clear_error();
  return "Public Key Algorithm: " + AlgorithmName(pub) + "\n" + text;
}

void FillCertInfo(X509* c, MP_CERT_INFO* info) {
  MP_CERT_INFO r{};
  try {
    r.Slot[MP_CERT_SERIAL] = DupText(SerialHex(X509_get0_serialNumber(c)));
    r.Slot[MP_CERT_NOT_BEFORE] = DupText(TimeText(X509_get0_notBefore(c)));
    r.Slot[MP_CERT_NOT_AFTER] = DupText(TimeText(X509_get0_notAfter(c)));
    r.Slot[MP_CERT_UID] = DupText(Utf8Name(X509_get_subject_name(c), NID_commonName));
    r.Slot[MP_CERT_KEY_TEXT] = DupText(KeyText(X509_get_X509_PUBKEY(c), X509_get0_pubkey(c), kCertRead));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, c);
    r.Slot[MP_CERT_SIGNATURE] = DupText(BioText([&](BIO* b) { X509_signature_dump(b, sig, 8); }));
    r.Slot[MP_CERT_FULL_TEXT] = DupText(BioText([&](BIO* b) { X509_print(b, c); }));
  } catch (...) {
    for (char* s : r.Slot) std::free(s);
    throw;
  }
  ERR_clear_error();
  *info = r;
}

int StubEntry() {
  SetLastError(kNotSupported);
  return kNotSupported;
}
template <class T>
T* StubPointer() {
  SetLastError(kNotSupported);
  return nullptr;
}

int gInitCount = 0;

}  // namespace

#define GUARD_CODE(...) return GuardCodeIn(__func__, [&] { __VA_ARGS__; })

// ---- Library frame ----

CX_EXPORT void MP_CALL ClearLastTokenError(void) {
  ForgetFailureIfNonePending();
  SetLastError(0);
}
CX_EXPORT int MP_CALL SetInputCodePage(int codePage) { GUARD_CODE(Require(codePage == 5, kNotSupported)); }
CX_EXPORT int MP_CALL SetOutputCodePage(int codePage) { GUARD_CODE(Require(codePage == 5, kNotSupported)); }
CX_EXPORT int MP_CALL PKCS7Init(const char*, int) {
  GUARD_CODE(auto l = Lock(); Engine(); ++gInitCount; St().initialised = true);
}
CX_EXPORT int MP_CALL PKCS7Final(void) {
  GUARD_CODE(auto l = Lock(); if (gInitCount > 0 && --gInitCount == 0) {
    State& s = St();
    s.library.Clear();
    for (Session* session : s.sessions) session->Clear();
    s.caFolders.clear();
    s.crlFolders.clear();
    TrustChanged();
    s.initialised = false;
  });
}
CX_EXPORT int MP_CALL SetCipherAlgorithm(const char* name) {
  GUARD_CODE(Require(name != nullptr, kNullPointer); Require(CipherByName(name) != nullptr, kCipherAlg);
             auto l = Lock(); St().cipher = name);
}
CX_EXPORT int MP_CALL SetDigestAlgorithm(const char* name) {
  GUARD_CODE(Require(name != nullptr, kNullPointer);
             Require(strcasecmp(name, "R3410-R3411") == 0 || strcasecmp(name, "SHA1") == 0, kDigestAlg);
             auto l = Lock(); St().digest = name);
}
CX_EXPORT int MP_CALL GetPKCS7Flags(unsigned* flags) {
  GUARD_CODE(Require(flags != nullptr, kNullPointer); auto l = ReadLock(); *flags = St().pkcs7Flags);
}
CX_EXPORT int MP_CALL SetPKCS7Flags(unsigned flags) { GUARD_CODE(auto l = Lock(); St().pkcs7Flags = flags); }
CX_EXPORT int MP_CALL SetCertificateVerifyFlags(unsigned flags) {
  gVerifyFlags.store(flags);
  return 0;
}
CX_EXPORT unsigned MP_CALL GetCertificateVerifyFlags(void) { return gVerifyFlags.load(); }
CX_EXPORT int MP_CALL InsertCertificateToSign(int insert) {
  GUARD_CODE(auto l = Lock(); St().insertCertificate = insert != 0);
}
CX_EXPORT int MP_CALL GetMessageProLastError(void) { return LastError(); }
CX_EXPORT void MP_CALL FreeBuffer(void* buffer) { std::free(buffer); }
// One line per call: the thread's last failure, the entry that failed, what
// it means and libcrypto's reason. The file is appended to when it is a
// regular file (a FIFO or a device is refused without waiting on it).
CX_EXPORT int MP_CALL PrintDetailErrors(const char* file) {
  const std::string line = [] {
    try {
      return FailureText() + "\n";
    } CX_CATCH_ALL {
      return std::string("Message-PRO error\n");
    }
  }();
  const int code = LastError();
  const int result = GuardCodeIn(__func__, [&] {
    const int fd = ::open(NativePath(file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0600);
    Require(fd >= 0, kOutputWrite);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool written = regular && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    Require(written, kOutputWrite);
  });
  // The report leaves the thread's code as the failure left it.
  if (result == 0) SetLastError(code);
  return result;
}

// ---- Sessions ----

CX_EXPORT void* MP_CALL MP_OpenSession(void) {
  return Guard<void*>(nullptr, [] { return static_cast<void*>(OpenSession()); });
}
CX_EXPORT void MP_CALL MP_CloseSession(void* session) {
  Guard(0, [&] {
    CloseSession(static_cast<Session*>(session));
    return 0;
  });
}
CX_EXPORT void* MP_CALL MP_UseSession(void* session) { return UseSession(static_cast<Session*>(session)); }

// ---- Files ----

CX_EXPORT int MP_CALL FileExists(const char* path) {
  return Guard(0, [&] {
    std::error_code ec;
    return std::filesystem::exists(NativePath(path), ec) ? 1 : 0;
  });
}
CX_EXPORT int MP_CALL EraseAndRemoveFile(const char* path) {
  GUARD_CODE(std::string p = NativePath(path); std::error_code ec;
             auto size = std::filesystem::file_size(p, ec); Require(!ec, kFileNotFound);
             {
               std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
               std::vector<char> zeros(4096, 0);
               for (std::uintmax_t done = 0; f.good() && done < size; done += zeros.size())
                 f.write(zeros.data(), std::streamsize(std::min<std::uintmax_t>(zeros.size(), size - done)));
               f.flush();
             }
             Require(std::filesystem::remove(p, ec), 193));
}

// ---- Passwords ----

CX_EXPORT int MP_CALL SetKeysPasswordCallbackFun(MP_PASSWORD_CALLBACK cb) {
  gPasswordCallback.store(cb);
  return 0;
}
CX_EXPORT int MP_CALL SetPrivateKeyErrorCallbackFun(MP_KEY_ERROR_CALLBACK cb) {
  gKeyErrorCallback.store(cb);
  return 0;
}
CX_EXPORT int MP_CALL SetKeysNewPasswordCallbackFun(MP_PASSWORD_CALLBACK cb) {
  gNewPasswordCallback.store(cb);
  return 0;
}
// The token drivers share one PIN callback.
#define MP_TOKEN_PIN_SETTER(name)                            \
  CX_EXPORT int MP_CALL name(MP_PASSWORD_CALLBACK cb) {      \
    gTokenPinCallback.store(cb);                             \
    return 0;                                                \
  }
MP_TOKEN_PIN_SETTER(Set_eTokenPasswordCallbackFun)
MP_TOKEN_PIN_SETTER(Set_ruTokenPasswordCallbackFun)
MP_TOKEN_PIN_SETTER(Set_PKCS11TokenPasswordCallbackFun)
MP_TOKEN_PIN_SETTER(Set_iKeyPasswordCallbackFun)
CX_EXPORT const char* MP_CALL GetKeyFileNameForPassword(void) {
  thread_local std::string name;
  name = KeyFileForPassword();
  return name.c_str();
}

// ---- Key sets ----

// The keys are read (their passwords asked) before any joins the session:
// a key set loads whole or not at all.
CX_EXPORT int MP_CALL AddPSEPrivateKeys(const char* pseDir, const char*) {
  GUARD_CODE(std::vector<std::string> files = KeyFiles(KeyPath(pseDir)); Require(!files.empty(), kKeyNotGiven);
             std::vector<LoadedKey> keys; for (const auto& f : files) keys.push_back({LoadKeyFile(f, f), f});
             AddKeys(std::move(keys)));
}
CX_EXPORT int MP_CALL AddPSEPrivateKeyEx(const char*, const char*, const char* keyFile, const char*) {
  GUARD_CODE(std::string f = KeyPath(keyFile); std::error_code ec;
             Require(std::filesystem::is_regular_file(f, ec), kKeyNotGiven); std::vector<LoadedKey> keys;
             keys.push_back({LoadKeyFile(f, f), f}); AddKeys(std::move(keys)));
}

namespace {
// Non-zero when a key file of the folder holds the certificate's public key;
// its name goes to keyFile (1024 bytes) when given.
int MatchKeys(X509* cert, const char* pseDir, char* keyFile) {
  EVP_PKEY* certKey = CertPublicKey(cert, kCertRead);
  std::string dir = NativePath(pseDir);
  std::error_code ec;
  std::vector<std::string> files;
  if (std::filesystem::is_regular_file(dir, ec)) files.push_back(dir);
  else files = KeyFiles(dir);
  for (const auto& f : files) {
    Pkey pub = KeyFilePublicKey(f);
    if (pub && EVP_PKEY_eq(pub.get(), certKey) == 1) {
      if (keyFile) {
        std::string ansi = plat::Utf16ToAnsi(plat::Utf8ToUtf16(f));
        std::snprintf(keyFile, 1024, "%s", ansi.c_str());
      }
      return 1;
    }
  }
  ERR_clear_error();
  SetLastError(kKeyNotLoaded);
  return 0;
}
}  // namespace

CX_EXPORT int MP_CALL CertAndPSEPrivateKeysMatch(const char* certFile, const char* pseDir, char* keyFile) {
  return Guard(0, [&] { return MatchKeys(ReadCertFile(NativePath(certFile)).get(), pseDir, keyFile); });
}
CX_EXPORT int MP_CALL CertAndPSEPrivateKeysMatchBuffer(const void* cert, int length, const char* pseDir,
                                                       char* keyFile) {
  return Guard(0, [&] { return MatchKeys(ParseCert(cert, length).get(), pseDir, keyFile); });
}

// ---- Certificates, CAs, CRLs ----

namespace {
// A certificate joins a list once: every context of the engine adds the
// same ones again after each ClearCAs.
void AddOnce(std::vector<Cert>& list, Cert c) {
  for (const Cert& have : list)
    if (X509_cmp(have.get(), c.get()) == 0) return;
  list.push_back(std::move(c));
}
}  // namespace

CX_EXPORT int MP_CALL AddCertificateFromBuffer(const void* cert, int length) {
  GUARD_CODE(Cert c = ParseCert(cert, length); auto l = Lock(); AddOnce(Current().certificates, std::move(c)));
}
CX_EXPORT int MP_CALL AddCertificate(const char* file) {
  GUARD_CODE(Cert c = ReadCertFile(NativePath(file)); auto l = Lock();
             AddOnce(Current().certificates, std::move(c)));
}
CX_EXPORT int MP_CALL AddCAFromBuffer(const void* cert, int length) {
  GUARD_CODE(Cert c = ParseCert(cert, length); auto l = Lock(); const size_t before = Current().cas.size();
             AddOnce(Current().cas, std::move(c)); if (Current().cas.size() != before) TrustChanged());
}
// The folder is read again (every session that names it sees what it
// holds now) and the session names it; a folder without certificates
// answers 196.
CX_EXPORT int MP_CALL AddCAs(const char* dir) {
  GUARD_CODE(const std::string native = NativePath(dir); const uint64_t read = FolderReadBegins();
             std::vector<Cert> certs = ReadCaFolder(native); const bool none = certs.empty(); auto l = Lock();
             KeepCaFolder(native, read, std::move(certs)); Current().caFolders.insert(native); TrustChanged();
             l.unlock(); Require(!none, kFileNotFound));
}
// The selected session's CAs, CRLs and loaded private keys go (each key's
// memory is cleared as it is freed); keys are loaded again by the next
// AddPSEPrivateKeys. The folders it named are read again first, so that a
// file changed there (a new CRL) counts at once for every other session
// that names them too; a folder that cannot be read now stays as it was.
CX_EXPORT int MP_CALL ClearCAs(void) {
  return GuardCodeIn(__func__, [&] {
    if (!HasState()) return;
    std::set<std::string> caFolders, crlFolders;
    {
      auto l = ReadLock();
      caFolders = Current().caFolders;
      crlFolders = Current().crlFolders;
    }
    std::map<std::string, std::pair<uint64_t, std::vector<Cert>>> cas;
    std::map<std::string, std::pair<uint64_t, CrlFolderRead>> crls;
    for (const auto& d : caFolders) {
      try {
        const uint64_t read = FolderReadBegins();
        cas[d] = {read, ReadCaFolder(d)};
      } catch (const Failure&) {
      }
    }
    for (const auto& d : crlFolders) {
      try {
        const uint64_t read = FolderReadBegins();
        crls[d] = {read, ReadCrlFolder(d)};
      } catch (const Failure&) {
      }
    }
    auto l = Lock();
    for (auto& [d, c] : cas) KeepCaFolder(d, c.first, std::move(c.second));
    for (auto& [d, c] : crls) KeepCrlFolder(d, c.first, std::move(c.second));
    Current().Clear();
    ForgetUnnamedFolders();
    TrustChanged();
  });
}
// The folder is read again and the session names it, as AddCAs.
CX_EXPORT int MP_CALL AddCRLs(const char* dir) {
  GUARD_CODE(const std::string native = NativePath(dir); const uint64_t read = FolderReadBegins();
             auto crls = ReadCrlFolder(native); auto l = Lock(); KeepCrlFolder(native, read, std::move(crls));
             Current().crlFolders.insert(native); TrustChanged());
}
CX_EXPORT char* MP_CALL GetCRLIssuer(const char* file) {
  return Guard<char*>(nullptr, [&] {
    Crl c = ParseCrl(ReadFileBytes(NativePath(file)));
    return DupText(BioText([&](BIO* b) {
      X509_NAME_print_ex(b, X509_CRL_get_issuer(c.get()), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    }));
  });
}

CX_EXPORT char* MP_CALL MP_GetCRLIssuerKey(const char* file, const char* caDir) {
  return Guard<char*>(nullptr, [&] {
    Require(file != nullptr, kNullPointer);
    return DupText(CrlIssuerKey(NativePath(file), caDir && *caDir ? NativePath(caDir) : std::string()));
  });
}

CX_EXPORT int MP_CALL GetCertificateInfoBufferEx(const void* cert, int length, MP_CERT_INFO* info) {
  GUARD_CODE(Require(info != nullptr, kNullPointer); Cert c = ParseCert(cert, length); FillCertInfo(c.get(), info));
}
CX_EXPORT int MP_CALL GetCertificateInfoEx(const char* file, MP_CERT_INFO* info) {
  GUARD_CODE(Require(info != nullptr, kNullPointer); Cert c = ReadCertFile(NativePath(file));
             FillCertInfo(c.get(), info));
}
CX_EXPORT void MP_CALL FreeCertificateInfo(MP_CERT_INFO* info) {
  if (!info) return;
  for (char*& s : info->Slot) {
    std::free(s);
    s = nullptr;
  }
}
CX_EXPORT char* MP_CALL GetCertificateSerialBuffer(const void* cert, int length) {
  return Guard<char*>(nullptr, [&] {
    return DupText(SerialHex(X509_get0_serialNumber(ParseCert(cert, length).get())));
  });
}
CX_EXPORT char* MP_CALL GetCertificateSerial(const char* file) {
  return Guard<char*>(nullptr, [&] {
    return DupText(SerialHex(X509_get0_serialNumber(ReadCertFile(NativePath(file)).get())));
  });
}
CX_EXPORT char* MP_CALL GetCertPublicKeyAlgorithmBuffer(const void* cert, int length) {
  return Guard<char*>(nullptr, [&] {
    Cert c = ParseCert(cert, length);
    return DupText(AlgorithmName(X509_get_X509_PUBKEY(c.get())));
  });
}
static void PutName(const X509_NAME* name, void** data, int* length);

CX_EXPORT void* MP_CALL MP_GetCertificateContext(int source, int length, const void* data) {
  return Guard<void*>(nullptr, [&] { return static_cast<void*>(CertFromSource(source, data, length).release()); });
}
CX_EXPORT void MP_CALL MP_FreeCertificateContext(void* ctx) { X509_free(static_cast<X509*>(ctx)); }
CX_EXPORT int MP_CALL MP_GetCertificateContextParam(void* ctx, int kind, int*, void** data, int* length) {
  GUARD_CODE(Require(ctx && data && length, kNullPointer); X509* c = static_cast<X509*>(ctx);
             PutName(kind == 7 ? X509_get_subject_name(c) : kind == 8 ? X509_get_issuer_name(c) : nullptr, data, length));
}
// An encoded X.509 name (DER) as the library's name routines take it.
using Name = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
static Name DecodeName(const void* name, int length) {
  Require(name && length > 0, kNullPointer);
  const unsigned char* p = static_cast<const unsigned char*>(name);
  Name n(d2i_X509_NAME(nullptr, &p, length));
  ERR_clear_error();
  Require(n != nullptr, kAsn1Decode);
  return n;
}
// The attribute's value as UTF-8, a copy the caller frees with FreeBuffer.
static char* EntryValue(const X509_NAME_ENTRY* entry) {
  unsigned char* s = nullptr;
  int len = ASN1_STRING_to_UTF8(&s, X509_NAME_ENTRY_get_data(entry));
  Require(len >= 0, kAsn1Decode);
  std::string v(reinterpret_cast<char*>(s), size_t(len));
  OPENSSL_free(s);
  return DupText(v);
}
// The attribute at an index of the name (every attribute of every RDN, in
// order); 206 past the last one.
static const X509_NAME_ENTRY* EntryAt(const X509_NAME* name, int index) {
  Require(index >= 0 && index < X509_NAME_entry_count(name), 206);
  return X509_NAME_get_entry(name, index);
}
CX_EXPORT char* MP_CALL GetX509NameAttribute(const void* name, int length, const char* oid) {
  return Guard<char*>(nullptr, [&] {
    Require(oid != nullptr, kNullPointer);
    Name n = DecodeName(name, length);
    std::unique_ptr<ASN1_OBJECT, OsslFree<ASN1_OBJECT_free>> obj(OBJ_txt2obj(oid, 1));
    Require(obj != nullptr, kParamNotFound);
    int i = X509_NAME_get_index_by_OBJ(n.get(), obj.get(), -1);
    Require(i >= 0, kParamNotFound);
    return EntryValue(X509_NAME_get_entry(n.get(), i));
  });
}
// The number of attributes; 0 with the code in GetMessageProLastError when
// the name does not decode.
CX_EXPORT int MP_CALL GetX509NameAttributeNumber(const void* name, int length) {
  return Guard(0, [&] { return X509_NAME_entry_count(DecodeName(name, length).get()); });
}
// The dotted OID of the attribute at the index.
CX_EXPORT char* MP_CALL GetX509NameAttributeOID(const void* name, int length, int index) {
  return Guard<char*>(nullptr, [&] {
    Name n = DecodeName(name, length);
    char oid[128];
    int len = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(EntryAt(n.get(), index)), 1);
    Require(len > 0 && len < int(sizeof oid), kAsn1Decode);
    return DupText(oid);
  });
}
CX_EXPORT char* MP_CALL GetX509NameAttributeValue(const void* name, int length, int index) {
  return Guard<char*>(nullptr, [&] {
    Name n = DecodeName(name, length);
    return EntryValue(EntryAt(n.get(), index));
  });
}
// A certificate request in PEM or DER; 197 when it is neither. Callers
// take the engine first (Engine).
using Request = std::unique_ptr<X509_REQ, OsslFree<X509_REQ_free>>;
static Request ParseRequest(const void* request, int length) {
  Require(request && length > 0, kNullPointer);
  Bio b(BIO_new_mem_buf(request, length));
  Request r(PEM_read_bio_X509_REQ(b.get(), nullptr, cx::NoPassPhrase, nullptr));
  if (!r) {
    const unsigned char* p = static_cast<const unsigned char*>(request);
    r.reset(d2i_X509_REQ(nullptr, &p, length));
  }
  ERR_clear_error();
  Require(r != nullptr, 197);
  return r;
}
// An encoded name handed out as a copy the caller frees with FreeBuffer.
static void PutName(const X509_NAME* name, void** data, int* length) {
  Require(name != nullptr, 205);
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  Require(n > 0, kAsn1Encode);
  void* copy = std::malloc(size_t(n));
  if (copy) std::memcpy(copy, der, size_t(n));
  OPENSSL_free(der);
  Require(copy != nullptr, kNoMemory);
  *data = copy;
  *length = n;
}

CX_EXPORT int MP_CALL GetRequestInfoBuffer(const void* request, int length, MP_REQUEST_INFO* info) {
  GUARD_CODE(Require(request && length > 0 && info, kNullPointer); Engine();
             Request r = ParseRequest(request, length); MP_REQUEST_INFO out{};
             out.Slot[MP_REQ_KEY_TEXT] = DupText(KeyText(X509_REQ_get_X509_PUBKEY(r.get()), X509_REQ_get0_pubkey(r.get()), 197));
             out.Slot[MP_REQ_FULL_TEXT] = DupText(BioText([&](BIO* bio) { X509_REQ_print(bio, r.get()); }));
             *info = out);
}
// Request contexts: a request from a buffer (source 4); kind 7 gives the
// encoded subject. No sign-tool attribute is kept (kind 8: 205).
CX_EXPORT void* MP_CALL MP_GetRequestContext(int source, int length, const void* data) {
  return Guard<void*>(nullptr, [&] {
    Require(source == MP_SOURCE_BUFFER, kParamNotFound);
    Engine();
    return static_cast<void*>(ParseRequest(data, length).release());
  });
}
CX_EXPORT void MP_CALL MP_FreeRequestContext(void* ctx) { X509_REQ_free(static_cast<X509_REQ*>(ctx)); }
CX_EXPORT int MP_CALL MP_GetRequestContextParam(void* ctx, int kind, int*, void** data, int* length) {
  GUARD_CODE(Require(ctx && data && length, kNullPointer);
             PutName(kind == 7 ? X509_REQ_get_subject_name(static_cast<X509_REQ*>(ctx)) : nullptr, data, length));
}

CX_EXPORT void MP_CALL FreeRequestInfo(MP_REQUEST_INFO* info) {
  if (!info) return;
  for (char*& s : info->Slot) {
    std::free(s);
    s = nullptr;
  }
}

// ---- Signing and verification ----

// Completes a signed message whose one signer is added: the content is
// hashed here (see ContentDigest), its digest and type go into the signed
// attributes, and the signature covers those. The message is left without
// its content (detached); PutAttached writes the attached form around the
// caller's data. The caller's data is read where it is and never copied.
static void SignContent(CMS_ContentInfo* cms, CMS_SignerInfo* si, const void* in, size_t size) {
  const auto* data = static_cast<const unsigned char*>(in);
  Require(CMS_get0_content(cms) != nullptr, 119);
  Require(CMS_set_detached(cms, 1) == 1, 119);
  unsigned char digest[kMaxDigest];
  const unsigned n = ContentDigest(SignerDigestNid(si), data, size, digest);
  if (n == 0) FailWithOpensslReason(119);
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest, int(n)) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_SignerInfo_sign(si) != 1)
    FailWithOpensslReason(119);
}

// One DER element of a message this library encoded: where its content
// starts and how long it is. Definite lengths only, as i2d writes them.
namespace {
struct DerElement {
  size_t content = 0;
  size_t length = 0;
  size_t end() const { return content + length; }
};
}  // namespace
static DerElement ReadElement(const std::vector<unsigned char>& der, size_t at, size_t limit, unsigned char tag) {
  cx::TDerElement e;
  Require(limit <= der.size() && cx::ReadDerElement(der.data(), at, limit, e) && e.Tag == tag, kAsn1Encode);
  return DerElement{e.ContentAt(), e.Length};
}

// The attached form of a signed message whose detached DER is `detached`:
// the same bytes i2d writes for the message with the content in it, that
// is the content's OCTET STRING in the encapsulated content info behind
// its type, and the lengths of the elements around it grown to hold it.
// Written into out (room *outLength) with the content moved from in, which
// may be the same buffer: nothing but the headers and the signer part is
// ever held a second time.
static void PutAttached(const std::vector<unsigned char>& detached, const void* in, size_t size, void* out,
                        int* outLength) {
  Require(out != nullptr && outLength != nullptr, kNullPointer);
  // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms,
  // encapContentInfo { eContentType }, ... } }.
  const size_t all = detached.size();
  const DerElement info = ReadElement(detached, 0, all, 0x30);
  const DerElement type = ReadElement(detached, info.content, info.end(), 0x06);
  const DerElement explicit0 = ReadElement(detached, type.end(), info.end(), 0xA0);
  const DerElement signedData = ReadElement(detached, explicit0.content, explicit0.end(), 0x30);
  const DerElement version = ReadElement(detached, signedData.content, signedData.end(), 0x02);
  const DerElement digests = ReadElement(detached, version.end(), signedData.end(), 0x31);
  const DerElement encap = ReadElement(detached, digests.end(), signedData.end(), 0x30);
  const DerElement eType = ReadElement(detached, encap.content, encap.end(), 0x06);
  Require(eType.end() == encap.end() && info.end() == all, kAsn1Encode);
  // Each enclosing length grows by what the element inside it grew.
  const size_t octets = cx::DerHeaderSize(size) + size;
  const size_t eContent = cx::DerHeaderSize(octets) + octets;
  const size_t encapLength = encap.length + eContent;
  const size_t grownEncap = cx::DerHeaderSize(encapLength) + encapLength - (encap.end() - digests.end());
  const size_t signedLength = signedData.length + grownEncap;
  const size_t grownSigned = cx::DerHeaderSize(signedLength) + signedLength - (signedData.end() - explicit0.content);
  const size_t explicitLength = explicit0.length + grownSigned;
  const size_t grownExplicit = cx::DerHeaderSize(explicitLength) + explicitLength - (explicit0.end() - type.end());
  const size_t infoLength = info.length + grownExplicit;
  const size_t total = cx::DerHeaderSize(infoLength) + infoLength;
  Require(total <= size_t(std::numeric_limits<int>::max()), kAsn1Encode);
  if (*outLength < 0 || size_t(*outLength) < total) {
    *outLength = int(total);
    Fail(kBufferSmall);
  }
  std::vector<uint8_t> head;
  cx::AppendDerHeader(head, 0x30, infoLength);
  head.insert(head.end(), detached.begin() + std::ptrdiff_t(info.content), detached.begin() + std::ptrdiff_t(type.end()));
  cx::AppendDerHeader(head, 0xA0, explicitLength);
  cx::AppendDerHeader(head, 0x30, signedLength);
  head.insert(head.end(), detached.begin() + std::ptrdiff_t(signedData.content),
              detached.begin() + std::ptrdiff_t(digests.end()));
  cx::AppendDerHeader(head, 0x30, encapLength);
  head.insert(head.end(), detached.begin() + std::ptrdiff_t(encap.content), detached.begin() + std::ptrdiff_t(encap.end()));
  cx::AppendDerHeader(head, 0xA0, octets);
  cx::AppendDerHeader(head, 0x04, size);
  const size_t tail = all - encap.end();
  Require(head.size() + size + tail == total, kAsn1Encode);
  auto* o = static_cast<unsigned char*>(out);
  std::memmove(o + head.size(), in, size);
  std::memcpy(o, head.data(), head.size());
  std::memcpy(o + head.size() + size, detached.data() + encap.end(), tail);
  *outLength = int(total);
}

CX_EXPORT void* MP_CALL GetSignCTX(void) { return new (std::nothrow) SignCtx; }
CX_EXPORT void MP_CALL FreeSignCTX(void* ctx) { delete static_cast<SignCtx*>(ctx); }
CX_EXPORT int MP_CALL AddSigner(void* ctx, int source, const void* data, int length) {
  GUARD_CODE(Require(ctx != nullptr, kNullPointer); Cert c = CertFromSource(source, data, length);
             CertPublicKey(c.get(), kSignerCertRead);
             static_cast<SignCtx*>(ctx)->signers.push_back(std::move(c)));
}

CX_EXPORT int MP_CALL SignBufferEx(void* ctx, const void* in, int inLength, void* out, int* outLength, int detach) {
  GUARD_CODE(
      Require(ctx && in && inLength > 0 && out && outLength, kNullPointer);
      SignCtx& s = *static_cast<SignCtx*>(ctx); Require(!s.signers.empty(), kSignerInfo);
      // The settings and the key are taken under the lock; the signature is
      // made without it (the key is a counted reference of its own).
      X509* cert = s.signers.front().get(); Pkey key = SharedKeyForCert(cert); Require(key != nullptr, kKeyNotLoaded);
      std::string digest; bool insertCertificate = false; {
        auto l = ReadLock();
        digest = St().digest;
        insertCertificate = St().insertCertificate;
      } const EVP_MD* md = nullptr;
      if (strcasecmp(digest.c_str(), "SHA1") == 0) {
        Require(EVP_PKEY_get_base_id(key.get()) != NID_id_GostR3410_2001, kDigestAlg);
        md = EVP_sha1();
      } unsigned flags = CMS_BINARY | CMS_PARTIAL | (detach ? CMS_DETACHED : 0u) | (insertCertificate ? 0u : CMS_NOCERTS);
      Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags)); Require(cms != nullptr, kNoMemory);
      CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key.get(), md, flags);
      if (si == nullptr) FailWithOpensslReason(kSignerInfo); SignContent(cms.get(), si, in, size_t(inLength));
      ERR_clear_error(); if (detach) PutOut(ToDer(cms.get()), out, outLength);
      else PutAttached(ToDer(cms.get()), in, size_t(inLength), out, outLength));
}

// The signature of a signer without signed attributes, checked over the
// content's GOST R 34.11-94 digest as CMS_verify checks it.
static void VerifyOverDigest(CMS_SignerInfo* si, const unsigned char* digest, unsigned n) {
  EVP_PKEY* key = nullptr;
  CMS_SignerInfo_get0_algs(si, &key, nullptr, nullptr, nullptr);
  Require(key != nullptr, kSignerInfo);
  const EVP_MD* md = Gost94Digest();
  const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
  std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (md == nullptr || sig == nullptr || ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
    FailWithOpensslReason(kSignatureBad);
  if (EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)), digest, n) != 1) {
    ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
    ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
    FailWithOpensslReason(kSignatureBad);
  }
}

// Checks a signed message whose content is hashed here (see OwnDigest):
// every signer found, the signature over its signed attributes valid and
// their message digest the content's, or, for a signer without signed
// attributes, its signature valid over the content's digest. Answers false,
// having checked nothing, for a message it leaves to CMS_verify: no
// content, or a signer with another digest algorithm. Fails as CMS_verify
// would otherwise.
static bool VerifyContent(CMS_ContentInfo* cms, STACK_OF(X509)* certs, const void* data, int dataLength, SignCtx& s,
                          int extract, void* out, int* outLength) {
  const unsigned char* content = static_cast<const unsigned char*>(data);
  size_t size = data ? size_t(dataLength) : 0;
  if (!data) {
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms);
    if (pos == nullptr || *pos == nullptr) return false;
    content = ASN1_STRING_get0_data(*pos);
    size = size_t(ASN1_STRING_length(*pos));
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  const int count = sk_CMS_SignerInfo_num(infos);
  int found = 0;
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    if (!OwnDigest(SignerDigestNid(si), size)) return false;
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
    if (signer) ++found;
  }
  if (found != count) found += CMS_set1_signers_certs(cms, certs, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  if (found != count) {
    ERR_raise(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
    FailWithOpensslReason(kSignerNotFound);
  }
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) != 1) FailWithOpensslReason(kSignatureBad);
  }
  unsigned char digest[kMaxDigest];
  const unsigned n = ContentDigest(NID_id_GostR3411_94, content, size, digest);
  Require(n != 0, kSignatureBad);
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    if (CMS_signed_get_attr_count(si) < 0) {
      VerifyOverDigest(si, digest, n);
      continue;
    }
    const auto* md = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (md == nullptr) {
      ERR_raise(ERR_LIB_CMS, CMS_R_NO_MSGSIGDIGEST);
      FailWithOpensslReason(kSignatureBad);
    }
    if (size_t(ASN1_STRING_length(md)) != n || std::memcmp(ASN1_STRING_get0_data(md), digest, n) != 0) {
      ERR_raise(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
      ERR_raise(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
      FailWithOpensslReason(kSignatureBad);
    }
  }
  STACK_OF(X509)* signerCerts = CMS_get0_signers(cms);
  CertStack hold(signerCerts);
  Require(signerCerts != nullptr, kSignerInfo);
  for (int i = 0; i < sk_X509_num(signerCerts); ++i)
    s.statuses.push_back(CheckCertificate(sk_X509_value(signerCerts, i), certs));
  if (extract) PutOut(std::vector<unsigned char>(content, content + size), out, outLength);
  for (int st : s.statuses) Require(st == 0, st);
  return true;
}

CX_EXPORT int MP_CALL CheckBufferSignEx(void* ctx, const void* in, int inLength, void* out, int* outLength,
                                        int extract, const void* data, int dataLength) {
  GUARD_CODE(
      Require(ctx && in && inLength > 0, kNullPointer); SignCtx& s = *static_cast<SignCtx*>(ctx);
      s.statuses.clear(); Cms cms = ParseCms(in, inLength); Require(cms != nullptr, kAsn1Decode);
      Require(OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed, kNotSigned);
      Require(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) > 0, kNoSignatures);
      CertStack certs(sk_X509_new_null()); for (auto& c : s.signers) sk_X509_push(certs.get(), c.get());
      // Detached content behind a filter: CMS_verify leaks its copy of a
      // bare memory BIO whose digest algorithm it does not know.
      cx::TBioChain content; if (data) {
        Require(dataLength >= 0, kNullPointer);
        content = cx::DetachedContentBio(data, size_t(dataLength)); Require(content != nullptr, kNoMemory);
      }
      if (VerifyContent(cms.get(), certs.get(), data, dataLength, s, extract, out, outLength)) return;
      // The content is written out only when the caller takes it.
      Bio outBio(extract ? BIO_new(BIO_s_mem()) : nullptr);
      if (CMS_verify(cms.get(), certs.get(), nullptr, content.get(), outBio.get(),
                     CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        const unsigned long e = ERR_peek_last_error();
        FailWithOpensslReason(ERR_GET_REASON(e) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND ? kSignerNotFound
                                                                                      : kSignatureBad);
      } STACK_OF(X509)* signerCerts = CMS_get0_signers(cms.get());
      CertStack hold(signerCerts); Require(signerCerts != nullptr, kSignerInfo);
      for (int i = 0; i < sk_X509_num(signerCerts); ++i)
          s.statuses.push_back(CheckCertificate(sk_X509_value(signerCerts, i), certs.get()));
      if (extract) PutOut(BioBytes(outBio.get()), out, outLength);
      for (int st : s.statuses) Require(st == 0, st));
}
CX_EXPORT int MP_CALL GetSignatureCount(void* ctx) {
  return ctx ? int(static_cast<SignCtx*>(ctx)->statuses.size()) : 0;
}
CX_EXPORT int MP_CALL GetSignatureStatus(void* ctx, int index) {
  if (!ctx) return kNullPointer;
  auto& st = static_cast<SignCtx*>(ctx)->statuses;
  return index >= 0 && size_t(index) < st.size() ? st[size_t(index)] : 206;
}

CX_EXPORT int MP_CALL GetPKCS7TypeBufferEx(const void* in, int length, int* type, void** pkcs7) {
  GUARD_CODE(Require(in && length > 0 && type && pkcs7, kNullPointer); Cms cms = ParseCms(in, length);
             Require(cms != nullptr, kAsn1Decode); int nid = OBJ_obj2nid(CMS_get0_type(cms.get()));
             *type = nid == NID_pkcs7_signed ? MP_PKCS7_SIGNED : nid == NID_pkcs7_enveloped ? MP_PKCS7_ENVELOPED : 0;
             Require(*type != 0, kUnknownPkcs7); *pkcs7 = cms.release());
}
CX_EXPORT void MP_CALL FreePKCS7CTX(void* pkcs7) { CMS_ContentInfo_free(static_cast<CMS_ContentInfo*>(pkcs7)); }
CX_EXPORT int MP_CALL GetPKCS7SignatureNumber(void* pkcs7) {
  if (!pkcs7) return 0;
  return sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(static_cast<CMS_ContentInfo*>(pkcs7)));
}
CX_EXPORT char* MP_CALL GetPKCS7SignatureSerial(void* pkcs7, int index) {
  return Guard<char*>(nullptr, [&] {
    Require(pkcs7 != nullptr, kNullPointer);
    auto* infos = CMS_get0_SignerInfos(static_cast<CMS_ContentInfo*>(pkcs7));
    Require(index >= 0 && index < sk_CMS_SignerInfo_num(infos), 206);
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    Require(CMS_SignerInfo_get0_signer_id(sk_CMS_SignerInfo_value(infos, index), &keyid, &issuer, &serial) == 1 &&
                serial != nullptr,
            kSignerInfo);
    return DupText(SerialHex(serial));
  });
}
CX_EXPORT int MP_CALL GetPKCS7Param(void* pkcs7, int kind, void** data, int* length) {
  GUARD_CODE(Require(pkcs7 && data && length, kNullPointer); Require(kind == MP_PKCS7_PARAM_SIGNATURE, 206);
             auto* infos = CMS_get0_SignerInfos(static_cast<CMS_ContentInfo*>(pkcs7));
             Require(sk_CMS_SignerInfo_num(infos) > 0, kNoSignatures);
             ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(infos, 0));
             int n = ASN1_STRING_length(sig); void* copy = std::malloc(size_t(n > 0 ? n : 1));
             Require(copy != nullptr, kNoMemory); std::memcpy(copy, ASN1_STRING_get0_data(sig), size_t(n));
             *data = copy; *length = n);
}

// ---- Envelopes ----

CX_EXPORT void* MP_CALL GetCipherCTX(void) { return new (std::nothrow) CipherCtx; }
CX_EXPORT void MP_CALL FreeCipherCTX(void* ctx) { delete static_cast<CipherCtx*>(ctx); }
CX_EXPORT int MP_CALL AddRecipient(void* ctx, int source, const void* data, int length) {
  GUARD_CODE(Require(ctx != nullptr, kNullPointer); Cert c = CertFromSource(source, data, length);
             CertPublicKey(c.get(), kRecipientCertRead);
             static_cast<CipherCtx*>(ctx)->recipients.push_back(std::move(c)));
}
CX_EXPORT int MP_CALL EncryptBuffer(void* ctx, const void* in, int inLength, void* out, int* outLength) {
  GUARD_CODE(
      Require(ctx && in && inLength > 0 && out && outLength, kNullPointer);
      CipherCtx& c = *static_cast<CipherCtx*>(ctx); Require(!c.recipients.empty(), kRecipientInfo);
      std::string cipherName; {
        auto l = ReadLock();
        cipherName = St().cipher;
      } const EVP_CIPHER* cipher = CipherByName(cipherName); Require(cipher != nullptr, kCipherAlg);
      // Read where it is: the output is written once the envelope is complete.
      Bio bio(BIO_new_mem_buf(in, inLength)); Require(bio != nullptr, kNoMemory);
      Cms cms(CMS_encrypt(nullptr, bio.get(), cipher, CMS_BINARY | CMS_PARTIAL)); Require(cms != nullptr, kNoMemory);
      // Each recipient's key context is made at once and told the content
      // cipher: the GOST key transport derives its parameters from it.
      for (auto& r : c.recipients) {
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), r.get(), CMS_BINARY | CMS_KEY_PARAM);
        EVP_PKEY_CTX* pctx = ri ? CMS_RecipientInfo_get0_pkey_ctx(ri) : nullptr;
        int res = pctx ? EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_CIPHER, EVP_CIPHER_get_nid(cipher), nullptr) : 0;
        if (res <= 0 && res != -2) {
          ERR_clear_error();
          Fail(kCipherForRecipient);
        }
      }
      bool ok = CMS_final(cms.get(), bio.get(), nullptr, CMS_BINARY) == 1; ERR_clear_error();
      Require(ok, kCipherForRecipient); PutOut(ToDer(cms.get()), out, outLength));
}
// The envelope is opened in the output, which may be the input itself
// (the engine opens envelopes in place): see CmsEnvelope.h.
CX_EXPORT int MP_CALL DecryptBuffer(const void* in, int inLength, void* out, int* outLength) {
  GUARD_CODE(
      Require(in && inLength > 0 && out && outLength, kNullPointer); EngineTaken();
      // The message is walked where it lies and its parts checked before
      // libcrypto or the GOST engine reads them (the engine takes GOST
      // 28147-89 parameters it cannot decode as decoded, and asserts the
      // lengths in a key transport); libcrypto sees only a small envelope
      // without key agreements and without the content. A message in BER
      // is walked as it lies too, its content read in its pieces; one in
      // PEM is decoded into one buffer and walked there.
      cx::TEnvelope envelope;
      const uint8_t* const message = static_cast<const uint8_t*>(in);
      cx::TEnvelope::TForm form = envelope.Read(message, size_t(inLength));
      if (form == cx::TEnvelope::TForm::NotDer) form = envelope.ReadOtherForm(message, size_t(inLength), true);
      ERR_clear_error();
      Require(form != cx::TEnvelope::TForm::NotDer && form != cx::TEnvelope::TForm::NotEnveloped, kNotEnveloped);
      Require(form == cx::TEnvelope::TForm::Sound, kDecrypt);
      // The keys as counted references: the envelope is opened without the lock.
      std::vector<Pkey> keys; {
        auto l = ReadLock();
        ForEachUsableKey([&](EVP_PKEY* k) {
          EVP_PKEY_up_ref(k);
          keys.emplace_back(k);
        });
      } const size_t room = *outLength < 0 ? 0 : size_t(*outLength);
      for (const Pkey& k : keys) {
        size_t size = 0;
        const cx::TEnvelope::TOpened opened = envelope.Open(k.get(), nullptr, static_cast<uint8_t*>(out), room, size);
        ERR_clear_error();
        if (opened == cx::TEnvelope::TOpened::NotAKey) continue;
        if (opened == cx::TEnvelope::TOpened::TooSmall) {
          *outLength = int(size);
          Fail(kBufferSmall);
        }
        Require(opened == cx::TEnvelope::TOpened::Done, kDecrypt);
        *outLength = int(size);
        return;
      } Fail(kDecrypt));
}

CX_EXPORT int MP_CALL CertAndRequestMatchBuffer(const void* cert, int certLength, const void* request,
                                                int requestLength) {
  return Guard(0, [&] {
    Cert c = ParseCert(cert, certLength);
    Engine();
    Request r = ParseRequest(request, requestLength);
    EVP_PKEY* certKey = CertPublicKey(c.get(), kCertRead);
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(r.get());
    Require(requestKey != nullptr, 197);
    int eq = EVP_PKEY_eq(certKey, requestKey);
    ERR_clear_error();
    if (eq != 1) SetLastError(155);
    return eq == 1 ? 1 : 0;
  });
}

// ---- Tokens ----

CX_EXPORT int MP_CALL TokenPinRequired(const char* path) {
  return Guard(0, [&] {
    Require(path != nullptr, kNullPointer);
    TokenInfo token;
    std::u16string rest;
    return FindToken(plat::AnsiToUtf16(path), token, rest) && !TokenLoggedIn(token) ? 1 : 0;
  });
}
// The token's name, serial or reader: without a buffer *length receives the
// text's length; with one (length + 1 bytes) the text and its zero.
CX_EXPORT int MP_CALL GetTokenInfo(const char* path, int type, char* buffer, int* length) {
  return GuardCode([&] {
    Require(path != nullptr && length != nullptr, kNullPointer);
    TokenInfo token;
    std::u16string rest;
    Require(FindToken(plat::AnsiToUtf16(path), token, rest), 169);
    Require(type == MP_TOKEN_NAME || type == MP_TOKEN_SERIAL || type == MP_TOKEN_READER, kParamNotFound);
    const std::string& text = type == MP_TOKEN_NAME ? token.name : type == MP_TOKEN_SERIAL ? token.serial : token.reader;
    if (!buffer) {
      *length = int(text.size());
      return;
    }
    if (*length < int(text.size())) {
      *length = int(text.size());
      Fail(kBufferSmall);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = int(text.size());
  });
}
// Non-zero for success.
CX_EXPORT int MP_CALL LogoutToken(const char* path) {
  return Guard(0, [&] {
    Require(path != nullptr, kNullPointer);
    TokenInfo token;
    std::u16string rest;
    Require(FindToken(plat::AnsiToUtf16(path), token, rest), 169);
    TokenLogout(token);
    return 1;
  });
}
CX_EXPORT int MP_CALL GetLastTokenError(void) { return LastError(); }

// ---- Entries no engine path calls here ----

#define MP_STUB_CODE(name, params) \
  CX_EXPORT int MP_CALL name params { return StubEntry(); }
#define MP_STUB_PTR(type, name, params) \
  CX_EXPORT type MP_CALL name params { return StubPointer<std::remove_pointer_t<type>>(); }
MP_STUB_CODE(PSE31_Generation, (const char*, int))
MP_STUB_CODE(GetSignatureCertInBuffer, (void*, int, void**, int*))
MP_STUB_CODE(GetCertificateBySerial, (const char*, void**, int*))
MP_STUB_PTR(char*, GetCertificateSubjectBuffer, (const void*, int))
// 1 when the token table holds a token of that type word in that slot.
CX_EXPORT int MP_CALL eTokenInserted(int slot) { return TokenInSlot("ETOKEN", slot) ? 1 : 0; }
CX_EXPORT int MP_CALL ruTokenInserted(int slot) { return TokenInSlot("RUTOKEN", slot) ? 1 : 0; }
CX_EXPORT int MP_CALL PKCS11TokenInserted(int slot) { return TokenInSlot("PKCS11", slot) ? 1 : 0; }
CX_EXPORT int MP_CALL iKeyInserted(int slot) { return TokenInSlot("IKEY", slot) ? 1 : 0; }
