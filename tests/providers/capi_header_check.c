/* capi_api.h compiles as C; its records have the same size there. */
#include "capi_api.h"

size_t capi_header_check_oid_info_size(void) { return sizeof(CRYPT_OID_INFO); }
size_t capi_header_check_hash_para_size(void) { return sizeof(CRYPT_HASH_MESSAGE_PARA); }

/* Every entry point's pointer type exists. */
#define CAPI_CHECK_PFN_(Name, Ret, Params, Need) PFN_##Name capi_header_check_##Name;
CAPI_ALL_ENTRIES(CAPI_CHECK_PFN_)
