# The CryptoAPI engine's key generation and certificate requests through
# the dispatcher from a C host, checked with the openssl CLI.
cx_add_test_host(engines_capi_keygen_host ${CMAKE_CURRENT_LIST_DIR}/capi_keygen_host.c)
target_include_directories(engines_capi_keygen_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_capi_keygen_host PRIVATE -std=gnu11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_capi_keygen_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_capi_keygen_host cxhub2x cx_capi2x advapi32 kernel32 capitool cx_fixture_cache)

if(NOT CX_SANITIZE STREQUAL "thread")
  foreach(_mode gost rsa disk token devices)
    add_test(NAME engines_capi.keygen_host.${_mode} COMMAND engines_capi_keygen_host ${_mode})
    set_tests_properties(engines_capi.keygen_host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT}
      ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
  endforeach()
endif()

# The request encoders and the container naming of new keys, in process.
cx_add_gtest(engines_capi_capi_keygen_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_keygen_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
