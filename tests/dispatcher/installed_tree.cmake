# The installed tree alone serves hosts: a host compiled with pkg-config
# and one built by CMake with find_package make every engine type that runs
# on one machine work, and the README's C example, taken from README.md,
# compiles and runs against it. Each test installs the whole build, so it
# runs once the build is complete (ctest runs after it). Not under the
# sanitizers: the hosts are built without them.
if(NOT CX_SANITIZE)
  include(GNUInstallDirs)
  foreach(_mode hosts readme)
    if(_mode STREQUAL "hosts")
      set(_name dispatcher.installed_tree)
      set(_pass "installed tree passed")
    else()
      set(_name dispatcher.installed_readme_example)
      set(_pass "installed README example passed")
    endif()
    add_test(NAME ${_name}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installed_tree_test.sh ${_mode} ${CMAKE_BINARY_DIR}
                     ${CMAKE_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR})
    set_tests_properties(${_name} PROPERTIES PASS_REGULAR_EXPRESSION "${_pass}" TIMEOUT ${CX_TEST_TIMEOUT})
  endforeach()
endif()
