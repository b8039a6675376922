// The library state, the GOST engine, certificates and key sets.
// The GOST engine is reached through the ENGINE interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mespro3_state.h"
#include "mespro3_tokens.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CipherParams.h"
#include "NoPassPhrase.h"
#include "RegularFile.h"
#include "SecureWipe.h"
#include "platform/platform.h"

namespace mespro {

namespace {
thread_local int tLastError = 0;
TWriterFirstSharedMutex gStateMutex;
std::atomic<State*> gState{nullptr};
std::mutex gEngineMutex;
// Whether this library has taken the GOST engine and set it up.
bool gEngineTaken = false;
// The engine once taken and set up; nil again when OpenSSL ends.
std::atomic<ENGINE*> gTakenEngine{nullptr};
// The key file whose password was asked for last.
std::mutex gKeyFileForPasswordLock;
std::string gKeyFileForPassword;
}  // namespace

std::atomic<unsigned> gVerifyFlags{0x80000000u};
std::atomic<MP_PASSWORD_CALLBACK> gPasswordCallback{nullptr};
std::atomic<MP_KEY_ERROR_CALLBACK> gKeyErrorCallback{nullptr};
std::atomic<MP_PASSWORD_CALLBACK> gNewPasswordCallback{nullptr};

void Fail(int code) { throw Failure{code, {}}; }
void Fail(int code, std::string detail) { throw Failure{code, std::move(detail)}; }
void FailWithOpensslReason(int code) {
  const unsigned long e = ERR_peek_last_error();
  std::string detail;
  if (e != 0) {
    const char* lib = ERR_lib_error_string(e);
    const char* reason = ERR_reason_error_string(e);
    char number[32];
    std::snprintf(number, sizeof number, "reason %d", ERR_GET_REASON(e));
    detail = std::string(lib ? lib : "libcrypto") + ": " + (reason ? reason : number);
  }
  ERR_clear_error();
  Fail(code, std::move(detail));
}
void SetLastError(int code) { tLastError = code; }
int LastError() { return tLastError; }

namespace {
struct FailureRecord {
  int code = 0;
  std::string entry;
  std::string detail;
};
thread_local FailureRecord tFailure;
thread_local const char* tEntry = nullptr;

// What a code says, in words.
std::string CodeWords(int code) {
  if (code >= 2 && code <= 23)
    return std::string("the signer's certificate does not verify: ") + X509_verify_cert_error_string(code);
  switch (code) {
    case 0: return "no library call failed";
    case kNoMemory: return "out of memory";
    case kSignerCertRead: return "the signer's certificate cannot be read or has a public key that cannot be read";
    case kRecipientCertRead:
      return "the recipient's certificate cannot be read or has a public key that cannot be read";
    case kKeyNotGiven: return "no key file in the key set folder";
    case kKeyRead: return "the private key cannot be read (no or a wrong password, or a damaged key file)";
    case kDigestAlg: return "the digest algorithm does not suit the key";
    case kCipherAlg: return "unknown cipher algorithm";
    case kInputRead: return "the file cannot be read (missing, not a regular file, or larger than 64 MiB)";
    case kOutputWrite: return "the output file cannot be written";
    case kSignerInfo: return "no signer given, or the signer cannot be added to the message";
    case 119: return "the signed message cannot be completed";
    case kCipherForRecipient: return "the content key cannot be encrypted for a recipient";
    case kRecipientInfo: return "no recipient given";
    case kAsn1Encode: return "the message cannot be encoded";
    case kAsn1Decode: return "the data is not the DER or PEM structure expected";
    case kUnknownPkcs7: return "the message is neither signed nor enveloped data";
    case kDecrypt: return "no loaded private key opens the envelope";
    case kNoSignatures: return "the message has no signatures";
    case kSignerNotFound: return "no certificate of the signer was given";
    case kNotEnveloped: return "the message is not enveloped data";
    case kCrlRead: return "the CRL cannot be read";
    case kCrlNotComplete: return "the CRL is a delta CRL, not a complete one";
    case kNullPointer: return "a parameter is nil or a length is not positive";
    case kBufferSmall: return "the output buffer is too small";
    case kNotSigned: return "the message is not signed data";
    case kSignatureBad:
      return "the signature does not match the data (the data or the signature was altered, or another key made it)";
    case kCertRead: return "the certificate cannot be read, or its public key cannot be read";
    case kFileNotFound: return "no file found";
    case kNotSupported: return "the entry is not supported";
    case kParamNotFound: return "the parameter was not found";
    case kInternal: return "internal failure";
    case kKeyNotLoaded: return "no loaded private key belongs to the certificate";
    default: return {};
  }
}
}  // namespace

EntryScope::EntryScope(const char* name) noexcept : previous(tEntry) { tEntry = name; }
EntryScope::~EntryScope() { tEntry = previous; }

void RecordFailure(int code, const std::string& detail) noexcept {
  try {
    tFailure.code = code;
    tFailure.entry = tEntry ? tEntry : "";
    tFailure.detail = detail;
  } catch (...) {
  }
}

void ForgetFailureIfNonePending() noexcept {
  if (tLastError == 0) tFailure.code = 0;
}

std::string FailureText() {
  const bool recorded = tFailure.code != 0;
  const int code = recorded ? tFailure.code : tLastError;
  std::string line = "Message-PRO error " + std::to_string(code);
  if (recorded && !tFailure.entry.empty()) line += " in " + tFailure.entry;
  const std::string words = CodeWords(code);
  if (!words.empty()) line += ": " + words;
  if (recorded && !tFailure.detail.empty()) line += " (OpenSSL: " + tFailure.detail + ")";
  return line;
}

std::string NativePath(const char* path) {
  Require(path != nullptr, kNullPointer);
  const std::u16string p = plat::AnsiToUtf16(path);
  TokenInfo token;
  std::u16string rest;
  if (FindToken(p, token, rest)) return TokenNativePath(token, rest);
  return plat::ToNativePath(p);
}

std::string KeyPath(const char* path) {
  Require(path != nullptr, kNullPointer);
  TokenInfo token;
  std::u16string rest;
  if (FindToken(plat::AnsiToUtf16(path), token, rest)) {
    EnsureTokenLogin(token, path);
    return TokenNativePath(token, rest);
  }
  return plat::ToNativePath(plat::AnsiToUtf16(path));
}

char* DupText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  Require(p != nullptr, kNoMemory);
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

std::shared_lock<TWriterFirstSharedMutex> ReadLock() { return std::shared_lock<TWriterFirstSharedMutex>(gStateMutex); }
std::unique_lock<TWriterFirstSharedMutex> Lock() { return std::unique_lock<TWriterFirstSharedMutex>(gStateMutex); }
bool HasState() { return gState.load() != nullptr; }
namespace {
State* MakeState() {
  static State* made = [] {
    State* s = new State;
    gState.store(s);
    return s;
  }();
  return made;
}
}  // namespace
State& St() { return *MakeState(); }

namespace {
// The session the calling thread selected; nil: the library-wide one.
thread_local Session* tSession = nullptr;
}  // namespace

Session& Current() { return tSession ? *tSession : St().library; }
bool LibraryWide() { return tSession == nullptr; }

void Session::Clear() {
  {
    std::lock_guard<std::mutex> last(lastKeyLock);
    lastKey.reset();
    lastKeyCert.reset();
  }
  keys.clear();
  cas.clear();
  caFolders.clear();
  crlFolders.clear();
  certificates.clear();
  trust.reset();
}

Session* OpenSession() {
  // A session is opened for the library's cryptography: the engine is
  // taken (and this library kept loaded, with its state) first.
  Engine();
  auto l = Lock();
  auto s = std::make_unique<Session>();
  St().sessions.insert(s.get());
  return s.release();
}

void CloseSession(Session* session) {
  if (!session) return;
  auto l = Lock();
  if (St().sessions.erase(session) == 0) return;
  if (tSession == session) tSession = nullptr;
  delete session;
  ForgetUnnamedFolders();
  TrustChanged();
}

Session* UseSession(Session* session) { return std::exchange(tSession, session); }

namespace {
bool gOpensslEnded = false;

// Runs when OpenSSL ends (at process exit, before its own cleanup): the keys,
// certificates and the GOST engine go while OpenSSL can still free them.
void ReleaseBeforeOpensslEnds() {
  {
    auto l = Lock();
    if (State* st = gState.load()) {
      // The keys' memory is cleared as they go.
      st->library.Clear();
      for (Session* s : st->sessions) s->Clear();
      st->caFolders.clear();
      st->crlFolders.clear();
    }
  }
  ForgetCertFiles();
  ForgetCrlFiles();
  std::lock_guard<std::mutex> lock(gEngineMutex);
  gTakenEngine.store(nullptr);
  if (gEngineTaken) cx::ReleaseGostEngine(true);
  gEngineTaken = false;
  gOpensslEnded = true;
}

// The GOST engine makes the curve of each parameter set once, when a key of
// that set is first decoded or made, and keeps it; threads that do that
// at the same moment each make one and all but one are lost. Every
// parameter set is made here once, before any decoding, so that keys are
// decoded from several threads at once afterwards.
void MakeGostCurves() {
  static const struct {
    int key;
    const char* set;
  } kSets[] = {
      {NID_id_GostR3410_2001, "A"},      {NID_id_GostR3410_2001, "B"},      {NID_id_GostR3410_2001, "C"},
      {NID_id_GostR3410_2001, "XA"},     {NID_id_GostR3410_2001, "XB"},     {NID_id_GostR3410_2001, "0"},
      {NID_id_GostR3410_2012_256, "A"},  {NID_id_GostR3410_2012_256, "B"},  {NID_id_GostR3410_2012_256, "C"},
      {NID_id_GostR3410_2012_256, "D"},  {NID_id_GostR3410_2012_256, "TCA"}, {NID_id_GostR3410_2012_256, "TCB"},
      {NID_id_GostR3410_2012_256, "TCC"}, {NID_id_GostR3410_2012_256, "TCD"}, {NID_id_GostR3410_2012_512, "A"},
      {NID_id_GostR3410_2012_512, "B"},  {NID_id_GostR3410_2012_512, "C"},
  };
  for (const auto& p : kSets) {
    std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_id(p.key, nullptr));
    EVP_PKEY* made = nullptr;
    if (ctx && EVP_PKEY_paramgen_init(ctx.get()) > 0 && EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", p.set) > 0)
      EVP_PKEY_paramgen(ctx.get(), &made);
    EVP_PKEY_free(made);
  }
  ERR_clear_error();
}

// OpenSSL keeps a pointer to the handler above until the process ends: the
// library stays mapped from then on.
void PinLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ReleaseBeforeOpensslEnds), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
}
}  // namespace

ENGINE* Engine() {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  Require(!gOpensslEnded, kInternal);
  ENGINE* e = cx::GostEngine();
  Require(e != nullptr, kInternal);
  if (!gEngineTaken) {
    // GOST digests and ciphers found by name or NID through the engine too.
    ENGINE_register_digests(e);
    ENGINE_register_ciphers(e);
    PinLibrary();
    OPENSSL_atexit(&ReleaseBeforeOpensslEnds);
    MakeGostCurves();
    gEngineTaken = true;
  }
  gTakenEngine.store(e);
  return e;
}

ENGINE* EngineTaken() {
  if (ENGINE* e = gTakenEngine.load()) return e;
  return Engine();
}

std::vector<unsigned char> ReadFileBytes(const std::string& nativePath) {
  // Regular files only (a device or a FIFO is refused without waiting on
  // it), and no more than the largest CRL a bank publishes.
  int64_t size = 0;
  const int fd = cx::OpenRegularFile(nativePath, &size);
  Require(fd >= 0, kInputRead);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Require(size >= 0 && size <= kMaxFileSize, kInputRead);
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    Require(n >= 0, kInputRead);
    if (n == 0) break;  // the file shrank while it was read
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

namespace {
// Certificates decoded from buffers, by their bytes (at most
// kMaxCertBuffers, emptied when full).
std::shared_mutex gCertBuffersLock;
std::map<std::string, Cert, std::less<>> gCertBuffers;
bool gCertBuffersGone = false;
struct CertBuffersEnd {
  ~CertBuffersEnd() {
    std::lock_guard<std::shared_mutex> lock(gCertBuffersLock);
    gCertBuffers.clear();
    gCertBuffersGone = true;
  }
} gCertBuffersEnd;
constexpr size_t kMaxCertBuffers = 256;

Cert DecodeCert(const void* data, int length) {
  Engine();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  Cert c(d2i_X509(nullptr, &p, length));
  if (!c) {
    Bio b(BIO_new_mem_buf(data, length));
    c.reset(PEM_read_bio_X509(b.get(), nullptr, cx::NoPassPhrase, nullptr));
  }
  ERR_clear_error();
  Require(c != nullptr, kCertRead);
  return c;
}
}  // namespace

Cert ParseCert(const void* data, int length) {
  Require(data != nullptr && length > 0, kNullPointer);
  const std::string_view bytes(static_cast<const char*>(data), size_t(length));
  {
    std::shared_lock<std::shared_mutex> lock(gCertBuffersLock);
    const auto at = gCertBuffers.find(bytes);
    if (at != gCertBuffers.end()) {
      X509_up_ref(at->second.get());
      return Cert(at->second.get());
    }
  }
  Cert c = DecodeCert(data, length);
  X509_up_ref(c.get());
  Cert kept(c.get());
  std::lock_guard<std::shared_mutex> lock(gCertBuffersLock);
  if (!gCertBuffersGone) {
    if (gCertBuffers.size() >= kMaxCertBuffers) gCertBuffers.clear();
    gCertBuffers.emplace(std::string(bytes), std::move(kept));
  }
  return c;
}

namespace {
Cert ShareCert(const Cert& c) {
  X509_up_ref(c.get());
  return Cert(c.get());
}
// Certificates read from files, decoded once while the file stays the same.
TFileCache<Cert, &ShareCert> gCertFiles(256);
}  // namespace

Cert ReadCertFile(const std::string& nativePath) {
  return gCertFiles.Get(nativePath, [](const std::string& path) {
    std::vector<unsigned char> b = ReadFileBytes(path);
    Require(!b.empty(), kCertRead);
    return ParseCert(b.data(), int(b.size()));
  });
}

void ForgetCertFiles() {
  gCertFiles.Forget();
  std::lock_guard<std::shared_mutex> lock(gCertBuffersLock);
  if (!gCertBuffersGone) gCertBuffers.clear();
}

std::string SerialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  Require(bn != nullptr, kNoMemory);
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  Require(hex != nullptr, kNoMemory);
  std::string s(hex);
  OPENSSL_free(hex);
  return s;
}

EVP_PKEY* CertPublicKey(X509* cert, int code) {
  Require(cert != nullptr, code);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  Require(key != nullptr, code);
  return key;
}

Cert CertFromSource(int source, const void* data, int length) {
  Require(data != nullptr, kNullPointer);
  switch (source) {
    case MP_SOURCE_FILE:
      return ReadCertFile(NativePath(static_cast<const char*>(data)));
    case MP_SOURCE_BUFFER:
      return ParseCert(data, length);
    case MP_SOURCE_SERIAL: {
      std::string serial(static_cast<const char*>(data));
      auto l = ReadLock();
      for (auto& c : Current().certificates)
        if (strcasecmp(SerialHex(X509_get0_serialNumber(c.get())).c_str(), serial.c_str()) == 0) {
          X509_up_ref(c.get());
          return Cert(c.get());
        }
      Fail(kSignerCertRead);
    }
    default:
      Fail(kNullPointer);
  }
}

std::vector<std::string> KeyFiles(const std::string& nativeDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  auto scan = [&](const fs::path& dir, bool descend) {
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return std::make_pair(entries, descend);
  };
  auto [top, unused] = scan(nativeDir, true);
  (void)unused;
  for (const auto& p : top) {
    if (fs::is_regular_file(p, ec) && strcasecmp(p.extension().string().c_str(), ".key") == 0)
      files.push_back(p.string());
  }
  for (const auto& p : top) {
    if (!fs::is_directory(p, ec)) continue;
    auto [sub, u2] = scan(p, false);
    (void)u2;
    for (const auto& q : sub)
      if (fs::is_regular_file(q, ec) && strcasecmp(q.extension().string().c_str(), ".key") == 0)
        files.push_back(q.string());
  }
  return files;
}

namespace {
// Zeroes a key file's bytes (its private key block) whatever way the scope
// is left.
struct WipeOnExit {
  std::vector<unsigned char>& bytes;
  ~WipeOnExit() { SecureZero(bytes.data(), bytes.size()); }
};
}  // namespace

Pkey KeyFilePublicKey(const std::string& nativeFile) {
  Engine();
  std::vector<unsigned char> b;
  WipeOnExit wipe{b};
  try {
    b = ReadFileBytes(nativeFile);
  } catch (const Failure&) {
    return nullptr;
  }
  Bio bio(BIO_new_mem_buf(b.data(), int(b.size())));
  // The reader would also try the private key block, asking for its
  // password on the terminal: it gets none.
  Pkey k(PEM_read_bio_PUBKEY(bio.get(), nullptr, cx::NoPassPhrase, nullptr));
  ERR_clear_error();
  return k;
}

namespace {
[[noreturn]] void KeyRefused(const std::string& name) {
  if (MP_KEY_ERROR_CALLBACK cb = gKeyErrorCallback.load()) cb(kKeyRead, name.c_str());
  Fail(kKeyRead);
}
}  // namespace

Pkey LoadKeyFile(const std::string& nativeFile, const std::string& displayName) {
  Engine();
  std::vector<unsigned char> b = ReadFileBytes(nativeFile);
  WipeOnExit wipe{b};
  Require(!b.empty(), kKeyRead);
  const bool encrypted =
      std::search(b.begin(), b.end(), std::begin("ENCRYPTED PRIVATE KEY"),
                  std::end("ENCRYPTED PRIVATE KEY") - 1) != b.end();
  std::vector<char, TWipingAllocator<char>> password;
  if (encrypted) {
    // Its cipher and parameters are checked before the password is asked
    // for, and before libcrypto or the GOST engine reads them.
    if (!cx::PemKeyCipherSound(b.data(), b.size())) KeyRefused(displayName);
    MP_PASSWORD_CALLBACK cb = gPasswordCallback.load();
    if (!cb) KeyRefused(displayName);
    constexpr int kMax = 256;
    password.assign(kMax + 1, '\0');
    {
      std::lock_guard<std::mutex> lock(gKeyFileForPasswordLock);
      gKeyFileForPassword = displayName;
    }
    int n = cb(password.data(), kMax, 0, displayName.c_str());
    if (n <= 0) KeyRefused(displayName);
    password[std::min(n, kMax)] = '\0';
  }
  Bio bio(BIO_new_mem_buf(b.data(), int(b.size())));
  // The password goes through a callback of our own: OpenSSL's default one
  // would prompt on the terminal after a wrong password.
  pem_password_cb* givePassword = [](char* buf, int size, int, void* u) -> int {
    const char* pw = static_cast<const char*>(u);
    int n = int(std::strlen(pw));
    if (n > size) return -1;
    std::memcpy(buf, pw, size_t(n));
    return n;
  };
  password.push_back('\0');
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, givePassword, password.data()));
  ERR_clear_error();
  if (!k) KeyRefused(displayName);
  return k;
}

std::string KeyFileForPassword() {
  std::lock_guard<std::mutex> lock(gKeyFileForPasswordLock);
  return gKeyFileForPassword;
}

void AddKeys(std::vector<LoadedKey> keys) {
  auto l = Lock();
  Session& session = Current();
  for (auto& k : keys) session.keys[k.file] = std::move(k);
  // A key it replaces is not held on by the last match either.
  std::lock_guard<std::mutex> last(session.lastKeyLock);
  session.lastKey.reset();
  session.lastKeyCert.reset();
}

Pkey SharedKeyForCert(X509* cert) {
  auto l = ReadLock();
  Session& st = Current();
  std::lock_guard<std::mutex> last(st.lastKeyLock);
  // The last match, while its certificate object is the one asked for and
  // its key is still usable (both are held, so neither address is reused).
  EVP_PKEY* key = nullptr;
  if (st.lastKeyCert.get() == cert && st.lastKey)
    ForEachUsableKey([&](EVP_PKEY* k) {
      if (k == st.lastKey.get()) key = k;
    });
  if (!key) {
    key = KeyForCert(cert);
    st.lastKeyCert.reset();
    st.lastKey.reset();
    if (key) {
      X509_up_ref(cert);
      st.lastKeyCert.reset(cert);
      EVP_PKEY_up_ref(key);
      st.lastKey.reset(key);
    }
  }
  if (key) EVP_PKEY_up_ref(key);
  return Pkey(key);
}

EVP_PKEY* KeyForCert(X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) return nullptr;
  EVP_PKEY* found = nullptr;
  ForEachUsableKey([&](EVP_PKEY* k) {
    if (!found && EVP_PKEY_eq(k, pub) == 1) found = k;
  });
  ERR_clear_error();
  return found;
}

const EVP_CIPHER* CipherByName(const std::string& name) {
  if (strcasecmp(name.c_str(), "RUS-GAMMAR") == 0) return ENGINE_get_cipher(Engine(), NID_id_Gost28147_89);
  if (strcasecmp(name.c_str(), "DES-EDE3-CBC") == 0) return EVP_des_ede3_cbc();
  return nullptr;
}

}  // namespace mespro
