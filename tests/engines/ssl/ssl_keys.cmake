# Key and request tests: the engine code itself against the system's
# libcrypto, with the openssl command line as the judge.
cx_add_gtest(engines_ssl_ossl_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_keys_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
cx_add_gtest(engines_ssl_ossl_sign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_sign_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
cx_add_gtest(engines_ssl_ossl_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_store_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
