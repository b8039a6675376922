// OpenSSL objects of the library state and the helpers the entries share.
#pragma once

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "CrlFacts.h"
#include "GostEngine.h"
#include "RWSyncs.h"
#include "RegularFile.h"
#include "mespro3_core.h"

namespace mespro {

template <auto Free>
using OsslFree = cx::TOsslFree<Free>;
using Pkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, OsslFree<X509_free>>;
using Crl = std::unique_ptr<X509_CRL, OsslFree<X509_CRL_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, OsslFree<CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, OsslFree<BIO_free>>;
using Store = std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>>;
struct CertStackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};
// A stack that does not own its certificates.
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

struct Trust;
struct CrlData;

// A key loaded from one key file.
struct LoadedKey {
  Pkey key;
  std::string file;
};

// What one caller added: an engine context's session, or the library-wide
// session of the callers that select none. Read under the state lock held
// shared, changed under it held exclusive.
struct Session {
  std::map<std::string, LoadedKey> keys;  // by key file
  // The certificate and key of the last SharedKeyForCert match, under
  // lastKeyLock (the state lock held shared or exclusive besides).
  std::mutex lastKeyLock;
  Cert lastKeyCert;
  Pkey lastKey;
  std::vector<Cert> cas;           // AddCAFromBuffer
  std::set<std::string> caFolders;   // AddCAs, by native path
  std::set<std::string> crlFolders;  // AddCRLs, by native path
  std::vector<Cert> certificates;  // AddCertificate / AddCertificateFromBuffer
  // The verification snapshot of the CAs and CRLs, made again when the
  // library's trustGeneration has moved on since it was made; one thread at
  // a time makes it (buildLock), without the state lock.
  std::shared_ptr<const Trust> trust;
  std::mutex buildLock;
  // Clears what the session holds (the keys' memory is cleared as they go).
  void Clear();
};

// A CA or CRL folder as last read, shared by the sessions that name it.
// A CRL of a CRL folder that cannot be read: its issuer's Name (DER) where
// its bytes show it (empty: it may concern every certificate), and the code
// a verification it concerns answers (kInputRead for a file that cannot be
// read, kCrlRead for a CRL cut short or that does not read).
struct UnreadableCrl {
  std::string issuer;
  int code = 0;
  bool operator==(const UnreadableCrl& o) const { return issuer == o.issuer && code == o.code; }
};

// What a read of a CRL folder found.
struct CrlFolderRead {
  std::vector<std::shared_ptr<const CrlData>> crls;
  std::vector<UnreadableCrl> unreadable;
};

struct Folder {
  std::vector<Cert> cas;
  std::vector<std::shared_ptr<const CrlData>> crls;
  std::vector<UnreadableCrl> unreadable;
  // The read these come from (FolderReadBegins): a read begun earlier never
  // replaces them, so that a read which listed the folder before the host
  // changed it cannot put back, for every session, what a later read found.
  uint64_t read = 0;
};

struct State {
  bool initialised = false;
  std::string cipher = "RUS-GAMMAR";
  std::string digest;
  unsigned pkcs7Flags = 0;
  bool insertCertificate = false;
  Session library;              // callers that select no session
  std::set<Session*> sessions;  // open sessions
  std::map<std::string, Folder> caFolders, crlFolders;
  // Counted up by TrustChanged at every change of a session's CAs or CRLs
  // or of a folder.
  uint64_t trustGeneration = 0;
};

// The state's lock: held shared to read the state, exclusive to change it;
// never while a key, certificate, CMS or CRL is decoded, a signature made or
// checked, or a host callback runs.
std::shared_lock<TWriterFirstSharedMutex> ReadLock();
std::unique_lock<TWriterFirstSharedMutex> Lock();
// The state, under the lock the caller holds.
State& St();
// Sessions: a new one, one closed (what it holds goes), and the calling
// thread's choice (nil: the library-wide session), answering the one
// chosen before.
Session* OpenSession();
void CloseSession(Session* session);
Session* UseSession(Session* session);
// The calling thread's session (the session lives while calls run in it;
// its contents are read and changed under the state lock).
Session& Current();
// Whether the calling thread works in the library-wide session.
bool LibraryWide();
// Every key the calling thread's session may use: its own, and in the
// library-wide session those of every session (the caller holds the state
// lock).
template <class F>
void ForEachUsableKey(F&& f) {
  auto each = [&](Session& s) {
    for (auto& [file, k] : s.keys) f(k.key.get());
  };
  if (!LibraryWide()) return each(Current());
  each(St().library);
  for (Session* s : St().sessions) each(*s);
}
// Whether the state was ever made (a library never used has nothing to clear).
bool HasState();
// Process-wide flags and callbacks, read without the state lock.
extern std::atomic<unsigned> gVerifyFlags;
extern std::atomic<MP_PASSWORD_CALLBACK> gPasswordCallback;
extern std::atomic<MP_KEY_ERROR_CALLBACK> gKeyErrorCallback;
extern std::atomic<MP_PASSWORD_CALLBACK> gTokenPinCallback;
extern std::atomic<MP_PASSWORD_CALLBACK> gNewPasswordCallback;

// The GOST engine, its key methods registered again when another library
// sharing it took them away.
ENGINE* Engine();
// The GOST engine as taken first, without that check: for decoding that
// needs no key method, or whose key is checked afterwards.
ENGINE* EngineTaken();
// Things read from files, by path: an entry stands while its file stays
// the same (device, inode, size, change and modification times) and the
// file is read again once it changed. A file changed less than a second
// before it was read is not kept: its times come from a coarse clock, and
// a rewrite in place within the same tick (a CA replaced by one of the same
// size) could leave its status as it was. At most aMax entries (emptied when
// full); emptied for good when this library's static objects go, as
// OpenSSL's end (ReleaseBeforeOpensslEnds) may come after that. Share gives
// a caller its own hold of a kept value.
template <class T, T (*Share)(const T&)>
class TFileCache {
 public:
  explicit TFileCache(size_t aMax) : FMax(aMax) {}
  ~TFileCache() {
    std::lock_guard<std::mutex> lock(FLock);
    FEntries.clear();
    FGone = true;
  }
  // The value of the file, read by aRead (the path in, the value out) when
  // no entry stands for it; kept only when the file did not change while
  // it was read.
  template <class R>
  T Get(const std::string& aPath, R&& aRead) {
    struct stat before {};
    const bool statted = ::stat(aPath.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    if (statted) {
      std::lock_guard<std::mutex> lock(FLock);
      const auto at = FGone ? FEntries.end() : FEntries.find(aPath);
      if (at != FEntries.end() && cx::SameFileStatus(at->second.Stat, before)) return Share(at->second.Value);
    }
    const timespec readAt = cx::FileClockNow();
    T value = aRead(aPath);
    struct stat after {};
    if (statted && cx::FileTimesSettled(before.st_mtim, before.st_ctim, readAt) &&
        ::stat(aPath.c_str(), &after) == 0 && cx::SameFileStatus(before, after)) {
      T kept = Share(value);
      std::lock_guard<std::mutex> lock(FLock);
      if (FGone) return value;
      if (FEntries.size() >= FMax) FEntries.clear();
      FEntries[aPath] = TEntry{before, std::move(kept)};
    }
    return value;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FGone) FEntries.clear();
  }

 private:
  struct TEntry {
    struct stat Stat;
    T Value;
  };
  const size_t FMax;
  std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
  bool FGone = false;
};

// Certificates in DER or PEM. Certificates of the same bytes are decoded
// once while they are used (a signer's certificate at every verification).
Cert ParseCert(const void* data, int length);
// A certificate file, decoded once while the file stays the same.
Cert ReadCertFile(const std::string& nativePath);
void ForgetCertFiles();
// The largest file the library reads (certificates, CRLs, key files).
inline constexpr int64_t kMaxFileSize = 64ll << 20;
// The bytes of a regular file of at most kMaxFileSize bytes; kInputRead for
// anything else (a device, a FIFO, a folder, a missing file).
std::vector<unsigned char> ReadFileBytes(const std::string& nativePath);
// A certificate of a signer or recipient source (file, serial, buffer).
Cert CertFromSource(int source, const void* data, int length);
std::string SerialHex(const ASN1_INTEGER* serial);
// The certificate's public key; a key libcrypto cannot read (an unknown
// algorithm, damaged key bits) fails with code.
EVP_PKEY* CertPublicKey(X509* cert, int code);
// Key files of a key set folder (the folder and one sub-folder down).
std::vector<std::string> KeyFiles(const std::string& nativeDir);
// The public key of a key file, nil when it has none.
Pkey KeyFilePublicKey(const std::string& nativeFile);
// The private key of a key file (asks the password; the caller holds no
// state lock).
Pkey LoadKeyFile(const std::string& nativeFile, const std::string& displayName);
// Keys loaded from their files join the calling thread's session.
void AddKeys(std::vector<LoadedKey> keys);
// The key file whose password was asked for last.
std::string KeyFileForPassword();
// The loaded key that belongs to the certificate, nil when none (the caller
// holds the state lock).
EVP_PKEY* KeyForCert(X509* cert);
// The same as a counted reference, taken under the state lock (the caller
// holds none): it stays usable when the keys are cleared meanwhile.
Pkey SharedKeyForCert(X509* cert);
// After a change of the CAs or CRLs (the caller holds the state lock
// exclusive).
void TrustChanged();
// The CA certificates (".cer", ".pem", ".crt") of a folder, read from
// their files; a file that cannot be read fails the call, while one
// removed after the folder was listed is no longer in it.
std::vector<Cert> ReadCaFolder(const std::string& nativeDir);
// The CRLs of a folder's ".crl" and ".pem" files, read by the framework's
// CRL folder reader (cx::ReadCrlFolderFiles: every CRL where libcrypto
// finds it, copies of one CRL once, the folder read again while files go
// or are being written, for a bounded time); each CRL decoded from its own
// bytes. A file unchanged since an earlier reading (its status the same, and
// settled when it was read) is not read again, and a CRL decoded before is
// not decoded again. A file that holds no CRL is passed over; a CRL that
// cannot be read is kept in unreadable, for the verifications it may
// concern.
CrlFolderRead ReadCrlFolder(const std::string& nativeDir);
// The mark of a folder read, taken before the folder is listed: a read
// begun later has a higher one.
uint64_t FolderReadBegins();
// What the read aRead found in a folder, kept unless what a read begun
// later found is kept already (the caller holds the state lock exclusive).
void KeepCaFolder(const std::string& nativeDir, uint64_t aRead, std::vector<Cert> cas);
void KeepCrlFolder(const std::string& nativeDir, uint64_t aRead, CrlFolderRead crls);
// What folders no session names any more hold is dropped; the mark of
// their last read stays (the caller holds the state lock).
void ForgetUnnamedFolders();
void ForgetCrlFiles();
// The one CRL of a file's bytes, DER or one PEM block (cx::ReadOneCrl):
// decoded from exactly the DER whose facts (age, scope, delta mark,
// critical extensions) go to *facts when given, so that what is verified
// and what is judged are one CRL. kCrlRead for anything else (a file of two
// CRLs, bytes after a DER CRL, a CRL whose facts do not read).
Crl ParseCrl(const std::vector<unsigned char>& bytes, cx::TCrlFacts* facts = nullptr);
// Which trusted CA key issued the CRL file (its one CRL, or copies of it):
// the SHA-256 of the public key (upper-case hexadecimal) of the
// certificate cx::FindCrlSigner finds among the CA certificates of the
// folder nativeCaDir (read now; none when empty) and of the calling
// thread's session: of the CRL's issuer name, allowed to sign CRLs, its key
// verifying the CRL's signature. Two CRLs with the same answer are CRLs of
// one issuer key. kCrlRead for a file that holds no CRL or two different
// ones, kCrlNotComplete for a delta CRL, X509_V_ERR_CRL_SIGNATURE_FAILURE
// when certificates of the issuer's name are trusted but none signed it
// (a separate CRL signer's certificate signs no CRL that counts), and
// X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY when none is.
std::string CrlIssuerKey(const std::string& nativeFile, const std::string& nativeCaDir);
// Verification of a signer certificate under the current flags: 0 or an
// X509 verify code. Takes the state lock (shared) only to fetch the
// snapshot of the calling thread's session.
int CheckCertificate(X509* cert, STACK_OF(X509)* untrusted);
const EVP_CIPHER* CipherByName(const std::string& name);

}  // namespace mespro
