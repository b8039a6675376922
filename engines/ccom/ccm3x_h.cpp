/*
 * Loads the ccom library once per process, binds its entry points into each key context, and uses
 * them for GOST 2001 key generation, signing and verifying, and for a per-context cache of the own
 * secret key and of the abonents' public keys. Public keys travel as length-prefixed buffers,
 * built by GetPKeyBodyByNode and GetPKeyBufferByNode and parsed by InitCashNodeByBuffer, and are
 * kept in disk files or token objects. A signature goes through ReadSK. ReadSK loads the key
 * container and finds the matching secret key file on first use, or after a time-out or a change
 * to the key file. It then hands the caller a clone of the container and key, which FreeKeyClone
 * frees and wipes. The secret key cache is guarded by the TSKHold on SKSection and the public key
 * list by PKSection; where both are taken, the hold comes first. Cache resets asked from inside a
 * host callback of a running key load are deferred until the thread holds no engine lock.
 */
#include "ccm3x_h.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "CallerBuffer.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxSysTools.h"
#include "RGenUtil.h"
#include "RndGen.h"
#include "SafeFile.h"
#include "SecureWipe.h"
#include "ccm3x_token.h"
#include "ccm3x_util.h"

namespace ccom {

// A bound entry point with the type its prototype in ccom_api.h gives it.
#define CCOM_FN(name) reinterpret_cast<decltype(&::name)>(Entry(TCComEntry::k##name))

namespace cc3x {

// ---- Logging ------------------------------------------------------------------------
void Log(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
// Nothing is formatted unless a debug callback is set. Messages longer than the 2048-byte buffer
// are cut by vsnprintf. The ANSI text is passed through UTF-16 to reach the callback as UTF-8.
void Log(const char* aFormat, ...) {
  if (!IsDebugCallbackSet()) return;
  char buf[2048];
  va_list ap;
  va_start(ap, aFormat);
  vsnprintf(buf, sizeof buf, aFormat, ap);
  va_end(ap);
  SendDebugMessage(std::string_view(plat::Utf16ToUtf8(plat::AnsiToUtf16(buf))));
}
// The text goes through "%s", so a '%' inside it is printed as it stands and is never read as a
// format directive.
void LogText(const std::string& aAnsi) { Log("%s", aAnsi.c_str()); }

// ---- Texts and paths ------------------------------------------------------------------
std::u16string W(const std::string& aAnsi) { return plat::AnsiToUtf16(aAnsi); }
// The ANSI path is widened to UTF-16 first, because the platform converts to its native path form
// only from UTF-16.
std::string Native(const std::string& aAnsi) { return plat::ToNativePath(W(aAnsi)); }

namespace {
// Folds ASCII letters only; bytes outside 'a'..'z', including non-ASCII ANSI letters, are returned
// unchanged.
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
}  // namespace
std::string Upper(std::string s) {
  for (char& c : s) c = UpperChar(c);
  return s;
}
// Compared in place: the abonent lookup compares a UID with every node's.
bool SameText(const std::string& a, const std::string& b) {
  // A length mismatch is rejected before any byte is folded, so unequal lengths never compare
  // equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}
// For example, "sk000001.SEC" ends with "sec" here. The suffix is matched as bytes, with no dot
// required before it.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && SameText(s.substr(s.size() - n), suffix);
}
std::string WithoutTrailingSeparator(std::string s) {
  // Removes a single separator only, so "a//" becomes "a/".
  if (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}
std::string WithTrailingSeparator(const std::string& s) {
  // An empty path stays empty instead of becoming "/", so callers that append a name get a
  // relative name.
  if (s.empty() || s.back() == '\\' || s.back() == '/') return s;
  return s + "/";
}
// An empty path is reported missing without asking the platform.
bool DirExists(const std::string& aAnsi) { return !aAnsi.empty() && plat::DirectoryExists(W(aAnsi)); }
bool FileExists(const std::string& aAnsi) { return !aAnsi.empty() && plat::FileExists(W(aAnsi)); }

}  // namespace cc3x

using namespace cc3x;

// A UID that can stand as a file name of its own: not empty, no separator,
// no drive colon, no parent step, no control character.
bool IsPlainFileName(const std::string& aUID) {
  // A ".." anywhere in the UID is refused, so "a..b" is refused as well as "..".
  if (aUID.empty() || aUID == "." || aUID.find("..") != std::string::npos) return false;
  for (unsigned char c : aUID)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

namespace {

// ---- Little-endian fields ----------------------------------------------------------------
void PutInt32(uint8_t* p, int32_t v) {
  // Stores the value least significant byte first: 0x01020304 becomes 04 03 02 01. A negative
  // value keeps its two's-complement bits through the unsigned cast.
  const uint32_t u = uint32_t(v);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}
int32_t GetInt32(const uint8_t* p) {
  // Inverse of PutInt32. Reading 04 03 02 01 gives 0x01020304, and FF FF FF FF gives -1.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

// ---- Owner-only files ---------------------------------------------------------------------
// Creates the folder and missing parents; the folders made here are 0700.
bool ForceOwnerDirs(const std::string& aAnsiDir) {
  return ForceDirs(W(WithoutTrailingSeparator(aAnsiDir)), 0700);
}

// A private key copy on the stack, wiped when it goes out of scope on every
// path, exceptions included.
struct TKeyOnStack {
  opaque_priv_key_t Key{};
  ~TKeyOnStack() { WipeKey(&Key, sizeof Key); }
};

// ---- Clock -------------------------------------------------------------------------------
int64_t SystemMonotonicMs() {
  // CLOCK_MONOTONIC is not moved by changes to the wall clock, so elapsed times stay valid. For
  // example, 2 s and 500000000 ns gives 2500 ms.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
// Atomic so that SetMonotonicClock can swap the clock while other threads read it. A null value
// means the system clock is used.
std::atomic<TMonotonicClock> gClock{nullptr};

// ---- The process's loader ---------------------------------------------------------------
TEngineMutex gLoaderLock;
// Created by Acquire and deleted by Release, both under gLoaderLock.
TCCom3xDll_loader* gLoader = nullptr;
// Set on the first Acquire and never cleared. After Release, Acquire returns nullptr and builds no
// new loader.
bool gLoaderMade = false;

}  // namespace

void WipeKey(void* aData, size_t aSize) {
  // A null pointer or a zero size does nothing. Otherwise SecureZero clears the bytes.
  if (aData && aSize) SecureZero(aData, aSize);
}

void SetMonotonicClock(TMonotonicClock aClock) { gClock.store(aClock); }
int64_t MonotonicNowMs() {
  const TMonotonicClock c = gClock.load();
  // A clock set through SetMonotonicClock takes precedence over the system clock, so timeouts can
  // be driven by a supplied time source.
  return c ? c() : SystemMonotonicMs();
}

bool IsTokenDevice(const std::string& aDevice) {
  // Only these two device names, in any letter case, count as tokens. Every other device is
  // treated as a disk folder.
  return SameText(aDevice, "ETOKEN") || SameText(aDevice, "RUTOKEN");
}

bool IsTokenKeyDir(const std::string& aPath) {
  // Exactly four hex digits and a separator: "0A1F/" and "0A1F\\" pass, while "0a1f/" fails
  // because only uppercase digits are listed.
  if (aPath.size() != 5 || (aPath[4] != '\\' && aPath[4] != '/')) return false;
  for (int i = 0; i < 4; ++i)
    if (!strchr("0123456789ABCDEF", aPath[i]) || aPath[i] == 0) return false;
  return true;
}

std::string TokenPath(const std::string& aDevice, int32_t aSlot) {
  // ("ETOKEN", 2) gives "ETOKEN2:/". A negative slot gives the device root "ETOKEN:/".
  return aSlot < 0 ? aDevice + ":/" : aDevice + std::to_string(aSlot) + ":/";
}

// ---- Loader -------------------------------------------------------------------------------
TCCom3xDll_loader::TCCom3xDll_loader() {
  // Without a CADB_init export, the core handle is dropped and the library counts as not loaded.
  // When the export exists, CADB_init runs once here for the whole process.
  CCom3x_DllHandle = TLibraryRef::Load(u"ccom.dll");
  if (CCom3x_DllHandle) {
    FCADB_init =
        reinterpret_cast<TCADBProc>(plat::GetProcAddress(CCom3x_DllHandle.Get(), "CADB_init"));
    FCADB_close =
        reinterpret_cast<TCADBProc>(plat::GetProcAddress(CCom3x_DllHandle.Get(), "CADB_close"));
    if (!FCADB_init) {
      CCom3x_DllHandle.Reset();
      FCADB_close = nullptr;
    } else {
      FCADB_init();
    }
  }
  // The separate IO module is loaded when the core is missing, when the core's file version cannot
  // be read, or when that version is 3.2 or lower. Version 3.2 loads it; 3.3 does not.
  bool needIO = true;
  if (CCom3x_DllHandle) {
    int major = 0, minor = 0, release = 0, build = 0;
    if (GetFileVersion(plat::GetModuleFileName(CCom3x_DllHandle.Get()), major, minor, release,
                       build))
      needIO = major < 3 || (major == 3 && minor <= 2);
  }
  if (needIO) CComIO_DllHandle = TLibraryRef::Load(u"ccomio.dll");
}

TCCom3xDll_loader::~TCCom3xDll_loader() {
  // The IO module goes first. CADB_close then runs while the core is still mapped, so its code is
  // still there when it is called.
  CComIO_DllHandle.Reset();
  if (CCom3x_DllHandle) {
    if (FCADB_close) FCADB_close();
    CCom3x_DllHandle.Reset();
  }
}

TCCom3xDll_loader* TCCom3xDll_loader::Acquire() {
  // The lock makes the first call build the single loader, even when threads race to call it
  // first.
  TEngineGuard<TEngineMutex> lock(gLoaderLock);
  if (!gLoaderMade) {
    gLoaderMade = true;
    gLoader = new TCCom3xDll_loader;
  }
  return gLoader;
}

void TCCom3xDll_loader::Release() {
  // Deletes under the same lock that Acquire takes. Key contexts bound from this loader keep entry
  // points into modules that are then unloaded.
  TEngineGuard<TEngineMutex> lock(gLoaderLock);
  delete gLoader;
  gLoader = nullptr;
}

// Frees a key container context when it goes out of scope.
class TContainerOwner {
 public:
  TContainerOwner(TCCom3x_DLL& aDll, PSE_CTX* aCtx) : FDll(aDll), FCtx(aCtx) {}
  ~TContainerOwner() { Free(); }
  // Clears the pointer after freeing it, so an explicit Free followed by the destructor frees the
  // context only once.
  void Free() {
    if (FCtx) reinterpret_cast<decltype(&::PSE_CTX_free)>(FDll.Entry(TCComEntry::kPSE_CTX_free))(FCtx);
    FCtx = nullptr;
  }
  TContainerOwner(const TContainerOwner&) = delete;
  TContainerOwner& operator=(const TContainerOwner&) = delete;

 private:
  TCCom3x_DLL& FDll;
  PSE_CTX* FCtx;
};

// ---- Key context: construction and binding ---------------------------------------------------
TCCom3x_DLL::TCCom3x_DLL() {
  // Entries stay unbound and FIsLibraryLoaded stays false when the loader or its core module is
  // missing.
  Log("Init engine - empty skpath.");
  TCCom3xDll_loader* loader = TCCom3xDll_loader::Acquire();
  if (!loader || !loader->CCom3x_DllHandle) return;
  FIsLibraryLoaded = true;
  Bind(*loader);
}

void TCCom3x_DLL::Bind(TCCom3xDll_loader& aLoader) {
  // kRows is built from CCOM_BINDINGS and indexed by entry number, so its rows must follow the
  // TCComEntry order. Both ioName and FirstMissingName rely on that order.
  enum TKind { R, O, IO, IOO, SETTER };
  struct TRow {
    const char* Name;
    TKind Kind;
  };
  static const TRow kRows[] = {
#define CCOM_ROW(name, kind) {#name, kind},
      CCOM_BINDINGS(CCOM_ROW)
#undef CCOM_ROW
  };
  plat::HMODULE core = aLoader.CCom3x_DllHandle.Get();
  // Only kinds R and O come from the core in this first pass; the IO group is bound below from one
  // module or the other.
  for (int i = 0; i < kCComEntryCount; ++i)
    if (kRows[i].Kind == R || kRows[i].Kind == O)
      FEntries[i] = plat::GetProcAddress(core, kRows[i].Name);

  static const TCComEntry kIOGroup[] = {
#define CCOM_IO_ROW(name) TCComEntry::k##name,
      CCOM_IO_GROUP(CCOM_IO_ROW)
#undef CCOM_IO_ROW
  };
  // In the IO module, the token password callback setter is exported under a different name from
  // its row.
  auto ioName = [](TCComEntry e) {
    return e == TCComEntry::kETOKEN_set_passwd_callback ? "CADB_set_token_passwd_callback"
                                                        : kRows[static_cast<int>(e)].Name;
  };
  bool fromIO = false;
  if (aLoader.CComIO_DllHandle) {
    Log("FCCom3xDll_loader.CComIO_DllHandle present!");
    fromIO = true;
    for (TCComEntry e : kIOGroup) {
      FEntries[static_cast<int>(e)] = plat::GetProcAddress(aLoader.CComIO_DllHandle.Get(), ioName(e));
      if (!FEntries[static_cast<int>(e)] && (&e - kIOGroup) < 19) fromIO = false;
    }
  } else {
    Log("FCCom3xDll_loader.CComIO_DllHandle NOT present!");
  }
  // When the IO module is absent, or its group did not bind, the whole group is rebound from the
  // core.
  if (!fromIO) {
    if (aLoader.CComIO_DllHandle) Log("FCCom3xDll_loader.CComIO_DllHandle NOT load!");
    for (TCComEntry e : kIOGroup) {
      if (e == TCComEntry::kETOKEN_set_passwd_callback) continue;
      FEntries[static_cast<int>(e)] = plat::GetProcAddress(core, kRows[static_cast<int>(e)].Name);
    }
    // In the core, the password callback setter is looked up under CCOM_TokenSetPasswordCallback
    // first, then under ETOKEN_set_passwd_callback.
    const int s = static_cast<int>(TCComEntry::kETOKEN_set_passwd_callback);
    FEntries[s] = plat::GetProcAddress(core, "CCOM_TokenSetPasswordCallback");
    if (FEntries[s]) {
      Log("Read FETOKEN_set_passwd_callback from CCOM_TokenSetPasswordCallback");
    } else {
      FEntries[s] = plat::GetProcAddress(core, "ETOKEN_set_passwd_callback");
      Log("Read FETOKEN_set_passwd_callback from ETOKEN_set_passwd_callback");
    }
  }
  // True only when every entry that FirstMissingName counts as required has been bound.
  FIsAllFunctionInited = FirstMissingName().empty();
}

std::string TCCom3x_DLL::FirstMissingName() const {
  // Kinds O and IOO are optional. Every other kind, including SETTER, is required.
  static const std::pair<const char*, bool> kRequired[] = {
#define CCOM_REQ(name, kind) {#name, std::string_view(#kind) != "O" && std::string_view(#kind) != "IOO"},
      CCOM_BINDINGS(CCOM_REQ)
#undef CCOM_REQ
  };
  // Returns the first missing required name in binding order, or an empty string when all are
  // bound.
  for (int i = 0; i < kCComEntryCount; ++i)
    if (kRequired[i].second && !FEntries[i]) return kRequired[i].first;
  return {};
}

TCCom3x_DLL::~TCCom3x_DLL() {
  // Caches are cleared, and the token logged out, only when library entries exist to call. The
  // stored key copy is wiped in every case.
  if (FIsLibraryLoaded) {
    ResetCash();
    ClearCommonKeyCash();
    if (!FSKTokenPath.empty() && Entry(TCComEntry::kCADB_token_logout))
      CCOM_FN(CADB_token_logout)(FSKTokenPath.c_str());
  }
  WipeKey(&FSelf_SK, sizeof FSelf_SK);
}

// ---- Library errors ---------------------------------------------------------------------------
int32_t TCCom3x_DLL::ReportLibraryError(const std::u16string& aErrorFile) {
  // The last error code is returned with its 32-bit pattern kept through the unsigned cast.
  const int32_t code = int32_t(uint32_t(CCOM_FN(ERR_get_last_error)()));
  if (!aErrorFile.empty()) {
    // The library's error text is written to the error file only when one is named, and then
    // released through CCLIB_mem_free.
    char* text = CCOM_FN(ERR_get_errors)();
    if (text) {
      const size_t n = strlen(text);
      if (n > 0) WriteBufferToFile(aErrorFile, text, int32_t(std::min<size_t>(n, INT32_MAX)));
      CCOM_FN(CCLIB_mem_free)(text);
    }
  }
  return code;
}

int32_t TCCom3x_DLL::CheckLibraryResult(int32_t aResult, const std::u16string& aErrorFile,
                                        int32_t aExpected) {
  // Success is a result equal to aExpected. For example, PSE_CTX_read returning 1 maps to 0;
  // anything else maps to the library's last error.
  return aResult == aExpected ? 0 : ReportLibraryError(aErrorFile);
}

// ---- Public-key buffer -----------------------------------------------------------------------
int32_t TCCom3x_DLL::GetPKeyBodyByNode(const TCCom3x_CashNode& Node, uint8_t* aBuffer,
                                       int32_t& aSize) {
  // Builds the body that is signed: [T][H][head][GostType][K][key bytes]. T is the total size of
  // the finished buffer, including the signature part that GetPKeyBufferByNode appends.
  if (!aBuffer) return CX_CCOM_EXCEPTION;
  // H counts the three CRLF pairs around UID and Subject. With UID "AB" and Subject "C", H = 2 + 1
  // + 6 = 9, and the head is "\r\nAB\r\nC\r\n".
  const int32_t H = int32_t(Node.UID.size() + Node.Subject.size() + 6);
  const int32_t K = Node.PKeysSize;
  // T = 4 + 4 + H + 4 + 4 + K + 4 + signature. The room check uses T, so a buffer that passes also
  // has room for the signature part added later.
  const int32_t T = H + K + kSignatureSize + 20;
  if (aSize < 4 || aSize < T) return CX_CCOM_BUFFER_TOO_SMALL;
  uint8_t* p = aBuffer;
  PutInt32(p, T);
  PutInt32(p + 4, H);
  p += 8;
  const std::string head = "\r\n" + Node.UID + "\r\n" + Node.Subject + "\r\n";
  memcpy(p, head.data(), head.size());
  p += head.size();
  PutInt32(p, Node.GostType);
  PutInt32(p + 4, K);
  memcpy(p + 8, Node.PKeysBody, size_t(K));
  // The body length, 16 + H + K. With H = 9 this is 25 + K; GostSign signs exactly these bytes.
  aSize = 16 + H + K;
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::GetPKeyBufferByNode(const TCCom3x_CashNode& Node, uint8_t* aBuffer,
                                         int32_t& aSize) {
  int32_t size = aSize;
  const int32_t r = GetPKeyBodyByNode(Node, aBuffer, size);
  if (r != CX_CCOM_OK) return r;
  // The signature length and kSignatureSize signature bytes go right after the body. aSize then
  // becomes T, read back from the first four bytes.
  PutInt32(aBuffer + size, kSignatureSize);
  memcpy(aBuffer + size + 4, Node.Signature, kSignatureSize);
  aSize = GetInt32(aBuffer);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::InitCashNodeByBuffer(const uint8_t* aBuf, int64_t aSize,
                                          TCCom3x_CashNode& Node) {
  auto step = [](const char* s) { Log("TCCom3x_DLL.InitCashNodeByBuffer - %s", s); };
  step("Before Check Length.");
  // The leading size field must equal the whole buffer length exactly; a buffer with trailing
  // bytes is refused.
  if (!aBuf || aSize < 8 || aSize > kPKeyBufferMax || GetInt32(aBuf) != aSize)
    return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  const int64_t H = GetInt32(aBuf + 4);
  if (H <= 4 || H + 8 > aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  step("Before to Read UID.");
  const char* head = reinterpret_cast<const char*>(aBuf + 8);
  // H + 8 <= aSize was checked above, so head[H - 1] lies inside the buffer. The head must both
  // start and end with CRLF.
  if (head[0] != '\r' || head[1] != '\n' || head[H - 2] != '\r' || head[H - 1] != '\n')
    return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  const std::string_view hv(head, size_t(H));
  const size_t uidEnd = hv.find("\r\n", 2);
  if (uidEnd == std::string_view::npos) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  TCCom3x_CashNode n;
  n.UID = std::string(hv.substr(2, uidEnd - 2));
  if (n.UID.size() > size_t(kUIDMax)) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  // For the head "\r\nAB\r\nC\r\n", H = 9 and uidEnd = 4, so UID = "AB". Since 2 + 6 < 9, Subject
  // is the next 9 - 2 - 6 = 1 byte, "C". When H is at most UID + 6, Subject stays empty.
  if (int64_t(n.UID.size()) + 6 < H) {
    n.Subject = std::string(hv.substr(uidEnd + 2, size_t(H) - n.UID.size() - 6));
    if (n.Subject.size() > size_t(kSubjectMax)) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  }
  int64_t off = 8 + H;
  step("Before to Read Alg.");
  if (off + 4 > aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  n.GostType = GetInt32(aBuf + off);
  off += 4;
  step("Before to Read Length.");
  if (off + 4 > aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  const int64_t K = GetInt32(aBuf + off);
  off += 4;
  step("Before to Read PKey.");
  // The key length is bounded by kPublicKeySize before the memcpy into the fixed PKeysBody array.
  if (K < 0 || K > kPublicKeySize || off + K > aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  n.PKeysSize = int32_t(K);
  memcpy(n.PKeysBody, aBuf + off, size_t(K));
  off += K;
  step("Before to Read Sign Length.");
  if (off + 4 > aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  const int64_t S = GetInt32(aBuf + off);
  off += 4;
  step("Before to Read Sign.");
  // The signature must end exactly at the buffer's end; any other layout counts as a bad file.
  if (S < 0 || S > kSignatureSize || off + S != aSize) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  n.SignSize = int32_t(S);
  memcpy(n.Signature, aBuf + off, size_t(S));
  // The self-signature is not checked yet. FindAbonentKey and GetReportByNode check it later, on
  // first use.
  n.PKeyState = false;
  step("Success READ!!!");
  // Node is replaced only here, so a failed parse leaves the caller's node as it was.
  Node = std::move(n);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::InitCashNodeByFile(const std::string& aFileName, TCCom3x_CashNode& Node) {
  LogText("TCCom3x_DLL.InitCashNodeByFile - Try to read file " + aFileName);
  // The file is read into a stack buffer of kPKeyBufferMax bytes, the largest buffer
  // InitCashNodeByBuffer accepts.
  uint8_t buf[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  if (!FileExists(aFileName) || !ReadFileToBuffer(W(aFileName), buf, size)) {
    LogText("TCCom3x_DLL.InitCashNodeByFile ERROR - Unable to read file " + aFileName);
    return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  }
  const int32_t r = InitCashNodeByBuffer(buf, size, Node);
  if (r != CX_CCOM_OK) return r;
  // Filename and TokenFile are set only after a successful parse. RemovePublicKeyFiles and
  // UpdatePKey later use them to find the file.
  Node.Filename = aFileName;
  Node.TokenFile = false;
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::GostSign(const std::u16string& aErrorFile, PSE_CTX* aContainer,
                              const opaque_priv_key_t& aKey, TSignedPieces aPieces,
                              uint8_t* aSign, int32_t& aSignSize) {
  ECGOST_SIGN* s = CCOM_FN(ECGOST_SIGN_new)();
  if (!s) return ReportLibraryError(aErrorFile);
  // The sign object uses the container's PSE with the given private key. Each later step runs only
  // while every earlier step has succeeded.
  int32_t r = CheckLibraryResult(
      CCOM_FN(ECGOST_sign_init)(
          s, CCOM_FN(PSE_CTX_get_pse)(aContainer), kAlgGost2001, &aKey,
          kHashGost94, nullptr, 0),
      aErrorFile);
  // Pieces are passed to ECGOST_update in order, so the message signed is their concatenation.
  for (const TSignedPiece& piece : aPieces)
    if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(ECGOST_update)(s, piece.Data, piece.Size), aErrorFile);
  if (r == CX_CCOM_OK) {
    // aSignSize gives the room in aSign, and is updated to the length written only when signing
    // succeeds.
    int len = aSignSize;
    r = CheckLibraryResult(CCOM_FN(ECGOST_sign_final)(s, aSign, &len), aErrorFile);
    if (r == CX_CCOM_OK) aSignSize = len;
  }
  // The sign object is freed whether or not any step failed.
  CCOM_FN(ECGOST_SIGN_free)(s);
  return r;
}

int32_t TCCom3x_DLL::GostVerify(const std::u16string& aErrorFile, const uint8_t* aPublicKey,
                                TSignedPieces aPieces, const uint8_t* aSign,
                                int32_t aSignSize) {
  ECGOST_SIGN* s = CCOM_FN(ECGOST_SIGN_new)();
  if (!s) return ReportLibraryError(aErrorFile);
  // Verification uses the raw public key bytes only, so no key container is needed.
  int32_t r = CheckLibraryResult(CCOM_FN(ECGOST_verify_init)(
                                     s, kAlgGost2001, aPublicKey, kHashGost94, nullptr),
                                 aErrorFile);
  for (const TSignedPiece& piece : aPieces)
    if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(ECGOST_update)(s, piece.Data, piece.Size), aErrorFile);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(ECGOST_verify_final)(s, aSign, aSignSize), aErrorFile);
  CCOM_FN(ECGOST_SIGN_free)(s);
  return r;
}

bool TCCom3x_DLL::CheckPKeySelfSign(const std::u16string& aErrorFile, TCCom3x_CashNode& Node) {
  // Only a full-size key is checked. A shorter one counts as unverified without calling the
  // library.
  if (Node.PKeysSize != kPublicKeySize) return false;
  uint8_t body[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  // The body is rebuilt from the node's fields and verified with the node's own public key. A node
  // parsed from a buffer passes only if its fields rebuild that same body.
  if (GetPKeyBodyByNode(Node, body, size) != CX_CCOM_OK) return false;
  return GostVerify(aErrorFile, Node.PKeysBody, {{body, size}}, Node.Signature, Node.SignSize) == CX_CCOM_OK;
}

// ---- Key generation ---------------------------------------------------------------------------
int32_t TCCom3x_DLL::Generate_GOST2001_KeyPair(const TCCom3x_KeyGenParam& KG, uint8_t* aPKey,
                                               int32_t& aPKeySize, int32_t& aTokenSlot) {
  // Steps run in order and stop at the first failure: set the path, set the random source, read or
  // generate the container, generate the key pair, sign the body, write the container, resolve the
  // token slot, write the secret key file, and finish the caller's buffer.
  const char* P = "Generate_GOST2001_KeyPair - ";
  TCCom3x_CashNode node;
  node.UID = KG.UID;
  node.Subject = KG.Subject;
  node.GostType = KG.GOST;
  if (node.UID.empty()) return CX_CCOM_NO_NEW_KEY_UID;
  // Only GOST type 1 is accepted.
  if (KG.GOST != 1) return CX_CCOM_ALGORITHM_NOT_SUPPORTED;
  if (node.UID.size() > size_t(kUIDMax) || node.Subject.size() > size_t(kSubjectMax))
    return CX_CCOM_BAD_ARGUMENT;
  PSE_CTX* ctx = CCOM_FN(PSE_CTX_new)();
  if (!ctx) return ReportLibraryError(KG.CCErrorFile);
  // The container is freed, and the private key wiped, on every return path.
  TContainerOwner ctxOwner(*this, ctx);
  TKeyOnStack keyOnStack;
  opaque_priv_key_t& key = keyOnStack.Key;
  int32_t r = CX_CCOM_OK;
  const bool token = IsTokenDevice(KG.KeyDevice);
  std::string path = KG.SKeyPath;
  int32_t kgSlot = KG.TokenSlot;
  // For a token, the path becomes the device root plus the key folder when one is given. With a
  // serial number, the slot is looked up first; otherwise the requested slot is used as it stands.
  if (token) {
    if (!HasPasswordSource())
      r = CX_CCOM_NO_PASSWORD_CALLBACK;
    else if (!KG.SerialNo.empty())
      r = FindTokenSlot(KG.KeyDevice, std::string(), -1, KG.SerialNo, false, kgSlot);
    path = TokenPath(KG.KeyDevice, kgSlot);
    if (IsTokenKeyDir(KG.SKeyPath)) path += TokenKeyDirName(KG.SKeyPath);
  }
  const std::u16string& ef = KG.CCErrorFile;
  if (r == CX_CCOM_OK) {
    Log("%sPSE_CTX_Set_path = %s", P, path.c_str());
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_path)(ctx, path.c_str(), -1), ef);
  }
  if (r == CX_CCOM_OK) {
    Log("%sFPSE_CTX_Set_rand_callback", P);
    r = CheckLibraryResult(
        CCOM_FN(PSE_CTX_set_rand_callback)(ctx, TestBiologicRandomizer),
        ef);
  }
  // A disk folder that already holds a readable key container keeps it: the
  // new key is made in it, so the secret key files of the older keys (kept
  // beside the new one) still open, and the container is not rewritten.
  bool keepContainer = false;
  if (r == CX_CCOM_OK && !token && DirExists(path)) {
    keepContainer = CCOM_FN(PSE_CTX_read)(ctx) == 1;
    if (keepContainer) Log("%sexisting key container kept", P);
  }
  if (r == CX_CCOM_OK && !keepContainer) {
    Log("%sFPSE_CTX_Generate", P);
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_generate)(ctx), ef);
  }
  // The private key goes into the wiped stack copy and the public key into the node. A length
  // other than kPublicKeySize counts as an unsupported algorithm.
  if (r == CX_CCOM_OK) {
    Log("%sFECGOST_generate_key", P);
    int K = kPublicKeySize;
    r = CheckLibraryResult(CCOM_FN(ECGOST_generate_key)(
                               CCOM_FN(PSE_CTX_get_pse)(ctx), kAlgGost2001, &key,
                               node.PKeysBody, &K, 0),
                           ef);
    node.PKeysSize = K;
    if (r == CX_CCOM_OK && K != kPublicKeySize) r = CX_CCOM_ALGORITHM_NOT_SUPPORTED;
  }
  if (r == CX_CCOM_OK) {
    int32_t bodySize = aPKeySize;
    // The body is built in the caller's buffer and signed in place. GetPKeyBufferByNode later
    // appends the signature after that same body.
    r = GetPKeyBodyByNode(node, aPKey, bodySize);
    if (r == CX_CCOM_OK) {
      Log("%sGetPureSign2001", P);
      int32_t S = kSignatureSize;
      r = GostSign(ef, ctx, key, {{aPKey, bodySize}}, node.Signature, S);
      node.SignSize = S;
    }
  }
  if (r == CX_CCOM_OK && !keepContainer) {
    Log("%sFPSE_CTX_Write 1", P);
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_write)(ctx), ef);
    // An ETOKEN write that fails with CCOM_E_FILE_WRITE is tried exactly once more.
    if (r == CCOM_E_FILE_WRITE && SameText(KG.KeyDevice, "ETOKEN")) {
      Log("%sFPSE_CTX_Write 2", P);
      r = CheckLibraryResult(CCOM_FN(PSE_CTX_write)(ctx), ef);
    }
  }
  if (r == CX_CCOM_OK) {
    // aTokenSlot stays -1 for disk keys and for token keys outside a key folder. Inside a key
    // folder, a slot must be known, or the secret key cannot be placed on the token.
    aTokenSlot = -1;
    if (token && IsTokenKeyDir(KG.SKeyPath)) {
      if (kgSlot >= 0)
        aTokenSlot = kgSlot;
      else
        FindTokenSlot(KG.KeyDevice, KG.SKeyPath, kgSlot, KG.SerialNo, true, aTokenSlot);
      if (aTokenSlot < 0) r = CX_CCOM_TOKEN_WRITE_SECRET_KEY;
    }
  }
  if (r == CX_CCOM_OK) {
    Log("%sWriteSKeyFile", P);
    r = WriteSecretKeyFile(KG.KeyDevice, KG.SKeyPath, key, aTokenSlot, ef, KG.DeviceScanDepth);
  }
  // On success, aPKeySize becomes the total buffer size including the signature.
  if (r == CX_CCOM_OK) r = GetPKeyBufferByNode(node, aPKey, aPKeySize);
  Log("%sResult = %d", P, r);
  return r;
}

int32_t TCCom3x_DLL::GenerateNewKeyBuffer(const TCCom3x_KeyGenParam& KG, uint8_t* aPKey,
                                          int32_t& aPKeySize, int32_t& aTokenSlot) {
  // When CheckFixedRoom gives an answer, that answer is returned and no key is made.
  // GenerateNewKey's first call relies on this, passing a null buffer and reading only the size
  // back.
  if (const auto answer = cx::CheckFixedRoom({.Room = kPKeyBufferMax, .ShortCode = CX_CCOM_BUFFER_TOO_SMALL},
                                             aPKey, aPKeySize))
    return *answer;
  return Generate_GOST2001_KeyPair(KG, aPKey, aPKeySize, aTokenSlot);
}

int32_t TCCom3x_DLL::GenerateNewKey(const TCCom3x_KeyGenParam& KG) {
  // The public key goes to the token only when the public key target, the key device and the
  // secret key path all name a token key folder.
  const bool pkeyOnToken = IsTokenDevice(KG.PKeyFilename) && IsTokenDevice(KG.KeyDevice) &&
                           IsTokenKeyDir(KG.SKeyPath);
  // Checked before the key pair is made, so that no PIN is asked for a key
  // set whose public key could not be stored.
  if (pkeyOnToken && Upper(KG.PKeyFilename) != Upper(KG.KeyDevice)) return CX_CCOM_MIXED_TOKEN_TYPES;
  int32_t size = 0, slot = -1;
  // This first call only learns the buffer size. Its result is ignored, and the second call does
  // the real generation.
  GenerateNewKeyBuffer(KG, nullptr, size, slot);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  int32_t r = GenerateNewKeyBuffer(KG, buf.data(), size, slot);
  if (r != CX_CCOM_OK) return r;
  if (pkeyOnToken)
    return WriteTokenPKey(KG.CCErrorFile,
                          TokenPath(KG.KeyDevice, slot) + TokenKeyDirName(KG.SKeyPath) + "/" +
                              kTokenOwnPKey,
                          buf.data(), size, "self");
  if (!WriteBufferToFile(W(KG.PKeyFilename), buf.data(), size)) return CX_CCOM_SAVE_PUBLIC_KEY_FAILED;
  return CX_CCOM_OK;
}

// ---- Containers and secret key files -------------------------------------------------------
int32_t TCCom3x_DLL::ReadKeyContainer(PSE_CTX* aCtx, const TCCom3x_UserParam& UP,
                                      int32_t& aTokenSlot, std::string& aPath) {
  // aPath starts as the caller's secret key path; for a token it is replaced by a device path.
  // aTokenSlot stays -1 unless a token key folder is found.
  aPath = UP.UserSKey;
  aTokenSlot = -1;
  const std::u16string& ef = UP.CCErrorFile;
  if (IsTokenDevice(UP.KeyDevice)) {
    if (!HasPasswordSource()) return CX_CCOM_NO_PASSWORD_CALLBACK;
    if (IsTokenKeyDir(UP.UserSKey)) {
      // The slot is found from the serial number and the key folder. On failure, aTokenSlot is set
      // back to -1 so that callers treat the key as not on a token.
      const int32_t f =
          FindTokenSlot(UP.KeyDevice, UP.UserSKey, UP.TokenSlot, UP.SerialNo, true, aTokenSlot);
      if (f != CX_CCOM_OK) {
        aTokenSlot = -1;
        return f;
      }
      aPath = TokenPath(UP.KeyDevice, aTokenSlot) + TokenKeyDirName(UP.UserSKey);
    } else {
      // Without a key folder, the token's root is read.
      aPath = TokenPath(UP.KeyDevice, -1);
    }
  } else if (!DirExists(aPath)) {
    // A disk container must already exist; it is never created here.
    return CX_CCOM_SECRET_KEY_DEVICE_ACCESS;
  }
  Log("ReadKeyContainer - FPSE_CTX_Set_path %s", aPath.c_str());
  int32_t r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_path)(aCtx, aPath.c_str(), -1), ef);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(
        CCOM_FN(PSE_CTX_set_rand_user_data)(aCtx, nullptr), ef);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_rand_callback)(
                               aCtx, TestBiologicRandomizer),
                           ef);
  if (r != CX_CCOM_OK) return r;
  Log("ReadKeyContainer - FPSE_CTX_read start");
  // The read may call the host for a PIN. LoadSecretKey therefore reads into a container of its
  // own that is not yet cached.
  r = CheckLibraryResult(CCOM_FN(PSE_CTX_read)(aCtx), ef);
  Log("ReadKeyContainer - FPSE_CTX_read end");
  return r;
}

int32_t TCCom3x_DLL::WriteSecretKeyFile(const std::string& aDevice, const std::string& aKeyPath,
                                        const opaque_priv_key_t& aKey, int32_t aTokenSlot,
                                        const std::u16string& aErrorFile,
                                        int32_t aDeviceScanDepth) {
  if (IsTokenDevice(aDevice) && IsTokenKeyDir(aKeyPath))
    return WriteTokenSecretKey(aDevice, aKeyPath, aKey, aTokenSlot, aErrorFile, aDeviceScanDepth);
  // Disk secret keys go into a KEYS subfolder. Any folders made for it are private to the owner.
  const std::string dir = WithTrailingSeparator(aKeyPath) + "KEYS/";
  if (!ForceOwnerDirs(dir)) return CX_CCOM_SECRET_KEY_DIR_ACCESS;
  // The next "sk%.6d.sec" is claimed: a number another writer took
  // meanwhile stays with its key, and the next one is tried.
  const std::string taken = cx::WriteNumberedFile(
      NextNumberedNames(W(dir), u"sk", u".sec", 6),
      std::string_view(reinterpret_cast<const char*>(&aKey), sizeof aKey), true);
  return taken.empty() ? CX_CCOM_SAVE_SECRET_KEY_FILE_FAILED : CX_CCOM_OK;
}

bool TCCom3x_DLL::CheckKeyPair(const std::u16string& aErrorFile, PSE_CTX* aContainer,
                               const TCCom3x_CashNode& Node, const opaque_priv_key_t& aKey) {
  // The public key is derived in a clone, so the caller's container is left as it was.
  PSE_CTX* clone = nullptr;
  if (CloneKeyContainer(aErrorFile, aContainer, clone) != CX_CCOM_OK) return false;
  uint8_t pub[kPublicKeySize];
  int K = kPublicKeySize;
  // True only when the derived key has full size, the node's key has full size, and the bytes are
  // equal.
  const bool ok = CCOM_FN(ECGOST_generate_public_key)(
                      CCOM_FN(PSE_CTX_get_pse)(clone), kAlgGost2001, &aKey, pub,
                      &K, 0) == 1 &&
                  K == kPublicKeySize && Node.PKeysSize == kPublicKeySize &&
                  memcmp(pub, Node.PKeysBody, kPublicKeySize) == 0;
  CCOM_FN(PSE_CTX_free)(clone);
  return ok;
}

bool TCCom3x_DLL::FindSecretKey(bool aOnToken, const std::string& aPath, std::string& aKeyFile,
                                opaque_priv_key_t& aKey, const TCCom3x_CashNode& Node,
                                PSE_CTX* aContainer, const std::u16string& aErrorFile,
                                int32_t aDeviceScanDepth) {
  // Token keys are searched by FindTokenSecretKey.
  if (aOnToken)
    return FindTokenSecretKey(aPath, aKeyFile, aKey, Node, aContainer, aErrorFile,
                              aDeviceScanDepth);
  const std::string dir = WithTrailingSeparator(aPath) + "KEYS/";
  std::error_code ec;
  // Only the top level of KEYS is scanned. A folder that cannot be opened ends the search with no
  // key found.
  std::filesystem::directory_iterator it(Native(dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // The file name is turned from UTF-8 into the ANSI form that the other paths here use.
    const std::string name = plat::Utf16ToAnsi(plat::Utf8ToUtf16(it->path().filename().string()));
    if (!EndsWithNoCase(name, "sec")) continue;
    // A file of any other size is skipped unread. file_size reports an error as the largest value,
    // which never matches.
    if (it->file_size(ec) != uint64_t(kSecretKeySize)) continue;
    // Each candidate is wiped when its iteration ends, whether or not it matched.
    TKeyOnStack candidate;
    int32_t size = kSecretKeySize;
    const bool read = ReadFileToBuffer(W(dir + name), &candidate.Key, size);
    // The first file whose derived public key matches the node is taken. The directory order is
    // not specified, so with several matching files, any of them may be the one used.
    if (read && size == kSecretKeySize &&
        CheckKeyPair(aErrorFile, aContainer, Node, candidate.Key)) {
      aKey = candidate.Key;
      aKeyFile = dir + name;
      return true;
    }
  }
  return false;
}

int32_t TCCom3x_DLL::CloneKeyContainer(const std::u16string& aErrorFile, PSE_CTX* aContainer,
                                       PSE_CTX*& aClone) {
  aClone = nullptr;
  // The four secrets are copied out, set into a new container, and that container is read, so the
  // clone opens the same keys independently of the original.
  uint8_t kek[36], masks[224], rnd[36], mkey[262];
  int lk = sizeof kek, lm = sizeof masks, lr = sizeof rnd, lmk = sizeof mkey;
  int32_t r = CheckLibraryResult(CCOM_FN(PSE_CTX_get_kek)(aContainer, kek, &lk), aErrorFile);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_get_masks)(aContainer, masks, &lm), aErrorFile);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_get_rand)(aContainer, rnd, &lr), aErrorFile);
  if (r == CX_CCOM_OK)
    r = CheckLibraryResult(CCOM_FN(PSE_CTX_get_mkey)(aContainer, mkey, &lmk), aErrorFile);
  PSE_CTX* clone = nullptr;
  if (r == CX_CCOM_OK) {
    clone = CCOM_FN(PSE_CTX_new)();
    if (!clone) r = ReportLibraryError(aErrorFile);
  }
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_kek)(clone, kek, lk), aErrorFile);
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_masks)(clone, masks, lm), aErrorFile);
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_rand)(clone, rnd, lr), aErrorFile);
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(PSE_CTX_set_mkey)(clone, mkey, lmk), aErrorFile);
  if (r == CX_CCOM_OK) r = CheckLibraryResult(CCOM_FN(PSE_CTX_read)(clone), aErrorFile);
  // The copied secrets are wiped whether or not the clone was made.
  WipeKey(kek, sizeof kek);
  WipeKey(masks, sizeof masks);
  WipeKey(rnd, sizeof rnd);
  WipeKey(mkey, sizeof mkey);
  // On failure, a partly built clone is freed and aClone stays null. On success, the caller owns
  // the clone and must free it.
  if (r != CX_CCOM_OK) {
    if (clone) CCOM_FN(PSE_CTX_free)(clone);
    return r;
  }
  aClone = clone;
  return CX_CCOM_OK;
}

void TCCom3x_DLL::FreeKeyClone(TKeyClone& aClone) {
  if (aClone.Container) CCOM_FN(PSE_CTX_free)(aClone.Container);
  aClone.Container = nullptr;
  // The container is freed and the key copy wiped, so a clone from ReadSK leaves nothing behind.
  WipeKey(&aClone.Key, sizeof aClone.Key);
}

int32_t TCCom3x_DLL::LoadSecretKey(const TCCom3x_CashNode& Node, const TCCom3x_UserParam& UP) {
  TSKHold lock(*this);
  // The previous key is dropped first, so a failed load leaves no key cached.
  DropSecretKey();
  // The container is read into one of this load's own and cached only once
  // it holds the key: its read asks for the PIN, and a call the host makes
  // from inside that request on a handle of these settings then finds no
  // half-read container in the cache (it loads the key itself) and frees
  // none that this read is filling.
  PSE_CTX* container = CCOM_FN(PSE_CTX_new)();
  if (!container) return ReportLibraryError(UP.CCErrorFile);
  int32_t slot = -1;
  std::string path;
  TKeyOnStack key;
  // The key file is found by the read itself, so its status is noted after
  // the read: a file changed since the read began may not be the key read.
  const timespec readBegan = cx::FileClockNow();
  int32_t r = ReadKeyContainer(container, UP, slot, path);
  if (r == CX_CCOM_OK) {
    if (slot != -1) {
      // The token session name, for example "ETOKEN2", is what a later logout uses.
      FSKTokenPath = UP.KeyDevice + std::to_string(slot);
      LogText("Keys loaded for " + FSKTokenPath);
    } else {
      FSKTokenPath.clear();
    }
  }
  std::string name;
  if (r == CX_CCOM_OK && !FindSecretKey(slot != -1, path, name, key.Key, Node, container,
                                        UP.CCErrorFile, UP.DeviceScanDepth))
    r = CX_CCOM_NO_SECRET_KEY;
  // What a nested call cached meanwhile gives way to this load's key, or
  // goes with its failure.
  DropSecretKey();
  if (r != CX_CCOM_OK) {
    CCOM_FN(PSE_CTX_free)(container);
    return r;
  }
  FSKContainer = container;
  FSelf_SK = key.Key;
  // The key file's identity is recorded, so ReadSK can notice when the file is replaced or
  // removed.
  FSKOrigin = TKeyOrigin::Of(slot != -1, name, &readBegan);
  return r;
}

void TCCom3x_DLL::DropSecretKey() {
  if (FSKContainer) CCOM_FN(PSE_CTX_free)(FSKContainer);
  FSKContainer = nullptr;
  WipeKey(&FSelf_SK, sizeof FSelf_SK);
  // The origin is reset with the key, so DropDeletedKey never matches a context that has no key.
  FSKOrigin = TKeyOrigin{};
}

TKeyOrigin TKeyOrigin::Of(bool aOnToken, const std::string& aName, const timespec* aReadBegan) {
  TKeyOrigin origin;
  origin.Name = aName;
  origin.OnToken = aOnToken;
  // A disk key records its file as it stood when the read began; a token key records only its
  // name.
  if (!aOnToken && !aName.empty()) origin.File.Add(Native(aName), aReadBegan);
  return origin;
}

bool TKeyOrigin::Same(const TKeyOrigin& aOther) const {
  // An empty name never matches, and a token key never matches a disk key.
  if (Name.empty() || aOther.Name.empty() || OnToken != aOther.OnToken) return false;
  // When both disk records exist, the files' identity decides rather than the spelling of the
  // path.
  if (!OnToken && !File.Empty() && !aOther.File.Empty()) return File.SharesFileWith(aOther.File);
  const auto slashed = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  // Token names compare without letter case and with either slash, so "ETOKEN:\\0A1F\\x" matches
  // "etoken:/0A1F/x". Disk names without a file record must match exactly.
  return OnToken ? SameText(slashed(Name), slashed(aOther.Name)) : Name == aOther.Name;
}

// ---- Caches ---------------------------------------------------------------------------------
bool TCCom3x_DLL::KeepCachedKey(const TCCom3x_UserParam& UP) const {
  // The key is kept only when each of the four checks holds. A zero time-out means the key is
  // never kept.
  const int64_t now = MonotonicNowMs();
  auto within = [now](int32_t seconds, int64_t since) {
    // The distance is absolute, so a clock that moves backwards also counts as elapsed time. For
    // example, 30 s against a load 20000 ms ago gives 30000 >= 20000, and the key is kept.
    return seconds != 0 && int64_t(seconds) * 1000 >= (now > since ? now - since : since - now);
  };
  // The stored Previous time-outs are the ones in force when the key was loaded or last used, so a
  // shorter time-out from that earlier use still applies.
  return within(UP.LRK_TO, LRKtime) && within(UP.LOK_TO, LOKtime) &&
         within(PreviousLRKtime, LRKtime) && within(PreviousLOKtime, LOKtime);
}

// noexcept(false) lets an exception from a deferred change leave the destructor instead of ending
// the process.
TCCom3x_DLL::TSKHold::~TSKHold() noexcept(false) {
  FHold.Release();
  // The key handed out in the meantime stays its caller's; the cache goes
  // now, once the thread holds no engine lock of this library.
  RunDeferredChanges();
}

// The change is queued together with this context and run by RunDeferred once the thread holds no
// engine lock.
void TCCom3x_DLL::MakeWhenLocksGone(TDeferredKind aKind) { DeferUntilLocksGone(this, aKind, &RunDeferred); }

void TCCom3x_DLL::RunDeferred(void* aContext, int aKind) {
  // Only contexts still in the cache: the run comes at the end of the
  // operation that asked, but a context freed meanwhile took its keys with
  // it.
  for (TCCom3x_DLL* ctx : KeyContexts()) {
    // A null context applies the change to every cached context. An unknown kind does nothing.
    if (aContext != nullptr && ctx != aContext) continue;
    switch (aKind) {
      case kDeferredReset:
        ctx->ResetCash();
        break;
      case kDeferredLogout:
        ctx->ResetCash_Token_logout();
        break;
      case kDeferredDropKey:
        ctx->ClearSKCash();
        break;
    }
  }
}

void TCCom3x_DLL::DropDeletedKey(const TKeyOrigin& aDeleted) {
  // Read once, before the loop, so every context is handled by the same rule.
  const bool nested = CxInHostCallUnderLocks() != 0;
  for (TCCom3x_DLL* ctx : KeyContexts()) {
    // This thread's own key load, interrupted by the host callback that
    // asked (its PIN request): the load reads the key after the request,
    // and finds it gone; a copy of it that a nested call cached meanwhile
    // goes when the operation ends.
    if (ctx->ResetMustWait()) {
      if (ctx->FSKOrigin.Same(aDeleted)) {
        Log("DeleteSelfKey - asked from inside a host callback of the key load: the key is dropped when the load ends");
        ctx->MakeWhenLocksGone(kDeferredDropKey);
      }
      continue;
    }
    if (nested) {
      // Inside a host callback under engine locks, no other thread's hold
      // is waited for (that thread may wait for this one): a context
      // another thread is busy with drops its key when this operation ends.
      if (!ctx->SKSection.try_lock()) {
        ctx->MakeWhenLocksGone(kDeferredDropKey);
        continue;
      }
      // The hold takes over the lock that try_lock just got, and releases it when the scope ends.
      TSKHold hold(*ctx, std::adopt_lock);
      if (ctx->FSKOrigin.Same(aDeleted)) ctx->DropSecretKey();
      continue;
    }
    // A load that read the key before it was erased has stored it once the
    // hold is ours.
    TSKHold hold(*ctx);
    if (ctx->FSKOrigin.Same(aDeleted)) ctx->DropSecretKey();
  }
}

int32_t TCCom3x_DLL::ReadSK(const TCCom3x_UserParam& UP, std::string& aUID, TKeyClone& aClone) {
  TSKHold lock(*this);
  // A timeout empties the secret key cache; the key is then loaded again below.
  if (!KeepCachedKey(UP)) {
    Log("ReadSK - reset keys by timeout");
    ClearSKCash();
  } else if (FSKContainer && !FSKOrigin.OnToken && !FSKOrigin.File.StillItsFiles()) {
    // Its key file removed or replaced since the load (another process
    // deleted the key or wrote a new one): the key is read again, or the
    // read fails, as a first load would, whatever the time-outs.
    Log("ReadSK - reset keys: the key file changed");
    ClearSKCash();
  }
  TCCom3x_CashNode node;
  bool created = false;
  bool nodeFilled = false;
  std::string uid;
  {
    // The UID is copied under PKSection, which is not held while the key loads below.
    TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
    uid = FCurrentUID;
  }
  int32_t r = CX_CCOM_OK;
  if (uid.empty()) {
    r = GetCurrentSelfPKey(UP, node, created);
    if (r != CX_CCOM_OK) return r;
    nodeFilled = true;
    uid = node.UID;
  }
  if (!FSKContainer) {
    if (!nodeFilled) {
      r = GetCurrentSelfPKey(UP, node, created);
      if (r != CX_CCOM_OK) return r;
    }
    r = LoadSecretKey(node, UP);
    // Retried once, and only when the public key cache was not just built and the own key comes
    // from a file. The cache is rebuilt from that file in case it now holds a different key.
    if (r == CX_CCOM_NO_SECRET_KEY && !created && !UP.UserPKey.empty()) {
      {
        TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
        ClearPKCash();
        r = LoadPublicKeysLocked(UP);
        if (r == CX_CCOM_OK) r = GetCurrentSelfPKeyLocked(UP, node, created);
      }
      if (r != CX_CCOM_OK) return r;
      uid = node.UID;
      r = LoadSecretKey(node, UP);
    }
    if (r != CX_CCOM_OK) return r;
    // The load time and the timeout in force are kept for KeepCachedKey.
    PreviousLRKtime = UP.LRK_TO;
    LRKtime = MonotonicNowMs();
  }
  // The caller gets its own key copy and container clone, and must release them with FreeKeyClone.
  // If cloning fails, the key copy is wiped here.
  aClone.Key = FSelf_SK;
  r = CloneKeyContainer(UP.CCErrorFile, FSKContainer, aClone.Container);
  if (r != CX_CCOM_OK) {
    WipeKey(&aClone.Key, sizeof aClone.Key);
    return r;
  }
  aUID = uid;
  // The last-use time and its timeout are updated only after a successful hand-out.
  PreviousLOKtime = UP.LOK_TO;
  LOKtime = MonotonicNowMs();
  return CX_CCOM_OK;
}

void TCCom3x_DLL::ClearSKCash() {
  Log("ClearSKCash");
  TSKHold lock(*this);
  DropSecretKey();
}

void TCCom3x_DLL::ClearPKCash() {
  Log("ClearPKCash");
  TEngineGuard<TEngineRecursiveMutex> lock(PKSection);
  // FCurrentCertificate is left as it is; LoadPublicKeysLocked adds it back only while FCurrentUID
  // is set.
  FCurrentUID.clear();
  FAbonentList.reset();
  FAbonentIndex.clear();
}

void TCCom3x_DLL::ResetCash() {
  Log("ResetCash");
  // From inside a host callback that this thread's key load called (the
  // token's PIN request), the container being read would be freed under
  // the read: the reset waits for the read to end (ReadSK).
  if (ResetMustWait()) {
    Log("ResetCash - asked from inside a host callback of the key load: made when the load ends");
    MakeWhenLocksGone(kDeferredReset);
    return;
  }
  // The hold is taken before PKSection, in the same order ReadSK and IncludeSelfPKey use.
  TSKHold sk(*this);
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  ClearSKCash();
  ClearPKCash();
}

void TCCom3x_DLL::ResetCash_Token_logout() {
  if (ResetMustWait()) {
    MakeWhenLocksGone(kDeferredLogout);
    return;
  }
  TSKHold sk(*this);
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  // Only the token session is ended here and its name forgotten; the cached key and public keys
  // stay.
  LogText("TCCom3x_DLL.ResetCash_Token_logout call - " + FSKTokenPath + "=");
  if (!FSKTokenPath.empty() && Entry(TCComEntry::kCADB_token_logout)) {
    LogText("TCCom3x_DLL.ResetCash_Token_logout - for " + FSKTokenPath);
    // The session name is given a ":\\" suffix for the logout, for example "ETOKEN2:\\".
    CCOM_FN(CADB_token_logout)((FSKTokenPath + ":\\").c_str());
  }
  FSKTokenPath.clear();
}

int TCCom3x_DLL::FindNode(const std::string& aUID) const {
  // The index entry is checked against the list size and the stored UID before use, so a stale
  // index never gives a wrong node.
  if (!FAbonentList) return -1;
  const auto it = FAbonentIndex.find(Upper(aUID));
  if (it == FAbonentIndex.end() || it->second >= FAbonentList->size() ||
      !SameText((*FAbonentList)[it->second].first, aUID))
    return -1;
  return int(it->second);
}

void TCCom3x_DLL::AddNode(const TCCom3x_CashNode& Node) {
  if (!FAbonentList) FAbonentList = std::make_unique<TNodeList>();
  // Nodes are copied to the heap, so references to them stay valid while the list grows.
  FAbonentList->emplace_back(Node.UID, std::make_unique<TCCom3x_CashNode>(Node));
  // An earlier node of the UID stays the one found.
  FAbonentIndex.emplace(Upper(Node.UID), FAbonentList->size() - 1);
}

void TCCom3x_DLL::ReindexNodes() {
  // Rebuilt after each erase because the positions after the erased node shift down by one. The
  // first node of each UID keeps the index.
  FAbonentIndex.clear();
  if (!FAbonentList) return;
  for (size_t i = 0; i < FAbonentList->size(); ++i)
    FAbonentIndex.emplace(Upper((*FAbonentList)[i].first), i);
}

// The caller holds PKSection. Nodes are appended to whatever the list already holds; callers that
// reload run ClearPKCash first.
int32_t TCCom3x_DLL::LoadPublicKeysLocked(const TCCom3x_UserParam& UP) {
  if (!FAbonentList) FAbonentList = std::make_unique<TNodeList>();
  const bool ownOnToken = IsTokenOwnKey(UP);
  const bool abonentsOnToken = IsTokenAbonentsPath(UP);
  if (ownOnToken) {
    const int32_t r = LoadTokenOwnKey(UP);
    if (r != CX_CCOM_OK) return r;
  }
  if (abonentsOnToken) {
    const int32_t r = LoadTokenAbonents(UP);
    if (r != CX_CCOM_OK) return r;
  }
  // The own key is already in the list from the token, so neither a file nor the included
  // certificate is added.
  if (ownOnToken) {
  } else if (!UP.UserPKey.empty()) {
    TCCom3x_CashNode own;
    const int32_t r = InitCashNodeByFile(UP.UserPKey, own);
    if (r != CX_CCOM_OK) return r;
    AddNode(own);
    FCurrentUID = own.UID;
  } else if (!FCurrentUID.empty()) {
    AddNode(FCurrentCertificate);
  }
  if (!abonentsOnToken && !UP.AbonentDir.empty()) {
    std::vector<std::u16string> files;
    // Abonent files are searched by the ".pub" extension, including subfolders. Files that fail to
    // parse are skipped without error.
    FindFilesByExt(W(UP.AbonentDir), u"pub", files, true);
    for (const auto& f : files) {
      TCCom3x_CashNode n;
      if (InitCashNodeByFile(plat::Utf16ToAnsi(f), n) == CX_CCOM_OK) AddNode(n);
    }
  }
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::FindAbonentKey(const std::u16string& aErrorFile, const std::string& aUID,
                                    bool aCheckKey, TCCom3x_CashNode& Node) {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  const int i = FindNode(aUID);
  if (i < 0 || !(*FAbonentList)[size_t(i)].second) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  TCCom3x_CashNode& n = *(*FAbonentList)[size_t(i)].second;
  // The self-signature is checked at most once while it passes, and the result is stored in the
  // cached node. A failed check is tried again on the next lookup.
  if (aCheckKey && !n.PKeyState) n.PKeyState = CheckPKeySelfSign(aErrorFile, n);
  if (aCheckKey && !n.PKeyState) return CX_CCOM_PUBLIC_KEY_INTEGRITY;
  // The caller gets a copy, so the cached node can change without affecting it.
  Node = n;
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::GetCurrentSelfPKeyLocked(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node,
                                              bool& aCashCreated) {
  // aCashCreated tells the caller whether this call filled the list. ReadSK uses it to avoid
  // reloading a list that was just read.
  aCashCreated = false;
  if (!FAbonentList || FAbonentList->empty()) {
    const int32_t r = LoadPublicKeysLocked(UP);
    if (r != CX_CCOM_OK) return r;
    aCashCreated = true;
  }
  // The own key is returned without a signature check.
  return FindAbonentKey(UP.CCErrorFile, FCurrentUID, false, Node);
}

int32_t TCCom3x_DLL::GetCurrentSelfPKey(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node,
                                        bool& aCashCreated) {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  return GetCurrentSelfPKeyLocked(UP, Node, aCashCreated);
}

int32_t TCCom3x_DLL::ReadPK(const TCCom3x_UserParam& UP, const std::string& aUID,
                            TCCom3x_CashNode& Node, bool aCheckKey) {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  if (!FAbonentList || FAbonentList->empty()) {
    const int32_t r = LoadPublicKeysLocked(UP);
    if (r != CX_CCOM_OK) return r;
  }
  return FindAbonentKey(UP.CCErrorFile, aUID, aCheckKey, Node);
}

int32_t TCCom3x_DLL::GetSelfUID(const TCCom3x_UserParam& UP, std::string& aUID) {
  TCCom3x_CashNode node;
  bool created = false;
  const int32_t r = GetCurrentSelfPKey(UP, node, created);
  if (r == CX_CCOM_OK) aUID = node.UID;
  return r;
}

bool TCCom3x_DLL::CheckSelfCertificateLoaded() {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  return !FCurrentUID.empty();
}

int32_t TCCom3x_DLL::IncludeSelfPKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf,
                                     int32_t aSize) {
  TCCom3x_CashNode node;
  // The buffer is parsed and its self-signature verified before any lock is taken, so a bad key
  // changes nothing.
  if (InitCashNodeByBuffer(aBuf, aSize, node) != CX_CCOM_OK) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  if (!CheckPKeySelfSign(UP.CCErrorFile, node)) return CX_CCOM_PUBLIC_KEY_INTEGRITY;
  node.PKeyState = true;
  TSKHold sk(*this);
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  // A different own UID resets both caches; the new certificate is stored after that reset.
  if (!FCurrentUID.empty() && FCurrentUID != node.UID) ResetCash();
  FCurrentCertificate = node;
  FCurrentUID = node.UID;
  return CX_CCOM_OK;
}

void TCCom3x_DLL::RemovePublicKeyFiles(const std::string& aDevice, int32_t aSlot,
                                       bool aDeleteFiles, const std::string& aUID,
                                       const std::u16string& aErrorFile,
                                       const std::string& aKeepObject) {
  // Every cached node of the UID is removed. FindNode is asked again after each erase because the
  // reindex moves positions.
  for (int i = FindNode(aUID); i >= 0; i = FindNode(aUID)) {
    auto& entry = (*FAbonentList)[size_t(i)];
    const TCCom3x_CashNode* node = entry.second.get();
    if (aDeleteFiles && node && !node->Filename.empty()) {
      if (!node->TokenFile) {
        // The unlink result is ignored, and the node leaves the cache either way.
        unlink(Native(node->Filename).c_str());
      } else if (node->Filename != aKeepObject) {
        // The token that holds the object: the key set's own first, so that
        // an object of the same name on another token is left alone.
        int32_t slot = -1;
        FindTokenSlot(aDevice, node->Filename, aSlot, std::string(), false, slot);
        if (slot >= 0) {
          const std::string name = TokenPath(aDevice, slot) + node->Filename;
          Log("Try to delete pkey %s on token.", name.c_str());
          const int erased = CCOM_FN(CADB_erase_file)(name.c_str());
          // A failed erase is recorded in the error file; the node still leaves the cache.
          if (erased < 1) ReportLibraryError(aErrorFile);
          Log("Finish delete pkey %s on token. Deleted bytes =%d", name.c_str(), erased);
        }
      }
    }
    FAbonentList->erase(FAbonentList->begin() + i);
    ReindexNodes();
  }
}

int32_t TCCom3x_DLL::IncludePKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf, int32_t aSize,
                                 bool aSaveFlag) {
  const bool onToken = IsTokenAbonentsPath(UP);
  int32_t slot = -1;
  if (onToken) {
    // Abonents on a token must be on the key device itself. "ETOKEN/" matches "etoken", but a
    // different device is refused.
    if (Upper(WithoutTrailingSeparator(UP.AbonentDir)) != Upper(UP.KeyDevice))
      return CX_CCOM_MIXED_TOKEN_TYPES;
    const int32_t f =
        FindTokenSlot(UP.KeyDevice, UP.UserSKey, UP.TokenSlot, UP.SerialNo, true, slot);
    // A slot that cannot be found matters only when the key is to be saved.
    if (aSaveFlag && f != CX_CCOM_OK) return f;
  } else if (aSaveFlag && !DirExists(UP.AbonentDir)) {
    return CX_CCOM_ABONENT_DIR_ACCESS;
  }
  TCCom3x_CashNode node;
  if (InitCashNodeByBuffer(aBuf, aSize, node) != CX_CCOM_OK) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  if (!FAbonentList || FCurrentUID.empty()) {
    const int32_t r = LoadPublicKeysLocked(UP);
    if (r != CX_CCOM_OK) return r;
  }
  std::string self;
  bool created = false;
  TCCom3x_CashNode own;
  int32_t r = GetCurrentSelfPKeyLocked(UP, own, created);
  if (r != CX_CCOM_OK) return r;
  // The own key is never taken in as an abonent; the call then succeeds without changes.
  if (SameText(own.UID, node.UID)) return CX_CCOM_OK;
  // Older copies of the UID leave the cache, and also their files when saving, before the new copy
  // is written.
  RemovePublicKeyFiles(UP.KeyDevice, slot, aSaveFlag, node.UID, UP.CCErrorFile);
  if (aSaveFlag && onToken) {
    r = SaveTokenAbonent(UP, slot, aBuf, aSize, node);
    if (r != CX_CCOM_OK) return r;
  } else if (aSaveFlag) {
    const std::string dir = WithTrailingSeparator(UP.AbonentDir);
    // The UID's own name when it is free, else the next "pk<N>.pub"; either
    // is claimed, never overwritten.
    const std::string_view bytes(reinterpret_cast<const char*>(aBuf), size_t(aSize));
    std::string taken;
    int error = EEXIST;
    // For UID "ABC", "ABC.pub" is tried first. If that name is taken, or the UID cannot be a file
    // name, the next numbered name is claimed. Any other write error fails.
    if (IsPlainFileName(node.UID)) {
      taken = Native(dir + node.UID + ".pub");
      error = cx::WriteNewFile(taken, bytes);
    }
    if (error == EEXIST)
      taken = cx::WriteNumberedFile(NextNumberedNames(W(dir), u"pk", u".pub"), bytes, false);
    else if (error != 0)
      taken.clear();
    if (taken.empty()) return CX_CCOM_WRITE_PUBLIC_KEY_FAILED;
    // The path written is stored in ANSI form, so RemovePublicKeyFiles and UpdatePKey can find the
    // file again.
    node.Filename = plat::Utf16ToAnsi(plat::Utf8ToUtf16(taken));
  }
  AddNode(node);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::UpdatePKey(const TCCom3x_UserParam& UP, const std::string& aUID) {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  // Token abonents are always reloaded in full.
  if (IsTokenAbonentsPath(UP)) {
    if (Upper(WithoutTrailingSeparator(UP.AbonentDir)) != Upper(UP.KeyDevice))
      return CX_CCOM_MIXED_TOKEN_TYPES;
    ClearPKCash();
    return LoadPublicKeysLocked(UP);
  }
  if (FAbonentList) {
    const int i = FindNode(aUID);
    const std::string dir = WithTrailingSeparator(UP.AbonentDir);
    if (i < 0) {
      TCCom3x_CashNode n;
      // An uncached UID is looked for first in "<UID>.pub", then in every ".pub" file. The stored
      // UID must match exactly, including letter case.
      bool found = IsPlainFileName(aUID) && InitCashNodeByFile(dir + aUID + ".pub", n) == CX_CCOM_OK &&
                   n.UID == aUID;
      if (!found && !UP.AbonentDir.empty()) {
        std::vector<std::u16string> files;
        FindFilesByExt(W(UP.AbonentDir), u"pub", files, true);
        for (const auto& f : files)
          if (InitCashNodeByFile(plat::Utf16ToAnsi(f), n) == CX_CCOM_OK && n.UID == aUID) {
            found = true;
            break;
          }
      }
      if (!found) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
      AddNode(n);
      return CX_CCOM_OK;
    }
    TCCom3x_CashNode& cached = *(*FAbonentList)[size_t(i)].second;
    TCCom3x_CashNode n;
    // A cached node is refreshed from its own file only when that file still holds the same UID;
    // otherwise the whole cache is reloaded below.
    if (!cached.Filename.empty() && InitCashNodeByFile(cached.Filename, n) == CX_CCOM_OK &&
        n.UID == cached.UID) {
      cached = n;
      return CX_CCOM_OK;
    }
  }
  // A missing abonent folder is reported before the cache is cleared, so the cached keys survive
  // the failure.
  if (!UP.AbonentDir.empty() && !DirExists(UP.AbonentDir)) return CX_CCOM_ABONENT_DIR_ACCESS;
  ClearPKCash();
  const int32_t r = LoadPublicKeysLocked(UP);
  if (r != CX_CCOM_OK) return r;
  return FindNode(aUID) >= 0 ? CX_CCOM_OK : CX_CCOM_PUBLIC_KEY_FILE_BAD;
}

int32_t TCCom3x_DLL::RemoveAbonent(const TCCom3x_UserParam& UP, const std::string& aUID) {
  TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
  if (!FAbonentList || FCurrentUID.empty()) {
    const int32_t r = LoadPublicKeysLocked(UP);
    if (r != CX_CCOM_OK) return r;
  }
  // The own key cannot be removed, whatever its letter case.
  if (SameText(aUID, FCurrentUID)) return CX_CCOM_OWN_KEY_NOT_REMOVABLE;
  RemovePublicKeyFiles(UP.KeyDevice, UP.TokenSlot, true, aUID, UP.CCErrorFile);
  return CX_CCOM_OK;
}

int32_t TCCom3x_DLL::CheckForSKeyAndReplacePKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf,
                                                int32_t aSize) {
  TCCom3x_CashNode node;
  if (InitCashNodeByBuffer(aBuf, aSize, node) != CX_CCOM_OK) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  PSE_CTX* ctx = CCOM_FN(PSE_CTX_new)();
  if (!ctx) return ReportLibraryError(UP.CCErrorFile);
  TContainerOwner ctxOwner(*this, ctx);
  int32_t slot = -1;
  std::string path, name;
  // A fresh container, not the cached one, proves that a secret key matching the new public key
  // exists before anything is replaced.
  int32_t r = ReadKeyContainer(ctx, UP, slot, path);
  if (r == CX_CCOM_OK) {
    TKeyOnStack key;
    if (!FindSecretKey(slot != -1, path, name, key.Key, node, ctx, UP.CCErrorFile,
                       UP.DeviceScanDepth))
      r = CX_CCOM_NO_SECRET_KEY;
  }
  // The container is freed here, before the locks are taken below.
  ctxOwner.Free();
  if (r != CX_CCOM_OK) return r;
  TCCom3x_CashNode old;
  bool created = false;
  r = GetCurrentSelfPKey(UP, old, created);
  if (r != CX_CCOM_OK) return r;
  uint8_t oldBuf[kPKeyBufferMax];
  int32_t oldSize = kPKeyBufferMax;
  // The old own key is kept as a buffer so that it can be taken in as an abonent once the new key
  // stands.
  GetPKeyBufferByNode(old, oldBuf, oldSize);
  {
    TSKHold sk(*this);
    TEngineGuard<TEngineRecursiveMutex> pk(PKSection);
    if (!UP.UserPKey.empty()) {
      if (old.TokenFile) {
        // The new key goes to the old key's object first, which replaces it
        // whole; a failed write leaves the old key in place.
        r = WriteTokenPKey(UP.CCErrorFile, TokenPath(UP.KeyDevice, slot) + old.Filename, aBuf,
                           aSize, nullptr);
        if (r != CX_CCOM_OK) return r;
        // Cached nodes of the old UID are removed, along with their token objects, except the
        // object just rewritten.
        RemovePublicKeyFiles(UP.KeyDevice, slot, true, old.UID, UP.CCErrorFile, old.Filename);
      } else if (!WriteBufferToFile(W(UP.UserPKey), aBuf, aSize)) {
        return CX_CCOM_WRITE_PUBLIC_KEY_FAILED;
      }
      // With the own key stored in a file or object, the cache is reloaded from it on next use.
      ClearPKCash();
    } else {
      FCurrentCertificate = node;
      FCurrentUID = node.UID;
      if (FAbonentList) {
        TCCom3x_CashNode copy = node;
        // With no own key file, the new key is cached without a file name, so a later removal
        // deletes no file.
        copy.Filename.clear();
        AddNode(copy);
      }
    }
    // The cached secret key is dropped, so the next signature loads the key that matches the new
    // public key.
    ClearSKCash();
  }
  // A changed UID keeps the old key as an abonent, saved to disk or token only when the own key is
  // kept in a file.
  if (old.UID != node.UID) return IncludePKey(UP, oldBuf, oldSize, !UP.UserPKey.empty());
  return CX_CCOM_OK;
}

std::u16string TCCom3x_DLL::GetReportByNode(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node) {
  // The signature is checked once if not yet known, and the result is stored in the node.
  if (!Node.PKeyState) Node.PKeyState = CheckPKeySelfSign(UP.CCErrorFile, Node);
  std::u16string key, sign;
  BufferToHexStr(Node.PKeysBody, Node.PKeysSize, 2, key, 18);
  BufferToHexStr(Node.Signature, Node.SignSize, 2, sign, 18);
  // ChekRes is "0" when the self-signature holds and "-13" otherwise.
  return u"UID=" + W(Node.UID) + u"\r\n" + W(Node.Subject) + u"\r\nChekRes=" +
         (Node.PKeyState ? u"0" : u"-13") + u"\r\nPKeyAlg=ГОСТ P34.10 - 2001\r\nPKey=\r\n" + key +
         u"\r\n\r\nCertSign=\r\n" + sign;
}

int32_t TCCom3x_DLL::GetNodeByNewPKeyFile(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node) {
  // On a token, the slot is found by the key folder's keys subfolder, and the new public key
  // object is read from that slot. A slot that cannot be found gives a token read error.
  if (IsTokenDevice(UP.KeyDevice) && IsTokenKeyDir(UP.UserSKey)) {
    const std::string dir = TokenKeyDirName(UP.UserSKey);
    int32_t slot = -1;
    FindTokenSlot(UP.KeyDevice, dir + "/" + kTokenKeysFolder, UP.TokenSlot, UP.SerialNo, true,
                  slot);
    if (slot < 0) return CX_CCOM_TOKEN_READ_PUBLIC_KEY;
    return ReadTokenPublicKey(UP.CCErrorFile, slot, Node, dir + "/" + kTokenNewPKey,
                              UP.KeyDevice);
  }
  return InitCashNodeByFile(WithTrailingSeparator(UP.UserSKey) + "KEYS/newpkey.dat", Node);
}

// ---- Signatures ---------------------------------------------------------------------------------
int32_t TCCom3x_DLL::SignBuffer(const TCCom3x_UserParam& UP, const void* aData, int32_t aSize,
                                uint8_t* aSignData, int32_t& aSignSize) {
  // aSignData must have room for the head, a zero byte and kSignatureSize bytes; its size is not
  // passed in.
  if ((!aData && aSize != 0) || aSize < 0 || !aSignData) return CX_CCOM_BAD_ARGUMENT;
  std::string uid;
  TKeyClone clone;
  int32_t r = ReadSK(UP, uid, clone);
  if (r != CX_CCOM_OK) return r;
  try {
    std::string head = uid;
    // In mode 1 the head is "VER1\x01\x01" plus the UID. For UID "AB" that is 8 bytes, so the
    // signature starts at offset 9.
    if (UP.SignMode == 1) head = std::string("VER1\x01\x01", 6) + uid;
    const size_t h = head.size();
    // The signed bytes are the head with its terminating zero, then the
    // data, hashed from where they are. The data is taken in whole before
    // anything is written to the caller's buffer.
    static const uint8_t kZero = 0;
    int32_t S = kSignatureSize;
    r = GostSign(UP.CCErrorFile, clone.Container, clone.Key,
                 {{head.data(), int32_t(h)}, {&kZero, 1}, {aData, aSize}}, aSignData + h + 1, S);
    // The head and its zero are written even when signing fails. aSignSize changes only on
    // success, to h + 1 + S.
    memcpy(aSignData, head.data(), h);
    aSignData[h] = 0;
    if (r == CX_CCOM_OK) aSignSize = int32_t(h) + 1 + S;
  } catch (...) {
    // The clone is freed and wiped before the exception goes on, just as on the normal path.
    FreeKeyClone(clone);
    throw;
  }
  FreeKeyClone(clone);
  return r;
}

void TCCom3x_DLL::ParseSignHead(const std::string& aHead, std::string& aVersion,
                                std::string& aMarker, std::string& aUID) {
  // "AB" gives no version and UID "AB". "VER1\x01\x01AB" gives VER1, an empty marker and UID "AB".
  // "VER1\x01X" gives marker "X" and no UID. A head not starting with VER1 is taken whole as the
  // UID.
  aVersion.clear();
  aMarker.clear();
  aUID = aHead;
  const size_t first = aHead.find('\x01');
  if (first == std::string::npos || aHead.substr(0, first) != "VER1") return;
  aVersion = "VER1";
  const size_t second = aHead.find('\x01', first + 1);
  if (second == std::string::npos) {
    aMarker = aHead.substr(first + 1);
    aUID.clear();
    return;
  }
  aMarker = aHead.substr(first + 1, second - first - 1);
  aUID = aHead.substr(second + 1);
}

int32_t TCCom3x_DLL::VerifySign(const TCCom3x_UserParam& UP, const void* aData, int32_t aSize,
                                const uint8_t* aSignData, int32_t aSignSize,
                                std::string& aSignerName) {
  if (!aData || aSize < 0) return CX_CCOM_BAD_ARGUMENT;
  if (!aSignData || aSignSize <= 0) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  // The head ends at the first zero byte, just as SignBuffer writes it.
  const void* zero = memchr(aSignData, 0, size_t(aSignSize));
  if (!zero) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  const int64_t h = static_cast<const uint8_t*>(zero) - aSignData;
  // The head must not be empty, must not exceed kSignHeadMax, and must be followed by exactly
  // kSignatureSize bytes. With h = 8, aSignSize must be 9 + kSignatureSize.
  if (h == 0 || h > kSignHeadMax || int64_t(aSignSize) - h - 1 != kSignatureSize)
    return CX_CCOM_BAD_SIGNATURE_FORMAT;
  const std::string head(reinterpret_cast<const char*>(aSignData), size_t(h));
  LogText("TCCom3x_DLL.VerifySign start - SignHead " + head);
  std::string version, marker, uid;
  ParseSignHead(head, version, marker, uid);
  if (!version.empty() && version != "VER1") return CX_CCOM_BAD_SIGNATURE_FORMAT;
  LogText("TCCom3x_DLL.VerifySign - signer " + uid);
  // The signer name is set before the key lookup, so the caller has it even when the key is
  // unknown.
  aSignerName = uid;
  TCCom3x_CashNode node;
  // The signer's key must pass its self-signature check before it is used.
  int32_t r = ReadPK(UP, uid, node, true);
  if (r != CX_CCOM_OK) return r;
  // The verified message is the head, its zero and the data, matching the pieces that SignBuffer
  // signs.
  return GostVerify(UP.CCErrorFile, node.PKeysBody, {{aSignData, int32_t(h) + 1}, {aData, aSize}},
                    aSignData + h + 1, kSignatureSize);
}

}  // namespace ccom
