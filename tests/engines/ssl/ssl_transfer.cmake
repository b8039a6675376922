# The end of a key regeneration in the context: certificate and key exchange.
cx_add_gtest(engines_ssl_ossl_regen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_regen_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
