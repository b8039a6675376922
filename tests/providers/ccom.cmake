# Tests of the Crypto-COM stand-in ccom.so: they load the library and its
# flavours by path, as the engine does, and check them with the openssl
# command line.
set(_ccom_libraries ccom ccom_flavour_v32 ccomio_flavour_v32 ccom_flavour_no_mandatory
    ccom_flavour_no_optional ccom_flavour_no_version)
cx_add_gtest(providers_ccom_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ccom_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ccom_header_check.c  # the header compiled as C
    LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
    DEPENDS ${_ccom_libraries}
    INCLUDES ${CMAKE_SOURCE_DIR}/providers/ccom)
foreach(_name ccom_keys_test ccom_errors_mt_test ccom_token_test ccom_token_mt_test)
  cx_add_gtest(providers_${_name}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
      LIBS ${CX_TEST_LIBS} ${CMAKE_DL_LIBS}
      DEPENDS ${_ccom_libraries}
      INCLUDES ${CMAKE_SOURCE_DIR}/providers/ccom)
endforeach()
