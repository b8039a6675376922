# The token engine benchmark loads the dispatcher, cx_token2x, the GOST
# PKCS#11 module and the CryptoAPI stand-in, sets up its token with
# pkcs11-tool and the CA with the openssl CLI, and reads the token's key for
# the raw calls with the module's own store code.
if(TARGET bench_token_bench)
  target_include_directories(bench_token_bench PRIVATE ${CMAKE_SOURCE_DIR}/include
                                                       ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(bench_token_bench PRIVATE gostp11_impl ${CMAKE_DL_LIBS})
  foreach(_dep cxhub2x cx_token2x gostp11 advapi32)
    if(TARGET ${_dep})
      add_dependencies(bench_token_bench ${_dep})
    endif()
  endforeach()
endif()
