# The OpenSSL engine benchmark loads the dispatcher and cx_ssl2x, and makes
# its CA with the example host's helper.
if(TARGET bench_ssl_bench)
  target_include_directories(bench_ssl_bench PRIVATE ${CMAKE_SOURCE_DIR}/include
                                                     ${CMAKE_SOURCE_DIR}/examples)
  target_link_libraries(bench_ssl_bench PRIVATE ${CMAKE_DL_LIBS})
  foreach(_dep cxhub2x cx_ssl2x)
    if(TARGET ${_dep})
      add_dependencies(bench_ssl_bench ${_dep})
    endif()
  endforeach()
endif()
