# A host program written in C: compiled as C against include/cxhub2x.h and
# loading the dispatcher at run time.
cx_add_test_host(dispatcher_c_host_emulation ${CMAKE_CURRENT_LIST_DIR}/c_host_emulation.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/c_host_emulation.c PROPERTIES LANGUAGE C)
target_include_directories(dispatcher_c_host_emulation PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(dispatcher_c_host_emulation PRIVATE -std=c11 -Wall -Wextra -Werror=implicit-function-declaration)
target_link_libraries(dispatcher_c_host_emulation PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(dispatcher_c_host_emulation cxhub2x)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME dispatcher.c_host_emulation COMMAND dispatcher_c_host_emulation)
  set_tests_properties(dispatcher.c_host_emulation PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()

# Tests that load the dispatcher at run time need it built.
foreach(_name dispatcher_mt_test handles_test handles_mt_test emulation_buffers_test)
  cx_add_gtest(dispatcher_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} DEPENDS cxhub2x)
endforeach()

# The installed dispatcher serves a host project (find_package and
# pkg-config). Not under the sanitizers: the host project is built without
# them.
if(NOT CX_SANITIZE)
  add_test(NAME dispatcher.package_host
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_CURRENT_LIST_DIR}/package_host)
  set_tests_properties(dispatcher.package_host PROPERTIES
    PASS_REGULAR_EXPRESSION "package host passed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
