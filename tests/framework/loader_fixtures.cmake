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

foreach(t framework_loader_test framework_dbugintf_test framework_kxsystools_test
         framework_dbugintf_mt_test)
  if(TARGET ${t})
    add_dependencies(${t} loader_fixture_cb loader_fixture_plain loader_fixture_nodelete
                     loader_fixture_fpu)
  endif()
endforeach()
