# A test engine library whose SignData calls the host's password callback,
# so that the host can call the dispatcher again from inside a call. Named
# like the library of an engine type, in a folder of its own.
set(CXHUB_REENTRANT_DIR ${CMAKE_BINARY_DIR}/dispatcher_reentrant)
cx_add_shared_library(cxhub_reentrant_engine OUTPUT_NAME cx_pct2x
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/reentrant_engine.cpp
          $<TARGET_OBJECTS:cxhub_emulation>
  EXPORTS_FILE ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt
  LIBS cx_framework)
target_include_directories(cxhub_reentrant_engine PRIVATE ${CMAKE_SOURCE_DIR}/dispatcher)
set_target_properties(cxhub_reentrant_engine PROPERTIES
                      LIBRARY_OUTPUT_DIRECTORY ${CXHUB_REENTRANT_DIR})

cx_add_gtest(dispatcher_nested_calls_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/nested_calls_mt_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS cxhub2x cxhub_reentrant_engine)
