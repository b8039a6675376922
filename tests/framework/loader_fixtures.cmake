# Fixture libraries of the loader and debug channel tests (not deliverables).
cx_add_shared_library(loader_fixture_cb VERSION 2.0.0.17
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_fixtures/loader_fixture_cb.cpp
    EXPORTS SetCryptDebugCallBackProc FixtureSendLog FixtureGetCallback FixtureLoadLibrary
    LIBS cx_framework)
cx_add_shared_library(loader_fixture_plain VERSION 1.2.3.4
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_fixtures/loader_fixture_plain.c
    EXPORTS PlainValue)
# A library the loader can never unload.
cx_add_shared_library(loader_fixture_nodelete VERSION 5.6.7.8
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_fixtures/loader_fixture_plain.c
    EXPORTS PlainValue)
target_link_options(loader_fixture_nodelete PRIVATE -Wl,-z,nodelete)

# A library whose start-up changes the floating-point rounding mode.
cx_add_shared_library(loader_fixture_fpu
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_fixtures/loader_fixture_fpu.c
    EXPORTS FpuValue LIBS m)

foreach(_name loader_test dbugintf_test kxsystools_test dbugintf_mt_test)
  cx_add_gtest(framework_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS}
               DEPENDS loader_fixture_cb loader_fixture_plain loader_fixture_nodelete
                       loader_fixture_fpu)
endforeach()
