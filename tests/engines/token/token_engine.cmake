# Tests of the token engine. The class tests link the engine code and drive
# SoftHSM2 tokens under the vendor library names (loader aliases); the GOST
# module's version flavours for the key-generation check.

cx_add_gtest(engines_token_token_context_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_context_test.cpp
             LIBS cx_token_engine ${CMAKE_DL_LIBS}
             DEPENDS gostp11_flavour_v1510 gostp11_flavour_v1511 cx_test_pkcs11_mock_complete
             ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/softhsm_lsan.supp:fast_unwind_on_malloc=0")
cx_add_gtest(engines_token_token_engine_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_engine_test.cpp
             LIBS cx_token_engine ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x cx_mpro2x advapi32)
cx_add_gtest(engines_token_token_gost_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_gost_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
cx_add_gtest(engines_token_token_sign_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_sign_test.cpp
             LIBS cx_token_engine ${CMAKE_DL_LIBS}
             DEPENDS gostp11 advapi32)
# Handles sharing a token context on host threads (ThreadSanitizer pass).
cx_add_gtest(engines_token_token_gost_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_gost_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
# Calls the host makes from inside the engine's callbacks (the debug line,
# the PIN request of the login) while one or eight threads sign, each
# scenario in a child process with a bound.
cx_add_gtest(engines_token_token_nested_calls_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_nested_calls_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
# The token's one login of the process, shared by the engine's contexts: a
# wrong PIN beside another context's login, ClearCash from outside, from
# another thread, from the debug callback and from the PIN request.
cx_add_gtest(engines_token_token_login_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_login_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
# The same on two signing threads, and ClearCash on another thread while
# one signs (ThreadSanitizer pass).
cx_add_gtest(engines_token_token_login_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_login_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
# What happens to the token outside the host: its PIN changed by another
# program, the token taken out and put back.
cx_add_gtest(engines_token_token_outside_changes_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_outside_changes_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
# A call the token answers CKR_FUNCTION_FAILED while other threads sign on
# the same context (ThreadSanitizer pass), on the GOST module with a
# C_Digest that fails for marked data.
add_library(cx_test_gostp11_failing_digest SHARED ${CMAKE_CURRENT_LIST_DIR}/failing_digest_module.cpp)
set_target_properties(cx_test_gostp11_failing_digest PROPERTIES PREFIX "" OUTPUT_NAME cx_test_gostp11_failing_digest)
target_link_libraries(cx_test_gostp11_failing_digest PRIVATE gostp11)
# The project's file version, as the GOST module has: key generation checks it.
cx_add_version_note(cx_test_gostp11_failing_digest)
cx_add_gtest(engines_token_token_failed_call_mt_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_failed_call_mt_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_token2x gostp11 advapi32 cx_test_gostp11_failing_digest
             INCLUDES ${CMAKE_SOURCE_DIR}/include)
