# Tests of the CryptoAPI engine: the class tests link the engine code; the
# C host loads cxhub2x.so with the engine library and the CryptoAPI
# libraries beside it, one process per mode.
cx_add_test_host(engines_capi_host ${CMAKE_CURRENT_LIST_DIR}/capi_host.c)
target_include_directories(engines_capi_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_capi_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_capi_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_capi_host cxhub2x cx_capi2x advapi32 kernel32 cx_fixture_cache)

add_dependencies(engines_capi_host capi_flavour_no_optional capi_flavour_no_mandatory)

if(NOT CX_SANITIZE STREQUAL "thread")
  set(_bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set(_flavours ${_bin}/capi_flavours)
  set(_missing "${_bin}/capi_missing/none.so")
  set(_env_fixed "CX_LIBRARY_ALIASES=crypt32.dll=${_missing}")
  set(_env_noadvapi "CX_LIBRARY_ALIASES=advapi32.dll=${_missing}")
  set(_env_nooptional "CX_LIBRARY_ALIASES=advapi32.dll=${_flavours}/no_optional/advapi32.so\\;crypt32.dll=${_flavours}/no_optional/crypt32.so")
  set(_env_incomplete "CX_LIBRARY_ALIASES=advapi32.dll=${_flavours}/no_mandatory/advapi32.so\\;crypt32.dll=${_flavours}/no_mandatory/crypt32.so")
  foreach(_mode basic fixed noadvapi standin cpro94 nooptional incomplete reports objects)
    add_test(NAME engines_capi.host.${_mode} COMMAND engines_capi_host ${_mode})
    set_tests_properties(engines_capi.host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT}
      ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES};${_env_${_mode}}")
  endforeach()
  add_test(NAME engines_capi.host.copied
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_copied.sh $<TARGET_FILE:engines_capi_host> ${_bin})
  set_tests_properties(engines_capi.host.copied PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()

# The process-wide cache under threads; the CryptoAPI stand-in is found
# beside the test program and keeps its containers in a home of the test's
# own.
cx_add_gtest(engines_capi_capi_cache_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_cache_mt_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# The wrapper's certificate primitives over the stand-in, with openssl's
# certificates.
cx_add_gtest(engines_capi_capi_certs_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_certs_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# The report line builders over the stand-in, with openssl's certificates.
cx_add_gtest(engines_capi_capi_reports_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_reports_test.cpp
             LIBS cx_capi_engine cx_x509
             DEPENDS advapi32
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
