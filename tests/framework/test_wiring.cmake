# The test wiring itself: a test that names a missing target fails the
# configure step (tiny trees configured by a script; nothing is compiled,
# so the sanitizer builds need not run it again).
if(NOT CX_SANITIZE)
  add_test(NAME framework.test_wiring
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/test_wiring_check.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_COMMAND})
  set_tests_properties(framework.test_wiring PROPERTIES
    PASS_REGULAR_EXPRESSION "wiring checks passed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
