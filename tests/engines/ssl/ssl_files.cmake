# The engine's files when processes race, are killed or meet a full disk or
# another file system (small file systems of the test's own, skipped where
# they cannot be mounted).
cx_add_gtest(engines_ssl_ossl_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_files_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
