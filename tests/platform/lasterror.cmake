# Two libraries, each with the platform layer linked in, in a folder of their
# own: the last error one sets is the one the other reads.
set(_lasterror_exports LastErrorFixtureSet LastErrorFixtureGet LastErrorFixtureFailLoad
                       LastErrorFixtureMessage)
# The two are the same object, compiled once.
add_library(plat_lasterror_obj OBJECT ${CMAKE_CURRENT_LIST_DIR}/fixtures/lasterror_fixture.cpp)
target_link_libraries(plat_lasterror_obj PRIVATE cx_platform)
foreach(_which one two)
  cx_add_shared_library(plat_lasterror_${_which} OUTPUT_NAME lasterror_${_which}
                        SOURCES $<TARGET_OBJECTS:plat_lasterror_obj>
                        EXPORTS ${_lasterror_exports}
                        LIBS cx_platform)
  set_target_properties(plat_lasterror_${_which} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/platform_lasterror)
endforeach()
cx_add_gtest(platform_lasterror_mt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lasterror_mt_test.cpp
             LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
             DEPENDS kernel32 plat_lasterror_one plat_lasterror_two)
