# Envelope tests: the engine code against the system's libcrypto, which the
# tests also call themselves to open what the engine made.
foreach(_name ossl_envelope_test ossl_envelope_mt_test)
  cx_add_gtest(engines_ssl_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} OpenSSL::Crypto DEPENDS advapi32
               ENVIRONMENT "${CX_SSL_MT_ENV}")
endforeach()

# A test library for an OpenSSL build with RC5: libcrypto and RC5-32 rounds
# of its own. Its test binds it under "libeay32.dll".
add_library(ssl_fake_rc5 SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_rc5.c)
set_target_properties(ssl_fake_rc5 PROPERTIES PREFIX "" OUTPUT_NAME ssl_fake_rc5)
target_link_options(ssl_fake_rc5 PRIVATE -Wl,--no-as-needed)
target_link_libraries(ssl_fake_rc5 PRIVATE OpenSSL::Crypto)
cx_add_gtest(engines_ssl_ossl_envelope_rc5_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_envelope_rc5_test.cpp
             LIBS ${CX_TEST_LIBS} OpenSSL::Crypto ${CMAKE_DL_LIBS} DEPENDS advapi32 ssl_fake_rc5
             OWN_PROGRAM)

# A host written in C making envelopes through the dispatcher; openssl and
# Python open them, the host itself checks RC2 with libcrypto.
cx_add_test_host(engines_ssl_envelope_host ${CMAKE_CURRENT_LIST_DIR}/ssl_envelope_host.c)
target_include_directories(engines_ssl_envelope_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ssl_envelope_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration -Wno-deprecated-declarations)
target_link_libraries(engines_ssl_envelope_host PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
add_dependencies(engines_ssl_envelope_host cxhub2x cx_ssl2x advapi32 cx_fixture_cache)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME engines_ssl.envelope_host
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_envelope_host.sh
                   $<TARGET_FILE:engines_ssl_envelope_host> ${CMAKE_CURRENT_LIST_DIR}
                   $<TARGET_FILE:cx_fixture_cache>)
  set_tests_properties(engines_ssl.envelope_host PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed(.|\n)*RC4 envelope opened by openssl" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
