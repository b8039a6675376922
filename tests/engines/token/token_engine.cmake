# Tests of the token engine. The class tests link the engine code and drive
# SoftHSM2 tokens under the vendor library names (loader aliases); two
# fixture modules carry the file versions the key-generation check reads.
foreach(_ver 1.5.1.0 1.5.1.1)
  string(REPLACE "." "" _tag ${_ver})
  set(_t token_test_p11_v${_tag})
  add_library(${_t} SHARED ${CMAKE_SOURCE_DIR}/tests/framework/pkcs11_mock_module.cpp)
  set_target_properties(${_t} PROPERTIES PREFIX "" OUTPUT_NAME ${_t})
  cx_add_version_note(${_t} VERSION ${_ver})
endforeach()

cx_add_gtest(engines_token_token_context_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_context_test.cpp
             LIBS cx_token_engine ${CMAKE_DL_LIBS}
             DEPENDS token_test_p11_v1510 token_test_p11_v1511)
cx_add_gtest(engines_token_token_engine_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_engine_test.cpp
             LIBS cx_token_engine ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x cx_mpro2x)
