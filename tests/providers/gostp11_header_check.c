/* gostp11_api.h compiles as C, in the native LP64 layout of the module. */
#include "gostp11_api.h"

/* These sizes pin the LP64 layout: with an 8-byte CK_ULONG, three of them fill 24 bytes without
   padding. */
_Static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is the native unsigned long");
_Static_assert(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO of three CK_ULONGs");
_Static_assert(CKM_GOSTR3410_512_KEY_PAIR_GEN == 0xD4321005UL, "512-bit generator");
_Static_assert(CKK_GOSTR3410_512 == 0xD4321003UL, "512-bit key type");

/* Takes one pointer of each vendor function type, so the typedefs must compile as C; it returns
   how many are non-null, from 0 to 5. */
int gostp11_header_check_vendor_set(GOSTP11_CREATE_CSR create, GOSTP11_FREE_BUFFER release,
                                    GOSTP11_PKCS7_SIGN sign, GOSTP11_PKCS7_VERIFY verify,
                                    GOSTP11_USE_HARDWARE_HASH hash) {
  return (create != 0) + (release != 0) + (sign != 0) + (verify != 0) + (hash != 0);
}
