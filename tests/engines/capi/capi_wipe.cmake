# Decrypted content left in freed or kept memory of the engine and the
# stand-in, seen through the program's own operator new and delete (a
# program of its own: they replace the allocator of the whole process).
set(_wipe_search "")
if(CX_SANITIZE)
  set(_wipe_search "LD_LIBRARY_PATH=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
cx_add_gtest(engines_capi_capi_wipe_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_wipe_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/providers/capi
             ENVIRONMENT "${_wipe_search}"
             OWN_PROGRAM)
