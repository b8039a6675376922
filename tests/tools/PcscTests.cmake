# Test programs that need a private pcscd with the virtual reader
# (tests/tools/pcscd-private.sh, virtual-card.py, pcsc_test_env.h).
#
# cx_add_pcsc_gtest(<target> SOURCES src... [LIBS lib...] [DEPENDS target...]
#                   [INCLUDES dir...])
# is cx_add_gtest with this folder's helpers on the include path and the
# ctest RESOURCE_LOCK "pcscd", since the daemon and the virtual reader's
# ports are process-wide resources. The name is no *_mt_test, so the
# ThreadSanitizer build leaves it out (pcscd tests are no multi-threaded
# tests).
include_guard(GLOBAL)

function(cx_add_pcsc_gtest target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEPENDS;INCLUDES" ${ARGN})
  cx_add_gtest(${target} SOURCES ${A_SOURCES} LIBS ${A_LIBS} DEPENDS ${A_DEPENDS}
               INCLUDES ${CMAKE_SOURCE_DIR}/tests/tools ${A_INCLUDES} RESOURCE_LOCK pcscd)
endfunction()
