# The one-time-password benchmarks measure the engines' core library.
foreach(_b otp_gost94_bench otp_powmod_bench)
  if(TARGET bench_${_b} AND TARGET cx_otp_core)
    target_link_libraries(bench_${_b} PRIVATE cx_otp_core)
  endif()
endforeach()
