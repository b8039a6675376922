# The advapi32 stand-in is loaded from the build's library folder.
if(TARGET providers_advapi32_test)
  add_dependencies(providers_advapi32_test advapi32)
  target_include_directories(providers_advapi32_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(providers_advapi32_test PRIVATE ${CMAKE_DL_LIBS})
endif()
