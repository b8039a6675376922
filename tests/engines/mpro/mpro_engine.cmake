# Tests of the Message-PRO engine: the class tests link the engine code, the
# host tests load cxhub2x.so with the engine library and mespro3.so beside
# it, and check the results with the openssl command line.
cx_add_gtest(engines_mpro_key_locations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_key_locations_test.cpp
             LIBS ${CX_TEST_LIBS})
cx_add_gtest(engines_mpro_dispatcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_dispatcher_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_logout mespro3_flavour_no_optional
                     mespro3_flavour_no_pse31
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_dispatcher_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_dispatcher_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_sessions
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
cx_add_gtest(engines_mpro_callbacks_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_callbacks_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
# Scans the process's heap for copies of decrypted content.
cx_add_gtest(engines_mpro_wipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_wipe_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_users_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_users_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_sessions
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_certs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_certs_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
# Which of two CRLs of one CA counts.
cx_add_gtest(engines_mpro_crl_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crl_order_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
# A revocation against the other CRLs that may arrive beside it.
cx_add_gtest(engines_mpro_crl_kinds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crl_kinds_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_crl_check
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
# Each CRL of a CA of many keys counts for its own key's certificates.
cx_add_gtest(engines_mpro_crl_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crl_keys_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_reports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_reports_test.cpp
             LIBS ${CX_TEST_LIBS}
             DEPENDS mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_keygen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_keygen_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_optional
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_keygen_ctx_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_keygen_ctx_test.cpp
             LIBS ${CX_TEST_LIBS}
             DEPENDS mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(engines_mpro_objects_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_objects_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "LSAN_OPTIONS=use_tls=0")
cx_add_gtest(engines_mpro_scardinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_scardinfo_test.cpp
             LIBS ${CX_TEST_LIBS})
include(${CMAKE_SOURCE_DIR}/tests/tools/PcscTests.cmake)
cx_add_pcsc_gtest(engines_mpro_tokens_pcsc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_tokens_pcsc_test.cpp
                  LIBS ${CMAKE_DL_LIBS}
                  DEPENDS cxhub2x cx_mpro2x mespro3
                  INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
# Replaces operator new for the whole program (an allocation made to fail).
cx_add_gtest(engines_mpro_lock_release_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_lock_release_test.cpp
             LIBS ${CX_TEST_LIBS}
             DEPENDS mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/providers/mespro3
                      ${CMAKE_SOURCE_DIR}/providers/shared
             OWN_PROGRAM)
# The engine's services over the certificate information reader, through
# the dispatcher, with the CryptoAPI stand-in loaded by the engine library
# (its home set by the test).
cx_add_gtest(engines_mpro_crtinfo_hub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crtinfo_hub_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
                      ${CMAKE_SOURCE_DIR}/providers/capi)
# The heap a large envelope's opening holds, counted by the program's own
# allocator (a program of its own: it replaces the allocator of the whole
# process).
cx_add_gtest(engines_mpro_envelope_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_envelope_memory_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
             OWN_PROGRAM)

# A thread that the host ends inside the password request the library makes.
cx_add_gtest(engines_mpro_password_unwind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_password_unwind_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)

# Calls the host makes from inside the engine's callbacks (the debug line,
# the password request) while one or eight threads verify or sign, with
# the library as it comes and without sessions, each scenario in a child
# process with a bound.
cx_add_gtest(engines_mpro_nested_calls_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_nested_calls_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_sessions
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
# The CRLs that must count (file forms, scopes, an expired newer CRL, a
# separate CRL signer) and CRL files replaced while verifiers read the folder.
cx_add_gtest(engines_mpro_crl_counting_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crl_counting_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 mespro3_flavour_no_crl_check
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
