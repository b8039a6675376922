// The fuzz sources' folder (fixtures/, seeds/). It lives in one generated
// object of the build (fuzz/CMakeLists.txt), so that no other object names
// the checkout and a compiler cache shares them between checkouts.
#pragma once

extern "C" const char cx_fuzz_source_dir[];

#define CX_FUZZ_SOURCE_DIR cx_fuzz_source_dir
