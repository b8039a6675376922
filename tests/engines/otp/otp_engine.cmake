# Tests of the one-time-password engine class and libraries: the class tests
# link the engine code itself, the dispatcher tests load the built libraries
# next to cxhub2x.so.
foreach(_name ce_otp_engine_test ce_otp_threads_mt_test)
  cx_add_gtest(engines_otp_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} cx_otp_engine)
endforeach()
cx_add_gtest(engines_otp_otp_engine_dispatcher_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/otp_engine_dispatcher_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS cxhub2x cx_epw2x cx_pw2x cx_sms2x
    INCLUDES ${CMAKE_SOURCE_DIR}/include)
# The public header of the callbacks compiles as C with its layout checks.
add_library(otp_engine_header_c_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/otp_engine_header_check.c)
target_include_directories(otp_engine_header_c_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
