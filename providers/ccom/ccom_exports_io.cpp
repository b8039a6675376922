// Entry points of the I/O group: containers' start, write and read, the
// error functions, and the file and token functions. Built into ccom.so;
// for a library split in two (ccom.so with a separate ccomio.so) this unit
// is built with CCOM_IO_PREFIX, which gives its functions a "ccomcore_"
// prefix that the separate library's forwarders call.
#include <cstdlib>

#include "ccom_api.h"
#include "ccom_core.h"
#include "ccom_error.h"

#ifdef CCOM_IO_PREFIX
// With CCOM_IO_PREFIX, PSE_CTX_read is exported as ccomcore_PSE_CTX_read, while the name given to
// the guard stays unprefixed, so error texts read the same in both builds.
#define CCOM_IO_NAME(name) ccomcore_##name
#else
#define CCOM_IO_NAME(name) name
#endif

using ccom::Guard;

CX_EXPORT PSE_CTX* CCOM_CALL CCOM_IO_NAME(PSE_CTX_new)(void) {
  return Guard("PSE_CTX_new", static_cast<PSE_CTX*>(nullptr), [] { return ccom::PseCtxNew(); });
}

// Write and read spell out the guard because CCOM_OK is defined only in ccom_exports.cpp; both
// answer 1 or 0.
CX_EXPORT int CCOM_CALL CCOM_IO_NAME(PSE_CTX_write)(PSE_CTX* ctx) {
  return Guard("PSE_CTX_write", 0, [&] {
    ccom::PseCtxWrite(ctx);
    return 1;
  });
}

// For a token path this reads the four private records and logs in anew, so the password callback
// is asked on every read.
CX_EXPORT int CCOM_CALL CCOM_IO_NAME(PSE_CTX_read)(PSE_CTX* ctx) {
  return Guard("PSE_CTX_read", 0, [&] {
    ccom::PseCtxRead(ctx);
    return 1;
  });
}

// Reads the thread-local code without a guard, so asking for the error never replaces it.
CX_EXPORT unsigned long CCOM_CALL CCOM_IO_NAME(ERR_get_last_error)(void) {
  return static_cast<unsigned long>(ccom::LastError());
}

// The text comes from malloc; CCLIB_mem_free gives it back with std::free.
CX_EXPORT char* CCOM_CALL CCOM_IO_NAME(ERR_get_errors)(void) { return ccom::ErrorText(); }

CX_EXPORT void CCOM_CALL CCOM_IO_NAME(CCLIB_mem_free)(void* p) { std::free(p); }

// File reads and writes fail with -1, matching the rule that they answer below 1 on failure.
CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_read_file)(const char* name, void* buf, int n) {
  return Guard("CADB_read_file", -1, [&] { return ccom::CadbReadFile(name, buf, n); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_write_file)(const char* name, const void* buf, int n) {
  return Guard("CADB_write_file", -1, [&] { return ccom::CadbWriteFile(name, buf, n); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_file_exists)(const char* name) {
  return Guard("CADB_file_exists", 0, [&] { return ccom::CadbFileExists(name); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_access)(const char* name, int mode) {
  return Guard("CADB_access", 0, [&] { return ccom::CadbAccess(name, mode); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_erase_file)(const char* name) {
  return Guard("CADB_erase_file", 0, [&] { return ccom::CadbEraseFile(name); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_rmdir)(const char* name, int flags) {
  return Guard("CADB_rmdir", 0, [&] { return ccom::CadbRmdir(name, flags); });
}

// The last argument picks the text: false gives the serial number, true gives the label.
CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_token_get_id)(const char* path, void* buf, int* len) {
  return Guard("CADB_token_get_id", 0, [&] { return ccom::CadbTokenGetText(path, buf, len, false); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_token_get_label)(const char* path, void* buf, int* len) {
  return Guard("CADB_token_get_label", 0,
               [&] { return ccom::CadbTokenGetText(path, buf, len, true); });
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_token_logout)(const char* name) {
  return Guard("CADB_token_logout", 0, [&] { return ccom::CadbTokenLogout(name); });
}

// The token password setter, under the names the libraries have used.
CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CCOM_TokenSetPasswordCallback)(
    CCOM_TOKEN_PASSWD_CALLBACK callback) {
  // Storing the callback is noexcept, so the setters use no guard and answer 1.
  ccom::SetTokenPasswordCallback(callback);
  return 1;
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(ETOKEN_set_passwd_callback)(
    CCOM_TOKEN_PASSWD_CALLBACK callback) {
  ccom::SetTokenPasswordCallback(callback);
  return 1;
}

CX_EXPORT int CCOM_CDECL CCOM_IO_NAME(CADB_set_token_passwd_callback)(
    CCOM_TOKEN_PASSWD_CALLBACK callback) {
  ccom::SetTokenPasswordCallback(callback);
  return 1;
}

// Each name in ccom_unsupported_io.inc becomes an export that records code 30 under its unprefixed
// name and answers 0, without entering the core.
#define CCOM_UNSUPPORTED(name)                             \
  CX_EXPORT int CCOM_CALL CCOM_IO_NAME(name)(void) {       \
    ccom::SetError(#name, ccom::kNotSupported);            \
    return 0;                                              \
  }
#include "ccom_unsupported_io.inc"
#undef CCOM_UNSUPPORTED
