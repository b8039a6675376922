# Key files on disk through the dispatcher from a C host: password changes
# of two processes at once, PFX imports whose writes fail or are killed
# half way.
cx_add_test_host(engines_capi_keyfiles_host ${CMAKE_CURRENT_LIST_DIR}/capi_keyfiles_host.c)
target_include_directories(engines_capi_keyfiles_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(engines_capi_keyfiles_host PRIVATE -std=gnu11 -Wall -Wextra
                       -Werror=implicit-function-declaration)
target_link_libraries(engines_capi_keyfiles_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(engines_capi_keyfiles_host cxhub2x cx_capi2x advapi32 kernel32 capitool)

set(_keyfiles_search "")
if(CX_SANITIZE)
  set(_keyfiles_search "LD_LIBRARY_PATH=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
if(NOT CX_SANITIZE STREQUAL "thread")
  foreach(_mode race pfxchain pfxkill)
    add_test(NAME engines_capi.keyfiles_host.${_mode} COMMAND engines_capi_keyfiles_host ${_mode})
    set_tests_properties(engines_capi.keyfiles_host.${_mode} PROPERTIES
      PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT 300
      ENVIRONMENT "${_keyfiles_search}")
  endforeach()
endif()
