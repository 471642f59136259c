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
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${QOR_PKGCONFIG_DIR})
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

# Debian package: libraries, headers, the CMake and pkg-config files, and qorrpc.
set(QOR_PACKAGE_CONTACT "qormarshal developers <qormarshal@invalid>" CACHE STRING
  "Maintainer written into the Debian package")
set(CPACK_PACKAGE_NAME qormarshal)
set(CPACK_PACKAGE_VENDOR "qormarshal")
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++20 JSON RPC library with its transports and the qorrpc tool")
set(CPACK_PACKAGE_DESCRIPTION "The qorcore, qortransport and qormarshal shared libraries, their headers, \
CMake package (find_package(qormarshal)) and pkg-config files, and the qorrpc command-line tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# Run-time libraries (libsimdjson, the C++ runtime) are read from the binaries; the Boost
# headers that the public headers include are declared here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-dev (>= ${Boost_MAJOR_VERSION}.${Boost_MINOR_VERSION}) | libboost${Boost_MAJOR_VERSION}.${Boost_MINOR_VERSION}-dev")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, pkgconf")
include(CPack)
