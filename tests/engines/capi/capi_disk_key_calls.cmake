# The user's key on disk through the dispatcher with calls the host makes
# from inside a signature's password request: a deleted key signs nowhere,
# a nested load leaves no copy of the key, a nested remote generation's
# finish answers at once (each scenario in a child process with a bound).
cx_add_gtest(engines_capi_capi_disk_key_calls_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_disk_key_calls_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
