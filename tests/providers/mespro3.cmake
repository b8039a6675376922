# Tests of the Message-PRO stand-in mespro3.so: they load the library and its
# flavours by path, as the engine does, and check them with the openssl
# command line.
cx_add_gtest(providers_mespro3_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mespro3_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS mespro3 mespro3_flavour_no_logout mespro3_flavour_no_optional mespro3_flavour_no_pse31
            mespro3_flavour_no_sessions mespro3_flavour_no_crl_check
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/mespro3 ${CMAKE_SOURCE_DIR}/include)
# The stand-in from several threads (ThreadSanitizer pass).
cx_add_gtest(providers_mespro3_mt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mespro3_mt_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS mespro3
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/mespro3 ${CMAKE_SOURCE_DIR}/include
    ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
