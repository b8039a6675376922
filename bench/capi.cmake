# The CryptoAPI engine benchmark loads the dispatcher, cx_capi2x and the
# CryptoAPI stand-in, and seeds its key with capitool.
if(TARGET bench_capi_bench)
  target_include_directories(bench_capi_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(bench_capi_bench PRIVATE ${CMAKE_DL_LIBS})
  foreach(_dep cxhub2x cx_capi2x advapi32 capitool)
    if(TARGET ${_dep})
      add_dependencies(bench_capi_bench ${_dep})
    endif()
  endforeach()
endif()
