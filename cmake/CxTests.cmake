# Test wiring. Every GoogleTest program is made by cx_add_gtest; a target a
# test names (in LIBS or DEPENDS) that does not exist by the end of the
# configure step is an error, never a test left out in silence. The only
# tests left out are those the sanitizer filter leaves out by design.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/CxUnity.cmake)

# The sanitizer filter: the ThreadSanitizer build (CX_SANITIZE=thread) only
# builds the multi-threaded tests, programs named *_mt_test.
function(cx_test_filtered_out name out)
  if(CX_SANITIZE STREQUAL "thread" AND NOT name MATCHES "_mt_test$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# cx_require_targets(<who> <target>...)
# Each target must exist once the whole tree is configured; <who> names the
# test or wiring that needs it in the error. Imported targets (found by
# find_package in the calling folder, and visible only there) must exist at
# the call.
function(cx_require_targets who)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      continue()
    endif()
    if(t MATCHES "::")
      message(FATAL_ERROR "Test wiring: ${who} needs target \"${t}\", which does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY CX_REQUIRED_TARGETS "${who}|${t}")
  endforeach()
endfunction()

function(_cx_check_required_targets)
  get_property(_wanted GLOBAL PROPERTY CX_REQUIRED_TARGETS)
  set(_missing)
  foreach(entry IN LISTS _wanted)
    string(REPLACE "|" ";" _pair "${entry}")
    list(GET _pair 0 _who)
    list(GET _pair 1 _target)
    if(NOT TARGET ${_target})
      list(APPEND _missing "${_who} needs target \"${_target}\", which does not exist")
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "Test wiring names missing targets:\n  ${_text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cx_check_required_targets)

# The Python interpreter of the tests. Tests, their scripts and their C
# hosts start "python3" from PATH. The system's interpreter is preferred:
# scripts/install-deps.sh installs it with the Python packages the tests
# import (pyscard, aiosmtpd, pyatspi), and it starts in a third of the time
# of a version manager's own build (pyenv here: some 30 ms against 100 per
# start, and the tests start Python about a hundred times a pass), let alone
# through its shim. Without one, the interpreter behind "python3" on PATH
# is resolved once here. Where "python3" on PATH is not that interpreter,
# every test finds it first on its PATH (CX_TEST_TOOLS_DIR/python3, a
# two-line script that execs it, so that a virtual environment stays
# itself).
set(CX_TEST_TOOLS_DIR ${CMAKE_BINARY_DIR}/test-tools)
file(REMOVE ${CX_TEST_TOOLS_DIR}/python3)
find_program(CX_TEST_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT CX_TEST_PYTHON3)
  find_program(CX_TEST_PYTHON3 NAMES python3)
endif()
set(CX_TEST_PYTHON python3)
if(CX_TEST_PYTHON3)
  execute_process(COMMAND ${CX_TEST_PYTHON3} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _cx_python_real OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _cx_python_rc ERROR_QUIET)
  if(_cx_python_rc EQUAL 0 AND IS_ABSOLUTE "${_cx_python_real}" AND EXISTS "${_cx_python_real}")
    set(CX_TEST_PYTHON "${_cx_python_real}")
    find_program(_cx_path_python NAMES python3 NO_CACHE)
    set(_cx_path_python_file "")
    if(_cx_path_python)
      file(REAL_PATH "${_cx_path_python}" _cx_path_python_file)
    endif()
    file(REAL_PATH "${_cx_python_real}" _cx_python_file)
    if(NOT _cx_path_python_file STREQUAL _cx_python_file)
      file(CONFIGURE OUTPUT ${CX_TEST_TOOLS_DIR}/python3 CONTENT
           "#!/bin/sh\nexec '${_cx_python_real}' \"$@\"\n" @ONLY)
      file(CHMOD ${CX_TEST_TOOLS_DIR}/python3 FILE_PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endif()
endif()
file(MAKE_DIRECTORY ${CX_TEST_TOOLS_DIR})
# What every test's environment gets (ctest's ENVIRONMENT_MODIFICATION):
# the test tools first on the PATH, and no trusted certificates of the
# machine's (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR name nothing): the
# tests trust only the CAs they make, and openssl's x509, cms and verify
# commands, run some 400 times a test pass, otherwise read the machine's
# whole CA bundle at every start (20 of the x509 command's 27 ms here).
set(CX_TEST_ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${CX_TEST_TOOLS_DIR}"
    "SSL_CERT_FILE=set:/dev/null" "SSL_CERT_DIR=set:/dev/null")

# The ThreadSanitizer options of a multi-threaded test that calls into
# libcrypto, which is not instrumented: the first report fails the test,
# and the reports that libcrypto's own locking would give are suppressed.
set(CX_TEST_TSAN_LIBCRYPTO
    "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_SOURCE_DIR}/tests/support/libcrypto_tsan.supp")
# The environment of a test whose process loads the build's libraries with
# dlopen, as the dispatcher loads the engines and the engines their
# stand-ins: under the sanitizers their dlopen interceptor makes their
# runtime the caller, so a library's RUNPATH $ORIGIN does not serve its
# loads there, and bin/ is named; empty otherwise.
set(CX_TEST_LOADS_BUILD_LIBRARIES "")
if(CX_SANITIZE)
  set(CX_TEST_LOADS_BUILD_LIBRARIES "LD_LIBRARY_PATH=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()

# cx_test_folder_environment(): every test the calling folder registers
# (add_test, or cx_add_gtest before the program is run) gets the tests'
# environment when the folder's configuration ends. Called by the wiring
# functions below; a folder with only plain add_test calls calls it itself,
# and the configure step fails when a folder with tests did not.
function(cx_test_folder_environment)
  get_property(_done DIRECTORY PROPERTY CX_TEST_ENVIRONMENT_DEFERRED)
  if(NOT _done)
    set_property(DIRECTORY PROPERTY CX_TEST_ENVIRONMENT_DEFERRED TRUE)
    cmake_language(DEFER CALL _cx_apply_test_environment)
  endif()
endfunction()
function(_cx_apply_test_environment)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS _tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "${CX_TEST_ENVIRONMENT_MODIFICATION}")
  endforeach()
endfunction()
function(_cx_check_test_environment dir)
  get_property(_tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(_done DIRECTORY ${dir} PROPERTY CX_TEST_ENVIRONMENT_DEFERRED)
  if(_tests AND NOT _done)
    message(FATAL_ERROR "Test wiring: ${dir} registers tests without the tests' "
            "environment (call cx_test_folder_environment() there)")
  endif()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    _cx_check_test_environment(${sub})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cx_check_test_environment
               ${CMAKE_SOURCE_DIR})

# The bound of every test: GoogleTest cases, hosts and scripts alike. It
# is set by what the slowest test does in the slowest build that runs it,
# with room for a loaded machine: under AddressSanitizer on two busy cores
# the CryptoAPI host's key-file races and the killed password changes take
# a minute or more (the race 7.6 s in the normal build, 65 s there), so a
# bound of 60 or 120 s failed them by chance. A test meets the bound only
# when it hangs. scripts/run-tests.sh sets it from CX_TEST_TIMEOUT.
set(CX_TEST_TIMEOUT 600 CACHE STRING "Seconds any test may run before it fails")

# Link items that are no targets: system libraries, flags, paths.
set(CX_TEST_SYSTEM_LIBS dl m rt pthread ${CMAKE_DL_LIBS})

# The most seconds a test program may take to list its cases as it links.
# A build that runs at the lowest priority beside a test pass
# (scripts/run-tests.sh) may wait long for a core while the tests have
# both.
set(CX_TEST_DISCOVERY_TIMEOUT 300)
set(CX_LIST_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CxListTests.sh)
# The command that starts a test case with its environment: the
# toolchain's (cmake/CxToolchain.cmake), or cmake -E env in a tree that
# borrows this wiring alone.
if(NOT DEFINED CX_ENV_COMMAND)
  set(CX_ENV_COMMAND ${CMAKE_COMMAND} -E env)
endif()

# cx_tests builds every test program of the build and what each links and
# names in DEPENDS, and nothing else: the ThreadSanitizer pass builds only
# this target.
add_custom_target(cx_tests)

# Test programs carry line tables only: enough for the file and line of a
# failure and for sanitizer reports, and far cheaper to compile and link than
# full debug information. Their own sources compile unoptimised in every
# build (less compile time), while the libraries and programs they test
# keep the build's optimisation: the tests' time is spent in those. Where
# all code is instrumented for the fuzz targets' coverage feedback, the
# tests' own sources are left out: no fuzz target runs them.
set(CX_TEST_COMPILE_OPTIONS -g1 -O0)
if(CX_BUILD_FUZZ AND CX_FUZZ_COVERAGE)
  list(APPEND CX_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# GoogleTest, the standard headers most test sources include
# (tests/support/test_pch.h) and the folders' header
# (tests/support/test_paths.h) are compiled once into a precompiled header
# that every test program reuses.
# GoogleMock stays linked but out of the header: no test uses it, and it
# would make the header (read by every test source) a quarter larger. A program without it (CMAKE_DISABLE_PRECOMPILE_HEADERS, Qt
# programs) has the folders' header included on the command line instead.
set(CX_TEST_PATHS_HEADER ${CMAKE_SOURCE_DIR}/tests/support/test_paths.h)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/cx_test_pch.cpp CONTENT "int main() { return 0; }\n")
add_executable(cx_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/cx_test_pch.cpp)
target_link_libraries(cx_test_pch PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
target_compile_options(cx_test_pch PRIVATE ${CX_TEST_COMPILE_OPTIONS})
# The header's list: tests/support/test_pch.h (GoogleTest and the standard
# and system headers most test sources include), a file the compiler cache
# hashes.
get_filename_component(_cx_test_pch_list ${CMAKE_CURRENT_LIST_DIR}/../tests/support/test_pch.h ABSOLUTE)
target_precompile_headers(cx_test_pch PRIVATE ${CX_TEST_PATHS_HEADER} ${_cx_test_pch_list})
# With clang the compiler cache leaves the header CMake writes for the
# precompiled header out of its lookup (cmake/CxToolchain.cmake), so the
# lookup of the header's own compile would not see a header added to the
# list: that compile hashes the list file as an input of its own.
get_target_property(_cx_pch_launcher cx_test_pch CXX_COMPILER_LAUNCHER)
if(_cx_pch_launcher AND CX_CCACHE)
  list(FIND _cx_pch_launcher ${CX_CCACHE} _cx_at)
  if(_cx_at GREATER 0)
    list(INSERT _cx_pch_launcher ${_cx_at} "CCACHE_EXTRAFILES=${_cx_test_pch_list}")
    set_target_properties(cx_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_cx_pch_launcher}")
  endif()
endif()

# Test helpers too heavy to compile in every test that includes their header
# (tests/support/softhsm_tokens.h reads pkcs11-tool's listings with
# <regex>): compiled once, linked into every GoogleTest program, which takes
# only what it calls.
# Named from this file's place, so a tree that borrows this wiring (the
# wiring check's) finds it too.
add_library(cx_test_support STATIC EXCLUDE_FROM_ALL
            ${CMAKE_CURRENT_LIST_DIR}/../tests/support/softhsm_tokens.cpp)
target_compile_options(cx_test_support PRIVATE ${CX_TEST_COMPILE_OPTIONS})

# cx_test_paths_object(<target>)
#
# The folders a test program looks in (tests/support/test_paths.h) live in
# one generated object of its test folder, linked into every program of the
# folder; the other objects name none, so a compiler cache shares them
# between checkouts and build folders. The generated source itself names
# the checkout, so every checkout would miss the cache with it, and a miss
# (the cache preprocesses, compiles and stores) costs several times as much
# as compiling these few lines: it is compiled without the cache, once per
# folder, as an object library of its own.
function(cx_test_paths_object target)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "cx_test_paths_${_rel}" _lib)
  if(NOT TARGET ${_lib})
    # C++, the language every tree with test programs has enabled.
    set(_paths ${CMAKE_CURRENT_BINARY_DIR}/cx_test_paths.cpp)
    file(CONFIGURE OUTPUT ${_paths} CONTENT
"extern \"C\" const char cx_test_bin_dir[] = \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}\";
extern \"C\" const char cx_test_build_dir[] = \"${CMAKE_BINARY_DIR}\";
extern \"C\" const char cx_test_source_dir[] = \"${CMAKE_SOURCE_DIR}\";
extern \"C\" const char cx_test_source_folder[] = \"${CMAKE_CURRENT_SOURCE_DIR}\";
")
    add_library(${_lib} OBJECT EXCLUDE_FROM_ALL ${_paths})
    set_target_properties(${_lib} PROPERTIES CXX_COMPILER_LAUNCHER "")
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${_lib}>)
endfunction()

# cx_add_test_host(<target> <source>...)
#
# A test's helper program that is no GoogleTest program (a host written in
# C, a Qt test): the folders' header is included on its command line and
# the folders come from the folder's generated object, as in every test
# program (no paths in its compile definitions). Its own sources compile
# like every test program's (CX_TEST_COMPILE_OPTIONS): the Qt window tests,
# the heaviest source of the build, compile faster unoptimised, and
# the window they drive is the optimised library.
function(cx_add_test_host target)
  cx_test_folder_environment()
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${CX_TEST_COMPILE_OPTIONS})
  cx_test_paths_object(${target})
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include ${CX_TEST_PATHS_HEADER}>)
endfunction()

# cx_add_gtest(<name>
#     SOURCES src...           the test program's sources
#     [LIBS lib...]            linked (targets, or system libraries)
#     [DEPENDS target...]      built before the program (fixtures, libraries
#                              it loads at run time)
#     [DEFINES def...]         compile definitions besides CX_BIN_DIR,
#                              CX_SOURCE_DIR and CX_TEST_SOURCE_DIR (those
#                              three are strings of the program, no
#                              literals: tests/support/test_paths.h)
#     [INCLUDES dir...]        include folders
#     [ENVIRONMENT var=val...] environment of every case
#     [RESOURCE_LOCK name]     cases never run at the same time as other
#                              cases holding the same lock
#     [OWN_PROGRAM])           a program of its own, never shared with the
#                              folder's other tests: for sources that set up
#                              the whole process before main (constructor
#                              functions, namespace-scope initialisers,
#                              GoogleTest environments, a main of their own)
# adds the GoogleTest sources <name> to the folder's test programs and
# registers their cases with ctest one by one, named
# "<folder>.<suite>.<case>" (<folder>: the test folder below tests/, "/" as
# "_"). The sources count as wired, so that cx_add_gtests does not make a
# second program of them.
#
# The tests of a folder that are wired alike (the same LIBS, DEFINES,
# INCLUDES, ENVIRONMENT and RESOURCE_LOCK, and all multi-threaded or all
# not) are built as one program when the folder's configuration ends, with
# the DEPENDS of them all: ctest still runs every case as a process of its
# own with the same environment and properties, and each test's sources
# are compiled once in the program's unity batches instead of each test
# program compiling GoogleTest's templates, linking and listing its cases
# on its own. A group of one keeps the name <name>; a group of several is
# named <folder>_tests<N> (<folder>_mt_tests<N> for multi-threaded tests),
# numbered in the order the folder wires them. The names a program's cases
# run under, and their number, do not depend on the grouping. A test's own
# helpers and fixtures stay in an anonymous namespace (or in a header the
# folder shares), since its sources share a program, and often a
# translation unit, with the folder's other tests.
function(cx_add_gtest name)
  cmake_parse_arguments(A "OWN_PROGRAM" "RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS;DEFINES;INCLUDES;ENVIRONMENT"
                        ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cx_add_gtest(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_SOURCES)
    message(FATAL_ERROR "cx_add_gtest(${name}): no SOURCES")
  endif()
  set(_sources)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(_abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${_abs})
      message(FATAL_ERROR "cx_add_gtest(${name}): source ${src} does not exist")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CX_WIRED_TEST_SOURCES ${_abs})
    list(APPEND _sources ${_abs})
  endforeach()
  cx_test_filtered_out(${name} _out)
  if(_out)
    return()
  endif()
  cx_test_folder_environment()

  set(_targets ${A_DEPENDS})
  foreach(lib IN LISTS A_LIBS)
    if(NOT lib IN_LIST CX_TEST_SYSTEM_LIBS AND NOT lib MATCHES "^(-|/|\\$<)")
      list(APPEND _targets ${lib})
    endif()
  endforeach()
  cx_require_targets(${name} ${_targets})

  # The group this test joins: its wiring, apart from DEPENDS. A test wired
  # OWN_PROGRAM is a group of its own, so that the process set-up of its
  # sources never reaches the cases of other tests.
  set(_mt FALSE)
  if(name MATCHES "_mt_test$")
    set(_mt TRUE)
  endif()
  set(_alone "")
  if(A_OWN_PROGRAM)
    set(_alone ${name})
  endif()
  string(MD5 _key "${_mt}|${A_LIBS}|${A_DEFINES}|${A_INCLUDES}|${A_ENVIRONMENT}|${A_RESOURCE_LOCK}|${_alone}")
  set(_group CX_GTEST_GROUP_${_key})
  get_property(_groups DIRECTORY PROPERTY CX_GTEST_GROUPS)
  if(NOT _group IN_LIST _groups)
    set_property(DIRECTORY APPEND PROPERTY CX_GTEST_GROUPS ${_group})
    set_property(DIRECTORY PROPERTY ${_group}_MT ${_mt})
    foreach(arg LIBS DEFINES INCLUDES ENVIRONMENT RESOURCE_LOCK)
      set_property(DIRECTORY PROPERTY ${_group}_${arg} "${A_${arg}}")
    endforeach()
  endif()
  set_property(DIRECTORY APPEND PROPERTY ${_group}_NAMES ${name})
  set_property(DIRECTORY APPEND PROPERTY ${_group}_SOURCES ${_sources})
  set_property(DIRECTORY APPEND PROPERTY ${_group}_DEPENDS ${A_DEPENDS})
  get_property(_deferred DIRECTORY PROPERTY CX_GTEST_PROGRAMS_DEFERRED)
  if(NOT _deferred)
    set_property(DIRECTORY PROPERTY CX_GTEST_PROGRAMS_DEFERRED TRUE)
    cmake_language(DEFER CALL _cx_make_gtest_programs)
  endif()
endfunction()

# Builds the folder's test programs, one per group of tests wired alike.
function(_cx_make_gtest_programs)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  get_property(_groups DIRECTORY PROPERTY CX_GTEST_GROUPS)
  set(_n 0)
  foreach(g IN LISTS _groups)
    get_property(_names DIRECTORY PROPERTY ${g}_NAMES)
    get_property(_mt DIRECTORY PROPERTY ${g}_MT)
    list(LENGTH _names _count)
    if(_count EQUAL 1)
      set(_program ${_names})
    else()
      math(EXPR _n "${_n} + 1")
      if(_mt)
        set(_program ${_prefix}_mt_tests${_n})
      else()
        set(_program ${_prefix}_tests${_n})
      endif()
    endif()
    set(_args)
    foreach(arg SOURCES DEPENDS LIBS DEFINES INCLUDES ENVIRONMENT)
      get_property(_values DIRECTORY PROPERTY ${g}_${arg})
      if(arg MATCHES "^(SOURCES|DEPENDS)$")
        list(REMOVE_DUPLICATES _values)
      endif()
      if(_values)
        list(APPEND _args ${arg} ${_values})
      endif()
    endforeach()
    get_property(_lock DIRECTORY PROPERTY ${g}_RESOURCE_LOCK)
    if(_lock)
      list(APPEND _args RESOURCE_LOCK ${_lock})
    endif()
    _cx_gtest_program(${_program} ${_args})
  endforeach()
endfunction()

# _cx_gtest_program(<program> <cx_add_gtest arguments>): builds one test
# program and registers its cases.
function(_cx_gtest_program name)
  cmake_parse_arguments(A "" "RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS;DEFINES;INCLUDES;ENVIRONMENT"
                        ${ARGN})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  # The program's C++ sources compiled in batches (cmake/CxUnity.cmake).
  cx_unity_batches(${name} _sources ${CMAKE_CURRENT_SOURCE_DIR} ${A_SOURCES})
  add_executable(${name} ${_sources})
  add_dependencies(cx_tests ${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} cx_test_support GTest::gtest_main
                        GTest::gmock Threads::Threads)
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  cx_test_paths_object(${name})
  # The precompiled header is C++; C sources of a program (header checks)
  # go without it, each compiled on its own.
  foreach(src IN LISTS A_SOURCES)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE ${CX_TEST_COMPILE_OPTIONS})
  # Qt's targets compile with -fPIC, which the shared precompiled header
  # (made with -fPIE like every test program) does not fit.
  set(_reuse_pch TRUE)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS OR A_LIBS MATCHES "(^|;)Qt[0-9]*::")
    set(_reuse_pch FALSE)
  endif()
  if(NOT _reuse_pch)
    target_compile_options(${name} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CX_TEST_PATHS_HEADER}>)
  else()
    target_precompile_headers(${name} REUSE_FROM cx_test_pch)
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()

  # The environment's entries reach the listing (below) as one word, which
  # it writes back as one list.
  string(REPLACE ";" "$<SEMICOLON>" _envmod "${CX_TEST_ENVIRONMENT_MODIFICATION}")
  set(_props TIMEOUT ${CX_TEST_TIMEOUT} ENVIRONMENT_MODIFICATION "${_envmod}")
  if(A_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_ENVIRONMENT)
    # The cases run through CX_ENV_COMMAND (cmake/CxToolchain.cmake): the
    # listing of the cases (cmake/CxListTests.sh) takes the properties as
    # name and value words, so an ENVIRONMENT of two or more variables would
    # reach ctest as one variable and a stray property name.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CX_ENV_COMMAND} ${A_ENVIRONMENT})
  endif()
  # The cases are listed right after the program links, beside the rest of
  # the build, not one program after the other when ctest starts
  # (cmake/CxListTests.sh, which writes what gtest_discover_tests would).
  _cx_list_gtest_cases(${name} "${_prefix}." ${_props})
endfunction()

# _cx_list_gtest_cases(<target> <prefix> <property name value ...>): a CTest
# file of the program's cases, written after each link; the folder's tests
# include it (a program not built yet has one test that says so).
function(_cx_list_gtest_cases name prefix)
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]")
  list(LENGTH ARGN _count)
  get_property(_runner TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  add_custom_command(
    TARGET ${name} POST_BUILD
    BYPRODUCTS "${_base}_tests.cmake"
    COMMAND sh ${CX_LIST_TESTS_SCRIPT} "${_base}_tests.cmake" ${name}_TESTS "${prefix}"
            ${CMAKE_CURRENT_BINARY_DIR} ${CX_TEST_DISCOVERY_TIMEOUT} ${_count} ${ARGN} ${_runner}
            -- $<TARGET_FILE:${name}>
    VERBATIM)
  file(WRITE "${_base}_include.cmake"
       "if(EXISTS \"${_base}_tests.cmake\")\n"
       "  include(\"${_base}_tests.cmake\")\n"
       "else()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
endfunction()

# cx_add_gtests([LIBS lib...])
#
# The test folder's wiring: first every *.cmake file of the folder is
# included (fixtures, and the tests that need more than LIBS, each made by
# cx_add_gtest; CX_TEST_LIBS holds LIBS there); then every <name>_test.cpp
# not wired yet becomes the test <folder>_<name> with LIBS (built in one
# program with the folder's other tests wired alike).
function(cx_add_gtests)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  set(CX_TEST_LIBS ${A_LIBS})
  cx_test_folder_environment()
  file(GLOB _extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(f IN LISTS _extra)
    include(${f})
  endforeach()
  get_property(_wired DIRECTORY PROPERTY CX_WIRED_TEST_SOURCES)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS _tests)
    if(src IN_LIST _wired)
      continue()
    endif()
    get_filename_component(_name ${src} NAME_WE)
    cx_add_gtest(${_prefix}_${_name} SOURCES ${src} LIBS ${A_LIBS})
  endforeach()
endfunction()
