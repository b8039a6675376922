# Fixture PKCS#11 modules for the token-serial tests: complete, and one
# without C_GetSlotInfo.
foreach(_variant complete noslotinfo)
  set(_t cx_test_pkcs11_mock_${_variant})
  add_library(${_t} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_mock_module.cpp)
  set_target_properties(${_t} PROPERTIES PREFIX "" OUTPUT_NAME ${_t})
  if(_variant STREQUAL "noslotinfo")
    target_compile_definitions(${_t} PRIVATE CX_MOCK_NO_SLOTINFO)
  endif()
endforeach()
foreach(_name pkcs11_test pkcs11_mt_test)
  cx_add_gtest(framework_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS}
               DEPENDS cx_test_pkcs11_mock_complete cx_test_pkcs11_mock_noslotinfo)
endforeach()
