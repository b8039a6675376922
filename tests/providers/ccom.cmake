# Tests of the Crypto-COM stand-in ccom.so: they load the library and its
# flavours by path, as the engine does.
foreach(_exe providers_ccom_test providers_ccom_keys_test providers_ccom_errors_mt_test)
  if(TARGET ${_exe})
    target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR}/providers/ccom)
    target_link_libraries(${_exe} PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(${_exe} ccom ccom_flavour_v32 ccomio_flavour_v32 ccom_flavour_no_mandatory
                     ccom_flavour_no_optional ccom_flavour_no_version)
  endif()
endforeach()
# The library's header compiled as C inside the test program.
if(TARGET providers_ccom_test)
  target_sources(providers_ccom_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ccom_header_check.c)
endif()
