# Key files, PFX imports and certificate folders under kill -9 and failed
# writes, in process with forked children, over the stand-in.
cx_add_gtest(engines_capi_capi_files_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_files_test.cpp
             LIBS cx_capi_engine
             DEPENDS advapi32 capitool
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")

# Outputs and inputs named as device nodes, FIFOs, folders and links,
# through the dispatcher with the engine and the stand-in beside it.
cx_add_gtest(engines_capi_capi_nodes_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_nodes_test.cpp
             LIBS cx_capi_engine
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
