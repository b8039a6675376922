# The CryptoAPI engine's signatures, envelopes and key cache, its
# public-key transfers, and its key files on disk under several processes
# and failing writes, through the dispatcher from C hosts, checked with the
# openssl CLI (transfer blocks with Python's struct).
foreach(_host sign xfer keyfiles)
  cx_add_test_host(engines_capi_${_host}_host ${CMAKE_CURRENT_LIST_DIR}/capi_${_host}_host.c)
  target_include_directories(engines_capi_${_host}_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(engines_capi_${_host}_host PRIVATE -std=gnu11 -Wall -Wextra
                         -Werror=implicit-function-declaration)
  target_link_libraries(engines_capi_${_host}_host PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(engines_capi_${_host}_host cxhub2x cx_capi2x advapi32 kernel32 capitool
                   cx_fixture_cache)
endforeach()

if(NOT CX_SANITIZE STREQUAL "thread")
  set(_sign_modes sign sign_rsa envelope envelope_rsa damaged attached cache etoken rutoken verifyctx verifyctx_noexport)
  set(_xfer_modes transfer transfer_files mpro remote regen newuid repeat tokenerror visual_etoken visual_rutoken)
  set(_keyfiles_modes race pfxchain pfxkill)
  foreach(_host sign xfer keyfiles)
    foreach(_mode ${_${_host}_modes})
      add_test(NAME engines_capi.${_host}_host.${_mode} COMMAND engines_capi_${_host}_host ${_mode})
      set_tests_properties(engines_capi.${_host}_host.${_mode} PROPERTIES
        PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT}
        ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
    endforeach()
  endforeach()
endif()

# Keys on disk and password prompts over the stand-in, in process.
cx_add_gtest(engines_capi_capi_diskkeys_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_diskkeys_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# Worker threads and host threads over one wrapper (libcrypto is not
# instrumented under ThreadSanitizer).
cx_add_gtest(engines_capi_capi_worker_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_worker_mt_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             "${CX_TEST_TSAN_LIBCRYPTO}")

# Key context services: readers, container lists, key match, CCERT.
cx_add_gtest(engines_capi_capi_keys_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_keys_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# Verification on many host threads through the dispatcher: one shared
# handle and one per thread, with signing, parameter reads and CRLs arriving
# at the same time.
cx_add_gtest(engines_capi_capi_verify_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_verify_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             "${CX_TEST_TSAN_LIBCRYPTO}")

# Two users signing and decrypting on eight host threads through the
# dispatcher, a handle each.
cx_add_gtest(engines_capi_capi_sign_decrypt_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_sign_decrypt_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             "${CX_TEST_TSAN_LIBCRYPTO}")

# Decrypted content left in freed or kept memory of the engine and the
# stand-in, seen through the program's own operator new and delete (a
# program of its own: they replace the allocator of the whole process).
cx_add_gtest(engines_capi_capi_wipe_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_wipe_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/providers/capi
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             OWN_PROGRAM)

# The heap a large envelope's opening holds, counted by the program's own
# allocator (a program of its own: it replaces the allocator of the whole
# process).
cx_add_gtest(engines_capi_capi_envelope_memory_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_envelope_memory_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             OWN_PROGRAM)

# GOST envelopes through the dispatcher: every form openssl makes opens,
# damaged key transports are refused (each in a child process).
cx_add_gtest(engines_capi_capi_envelope_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_envelope_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/providers/capi
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# Which of two CRLs of one CA counts, through the dispatcher.
cx_add_gtest(engines_capi_capi_crl_order_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_crl_order_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# A revocation stays whatever other CRL arrives (a delta CRL, a CRL of
# another key of the CA's name, trusted or not, a scoped CRL, a CRL with a
# critical extension, one that is not current, one of the same number, one
# of a signer that may not sign CRLs), through the dispatcher.
cx_add_gtest(engines_capi_capi_crl_kinds_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_crl_kinds_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# Calls the host makes from inside the engine's callbacks (the debug line,
# the password request) while one or eight threads verify or sign through
# the dispatcher, each scenario in a child process with a bound.
cx_add_gtest(engines_capi_capi_nested_calls_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_nested_calls_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}"
             "${CX_TEST_TSAN_LIBCRYPTO}")
