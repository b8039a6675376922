// ccomio.so of a library split in two: the 22 names of the I/O group, each
// forwarding to ccom.so of the same folder, so that both share one state
// (containers, random generator, the per-thread error codes).
#include "ccom_api.h"

extern "C" {
// Each export below calls one of these ccom.so functions. C linkage keeps the names unmangled, and
// each declaration carries the same calling convention as the wrapper that calls it.
PSE_CTX* CCOM_CALL ccomcore_PSE_CTX_new(void);
int CCOM_CALL ccomcore_PSE_CTX_write(PSE_CTX* ctx);
int CCOM_CALL ccomcore_PSE_CTX_read(PSE_CTX* ctx);
unsigned long CCOM_CALL ccomcore_ERR_get_last_error(void);
char* CCOM_CALL ccomcore_ERR_get_errors(void);
void CCOM_CALL ccomcore_CCLIB_mem_free(void* p);
// The CADB group uses CCOM_CDECL, while the six functions above use CCOM_CALL. A wrapper whose
// convention differed from its core function could misread arguments wherever the two conventions
// differ.
int CCOM_CDECL ccomcore_CADB_read_file(const char* name, void* buf, int n);
int CCOM_CDECL ccomcore_CADB_write_file(const char* name, const void* buf, int n);
int CCOM_CDECL ccomcore_CADB_file_exists(const char* name);
int CCOM_CDECL ccomcore_CADB_access(const char* name, int mode);
int CCOM_CDECL ccomcore_CADB_erase_file(const char* name);
int CCOM_CDECL ccomcore_CADB_rmdir(const char* name, int flags);
int CCOM_CDECL ccomcore_CADB_token_get_id(const char* path, void* buf, int* len);
int CCOM_CDECL ccomcore_CADB_token_get_label(const char* path, void* buf, int* len);
int CCOM_CDECL ccomcore_CADB_token_logout(const char* name);
int CCOM_CDECL ccomcore_CADB_set_token_passwd_callback(CCOM_TOKEN_PASSWD_CALLBACK callback);
}

// Every export passes its arguments in and its result out unchanged, keeping no data of its own in
// this library.
CX_EXPORT PSE_CTX* CCOM_CALL PSE_CTX_new(void) { return ccomcore_PSE_CTX_new(); }
CX_EXPORT int CCOM_CALL PSE_CTX_write(PSE_CTX* ctx) { return ccomcore_PSE_CTX_write(ctx); }
CX_EXPORT int CCOM_CALL PSE_CTX_read(PSE_CTX* ctx) { return ccomcore_PSE_CTX_read(ctx); }
// The code comes straight from ccom.so, so it reflects the last failure inside the core, whichever
// of the two libraries the failing call was made through.
CX_EXPORT unsigned long CCOM_CALL ERR_get_last_error(void) { return ccomcore_ERR_get_last_error(); }
CX_EXPORT char* CCOM_CALL ERR_get_errors(void) { return ccomcore_ERR_get_errors(); }
CX_EXPORT void CCOM_CALL CCLIB_mem_free(void* p) { ccomcore_CCLIB_mem_free(p); }
CX_EXPORT int CCOM_CDECL CADB_read_file(const char* name, void* buf, int n) {
  return ccomcore_CADB_read_file(name, buf, n);
}
CX_EXPORT int CCOM_CDECL CADB_write_file(const char* name, const void* buf, int n) {
  return ccomcore_CADB_write_file(name, buf, n);
}
CX_EXPORT int CCOM_CDECL CADB_file_exists(const char* name) { return ccomcore_CADB_file_exists(name); }
CX_EXPORT int CCOM_CDECL CADB_access(const char* name, int mode) {
  return ccomcore_CADB_access(name, mode);
}
CX_EXPORT int CCOM_CDECL CADB_erase_file(const char* name) { return ccomcore_CADB_erase_file(name); }
CX_EXPORT int CCOM_CDECL CADB_rmdir(const char* name, int flags) {
  return ccomcore_CADB_rmdir(name, flags);
}
// len goes through as the same pointer, so any length the core writes back reaches the caller
// directly.
CX_EXPORT int CCOM_CDECL CADB_token_get_id(const char* path, void* buf, int* len) {
  return ccomcore_CADB_token_get_id(path, buf, len);
}
CX_EXPORT int CCOM_CDECL CADB_token_get_label(const char* path, void* buf, int* len) {
  return ccomcore_CADB_token_get_label(path, buf, len);
}
CX_EXPORT int CCOM_CDECL CADB_token_logout(const char* name) {
  return ccomcore_CADB_token_logout(name);
}
// This library keeps no copy of the callback; whatever ccom.so does with it applies to callers of
// both libraries.
CX_EXPORT int CCOM_CDECL CADB_set_token_passwd_callback(CCOM_TOKEN_PASSWD_CALLBACK callback) {
  return ccomcore_CADB_set_token_passwd_callback(callback);
}

// Names of the group that no caller uses.
#define CCOM_UNSUPPORTED(name)                     \
  extern "C" int CCOM_CALL ccomcore_##name(void);  \
  CX_EXPORT int CCOM_CALL name(void) { return ccomcore_##name(); }
#include "ccom_unsupported_io.inc"
#undef CCOM_UNSUPPORTED
