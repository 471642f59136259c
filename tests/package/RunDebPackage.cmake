# cmake -P script: build the deb preset (a /usr build, as the packages need) in a scratch
# directory, make the three Debian packages with cpack, check their control data and contents and
# that lintian finds no error in them, unpack them into a scratch root (no root rights, nothing
# installed on the machine), then build and run the outside consumer against that root twice:
# with find_package and with pkg-config.
include(${CMAKE_CURRENT_LIST_DIR}/Common.cmake)
# The build is kept from one run to the next (it is most of the time taken); what it makes is not.
file(GLOB previous LIST_DIRECTORIES true ${WORK_DIR}/*)
list(REMOVE_ITEM previous ${WORK_DIR}/build)
if(previous)
  file(REMOVE_RECURSE ${previous})
endif()
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset deb -B ${WORK_DIR}/build
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 8)
run(${CPACK_COMMAND} --config ${WORK_DIR}/build/CPackConfig.cmake -B ${WORK_DIR}/packages)

run(dpkg --print-architecture)
string(STRIP "${run_output}" arch)
run(dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${run_output}" multiarch)
set(libdir usr/lib/${multiarch})
set(version ${VERSION}-1)
string(REGEX MATCH "^[0-9]+" soversion ${VERSION})
set(runtime_package libqormarshal${soversion})
set(dev_package libqormarshal-dev)
set(tools_package qorrpc)

# Per package: what its control data must say and which files it must (and must not) hold.
set(runtime_fields "Section: libs" "libc6 \\(>= " "libstdc\\+\\+6 \\(>= " "libsimdjson" "libssl")
set(runtime_files ${libdir}/libqorcore.so.${soversion} ${libdir}/libqortransport.so.${soversion}
                  ${libdir}/libqormarshal.so.${soversion}
                  ${libdir}/libqorcore.so.${VERSION})
set(runtime_absent usr/include/ "${libdir}/libqorcore.so " usr/bin/)
set(dev_fields "Section: libdevel" "Depends: ${runtime_package} \\(= ${version}\\), libboost")
set(dev_files usr/include/qormarshal/qormarshal.h usr/include/qorcore/qorcore.h
              usr/include/qortransport/qortransport.h ${libdir}/cmake/qormarshal/qormarshalConfig.cmake
              ${libdir}/pkgconfig/qormarshal.pc ${libdir}/pkgconfig/qortransport.pc ${libdir}/pkgconfig/qorcore.pc
              "${libdir}/libqorcore.so -> libqorcore.so.${soversion}"
              "${libdir}/libqortransport.so -> libqortransport.so.${soversion}"
              "${libdir}/libqormarshal.so -> libqormarshal.so.${soversion}")
set(dev_absent "${libdir}/libqorcore.so.${VERSION}" usr/bin/)
set(tools_fields "Section: net" "Depends: ${runtime_package} \\(= ${version}\\)" "libc6")
set(tools_files usr/bin/qorrpc usr/share/man/man1/qorrpc.1.gz)
set(tools_absent usr/include/ ${libdir}/)

set(root ${WORK_DIR}/root)
foreach(component runtime dev tools)
  set(package ${${component}_package})
  set(deb ${WORK_DIR}/packages/${package}_${version}_${arch}.deb)
  if(NOT EXISTS ${deb})
    file(GLOB debs ${WORK_DIR}/packages/*.deb)
    message(FATAL_ERROR "no ${deb}; cpack made: ${debs}")
  endif()
  run(dpkg-deb --field ${deb})
  set(control "${run_output}")
  # A maintainer with a name and a full address.
  foreach(needed "Package: ${package}\n" "Version: ${version}\n" "Maintainer: [^<\n]+ <[^@>\n]+@[^@>\n]+\\.[^@>\n]+>\n"
                 ${${component}_fields})
    if(NOT control MATCHES "${needed}")
      message(FATAL_ERROR "${package}'s control data lacks /${needed}/:\n${control}")
    endif()
  endforeach()
  run(dpkg-deb --contents ${deb})
  set(contents "${run_output}")
  foreach(needed ${${component}_files} usr/share/doc/${package}/copyright usr/share/doc/${package}/changelog.Debian.gz)
    if(NOT contents MATCHES " \\./${needed}")
      message(FATAL_ERROR "${package} lacks ${needed}:\n${contents}")
    endif()
  endforeach()
  foreach(absent ${${component}_absent})
    if(contents MATCHES " \\./${absent}")
      message(FATAL_ERROR "${package} holds ${absent}, which belongs to another package:\n${contents}")
    endif()
  endforeach()
  run(dpkg-deb -x ${deb} ${root})
endforeach()

# The runtime package declares its libraries' sonames for dpkg-shlibdeps, and lets dpkg's trigger
# refresh the loader's cache.
run(dpkg-deb --info ${WORK_DIR}/packages/${runtime_package}_${version}_${arch}.deb shlibs)
foreach(library qorcore qortransport qormarshal)
  if(NOT run_output MATCHES "(^|\n)lib${library} ${soversion} ${runtime_package} \\(>= ${version}\\)\n")
    message(FATAL_ERROR "shlibs lacks lib${library}:\n${run_output}")
  endif()
endforeach()
run(dpkg-deb --info ${WORK_DIR}/packages/${runtime_package}_${version}_${arch}.deb triggers)
if(NOT run_output MATCHES "activate-noawait ldconfig")
  message(FATAL_ERROR "no ldconfig trigger:\n${run_output}")
endif()
file(READ ${root}/usr/share/doc/qorrpc/copyright copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT copyright MATCHES "\nLicense: Expat\n Permission is hereby granted")
  message(FATAL_ERROR "copyright is not the machine-readable form naming the licence:\n${copyright}")
endif()

# lintian's verdict, warnings shown in the test's output; an error fails the test.
execute_process(COMMAND ${LINTIAN} --no-cfg --fail-on error ${WORK_DIR}/packages/${runtime_package}_${version}_${arch}.deb
                ${WORK_DIR}/packages/${dev_package}_${version}_${arch}.deb ${WORK_DIR}/packages/${tools_package}_${version}_${arch}.deb
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian:\n${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian failed (${rc}):\n${out}\n${err}")
endif()

# Nothing carries a library search path: the libraries are where the loader looks.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${libdir} ${root}/usr/bin/qorrpc --help)

# CMake: the package's own config files, found through the scratch root.
check_exported_targets(${root}/${libdir}/cmake/qormarshal)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${libdir} ${WORK_DIR}/cmake-build/consumer)

# pkg-config: the .pc files are relocatable (their prefix follows the file), so only the search
# path points into the scratch root.
set(pcdir ${root}/${libdir}/pkgconfig)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} PKG_CONFIG_LIBDIR=${pcdir} ${PKG_CONFIG} --cflags --libs qormarshal)
string(STRIP "${run_output}" flags)
if(NOT flags MATCHES "-I${root}/usr/" OR NOT flags MATCHES "-lqormarshal" OR NOT flags MATCHES "-lqorcore")
  message(FATAL_ERROR "pkg-config flags do not point into the scratch root: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
run(${CXX} -std=c++20 ${CONSUMER_DIR}/main.cpp ${flags} -o ${WORK_DIR}/pc/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${libdir} ${WORK_DIR}/pc/consumer)
