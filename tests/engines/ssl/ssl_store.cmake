# Store changes of the engine's context: certificates, CRLs and their
# folders, judged by the openssl command line where it can.
cx_add_gtest(engines_ssl_ossl_store_files_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_store_files_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
