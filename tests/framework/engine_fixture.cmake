# The fixture engine library: a small engine built with the common export
# layer and the exports list every engine library uses; the C file checks
# that the engine interface header compiles as C.
cx_add_shared_library(cx_test_engine
  EXPORTS_FILE ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_fixture_lib.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_header_check.c
  LIBS cx_framework)
cx_add_gtest(framework_exports_host_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_host_test.cpp
    LIBS ${CX_TEST_LIBS} DEPENDS cx_test_engine)
