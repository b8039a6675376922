# Vendor libraries for the binding tests: a complete one and one lacking
# entries.
cx_add_shared_library(bind_fixture_full
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_fixtures/bind_fixture.c
    EXPORTS BindAdd BindBase BindNewName)
cx_add_shared_library(bind_fixture_lacking
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_fixtures/bind_fixture.c
    EXPORTS BindNewName)
target_compile_definitions(bind_fixture_lacking PRIVATE BIND_FIXTURE_LACKING)
cx_add_gtest(framework_binding_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS bind_fixture_full bind_fixture_lacking)
