# Tests of the Crypto-COM engine: the class tests link the engine code, the
# host tests load cxhub2x.so with the engine library and ccom.so beside it.
foreach(_name ccom_class_test ccom_keycache_test)
  cx_add_gtest(engines_ccom_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS}
               DEPENDS ccom)
endforeach()

# The token password callback: each case in a process of its own (the
# password slots are process-wide); the on-screen keyboard, when built, is
# the one next to the test program.
foreach(_name ccom_password_test ccom_password_mt_test)
  cx_add_gtest(engines_ccom_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS}
               DEPENDS ccom
               ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
endforeach()

# A CryptoAPI library without CryptGenRandom, in a folder of its own.
cx_add_shared_library(ccom_test_advapi32_no_random OUTPUT_NAME advapi32
    EXPORTS CryptAcquireContextW CryptReleaseContext
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/advapi32_no_random.cpp)
target_include_directories(ccom_test_advapi32_no_random PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(ccom_test_advapi32_no_random PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ccom_test_advapi32/no_random)

foreach(_name ccom_dispatcher_test ccom_dispatcher_mt_test ccom_flavour_test ccom_envelope_test
              ccom_envelope_mt_test ccom_token_dispatcher_test ccom_token_mt_test
              ccom_nested_calls_mt_test ccom_deleted_key_test)
  cx_add_gtest(engines_ccom_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
               DEPENDS cxhub2x cx_ccom2x ccom ccom_flavour_v32 ccomio_flavour_v32
                       ccom_flavour_no_mandatory ccom_flavour_no_optional
                       ccom_flavour_no_version ccom_test_advapi32_no_random
               INCLUDES ${CMAKE_SOURCE_DIR}/include)
endforeach()

# Key generation killed at random moments: the host program is the child.
cx_add_gtest(engines_ccom_ccom_keygen_kill_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ccom_keygen_kill_test.cpp
             LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_ccom2x ccom engines_ccom_token_host
             INCLUDES ${CMAKE_SOURCE_DIR}/include)

# ccomio.so of the split 3.2 library recording the names it erases and
# removes, in a folder of its own; and the class tests of the token slot
# search and key set erasure, which load the library in that form.
get_directory_property(_ccom_io_group DIRECTORY ${CMAKE_SOURCE_DIR}/providers/ccom
                       DEFINITION CCOM_IO_GROUP)
cx_add_shared_library(ccom_test_ccomio_recording
    OUTPUT_NAME ccomio
    SYMBOL_VERSION CCOM_3
    VERSION 3.2.0.0
    EXPORTS ${_ccom_io_group} CADB_set_token_passwd_callback
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/ccomio_recording.cpp
    LIBS ccom_flavour_v32)
target_include_directories(ccom_test_ccomio_recording PRIVATE ${CMAKE_SOURCE_DIR}/providers/ccom
                           ${CMAKE_SOURCE_DIR}/include)
set_target_properties(ccom_test_ccomio_recording PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ccom_test_recording
    INSTALL_RPATH "$ORIGIN/../ccom_flavours/v32")
cx_add_gtest(engines_ccom_ccom_token_class_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ccom_token_class_test.cpp
             LIBS ${CX_TEST_LIBS}
             DEPENDS ccom_flavour_v32 ccom_test_ccomio_recording)

# A host written in C driving the token operations through the dispatcher
# over SoftHSM2 tokens; each mode runs in a process of its own.
cx_add_test_host(engines_ccom_token_host ${CMAKE_CURRENT_LIST_DIR}/ccom_token_host.c)
target_include_directories(engines_ccom_token_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ccom_token_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_ccom_token_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_ccom_token_host cxhub2x cx_ccom2x ccom)
if(NOT CX_SANITIZE STREQUAL "thread")
  foreach(_mode list disk-delete token-host token-no-pin token-keyboard)
    add_test(NAME engines_ccom.token_host.${_mode}
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_token_host.sh
                     $<TARGET_FILE:engines_ccom_token_host> ${_mode})
    set_tests_properties(engines_ccom.token_host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" SKIP_RETURN_CODE 77 TIMEOUT ${CX_TEST_TIMEOUT}
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
  endforeach()
  # A host ending with the dispatcher loaded: its whole output and status 0.
  add_test(NAME engines_ccom.token_host.exit-loaded
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_token_host.sh
                   $<TARGET_FILE:engines_ccom_token_host> exit-loaded)
  set_tests_properties(engines_ccom.token_host.exit-loaded PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed\nhost exit status 0\n" SKIP_RETURN_CODE 77
    TIMEOUT ${CX_TEST_TIMEOUT}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
endif()
