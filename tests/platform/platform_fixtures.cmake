# Fixture library of the platform tests (not a deliverable) and the tests
# that load it.
cx_add_shared_library(plat_fixture VERSION 3.14.15.926
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/plat_fixture.c
                      EXPORTS PlatFixtureValue)
foreach(_name loader fileversion)
  cx_add_gtest(platform_${_name}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}_test.cpp
               LIBS ${CX_TEST_LIBS} DEPENDS plat_fixture)
endforeach()
