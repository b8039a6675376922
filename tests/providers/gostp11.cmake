# Tests of the GOST PKCS#11 module gostp11.so: they load the module and its
# flavours by path, as the token engine does, and check it with pkcs11-tool
# and the openssl command line.
set(_gostp11_libraries gostp11 gostp11_flavour_no_hwhash gostp11_flavour_v1510
    gostp11_flavour_v1511)
cx_add_gtest(providers_gostp11_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gostp11_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/gostp11_header_check.c  # the header compiled as C
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS ${_gostp11_libraries}
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/gostp11 ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(providers_gostp11_tool_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gostp11_tool_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS ${_gostp11_libraries}
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/gostp11 ${CMAKE_SOURCE_DIR}/tests/support)
cx_add_gtest(providers_gostp11_mt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gostp11_mt_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS gostp11
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/gostp11 ${CMAKE_SOURCE_DIR}/tests/support
    ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
cx_add_gtest(providers_gostp11_pkcs7_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gostp11_pkcs7_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS ${_gostp11_libraries}
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/gostp11 ${CMAKE_SOURCE_DIR}/tests/support)
# The module's store code linked in: the key a token made, read back.
cx_add_gtest(providers_gostp11_store_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gostp11_store_test.cpp
    LIBS gostp11_impl ${CMAKE_DL_LIBS}
    DEPENDS gostp11
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/gostp11 ${CMAKE_SOURCE_DIR}/tests/support)
