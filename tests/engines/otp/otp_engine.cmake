# Tests of the one-time-password engine class and libraries: the class tests
# link the engine code itself, the dispatcher tests load the built libraries
# next to cxhub2x.so.
foreach(_t engines_otp_ce_otp_engine_test engines_otp_ce_otp_threads_mt_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE cx_otp_engine)
  endif()
endforeach()
if(TARGET engines_otp_otp_engine_dispatcher_test)
  add_dependencies(engines_otp_otp_engine_dispatcher_test cxhub2x cx_epw2x cx_pw2x cx_sms2x)
  target_include_directories(engines_otp_otp_engine_dispatcher_test PRIVATE
                             ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(engines_otp_otp_engine_dispatcher_test PRIVATE
      CX_ENGINE_EXPORTS_LIST="${CMAKE_SOURCE_DIR}/framework/engine_exports.txt")
  target_link_libraries(engines_otp_otp_engine_dispatcher_test PRIVATE ${CMAKE_DL_LIBS})
endif()
# The public header of the callbacks compiles as C with its layout checks.
add_library(otp_engine_header_c_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/otp_engine_header_check.c)
target_include_directories(otp_engine_header_c_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
