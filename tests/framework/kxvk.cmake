# Fixtures of the password entry tests: keyboard libraries that record the
# calls (complete, and each lacking one function), all named KxVK.so in
# folders of their own, and a calling library that links the framework.
set(_cx_kxvk_tests)
foreach(_t framework_kxvk_test framework_kxvk_mt_test)
  if(TARGET ${_t})
    list(APPEND _cx_kxvk_tests ${_t})
  endif()
endforeach()
if(_cx_kxvk_tests)
  set(CX_KXVK_FIXTURE_DIR ${CMAKE_BINARY_DIR}/kxvk_fixtures)
  foreach(_variant complete NEWFORM SETPARAMDATA SHOW GETINPUTVALUE CLOSE)
    string(TOLOWER ${_variant} _lower)
    set(_t cx_test_kxvk_${_lower})
    add_library(${_t} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/kxvk_recorder.cpp)
    target_link_libraries(${_t} PRIVATE cx_platform ${CMAKE_DL_LIBS})
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/framework)
    if(NOT _variant STREQUAL "complete")
      target_compile_definitions(${_t} PRIVATE CX_KXVK_NO_${_variant})
    endif()
    set_target_properties(${_t} PROPERTIES PREFIX "" OUTPUT_NAME KxVK
                          LIBRARY_OUTPUT_DIRECTORY ${CX_KXVK_FIXTURE_DIR}/${_lower})
    foreach(_test IN LISTS _cx_kxvk_tests)
      add_dependencies(${_test} ${_t})
    endforeach()
  endforeach()

  cx_add_shared_library(cx_test_kxvk_caller
      EXPORTS CallRequestPasswordVK CallRequestKeyPinVK CallLoadedVKLibraryPath
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kxvk_caller.cpp
      LIBS cx_framework)
  set_target_properties(cx_test_kxvk_caller PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CX_KXVK_FIXTURE_DIR})
  foreach(_test IN LISTS _cx_kxvk_tests)
    add_dependencies(${_test} cx_test_kxvk_caller)
    target_compile_definitions(${_test} PRIVATE CX_KXVK_FIXTURE_DIR="${CX_KXVK_FIXTURE_DIR}")
  endforeach()
endif()
