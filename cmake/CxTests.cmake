# cx_add_gtests([LIBS lib ...] [PREFIX p])
#
# Every <name>_test.cpp of the calling folder becomes one test program
# <prefix>_<name>, whose cases ctest lists one by one. In a ThreadSanitizer
# build (CX_SANITIZE=thread) only the multi-threaded tests, files named
# <name>_mt_test.cpp, are built. Afterwards every *.cmake file of the folder
# is included, so that a folder can add fixtures or special tests without
# touching this function.
function(cx_add_gtests)
  cmake_parse_arguments(A "" "PREFIX" "LIBS" ${ARGN})
  if(NOT A_PREFIX)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" A_PREFIX "${_rel}")
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS _tests)
    get_filename_component(_name ${src} NAME_WE)
    if(CX_SANITIZE STREQUAL "thread" AND NOT _name MATCHES "_mt_test$")
      continue()
    endif()
    set(_exe ${A_PREFIX}_${_name})
    add_executable(${_exe} ${src})
    target_link_libraries(${_exe} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${_exe} PRIVATE
        CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        CX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        CX_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${_exe} TEST_PREFIX "${A_PREFIX}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
  file(GLOB _extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(f IN LISTS _extra)
    include(${f})
  endforeach()
endfunction()
