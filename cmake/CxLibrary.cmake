# Helpers for the system's shared libraries and programs.
#
# A deliverable X is built as X.so (no "lib" prefix). Only the names listed
# as its exports leave it (version script over hidden visibility), it binds
# its own symbols first (-Bsymbolic), and it carries its four version numbers
# in an ELF note that the platform layer reads back as the file version.

set(CX_VERSION_NOTE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_note.c.in)

# Link feature: $<LINK_LIBRARY:CX_ALWAYS_NEEDED,lib> makes lib a dependency of
# the binary even when the linker's --as-needed would drop it. Defined here,
# at the top of the tree, as every folder's targets use it.
set(CMAKE_LINK_LIBRARY_USING_CX_ALWAYS_NEEDED
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_CX_ALWAYS_NEEDED_SUPPORTED TRUE)

# cx_add_version_note(<target> [VERSION a.b.c.d])
function(cx_add_version_note target)
  cmake_parse_arguments(A "" "VERSION" "" ${ARGN})
  if(NOT A_VERSION)
    set(A_VERSION ${PROJECT_VERSION})
  endif()
  string(REPLACE "." ";" _parts "${A_VERSION}")
  list(LENGTH _parts _n)
  while(_n LESS 4)
    list(APPEND _parts 0)
    list(LENGTH _parts _n)
  endwhile()
  list(GET _parts 0 CX_VER_MAJOR)
  list(GET _parts 1 CX_VER_MINOR)
  list(GET _parts 2 CX_VER_RELEASE)
  list(GET _parts 3 CX_VER_BUILD)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.c)
  configure_file(${CX_VERSION_NOTE_TEMPLATE} ${_out} @ONLY)
  target_sources(${target} PRIVATE ${_out})
  # The library's only C source: nothing to merge it with.
  set_source_files_properties(${_out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# cx_add_shared_library(<target>
#     [OUTPUT_NAME name]          file name without ".so" (default: target)
#     [VERSION a.b.c.d]           file version (default: project version)
#     [NO_VERSION_NOTE]           carry no version note (no file version)
#     [SYMBOL_VERSION name]       give the exported names this symbol version,
#                                 so that they never stand in for another
#                                 library's versioned names of the same spelling
#     [EXPORTS name ...]          exported symbol names
#     [EXPORTS_FILE file]         or a file with one exported name per line
#     SOURCES src ...
#     [LIBS lib ...])             linked privately
function(cx_add_shared_library target)
  cmake_parse_arguments(A "NO_VERSION_NOTE" "OUTPUT_NAME;VERSION;EXPORTS_FILE;SYMBOL_VERSION" "SOURCES;EXPORTS;LIBS" ${ARGN})
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME ${target})
  endif()
  set(_names ${A_EXPORTS})
  if(A_EXPORTS_FILE)
    file(STRINGS ${A_EXPORTS_FILE} _file_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND _names ${_file_names})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_EXPORTS_FILE})
  endif()
  set(_vs "${A_SYMBOL_VERSION} {\n  global:\n")
  foreach(n IN LISTS _names)
    string(APPEND _vs "    ${n};\n")
  endforeach()
  string(APPEND _vs "  local: *;\n};\n")
  set(_vsfile ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${_vsfile} CONTENT "${_vs}")

  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${A_OUTPUT_NAME}
                        LINK_DEPENDS ${_vsfile})
  target_link_options(${target} PRIVATE
                      -Wl,--version-script=${_vsfile} -Wl,-Bsymbolic)
  if(NOT CX_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(A_LIBS)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
  endif()
  if(NOT A_NO_VERSION_NOTE)
    cx_add_version_note(${target} VERSION ${A_VERSION})
  endif()
endfunction()
