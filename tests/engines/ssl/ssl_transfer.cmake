# A host written in C exchanging public-key transfers between two OpenSSL
# engines and regenerating a key remotely through the dispatcher; the
# openssl command line and Python's base64 decoder check what it wrote.
cx_add_test_host(engines_ssl_transfer_host ${CMAKE_CURRENT_LIST_DIR}/ssl_transfer_host.c)
target_include_directories(engines_ssl_transfer_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ssl_transfer_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_ssl_transfer_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_ssl_transfer_host cxhub2x cx_ssl2x advapi32 cx_fixture_cache)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME engines_ssl.transfer_host
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_transfer_host.sh
                   $<TARGET_FILE:engines_ssl_transfer_host> ${CMAKE_CURRENT_LIST_DIR}
                   $<TARGET_FILE:cx_fixture_cache>)
  set_tests_properties(engines_ssl.transfer_host PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
cx_add_gtest(engines_ssl_ossl_regen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_regen_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32)
# The exchange frees shared certificates while other threads hold them.
cx_add_gtest(engines_ssl_ossl_regen_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_regen_mt_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS advapi32
             ENVIRONMENT "${CX_TEST_TSAN_LIBCRYPTO}")
