# The advapi32 stand-in is loaded from the build's library folder.
cx_add_gtest(providers_advapi32_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/advapi32_test.cpp
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS advapi32
    INCLUDES ${CMAKE_SOURCE_DIR}/include)
