# Key containers, the system store, certificate selection, PFX import and key
# password changes over the stand-in, in process; the selection dialog's
# automatic answers when Cryptui is built.
set(_store_depends advapi32 capitool)
set(_store_defines "")
if(TARGET Cryptui)
  list(APPEND _store_depends Cryptui)
  set(_store_defines CX_HAVE_CRYPTUI=1)
endif()
cx_add_gtest(engines_capi_capi_store_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_store_test.cpp
             LIBS cx_capi_engine
             DEPENDS ${_store_depends}
             DEFINES ${_store_defines}
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# The same services from a C host through the dispatcher.
cx_add_test_host(engines_capi_store_host ${CMAKE_CURRENT_LIST_DIR}/capi_store_host.c)
target_include_directories(engines_capi_store_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_capi_store_host PRIVATE -std=gnu11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_capi_store_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_capi_store_host cxhub2x cx_capi2x advapi32 kernel32 capitool capi_flavour_no_optional
                 cx_fixture_cache)
if(NOT CX_SANITIZE STREQUAL "thread")
  set(_noopt ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/capi_flavours/no_optional)
  set(_store_env_store "")
  set(_store_env_nopfx "CX_LIBRARY_ALIASES=advapi32.dll=${_noopt}/advapi32.so\\;crypt32.dll=${_noopt}/crypt32.so")
  set(_store_env_callbacks "")
  foreach(_mode store nopfx callbacks)
    add_test(NAME engines_capi.store_host.${_mode} COMMAND engines_capi_store_host ${_mode})
    set_tests_properties(engines_capi.store_host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT}
      ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES};${_store_env_${_mode}}")
  endforeach()
endif()
