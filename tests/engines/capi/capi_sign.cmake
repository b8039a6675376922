# The CryptoAPI engine's signatures, envelopes and key cache through the
# dispatcher from a C host, checked with the openssl CLI.
add_executable(engines_capi_sign_host ${CMAKE_CURRENT_LIST_DIR}/capi_sign_host.c)
target_include_directories(engines_capi_sign_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
if(TARGET engines_capi_sign_host)
  target_compile_definitions(engines_capi_sign_host PRIVATE CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
target_compile_options(engines_capi_sign_host PRIVATE -std=gnu11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_capi_sign_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_capi_sign_host cxhub2x cx_capi2x advapi32 kernel32 capitool)

set(_sign_search "")
if(CX_SANITIZE)
  set(_sign_search "LD_LIBRARY_PATH=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
if(NOT CX_SANITIZE STREQUAL "thread")
  foreach(_mode sign sign_rsa envelope envelope_rsa attached cache etoken rutoken verifyctx verifyctx_noexport)
    add_test(NAME engines_capi.sign_host.${_mode} COMMAND engines_capi_sign_host ${_mode})
    set_tests_properties(engines_capi.sign_host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT 300
      ENVIRONMENT "${_sign_search}")
  endforeach()
endif()

# Keys on disk and password prompts over the stand-in, in process.
cx_add_gtest(engines_capi_capi_diskkeys_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_diskkeys_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${_sign_search}")
if(TARGET engines_capi_capi_diskkeys_test)
  target_compile_definitions(engines_capi_capi_diskkeys_test PRIVATE CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()

# Worker threads and host threads over one wrapper (libcrypto is not
# instrumented under ThreadSanitizer).
cx_add_gtest(engines_capi_capi_worker_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_worker_mt_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${_sign_search}"
             "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_SOURCE_DIR}/tests/engines/ssl/libcrypto_tsan.supp")
if(TARGET engines_capi_capi_worker_mt_test)
  target_compile_definitions(engines_capi_capi_worker_mt_test PRIVATE CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()

# Key context services: readers, container lists, key match, CCERT.
cx_add_gtest(engines_capi_capi_keys_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_keys_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${_sign_search}")
if(TARGET engines_capi_capi_keys_test)
  target_compile_definitions(engines_capi_capi_keys_test PRIVATE CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
