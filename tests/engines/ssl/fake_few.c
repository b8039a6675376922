/* A library named like OpenSSL that exports only a few of its functions. */
__attribute__((visibility("default"))) unsigned long SSLeay(void) { return 0x1000214fUL; }
__attribute__((visibility("default"))) unsigned long ERR_get_error(void) { return 0; }
__attribute__((visibility("default"))) int RSA_size(const void* r) { return r ? 128 : 0; }
