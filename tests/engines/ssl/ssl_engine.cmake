# Tests of the OpenSSL engine: the unit tests link the engine code itself;
# the library and dispatcher tests load the built libraries. Test libraries
# stand for other OpenSSL builds: three link libcrypto and report an older
# version through SSLeay, one exports a few names only.
foreach(_v IN ITEMS "096:0x0090600f" "097:0x0090700f" "102:0x1000214f")
  string(REPLACE ":" ";" _p "${_v}")
  list(GET _p 0 _name)
  list(GET _p 1 _num)
  add_library(ssl_fake_${_name} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_ssleay.c)
  set_target_properties(ssl_fake_${_name} PROPERTIES PREFIX "" OUTPUT_NAME ssl_fake_${_name})
  target_compile_definitions(ssl_fake_${_name} PRIVATE FAKE_SSLEAY_VERSION=${_num})
  # Linked as a whole: the test library must bring libcrypto with it.
  target_link_options(ssl_fake_${_name} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(ssl_fake_${_name} PRIVATE OpenSSL::Crypto)
endforeach()
add_library(ssl_fake_few SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_few.c)
set_target_properties(ssl_fake_few PROPERTIES PREFIX "" OUTPUT_NAME ssl_fake_few)
add_library(ssl_fake_rand SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_rand.c)
set_target_properties(ssl_fake_rand PROPERTIES PREFIX "" OUTPUT_NAME ssl_fake_rand)

set(_ssl_fakes ssl_fake_096 ssl_fake_097 ssl_fake_102 ssl_fake_few ssl_fake_rand)
cx_add_gtest(engines_ssl_ssl_dispatcher_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_dispatcher_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_ssl2x advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include)
# The private key left in the host's memory after signatures, ClearCash
# and DoneCryptoEngine, scanned for in the process's writable memory.
cx_add_gtest(engines_ssl_ssl_key_memory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_key_memory_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_ssl2x advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/framework)
# Engine objects on host threads through the dispatcher.
cx_add_gtest(engines_ssl_ssl_dispatcher_mt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_dispatcher_mt_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_ssl2x advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include
    ENVIRONMENT "${CX_SSL_MT_ENV}")
# Calls the host makes from inside the engine's debug callback while one or
# eight threads verify through the dispatcher, each scenario in a child
# process with a bound.
cx_add_gtest(engines_ssl_ssl_nested_calls_mt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_nested_calls_mt_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_ssl2x advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include
    ENVIRONMENT "${CX_SSL_MT_ENV}")
cx_add_gtest(engines_ssl_ssl_library_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_library_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cx_ssl2x advapi32 ${_ssl_fakes}
    INCLUDES ${CMAKE_SOURCE_DIR}/include)
# The context test raises a system error into libcrypto's queue itself.
cx_add_gtest(engines_ssl_ossl_context_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ossl_context_test.cpp
    LIBS ${CX_TEST_LIBS} OpenSSL::Crypto ${CMAKE_DL_LIBS}
    DEPENDS advapi32 ssl_fake_few ssl_fake_rand)
foreach(_name ossl_engine_test ossl_contexts_mt_test)
  cx_add_gtest(engines_ssl_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} DEPENDS advapi32 ENVIRONMENT "${CX_SSL_MT_ENV}")
endforeach()

# A host written in C, compiled as C against include/cxhub2x.h.
cx_add_test_host(engines_ssl_c_host ${CMAKE_CURRENT_LIST_DIR}/ssl_c_host.c)
target_include_directories(engines_ssl_c_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_ssl_c_host PRIVATE -std=c11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_ssl_c_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_ssl_c_host cxhub2x cx_ssl2x advapi32)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME engines_ssl.c_host COMMAND engines_ssl_c_host)
  set_tests_properties(engines_ssl.c_host PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
# CRLs that must count, through the dispatcher; CRL folders that other
# processes change while verifiers read them.
cx_add_gtest(engines_ssl_ssl_crl_counting_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_crl_counting_test.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_ssl2x advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include)
