# The deletion of the user's key on disk through the dispatcher: no thread
# signs after it, another process's cache sees it, a read-only place's
# answer tells what is left (each scenario in a child process with a bound).
cx_add_gtest(engines_capi_capi_disk_key_delete_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_disk_key_delete_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
