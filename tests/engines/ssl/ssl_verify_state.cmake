# Certificate checks over the shared store and CRL index of the engine's
# context, with the stores changing between them.
cx_add_gtest(engines_ssl_ossl_verify_state_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_verify_state_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
