# Tests of the on-screen keyboard library KxVK.so (built only with Qt). Their
# sources are not named *_test.cpp because they exist only when the library
# does: the automatic answers through the password entry binding, and the
# dialog itself under a display (screenshot saved under the build folder).
if(TARGET KxVK AND NOT CX_SANITIZE STREQUAL "thread")
  foreach(_name kxvk_standin kxvk_dialog)
    set(_exe providers_${_name})
    add_executable(${_exe} ${CMAKE_CURRENT_SOURCE_DIR}/${_name}_tests.cpp)
    target_link_libraries(${_exe} PRIVATE cx_framework GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
    target_compile_definitions(${_exe} PRIVATE
        CX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        CX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        CX_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        CX_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
    add_dependencies(${_exe} KxVK)
    # Qt's system libraries (D-Bus, fontconfig) keep allocations until exit.
    gtest_discover_tests(${_exe} TEST_PREFIX "providers." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ENVIRONMENT
                         "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/kxvk_lsan.supp")
  endforeach()
  find_package(Qt6 COMPONENTS Widgets REQUIRED)
  target_link_libraries(providers_kxvk_dialog PRIVATE Qt6::Widgets)
endif()
