# The test wiring itself: a test that names a missing target fails the
# configure step (tiny trees configured by a script).
if(NOT CX_SANITIZE STREQUAL "thread")
  add_test(NAME framework.test_wiring
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/test_wiring_check.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_COMMAND})
  set_tests_properties(framework.test_wiring PROPERTIES
    PASS_REGULAR_EXPRESSION "wiring checks passed" TIMEOUT 300)
endif()
