# The fixture engine library: a small engine built with the common export
# layer and the exports list every engine library uses; the C file checks
# that the engine interface header compiles as C.
cx_add_shared_library(cx_test_engine
  EXPORTS_FILE ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_fixture_lib.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_header_check.c
  LIBS cx_framework)
if(TARGET framework_exports_host_test)
  add_dependencies(framework_exports_host_test cx_test_engine)
  target_compile_definitions(framework_exports_host_test PRIVATE
      CX_TEST_ENGINE_FILE="$<TARGET_FILE:cx_test_engine>"
      CX_ENGINE_EXPORTS_LIST="${CMAKE_SOURCE_DIR}/framework/engine_exports.txt")
endif()
