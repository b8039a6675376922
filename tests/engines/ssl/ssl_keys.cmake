# Key and request tests: the engine code itself against the system's
# libcrypto, with the openssl command line as the judge.
cx_add_gtest(engines_ssl_ossl_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_keys_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
cx_add_gtest(engines_ssl_ossl_sign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_sign_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
cx_add_gtest(engines_ssl_ossl_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_store_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)

# A host written in C signing through the dispatcher; openssl cms checks it.
cx_add_test_host(engines_ssl_sign_host ${CMAKE_CURRENT_LIST_DIR}/ssl_sign_host.c)
target_include_directories(engines_ssl_sign_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ssl_sign_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_ssl_sign_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_ssl_sign_host cxhub2x cx_ssl2x advapi32 cx_fixture_cache)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME engines_ssl.sign_host
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_sign_host.sh
                   $<TARGET_FILE:engines_ssl_sign_host> ${CMAKE_CURRENT_LIST_DIR}
                   $<TARGET_FILE:cx_fixture_cache>)
  set_tests_properties(engines_ssl.sign_host PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed(.|\n)*Bare signatures verified(.|\n)*Verification successful" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
cx_add_gtest(engines_ssl_ossl_sign_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_sign_mt_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32 ENVIRONMENT "${CX_SSL_MT_ENV}")
