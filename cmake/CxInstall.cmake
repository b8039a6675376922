# The installed tree: `cmake --install <build> --prefix P` gives a host
# everything it needs:
#   P/lib      the dispatcher cxhub2x.so with kernel32.so, every engine
#              library and every stand-in, side by side: the dispatcher
#              loads an engine from its own folder, and an engine its
#              stand-ins from its own; each finds the others through
#              RUNPATH $ORIGIN. libcxhub2x.so (a link) lets a host link
#              with -lcxhub2x.
#   P/bin      capitool and the plug-in manager, which look for the
#              libraries in their own folder and in the library folder
#              relative to it (RUNPATH $ORIGIN:$ORIGIN/../lib).
#   P/include/cxhub2x   the public headers.
#   P/lib/pkgconfig/cxhub2x.pc and P/lib/cmake/cxhub2x/ (find_package
#              gives the imported target cxhub2x::cxhub2x).
# Every path the tree holds is relative to it, so it may be moved as a
# whole. Test libraries, the stand-ins' test flavours (their own folders
# under bin/), test programs and fuzz targets are not installed.
# Included by the top-level CMakeLists.txt once every folder is added.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CX_INSTALL_COMPONENT cxhub2x)
set(CX_INSTALL_STAGE ${CMAKE_BINARY_DIR}/cx_install)

# The libraries of the library folder: those every build has, and those
# only a build with Qt has (the certificate selection dialog, the on-screen
# keyboard).
set(CX_INSTALLED_LIBRARIES
    cxhub2x kernel32
    cx_ssl2x cx_capi2x cx_mpro2x cx_ccom2x cx_token2x cx_epw2x cx_pw2x cx_sms2x
    advapi32 mespro3 ccom gostp11)
set(CX_INSTALLED_QT_LIBRARIES Cryptui KxVK)
set(CX_INSTALLED_PROGRAMS capitool ValtorPlugInManager)

foreach(t IN LISTS CX_INSTALLED_LIBRARIES)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "Installation: the library target ${t} does not exist")
  endif()
endforeach()
foreach(t IN LISTS CX_INSTALLED_QT_LIBRARIES)
  if(TARGET ${t})
    list(APPEND CX_INSTALLED_LIBRARIES ${t})
  endif()
endforeach()
install(TARGETS ${CX_INSTALLED_LIBRARIES}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${CX_INSTALL_COMPONENT})

# Links made here and installed as they are: crypt32.so, the CryptoAPI
# stand-in's second name (one library, one state per process), and the
# development name of the dispatcher.
file(MAKE_DIRECTORY ${CX_INSTALL_STAGE})
file(CREATE_LINK advapi32.so ${CX_INSTALL_STAGE}/crypt32.so SYMBOLIC)
file(CREATE_LINK cxhub2x.so ${CX_INSTALL_STAGE}/libcxhub2x.so SYMBOLIC)
install(FILES ${CX_INSTALL_STAGE}/crypt32.so ${CX_INSTALL_STAGE}/libcxhub2x.so
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${CX_INSTALL_COMPONENT})

# The programs look for the libraries in their own folder (the build
# folder's bin/), then in the library folder relative to theirs (the
# installed tree): one RUNPATH for both, so that installing copies the file
# as it was built.
file(RELATIVE_PATH CX_INSTALL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(t IN LISTS CX_INSTALLED_PROGRAMS)
  if(NOT TARGET ${t})
    continue()  # the plug-in manager is left out of the ThreadSanitizer build
  endif()
  set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${CX_INSTALL_BIN_TO_LIB}")
  install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${CX_INSTALL_COMPONENT})
endforeach()
# capitool loads advapi32.so from its own folder, else from there.
target_compile_definitions(capitool PRIVATE CAPITOOL_LIBRARY_DIR="${CX_INSTALL_BIN_TO_LIB}")

# The public headers, every one of include/: the dispatcher's interface,
# the engines' codes, the data types, the callback records and what they
# include.
file(GLOB CX_INSTALLED_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${CX_INSTALLED_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cxhub2x COMPONENT ${CX_INSTALL_COMPONENT})

# The CMake package and the pkg-config file, both relative to the tree.
set(CX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cxhub2x)
configure_package_config_file(${CMAKE_SOURCE_DIR}/dispatcher/cxhub2x-config.cmake.in
  ${CX_INSTALL_STAGE}/cxhub2x-config.cmake
  INSTALL_DESTINATION ${CX_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CX_INSTALL_STAGE}/cxhub2x-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CX_INSTALL_STAGE}/cxhub2x-config.cmake ${CX_INSTALL_STAGE}/cxhub2x-config-version.cmake
  DESTINATION ${CX_INSTALL_CMAKEDIR} COMPONENT ${CX_INSTALL_COMPONENT})
# The pkg-config file finds the prefix from its own folder.
set(CX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH CX_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CX_INSTALL_PKGCONFIGDIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" CX_PKGCONFIG_TO_PREFIX "${CX_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/dispatcher/cxhub2x.pc.in ${CX_INSTALL_STAGE}/cxhub2x.pc @ONLY)
install(FILES ${CX_INSTALL_STAGE}/cxhub2x.pc DESTINATION ${CX_INSTALL_PKGCONFIGDIR}
  COMPONENT ${CX_INSTALL_COMPONENT})
