// The same checks compiled as C++.
#include "engine_header_alone.c"
