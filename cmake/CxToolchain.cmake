# The toolchain of every build: the compiler cache, the linker, the
# sanitizers, the debug information and the warnings. Included by the root
# CMakeLists.txt before any target is made.
# A compiler cache where the machine has one: paths below the source root are
# hashed relative to it and the working folder is left out, so a fresh clone
# in another folder of the same machine reuses the objects of earlier builds.
# Every test source includes the precompiled GoogleTest header (about 90 MB),
# which ccache hashes to look an object up; with its inode cache it hashes
# each file once, not once per source.
option(CX_USE_CCACHE "Compile through ccache when it is installed" ON)
# The command that sets the environment of another (the compiler cache's
# settings, the environment of test cases): env(1) where the machine has
# it, which starts much faster than cmake -E env.
find_program(CX_ENV env)
if(CX_ENV)
  set(CX_ENV_COMMAND ${CX_ENV})
else()
  set(CX_ENV_COMMAND ${CMAKE_COMMAND} -E env)
endif()
find_program(CX_CCACHE ccache)
if(CX_USE_CCACHE AND CX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # clang writes the time stamps of the headers into a precompiled header
  # and refuses it when a header's time stamp differs; a precompiled header
  # from the cache, made in another clone, would then fail every source
  # compiled against it. Without the stamps the cache's content hashes
  # alone decide.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    # clang's precompiled header, and the header CMake writes to include
    # it, hold absolute paths of the checkout, so their bytes differ between
    # checkouts and every source that uses them would miss the cache. The
    # cache leaves that folder out of its lookup: clang lists every header
    # the precompiled header was made of among a source's dependencies, and
    # the cache checks those. The header is named with -include, which
    # clang's driver resolves to the precompiled one beside it: the cache
    # takes a path behind -Xclang as it stands, and the checkout's folder in
    # it would again differ between checkouts.
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
    set(_cx_pch CMakeFiles/cx_test_pch.dir)
    list(APPEND _cx_launcher_env
         "CCACHE_IGNOREHEADERS=${CMAKE_BINARY_DIR}/${_cx_pch}:${_cx_pch}")
  endif()
  # The settings reach ccache through env(1) where the machine has it: a
  # cache hit takes some 60 ms, and starting cmake -E env for each one
  # would add half as much again. Objects are kept uncompressed and a hit
  # is a hard link into the build folder instead of a copy (a third less
  # time for an object of some MB); ccache removes an output before the
  # compiler writes it anew, and nothing in the build changes an object
  # in place.
  set(_cx_launcher ${CX_ENV_COMMAND} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_INODECACHE=1 CCACHE_NOCOMPRESS=1 CCACHE_HARDLINK=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${_cx_launcher_env} ${CX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_cx_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_cx_launcher})
endif()

# Links through mold from 2.4.0 where the machine has it, else through lld:
# both link the many test programs in a fraction of the time of the default
# linker, while the build links some 450 programs and libraries. mold
# before 2.4.0 (Debian 12 has 1.10.1) lays out, for some inputs, a RELRO
# range that begins in a page no loaded segment maps, and the loader then
# refuses to start the program or load the library ("cannot apply
# additional memory protection after relocation"); the layout shifts with
# the paths compiled into the debug information, so a build can be hit in
# one folder and not in another (tests/tools/relro_check.py checks every
# build). Each link runs on one thread: the build runs as many jobs as
# there are cores, and the linker's threads (one per core by default) then
# only take turns on the cores, a quarter more processor time for a link of
# a test program on two cores for no shorter build. mold ends when its
# output is done (by default a child of its own would tidy up after the
# command has returned, beside the build's next jobs).
option(CX_USE_FAST_LINKER "Link with lld, or mold from 2.4.0, when installed" ON)
find_program(CX_MOLD NAMES ld.mold mold)
find_program(CX_LLD ld.lld)
set(_cx_mold_sound FALSE)
if(CX_USE_FAST_LINKER AND CX_MOLD)
  execute_process(COMMAND ${CX_MOLD} --version OUTPUT_VARIABLE _cx_mold_version ERROR_QUIET)
  if(_cx_mold_version MATCHES "mold ([0-9]+\\.[0-9]+\\.[0-9]+)"
     AND CMAKE_MATCH_1 VERSION_GREATER_EQUAL 2.4.0)
    set(_cx_mold_sound TRUE)
  endif()
endif()
if(_cx_mold_sound)
  add_link_options(-fuse-ld=mold LINKER:--threads=1 LINKER:--no-fork)
elseif(CX_USE_FAST_LINKER AND CX_LLD)
  add_link_options(-fuse-ld=lld LINKER:--threads=1)
endif()

# Sanitizers: CX_SANITIZE="address;undefined" or "thread".
set(CX_SANITIZE "" CACHE STRING "Sanitizers to build with (address;undefined or thread)")
if(CX_SANITIZE)
  list(JOIN CX_SANITIZE "," _cx_san)
  add_compile_options(-fsanitize=${_cx_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("undefined" IN_LIST CX_SANITIZE)
    # Objects never cross library boundaries as C++ types; the vptr check
    # would only see the per-library type information that hidden
    # visibility gives.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${_cx_san})
  # clang puts the C++ part of its sanitizer run-time (the handlers of the
  # checks that read C++ type information, such as a call through a function
  # pointer of the wrong type) only into programs it links as C++. The hosts
  # written in C load our C++ libraries, whose checks call those handlers:
  # they are linked with that part and the C++ library it needs.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND "undefined" IN_LIST CX_SANITIZE)
    add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime>)
    string(APPEND CMAKE_C_STANDARD_LIBRARIES " -lstdc++")
  endif()
  # clang links its AddressSanitizer run-time into each program by default.
  # Its dlopen interceptor then lies in the program, and the loader takes the
  # program for the caller of every dlopen: a bare library name is looked for
  # along the program's RUNPATH, so a test that loads a library by name would
  # find ours in bin/ where the code under test must find none. With the
  # shared run-time (as GCC links it) the interceptor lies in a library
  # without RUNPATH. Programs find the run-time in the compiler's folder,
  # wherever a test copies them; a library needs no entry for it, as the
  # run-time is loaded before anything else. The fuzz targets use it too
  # (fuzz/CMakeLists.txt), so that the tests and the fuzz targets share one
  # build folder.
  set(CX_SHARED_SANITIZER_RUNTIME FALSE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND "address" IN_LIST CX_SANITIZE)
    set(CX_SHARED_SANITIZER_RUNTIME TRUE)
    add_link_options(-shared-libsan)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
      OUTPUT_VARIABLE _cx_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_cx_asan_rt}" OR NOT EXISTS "${_cx_asan_rt}")
      message(FATAL_ERROR "clang's shared AddressSanitizer run-time was not found")
    endif()
    get_filename_component(_cx_asan_rt_dir "${_cx_asan_rt}" DIRECTORY)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,-rpath,${_cx_asan_rt_dir}")
  endif()
endif()

# Debug information: "full" (the build type's own -g) or "lines" (-g1, line
# tables only). Line tables are all a sanitizer report or a test failure
# needs (function, file and line of every frame); full debug information
# (types, variables) serves only a debugger session and adds to the
# compile time of every optimised object. The build scripts choose "lines";
# a debugging build is configured with the default. Sanitizer builds always
# carry line tables only.
set(CX_DEBUG_INFO full CACHE STRING "Debug information: full (-g) or lines (-g1)")
set_property(CACHE CX_DEBUG_INFO PROPERTY STRINGS full lines)
if(NOT CX_DEBUG_INFO MATCHES "^(full|lines)$")
  message(FATAL_ERROR "CX_DEBUG_INFO must be full or lines, not \"${CX_DEBUG_INFO}\"")
endif()
if(CX_SANITIZE OR CX_DEBUG_INFO STREQUAL "lines")
  # After the build type's flags on the command line, so it wins over -g.
  add_compile_options(-g1)
endif()

# No STB_GNU_UNIQUE symbols: they would pin a shared library in memory and
# defeat unloading.
# The flag is GCC's own; clang makes no such symbols.
add_compile_options(-Wall -Wextra -Wno-unused-parameter
                    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fno-gnu-unique>)
