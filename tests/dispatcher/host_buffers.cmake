# The buffers a host gives, as cxhub2x.h documents them, for every engine
# type the build serves: the test loads each engine library and the
# stand-ins they load.
cx_add_gtest(dispatcher_host_buffers_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_buffers_test.cpp
    LIBS ${CX_TEST_LIBS}
    DEPENDS cxhub2x cx_ssl2x cx_capi2x cx_mpro2x cx_ccom2x cx_token2x cx_epw2x cx_pw2x cx_sms2x
            advapi32 mespro3 ccom gostp11
    ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
