# A clear asked from inside a password request of one engine nested in a
# password request of another, through the dispatcher with the CryptoAPI,
# Message-PRO and Crypto-COM engines and their stand-ins (SoftHSM2 for the
# eToken module), each scenario in a child process with a bound.
cx_add_gtest(framework_deferred_across_engines_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/deferred_across_engines_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool cx_mpro2x mespro3 cx_ccom2x ccom
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}" "${CX_TEST_TSAN_LIBCRYPTO}")
