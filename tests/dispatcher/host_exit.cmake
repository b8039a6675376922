# Hosts that end while their threads are inside engine calls: a host
# written in C (compiled as C against include/cxhub2x.h, loading the
# dispatcher at run time) and one in Python, started many times each by
# host_exit_test.cpp with the OpenSSL, Message-PRO and CryptoAPI engines.
# Not under ThreadSanitizer: the hosts end the process beside running
# threads on purpose.
cx_add_test_host(dispatcher_exit_host ${CMAKE_CURRENT_LIST_DIR}/exit_host.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/exit_host.c PROPERTIES LANGUAGE C)
target_include_directories(dispatcher_exit_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(dispatcher_exit_host PRIVATE -std=gnu11 -Wall -Wextra -Werror=implicit-function-declaration)
target_link_libraries(dispatcher_exit_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(dispatcher_exit_host cxhub2x cx_ssl2x cx_mpro2x cx_capi2x advapi32 mespro3 kernel32)
if(NOT CX_SANITIZE STREQUAL "thread")
  cx_add_gtest(dispatcher_host_exit_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_exit_test.cpp
               LIBS ${CX_TEST_LIBS}
               DEPENDS dispatcher_exit_host capitool cx_fixture_cache
               ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
endif()
