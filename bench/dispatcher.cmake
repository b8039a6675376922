# The dispatcher benchmark compares a forwarded call with the same call made
# directly on an engine library built with the export layer; that library
# (named after an engine type no build delivers) lands in a folder of its own.
set(CXHUB_BENCH_FIXTURE_DIR ${CMAKE_BINARY_DIR}/bench_fixtures)
cx_add_shared_library(cxhub_bench_engine OUTPUT_NAME cx_pct2x
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_bench_engine.cpp
          $<TARGET_OBJECTS:cxhub_emulation>
  EXPORTS_FILE ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt
  LIBS cx_framework)
target_include_directories(cxhub_bench_engine PRIVATE ${CMAKE_SOURCE_DIR}/dispatcher)
set_target_properties(cxhub_bench_engine PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CXHUB_BENCH_FIXTURE_DIR})
if(TARGET bench_dispatcher_bench)
  target_include_directories(bench_dispatcher_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(bench_dispatcher_bench PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(bench_dispatcher_bench cxhub2x cxhub_bench_engine)
endif()
