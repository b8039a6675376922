/* The callbacks header compiles as C, with its layout checks. */
#include "cx_otp.h"

int otp_engine_header_check_size(void) { return (int)sizeof(TOTPPasswordInput); }
