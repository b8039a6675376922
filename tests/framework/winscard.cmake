# PC/SC binding tests against a private pcscd with the virtual reader.
include(${CMAKE_SOURCE_DIR}/tests/tools/PcscTests.cmake)
cx_add_pcsc_gtest(framework_winscard_pcscd
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/winscard_pcscd_tests.cpp
    LIBS cx_framework)
