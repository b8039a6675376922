// Where a test program finds the build's binaries (CX_BIN_DIR), the build
// folder (CX_BUILD_DIR, with the fixtures' own folders), the source tree
// (CX_SOURCE_DIR) and its own test folder (CX_TEST_SOURCE_DIR). The
// test wiring (cmake/CxTests.cmake) includes this header in every source of
// a test program and writes the folders into one small generated object of
// the test folder: every other object is then the same in any checkout and
// any build folder, so a compiler cache shares it between them. The names are
// strings of the program, no literals: join them with std::string.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern const char cx_test_bin_dir[];
extern const char cx_test_build_dir[];
extern const char cx_test_source_dir[];
extern const char cx_test_source_folder[];
#ifdef __cplusplus
}
#endif

#define CX_BIN_DIR cx_test_bin_dir
#define CX_BUILD_DIR cx_test_build_dir
#define CX_SOURCE_DIR cx_test_source_dir
#define CX_TEST_SOURCE_DIR cx_test_source_folder
