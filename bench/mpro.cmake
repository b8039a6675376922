# The Message-PRO benchmark loads the dispatcher, the engine and mespro3.so,
# and makes its PKI with the openssl command line. For the first
# verification over a CA of many keys (made with the example host's CA
# helper) it loads the CryptoAPI engine and stand-in beside them, the key
# seeded with capitool.
if(TARGET bench_mpro_bench)
  target_include_directories(bench_mpro_bench PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
                                                      ${CMAKE_SOURCE_DIR}/examples)
  target_link_libraries(bench_mpro_bench PRIVATE ${CMAKE_DL_LIBS})
  foreach(_dep cxhub2x cx_mpro2x mespro3 cx_capi2x advapi32 capitool)
    if(TARGET ${_dep})
      add_dependencies(bench_mpro_bench ${_dep})
    endif()
  endforeach()
endif()
