# The certificate information reader against the CryptoAPI stand-in, in a
# stand-in home of its own without a default container.
cx_add_gtest(engines_mpro_crtinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crtinfo_test.cpp
             LIBS cx_crtinfo
             DEPENDS advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/tests/support
             ENVIRONMENT "CX_CAPI_HOME=${CMAKE_CURRENT_BINARY_DIR}/crtinfo_capi_home")
# The engine's services over the reader, through the dispatcher, with the
# stand-in loaded by the engine library (its home set by the test).
cx_add_gtest(engines_mpro_crtinfo_hub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpro_crtinfo_hub_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_mpro2x mespro3 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support
                      ${CMAKE_SOURCE_DIR}/providers/capi)
