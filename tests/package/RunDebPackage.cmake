# cmake -P script: build the Debian package with cpack, unpack it with dpkg-deb into a scratch
# root (no root rights, nothing installed on the machine), then build and run the outside
# consumer against that root twice: with find_package and with pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
file(GLOB debs ${WORK_DIR}/cpack/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}/cpack, found: ${debs}")
endif()

# The control file declares what the binaries need at run time and the headers at build time.
run(dpkg-deb --field ${debs} Package Depends)
set(control "${run_output}")
foreach(needed "Package: qormarshal" "libc6" "libstdc\\+\\+6" "libsimdjson" "libboost")
  if(NOT control MATCHES "${needed}")
    message(FATAL_ERROR "control file lacks ${needed}:\n${control}")
  endif()
endforeach()
run(dpkg-deb --contents ${debs})
set(contents "${run_output}")
foreach(needed usr/bin/qorrpc usr/include/qormarshal/qormarshal.h usr/include/qorcore/qorcore.h
               usr/include/qortransport/qortransport.h usr/lib/cmake/qormarshal/qormarshalConfig.cmake
               usr/lib/pkgconfig/qormarshal.pc usr/lib/pkgconfig/qortransport.pc usr/lib/pkgconfig/qorcore.pc
               usr/lib/libqormarshal.so usr/lib/libqortransport.so usr/lib/libqorcore.so)
  if(NOT contents MATCHES "\\./${needed}")
    message(FATAL_ERROR "package lacks ${needed}:\n${contents}")
  endif()
endforeach()

set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${debs} ${root})
run(${root}/usr/bin/qorrpc --help)

# CMake: the package's own config files, found through the scratch root.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# pkg-config: the .pc files are relocatable (their prefix follows the file), so only the search
# path points into the scratch root. The libraries are found at run time through the path given.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${root}/usr/lib/pkgconfig PKG_CONFIG_LIBDIR=${root}/usr/lib/pkgconfig
    ${PKG_CONFIG} --cflags --libs qormarshal)
string(STRIP "${run_output}" flags)
if(NOT flags MATCHES "-I${root}/usr/" OR NOT flags MATCHES "-lqormarshal" OR NOT flags MATCHES "-lqorcore")
  message(FATAL_ERROR "pkg-config flags do not point into the scratch root: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
run(${CXX} -std=c++20 ${CONSUMER_DIR}/main.cpp ${flags} -o ${WORK_DIR}/pc/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib ${WORK_DIR}/pc/consumer)
