# Test programs that need a private pcscd with the virtual reader
# (tests/tools/pcscd-private.sh, virtual-card.py, pcsc_test_env.h).
#
# cx_add_pcsc_gtest(<target> SOURCES src... [LIBS lib...])
# builds a GoogleTest program like cx_add_gtests does and registers its cases
# with the ctest RESOURCE_LOCK "pcscd", since the daemon and the virtual
# reader's ports are process-wide resources. Not built under
# ThreadSanitizer (pcscd tests are no multi-threaded tests).
include_guard(GLOBAL)

function(cx_add_pcsc_gtest target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(CX_SANITIZE STREQUAL "thread")
    return()
  endif()
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools)
  target_compile_definitions(${target} PRIVATE
      CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      CX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CX_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${target} TEST_PREFIX "${_prefix}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 RESOURCE_LOCK pcscd)
endfunction()
