# Test engine libraries, named like real engine libraries, built from the
# engine export layer into a folder of their own (never next to the
# dispatcher, where a host would pick them up).
set(CXHUB_FIXTURE_DIR ${CMAKE_BINARY_DIR}/dispatcher_fixtures)
# The emulation engines are the dispatcher's own objects; only the small
# export unit is compiled per library (it names the library's constants).
set(_fx_src ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixture_engine.cpp
            $<TARGET_OBJECTS:cxhub_emulation>)
set(_fx_all ${CMAKE_SOURCE_DIR}/framework/engine_exports.txt)

# All 79 exports but ConvertTransferToSignedRequest (a mandatory entry).
file(STRINGS ${_fx_all} _fx_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(REMOVE_ITEM _fx_names ConvertTransferToSignedRequest)
list(JOIN _fx_names "\n" _fx_text)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fixture_no_mandatory.txt CONTENT "${_fx_text}\n")
# Only the 68 mandatory entries and SetCryptDebugCallBackProc.
file(STRINGS ${_fx_all} _fx_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(SUBLIST _fx_names 0 68 _fx_mand)
list(APPEND _fx_mand SetCryptDebugCallBackProc)
list(JOIN _fx_mand "\n" _fx_text)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fixture_mandatory_only.txt CONTENT "${_fx_text}\n")

set(CXHUB_FIXTURE_TARGETS)
function(cxhub_fixture target output constants exports)
  cx_add_shared_library(${target} OUTPUT_NAME ${output} SOURCES ${_fx_src}
                        EXPORTS_FILE ${exports} LIBS cx_framework)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/dispatcher)
  target_compile_definitions(${target} PRIVATE FIXTURE_LIBRARY=cx::${constants})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CXHUB_FIXTURE_DIR})
  set(CXHUB_FIXTURE_TARGETS ${CXHUB_FIXTURE_TARGETS} ${target} PARENT_SCOPE)
endfunction()
cxhub_fixture(cxhub_fixture_capi cx_capi2x kCapi2xLibrary ${_fx_all})
cxhub_fixture(cxhub_fixture_ssl cx_ssl2x kSsl2xLibrary ${_fx_all})
cxhub_fixture(cxhub_fixture_token cx_token2x kToken2xLibrary ${_fx_all})
cxhub_fixture(cxhub_fixture_mpro cx_mpro2x kMpro2xLibrary
              ${CMAKE_CURRENT_BINARY_DIR}/fixture_no_mandatory.txt)
cxhub_fixture(cxhub_fixture_ccom cx_ccom2x kCcom2xLibrary
              ${CMAKE_CURRENT_BINARY_DIR}/fixture_mandatory_only.txt)

# The host program each fixture case runs in, in a process of its own (the
# process root can be set only once).
add_executable(dispatcher_fixture_host ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixture_host.cpp)
target_include_directories(dispatcher_fixture_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(dispatcher_fixture_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(dispatcher_fixture_host cxhub2x ${CXHUB_FIXTURE_TARGETS})

cx_add_gtest(dispatcher_fixtures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp
             LIBS ${CX_TEST_LIBS} DEPENDS cxhub2x dispatcher_fixture_host)
