# Unity builds. Every library and program of the tree with two or more C++
# sources compiles them in batches: each batch is one translation unit that
# includes its sources one after another, so the standard library, OpenSSL
# and the framework's headers are parsed, and their inline functions and
# templates compiled, once per batch instead of once per source. Warnings
# and errors still name the source file and line.
#
# The batches are written here (<build>/cx_unity/<target>_<n>.cpp) rather
# than by CMake's UNITY_BUILD, which includes each source by its absolute
# path: a batch here includes its sources by their path relative to the
# batch, so that __FILE__ (in every GoogleTest assertion) names them
# relative to the build folder, as when each source is compiled on its own,
# and a batch is the same text in every clone of the tree: a compiler cache
# finds it directly, without preprocessing it first.
#
# A source that cannot share a translation unit with the others of its
# target is left out by its own SKIP_UNITY_BUILD_INCLUSION property, set
# beside the target with the reason. C sources (version notes, the test
# folders' paths, header checks) are compiled on their own.
include_guard(GLOBAL)

option(CX_UNITY_BUILD "Compile the sources of each library and program in batches" ON)
# Batches of 8 keep the longest single compile (the CryptoAPI engine's)
# short enough that it does not hold up the end of a parallel build, while
# larger batches save little more.
set(CX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit of a unity build")

# cx_unity_batches(<name> <out-var> <dir> <source>...)
#
# <source>s (relative ones taken from <dir>) with their C++ sources written
# into batches <build>/cx_unity/<name>_<n>.cpp of CX_UNITY_BATCH_SIZE, when
# CX_UNITY_BUILD is on and two or more can be merged; <out-var>: the batches
# and the sources left out. Sources whose SKIP_UNITY_BUILD_INCLUSION
# property (in the folder of the calling target, CX_UNITY_TARGET_DIR when
# set) is on, and generator expressions, are left out; the batches get the
# property, so that they are never merged again.
function(cx_unity_batches name out dir)
  set(_cxx)
  set(_other)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "\\$<")
      list(APPEND _other ${src})
      continue()
    endif()
    get_filename_component(_abs ${src} ABSOLUTE BASE_DIR ${dir})
    if(CX_UNITY_TARGET_DIR)
      get_source_file_property(_skip ${_abs} TARGET_DIRECTORY ${CX_UNITY_TARGET_DIR}
                               SKIP_UNITY_BUILD_INCLUSION)
    else()
      get_source_file_property(_skip ${_abs} SKIP_UNITY_BUILD_INCLUSION)
    endif()
    if(_skip)
      list(APPEND _other ${src})
    else()
      list(APPEND _cxx ${_abs})
    endif()
  endforeach()
  list(LENGTH _cxx _n)
  if(NOT CX_UNITY_BUILD OR _n LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/cx_unity)
  set(_batches)
  set(_k 0)
  set(_in 0)
  set(_text "")
  foreach(src IN LISTS _cxx)
    file(RELATIVE_PATH _path ${_dir} ${src})
    string(APPEND _text "#include \"${_path}\"\n")
    math(EXPR _in "${_in} + 1")
    if(_in EQUAL CX_UNITY_BATCH_SIZE)
      list(APPEND _batches ${_dir}/${name}_${_k}.cpp)
      file(CONFIGURE OUTPUT ${_dir}/${name}_${_k}.cpp CONTENT "${_text}" @ONLY)
      math(EXPR _k "${_k} + 1")
      set(_in 0)
      set(_text "")
    endif()
  endforeach()
  if(_in GREATER 0)
    list(APPEND _batches ${_dir}/${name}_${_k}.cpp)
    file(CONFIGURE OUTPUT ${_dir}/${name}_${_k}.cpp CONTENT "${_text}" @ONLY)
  endif()
  if(CX_UNITY_TARGET_DIR)
    set_source_files_properties(${_batches} TARGET_DIRECTORY ${CX_UNITY_TARGET_DIR}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  else()
    set_source_files_properties(${_batches} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(${out} ${_batches} ${_other} PARENT_SCOPE)
endfunction()

# _cx_unity_targets(<folder>): batches for the targets of the folder and of
# its subfolders (test programs come batched already).
function(_cx_unity_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_srcs ${t} SOURCES)
    get_target_property(_srcdir ${t} SOURCE_DIR)
    set(CX_UNITY_TARGET_DIR ${t})
    cx_unity_batches(${t} _merged ${_srcdir} ${_srcs})
    if(NOT _merged STREQUAL _srcs)
      set_property(TARGET ${t} PROPERTY SOURCES ${_merged})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    _cx_unity_targets(${sub})
  endforeach()
endfunction()

function(_cx_unity_build)
  if(CX_UNITY_BUILD)
    _cx_unity_targets(${CMAKE_SOURCE_DIR})
  endif()
endfunction()
# Once the whole tree is configured, so that every target and source
# property is known.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cx_unity_build)
