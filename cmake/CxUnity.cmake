# Unity builds. Every library and program of the tree with two or more C++
# sources compiles them in batches (CMake's UNITY_BUILD): each batch is one
# translation unit that includes its sources one after another, so the
# standard library, OpenSSL and the framework's headers are parsed, and
# their inline functions and templates compiled, once per batch instead of
# once per source. Warnings and errors still name the source file and line.
#
# A source that cannot share a translation unit with the others of its
# target is left out by its own SKIP_UNITY_BUILD_INCLUSION property, set
# beside the target with the reason. Generated C sources (version notes,
# the test folders' paths) are compiled on their own.
#
# A compiler cache still shares the batches between clones: a batch names
# its sources by absolute path, so it is found by its preprocessed text
# (whose paths ccache takes relative to the source root), not directly.
include_guard(GLOBAL)

option(CX_UNITY_BUILD "Compile the sources of each library and program in batches" ON)
# Measured cold (GCC 12, RelWithDebInfo, no compiler cache) on the eight
# largest merged libraries: 992 core-seconds one source at a time, 462 in
# batches of 8, 412 in batches of 16. 8 keeps the longest single compile
# (the CryptoAPI engine's) at about half of what 16 gives it.
set(CX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit of a unity build")

# _cx_unity_targets(<folder>): UNITY_BUILD for the targets of the folder and
# of its subfolders that have at least two C++ sources to merge.
function(_cx_unity_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_srcs ${t} SOURCES)
    get_target_property(_srcdir ${t} SOURCE_DIR)
    set(_n 0)
    foreach(src IN LISTS _srcs)
      if(NOT src MATCHES "\\.(cpp|cxx|cc)$" OR src MATCHES "\\$<")
        continue()
      endif()
      get_filename_component(_abs ${src} ABSOLUTE BASE_DIR ${_srcdir})
      get_source_file_property(_skip ${_abs} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT _skip)
        math(EXPR _n "${_n} + 1")
      endif()
    endforeach()
    if(_n GREATER_EQUAL 2)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${CX_UNITY_BATCH_SIZE})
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
