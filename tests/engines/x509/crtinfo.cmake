# The certificate information reader against the CryptoAPI stand-in, in a
# stand-in home of its own without a default container.
cx_add_gtest(engines_x509_crtinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crtinfo_test.cpp
             LIBS cx_crtinfo
             DEPENDS advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "CX_CAPI_HOME=${CMAKE_CURRENT_BINARY_DIR}/crtinfo_capi_home")
