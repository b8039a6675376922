/* ccom_api.h compiles as C; its record has the same size there. */
#include "ccom_api.h"

size_t ccom_header_check_key_size(void) { return sizeof(opaque_priv_key_t); }

int ccom_header_check_callback(PSE_RAND_CALLBACK rand, CCOM_TOKEN_PASSWD_CALLBACK passwd) {
  return (rand != 0) + (passwd != 0);
}
