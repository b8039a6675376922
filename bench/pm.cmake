# The plug-in manager's snapshot benchmark measures its model library.
if(TARGET bench_pm_snapshot_bench AND TARGET pm_core)
  target_link_libraries(bench_pm_snapshot_bench PRIVATE pm_core)
endif()
