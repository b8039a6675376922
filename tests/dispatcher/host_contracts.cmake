# What cxhub2x.h says of UpdateCertificateCash without a UID, DecodeData
# with a nil UID, GetParamInfo and the reports, checked by a host written in
# C (compiled as C against include/cxhub2x.h, loading the dispatcher at run
# time) for every engine type the build serves: it loads each engine library
# and the stand-ins they load.
cx_add_test_host(dispatcher_c_host_contracts ${CMAKE_CURRENT_LIST_DIR}/c_host_contracts.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/c_host_contracts.c PROPERTIES LANGUAGE C)
target_include_directories(dispatcher_c_host_contracts PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(dispatcher_c_host_contracts PRIVATE -std=c11 -Wall -Wextra -Werror=implicit-function-declaration)
target_link_libraries(dispatcher_c_host_contracts PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(dispatcher_c_host_contracts
    cxhub2x cx_ssl2x cx_capi2x cx_mpro2x cx_ccom2x cx_token2x cx_epw2x cx_pw2x cx_sms2x
    advapi32 mespro3 ccom gostp11)
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME dispatcher.c_host_contracts COMMAND dispatcher_c_host_contracts)
  set_tests_properties(dispatcher.c_host_contracts PROPERTIES
    PASS_REGULAR_EXPRESSION "[0-9]+ passed, 0 failed" TIMEOUT ${CX_TEST_TIMEOUT}
    ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
endif()
