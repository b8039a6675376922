# Store changes of the engine's context: certificates, CRLs and their
# folders, judged by the openssl command line where it can.
cx_add_gtest(engines_ssl_ossl_store_files_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_store_files_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
cx_add_gtest(engines_ssl_ossl_engine_store_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_engine_store_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)

# A host written in C using the stores through the dispatcher, with a
# second engine as the correspondent.
cx_add_test_host(engines_ssl_store_host ${CMAKE_CURRENT_LIST_DIR}/ssl_store_host.c)
target_include_directories(engines_ssl_store_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ssl_store_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_ssl_store_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_ssl_store_host cxhub2x cx_ssl2x advapi32 cx_fixture_cache)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME engines_ssl.store_host
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_store_host.sh
                   $<TARGET_FILE:engines_ssl_store_host> ${CMAKE_CURRENT_LIST_DIR}
                   $<TARGET_FILE:cx_fixture_cache>)
  set_tests_properties(engines_ssl.store_host PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
cx_add_gtest(engines_ssl_ossl_store_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_store_mt_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32 ENVIRONMENT "${CX_SSL_MT_ENV}")
