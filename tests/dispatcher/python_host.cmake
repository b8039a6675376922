# A Python (ctypes) host that sets the debug callback and ends without
# clearing it ends with 0. Not under the sanitizers: the interpreter is
# built without them and cannot load instrumented libraries.
if(NOT CX_SANITIZE)
  add_test(NAME dispatcher.python_debug_host
           COMMAND ${CX_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/python_debug_host.py
                   ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set_tests_properties(dispatcher.python_debug_host PROPERTIES
    PASS_REGULAR_EXPRESSION "python debug host passed" TIMEOUT ${CX_TEST_TIMEOUT})
endif()
