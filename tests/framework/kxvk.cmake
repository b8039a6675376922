# Fixtures of the password entry tests: keyboard libraries that record the
# calls (complete, and each lacking one function), all named KxVK.so in
# folders of their own, and a calling library that links the framework.
set(CX_KXVK_FIXTURE_DIR ${CMAKE_BINARY_DIR}/kxvk_fixtures)
set(_cx_kxvk_fixtures cx_test_kxvk_caller)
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
  list(APPEND _cx_kxvk_fixtures ${_t})
endforeach()

cx_add_shared_library(cx_test_kxvk_caller
    EXPORTS CallRequestPasswordVK CallRequestKeyPinVK CallLoadedVKLibraryPath
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kxvk_caller.cpp
    LIBS cx_framework)
set_target_properties(cx_test_kxvk_caller PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CX_KXVK_FIXTURE_DIR})

# kxvk_test sets the process up before main, so it has a program of its own.
cx_add_gtest(framework_kxvk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kxvk_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS ${_cx_kxvk_fixtures} OWN_PROGRAM)
cx_add_gtest(framework_kxvk_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kxvk_mt_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS ${_cx_kxvk_fixtures})
