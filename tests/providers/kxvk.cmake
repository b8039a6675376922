# Tests of the on-screen keyboard library KxVK.so (built with the Qt parts,
# CX_BUILD_GUI, where Qt 6 Widgets is found). Their sources are not named
# *_test.cpp because they exist only when the library does: the automatic
# answers through the password entry binding, and the dialog itself under a
# display (screenshot saved under the build folder). Qt's system libraries
# (D-Bus, fontconfig) keep allocations until exit.
if(CX_BUILD_GUI AND TARGET KxVK)
  find_package(Qt6 COMPONENTS Widgets REQUIRED)
  set(_kxvk_standin_libs)
  set(_kxvk_dialog_libs Qt6::Widgets)
  foreach(_name kxvk_standin kxvk_dialog)
    cx_add_gtest(providers_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}_tests.cpp
        LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS} ${_${_name}_libs}
        DEPENDS KxVK
        ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/kxvk_lsan.supp")
  endforeach()
endif()
