# Fixture library of the platform tests (not a deliverable).
cx_add_shared_library(plat_fixture VERSION 3.14.15.926
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/plat_fixture.c
                      EXPORTS PlatFixtureValue)
foreach(t platform_loader_test platform_fileversion_test)
  if(TARGET ${t})
    add_dependencies(${t} plat_fixture)
  endif()
endforeach()
