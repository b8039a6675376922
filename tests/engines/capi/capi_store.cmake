# Key containers, the system store, certificate selection, PFX import and key
# password changes over the stand-in, in process; the selection dialog's
# automatic answers when Cryptui is built.
set(_store_search "")
if(CX_SANITIZE)
  set(_store_search "LD_LIBRARY_PATH=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()
set(_store_depends advapi32 capitool)
if(TARGET Cryptui)
  list(APPEND _store_depends Cryptui)
endif()
cx_add_gtest(engines_capi_capi_store_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_store_test.cpp
             LIBS cx_capi_engine
             DEPENDS ${_store_depends}
             ENVIRONMENT "${_store_search}")
if(TARGET engines_capi_capi_store_test)
  target_compile_definitions(engines_capi_capi_store_test PRIVATE CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(TARGET Cryptui)
    target_compile_definitions(engines_capi_capi_store_test PRIVATE CX_HAVE_CRYPTUI=1)
  endif()
endif()
