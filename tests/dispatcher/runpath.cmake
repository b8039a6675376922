# The libraries find their companions in their own folder, built and
# installed (readelf over the build folder and an installed component).
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME dispatcher.runpath
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/runpath_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(dispatcher.runpath PROPERTIES
    PASS_REGULAR_EXPRESSION "runpath check passed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
