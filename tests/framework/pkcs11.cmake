# Fixture PKCS#11 modules for the token-serial tests: complete, and one
# without C_GetSlotInfo.
if(TARGET framework_pkcs11_test)
  foreach(_variant complete noslotinfo)
    set(_t cx_test_pkcs11_mock_${_variant})
    add_library(${_t} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_mock_module.cpp)
    set_target_properties(${_t} PROPERTIES PREFIX "" OUTPUT_NAME ${_t})
    if(_variant STREQUAL "noslotinfo")
      target_compile_definitions(${_t} PRIVATE CX_MOCK_NO_SLOTINFO)
    endif()
    add_dependencies(framework_pkcs11_test ${_t})
  endforeach()
endif()
