# Tests of the plug-in manager's window (built only with Qt). The source is
# not named *_test.cpp because it exists only when the window does. They drive
# the real widgets under a display and save screenshots under the build folder.
if(TARGET pm_gui AND NOT CX_SANITIZE STREQUAL "thread")
  find_package(Qt6 COMPONENTS Widgets Test REQUIRED)
  cx_add_test_host(plugmanager_gui gui_tests.cpp)
  target_link_libraries(plugmanager_gui PRIVATE pm_gui Qt6::Test GTest::gtest Threads::Threads)
  add_dependencies(plugmanager_gui pm_fixture_plugin pm_plugin_host ValtorPlugInManager)
  # Each test process starts an Xvfb display of its own (main() of
  # gui_tests.cpp), so the tests run side by side. Without Xvfb they share
  # the display they are given, its clipboard and its accessibility bus
  # address, and look for windows by title: then they run one at a time.
  # Their cost puts them first in a pass. Qt's system libraries (D-Bus,
  # fontconfig) keep allocations until exit (the leak checker's suppressions).
  set(_gui_props TIMEOUT ${CX_TEST_TIMEOUT} COST 1000)
  if(NOT EXISTS /usr/bin/Xvfb)
    list(APPEND _gui_props RESOURCE_LOCK plugmanager_display)
  endif()
  _cx_list_gtest_cases(plugmanager_gui "plugmanager.gui." ${_gui_props} ENVIRONMENT
                       "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
endif()
