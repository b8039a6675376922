// The library's state and its operations, shared by the export units. The
// state lives under one lock, held shared while it is read and exclusive
// while it is changed, never across a decoding, a signature, a verification
// or an envelope; the last code is kept per thread.
#pragma once

#include <string>
#include <utility>

#include "CatchAll.h"
#include "mespro3_api.h"

namespace mespro {

// Library codes used by the stand-in.
enum Code : int {
  kOk = 0,
  kNoMemory = 103,
  kSignerCertRead = 104,
  kRecipientCertRead = 105,
  kKeyNotGiven = 106,
  kKeyRead = 107,
  kDigestAlg = 108,
  kCipherAlg = 109,
  kInputRead = 112,
  kOutputWrite = 114,
  kSignerInfo = 115,
  kCipherForRecipient = 116,
  kRecipientInfo = 117,
  kAsn1Encode = 122,
  kAsn1Decode = 123,
  kUnknownPkcs7 = 124,
  kDecrypt = 125,
  kNoSignatures = 127,
  kSignerNotFound = 129,
  kNotEnveloped = 138,
  kCrlRead = 153,
  kCrlNotComplete = 154,  // a delta CRL where a complete one is needed
  kNullPointer = 159,
  kBufferSmall = 160,
  kNotSigned = 162,
  kSignatureBad = 163,
  kCertRead = 166,
  kFileNotFound = 196,
  kNotSupported = 202,
  kParamNotFound = 207,
  kInternal = 212,
  kKeyNotLoaded = 215,
};

// Thrown inside the library; the export guard turns it into the code.
// detail, when given, adds what libcrypto said.
struct Failure {
  int code;
  std::string detail;
};
[[noreturn]] void Fail(int code);
[[noreturn]] void Fail(int code, std::string detail);
// Fails with code and libcrypto's last reason (its error queue emptied).
[[noreturn]] void FailWithOpensslReason(int code);
inline void Require(bool ok, int code) {
  if (!ok) Fail(code);
}

void SetLastError(int code);
int LastError();

// The calling thread's last failure: its code, the entry that failed and
// libcrypto's reason, kept for the detail error report (PrintDetailErrors).
// ClearLastTokenError forgets it only when no failure is pending (the code
// is 0 already), so that a caller's retry after a failure still reports
// the failure that made it retry.
void RecordFailure(int code, const std::string& detail) noexcept;
void ForgetFailureIfNonePending() noexcept;
// The report line of the recorded failure (or of the current code).
std::string FailureText();

// The entry running on this thread, for the failure record.
struct EntryScope {
  const char* previous;
  explicit EntryScope(const char* name) noexcept;
  ~EntryScope();
};

// Runs body; a Failure sets the thread's code and gives onFailure, anything
// else thrown gives the internal code. A body that returns normally leaves
// the thread's code at 0.
template <class R, class F>
R Guard(R onFailure, F&& body) {
  try {
    SetLastError(0);
    return body();
  } catch (const Failure& f) {
    SetLastError(f.code);
    RecordFailure(f.code, f.detail);
  } CX_CATCH_ALL {
    SetLastError(kInternal);
    RecordFailure(kInternal, {});
  }
  return onFailure;
}
// For entries answering a code. Not noexcept, as no entry is: a body that
// calls the caller's password callback lets the forced unwind of a thread
// ended inside it (its host's runtime ends it) pass (CatchAll.h).
template <class F>
int GuardCode(F&& body) {
  return Guard(-1, [&] {
    body();
    return 0;
  }) == 0
             ? 0
             : LastError();
}
template <class F>
int GuardCodeIn(const char* entry, F&& body) {
  EntryScope scope(entry);
  return GuardCode(std::forward<F>(body));
}

// Native path (UTF-8, "/") of an 8-bit path; a token path resolves below
// its token's folder.
std::string NativePath(const char* path);
// NativePath of a key location: a token that wants a PIN is logged in first.
std::string KeyPath(const char* path);
// A copy the caller releases with FreeBuffer.
char* DupText(const std::string& text);

}  // namespace mespro
