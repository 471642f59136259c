# pkg-config files beside the CMake package, and the Debian package (cpack -G DEB).

set(QOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Install paths as seen from the installed .pc file, so that one file serves every prefix
# (cmake --install --prefix, the Debian package, a package unpacked into a scratch root).
function(qor_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# qor_add_pkgconfig(name DESCRIPTION text [REQUIRES pkgs] [CFLAGS flags] [LIBS flags])
function(qor_add_pkgconfig name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "REQUIRES;CFLAGS;LIBS" ${ARGN})
  file(RELATIVE_PATH QOR_PC_TO_PREFIX /prefix/${QOR_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" QOR_PC_TO_PREFIX "${QOR_PC_TO_PREFIX}")
  qor_pc_path(QOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  qor_pc_path(QOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QOR_PC_NAME ${name})
  set(QOR_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_REQUIRES " " QOR_PC_REQUIRES)
  set(QOR_PC_CFLAGS "")
  foreach(flag ${ARG_CFLAGS})
    string(APPEND QOR_PC_CFLAGS " ${flag}")
  endforeach()
  set(QOR_PC_LIBS "")
  foreach(flag ${ARG_LIBS})
    string(APPEND QOR_PC_LIBS " ${flag}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qormarshal.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${QOR_PKGCONFIG_DIR} COMPONENT dev)
endfunction()

# The public headers use the standard thread library; qormarshal's include boost/function.hpp
# (Boost has no .pc file, so a Boost outside the compiler's own search path is named here).
set(qor_boost_cflags "")
foreach(dir ${Boost_INCLUDE_DIRS})
  if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    list(APPEND qor_boost_cflags "-I${dir}")
  endif()
endforeach()
qor_add_pkgconfig(qorcore DESCRIPTION "qormarshal core services: JSON, text, tracing, threads, memory"
  CFLAGS -pthread LIBS -pthread)
qor_add_pkgconfig(qortransport DESCRIPTION "qormarshal message transports (in-process, TCP, local sockets)"
  REQUIRES qorcore)
qor_add_pkgconfig(qormarshal DESCRIPTION "JSON RPC over qortransport sessions"
  REQUIRES qortransport qorcore CFLAGS ${qor_boost_cflags})

# The licence, named in CPack's metadata and installed beside the files it covers: as
# share/doc/qormarshal/LICENSE by cmake --install, as each Debian package's copyright file there.
set(QOR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# Debian packages (cpack -G DEB, from a build configured for /usr: the deb preset), one per
# component, as Debian splits a library:
#   libqormarshal0     runtime  the three shared libraries (multiarch directory, shlibs, ldconfig trigger)
#   libqormarshal-dev  dev      headers, the .so links, the CMake package and pkg-config files
#   qorrpc             tools    the command-line tool
# Each carries /usr/share/doc/PACKAGE/copyright (machine-readable) and changelog.Debian.gz.
set(QOR_PACKAGE_MAINTAINER "The qormarshal developers <developers@qormarshal.invalid>" CACHE STRING
  "Maintainer written into the Debian packages (name <address>)")
set(QOR_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")
set(QOR_DEBIAN_VERSION ${PROJECT_VERSION}-${QOR_DEBIAN_REVISION})
set(QOR_RUNTIME_PACKAGE libqormarshal${PROJECT_VERSION_MAJOR})

# The changelog is kept by hand; its newest entry must be the version being packaged.
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/changelog qor_changelog)
string(REGEX MATCH "^qormarshal \\(([^)]*)\\)" qor_changelog_head "${qor_changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL QOR_DEBIAN_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog's newest entry is for '${CMAKE_MATCH_1}', "
    "not ${QOR_DEBIAN_VERSION}: add one")
endif()
# Debian's copyright file quotes the licence as a field: each line indented, blank lines as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE qor_license_lines)
set(QOR_EXPAT_TEXT "")
set(qor_in_text OFF)
foreach(line IN LISTS qor_license_lines)
  if(line MATCHES "^Permission is hereby granted")
    set(qor_in_text ON)
  endif()
  if(qor_in_text)
    if(line STREQUAL "")
      string(APPEND QOR_EXPAT_TEXT " .\n")
    else()
      string(APPEND QOR_EXPAT_TEXT " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" QOR_EXPAT_TEXT "${QOR_EXPAT_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
# gzip -9n: maximal and reproducible (no name, no time stamp), as Debian asks of changelogs.
find_program(QOR_GZIP gzip)
set(qor_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
if(QOR_GZIP)
  add_custom_command(OUTPUT ${qor_changelog_gz}
    COMMAND ${QOR_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${qor_changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(qor_debian_changelog ALL DEPENDS ${qor_changelog_gz})
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QOR_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqormarshal-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qorrpc)
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${QOR_DOC_DIR}/${package} COMPONENT ${component})
  if(QOR_GZIP)
    install(FILES ${qor_changelog_gz} DESTINATION ${QOR_DOC_DIR}/${package} COMPONENT ${component})
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")

# A package built from another prefix would put the libraries outside the multiarch directory and
# give the binaries a search path: cpack refuses it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

set(CPACK_PACKAGE_NAME qormarshal)
set(CPACK_PACKAGE_VENDOR "The qormarshal developers")
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_MAINTAINER}")
# Each package's synopsis is the first line of its component's description below.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)  # not license: the packages' copyright files carry it
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
# The libraries' packages share their long description's first paragraph.
set(qor_about "qormarshal carries remote procedure calls between processes, each message one
JSON object: requests, notifications, extended requests answered many times,
server pushes and typed C++ handlers, over TCP, TLS and local sockets.
.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "JSON RPC between processes - shared libraries
${qor_about}
This package holds the shared libraries qorcore, qortransport and qormarshal.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include Boost's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost-dev (>= ${Boost_MAJOR_VERSION}.${Boost_MINOR_VERSION}) | libboost${Boost_MAJOR_VERSION}.${Boost_MINOR_VERSION}-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkgconf")
set(CPACK_COMPONENT_DEV_DESCRIPTION "JSON RPC between processes - development files
${qor_about}
This package holds the C++20 headers, the CMake package
(find_package(qormarshal)) and the pkg-config files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries where they were built; the dependency on
# them is the component dependency above (an exact version: they are built together).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(library qorcore qortransport qormarshal)
  get_target_property(dir ${library} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
endforeach()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line client, server and benchmark for qormarshal RPC
qorrpc speaks the qormarshal wire format from the command line: it calls
methods, sends notifications, follows streams and pushes, lists a server's
methods, runs benchmarks, serves a demo server and reads traffic logs.")
include(CPack)
