# A stand-in for the browser plug-in's library (some COM and Netscape entry
# points, no Pepper ones, a version note) and a host program that loads a
# library given on its command line and waits.
cx_add_shared_library(pm_fixture_plugin
    OUTPUT_NAME ValtorPlugInFixture
    VERSION 3.1.4.15
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixture_plugin.c
    EXPORTS DllGetClassObject DllCanUnloadNow NP_GetEntryPoints NP_Initialize NP_Shutdown)
target_include_directories(pm_fixture_plugin PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_executable(pm_plugin_host ${CMAKE_CURRENT_LIST_DIR}/fixtures/plugin_host.c)
target_link_libraries(pm_plugin_host PRIVATE ${CMAKE_DL_LIBS})

foreach(_name inspection_test hosts_test)
  cx_add_gtest(plugmanager_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} DEPENDS pm_fixture_plugin pm_plugin_host ValtorPlugInManager)
endforeach()
