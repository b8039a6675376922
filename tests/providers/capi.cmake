# Tests of the CryptoAPI stand-in advapi32.so: they load the library and its
# flavours by path, as the CryptoAPI engine does, read the thread's error
# through kernel32.so, and check hashes and signatures with the openssl
# command line.
cx_add_gtest(providers_capi_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/capi_header_check.c  # the header compiled as C
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS advapi32 capi_flavour_no_optional capi_flavour_no_mandatory capitool
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi ${CMAKE_SOURCE_DIR}/providers/ccom)
cx_add_gtest(providers_capi_certs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_certs_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS} cx_provider_gost
    DEPENDS advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi ${CMAKE_SOURCE_DIR}/providers/ccom)
cx_add_gtest(providers_capi_msg_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_msg_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS advapi32 capitool
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi ${CMAKE_SOURCE_DIR}/providers/ccom)
# One certificate's properties set, copied and read on several threads
# (libcrypto is not instrumented under ThreadSanitizer).
cx_add_gtest(providers_capi_props_mt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_props_mt_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi
    ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
# The request tests build PFX files with libcrypto as well.
cx_add_gtest(providers_capi_request_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_request_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS} OpenSSL::Crypto
    DEPENDS advapi32 capitool
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi ${CMAKE_SOURCE_DIR}/providers/ccom)
# The certificate selection library exists only with the Qt parts.
if(CX_BUILD_GUI AND TARGET Cryptui)
  find_package(Qt6 COMPONENTS Widgets REQUIRED)
  cx_add_gtest(providers_cryptui SOURCES ${CMAKE_CURRENT_LIST_DIR}/cryptui_tests.cpp
      LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS} Qt6::Widgets
      DEPENDS advapi32 Cryptui
      INCLUDES ${CMAKE_SOURCE_DIR}/providers/capi ${CMAKE_SOURCE_DIR}/providers/ccom
               ${CMAKE_SOURCE_DIR}/providers/cryptui
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
endif()
